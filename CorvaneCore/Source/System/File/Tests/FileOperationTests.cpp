// Copy, move, delete, share modes and folders as tables of cases over real
// files in a temporary drive C:.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/FileStack.h"
#include "Platform/Config.h"
#include "TestSupport/FileLayers/FileLayers.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tools.h"

using namespace Corvane;

namespace {

// lstat looks at the entry itself, so a link counts as present even when its target is gone, and
// the target's state cannot hide that a link was left behind.
bool HostExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The "<missing>" marker lets a table state absence as plain text and keeps it apart from an empty
// file, which gives "".
std::string Contents(const TestSupport::ScopedDataRoot& root, const char* relative) {
  const std::string path = root.Host(relative);
  return HostExists(path) ? TestSupport::ReadHostFile(path) : std::string("<missing>");
}

// Folders get a trailing "/", so a file and a folder of the same name compare as different. The
// result of the enumeration is ignored: a folder that cannot be listed gives an empty set, just
// like an empty one.
std::set<std::string> Listing(const std::string& hostFolder) {
  std::set<std::string> names;
  // The callback captures nothing, so the set reaches it through the context pointer, which comes
  // back in each entry.
  struct Ctx {
    std::set<std::string>* names;
  } ctx{&names};
  const std::string windows = Platform::Paths::FromHostPath(hostFolder);
  File::EnumerateDirectory(
      windows.c_str(), &ctx,
      [](const DirectoryEntry* e) {
        static_cast<Ctx*>(e->context)->names->insert(std::string(e->name) + (e->isDirectory ? "/" : ""));
        return true;
      },
      false);
  return names;
}

bool IsRoot() { return geteuid() == 0; }

// --- Copy --------------------------------------------------------------------

struct CopyCase {
  const char* name;
  const char* source;       // contents, null: missing
  const char* destination;  // contents, null: missing
  bool overwrite;
  // Counted from 1: the value 1 makes the first write of the copy fail.
  uint32_t failNthWrite;  // 0: none
  bool expected;
  uint32_t code;  // when it fails
  // Must not be null, since the test builds a std::string from it; "<missing>" says that no
  // destination may exist.
  const char* destinationAfter;
};

// Each row runs in a fresh root. The destination is named through "C:\Dir" while the host folder
// is "dir", so every row also depends on the case-blind lookup of the parent folder.
TEST(FileCopy, Cases) {
  const CopyCase cases[] = {
      {"to a new file", "data", nullptr, false, 0, true, 0, "data"},
      {"empty source", "", nullptr, false, 0, true, 0, ""},
      {"missing source", nullptr, nullptr, true, 0, false, kErrorCopySourceOpen, "<missing>"},
      {"existing destination kept", "new", "old", false, 0, false, kErrorOpenFailed, "old"},
      {"existing destination replaced", "new", "old", true, 0, true, 0, "new"},
      {"failed write keeps the old destination", "new", "old", true, 1, false, kErrorWriteFailed, "old"},
      {"failed write leaves no new destination", "new", nullptr, false, 1, false, kErrorWriteFailed, "<missing>"},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::ScopedDataRoot root;
    if (c.source) TestSupport::WriteHostFile(root.Host("dir/src.bin"), c.source);
    if (c.destination) TestSupport::WriteHostFile(root.Host("dir/dst.bin"), c.destination);
    // Lives inside the loop, so no armed failure carries over into the next row.
    TestSupport::FaultFileLayer faults;
    if (c.failNthWrite) faults.FailNthWrite(c.failNthWrite);
    // Cleared first, so that a code left by an earlier row cannot pass for the one expected here.
    ErrorContext::SetLastError(0);
    EXPECT_EQ(File::Copy("C:\\dir\\src.bin", "C:\\Dir\\dst.bin", c.overwrite), c.expected);
    if (!c.expected) {
      EXPECT_EQ(ErrorContext::GetLastError(), c.code);
    }
    EXPECT_EQ(Contents(root, "dir/dst.bin"), c.destinationAfter);
    // No temporary file is left behind.
    std::set<std::string> expectedNames;
    // The names are compared as a whole set, so a leftover under any name fails the row. In the
    // "missing source" row neither file is written and the expected set stays empty, which Listing
    // also returns when the folder does not exist.
    if (c.source) expectedNames.insert("src.bin");
    if (std::string(c.destinationAfter) != "<missing>") expectedNames.insert("dst.bin");
    EXPECT_EQ(Listing(root.Host("dir")), expectedNames);
  }
}

// The first call allows overwriting and spells the name in another case, so neither the overwrite
// flag nor an exact comparison of the two strings can refuse it. The contents are checked because
// opening the destination for replacement before noticing the clash would empty the source.
TEST(FileCopy, OntoItselfIsRefused) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("same.txt"), "keep");
  EXPECT_FALSE(File::Copy("C:\\same.txt", "C:\\SAME.TXT", true));
  EXPECT_FALSE(File::Copy("C:\\same.txt", "C:\\same.txt", false));
  EXPECT_EQ(Contents(root, "same.txt"), "keep");
}

