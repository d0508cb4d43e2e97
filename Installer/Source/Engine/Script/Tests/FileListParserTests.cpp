/*
 * Feeds install scripts to the loader and compares two results: the status it returns and the
 * operations it leaves in a list, described as text. The fixture swaps the real operation classes
 * for recording ones, so a script is turned into objects that do no work when run. Conditions,
 * product data, symbols and factories live in process-wide singletons that the parser consults
 * while it reads, so a test sets them before it parses. Most tests go through Parse and Created;
 * the later ones load from disk files and archives, check malformed XML, and throw randomly
 * damaged scripts at the parser.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Engine/Conditions.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallerState.h"
#include "Engine/SymbolTable.h"
#include "RecordingOperations.h"
#include "Tessel/GrFile.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tqx/TqxBuilder.h"

namespace {

using Ops = std::vector<std::string>;

// The singletons outlive a single test, so they are emptied both before and after: SetUp guards
// against leftovers from other suites, TearDown keeps this suite's values from leaking onwards.
class FileListParserTest : public testing::Test {
 protected:
  // The support text is what puts "Call support." into the expected messages below. The recording
  // factories are registered last, because clearing the registry after that would remove them
  // again.
  void SetUp() override {
    InstallerLocalization& texts = InstallerLocalization::Instance();
    texts.Clear();
    texts.SetLoaded("ContactTechSupport", "Call support.");
    Symbols::Instance().Clear();
    InstallerProductData::Instance().Clear();
    Conditions::Instance().Clear();
    OperationFactories::Instance().Clear();
    RegisterRecordingFactories();
  }
  // ResetForPass closes archives that a script reopened with reuse_archive and puts the state back
  // to its starting values, which the next test relies on.
  void TearDown() override {
    InstallerState::Instance().ResetForPass();
    OperationFactories::Instance().Clear();
    Conditions::Instance().Clear();
    Symbols::Instance().Clear();
    InstallerProductData::Instance().Clear();
    InstallerLocalization::Instance().Clear();
  }

  // The list is emptied first, so a second Parse within one test sees its own operations and not
  // those of the first. The size is passed along with the pointer, so a script with a NUL byte in
  // the middle, as the mutation test can produce, reaches the parser whole.
  InstallerStatus Parse(const std::string& script) {
    list_.Clear();
    return LoadInstallScriptFromMemory(script.data(), script.size(), list_);
  }
  Ops Created() const { return Describe(list_); }

  // Destroyed with the fixture, which happens after TearDown. The operations in it therefore
  // outlive the factories and symbols they were made from, and their destructors must not depend
  // on either.
  OperationList list_;
};

// Every element of the vocabulary, as start and end tags.
TEST_F(FileListParserTest, EachElementCreatesItsClassesInDocumentOrder) {
  // Most tags carry no attributes, so their operations show up below as a bare class name. The two
  // branches of the if carry different texts to tell which one was taken.
  const std::string script =
      "<multipass_install>\n"
      " <pass/>\n"
      " <source origin='disc'><target location='user'><base path='b'>\n"
      "  <nonfatal><disc name='D1'><archive path='a.tqx'>\n"
      "   <repack_into container='x.tqx'><repack input0='in' to='out'/></repack_into>\n"
      "  </archive></disc></nonfatal>\n"
      " </base></target></source>\n"
      " <delete path='d'/><create_uninstall_data/><update_uninstall_data/><create_shortcut/>\n"
      " <registry_key/><remove_registry_key/><install_directx/><add_remove_programs/>\n"
      " <update_add_remove_programs_version/><must_exist/><create_folder/><flunk/><warn/><log/>\n"
      " <progress/><launch_on_shutdown/><pad_install_size/><register_games_explorer/><play_task/>\n"
      " <support_task/><windows_firewall_add_app/><register_file_association/>\n"
      " <if true_condition='Always'><then><warn text='then'/></then><else><warn text='else'/></else></if>\n"
      " <dataset><log text='unnamed'/></dataset>\n"
      "</multipass_install>\n";
  // Set before parsing, because the if is decided while the script is read: the then branch
  // creates its Warn and the else branch creates nothing.
  Conditions::Instance().Set("Always", true);
  EXPECT_EQ(Parse(script), InstallerStatus::Success());
  // Container tags create one operation at their start and another at their end, so the closing
  // ones come in reverse order of the opening ones. The pass tag has no closing counterpart, and
  // if and dataset create nothing of their own: their children simply appear in sequence.
  EXPECT_EQ(Created(), (Ops{"BeginInstall",
                            "OpenPass",
                            "OpenSourcePath(origin=disc)",
                            "OpenTargetPath(location=user)",
                            "OpenBasePath(path=b)",
                            "BeginNonfatal",
                            "RequestCD(name=D1)",
                            "OpenArchive(path=a.tqx)",
                            "OpenRepackTarget(container=x.tqx)",
                            "Repack(input0=in,to=out)",
                            "CloseRepackTarget",
                            "CloseArchive",
                            "CloseCD",
                            "EndNonfatal",
                            "CloseBasePath",
                            "CloseTargetPath",
                            "CloseSourcePath",
                            "DeleteFile(path=d)",
                            "CreateUninstallData",
                            "UpdateUninstallData",
                            "CreateShortcut",
                            "CreateRegistryKey",
                            "RemoveRegistryKey",
                            "InstallDirectX",
                            "CreateAddRemoveProgramsEntry",
                            "UpdateAddRemoveProgramsVersion",
                            "MustExist",
                            "CreateFolder",
                            "Flunk",
                            "Warn",
                            "Installer::Log",
                            "ProgressMessage",
                            "LaunchOnShutdown",
                            "PadInstallSize",
                            "RegisterInGamesExplorer",
                            "GamesExplorerPlayTask",
                            "GamesExplorerSupportTask",
                            "WindowsFirewallAddApp",
                            "RegisterFileAssociation",
                            "Warn(text=then)",
                            "Installer::Log(text=unnamed)",
                            "FinishInstall"}));
}

// One row of the table: the script, the settings it runs under, and the expected status and
// operations. The two flags matter at the end of an install tag. With win32 off no uninstall step
// is added; with it on, baseUninstallKey decides between creating the uninstall data and updating
// it.
struct ScriptCase {
  const char* name;
  std::string script;
  bool win32 = false;
  bool baseUninstallKey = false;
  InstallerStatus status;
  Ops created;
};

// An install tag stands for BeginInstall plus OpenPass, while multipass_install gives BeginInstall
// alone and leaves passes to the script. Rows that end in an error still expect FinishInstall,
// since one bad tag does not stop the parse.
TEST_F(FileListParserTest, GoldenScripts) {
  // The deprecated tags are rewritten into newer operations. For copy, from becomes input0 of the
  // repack, while conflict and uninstall move to the target around it, and
  // type_and_creator='TEXTttxt' becomes options=type_and_creator/TEXTttxt. A move puts a
  // DeleteFile in front of the same three operations, and optional='1' wraps just the repack in a
  // nonfatal pair, which makes six. An attribute that copy or move does not know drops the whole
  // tag, so none of its operations appear.
  const std::vector<ScriptCase> cases = {
      {"an unknown element is an error and parsing goes on",
       "<install>\n<rename from='a'/>\n<repack input0='x'/>\n</install>",
       false,
       false,
       InstallerStatus::Error("Unrecognized attribute \"rename\". (AttributeParser::Parse)"),
       {"BeginInstall", "OpenPass", "Repack(input0=x)", "FinishInstall"}},
      {"install refuses attributes in both of its classes",
       "<install version='2'>\n</install>",
       false,
       false,
       InstallerStatus::Error("Unrecognized attribute. Call support. (OpenPass::Create)"),
       {"FinishInstall"}},
      {"end of install without Win32",
       "<install><repack input0='x'/></install>",
       false,
       false,
       InstallerStatus(),
       {"BeginInstall", "OpenPass", "Repack(input0=x)", "FinishInstall"}},
      {"end of install with Win32 creates the uninstall data",
       "<install><repack input0='x'/></install>",
       true,
       false,
       InstallerStatus(),
       {"BeginInstall", "OpenPass", "Repack(input0=x)", "OpenTargetPath(location=uninstall)",
        "CreateUninstallData(path=Uninstall.xml)", "CloseTargetPath", "FinishInstall"}},
      {"with a base uninstall key it updates them",
       "<install><repack input0='x'/></install>",
       true,
       true,
       InstallerStatus(),
       {"BeginInstall", "OpenPass", "Repack(input0=x)", "OpenTargetPath(location=uninstall)",
        "UpdateUninstallData(path=Uninstall.xml)", "CloseTargetPath", "FinishInstall"}},
      {"a skipped install end creates nothing",
       "<if false_condition='Win32'><install><repack input0='x'/></install></if>",
       true,
       false,
       InstallerStatus(),
       {}},
      {"copy makes a file target around a repack",
       "<multipass_install>\n"
       "<copy from='{Src}a.dat' to='b.dat' size='12' type_and_creator='TEXTttxt' conflict='replace' "
       "uninstall='yes'/>\n"
       "</multipass_install>",
       false,
       false,
       InstallerStatus::Warning("The <copy> and <extract> tags are deprecated. (Used on line 2 of the installer file "
                                "list.) Call support. (FileListParser::SynthesizeCopyOp)"),
       {"BeginInstall", "OpenRepackTarget(type=file,conflict=replace,uninstall=yes,options=type_and_creator/TEXTttxt)",
        "Repack(input0=D:\\a.dat,to=b.dat,size=12)", "CloseRepackTarget", "FinishInstall"}},
      {"extract is copy with input0",
       "<multipass_install><extract input0='a' to='b'/></multipass_install>",
       false,
       false,
       InstallerStatus::Warning("The <copy> and <extract> tags are deprecated. (Used on line 1 of the installer file "
                                "list.) Call support. (FileListParser::SynthesizeCopyOp)"),
       {"BeginInstall", "OpenRepackTarget(type=file)", "Repack(input0=a,to=b)", "CloseRepackTarget", "FinishInstall"}},
      {"copy in a false if still warns with its line",
       "<multipass_install>\n<if true_condition='Never'>\n\n<copy from='a' to='b'/>\n</if>\n</multipass_install>",
       false,
       false,
       InstallerStatus::Warning("The <copy> and <extract> tags are deprecated. (Used on line 4 of the installer file "
                                "list.) Call support. (FileListParser::SynthesizeCopyOp)"),
       {"BeginInstall", "FinishInstall"}},
      {"copy with an unknown attribute",
       "<multipass_install><copy from='a' mode='x'/></multipass_install>",
       false,
       false,
       InstallerStatus::Error("Unrecognized attribute \"mode\". Call support. (FileListParser::SynthesizeCopyOp)"),
       {"BeginInstall", "FinishInstall"}},
      {"move gives four operations",
       "<multipass_install>\n\n<move from='old.dat' to='new.dat'/></multipass_install>",
       false,
       false,
       InstallerStatus::Warning("The <move> tag is deprecated. (Used on line 3 of the installer file list.) Call "
                                "support. (FileListParser::SynthesizeMoveOp)"),
       {"BeginInstall", "DeleteFile(type=file,path=old.dat,__use_source_path__=1)", "OpenRepackTarget(type=file)",
        "Repack(input0=old.dat,to=new.dat,size=1?)", "CloseRepackTarget", "FinishInstall"}},
      {"an optional move gives six",
       "<multipass_install><move from='old.dat' to='new.dat' optional='1'/></multipass_install>",
       false,
       false,
       InstallerStatus::Warning("The <move> tag is deprecated. (Used on line 1 of the installer file list.) Call "
                                "support. (FileListParser::SynthesizeMoveOp)"),
       {"BeginInstall", "DeleteFile(type=file,path=old.dat,optional=1,__use_source_path__=1)",
        "OpenRepackTarget(type=file)", "BeginNonfatal", "Repack(input0=old.dat,to=new.dat,size=1?)", "EndNonfatal",
        "CloseRepackTarget", "FinishInstall"}},
      {"move with an unknown attribute",
       "<multipass_install><move from='a' size='1'/></multipass_install>",
       false,
       false,
       InstallerStatus::Error("Unrecognized attribute \"size\". Call support. (FileListParser::SynthesizeMoveOp)"),
       {"BeginInstall", "FinishInstall"}},
      {"replace makes a symbol for later attributes",
       "<multipass_install><replace symbol='Dir' with='C:\\Games'/><repack to='{Dir}\\x'/></multipass_install>",
       false,
       false,
       InstallerStatus(),
       {"BeginInstall", "Repack(to=C:\\Games\\x)", "FinishInstall"}},
      {"replace without a symbol",
       "<multipass_install><replace with='C:\\Games'/></multipass_install>",
       false,
       false,
       InstallerStatus::Error("A replace tag is missing its symbol. Call support. (FileListParser::CreateSymbol)\n"),
       {"BeginInstall", "FinishInstall"}},
      {"a skipped replace defines nothing",
       "<multipass_install><if true_condition='Never'><replace symbol='Dir' with='x'/></if>"
       "<repack to='{Dir}'/></multipass_install>",
       false,
       false,
       InstallerStatus(),
       {"BeginInstall", "Repack(to={Dir})", "FinishInstall"}},
      {"reuse_archive without a path",
       "<multipass_install><reuse_archive/></multipass_install>",
       false,
       false,
       InstallerStatus::Error(
           "A reuse archive tag is missing its path. Call support. (FileListParser::ReuseArchive)\n"),
       {"BeginInstall", "FinishInstall"}},
      {"a missing reuse_archive reports nothing",
       "<multipass_install><reuse_archive path='Data\\missing.tqx'/></multipass_install>",
       false,
       false,
       InstallerStatus(),
       {"BeginInstall", "FinishInstall"}},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one test and so one SetUp. Without this the Win32 condition or the symbol of
    // one row would change the outcome of the next.
    Conditions::Instance().Clear();
    // A condition that nobody set counts as false. That is why the rows testing 'Never' skip their
    // bodies without any preparation.
    if (c.win32) Conditions::Instance().Set("Win32", true);
    InstallerProductData::Instance().Clear();
    // The rows depend on the key being present; its text does not appear in any expected
    // operation.
    if (c.baseUninstallKey) InstallerProductData::Instance().SetLoaded("BaseUninstallRegistryKey", "Velmora II");
    Symbols::Instance().Clear();
    // Lets the copy row prove that attributes are expanded: '{Src}a.dat' becomes D:\a.dat. The
    // braces are replaced and no separator is added, so the value has to bring its own backslash.
    Symbols::Instance().SetLoaded("Src", "D:\\");
    EXPECT_EQ(Parse(c.script), c.status);
    EXPECT_EQ(Created(), c.created);
  }
  // The last row names an archive that cannot be found. It reports no problem, and this confirms
  // that it leaves no entry behind either.
  EXPECT_EQ(InstallerState::Instance().GetReusedArchiveCount(), 0u);
}

// Symbols come in two kinds. Those made by a replace tag belong to the script and go away with the
// next load, while those stored through SetLoaded stay.
TEST_F(FileListParserTest, TheNextLoadForgetsTheScriptsSymbols) {
  ASSERT_EQ(Parse("<multipass_install><replace symbol='Dir' with='C:\\Games'/></multipass_install>"),
            InstallerStatus());
  // Still defined once the load has returned, so it is the start of the next load that drops it,
  // not the end of this one.
  EXPECT_TRUE(Symbols::Instance().IsDefined("Dir"));
  Symbols::Instance().SetLoaded("Kept", "k");
  ASSERT_EQ(Parse("<multipass_install><repack to='{Dir}\\x' size='{Kept}'/></multipass_install>"), InstallerStatus());
  // An unknown symbol is left as written, braces included, and is not replaced by empty text. So
  // {Dir} survives literally here while {Kept} turns into k.
  EXPECT_EQ(Created(), (Ops{"BeginInstall", "Repack(to={Dir}\\x,size=k)", "FinishInstall"}));
}

// The tag opens its archive during the parse itself and adds no operation to run later, so the
// effects are visible in the state as soon as Parse returns.
TEST_F(FileListParserTest, AReusedArchiveIsOpenedOnceWhileParsing) {
  TestSupport::ScopedDataRoot root;
  std::vector<TestSupport::Tqx::BuildFile> files(1);
  files[0].name = "shared.dat";
  files[0].data = "shared";
  TestSupport::WriteHostFile(root.Host("Games/Velmora II/Data/shared.tqx"), TestSupport::Tqx::BuildArchive(files));
  // The path in the script is relative and is looked up below this folder. Together they give
  // C:\Games\Velmora II\Data\shared.tqx, the file written above through the data root.
  Symbols::Instance().SetLoaded("OriginalInstallPath", "C:\\Games\\Velmora II");
  InstallerState& state = InstallerState::Instance();
  // The priority of 6006 and the sequence of 6001 expected below hold only from this starting
  // value, so a state left over from another test stops here with a clear message.
  ASSERT_EQ(state.GetSequence(), 6000u);
  EXPECT_EQ(Parse("<multipass_install><reuse_archive path='Data\\shared.tqx'/></multipass_install>"),
            InstallerStatus());
  // A fatal check, because the next line takes the first entry of the first list and would read
  // out of range if there were none.
  ASSERT_EQ(state.GetReusedArchiveCount(), 1u);
  const uint32_t archive = state.GetArchiveSearchList(0)[0]->archive;
  int32_t priority = 0;
  ASSERT_TRUE(GrFileGetArchivePriority(archive, &priority));
  EXPECT_EQ(priority, 6006);
  EXPECT_EQ(state.GetSequence(), 6001u);
  // TearDown does this too, but only after root has gone out of scope. Closing here lets go of the
  // archive while its folder still exists, and allows the check that it is no longer open under
  // its name.
  state.ResetForPass();
  EXPECT_EQ(FindOpenArchiveByName("C:\\Games\\Velmora II\\Data\\shared.tqx"), 0u);
}

// Registering a name again replaces the recording factory from SetUp. The replacements last until
// the end of this test, as the next SetUp registers the full set afresh.
TEST_F(FileListParserTest, FactoryOutcomesReachTheLoad) {
  // A factory that hands back nothing without saying why.
  OperationFactories::Instance().Register("Flunk",
                                          [](FileOperation*&, const XML_Char**) { return InstallerStatus::Success(); });
  EXPECT_EQ(Parse("<multipass_install>\n\n<flunk/>\n</multipass_install>"),
            InstallerStatus::Error("Unknown XML parse error on line 3. Call support. (FileListParser::CreateOp)"));
  EXPECT_EQ(Created(), (Ops{"BeginInstall", "FinishInstall"}));

  // One whose attributes failed still hands back its operation.
  OperationFactories::Instance().Register("Warn", [](FileOperation*& out, const XML_Char**) {
    // The operation is handed out before the error is returned. The parser keeps it in the list,
    // where it shows up between BeginInstall and the log that follows.
    out = new RecordedOp("Warn");
    return InstallerStatus::Error("bad attribute");
  });
  EXPECT_EQ(Parse("<multipass_install><warn/><log/></multipass_install>"), InstallerStatus::Error("bad attribute"));
  EXPECT_EQ(Created(), (Ops{"BeginInstall", "Warn", "Installer::Log", "FinishInstall"}));

  // A class nobody registered.
  OperationFactories::Instance().Register("Installer::Log", nullptr);
  // A null factory counts as no factory at all. The message gives the class the parser asked for,
  // Installer::Log, and not the tag that led to it.
  EXPECT_EQ(Parse("<multipass_install><log/></multipass_install>"),
            InstallerStatus::Error("There is no operation class \"Installer::Log\". (FileListParser::CreateOp)"));
}

// Without the two unknown tags the same copy would make the load return its deprecation warning,
// as the table above shows.
TEST_F(FileListParserTest, TheWorstProblemOfTheScriptIsTheLoadsResult) {
  // Two errors: the later one is reported; a warning after them does not win.
  EXPECT_EQ(Parse("<multipass_install><a/><b/><copy from='x' to='y'/></multipass_install>"),
            InstallerStatus::Error("Unrecognized attribute \"b\". (AttributeParser::Parse)"));
}

// The same script goes through both other loaders and has to give the same operations as it would
// from memory.
TEST_F(FileListParserTest, ScriptsFromFilesAndArchives) {
  TestSupport::ScopedDataRoot root;
  const std::string script = "<install>\n  <repack input0='a' to='b'/>\n</install>\n";
  TestSupport::WriteHostFile(root.Host("Media/InstallerFileList.xml"), script);
  EXPECT_EQ(LoadInstallScriptFromFile("C:\\Media\\InstallerFileList.xml", list_), InstallerStatus());
  EXPECT_EQ(Created(), (Ops{"BeginInstall", "OpenPass", "Repack(input0=a,to=b)", "FinishInstall"}));

  std::vector<TestSupport::Tqx::BuildFile> files(1);
  // The name inside the archive is the full backslash path, and the loader below is given exactly
  // this string to find it.
  files[0].name = "InstallCD\\InstallerFileList\\InstallerFileList.xml";
  files[0].data = script;
  // Stored compressed, so the script must be unpacked on its way to the parser.
  files[0].compress = true;
  TestSupport::WriteHostFile(root.Host("Media/Installer.tqx"), TestSupport::Tqx::BuildArchive(files));
  uint32_t archive = 0;
  ASSERT_TRUE(GrFileOpenArchive("C:\\Media\\Installer.tqx", 2000, 0, &archive));
  // These loads do not go through Parse, so the list has to be emptied by hand between them.
  list_.Clear();
  EXPECT_EQ(LoadInstallScriptFromArchive(archive, "InstallCD\\InstallerFileList\\InstallerFileList.xml", list_),
            InstallerStatus());
  EXPECT_EQ(Created(), (Ops{"BeginInstall", "OpenPass", "Repack(input0=a,to=b)", "FinishInstall"}));
  // The archive was opened by this test and is closed by it. That the close succeeds also shows
  // that the loader left the archive open for its caller.
  ASSERT_TRUE(GrFileCloseArchive(archive));
}

// Here the XML itself is broken, which Expat detects before the vocabulary matters. Its message is
// wrapped with the file name and becomes the result of the load.
TEST_F(FileListParserTest, ExpatErrorsNameTheirLine) {
  TestSupport::ScopedDataRoot root;
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"<install>\n  <repack input0='a'>\n</install>\n", "mismatched tag at line 3"},
      {"<install>\n\n  <repack input0='a' input0='b'/>\n</install>\n", "duplicate attribute at line 3"},
      {"", "no element found at line 1"},
      {"<install>\n<repack/>\n", "no element found at line 3"},
      {"<install></install><extra/>", "junk after document element at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    TestSupport::WriteHostFile(root.Host("InstallerFileList.xml"), c.script);
    // Tags read before the error may already have created operations, and these would pile up over
    // the cases.
    list_.Clear();
    const InstallerStatus status = LoadInstallScriptFromFile("C:\\InstallerFileList.xml", list_);
    EXPECT_EQ(status, InstallerStatus::Error("Expat: " + c.error +
                                             " of \"C:\\InstallerFileList.xml\". Call support. "
                                             "(XMLParser::InternalLoad)"));
  }
}

// Random damage to a real script never crashes the parser (run under ASan).
TEST_F(FileListParserTest, MutatedScriptsNeverCrash) {
  // With Win32 on, the end of the install tag also runs through the uninstall step, so damaged
  // scripts reach that code as well.
  Conditions::Instance().Set("Win32", true);
  // The seed mixes the constructs that keep state while parsing: nested conditions, datasets and
  // containers, and the rewritten copy and move. The symbol S has a value naming S twice, so an
  // expansion that kept expanding its own result would never end.
  const std::string seed =
      "<install>\n<source origin='disc'><target location='user'>\n"
      "<if true_condition='Win32' and_false_condition='IsAdmin'><then><repack input0='a' to='b'/></then>"
      "<else><warn text='x'/></else></if>\n"
      "<dataset name='hd'><dataset><flunk/></dataset></dataset>\n"
      "<replace symbol='S' with='{S}{S}'/><copy from='{S}' to='t'/><move from='m' to='n' optional='1'/>\n"
      "<reuse_archive path='none.tqx'/><nonfatal><delete path='d'/></nonfatal>\n"
      "</target></source>\n</install>\n";
  // A fixed seed makes a failing round repeat when the same build is run again.
  std::mt19937 random(20261219);
  const std::string pieces[] = {"<",          ">",    "/",     "'",      "\"",      "=",
                                "&amp;",      "<if>", "</if>", "<else>", "</else>", "<dataset name='n'>",
                                "</dataset>", "\xff", "\0",    "{",      "}",       "&#0;",
                                "]]>"};
  for (int round = 0; round < 1000; ++round) {
    std::string script = seed;
    // Between one and eight edits, so some scripts stay close to valid and get deep into the
    // parser while others break early.
    const int edits = 1 + static_cast<int>(random() % 8);
    // Erasing can use up the whole script, and the remainder by its size just below would then
    // divide by zero.
    for (int e = 0; e < edits && !script.empty(); ++e) {
      const size_t at = random() % script.size();
      switch (random() % 4) {
        case 0:
          // Covers the full byte range, including NUL and bytes that are not valid UTF-8.
          script[at] = static_cast<char>(random() % 256);
          break;
        case 1:
          // Removes up to 16 bytes; erase stops at the end of the string, so a count that reaches
          // past it is harmless.
          script.erase(at, 1 + random() % 16);
          break;
        case 2:
          script.insert(at, pieces[random() % std::size(pieces)]);
          break;
        case 3:
          // Repeats a stretch of up to 63 bytes elsewhere, which tends to duplicate or unbalance
          // tags. The substring is a separate copy, so inserting it into its own source is fine.
          script.insert(at, script.substr(random() % script.size(), random() % 64));
          break;
      }
    }
    const InstallerStatus status = Parse(script);
    // Whether a damaged script loads is left open; a severity above error is not accepted. Crashes
    // and memory errors are what the loop is really after.
    EXPECT_LE(status.GetSeverity(), InstallerStatus::kError);
  }
}

}  // namespace
