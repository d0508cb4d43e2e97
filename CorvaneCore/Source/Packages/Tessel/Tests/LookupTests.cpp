// Lookups across open archives, sub-archives, folder archives and the disk;
// handles; enumerators.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "Archive/ArchiveRecord.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Hash.h"
#include "Corvane/Sys/Md5.h"
#include "Tests/TqxTestUtil.h"

using namespace TqxTest;
namespace B = TestSupport::Tqx;

namespace {

// Gives each test its own folder and a list of handles to close. TearDown runs before the members
// are destroyed, so the archives are closed before the folder object goes away. Closing matters
// beyond one test, because lookups with archive 0 search whatever is open in the process.
struct Fixture : ::testing::Test {
  TestSupport::TempDir dir;
  std::vector<uint32_t> opened;
  // Builds an archive, writes it into the test's folder, opens it with the given priority and
  // records the handle. A test that opens an archive in another way must record the handle or
  // close it itself.
  uint32_t Make(const std::string& name, const std::vector<B::BuildFile>& files, int32_t priority,
                const B::BuildOptions& o = {}) {
    uint32_t h = Open(Put(dir, name, B::BuildArchive(files, o)), priority);
    opened.push_back(h);
    return h;
  }
  // The results are not checked, so a handle that a test has already closed does no harm here.
  void TearDown() override {
    for (uint32_t h : opened) GrFileCloseArchive(h);
  }
};

// Collects pairs of name and result code until the enumerator returns something other than an
// entry, and passes that last code out through end. If the enumerator can't be opened, the list is
// empty and *end keeps its old value, so callers preset it.
std::vector<std::pair<std::string, uint32_t>> List(uint32_t archive, const char* folder, uint32_t flags,
                                                   uint32_t* end = nullptr, size_t size = 256) {
  Corvane::Tessel::Enumerator* e = nullptr;
  std::vector<std::pair<std::string, uint32_t>> out;
  if (!GrFileOpenArchiveEnumerator(archive, folder, flags, &e)) return out;
  std::string buffer(size, '\0');
  for (;;) {
    uint32_t r = GrFileEnumeratorNext(e, buffer.data(), size);
    if (r == GRFILE_ENUM_FILE || r == GRFILE_ENUM_FOLDER || r == GRFILE_ENUM_DELETED_FILE) {
      // The buffer keeps its full size, so the name is taken up to its terminator. Copying the
      // whole string would add leftovers of earlier, longer names.
      out.emplace_back(buffer.c_str(), r);
      continue;
    }
    if (end) *end = r;
    EXPECT_EQ(GrFileEnumeratorNext(e, buffer.data(), size), r);  // the end repeats
    break;
  }
  GrFileCloseEnumerator(e);
  return out;
}

}  // namespace

using TqxLookup = Fixture;

TEST_F(TqxLookup, PriorityThenLatestOpenedWins) {
  Make("low.tqx", {{"same.txt", "low"}}, -1);
  Make("zero.tqx", {{"same.txt", "zero"}}, 0);
  EXPECT_EQ(Load(0, "same.txt"), "zero");
  // Two archives share priority 2000, so the order of opening decides: the later one wins a search
  // of all archives, while a search by handle stays in the archive it names.
  uint32_t high = Make("high.tqx", {{"same.txt", "high-a"}}, 2000);
  Make("high2.tqx", {{"same.txt", "high-b"}}, 2000);
  EXPECT_EQ(Load(0, "same.txt"), "high-b");
  EXPECT_EQ(Load(high, "same.txt"), "high-a");
  // Walking the list: highest priority first, latest first among equals.
  std::vector<int32_t> priorities;
  // 0 gives the head of the list and a handle gives the archive after it. The exact comparison
  // below also needs earlier tests to have closed their archives.
  for (uint32_t h = FindOpenArchive(0); h; h = FindOpenArchive(h)) {
    int32_t p = 0;
    EXPECT_TRUE(GrFileGetArchivePriority(h, &p));
    priorities.push_back(p);
  }
  EXPECT_EQ(priorities, (std::vector<int32_t>{2000, 2000, 0, -1}));
  uint32_t found = 0;
  EXPECT_EQ(GrFileLocateFile(0, "same.txt", GRFILE_LOOKUP_AFTER, &found), 1u);
  // The search starts behind the head of the list, which is high2.tqx, so the next match is the
  // other archive of priority 2000.
  EXPECT_EQ(GrFileLocateFile(FindOpenArchive(0), "same.txt", GRFILE_LOOKUP_AFTER, &found), 1u);
  EXPECT_EQ(found, high);
}