TEST(FileCopy, OneGiBSparseCopyHasTheSourceDigest) {
  if (!TestSupport::HasTool("openssl")) GTEST_SKIP() << "no openssl";
  TestSupport::ScopedDataRoot root;
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open("C:\\big.bin", kFileWrite | kFileCreate, &h));
  // 1 << 30 is 1073741824 bytes, of which only 4 + 6 + 3 = 13 are written. The rest is never
  // touched, which keeps the test cheap on a file system that supports holes.
  const int64_t size = 1LL << 30;
  // Data at the start, across a chunk border and at the very end.
  ASSERT_TRUE(File::WriteAtCount(h, "head", 0, 4));
  // 10485760 is 10 MiB, the chunk size. The six bytes start three before the border, so "bor" ends
  // chunk 0 and "der" begins chunk 1.
  ASSERT_TRUE(File::WriteAtCount(h, "border", 10485760 - 3, 6));
  // The last of these three bytes is at size - 1, which brings the file to exactly 1 GiB.
  ASSERT_TRUE(File::WriteAtCount(h, "end", size - 3, 3));
  File::Close(h);
  // Once with the host copying the data regions, once through a layer above
  // the native one (every chunk read and written through the stack).
  ASSERT_TRUE(File::Copy("C:\\big.bin", "C:\\copy.bin", false));
  {
    // The block limits the layer's life to this one copy; the copy above ran without it.
    TestSupport::CountingFileLayer counting;
    ASSERT_TRUE(File::Copy("C:\\big.bin", "C:\\layered.bin", false));
    // 1073741824 / 10485760 is 102.4, so there are 102 full chunks and a last one of 4 MiB. The
    // exact count also rules out an extra read just to find the end.
    EXPECT_EQ(counting.Calls(kFileOpReadAt), 103u);  // 1 GiB in 10 MiB chunks
    // Chunk 0 holds "head" and "bor", chunk 1 "der" and chunk 102 "end". These three are written
    // once each, and the 100 chunks of zeros between them not at all.
    EXPECT_EQ(counting.Calls(kFileOpWriteAt), 3u);   // runs of zeros stay holes
  }
  for (const char* copy : {"C:\\copy.bin", "C:\\layered.bin"}) {
    FileInfo info{};
    ASSERT_TRUE(File::GetInfo(copy, &info));
    EXPECT_EQ(info.size, size);
  }
  // With -r, openssl prints the digest first, and a SHA-1 digest is 40 hex digits, so the first 40
  // characters are enough. If the command cannot start or prints nothing, the result is 40 zero
  // bytes. The path stands in single quotes and must not contain one itself.
  auto digest = [](const std::string& path) {
    const std::string command = "openssl dgst -sha1 -r '" + path + "'";
    FILE* p = ::popen(command.c_str(), "r");
    char line[256] = {};
    if (p) {
      if (!std::fgets(line, sizeof line, p)) line[0] = 0;
      ::pclose(p);
    }
    return std::string(line, 40);
  };
  const std::string a = digest(root.Host("big.bin"));
  // Without this check, three failed runs of openssl would yield three equal strings and the
  // comparisons below would pass.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, digest(root.Host("copy.bin")));
  EXPECT_EQ(a, digest(root.Host("layered.bin")));
}

// --- Move --------------------------------------------------------------------

struct MoveCase {
  const char* name;
  const char* from;
  const char* to;
  bool expected;
  // Names appear in the form Listing gives them: folders end in "/" and the host's case is kept,
  // so "A.txt" and "a.txt" differ.
  std::set<std::string> after;  // entries of the root folder afterwards
};

// Every row starts from a.txt, b.txt and an empty folder d. In the row that changes only the case,
// a case-blind search for the destination finds the source itself, which must not count as an
// existing file in the way.
TEST(FileMove, Cases) {
  const MoveCase cases[] = {
      {"to a new name", "C:\\a.txt", "C:\\c.txt", true, {"b.txt", "c.txt", "d/"}},
      {"never over an existing file", "C:\\a.txt", "C:\\b.txt", false, {"a.txt", "b.txt", "d/"}},
      {"never over an existing file, other case", "C:\\a.txt", "C:\\B.TXT", false, {"a.txt", "b.txt", "d/"}},
      {"missing source", "C:\\zz.txt", "C:\\c.txt", false, {"a.txt", "b.txt", "d/"}},
      {"into a folder found case-blind", "C:\\A.TXT", "C:\\D\\a.txt", true, {"b.txt", "d/"}},
      {"a folder", "C:\\d", "C:\\e", true, {"a.txt", "b.txt", "e/"}},
      {"new case of the same name", "C:\\a.txt", "C:\\A.txt", true, {"A.txt", "b.txt", "d/"}},
      {"into a missing folder", "C:\\a.txt", "C:\\nope\\a.txt", false, {"a.txt", "b.txt", "d/"}},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::ScopedDataRoot root;
    TestSupport::WriteHostFile(root.Host("a.txt"), "A");
    TestSupport::WriteHostFile(root.Host("b.txt"), "B");
    ::mkdir(root.Host("d").c_str(), 0777);
    EXPECT_EQ(File::Move(c.from, c.to), c.expected);
    EXPECT_EQ(Listing(root.HostRoot()), c.after);
    // No row moves b.txt, so its contents must survive even where it is the destination; the
    // listing alone could not tell a replaced b.txt from the old one.
    EXPECT_EQ(Contents(root, "b.txt"), "B");
  }
}

