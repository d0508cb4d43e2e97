// The patch script generator's sections: the exact lines each writes (CR LF,
// escaped), the edge cases of each, and that what they write loads through
// the engine's script parser.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Engine/FileListParser.h"
#include "Engine/InstallerState.h"
#include "Engine/LineTools.h"
#include "Engine/OperationList.h"
#include "Engine/SymbolTable.h"
#include "Operations/InstallOperations.h"
#include "Patching/PatchCommand.h"
#include "Patching/PatchPlan.h"
#include "Patching/ScriptGenerator.h"
#include "PlanningFixture.h"
#include "TestSupport/TempDir.h"

namespace {

using PlanningTest::kInstall;
using Lines = std::vector<std::string>;

// Runs single sections of the generator against a LineWriter and compares the lines they leave.
// Files are written under the test root by their Windows path and read back through the host path,
// so each test sees the bytes on disk.
class Generator : public PlanningTest::Planning {
 protected:
  void SetUp() override {
    Planning::SetUp();
    ForgetBackupListings();
    // Key and backup listings are process-wide, so they are reset here as well as in TearDown;
    // otherwise a test could see what an earlier one set.
    SetPatchSignatureKey("");
    // Extensions are looked up in upper case, so a .dds file finds "textures", and one without its
    // own entry falls back to UnknownExtension. The "Installing" text wraps its archive name in
    // angle brackets on purpose: they must come out escaped in the script, while the "Migrating"
    // text has none.
    InstallerLocalization& texts = InstallerLocalization::Instance();
    texts.SetLoaded("MeaningOfExtensionDDS", "textures");
    texts.SetLoaded("MeaningOfExtensionTXT", "texts");
    texts.SetLoaded("UnknownExtension", "files");
    texts.SetLoaded("Migrating%sInto%s", "Migrating %s into %s");
    texts.SetLoaded("Installing%sInto%s", "Installing %s into <%s>");
    texts.SetLoaded("File%sNotFound", "File %s not found.");
    texts.SetLoaded("ContactTechSupport", "(support)");
    // The folder has to exist before a writer creates a file in it.
    std::filesystem::create_directories(root_.Host("Out"));
  }
  void TearDown() override {
    ForgetBackupListings();
    SetPatchSignatureKey("");
    Planning::TearDown();
  }

  // What a section writes, split into lines; every line must end in CR LF.
  template <class Section>
  Lines Capture(Section section, InstallerStatus* status = nullptr) {
    // The counter is raised before use, so the first file of a test is s1.xml. A fresh name for
    // each capture lets one test capture several times without meeting its own earlier file.
    const std::string path = "C:\\Out\\s" + std::to_string(++captures_) + ".xml";
    LineWriter writer;
    EXPECT_FALSE(writer.Create(path).IsError());
    const InstallerStatus written = section(writer);
    // A caller that passes no status gets no check of the section's result here; it then relies on
    // the lines alone.
    if (status) *status = written;
    InstallerStatus closed;
    // The file must be closed before it is read back, so that lines still held by the writer reach
    // the disk. Close reports its own result through the argument, apart from the section's
    // status.
    writer.Close(closed);
    EXPECT_FALSE(closed.IsError());
    return SplitCrLf(TestSupport::ReadHostFile(root_.Host("Out/s" + std::to_string(captures_) + ".xml")));
  }

  // For writers that create the script themselves.
  template <class Section>
  Lines CaptureOwn(Section section, InstallerStatus* status = nullptr) {
    // Some tests open this file by name afterwards, as C:\Out\own1.xml, and so depend on being the
    // first capture of their test. The counter is shared with Capture, so an added capture before
    // it would shift the number.
    const std::string name = "own" + std::to_string(++captures_) + ".xml";
    LineWriter writer;
    // The writer is handed over unopened because the script header creates the file itself and
    // fails if it already exists.
    const InstallerStatus written = section(writer, "C:\\Out\\" + name);
    if (status) *status = written;
    InstallerStatus closed;
    writer.Close(closed);
    return SplitCrLf(TestSupport::ReadHostFile(root_.Host("Out/" + name)));
  }

  static Lines SplitCrLf(const std::string& bytes) {
    Lines lines;
    size_t start = 0;
    // After the loop start lies just past the last CR LF. For "a\r\nb\r\n" the lines are a and b
    // and start is 6, the full size; for "a\r\nb" it stops at 3 of 4 and the check below reports
    // the unfinished line. Empty input gives no lines and no failure.
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
      const std::string line = bytes.substr(start, end - start);
      EXPECT_EQ(line.find('\n'), std::string::npos) << "bare LF in " << line;
      lines.push_back(line);
    }
    EXPECT_EQ(start, bytes.size()) << "the last line has no CR LF";
    return lines;
  }

  // The order of the codes is kept and matters: the flags in ScriptWorkLists are indexed by it,
  // and reverted files are used up when the last code is reached.
  static InstalledCodes Codes(std::initializer_list<const char*> codes) {
    InstalledCodes out;
    for (const char* c : codes) out.Append(c);
    return out;
  }

  // Builds a record as a patch list line would. The code may carry a subfolder: "base\Mods\X"
  // yields code base and subfolder Mods\X\, which callers put in front of the map key. For an
  // archive record a null source means the patch needs no old data and is written as a copypatch.
  static PatchFileRecord Patch(const char* file, const char* code, uint32_t size, const char* source = nullptr,
                               const char* target = "") {
    PatchFileRecord r = MakePatchListRecord(file, target, "", size, false, 0, false, code);
    r.sourceArchiveName = source ? InternString(source) : nullptr;
    return r;
  }