TEST_F(TqxLookup, DeletionMarkerHidesLowerArchives) {
  Make("base.tqx", {{"gone.txt", "old"}, {"kept.txt", "kept"}}, 0);
  B::BuildFile marker{"gone.txt", ""};
  // The marker is an entry of its own in the archive with the higher priority. The search stops at
  // it and reports the file as missing instead of going on to base.tqx.
  marker.deleted = true;
  Make("patch.tqx", {marker}, 10);
  // Clears the error first, so that the code checked below must come from this lookup.
  GrFileSetLastError(0);
  EXPECT_EQ(Load(0, "gone.txt"), "<missing>");
  EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Load(0, "kept.txt"), "kept");
  uint32_t found = 0;
  EXPECT_EQ(GrFileLocateFile(0, "gone.txt", 0, &found), 0u);
}

TEST_F(TqxLookup, LocaleCaseAndSlashes) {
  B::BuildFile localized{"speech.wav", "fr"};
  // The entry exists only under this locale, and a plain load must not fall back to it.
  localized.locale = 0x40C;
  uint32_t a = Make("a.tqx", {{"data\\file.txt", "content"}, localized}, 0);
  EXPECT_EQ(Load(a, "DATA/File.txt"), "content");
  EXPECT_EQ(Load(a, "speech.wav"), "<missing>");
}

TEST_F(TqxLookup, DeletedSlotsAreSkippedAndBadIndexesEmptyTheArchive) {
  B::BuildOptions skip;
  // The edit gets the table as slots. 0xFFFFFFFF marks a slot that was never used and ends a
  // probe, while 0xFFFFFFFE marks a deleted one, which a probe must step over. A lookup that
  // stopped at the deleted home slot would miss the file.
  skip.editHash = [](std::vector<B::HashSlot>& hash) {
    // Put a deleted slot in front of the name's home slot chain: move the entry one slot on.
    uint32_t home = B::HashName(0, "x.txt") & (hash.size() - 1);
    ASSERT_NE(hash[home].blockIndex, 0xFFFFFFFFu);
    // Probing wraps from the last slot to the first. The copy goes into the next unused slot, so
    // all slots between it and the home slot are occupied and the chain stays unbroken.
    uint32_t next = (home + 1) % hash.size();
    while (hash[next].blockIndex != 0xFFFFFFFFu) next = (next + 1) % hash.size();
    hash[next] = hash[home];
    hash[home].blockIndex = 0xFFFFFFFEu;
  };
  uint32_t a = Make("a.tqx", {{"x.txt", "found"}}, 0, skip);
  EXPECT_EQ(Load(a, "x.txt"), "found");
  B::BuildOptions bad;
  // Only the slot for block 0 gets an index beyond the block table. The listfile's own slot is
  // untouched, yet it can't be found either: one bad index discards the whole hash table.
  bad.editHash = [](std::vector<B::HashSlot>& hash) {
    for (auto& e : hash)
      if (e.blockIndex == 0) e.blockIndex = 99;
  };
  uint32_t b = Make("b.tqx", {{"y.txt", "never"}}, 0, bad);
  EXPECT_EQ(Load(b, "y.txt"), "<missing>");
  EXPECT_EQ(Load(b, "(listfile)"), "<missing>");
}

TEST_F(TqxLookup, SubArchivesPrefixTheirFolder) {
  uint32_t root = Make("root.tqx", {{"data\\file.txt", "in data"}, {"data\\sub\\deep.txt", "deep"}}, 0);
  uint32_t sub = 0;
  ASSERT_TRUE(GrFileOpenSubArchive(root, "data", 0, &sub));
  // The sub-archive puts its folder in front of the name, so the root is asked for data\file.txt.
  // The prefixes add up when nested, and subsub asks for data\sub\deep.txt.
  EXPECT_EQ(Load(sub, "file.txt"), "in data");
  uint32_t subsub = 0;
  ASSERT_TRUE(GrFileOpenSubArchive(sub, "sub", 0, &subsub));
  EXPECT_EQ(Load(subsub, "deep.txt"), "deep");
  // Names are listed relative to the folder, so both ways of reaching it must give the same list.
  EXPECT_EQ(List(sub, "", GRFILE_ENUM_FILES | GRFILE_ENUM_FOLDERS),
            List(root, "data", GRFILE_ENUM_FILES | GRFILE_ENUM_FOLDERS));
  // Closing the sub-archives leaves the root open until its own close.
  EXPECT_TRUE(GrFileCloseArchive(subsub));
  EXPECT_TRUE(GrFileCloseArchive(sub));
  EXPECT_EQ(Load(root, "data\\file.txt"), "in data");
  // The first close made the handle invalid, and a second one must fail rather than take another
  // reference from the root.
  EXPECT_FALSE(GrFileCloseArchive(sub));
  EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_INVALID_HANDLE);
}