// The host's rename would accept a file that is open, so the refusal has to come from the layer's
// own record of open handles. The same move after Close succeeds, which shows that the handle was
// the only obstacle.
TEST(FileMove, OpenFileStaysAndAcrossFileSystemsItCopies) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("open.txt"), "held");
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open("C:\\open.txt", kFileRead | kFileShareRead, &h));
  EXPECT_FALSE(File::Move("C:\\open.txt", "C:\\moved.txt"));
  File::Close(h);
  EXPECT_TRUE(File::Move("C:\\open.txt", "C:\\moved.txt"));

  // /dev/shm is another file system than the temporary folder on most hosts.
  struct stat shm, tmp;
  // Different st_dev values mean different file systems, where a plain rename cannot work and the
  // data has to be copied. Where both folders are on one file system the rest would prove nothing,
  // so it is skipped; the open-file checks above have run by then.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root.HostRoot().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  char pattern[] = "/dev/shm/corvane-move-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why pattern is a writable array;
  // afterwards it holds the folder's real name.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // The mapping outlasts this test unless it is cleared at the end. The checks in between are
  // EXPECT and not ASSERT, so a failed one still reaches the clean-up.
  Platform::Config::SetDriveFolder('R', pattern);
  EXPECT_TRUE(File::Move("C:\\moved.txt", "R:\\far.txt"));
  EXPECT_FALSE(HostExists(root.Host("moved.txt")));
  EXPECT_EQ(TestSupport::ReadHostFile(std::string(pattern) + "/far.txt"), "held");
  TestSupport::WriteHostFile(root.Host("again.txt"), "x");
  // The host may hold far.txt and FAR.TXT side by side, so the existing file is noticed only if
  // the destination is looked up case-blind on the second drive too.
  EXPECT_FALSE(File::Move("C:\\again.txt", "R:\\FAR.TXT"));  // never replaces there either
  EXPECT_TRUE(HostExists(root.Host("again.txt")));
  ::unlink((std::string(pattern) + "/far.txt").c_str());
  ::rmdir(pattern);
  Platform::Config::SetDriveFolder('R', "");
}

// --- Delete ------------------------------------------------------------------

TEST(FileDelete, Cases) {
  struct Case {
    const char* name;
    // Prepares the host files in a fresh root before the path is deleted.
    std::function<void(TestSupport::ScopedDataRoot&)> setup;
    const char* path;
    bool expected;
    bool remains;  // the host entry "x" still exists
  };
  const Case cases[] = {
      {"a file", [](auto& r) { TestSupport::WriteHostFile(r.Host("x"), "1"); }, "C:\\x", true, false},
      {"case-blind", [](auto& r) { TestSupport::WriteHostFile(r.Host("x"), "1"); }, "C:\\X", true, false},
      {"missing", [](auto&) {}, "C:\\x", false, false},
      {"read-only",
       [](auto& r) {
         // On the host, deleting an entry needs write permission on its folder and not on the
         // file, so unlink would remove a file of mode 0444. The refusal must come from the layer.
         TestSupport::WriteHostFile(r.Host("x"), "1");
         ::chmod(r.Host("x").c_str(), 0444);
       },
       "C:\\x", false, true},
      {"a folder", [](auto& r) { ::mkdir(r.Host("x").c_str(), 0777); }, "C:\\x", false, true},
      {"a link, not its target",
       [](auto& r) {
         TestSupport::WriteHostFile(r.Host("target"), "t");
         ::symlink(r.Host("target").c_str(), r.Host("x").c_str());
       },
       "C:\\x", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::ScopedDataRoot root;
    c.setup(root);
    EXPECT_EQ(File::Delete(c.path), c.expected);
    EXPECT_EQ(HostExists(root.Host("x")), c.remains);
    // Only the link row creates "target"; its contents prove that the link was removed without
    // following it.
    if (HostExists(root.Host("target"))) {
      EXPECT_EQ(Contents(root, "target"), "t");
    }
    ::chmod(root.Host("x").c_str(), 0644);
  }
}

// A file of mode 0444 must be reported as read-only by both queries, and clearing the attribute
// must be enough to let Delete through.
TEST(FileDelete, ResetAttributesMakesAReadOnlyFileDeletable) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("ro"), "1");
  ::chmod(root.Host("ro").c_str(), 0444);
  EXPECT_TRUE(File::IsReadOnly("C:\\ro"));
  FileInfo info{};
  ASSERT_TRUE(File::GetInfo("C:\\ro", &info));
  // Masked, because other attribute bits may be set as well.
  EXPECT_EQ(info.attributes & kFileAttrReadOnly, kFileAttrReadOnly);
  EXPECT_TRUE(File::ResetAttributes("C:\\ro"));
  EXPECT_FALSE(File::IsReadOnly("C:\\ro"));
  EXPECT_TRUE(File::Delete("C:\\ro"));
  // For a missing file IsReadOnly returns false, the same as for a writable one. Only the last
  // error tells the two apart, so it is cleared before the call.
  ErrorContext::SetLastError(0);
  EXPECT_FALSE(File::IsReadOnly("C:\\ro"));
  EXPECT_EQ(ErrorContext::GetLastError(), kErrorBadArgument);
}