  // Number of files captured so far in this test; each test has its own fixture and starts from 0.
  int captures_ = 0;
};

// --- Head, archives and tail ------------------------------------------------------------

TEST_F(Generator, HeaderEscapesTheVersionAndNamesTheKey) {
  SetPatchSignatureKey("AB/01/Velmora");
  PatchSettings settings;
  // Holds the four characters that need escaping in an attribute: the quote, both angle brackets
  // and the ampersand.
  settings.patchVersion = "1.0.0.100 \"<&>\"";
  uint32_t count = 0;
  InstallerStatus status;
  const Lines head = CaptureOwn(
      [&](LineWriter& w, const std::string& path) {
        InstallerStatus s = WriteScriptHeaderAt(w, path, settings);
        // With a count of 0 the footer closes no archive and writes just a blank line and the end
        // of the install element.
        s.Merge(WriteScriptFooter(w, count));
        return s;
      },
      &status);
  EXPECT_FALSE(status.IsError()) << status;
  const Lines expected = {
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
      "<install>",
      "",
      "  <!-- ======================================================================== -->",
      "  <!-- Setup -->",
      "  <!-- ======================================================================== -->",
      "  <pad_install_size megabytes=\"50\" />",
      "  <log message=\"1.0.0.100 &quot;&lt;&amp;&gt;&quot;\" />",
      "  <replace symbol=\"PublicKey\" with=\"AB/01/Velmora\" />",
      "",
      "</install>",
  };
  EXPECT_EQ(head, expected);
  // The first capture left own1.xml behind, so the header finds its path taken and has to refuse.
  LineWriter again;
  const InstallerStatus exists = WriteScriptHeaderAt(again, "C:\\Out\\own1.xml", settings);
  EXPECT_EQ(exists.GetSeverity(), InstallerStatus::kError) << "an existing script is not overwritten";
}

TEST_F(Generator, OpenArchivesProbesPartialsBesideTheFirstArchiveAndFooterClosesEach) {
  const uint32_t first = OpenNewArchive("Setup/vm2-patch.TQX", {PlanningTest::File("patch.cmd", "x")});
  const uint32_t second = OpenNewArchive("Setup/more/vm2-patch2.TQX", {PlanningTest::File("a", "x")});
  // The partials are not real archives, so their presence alone decides. Numbers 1, 2 and 4 exist:
  // probing stops at the missing 3, and 4 is not listed even though it is there.
  Write("Setup/vm2-partial-1.TQX", "p");
  Write("Setup/vm2-partial-2.TQX", "p");
  Write("Setup/vm2-partial-4.TQX", "p");
  uint32_t count = 0;
  const Lines lines = Capture([&](LineWriter& w) {
    // The partials come before the given archives and are looked for beside the first one, in
    // Setup, not in Setup\more. The count includes them, 2 partials plus 2 archives, and the
    // footer needs that 4 to write as many closing tags.
    InstallerStatus s = WriteOpenPatchArchives(w, {first, second}, count);
    s.Merge(WriteScriptFooter(w, count));
    return s;
  });
  const Lines expected = {
      "",
      "  <!-- ======================================================================== -->",
      "  <!-- Patching -->",
      "  <!-- ======================================================================== -->",
      "  <!-- Open patch archives -->",
      "  <archive origin=\"root\" channel=\"1\" path=\"C:\\Setup\\vm2-partial-1.TQX\" signature=\"{PublicKey}\">",
      "  <archive origin=\"root\" channel=\"1\" path=\"C:\\Setup\\vm2-partial-2.TQX\" signature=\"{PublicKey}\">",
      "  <archive origin=\"root\" channel=\"1\" path=\"C:\\Setup\\vm2-patch.TQX\" signature=\"{PublicKey}\">",
      "  <archive origin=\"root\" channel=\"1\" path=\"C:\\Setup\\more\\vm2-patch2.TQX\" signature=\"{PublicKey}\">",
      "  </archive>",
      "  </archive>",
      "  </archive>",
      "  </archive>",
      "",
      "</install>",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(count, 4u);
}

TEST_F(Generator, DefaultKeyIsTheLibrarysStrongKeyInItsLongForm) {
  const std::string key = GetPatchSignatureKey();
  // 529 is 512 hex digits plus the 17 characters of "/01000100/Velmora". The test stops here on
  // another length because substr(512) would throw on a key shorter than that.
  ASSERT_EQ(key.size(), 529u);
  // Position 512 as the first character outside the set proves two things at once: the 512 before
  // it are upper-case hex digits, and the separator follows directly.
  EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), 512u);
  EXPECT_EQ(key.substr(512), "/01000100/Velmora") << "exponent 65537 least significant byte first";
  SetPatchSignatureKey("K");
  EXPECT_EQ(GetPatchSignatureKey(), "K");
}

// --- Left-over temporary files -------------------------------------------------------------