TEST_F(TqxLookup, FolderArchivesAndDiskLookupsStayInsideTheirFolder) {
  dir.WriteFile("game/data/a.txt", "disk a");
  dir.WriteFile("secret.txt", "outside");
  uint32_t folder = 0;
  ASSERT_TRUE(GrFileOpenArchive(Win(dir.Join("game")).c_str(), 0, 0, &folder));
  opened.push_back(folder);
  EXPECT_EQ(Load(folder, "data/a.txt"), "disk a");
  // Three ways out of the folder are tried: a step to the parent, a full path, and a drive letter
  // without a slash. The target of the first two does exist, so it is the name that gets refused.
  EXPECT_EQ(Load(folder, "..\\secret.txt"), "<missing>");
  EXPECT_EQ(Load(folder, Win(dir.Join("secret.txt"))), "<missing>");
  EXPECT_EQ(Load(folder, "Z:secret.txt"), "<missing>");
  uint32_t inner = 0;
  ASSERT_TRUE(GrFileOpenSubArchive(folder, "data", 0, &inner));
  opened.push_back(inner);
  EXPECT_EQ(Load(inner, "a.txt"), "disk a");
  EXPECT_FALSE(GrFileOpenSubArchive(folder, "..", 0, &inner));

  // Disk lookups relative to the base folder.
  ASSERT_TRUE(GrFileSetBasePath(Win(dir.Join("game")).c_str()));
  Make("a.tqx", {{"data\\a.txt", "archived a"}}, 0);
  EXPECT_EQ(Load(0, "data\\a.txt", 0), "archived a");
  GrFileHandle file = nullptr;
  // The result tells where the file was found: 1 for an archive, 2 for the disk. With this flag
  // the disk wins although the open archive has the same name.
  EXPECT_EQ(GrFileOpenFile(0, "data\\a.txt", GRFILE_LOOKUP_DISK, &file), 2u);
  GrFileCloseFile(file);
  EXPECT_EQ(Load(0, "..\\secret.txt", GRFILE_LOOKUP_DISK | GRFILE_LOOKUP_DISK_ONLY), "<missing>");
  // The whole relative path counts here. The file is in game/data, so its bare name is not found
  // in the base folder.
  EXPECT_EQ(Load(0, "a.txt", GRFILE_LOOKUP_DISK | GRFILE_LOOKUP_DISK_ONLY), "<missing>");
  // With this flag the folders in the name are dropped and the last part alone is looked up in the
  // base folder. That fails for a.txt, which is in a subfolder, and succeeds for x\y\top.txt
  // below, because top.txt lies directly in game.
  EXPECT_EQ(Load(0, "other\\a.txt", GRFILE_LOOKUP_DISK_NAME | GRFILE_LOOKUP_DISK_ONLY), "<missing>");
  dir.WriteFile("game/top.txt", "top");
  EXPECT_EQ(Load(0, "x\\y\\top.txt", GRFILE_LOOKUP_DISK_NAME | GRFILE_LOOKUP_DISK_ONLY), "top");
  // A relative archive path that is missing in the working folder opens from the base folder.
  dir.WriteFile("game/rel.tqx", B::BuildArchive({{"r", "rel"}}));
  uint32_t rel = Open("rel.tqx");
  opened.push_back(rel);
  EXPECT_EQ(Load(rel, "r"), "rel");
  // The base path outlives the test and would change the disk lookups of later ones.
  GrFileSetBasePath("");
}