// The host would unlink an open file without complaint, so this refusal rests on the layer knowing
// which files the process holds open.
TEST(FileDelete, OpenFileIsRefusedUntilClosed) {
  TestSupport::ScopedDataRoot root;
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open("C:\\busy", kFileWrite | kFileCreate, &h));
  EXPECT_FALSE(File::Delete("C:\\busy"));
  File::Close(h);
  EXPECT_TRUE(File::Delete("C:\\busy"));
}

// --- Share modes ---------------------------------------------------------------

TEST(FileShare, Cases) {
  struct Case {
    uint32_t first;
    uint32_t second;
    bool secondOpens;
  };
  constexpr uint32_t R = kFileRead, W = kFileWrite, SR = kFileShareRead, SW = kFileShareWrite;
  // Both directions count: each open must share what the other does. In {R | SR | SW, W} the first
  // handle permits writing, but the second shares nothing while the first reads, so it is refused.
  // In {R, R | SR} it is the first handle that shares nothing.
  const Case cases[] = {
      {W, W, false},
      {W, R, false},
      {W | SW, W | SW, true},
      {W | SW, R | SR, false},  // the first does not share reading
      {R | SR, R | SR, true},
      {R | SR, W | SR, false},  // the first does not share writing
      {R | SR | SW, W | SR, true},
      {R | SR | SW, W, false},  // the second does not share the first's reading
      {R, R | SR, false},
  };
  for (const Case& c : cases) {
    // The modes print in hex as sums of read 1, write 2, share read 4 and share write 8, so W | SW
    // followed by R | SR shows as "a then 5".
    SCOPED_TRACE(testing::Message() << std::hex << c.first << " then " << c.second);
    TestSupport::ScopedDataRoot root;
    TestSupport::WriteHostFile(root.Host("s"), "s");
    FileHandle* a = nullptr;
    FileHandle* b = nullptr;
    ASSERT_TRUE(File::Open("C:\\s", c.first | kFileMustExist, &a));
    // The other spelling of the name must meet the same share entry, which works because entries
    // are keyed by device and inode and not by path.
    EXPECT_EQ(File::Open("C:\\S", c.second | kFileMustExist, &b), c.secondOpens);
    if (b) File::Close(b);
    File::Close(a);
    b = nullptr;
    // The mode just tested against the first handle must now open alone; an entry not released by
    // either Close would still block it.
    EXPECT_TRUE(File::Open("C:\\s", c.second | kFileMustExist, &b));  // free again once closed
    File::Close(b);
  }
}

// The share check has to come before the file is emptied. An open that truncated at once and
// looked for conflicts afterwards would return false here too, but with the contents already lost.
TEST(FileShare, CreateReplacingDoesNotTruncateAFileItMayNotOpen) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("keep"), "contents");
  FileHandle* a = nullptr;
  ASSERT_TRUE(File::Open("C:\\keep", kFileRead | kFileMustExist, &a));
  FileHandle* b = nullptr;
  EXPECT_FALSE(File::Open("C:\\keep", kFileWrite | kFileCreate, &b));
  File::Close(a);
  EXPECT_EQ(Contents(root, "keep"), "contents");
}

// Mode 0444 does not bind the super-user, so for this to hold there as well the layer must look at
// the mode itself. The contents check shows that the refused create did not truncate the file.
TEST(FileShare, ReadOnlyFileRefusesWriters) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("ro"), "ro");
  ::chmod(root.Host("ro").c_str(), 0444);
  FileHandle* h = nullptr;
  EXPECT_FALSE(File::Open("C:\\ro", kFileWrite | kFileMustExist, &h));
  EXPECT_FALSE(File::Open("C:\\ro", kFileWrite | kFileCreate, &h));
  EXPECT_TRUE(File::Open("C:\\ro", kFileRead | kFileMustExist, &h));
  File::Close(h);
  EXPECT_EQ(Contents(root, "ro"), "ro");
}

// --- Unbuffered ------------------------------------------------------------------