TEST_F(Generator, LeftoverTemporaryFilesAreDeletedByFullPathAndLoneCopiesKept) {
  // No file "a" lies beside this one and it is still deleted: looking for the original is a rule
  // for .Trash files, not for .Temporary ones. The extension matches in either case, as B.TRASH
  // shows.
  Install("a.Temporary", "12345");
  Install("sub/deeper/B.TRASH", "1234567");
  Install("sub/deeper/B", "new");
  Install("sub/c.trash.bak", "x");                  // another extension
  // The original's name is found by taking off .Trash and the hex part before it, giving kept.dds.
  // As that file is missing, this may be the last copy of its data, so the script gets a remark in
  // place of a delete.
  Install("kept.dds.0badf00d.Trash", "only copy");  // its file is gone
  Install("there.dds", "new");
  Install("there.dds.Trash", "old");
  Install("note.txt", "x");
  const Lines lines = Capture([&](LineWriter& w) { return WriteLeftoverTempFileDeletes(w, kInstall); });
  // The files of a folder come before those of its subfolders, which puts sub\deeper last. The
  // number in each trailing comment is the file's size, for example 5 for "12345".
  const Lines expected = {
      "  <!-- deleting left-over temporary files -->",
      "  <target location=\"root\">",
      "   <delete path=\"C:\\Games\\Velmora II\\a.Temporary\" /><!--  5 -->",
      "   <!-- kept kept.dds.0badf00d.Trash: kept.dds is missing -->",
      "   <delete path=\"C:\\Games\\Velmora II\\there.dds.Trash\" /><!--  3 -->",
      "   <delete path=\"C:\\Games\\Velmora II\\sub\\deeper\\B.TRASH\" /><!--  7 -->",
      "  </target>",
  };
  EXPECT_EQ(lines, expected);
  // A folder that does not exist gives no lines at all, not even the heading or an empty target
  // element.
  EXPECT_TRUE(Capture([&](LineWriter& w) { return WriteLeftoverTempFileDeletes(w, "C:\\Nowhere\\"); }).empty());
}

// --- Delete list ---------------------------------------------------------------------------

TEST_F(Generator, DeleteListKindsFollowWhatIsOnDisk) {
  Install("gone.txt", "x");
  Install("Old/x.txt", "x");
  Install("Forced/x.txt", "x");
  Install("Tool.APP/x", "x");
  Install("F/x", "x");
  Install("q\"<&>--.txt", "x");
  const std::string outside = Write("Outside/keep.txt", "precious");
  std::filesystem::create_directories(root_.Host("Games/Velmora II/Forced2"));
  // Both links lead to a folder outside the product. They must come out as type "file", so that
  // the link itself goes and nothing is deleted through it, even where the list asks for a forced
  // delete with F:.
  std::filesystem::create_symlink(root_.Host("Outside"), root_.Host("Games/Velmora II/Forced2/link"));
  std::filesystem::create_symlink(root_.Host("Outside"), root_.Host("Games/Velmora II/LinkAtTop"));
  // The prefix F: asks for a folder to be removed with its contents; on a plain file such as
  // F:gone.txt it changes nothing. An entry that is not on disk, here missing.txt, writes no line.
  OpenNewArchive("Setup/vm2-patch.TQX",
                 {PlanningTest::File("delete.lst",
                                     "gone.txt\r\nOld\r\nF:Forced\r\nTool.APP\r\nF:gone.txt\r\nmissing.txt\r\n"
                                     "q\"<&>--.txt\r\nF:Forced2\\link\r\nLinkAtTop\r\n")});
  const Lines lines = Capture([&](LineWriter& w) { return WriteDeleteSections(w, kInstall); });
  // Entries are ordered with their prefix still on, by character value, so the F: ones come first
  // and "gone.txt" follows "Tool.APP". For the same reason gone.txt appears twice: "F:gone.txt"
  // and "gone.txt" are different entries. Old gets a plain, optional folder delete, while Tool.APP
  // is removed recursively without any F:.
  const Lines expected = {
      "",
      "  <!-- ======================================================================== -->",
      "  <!-- Remove hard disk files -->",
      "  <!-- ======================================================================== -->",
      "  <!-- handle delete list -->",
      "  <target location=\"user\">",
      "   <delete type=\"recursive_folder\" path=\"Forced\" />",
      "   <delete type=\"file\" path=\"Forced2\\link\" />",
      "   <delete type=\"file\" path=\"gone.txt\" />",
      "   <delete type=\"file\" path=\"LinkAtTop\" />",
      "   <delete type=\"folder\" path=\"Old\" optional=\"1\" />",
      "   <delete type=\"recursive_folder\" path=\"Tool.APP\" />",
      "   <delete type=\"file\" path=\"gone.txt\" />",
      "   <delete type=\"file\" path=\"q&quot;&lt;&amp;&gt;--.txt\" />",
      "  </target>",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(Generator, NoDeleteListIsAnEmptyOneAndAnUnreadableOneFails) {
  OpenNewArchive("Setup/vm2-patch.TQX", {PlanningTest::File("patch.cmd", "x")});
  InstallerStatus status;
  Lines lines = Capture([&](LineWriter& w) { return WriteDeleteSections(w, kInstall); }, &status);
  EXPECT_FALSE(status.IsError()) << status;
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], "  <target location=\"user\">");
  EXPECT_EQ(lines[6], "  </target>");

  // An entry that climbs out of the install folder makes the list unusable as a whole. The error
  // comes before the target element is opened, so the script holds just the heading and no element
  // left open.
  OpenNewArchive("Setup/bad.TQX", {PlanningTest::File("delete.lst", "..\\..\\Windows\r\n")});
  lines = Capture([&](LineWriter& w) { return WriteDeleteSections(w, kInstall); }, &status);
  EXPECT_EQ(status.GetSeverity(), InstallerStatus::kError) << status;
  EXPECT_EQ(lines.size(), 4u) << "only the heading";
}

// --- Progress texts, notes, post-patch actions, log title ---------------------------------------