TEST_F(TqxLookup, BasePathLength) {
  std::string ok(259, 'a'), bad(260, 'a');
  // Replaces the first three characters and so keeps the lengths at 259 and 260. The longest
  // accepted path fills 260 bytes together with its terminator.
  ok = "C:\\" + ok.substr(3);
  bad = "C:\\" + bad.substr(3);
  EXPECT_TRUE(GrFileSetBasePath(ok.c_str()));
  EXPECT_FALSE(GrFileSetBasePath(bad.c_str()));
  EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_BAD_PATHNAME);
  EXPECT_TRUE(GrFileSetBasePath(""));
}

TEST_F(TqxLookup, DigestLookupFindsByContent) {
  uint32_t a = Make("a.tqx", {{"one.txt", "first content"}, {"two.txt", "second content"}}, 0);
  Corvane::Md5Digest d;
  Corvane::Md5Compute(&d, "second content", 14);
  GrFileHandle file = nullptr;
  // With a digest the content decides and the name plays no part in the search: no entry is called
  // whatever, but two.txt has this content.
  ASSERT_EQ(GrFileOpenFileEx(0, "whatever", &d, 0, &file), 1u);
  char name[64];
  GrFileGetFileName(file, name, sizeof name);
  // The handle keeps the name it was asked for, not the name of the entry that matched.
  EXPECT_STREQ(name, "whatever");
  Corvane::Md5Digest got;
  GrFileGetFileMd5(file, &got);
  EXPECT_EQ(got, d);
  EXPECT_NE(GrFileGetFileCrc(file), 0u);
  GrFileCloseFile(file);
  Corvane::Md5Compute(&d, "nobody", 6);
  // An existing name does not help when the digest matches nothing, as there is no fallback to a
  // search by name.
  EXPECT_EQ(GrFileOpenFileEx(a, "one.txt", &d, 0, &file), 0u);
}

TEST_F(TqxLookup, ClosedArchiveStillHeldIsSearchedOnlyWithFlag) {
  uint32_t a = Make("a.tqx", {{"f.txt", "x"}}, 0);
  // The test closes the archive itself, so TearDown has nothing left to close.
  opened.clear();
  GrFileHandle file = nullptr;
  ASSERT_EQ(GrFileOpenFile(a, "f.txt", 0, &file), 1u);
  // Closing takes the archive out of normal lookups at once, but the open file still holds a
  // reference that keeps its data readable.
  EXPECT_TRUE(GrFileCloseArchive(a));
  uint32_t found = 0;
  EXPECT_EQ(GrFileLocateFile(0, "f.txt", 0, &found), 0u);
  EXPECT_EQ(GrFileLocateFile(0, "f.txt", GRFILE_LOOKUP_CLOSED_TOO, &found), 1u);
  char c = 0;
  uint32_t got = 0;
  EXPECT_TRUE(GrFileReadFile(file, &c, 1, &got));
  EXPECT_EQ(c, 'x');
  GrFileCloseFile(file);
  // Closing the file dropped the last reference. The archive is now really gone, and even the flag
  // can't find it.
  EXPECT_EQ(GrFileLocateFile(0, "f.txt", GRFILE_LOOKUP_CLOSED_TOO, &found), 0u);
}

TEST_F(TqxLookup, HandlesAreNeverReused) {
  std::set<uint32_t> seen;
  const std::string path = Put(dir, "a.tqx", B::BuildArchive({{"f", "x"}}));
  for (int i = 0; i < 20; ++i) {
    uint32_t h = Open(path);
    // The set spans all rounds, so the check fails if any earlier handle comes back, even though
    // the same path is opened each time.
    EXPECT_TRUE(seen.insert(h).second);
    EXPECT_TRUE(GrFileCloseArchive(h));
    EXPECT_EQ(Load(h, "f"), "<missing>");
    // A stale handle must be told apart from a missing file. If values were reused, an old handle
    // could silently reach a different archive.
    EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_INVALID_HANDLE);
  }
  EXPECT_FALSE(GrFileCloseArchive(12345678));
  EXPECT_EQ(FindOpenArchiveByName(path.c_str()), 0u);
  uint32_t h = Make("b.tqx", {{"f", "x"}}, 0);
  char name[300];
  // The lookup uses the name the archive reports for itself, so the test does not depend on how a
  // path is stored.
  ASSERT_TRUE(GrFileGetArchiveName(h, name, sizeof name));
  EXPECT_EQ(FindOpenArchiveByName(name), h);
  GrFileSetArchiveContext(h, 77);
  EXPECT_EQ(GrFileGetArchiveContext(h), 77u);
}