TEST(FileUnbuffered, AlignedTransfersWorkWithOrWithoutDirectIo) {
  TestSupport::ScopedDataRoot root;
  FileHandle* h = nullptr;
  // Some file systems do not support direct I/O; the open and the transfers below must succeed
  // there too.
  ASSERT_TRUE(File::Open("C:\\u.bin", kFileRead | kFileWrite | kFileCreate | kFileUnbuffered, &h));
  // Direct I/O commonly needs the buffer address, file offset and length to be multiples of the
  // block size. The buffer is aligned to 4096 and spans two such blocks.
  alignas(4096) static char block[8192];
  std::memset(block, 'u', sizeof block);
  // Only the second block is written; bytes 0 to 4095 become a gap that reads as zeros, and the
  // file is 8192 bytes long.
  ASSERT_TRUE(File::WriteAtCount(h, block, 4096, 4096));
  ASSERT_TRUE(File::SetUnbuffered(h, false));
  // Offset 3 and length 3 would both break the alignment rule, so buffering has to be off the
  // direct path by now.
  ASSERT_TRUE(File::WriteAtCount(h, "odd", 3, 3));  // unaligned once buffered
  ASSERT_TRUE(File::SetUnbuffered(h, true));
  std::memset(block, 0, sizeof block);
  // One unbuffered read must return both the bytes written while buffered (3 to 5) and those
  // written before (4096 to 8191). The block was zeroed first, so old memory cannot pass for file
  // data.
  ASSERT_TRUE(File::ReadAtExact(h, block, 0, 8192));
  EXPECT_EQ(std::memcmp(block + 3, "odd", 3), 0);
  EXPECT_EQ(block[4096], 'u');
  EXPECT_EQ(block[8191], 'u');
  File::Close(h);
}

// --- Folders -----------------------------------------------------------------