TEST_F(Generator, ProgressTextsGroupByExtensionIgnoringCase) {
  // The value stands for "no extension yet" and must differ from any real one, the empty extension
  // included. MakeProgressText stores the latest extension in it, so the cases below depend on
  // their order.
  std::string last = "<none>", text;
  struct Case {
    const char* extension;
    bool expected;
    // DDS after dds is the same group: the call returns false and leaves the text alone. The empty
    // extension after xyz starts a new group though both read "files", because the extension is
    // compared and not the wording.
    const char* text;
  } cases[] = {
      {"dds", true, "Installing textures into &lt;p.VM2Archive&gt;"},
      {"DDS", false, ""},
      {"xyz", true, "Installing files into &lt;p.VM2Archive&gt;"},
      {"", true, "Installing files into &lt;p.VM2Archive&gt;"},
      {"none>", true, "Installing files into &lt;p.VM2Archive&gt;"},
  };
  for (const Case& c : cases) {
    text.clear();
    // Of the target path just the last part is shown, so "Versions\Base100\p.VM2Archive" appears
    // as p.VM2Archive.
    EXPECT_EQ(MakeProgressText(last, c.extension, "Versions\\Base100\\p.VM2Archive", text, false), c.expected)
        << c.extension;
    EXPECT_EQ(text, c.text) << c.extension;
  }
  // Resetting the marker makes the next extension count as new. The last argument chooses the
  // wording: true gives "Migrating", false "Installing".
  last = "<none>";
  EXPECT_TRUE(MakeProgressText(last, "txt", "a\\b.TQX", text, true));
  EXPECT_EQ(text, "Migrating texts into b.TQX");
}

TEST_F(Generator, PostPatchActionsAndLogTitleEscapeWhatTheyAreGiven) {
  PatchValues& values = PatchValues::Instance();
  // The %s here and the %n in the version are plain data. They have to come out unchanged, which
  // shows that inserted values are not run through the formatter a second time.
  InstallerProductData::Instance().SetLoaded("ProductName", "Velmora <II> %s");
  InstallerProductData::Instance().SetLoaded("AddRemoveProgramsKey", "Velmora \"II\"");
  values.sourceVersionText = "1.0.0.90";
  values.targetVersionText = "<b>2.0</b> %n";
  PatchSettings settings;
  settings.launcher = "Velmora & Co.exe";
  Lines lines = Capture([&](LineWriter& w) { return WritePostPatchActions(w, settings); });
  Lines expected = {
      "",
      "   <!-- ======================================================================== -->",
      "   <!-- Post-patch actions -->",
      "   <!-- ======================================================================== -->",
      "<update_add_remove_programs_version product=\"Velmora &quot;II&quot;\" version=\"&lt;b&gt;2.0&lt;/b&gt; %n\" />",
      "    <launch_on_shutdown path=\"Velmora &amp; Co.exe\" />",
  };
  EXPECT_EQ(lines, expected);
  // The span elements around the versions are the title's own markup and stay as they are; the
  // product name and the versions inside them are escaped.
  EXPECT_EQ(FormatInstallLogTitle(),
            "Velmora &lt;II&gt; %s (<span class=\"ver\">1.0.0.90</span> - <span class=\"ver\">&lt;b&gt;2.0&lt;/b&gt; "
            "%n</span>)");

  // Two things take away the two action lines: the tools flag drops the Add/Remove Programs line,
  // the cleared launcher drops the launch line. What remains is the four-line heading. The title
  // also changes, to "Tools" with the target version alone.
  values.isToolsPatch = true;
  settings.launcher.clear();
  lines = Capture([&](LineWriter& w) { return WritePostPatchActions(w, settings); });
  EXPECT_EQ(lines.size(), 4u) << "a tools patch has no Add/Remove Programs version";
  EXPECT_EQ(FormatInstallLogTitle(),
            "Velmora &lt;II&gt; %s Tools (<span class=\"ver\">&lt;b&gt;2.0&lt;/b&gt; %n</span>)");
}