TEST_F(TqxLookup, EmptyHashTableMakesAnEmptyArchive) {
  B::BuildOptions o;
  o.editHeader = [](B::RawHeader& h) {
    h.hashCount = 0;
    // A table of 0 slots ends where it begins, so the block table has to start at that same
    // position. A gap between them would make the header invalid, and the open would fail before
    // the case under test is reached.
    h.blockPos = h.hashPos;
  };
  uint32_t a = Make("a.tqx", {{"f", "x"}}, 0, o);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Load(a, "f"), "<missing>");
  // The second load checks that the failed table read is remembered and not reported again.
  EXPECT_EQ(Load(a, "f"), "<missing>");
  std::string err = testing::internal::GetCapturedStderr();
  // The first and last occurrence being the same means the message appears at most once. That also
  // holds when it is absent, so the next line checks that it is there.
  EXPECT_EQ(err.find("Unable to read archive hash table"), err.rfind("Unable to read archive hash table"));
  EXPECT_NE(err.find("Unable to read archive hash table"), std::string::npos);
}

TEST_F(TqxLookup, EnumeratorListsFoldersBeforeTheirFiles) {
  B::BuildFile gone{"data\\gone.txt", ""};
  gone.deleted = true;
  uint32_t a = Make(
      "a.tqx",
      {{"data\\a.txt", "a"}, {"data\\sub\\b.txt", "b"}, {"data\\sub\\deep\\c.txt", "c"}, gone, {"other.txt", "o"}}, 0);
  using V = std::vector<std::pair<std::string, uint32_t>>;
  // Starts with a value that is not expected as a result, so the 0 checked below must have been
  // written by the enumeration.
  uint32_t end = 99;
  // The flags are bits: 0x1 goes into subfolders, 0x2 lists files, 0x4 folders, 0x8 deleted files
  // and 0x10 keeps the order of the blocks. The codes in the results are 2 for a file, 3 for a
  // folder and 4 for a deleted file.
  EXPECT_EQ(List(a, "data", 0x6, &end), (V{{"a.txt", 2}, {"sub", 3}}));
  EXPECT_EQ(end, 0u);
  EXPECT_EQ(List(a, "data", 0x7),
            (V{{"a.txt", 2}, {"sub", 3}, {"sub\\b.txt", 2}, {"sub\\deep", 3}, {"sub\\deep\\c.txt", 2}}));
  EXPECT_EQ(List(a, "data", 0xA), (V{{"a.txt", 2}, {"gone.txt", 4}}));
  // The archive's own listfile is not reported, although it is an entry at the top level too.
  EXPECT_EQ(List(a, "", 0x2), (V{{"other.txt", 2}}));
  // 0x13 is 0x10 + 0x2 + 0x1: files of all folders in block order. The deleted entry was not asked
  // for, which leaves four.
  V blockOrder = List(a, "", 0x13);
  ASSERT_EQ(blockOrder.size(), 4u);
  EXPECT_EQ(blockOrder.front().first, "data\\a.txt");
  // The name a.txt needs 6 bytes with its terminator and the buffer has 5. The enumeration stops
  // there with code 6 instead of cutting the name short.
  List(a, "data", 0x7, &end, 5);
  EXPECT_EQ(end, 6u);
  Corvane::Tessel::Enumerator* e = nullptr;
  // Going into subfolders says nothing about what to list, so this bit without a kind of entry is
  // refused.
  EXPECT_FALSE(GrFileOpenArchiveEnumerator(a, "data", 0x1, &e));
  EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_INVALID_PARAMETER);
}

TEST_F(TqxLookup, IncompleteListfileEndsWithOne) {
  B::BuildFile hidden{"hidden.txt", "h"};
  // The file is stored as usual but left out of the listfile, which is where the enumerator gets
  // its names.
  hidden.listed = false;
  uint32_t a = Make("a.tqx", {{"shown.txt", "s"}, hidden}, 0);
  uint32_t end = 0;
  testing::internal::CaptureStderr();
  auto names = List(a, "", 0x2, &end);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(names.size(), 1u);
  // The ending code 1 instead of 0 tells the caller that the list is not complete, though the
  // names it did get are good.
  EXPECT_EQ(end, 1u);
  EXPECT_NE(err.find("has an incomplete listfile!"), std::string::npos);
  // A lookup by name goes through the hash table and does not need the listfile.
  EXPECT_EQ(Load(a, "hidden.txt"), "h");
}

