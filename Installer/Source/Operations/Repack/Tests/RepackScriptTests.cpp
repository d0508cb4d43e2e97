// Repack scripts through the engine: a mixed tree into an archive target and
// a file target, read back with the library; the copy between archives;
// empty files, deletion markers and forks; chain shapes.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Repack/Tests/RepackFixture.h"
#include "TestSupport/Tqx/TqxReader.h"

namespace {

using namespace RepackTest;
using TestSupport::Tqx::BuildFile;
using TestSupport::Tqx::BuildOptions;

// One file of the source tree. The two flags are independent: a file may be stored plain in the
// source and end up compressed in the target, or the other way round.
struct TreeFile {
  std::string name;
  std::string data;
  bool storedCompressed;  // in the source archive
  bool expectCompressed;  // in the target archive
};

std::vector<TreeFile> MixedTree() {
  // The seed is fixed, so each run builds the same tree. The rows draw from one generator in
  // order, so adding or moving a row changes the content of those after it.
  std::mt19937 rng(7);
  // The sizes probe the 16384-byte sectors: none at all, exactly one, exactly three, and 16385,
  // which needs a second sector for a single byte. The last argument of Bytes chooses text (true)
  // or noise (false). The .BIK, .mp3 and .tqx files are expected uncompressed in the target
  // whatever the source did, as the archive target decides by extension.
  std::vector<TreeFile> tree = {
      {"empty.txt", "", false, true},
      {"Data\\sector.bin", Bytes(rng, 16384, false), false, true},
      {"Data\\sectors.txt", Bytes(rng, 3 * 16384, true), true, true},
      {"Data\\odd.txt", Bytes(rng, 16385, true), true, true},
      {"Movies\\Intro.BIK", Bytes(rng, 70000, false), false, false},
      {"Music\\theme.mp3", Bytes(rng, 30000, true), true, false},
      {"Nested\\inner.tqx", Bytes(rng, 40000, true), false, false},
      {"readme.txt", Bytes(rng, 9000, true), false, true},
      {"Data\\big.dat", Bytes(rng, 20 << 20, false), true, true},
  };
  // The 20 MiB file half text, half noise.
  std::string& big = tree.back().data;
  // Half of 20 MiB, 10485760 bytes. It overwrites the front of the noise with the same length, so
  // the total size stays as it was.
  const std::string text = Bytes(rng, big.size() / 2, true);
  big.replace(0, text.size(), text);
  return tree;
}

std::vector<BuildFile> AsBuildFiles(const std::vector<TreeFile>& tree) {
  std::vector<BuildFile> files;
  for (const TreeFile& f : tree) {
    BuildFile b;
    b.name = f.name;
    b.data = f.data;
    // Just the source flag goes in here; what is expected of the target plays no part in building
    // the source.
    b.compress = f.storedCompressed;
    files.push_back(b);
  }
  return files;
}

BuildOptions SixteenKiBSectors() {
  BuildOptions options;
  options.sectorShift = 5;  // 16384, as the target archives have
  return options;
}

class RepackTree : public RepackScript {};

// The same source tree goes through two blocks of one script, so both kinds of target are checked
// against the same bytes.
TEST_F(RepackTree, MixedTreeReachesAnArchiveAndPlainFilesByteForByte) {
  const std::vector<TreeFile> tree = MixedTree();
  PutArchive("src.tqx", AsBuildFiles(tree), SixteenKiBSectors());
  std::string intoArchive, intoFiles;
  for (const TreeFile& f : tree) {
    // The exact length is stated, so none of the repack elements runs with a missing or estimated
    // size.
    const std::string size = std::to_string(f.data.size());
    intoArchive += "<repack from=\"" + f.name + "\" size=\"" + size + "\"/>";
    // The plain copies go below Files so that they do not mix with Data\base.tqx, the archive of
    // the other block.
    intoFiles += "<repack from=\"" + f.name + "\" to=\"Files\\" + f.name + "\" size=\"" + size + "\"/>";
  }
  const RunResult run =
      Run("<install><archive origin=\"installer\" path=\"src.tqx\" channel=\"0\">"
          "<target location=\"user\">"
          "<repack_into type=\"tqx\" container=\"Data\\base.tqx\">" +
          intoArchive +
          "</repack_into>"
          "<repack_into type=\"file\">" +
          intoFiles + "</repack_into></target></archive></install>");
  ASSERT_TRUE(run.Succeeded()) << run;

  const uint32_t archive = OpenInstalledArchive("Data\\base.tqx");
  ASSERT_NE(archive, 0u);
  for (const TreeFile& f : tree) {
    SCOPED_TRACE(f.name);
    const ArchivedFile got = ReadArchived(archive, f.name);
    ASSERT_TRUE(got.found);
    // Compared inside EXPECT_TRUE so that a failure prints the length and not up to 20 MiB of
    // content.
    EXPECT_TRUE(got.content == f.data) << got.content.size() << " bytes";
    EXPECT_EQ(got.compressed, f.expectCompressed);
    EXPECT_EQ(got.crc, Crc(f.data));
    // The MD5 sum of the empty file is left unchecked; its CRC is checked like the others.
    if (!f.data.empty()) {
      EXPECT_TRUE(got.md5 == Md5(f.data));
    }
    // Being marked compressed does not prove that a file got smaller, and noise may not shrink. So
    // this looks at text of more than 20000 bytes, which in this tree is Data\sectors.txt with
    // 49152; Data\odd.txt stays below the limit with 16385.
    if (f.expectCompressed && f.data.size() > 20000 && f.name.find(".txt") != std::string::npos) {
      EXPECT_LT(got.stored, f.data.size());
    }
    EXPECT_TRUE(Installed("Files\\" + f.name) == f.data);
  }
  // Closed before the second reader loads the same file from disk.
  GrFileCloseArchive(archive);
  // The reader written from the format alone agrees, sums and tables included.
  TestSupport::Tqx::ArchiveReader reader;
  ASSERT_TRUE(reader.Load(Installed("Data\\base.tqx"))) << reader.Error();
  for (const TreeFile& f : tree) {
    const std::optional<std::string> content = reader.Read(f.name);
    ASSERT_TRUE(content.has_value()) << f.name << ": " << reader.Error();
    EXPECT_TRUE(*content == f.data) << f.name;
  }
  // Compared with an empty list instead of asking for emptiness, so that a failure prints the
  // complaints.
  EXPECT_EQ(reader.StrictCheck(), std::vector<std::string>());
  // Nothing staged is left behind.
  for (const auto& [path, bytes] : Snapshot(Host(kInstallLocation)))
    EXPECT_EQ(path.find(".temp"), std::string::npos) << path;
}

TEST_F(RepackTree, CopyBetweenArchivesKeepsTheStoredEntryAndFallsBackForFiles) {
  std::mt19937 rng(11);
  const std::string text = Bytes(rng, 50000, true);
  const std::string noise = Bytes(rng, 30000, false);
  // One entry is stored compressed and one plain. The second is the telling one: a raw repack
  // would compress b.bin on its way into an archive, while a copy has to leave it plain.
  PutArchive("src.tqx", {{"a.txt", text, true}, {"b.bin", noise, false}}, SixteenKiBSectors());
  const RunResult run = Run(
      "<install><archive origin=\"installer\" path=\"src.tqx\" channel=\"0\"><target location=\"user\">"
      "<repack_into type=\"tqx\" container=\"copy.tqx\">"
      "<repack type=\"tqxcopy\" from=\"a.txt\" size=\"50000\"/><repack type=\"tqxcopy\" from=\"b.bin\" size=\"30000\"/>"
      "</repack_into><repack_into type=\"file\"><repack type=\"tqxcopy\" from=\"a.txt\" size=\"50000\"/>"
      "</repack_into></target></archive></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  uint32_t source = 0;
  // The source is opened as well, so that the copy is compared with the entry it came from and not
  // with assumed numbers.
  ASSERT_TRUE(GrFileOpenArchive(Host(std::string(kInstallerFolder) + "src.tqx").c_str(), 0, 0, &source));
  const uint32_t target = OpenInstalledArchive("copy.tqx");
  ASSERT_NE(target, 0u);
  for (const char* name : {"a.txt", "b.bin"}) {
    SCOPED_TRACE(name);
    const ArchivedFile from = ReadArchived(source, name);
    const ArchivedFile to = ReadArchived(target, name);
    ASSERT_TRUE(to.found);
    EXPECT_TRUE(to.content == from.content);
    // The stored size must match as well as the content; equal content alone would also come from
    // unpacking and packing again.
    EXPECT_EQ(to.stored, from.stored);
    EXPECT_EQ(to.compressed, from.compressed);
    EXPECT_EQ(to.crc, from.crc);
    EXPECT_TRUE(to.md5 == from.md5);
  }
  GrFileCloseArchive(target);
  GrFileCloseArchive(source);
  TestSupport::Tqx::ArchiveReader reader;
  ASSERT_TRUE(reader.Load(Installed("copy.tqx"))) << reader.Error();
  EXPECT_TRUE(reader.Read("a.txt") == std::optional<std::string>(text));
  EXPECT_TRUE(reader.Read("b.bin") == std::optional<std::string>(noise));
  EXPECT_EQ(reader.StrictCheck(), std::vector<std::string>());
  // A plain file cannot hold a stored entry, so here the copy falls back to unpacking and the file
  // must contain the original text.
  EXPECT_TRUE(Installed("a.txt") == text);
}

// An archive rebuilt from its own entries: the block reads the archive it is
// replacing, which must be the old one until the new one is written (a
// staged archive of an earlier pass is the one read then).
struct RebuildCase {
  const char* name;
  bool earlierPass;  // a first pass writes the archive the second rebuilds
};

class ArchiveRebuiltFromItself : public RepackScript, public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(ArchiveRebuiltFromItself, ReadsTheOldArchiveWhileWritingTheNew) {
  std::mt19937 rng(17);
  const std::string kept = Bytes(rng, 40000, true);
  const std::string dropped = Bytes(rng, 3000, true);
  const std::string added = Bytes(rng, 20000, false);
  // The old archive holds keep.txt and drop.txt. The rebuild copies the first and never mentions
  // the second, so drop.txt turning up in the result would mean that the old archive was added to
  // and not replaced.
  const std::string old = TestSupport::Tqx::BuildArchive({{"keep.txt", kept, true}, {"drop.txt", dropped, true}});
  // All three files are in the installer's archive because the two-pass case builds the old
  // archive from it. In the final block only new.bin is taken from here, while keep.txt must come
  // from the archive being replaced.
  PutArchive("src.tqx", {{"new.bin", added}, {"keep.txt", kept, true}, {"drop.txt", dropped, true}});
  const std::string full = std::string(kInstallLocation) + "Data\\backup.tqx";
  std::string script = "<multipass_install><pass/><target location=\"user\">";
  // This branch lets a first pass write the old archive, then closes its target element and opens
  // a new pass and target, so that the common end of the script fits both cases.
  if (GetParam().earlierPass) {
    script +=
        "<archive origin=\"installer\" path=\"src.tqx\" channel=\"0\">"
        "<repack_into type=\"tqx\" container=\"Data\\backup.tqx\">"
        "<repack type=\"tqxcopy\" from=\"keep.txt\" size=\"40000\"/>"
        "<repack type=\"tqxcopy\" from=\"drop.txt\" size=\"3000\"/>"
        "</repack_into></archive></target><pass/><target location=\"user\">";
  } else {
    // Here the old archive already lies in the install folder before the run starts.
    WriteFile(full, old);
  }
  // Container and first source are the same file. The two archive elements sit inside the block,
  // so the source changes from one to the other while the target stays open.
  script +=
      "<repack_into type=\"tqx\" conflict=\"replace\" container=\"Data\\backup.tqx\">"
      "<archive origin=\"root\" channel=\"0\" path=\"" +
      full +
      "\">"
      "<repack type=\"tqxcopy\" from=\"keep.txt\" size=\"40000\"/></archive>"
      "<archive origin=\"installer\" channel=\"0\" path=\"src.tqx\">"
      "<repack type=\"tqxcopy\" from=\"new.bin\" size=\"20000\"/></archive>"
      "</repack_into></target></multipass_install>";
  const RunResult run = Run(script);
  ASSERT_TRUE(run.Succeeded()) << run;

  TestSupport::Tqx::ArchiveReader reader;
  ASSERT_TRUE(reader.Load(Installed("Data\\backup.tqx"))) << reader.Error();
  EXPECT_TRUE(reader.Read("keep.txt") == std::optional<std::string>(kept));
  EXPECT_TRUE(reader.Read("new.bin") == std::optional<std::string>(added));
  EXPECT_FALSE(reader.Read("drop.txt").has_value()) << "the rebuilt archive holds only what the block wrote";
  EXPECT_EQ(reader.StrictCheck(), std::vector<std::string>());
  // Both working copies must be gone: the staged new archive and whatever was set aside of the old
  // one.
  for (const auto& [path, bytes] : Snapshot(Host(kInstallLocation))) {
    EXPECT_EQ(path.find(".temp"), std::string::npos) << path;
    EXPECT_EQ(path.find(".Trash"), std::string::npos) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Passes, ArchiveRebuiltFromItself,
                         ::testing::Values(RebuildCase{"InstalledArchive", false},
                                           RebuildCase{"ArchiveOfAnEarlierPass", true}),
                         [](const ::testing::TestParamInfo<RebuildCase>& info) { return info.param.name; });

TEST_F(RepackTree, EmptyFilesDeletionMarkersAndTheDeleteMarkerOption) {
  std::mt19937 rng(13);
  const std::string old = Bytes(rng, 5000, true);
  // Old.dat is in the source but no element copies it, so in the output archive it can appear as a
  // marker and nothing else.
  PutArchive("src.tqx", {{"Old.dat", old}, {"new.txt", "fresh"}, {"gone.txt", "gone"}});
  // Old.dat lies in an archive below this one only; gone.txt is written here
  // first and then marked.
  const RunResult run =
      Run("<install><archive origin=\"installer\" path=\"src.tqx\" channel=\"0\"><target location=\"user\">"
          "<repack_into type=\"tqx\" container=\"out.tqx\">"
          "<repack from=\"gone.txt\" size=\"4\"/>"
          "<repack type=\"emptyfile\" to=\"blank.dat\"/>"
          "<repack type=\"deletemarker\" to=\"gone.txt\"/>"
          "<repack from=\"new.txt\" size=\"5\" options=\"delete_marker/Old.dat\"/>"
          "<repack type=\"deletemarker\" to=\"never.dat\"/>"
          "</repack_into><repack_into type=\"file\"><repack type=\"emptyfile\" to=\"blank.txt\"/></repack_into>"
          "</target></archive></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  const uint32_t archive = OpenInstalledArchive("out.tqx");
  ASSERT_NE(archive, 0u);
  const ArchivedFile blank = ReadArchived(archive, "blank.dat");
  EXPECT_TRUE(blank.found);
  EXPECT_EQ(blank.content, "");
  EXPECT_EQ(ReadArchived(archive, "new.txt").content, "fresh");
  std::vector<std::string> markers = DeletionMarkers(archive);
  // Sorted so that the test does not depend on the order in which the markers are listed. Capitals
  // sort before small letters, which puts Old.dat first.
  std::sort(markers.begin(), markers.end());
  EXPECT_EQ(markers, (std::vector<std::string>{"Old.dat", "gone.txt", "never.dat"}));
  // A lookup by name must miss a marked file, although its marker is in the archive.
  EXPECT_FALSE(ReadArchived(archive, "gone.txt").found);
  GrFileCloseArchive(archive);
  EXPECT_EQ(Installed("blank.txt"), "");
}

TEST_F(RepackTree, DeletionMarkerIntoPlainFilesFails) {
  const RunResult run =
      Run("<install><target location=\"user\"><repack_into type=\"file\">"
          "<repack type=\"deletemarker\" to=\"x.dat\"/></repack_into></target></install>");
  // The script passes the earlier phases. The mismatch shows when the marker is to be written and
  // the file target is asked for an archive it does not have.
  EXPECT_EQ(run.failedPhase, "execute") << run;
  EXPECT_TRUE(
      run.Recorded(InstallerStatus::kError, "Current target is not an TQX archive. (RepackTarget::GetTQXArchive)"))
      << run;
  EXPECT_FALSE(Exists("C:\\Games\\Velmora\\x.dat"));
}

TEST_F(RepackTree, ForkTrailersSetWhatIsWritten) {
  std::string withTrailer = "8 bytes!";
  // The trailer is 32 bytes long; the five words fill the first 20 and the rest stays zero.
  std::string trailer(32, '\0');
  // The third word, at offset 8, holds flags in its low bits, here 1, 2 and 8, which makes 11.
  const uint32_t words[] = {0x5245563A, 0, 1 | 2 | 8 | (0x1234u << 16), 0x54455854, 0x43525631};
  std::memcpy(trailer.data(), words, sizeof words);
  withTrailer += trailer;
  // Taken from the same trailer, so this file differs from the first in its content and in the low
  // byte of the flags. That byte lies at 4 + 8: four bytes of content, then two words of four
  // bytes each.
  std::string kept = "kept" + trailer;
  kept[4 + 8] = 2;  // flags 2: the trailer stays
  PutArchive("src.tqx", {{"a.bin", withTrailer}, {"b.bin", kept}, {"c.bin", "plain"}});
  // The sizes include the trailer: 8 + 32 = 40 and 4 + 32 = 36. The third file has no trailer and
  // is just its 5 bytes.
  const RunResult run =
      Run("<install><archive origin=\"installer\" path=\"src.tqx\" channel=\"0\"><target location=\"user\">"
          "<repack_into type=\"fork\"><repack from=\"a.bin\" to=\"DF.a.bin\" size=\"40\"/>"
          "<repack from=\"b.bin\" to=\"Sub\\df.b.bin\" size=\"36\"/><repack from=\"c.bin\" to=\"DF.c\" size=\"5\"/>"
          "</repack_into></target></archive></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  // With flags 11 the trailer is cut off: 40 bytes go in and 8 come out.
  EXPECT_EQ(Installed("DF.a.bin"), "8 bytes!");
  // The prefix is accepted in small letters and behind a folder, and the file keeps its trailer,
  // 36 bytes in all.
  EXPECT_TRUE(Installed("Sub\\df.b.bin") == kept);
  EXPECT_EQ(Installed("DF.c"), "plain");
}

TEST_F(RepackTree, ForkNamesNeedTheirPrefix) {
  PutArchive("src.tqx", {{"a.bin", "abc"}});
  // The two names fail for different reasons: "X.bin" has no prefix to tell the fork by, and
  // "rf.X" names a resource fork, which is refused with its own message.
  for (const char* to : {"X.bin", "rf.X"}) {
    SCOPED_TRACE(to);
    const RunResult run =
        Run(std::string("<install><archive origin=\"installer\" path=\"src.tqx\" channel=\"0\"><target "
                        "location=\"user\"><repack_into type=\"fork\"><repack from=\"a.bin\" to=\"") +
            to + "\" size=\"3\"/></repack_into></target></archive></install>");
    EXPECT_FALSE(run.Succeeded()) << run;
    bool named = false;
    // Searches for part of the text among everything recorded, because the run may record more
    // than one status.
    for (const InstallerStatus& s : run.recorded)
      named = named || s.GetMessage().find(std::string(to) == "X.bin" ? "Couldn't identify destination fork"
                                                                      : "Resource forks") != std::string::npos;
    EXPECT_TRUE(named) << run;
    // Checked after each name, so a failed run must have removed what it had begun and the second
    // name starts with an empty folder.
    EXPECT_TRUE(Snapshot(Host(kInstallLocation)).empty()) << "nothing left of the output";
  }
}

// --- chain shapes -----------------------------------------------------------------

struct ShapeCase {
  const char* name;
  bool storedCompressed;
  const char* targetType;  // "tqx" or "file"
  const char* converter;
  const char* expected;  // the job types of each assigned order, "|" between orders
};
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ChainShape : public RepackScript, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ChainShape, JobsAtTheController) {
  const ShapeCase& c = GetParam();
  std::mt19937 rng(17);
  // 20000 bytes are more than one sector of 16384, so the entry spans two.
  const std::string content = Bytes(rng, 20000, true);
  // A patch of the COPY kind needs no source: the copy patch converter
  // applies it alone.
  const std::string copyPatch = [&] {
    const Corvane::Md5Digest none{};
    std::vector<uint8_t> target(content.begin(), content.end());
    auto bytes =
        TestSupport::Bsdiff::V2Patch(Corvane::Patch::kTransformCopy, 0, uint32_t(content.size()), none, none, target);
    return std::string(bytes.begin(), bytes.end());
  }();
  const bool patches = std::string(c.converter) == "copypatch";
  BuildFile file;
  file.name = "f.dat";
  // The source holds what the converter expects to read: the patch itself for copypatch, otherwise
  // the content. The ogg rows replace it just below.
  file.data = patches ? copyPatch : content;
  file.compress = c.storedCompressed;
  if (std::string(c.converter) == "ogg") {
    // The sample comes from an external encoder. Without it the ogg rows are skipped, not failed,
    // and this happens before anything is put in place.
    if (OggBytes().empty()) GTEST_SKIP() << "oggenc is not installed";
    file.data = OggBytes();
  }
  PutArchive("src.tqx", {file}, SixteenKiBSectors());
  // Must exist before the run, since it collects the orders while the engine assigns them.
  OrderRecorder orders;
  // The size given is 100 although the content is much longer: the stated size serves the
  // estimates and does not limit what is read. The container is named for both kinds of target,
  // and a file block accepts it.
  const RunResult run = Run(std::string("<install><archive origin=\"installer\" path=\"src.tqx\" channel=\"0\">"
                                        "<target location=\"user\"><repack_into type=\"") +
                            c.targetType + "\" container=\"t.tqx\"><repack type=\"" + c.converter +
                            "\" from=\"f.dat\" size=\"100\"/></repack_into></target></archive></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  std::string seen;
  // Orders are joined with a bar, so an unexpected second order shows up as a difference from the
  // expected text, which has none.
  for (const std::string& order : orders.Orders()) seen += (seen.empty() ? "" : "|") + order;
  EXPECT_EQ(seen, c.expected);
}

// The chains follow a pattern: dcmp is there when the source entry is compressed, cmpr when the
// target is an archive, and the converter's own job sits between them. So a compressed ogg into an
// archive gives "read dcmp ogwa cmpr writ". A copy between archives needs neither and has blke
// alone in the middle. Into plain files the same copy gives "read dcmp writ", just like a raw
// repack.
INSTANTIATE_TEST_SUITE_P(
    Repack, ChainShape,
    ::testing::Values(ShapeCase{"RawPlainIntoFiles", false, "file", "raw", "read writ"},
                      ShapeCase{"RawCompressedIntoFiles", true, "file", "raw", "read dcmp writ"},
                      ShapeCase{"RawPlainIntoArchive", false, "tqx", "raw", "read cmpr writ"},
                      ShapeCase{"RawCompressedIntoArchive", true, "tqx", "raw", "read dcmp cmpr writ"},
                      ShapeCase{"OggPlainIntoFiles", false, "file", "ogg", "read ogwa writ"},
                      ShapeCase{"OggCompressedIntoArchive", true, "tqx", "ogg", "read dcmp ogwa cmpr writ"},
                      ShapeCase{"CopyPatchPlainIntoFiles", false, "file", "copypatch", "read ptch writ"},
                      ShapeCase{"CopyPatchCompressedIntoArchive", true, "tqx", "copypatch", "read dcmp ptch cmpr writ"},
                      ShapeCase{"ArchiveCopyIntoArchive", true, "tqx", "tqxcopy", "read blke writ"},
                      ShapeCase{"ArchiveCopyIntoFilesFallsBack", true, "file", "tqxcopy", "read dcmp writ"}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

}  // namespace