TEST_F(Generator, PatchNotesComeFromTheOpenArchivesAndEmptyTheList) {
  // The notes text is 18 bytes long (6 + 5 + 7), the size the repack line has to carry. The
  // section finds the file in an open archive without being told which one. Its nonfatal wrapper
  // keeps a failure to write the notes from ending the install.
  OpenNewArchive("Setup/vm2-patch.TQX", {PlanningTest::File("Patch.html", "<html>notes</html>")});
  std::vector<DiskFileEntry> entries;
  const Lines lines = Capture([&](LineWriter& w) { return WritePatchNotes(w, kInstall, entries); });
  const Lines expected = {
      "    <!-- patch notes -->",
      "    <repack_into type=\"file\" conflict=\"replace\">",
      "     <nonfatal><repack input0_channel1=\"Patch.html\" to=\"C:\\Games\\Velmora II\\Patch.html\" size=\"18\" "
      "/></nonfatal>",
      "    </repack_into>",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(entries.empty());
}

// --- Archive patch sections ----------------------------------------------------------------

TEST_F(Generator, ArchiveSectionsOfAnEmptyMapAreTheHeadingOnly) {
  PatchFileMap map;
  PatchSettings settings;
  settings.destBaseBuild = "100";
  // Without records no container is opened, not even for the installed code base.
  const Lines lines =
      Capture([&](LineWriter& w) { return WriteArchivePatchSections(w, kInstall, Codes({"base"}), settings, map); });
  EXPECT_EQ(lines.size(), 4u);
}

TEST_F(Generator, ArchiveSectionsAtPatchIndexTwoWithASubfolder) {
  PatchSettings settings;
  settings.destBaseBuild = "100";
  // The index counts the patch archives before this one, so 2 gives patch-3.VM2Archive. The
  // install has no patch-2.VM2Archive in Versions\Base100, which brings in the warning.
  settings.patchIndex = 2;
  PatchFileMap map;
  map.emplace("b.dds", MakeDeletedRecord("base"));
  map.emplace("A.dds", MakeDeletedRecord("base"));
  // The three carried files come from two archives and are grouped by source: m1 and m3 share one
  // archive element although m2 lies between them in the map. One progress line covers all three,
  // as .txt and .TXT are the same group.
  map.emplace("m1.txt", MakeCarriedOverRecord(InternString("Versions\\Base90\\patch.VM2Archive"), 4, "base"));
  map.emplace("m2.txt", MakeCarriedOverRecord(InternString("Versions\\Base90\\patch-2.VM2Archive"), 5, "base"));
  map.emplace("m3.TXT", MakeCarriedOverRecord(InternString("Versions\\Base90\\patch.VM2Archive"), 6, "base"));
  // Without a source archive this becomes a copypatch: one input from the patch on channel 1 and
  // no old data.
  map.emplace("new.dds", Patch("new.dds.cp", "base", 10));
  // The quote in the folder name checks escaping in the view and to attributes. The code splits
  // into base and Mods\Q"x\, and input0 stays the bare x.dds while to carries the whole subfolder.
  PatchFileRecord sub = Patch("x.dds.p", "base\\Mods\\Q\"x", 20, "Base.TQX", "x.dds");
  map.emplace(sub.subfolder + "x.dds", sub);
  // enUS is not among the codes passed below, so this record must be left in the map. The deDE
  // passed instead has no records and gets no section.
  map.emplace("enus.txt", Patch("e.p", "enUS", 3, "enUS.TQX"));
  map.emplace("disk.txt", [] {
    PatchFileRecord r = Patch("d.p", "base", 1);
    r.onDisk = true;
    return r;
  }());
  const Lines lines = Capture([&](LineWriter& w) {
    return WriteArchivePatchSections(w, kInstall, Codes({"base", "deDE"}), settings, map);
  });
  // The copypatch step has already announced textures, so the .dds patch from Base.TQX gets no
  // second progress line. Its five closing tags belong to Base.TQX and the four optional views of
  // the patch archives, which are nested inside each other around the repack line.
  const Lines expected = {
      "",
      "    <!-- ======================================================================== -->",
      "    <!-- Update patch.TQX archives -->",
      "    <!-- ======================================================================== -->",
      "",
      "    <!-- ====================================== -->",
      "    <!-- Write patches to Versions\\Base100\\patch-3.VM2Archive -->",
      "    <!-- ====================================== -->",
      "    <repack_into type=\"tqx\" options=\"type_and_creator/D!tqDNM!\" conflict=\"replace\" "
      "container=\"Versions\\Base100\\patch-3.VM2Archive\">",
      "     <warn message=\"The patch file being installed, &quot;patch-3.VM2Archive,&quot; will be ignored by the "
      "game because &quot;patch-2.VM2Archive&quot; does not exist.\" />",
      "     <!-- write delete markers -->",
      "     <repack type=\"deletemarker\" to=\"A.dds\" size=\"0\" />",
      "     <repack type=\"deletemarker\" to=\"b.dds\" size=\"0\" />",
      "     <!-- migrate previous files -->",
      "     <archive origin=\"target\" channel=\"0\" path=\"Versions\\Base90\\patch.VM2Archive\">",
      "     <progress message=\"Migrating texts into patch-3.VM2Archive\" />",
      "      <repack type=\"tqxcopy\" input0=\"m1.txt\" size=\"4?\" />",
      "      <repack type=\"tqxcopy\" input0=\"m3.TXT\" size=\"6?\" />",
      "     </archive>",
      "     <archive origin=\"target\" channel=\"0\" path=\"Versions\\Base90\\patch-2.VM2Archive\">",
      "      <repack type=\"tqxcopy\" input0=\"m2.txt\" size=\"5?\" />",
      "     </archive>",
      "     <!-- ========== apply patches ========== -->",
      "     <!-- apply copypatches -->",
      "     <progress message=\"Installing textures into &lt;patch-3.VM2Archive&gt;\" />",
      "     <repack type=\"copypatch\" input0_channel1=\"new.dds.cp\" to=\"new.dds\" size=\"10?\" />",
      "     <!-- apply patches to data from Base.TQX -->",
      "     <archive origin=\"target\" channel=\"0\" path=\"Base.TQX\">",
      "     <archive origin=\"target\" channel=\"0\" path=\"Versions\\Base100\\Patch.VM2Archive\" "
      "view=\"Mods\\Q&quot;x\\\" optional=\"1\">",
      "     <archive origin=\"target\" channel=\"0\" path=\"Versions\\Base100\\Patch-2.VM2Archive\" "
      "view=\"Mods\\Q&quot;x\\\" optional=\"1\">",
      "     <archive origin=\"target\" channel=\"0\" path=\"Versions\\Base100\\Patch-3.VM2Archive\" "
      "view=\"Mods\\Q&quot;x\\\" optional=\"1\">",
      "     <archive origin=\"target\" channel=\"0\" path=\"Versions\\Base100\\Patch-4.VM2Archive\" "
      "view=\"Mods\\Q&quot;x\\\" optional=\"1\">",
      "      <repack type=\"patch\" input0=\"x.dds\" input1=\"x.dds.p\" to=\"Mods\\Q&quot;x\\x.dds\" size=\"20?\" />",
      "     </archive>",
      "     </archive>",
      "     </archive>",
      "     </archive>",
      "     </archive>",
      "    </repack_into>",
  };
  EXPECT_EQ(lines, expected);
  // The records written are gone; the other language's and the on-disk one stay.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.count("enus.txt"), 1u);
  EXPECT_EQ(map.count("disk.txt"), 1u);
}

TEST_F(Generator, ArchiveSectionsAtPatchIndexZeroHaveNoWarningAndNoViews) {
  PatchSettings settings;
  settings.destBaseBuild = "100";
  PatchFileMap map;
  PatchFileRecord sub = Patch("x.p", "enUS\\Sub", 2, "Locale.TQX", "x.txt");
  map.emplace(sub.subfolder + "x.txt", sub);
  map.emplace("only-on-disk", [] {
    PatchFileRecord r = Patch("d.p", "base", 1);
    r.onDisk = true;
    return r;
  }());
  const Lines lines = Capture([&](LineWriter& w) {
    return WriteArchivePatchSections(w, kInstall, Codes({"base", "enUS"}), settings, map);
  });
  // The remarks for delete markers, migration and copypatches are written even when those steps
  // have no records.
  const Lines expected = {
      "",
      "    <!-- ======================================================================== -->",
      "    <!-- Update patch.TQX archives -->",
      "    <!-- ======================================================================== -->",
      "",
      "    <!-- ====================================== -->",
      "    <!-- Write patches to Versions\\Base100\\patch-enUS.VM2Archive -->",
      "    <!-- ====================================== -->",
      "    <repack_into type=\"tqx\" options=\"type_and_creator/D!tqDNM!\" conflict=\"replace\" "
      "container=\"Versions\\Base100\\patch-enUS.VM2Archive\">",
      "     <!-- write delete markers -->",
      "     <!-- migrate previous files -->",
      "     <!-- ========== apply patches ========== -->",
      "     <!-- apply copypatches -->",
      "     <!-- apply patches to data from Locale.TQX -->",
      "     <archive origin=\"target\" channel=\"0\" path=\"Locale.TQX\">",
      "      <progress message=\"Installing texts into &lt;patch-enUS.VM2Archive&gt;\" />",
      "      <repack type=\"patch\" input0=\"x.txt\" input1=\"x.p\" to=\"Sub\\x.txt\" size=\"2?\" />",
      "     </archive>",
      "    </repack_into>",
  };
  EXPECT_EQ(lines, expected) << "base has only an on-disk record: skipped";
}

// --- Disk file sections and the backup rebuild ------------------------------------------------

TEST_F(Generator, DiskFilesFromBackupHardDriveCopyAndBase) {
  // a.dll has a patch and same.dll has none, so the backup must later receive a patched copy of
  // one and an unchanged copy of the other.
  InstallArchive("Mods/Core.VM2Mod/Backup.TQX",
                 {PlanningTest::File("Bin\\a.dll", "0123456789"), PlanningTest::File("Bin\\same.dll", "01234")});
  Install("Mods/Core.VM2Mod/Base.TQX", "base");
  const InstalledCodes codes = Codes({"base", "enUS"});
  OnDiskFileSet onDisk;
  // Carries results from the disk step to the backup rebuild: which codes have a backup archive
  // and which files were patched from where. The rebuild therefore has to run after the disk
  // sections, with the same object.
  ScriptWorkLists lists;
  bool found = false;
  // The listing is stored under the name given here, "x", and FindBackupListing must be asked for
  // the same name.
  EXPECT_FALSE(ListBackupArchiveFiles(std::string(kInstall) + "Mods/Core.VM2Mod/Backup.TQX", "x").IsError())
      << ListBackupArchiveFiles(std::string(kInstall) + "Mods/Core.VM2Mod/Backup.TQX", "x");
  ASSERT_NE(FindBackupListing("x"), nullptr);
  EXPECT_EQ(FindBackupListing("x")->size(), 2u);
  EXPECT_FALSE(
      FindHDFilesInBackupTQX(std::string(kInstall) + "Mods/Core.VM2Mod/Backup.TQX", "base", found, onDisk).IsError());
  ASSERT_TRUE(found);
  // Index 0 is base, the first entry of codes. enUS at index 1 stays unset, so its files are
  // patched from the hard drive and no backup is rebuilt for it.
  lists.foundInBackup[0] = true;
  ASSERT_EQ(onDisk.size(), 2u);

  auto disk = [](const char* file, const char* code, uint32_t size) {
    PatchFileRecord r = Patch(file, code, size);
    r.onDisk = true;
    return r;
  };
  PatchFileMap map;
  // The file lies in the backup, so the patch starts from that copy. optional wraps the line in
  // nonfatal, and runOnce adds uninstall="skip". The size written is 10?, the length of the
  // backup's copy, not the record's 4.
  PatchFileRecord a = disk("a.p", "base", 4);
  a.optional = true;
  a.runOnce = true;
  map.emplace("Bin\\a.dll", a);
  PatchFileRecord hd = disk("hd.p", "enUS", 7);
  hd.sourceArchiveName = InternString("x");
  map.emplace("Bin\\hd.dll", hd);
  // A file to be kept on disk needs a user folder as its target. None is passed below, so the
  // record is removed without writing a line.
  PatchFileRecord kept = disk("k.p", "base", 1);
  kept.keepOnDisk = true;
  kept.sourceArchiveName = InternString("x");
  map.emplace("Bin\\kept.ini", kept);
  map.emplace("Bin\\new.dll", disk("n.p", "enUS", 9));
  // A reverted file starts from Base.TQX and not from the disk. Its source name swaps the build
  // number: Versions\Base100\VM2.exe is read as Versions\Base90\VM2.exe, with the 90 from
  // sourceBaseBuild.
  PatchFileRecord rev = disk("r.p", "base", 3);
  rev.revert = true;
  map.emplace("Versions\\Base100\\VM2.exe", rev);
  PatchSettings settings;
  settings.sourceBaseBuild = "90";

  InstallerStatus status;
  Lines lines = Capture(
      [&](LineWriter& w) { return WriteDiskFilePatchSections(w, kInstall, "", codes, map, onDisk, lists, settings); },
      &status);
  EXPECT_FALSE(status.IsError()) << status;
  // Three sources are used in a fixed order: backup archive, hard drive code by code, then the
  // base archive. Each heading for the hard drive is written even if its code has no files, as for
  // base here.
  const Lines expected = {
      "",
      "   <!-- ======================================================================== -->",
      "   <!-- Patching to files on disk -->",
      "   <!-- ======================================================================== -->",
      "   <target location=\"root\">",
      "    <!-- patching HD files with backup-base.TQX -->",
      "    <archive origin=\"root\" channel=\"0\" path=\"C:\\Games\\Velmora II\\Mods/Core.VM2Mod/Backup.TQX\">",
      "     <nonfatal><repack_into type=\"file\" conflict=\"replace\" uninstall=\"skip\"><repack type=\"patch\" "
      "input0=\"Bin\\a.dll\" input1=\"a.p\" to=\"C:\\Games\\Velmora II\\Bin\\a.dll\" size=\"10?\" "
      "/></repack_into></nonfatal>",
      "    </archive>",
      "    <!-- patching HD files for base from the hard drive -->",
      "    <!-- patching HD files for enUS from the hard drive -->",
      "    <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"C:\\Games\\Velmora "
      "II\\Bin\\hd.dll\" input1=\"hd.p\" to=\"C:\\Games\\Velmora II\\Bin\\hd.dll\" size=\"7?\" /></repack_into>",
      "    <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"C:\\Games\\Velmora "
      "II\\Bin\\new.dll\" input1=\"n.p\" to=\"C:\\Games\\Velmora II\\Bin\\new.dll\" size=\"9?\" /></repack_into>",
      "    <!-- patching HD files from base.TQX -->",
      "    <archive origin=\"root\" channel=\"0\" path=\"C:\\Games\\Velmora II\\Mods/Core.VM2Mod/Base.TQX\">",
      "     <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" "
      "input0=\"Versions\\Base90\\VM2.exe\" input1=\"r.p\" to=\"C:\\Games\\Velmora II\\Versions\\Base100\\VM2.exe\" "
      "size=\"3?\" /></repack_into>",
      "    </archive>",
      "   </target>",
  };
  EXPECT_EQ(lines, expected) << "the kept-on-disk file without a user folder is dropped at the hard drive step";
  EXPECT_EQ(map.size(), 1u) << "base is not the last code, so the reverted one stays";

  // What the backup archive receives afterwards.
  lines = Capture([&](LineWriter& w) { return WriteBackupRebuild(w, codes, kInstall, lists); });
  // The unchanged copy carries its exact size, 5, while the patched ones are marked with a
  // question mark, as in 10?. The enUS files do not appear, since no backup was found for that
  // code.
  const Lines rebuild = {
      "",
      "    <!-- ======================================================================== -->",
      "    <!-- Update (rebuild) backup.TQX archives -->",
      "    <!-- ======================================================================== -->",
      "    <!-- updating backup.TQX -->",
      "    <repack_into type=\"tqx\" options=\"type_and_creator/D!tqDNM!\" conflict=\"replace\" "
      "container=\"Mods/Core.VM2Mod/Backup.TQX\">",
      "     <archive origin=\"root\" channel=\"0\" path=\"C:\\Games\\Velmora II\\Mods/Core.VM2Mod/Backup.TQX\">",
      "     <progress message=\"Migrating files into Backup.TQX\" />",
      "      <repack type=\"tqxcopy\" input0=\"Bin\\same.dll\" size=\"5\" />",
      "      <nonfatal><repack type=\"patch\" input0=\"Bin\\a.dll\" input1=\"a.p\" to=\"Bin\\a.dll\" "
      "size=\"10?\" /></nonfatal>",
      "     </archive>",
      "     <archive origin=\"root\" channel=\"0\" path=\"C:\\Games\\Velmora II\\Mods/Core.VM2Mod/Base.TQX\">",
      "     <progress message=\"Migrating files into Backup.TQX\" />",
      // The backup's copy comes from the same base-archive source as the disk file.
      "     <repack type=\"patch\" input0=\"Versions\\Base90\\VM2.exe\" input1=\"r.p\" "
      "to=\"Versions\\Base100\\VM2.exe\" size=\"3?\" />",
      "     </archive>",
      "    </repack_into>",
  };
  EXPECT_EQ(lines, rebuild);

  // The flag turns the rebuild off even though the lists are still filled; just the four heading
  // lines remain.
  PatchValues::Instance().ignoreBackupArchives = true;
  EXPECT_EQ(Capture([&](LineWriter& w) { return WriteBackupRebuild(w, codes, kInstall, lists); }).size(), 4u);
}

TEST_F(Generator, UniversalPatchHasNoHardDriveStepAndAMissingBaseArchiveFails) {
  PatchSettings settings;
  // A universal patch leaves out the hard drive step, so each file on disk has to come from an
  // archive. No Base.TQX is installed in this test, which makes the reverted file below impossible
  // to serve.
  settings.universal = true;
  PatchFileMap map;
  PatchFileRecord kept = Patch("k.p", "base", 1);
  kept.onDisk = kept.keepOnDisk = true;
  map.emplace("kept.ini", kept);
  PatchFileRecord rev = Patch("r.p", "base", 3);
  rev.onDisk = rev.revert = true;
  map.emplace("VM2.exe", rev);
  OnDiskFileSet onDisk;
  ScriptWorkLists lists;
  InstallerStatus status;
  const Lines lines = Capture(
      [&](LineWriter& w) {
        return WriteDiskFilePatchSections(w, kInstall, "", Codes({"base"}), map, onDisk, lists, settings);
      },
      &status);
  // The message names the archive by its path below the install folder and appends the support
  // text to the "not found" text.
  EXPECT_EQ(status.GetSeverity(), InstallerStatus::kError);
  EXPECT_EQ(status.GetMessage(), "File Mods/Core.VM2Mod/Base.TQX not found. (support)");
  // The lines written before the failure are still checked: neither the hard drive step nor the
  // kept file may have left a trace in them.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("hard drive"), std::string::npos) << line;
    EXPECT_EQ(line.find("kept.ini"), std::string::npos) << "no relative target for a file kept on disk: " << line;
  }
}