TEST_F(TqxLookup, OnDiskEnumerator) {
  dir.WriteFile("tree/x.txt", "1");
  dir.WriteFile("tree/b/y.txt", "2");
  dir.WriteFile("tree/a/z.txt", "3");
  uint32_t folder = 0;
  ASSERT_TRUE(GrFileOpenArchive(Win(dir.Join("tree")).c_str(), 0, 0, &folder));
  opened.push_back(folder);
  using V = std::vector<std::pair<std::string, uint32_t>>;
  V listed = List(folder, "", 0x7);
  // Files of a folder come before its subfolders, each folder before its files.
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0], (V::value_type{"x.txt", 2}));
  // The entries come in pairs at 1 and 2, then 3 and 4: a folder, then its file. Which folder is
  // first is left open, and the sorted comparison below covers the full set.
  for (size_t i = 1; i < 5; i += 2) {
    EXPECT_EQ(listed[i].second, 3u);
    // The folder names have one letter, so two characters are the folder and its backslash.
    EXPECT_EQ(listed[i + 1].first.substr(0, 2), listed[i].first + "\\");
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (V{{"a", 3}, {"a\\z.txt", 2}, {"b", 3}, {"b\\y.txt", 2}, {"x.txt", 2}}));
}

TEST_F(TqxLookup, AttributesWithTimesAndBits) {
  B::BuildOptions o;
  o.attributeTimes = true;
  o.attributeBits = true;
  std::vector<B::BuildFile> files;
  // Seven files plus two internal entries make 9, just past what one byte of bits can hold.
  // Rounding down would give a wrong expected size for the attributes.
  for (int i = 0; i < 7; ++i) files.push_back({"f" + std::to_string(i), "content " + std::to_string(i)});
  uint32_t a = Make("a.tqx", files, 0, o);  // 9 entries with listfile and attributes: a 2-byte bit column
  testing::internal::CaptureStderr();
  GrFileHandle file = nullptr;
  ASSERT_EQ(GrFileOpenFile(a, "f3", 0, &file), 1u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("extra attributes"), std::string::npos) << err;
  // The CRC covers the 9 bytes of the unpacked content. A wrong offset to any column would show up
  // here or in the time below.
  EXPECT_EQ(GrFileGetFileCrc(file), Corvane::Crc32("content 3", 9, 0));
  EXPECT_NE(System_Tessel::IOUnit::GetFileTime(file), 0u);
  GrFileCloseFile(file);
}

// Four threads open, read and close a file while the main thread closes the archive. An open may
// succeed or fail depending on timing, so neither is checked. The test is about surviving the
// race, and about the handle being dead afterwards.
TEST(TqxLookupThreads, ReleaseRacesWithNewReferences) {
  TestSupport::TempDir dir;
  const std::string path = Put(dir, "a.tqx", B::BuildArchive({{"f", std::string(5000, 'z'), true}}));
  for (int round = 0; round < 20; ++round) {
    uint32_t h = Open(path);
    // Holds the threads back until all are started, so that their work overlaps with the close.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          GrFileHandle file = nullptr;
          if (GrFileOpenFile(h, "f", 0, &file) == 1) {
            char c[16];
            uint32_t got = 0;
            GrFileReadFile(file, c, sizeof c, &got);
            // When the archive has already been closed, this may drop the last reference, so the
            // final release can happen on any of the threads.
            GrFileCloseFile(file);
          }
        }
      });
    go = true;
    GrFileCloseArchive(h);
    // The threads use h and go by reference, so they must end before the round does.
    for (auto& t : threads) t.join();
    EXPECT_EQ(Load(h, "f"), "<missing>");
  }
}