TEST(FileDirectory, CreateCases) {
  struct Case {
    const char* name;
    std::function<void(TestSupport::ScopedDataRoot&)> setup;
    const char* path;
    bool recursive;
    bool expected;
    std::vector<const char*> folders;  // host folders that must exist afterwards
    std::vector<const char*> absent;   // and those that must not
  };
  // Parents are matched case-blind, but new folders keep the case given: "C:\A\New\Sub" ends up as
  // a/New/Sub. That no second folder "A" appears can be checked only on a host that tells case
  // apart. Creating a folder that already exists counts as success, while a file of that name is a
  // failure.
  const Case cases[] = {
      {"recursive below an existing folder",
       [](auto& r) { ::mkdir(r.Host("a").c_str(), 0777); },
       "C:\\a\\b\\c",
       true,
       true,
       {"a/b", "a/b/c"},
       {}},
      {"recursive, case-blind parents, new names keep case",
       [](auto& r) { ::mkdir(r.Host("a").c_str(), 0777); },
       "C:\\A\\New\\Sub",
       true,
       true,
       {"a/New/Sub"},
       {"A"}},
      {"a file in the way",
       [](auto& r) {
         ::mkdir(r.Host("a").c_str(), 0777);
         TestSupport::WriteHostFile(r.Host("a/b"), "file");
       },
       "C:\\a\\b\\c",
       true,
       false,
       {},
       {"a/b/c"}},
      {"existing folder", [](auto& r) { ::mkdir(r.Host("a").c_str(), 0777); }, "C:\\a", false, true, {"a"}, {}},
      {"existing file", [](auto& r) { TestSupport::WriteHostFile(r.Host("a"), "f"); }, "C:\\a", false, false, {}, {}},
      {"missing parent", [](auto&) {}, "C:\\a\\b", false, false, {}, {"a"}},
      {"trailing separator", [](auto&) {}, "C:/x/y/", true, true, {"x/y"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::ScopedDataRoot root;
    c.setup(root);
    ErrorContext::SetLastError(0);
    EXPECT_EQ(File::CreateDirectoryPlain(c.path, c.recursive), c.expected);
    // The error code is checked for recursive failures only; in this table that is the row with a
    // file in the way.
    if (!c.expected && c.recursive) {
      EXPECT_EQ(ErrorContext::GetLastError(), kErrorBadArgument);
    }
    for (const char* f : c.folders) {
      struct stat st;
      EXPECT_TRUE(::stat(root.Host(f).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << f;
    }
    for (const char* f : c.absent) EXPECT_FALSE(HostExists(root.Host(f))) << f;
  }
}

TEST(FileDirectory, DeniedCreationFails) {
  if (IsRoot()) GTEST_SKIP() << "permissions do not bind the super-user";
  TestSupport::ScopedDataRoot root;
  ::mkdir(root.Host("locked").c_str(), 0555);
  EXPECT_FALSE(File::CreateDirectoryPlain("C:\\locked\\x", false));
  // The parent "locked" exists but has no write permission, so the recursive form already fails at
  // x, the first folder it would have to make.
  EXPECT_FALSE(File::CreateDirectoryPlain("C:\\locked\\x\\y", true));
  ::chmod(root.Host("locked").c_str(), 0755);
}

// mkdir reduces the requested mode by the process umask: with 022, 0777 becomes 0755. The full
// 0777 expected here therefore cannot depend on the umask.
TEST(FileDirectory, SharedAccessFolderIsOpenToEveryone) {
  TestSupport::ScopedDataRoot root;
  ASSERT_TRUE(File::CreateDirectory("C:\\shared\\inner", true, true));
  struct stat st;
  ASSERT_EQ(::stat(root.Host("shared/inner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST(FileDirectory, RemoveTreeCases) {
  TestSupport::ScopedDataRoot root;
  TestSupport::TempDir outside;
  TestSupport::WriteHostFile(outside.Join("precious.txt"), "keep");
  // Builds the same tree before each removal and relies on the previous one being gone. The link
  // in t/sub leads to a folder outside the root, so a walk that followed links would delete
  // precious.txt.
  auto build = [&] {
    TestSupport::WriteHostFile(root.Host("t/one.txt"), "1");
    TestSupport::WriteHostFile(root.Host("t/sub/two.txt"), "2");
    TestSupport::WriteHostFile(root.Host("t/sub/deeper/three.txt"), "3");
    ::symlink(outside.Path().c_str(), root.Host("t/sub/link").c_str());
  };
  build();
  EXPECT_FALSE(File::RemoveDirectoryTree("C:\\t\\one.txt"));  // a file: nothing happens
  EXPECT_TRUE(HostExists(root.Host("t/one.txt")));
  EXPECT_TRUE(File::RemoveDirectoryTree("C:\\T"));
  EXPECT_FALSE(HostExists(root.Host("t")));
  EXPECT_EQ(TestSupport::ReadHostFile(outside.Join("precious.txt")), "keep");

  // A read-only file stops the removal (the rest goes) unless attributes are reset.
  build();
  ::chmod(root.Host("t/sub/two.txt").c_str(), 0444);
  // The walk goes on after the failure: one.txt and deeper are removed, two.txt stays, and with it
  // t/sub and t, which are not empty. The call still returns false.
  EXPECT_FALSE(File::RemoveDirectoryTree("C:\\t", false));
  EXPECT_TRUE(HostExists(root.Host("t/sub/two.txt")));
  EXPECT_FALSE(HostExists(root.Host("t/one.txt")));
  EXPECT_FALSE(HostExists(root.Host("t/sub/deeper")));
  // The second argument has attributes reset on the way, so what the previous call left behind can
  // go. The path also tries forward slashes and a trailing separator.
  EXPECT_TRUE(File::RemoveDirectoryTree("C:/t/", true));
  EXPECT_FALSE(HostExists(root.Host("t")));

  // The tree itself named through a link: the link goes, the target stays.
  ::symlink(outside.Path().c_str(), root.Host("alias").c_str());
  EXPECT_TRUE(File::RemoveDirectoryTree("C:\\alias"));
  EXPECT_FALSE(HostExists(root.Host("alias")));
  EXPECT_EQ(TestSupport::ReadHostFile(outside.Join("precious.txt")), "keep");

  // The recursive RemoveDirectory request runs the same walk.
  build();
  // Zeroed first, so that the fields not set below do not carry random values into the stack.
  FileRequest request{};
  request.operation = kFileOpRemoveDirectory;
  request.path = "C:\\t";
  request.recursive = 1;
  EXPECT_TRUE(FileStack::Dispatch(&request));
  EXPECT_FALSE(HostExists(root.Host("t")));
  EXPECT_EQ(TestSupport::ReadHostFile(outside.Join("precious.txt")), "keep");
}

TEST(FileDirectory, EnumerationSkipsDotEntriesAndStopsOnRequest) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("e/f1"), "");
  TestSupport::WriteHostFile(root.Host("e/d/f2"), "");
  // Comparing the whole set proves that "." and ".." are not reported.
  EXPECT_EQ(Listing(root.Host("e")), (std::set<std::string>{"d/", "f1"}));
  int calls = 0;
  // The callback's false ends the walk after one of the two entries, and EnumerateDirectory then
  // returns false as well. The folder in each entry is the path as the caller wrote it, "C:\E",
  // and not the host's spelling "e".
  EXPECT_FALSE(File::EnumerateDirectory(
      "C:\\E", &calls,
      [](const DirectoryEntry* e) {
        ++*static_cast<int*>(e->context);
        EXPECT_STREQ(e->folder, "C:\\E");
        return false;
      },
      false));
  EXPECT_EQ(calls, 1);
  // A stopped walk and a missing folder both return false; the error code set here identifies the
  // latter.
  ErrorContext::SetLastError(0);
  EXPECT_FALSE(File::EnumerateDirectory(
      "C:\\none", &calls, [](const DirectoryEntry*) { return true; }, false));
  EXPECT_EQ(ErrorContext::GetLastError(), kErrorBadArgument);
  // The order matters: the folder is refused while f2 is in it and goes once the file is deleted.
  EXPECT_TRUE(File::RemoveDirectory("C:\\e\\d") == false);  // not empty
  EXPECT_TRUE(File::Delete("C:\\e\\d\\f2"));
  EXPECT_TRUE(File::RemoveDirectory("C:\\e\\D"));
}

TEST(FilePath, RootLengthAndAbsoluteCases) {
  struct Case {
    const char* path;
    uint32_t root;
    bool absolute;
  };
  // The root includes the separator after it when there is one: "//server/share/" is 2 + 6 + 1 + 5
  // + 1 = 15 characters, and 14 without the last. A drive path is absolute only if something
  // follows the root, so "D:/x" is and "D:/" is not. "1:/x" has a root of 3 but no drive letter,
  // so it is not absolute.
  const Case cases[] = {
      {"", 0, false},
      {"D:", 2, false},
      {"D:\\dir", 3, true},
      {"D:/", 3, false},
      {"D:/x", 3, true},
      {"//server/share/dir", 15, true},
      {"//server/share", 14, true},
      {"//server", 8, true},
      {"\\\\", 2, false},
      {"dir/file", 0, false},
      {"/x", 0, false},
      {"1:/x", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(File::GetRootLength(c.path), c.root);
    EXPECT_EQ(File::IsAbsolutePath(c.path), c.absolute);
  }
  EXPECT_EQ(File::GetRootLength(nullptr), 0u);
}

TEST(FilePath, WorkingDirectoryAndAbsolutePaths) {
  TestSupport::ScopedDataRoot root;
  TestSupport::TempDir d;
  ::mkdir(d.Join("w").c_str(), 0777);
  Platform::Config::SetDriveFolder('D', d.Path());
  // The working directory outlives the test, so the old one is kept here and put back at the end.
  char saved[1024];
  ASSERT_TRUE(File::GetWorkingDirectory(saved, sizeof saved));
  EXPECT_FALSE(File::SetWorkingDirectory("D:\\missing"));
  ASSERT_TRUE(File::SetWorkingDirectory("d:/W"));
  char buffer[kFileMaxPath];
  ASSERT_TRUE(File::GetWorkingDirectory(buffer, sizeof buffer));
  // The drive letter comes back in upper case and the separator as a backslash, while "W" keeps
  // the caller's case although the host folder is "w".
  EXPECT_STREQ(buffer, "D:\\W");
  struct Case {
    const char* path;
    const char* absolute;
  };
  // Results use forward slashes and keep a trailing one. Surplus ".." steps stop at the drive
  // root. "\top" takes the current drive, "D:rel" starts from the working directory D:/W, and
  // "C:rel", on a drive that is not current, starts from the root of C:.
  const Case cases[] = {
      {"sub/", "D:/W/sub/"}, {"sub", "D:/W/sub"},       {"..\\x", "D:/x"},     {"../../..", "D:/"},
      {"\\top", "D:/top"},   {"C:\\a\\.\\b", "C:/a/b"}, {"D:rel", "D:/W/rel"}, {"C:rel", "C:/rel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(File::MakeAbsolutePath(c.path, buffer));
    EXPECT_STREQ(buffer, c.absolute);
  }
  // Relative paths reach files below the working directory.
  TestSupport::WriteHostFile(d.Join("w/rel.txt"), "rel");
  EXPECT_TRUE(File::IsFile("REL.TXT"));
  // A result that does not fit is refused, never cut.
  char small[8];
  // The name alone has 11 characters, more than the 8 bytes available even before the working
  // directory is added.
  EXPECT_FALSE(File::MakeAbsolutePath("a-long-name", small, sizeof small));
  // "D:\W" needs 5 bytes with its terminator, but only 3 are offered.
  EXPECT_FALSE(File::GetWorkingDirectory(small, 3));
  // Done before the mapping of D: is cleared, so that the working directory is not left on a drive
  // without a folder.
  ASSERT_TRUE(File::SetWorkingDirectory(saved));
  Platform::Config::SetDriveFolder('D', "");
}

TEST(FilePath, TooLongPathFailsInsteadOfBeingCut) {
  TestSupport::ScopedDataRoot root;
  // Three characters for the drive and 1100 for the name make a path of 1103.
  std::string longName = "C:\\" + std::string(1100, 'a');
  // The first 1023 bytes name a file that exists: a cut path would open it.
  TestSupport::WriteHostFile(root.Host(std::string(200, 'a')), "wrong");
  FileHandle* h = nullptr;
  ErrorContext::SetLastError(0);
  EXPECT_FALSE(File::Open(longName.c_str(), kFileRead, &h));
  EXPECT_EQ(ErrorContext::GetLastError(), kErrorOpenFailed);
  EXPECT_FALSE(File::CreateDirectoryPlain(longName.c_str(), true));
}

TEST(FilePath, FreeSpaceAndPathTypes) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("dir/file"), "x");
  // A file works as well as a folder for asking about the drive's free space; 0 is the answer when
  // the path cannot be resolved.
  EXPECT_GT(File::GetFreeSpace("C:\\dir\\file"), 0u);
  EXPECT_GT(File::GetFreeSpace("C:\\dir\\"), 0u);
  EXPECT_EQ(File::GetFreeSpace("C:\\missing\\file"), 0u);
  EXPECT_EQ(File::GetFreeSpace(""), 0u);
  EXPECT_EQ(File::GetPathType("C:\\DIR"), kPathDirectory);
  EXPECT_EQ(File::GetPathType("C:\\dir\\FILE"), kPathFile);
  EXPECT_EQ(File::GetPathType("C:\\dir\\nothing"), kPathMissing);
  EXPECT_EQ(File::GetPathType("Q:\\unmapped"), kPathMissing);
  FileInfo info{};
  ErrorContext::SetLastError(0);
  EXPECT_FALSE(File::GetInfo("C:\\dir\\nothing", &info));
  EXPECT_EQ(ErrorContext::GetLastError(), kErrorBadArgument);
  ASSERT_TRUE(File::GetInfo("C:\\dir", &info));
  EXPECT_EQ(info.attributes & (kFileAttrDirectory | kFileAttrPlain), kFileAttrDirectory);
  EXPECT_EQ(info.plainFile, 0);
  ASSERT_TRUE(File::GetInfo("C:\\dir\\file", &info));
  EXPECT_EQ(info.size, 1);
  // Core time starts at the beginning of 2000, so a file created now has a positive value.
  EXPECT_GT(info.creationTime, 0);
  // Times are in nanoseconds, so the last write may lie up to one second before the creation time.
  EXPECT_GE(info.lastWriteTime, info.creationTime - 1000000000);
  EXPECT_TRUE(File::CanOpen("c:/dir/file", kFileRead | kFileMustExist));
  // The host's open accepts a folder for reading, so the layer has to check the type itself.
  EXPECT_FALSE(File::CanOpen("C:\\dir", kFileRead | kFileMustExist));  // a folder is no file
}

TEST(FileInfoSet, AttributesAndLastWriteTime) {
  TestSupport::ScopedDataRoot root;
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open("C:\\t.txt", kFileRead | kFileWrite | kFileCreate, &h));
  FileRequest request{};
  request.operation = kFileOpSetInfo;
  request.path = "C:\\t.txt";
  request.handle = h;
  // The record to apply is the one inside the request itself, so it must be filled before
  // Dispatch.
  request.info = &request.inlineInfo;
  request.inlineInfo.attributes = kFileAttrReadOnly;
  // 123456789 seconds after 2000-01-01 is 1070141589 in Unix time, the reverse of the shift in
  // CoreTimeFromUnix.
  request.inlineInfo.lastWriteTime = 123456789000000000LL;  // 2003-11-29 in core time
  request.setMask = kFileSetAttributes | kFileSetLastWriteTime;
  EXPECT_TRUE(FileStack::Dispatch(&request));
  // Bits are cleared from the mask as they are applied, so 0 means that both the attribute and the
  // time were set. The mask has to be filled again before the request is reused.
  EXPECT_EQ(request.setMask, 0u);
  FileInfo info{};
  ASSERT_TRUE(File::GetInfo("C:\\t.txt", &info));
  EXPECT_EQ(info.lastWriteTime, 123456789000000000LL);
  EXPECT_TRUE(info.attributes & kFileAttrReadOnly);
  request.setMask = 0x1;
  EXPECT_FALSE(FileStack::Dispatch(&request));
  File::Close(h);
  EXPECT_TRUE(File::ResetAttributes("C:\\t.txt"));
}

TEST(FileInfoCache, WriteMakesTheNextInfoAskTheSystem) {
  TestSupport::ScopedDataRoot root;
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open("C:\\c.txt", kFileRead | kFileWrite | kFileCreate, &h));
  // This call fills the handle's record with size 0. The write that follows must make the next
  // call fetch it afresh, or it would still report 0 instead of 5.
  EXPECT_EQ(File::GetInfoPointer(h)->size, 0);
  ASSERT_TRUE(File::WriteCount(h, "12345", 5));
  EXPECT_EQ(File::GetInfoPointer(h)->size, 5);
  // An attached record that is set keeps the size a layer above put there.
  uintptr_t attached = 1;
  // Plants a size no real query would return. After one more byte the file has 6, so reading 999
  // below proves that the record was not refreshed.
  const_cast<FileInfo*>(File::GetInfoPointer(h))->size = 999;
  h->attached = &attached;
  ASSERT_TRUE(File::WriteCount(h, "6", 1));
  EXPECT_EQ(File::GetInfoPointer(h)->size, 999);
  // The pointer leads to a local variable and is taken back before Close, so that Close does not
  // see it.
  h->attached = nullptr;
  File::Close(h);
}

TEST(ProcessInUse, RunningProgramFileIsInUse) {
  TestSupport::ScopedDataRoot root;
  EXPECT_FALSE(Process::IsExecutableInUse("C:\\notes.txt"));
  EXPECT_FALSE(Process::IsExecutableInUse(nullptr));
  const std::string exe = root.Host("Sleeper.EXE");
  // A private copy of the program makes sure that no other running process uses this very file.
  ASSERT_EQ(std::system(("cp /bin/sleep '" + exe + "'").c_str()), 0);
  // The file exists but nothing runs it yet, so existence alone must not count as use. The lookup
  // also has to match "Sleeper.EXE" case-blind.
  EXPECT_FALSE(Process::IsExecutableInUse("C:\\sleeper.exe"));
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Killed below; it must outlive the wait, however slow its start.
    ::execl(exe.c_str(), "sleeper", "3600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool seen = false;
  // The child starts the program at some point after fork, so the state is polled: 6000 tries of
  // 10 ms give it about a minute. If the program cannot be started, seen stays false and the check
  // after the loop fails.
  for (int i = 0; i < 6000 && !seen; ++i) {
    seen = Process::IsExecutableInUse("C:\\sleeper.exe");
    if (!seen) ::usleep(10000);
  }
  EXPECT_TRUE(seen);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The child has been killed and waited for by now, so the answer must be false at once, without
  // polling.
  EXPECT_FALSE(Process::IsExecutableInUse("C:\\sleeper.exe"));
}

}  // namespace