// --- The engine reads what the sections write -------------------------------------------------

TEST_F(Generator, AWholeScriptOfEverySectionLoadsThroughTheParser) {
  RegisterInstallOperations();
  Install("Mods/Core.VM2Mod/Base.TQX", "base");
  Install("old.Trash", "x");
  Install("Old/x.txt", "x");
  const uint32_t patch = OpenNewArchive(
      "Setup/vm2-patch.TQX", {PlanningTest::File("delete.lst", "Old\r\n"), PlanningTest::File("Patch.html", "n")});
  PatchSettings settings;
  settings.destBaseBuild = "100";
  settings.sourceBaseBuild = "90";
  settings.patchIndex = 1;
  settings.launcher = "Velmora II.exe";
  settings.patchVersion = "2 & \"quoted\" -- <x>";
  PatchValues::Instance().targetVersionText = "2.0";
  PatchFileMap map;
  // The names in this test contain quotes, angle brackets and double hyphens. Unescaped, the first
  // two would break attributes; a double hyphen is not allowed inside an XML comment and would
  // matter wherever a name is repeated in a remark.
  map.emplace("A\"<&>--.dds", MakeDeletedRecord("base"));
  map.emplace("m.txt", MakeCarriedOverRecord(InternString("Versions\\Base90\\patch.VM2Archive"), 4, "base"));
  // The source archive's name also appears in the remark "apply patches to data from", so its
  // double hyphen is the case the loop at the end looks for.
  PatchFileRecord sub = Patch("x\"--.p", "base\\Q\"<x>", 20, "Base--\"&.TQX", "x.dds");
  map.emplace(sub.subfolder + "x.dds", sub);
  PatchFileRecord rev = Patch("r.p", "base", 3);
  rev.onDisk = rev.revert = rev.optional = rev.runOnce = true;
  map.emplace("VM2.exe", rev);
  OnDiskFileSet onDisk;
  ScriptWorkLists lists;
  const InstalledCodes codes = Codes({"base"});
  InstallerStatus status;
  uint32_t open = 0;
  CaptureOwn([&](LineWriter& w, const std::string& path) {
    InstallerStatus s = WriteScriptHeaderAt(w, path, settings);
    s.Merge(WriteDeleteSections(w, kInstall));
    s.Merge(WriteLeftoverTempFileDeletes(w, kInstall));
    // The archive elements opened here enclose what follows, and later sections read their patch
    // files from them on channel 1. They must come before those sections, and the footer closes as
    // many as open says.
    s.Merge(WriteOpenPatchArchives(w, {patch}, open));
    s.Merge(WritePatchNotes(w, kInstall, lists.diskFiles));
    s.Merge(WriteDiskFilePatchSections(w, kInstall, "", codes, map, onDisk, lists, settings));
    // The next three sections are written into this target element, which the test opens by hand.
    // It has to be closed again before the footer, or the elements would not nest.
    s.Merge(w.WriteLine("   <target location=\"user\">"));
    // Must follow the disk sections, which fill the lists it reads.
    s.Merge(WriteBackupRebuild(w, codes, kInstall, lists));
    s.Merge(WriteArchivePatchSections(w, kInstall, codes, settings, map));
    s.Merge(WritePostPatchActions(w, settings));
    s.Merge(w.WriteLine("   </target>"));
    s.Merge(WriteScriptFooter(w, open));
    status = s;
    return s;
  });
  ASSERT_FALSE(status.IsError()) << status;
  // The disk sections used up the reverted file, base being the last code here, and the archive
  // sections the rest. A record left over would be one that no section wrote.
  EXPECT_TRUE(map.empty());
  OperationList operations;
  // The script was this test's first capture, hence own1.xml. The parser is the judge here: the
  // exact lines are covered by the tests above, this one asks whether they load together.
  const InstallerStatus loaded = LoadInstallScriptFromFile("C:\\Out\\own1.xml", operations);
  EXPECT_LE(loaded.GetSeverity(), InstallerStatus::kMessage) << loaded;
  const std::string bytes = TestSupport::ReadHostFile(root_.Host("Out/own1.xml"));
  // Each step moves 4 past the opening mark, and the checked text excludes both marks. For "<!-- a
  // -->" at 0 the end is found at 7, leaving the 3 characters between them.
  for (size_t at = bytes.find("<!--"); at != std::string::npos; at = bytes.find("<!--", at + 4)) {
    const size_t end = bytes.find("-->", at + 4);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(bytes.substr(at + 4, end - at - 4).find("--"), std::string::npos) << bytes.substr(at, end - at + 3);
  }
  OperationFactories::Instance().Clear();
}

}  // namespace