TEST_F(TqxLookup, OverlongListfileLineEndsTheListfile) {
  // The middle name has 1030 characters. Reading the listfile stops at that line, so after.txt is
  // not listed although its own line is fine.
  std::vector<B::BuildFile> files = {{"first.txt", "1"}, {std::string(1030, 'n'), "long"}, {"after.txt", "2"}};
  uint32_t a = Make("a.tqx", files, 0);
  uint32_t end = 0;
  testing::internal::CaptureStderr();
  // The buffer of 2048 bytes could hold the long name, which rules out the caller's buffer as the
  // reason for the early end.
  auto names = List(a, "", 0x2, &end, 2048);
  testing::internal::GetCapturedStderr();
  using V = std::vector<std::pair<std::string, uint32_t>>;
  EXPECT_EQ(names, (V{{"first.txt", 2}}));
  EXPECT_EQ(end, 1u);
}

TEST_F(TqxLookup, BadAttributesLeaveTheArchiveUsable) {
  B::BuildOptions o;
  // Changes the last block entry, the one for the attributes, to claim 5 bytes. The file's own
  // entry stays intact, so a failure to read the attributes must cost a message and not the file.
  o.editBlocks = [](std::vector<B::BlockSlot>& blocks) { blocks.back().fileSize = blocks.back().storedSize = 5; };
  uint32_t a = Make("a.tqx", {{"f.txt", "fine"}}, 0, o);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Load(a, "f.txt"), "fine");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unable to read extra attributes: \""), std::string::npos) << err;
}

TEST_F(TqxLookup, FoldersOnly) {
  uint32_t a = Make("a.tqx", {{"x\\a\\1", "1"}, {"x\\b\\2", "2"}, {"y", "3"}}, 0);
  using V = std::vector<std::pair<std::string, uint32_t>>;
  // Folders are derived from the names of the files. The folder x is reported once although two
  // files lie below it.
  EXPECT_EQ(List(a, "", 0x4), (V{{"x", 3}}));
  EXPECT_EQ(List(a, "", 0x5), (V{{"x", 3}, {"x\\a", 3}, {"x\\b", 3}}));
}

TEST_F(TqxLookup, ArchiveInsideAnArchiveAndFormatZero) {
  B::BuildOptions v0;
  // Uses the oldest header version inside an outer archive of the default one, so the two formats
  // are handled side by side.
  v0.formatVersion = 0;
  const std::string inner = B::BuildArchive({{"deep.txt", std::string(9000, 'd'), true}}, v0);
  // The same inner archive is stored twice, the second time packed, so its header and tables also
  // have to be read through the unpacking of the outer file.
  uint32_t outer = Make("outer.tqx", {{"inner.tqx", inner}, {"packed.tqx", inner, true}}, 0);
  for (const char* name : {"inner.tqx", "packed.tqx"}) {
    GrFileHandle file = nullptr;
    ASSERT_EQ(GrFileOpenFile(outer, name, 0, &file), 1u);
    uint32_t nested = 0;
    ASSERT_TRUE(GrFileOpenArchiveFromFile(file, name, 5, 0, &nested));
    GrFileCloseFile(file);  // the archive keeps its own reference
    EXPECT_EQ(Load(nested, "deep.txt"), std::string(9000, 'd'));
    System_Tessel::IOUnitHandle* unit = nullptr;
    ASSERT_TRUE(GrFileGetArchiveIOUnit(nested, &unit));
    // The size is that of the inner archive's bytes in both cases, not the packed size in the
    // outer one.
    EXPECT_EQ(GrFileGetFileSize64(unit), static_cast<int64_t>(inner.size()));
    // The unit was handed to the caller, who has to release it.
    System_Tessel::IOUnitHandle::Free(unit);
    EXPECT_TRUE(GrFileCloseArchive(nested));
  }
}

TEST_F(TqxLookup, LastHeaderOfAFile) {
  const std::string first = B::BuildArchive({{"which", "first"}});
  const std::string second = B::BuildArchive({{"which", "second"}});
  const std::string bytes = first + std::string(512 - first.size() % 512, '\0') + second;
  const std::string path = Put(dir, "two.tqx", bytes);
  uint32_t a = Open(path, 0, 0);
  // The same path is opened a second time with another flag. The two handles must not share one
  // header position, or both would read the same content.
  uint32_t b = Open(path, 0, GRFILE_OPEN_LAST_HEADER);
  EXPECT_EQ(Load(a, "which"), "first");
  EXPECT_EQ(Load(b, "which"), "second");
  EXPECT_EQ(Load(0, "which"), "second");  // same priority: the later open first
  GrFileCloseArchive(a);
  GrFileCloseArchive(b);
}
