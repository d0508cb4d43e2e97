// Damaged archives fail reads, never the process; archives appended to a
// program; a real folder tree packed and read back.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "IO/IOLayers.h"
#include "Tests/TqxTestUtil.h"

// Feeds damaged, oversized, appended and bulk archives to the library and checks that it fails
// softly or returns the right bytes. The mutation and header tests share Exercise, which takes
// bytes in memory through open, enumeration, lookup and reads and ignores the results, so coming
// back at all is what it proves. The appended test runs a real program with an archive behind it,
// passing on this environment, and then opens the same file as an archive. The last test packs a
// tree of host headers and compares each file after reading it back.
extern char** environ;

using namespace TqxTest;
namespace B = TestSupport::Tqx;
using System_Tessel::IOUnitHandle;
using System_Tessel::MemoryBuffer;

namespace {

// The names must match the fixed list in Exercise, or the files are reached there only through
// enumeration. Between them they cover plain, compressed, enciphered, checksummed and empty
// storage.
std::vector<B::BuildFile> MixedFiles(std::mt19937& rng) {
  std::vector<B::BuildFile> files;
  files.push_back({"plain.txt", RandomBytes(rng, 700, true)});
  files.push_back({"dir\\packed.bin", RandomBytes(rng, 1800, true), true});
  B::BuildFile e{"dir\\sub\\secret.bin", RandomBytes(rng, 1500, true), true};
  e.encipher = e.adjustKey = e.checksums = true;
  files.push_back(e);
  B::BuildFile one{"one.bin", RandomBytes(rng, 300, true), true};
  one.encipher = true;
  files.push_back(one);
  files.push_back({"empty", "", true});
  return files;
}

// Opens, enumerates and reads everything it can; the results do not matter.
void Exercise(const std::string& bytes, uint32_t flags) {
  // The buffer is destroyed only when the function returns, after the unit that reads from it has
  // been freed.
  MemoryBuffer memory(bytes.size());
  std::memcpy(memory.Data(), bytes.data(), bytes.size());
  IOUnitHandle* unit = nullptr;
  if (!System_Tessel::OpenMemoryIOUnit(&unit, &memory)) return;
  uint32_t archive = 0;
  if (GrFileOpenArchiveFromFile(unit, "mutated", 0, flags, &archive)) {
    // The known names are tried even when damage keeps the enumeration from listing them.
    std::vector<std::string> names = {"plain.txt", "dir\\packed.bin", "dir\\sub\\secret.bin", "one.bin",
                                      "empty",     "(listfile)",      "(attributes)"};
    Corvane::Tessel::Enumerator* e = nullptr;
    if (GrFileOpenArchiveEnumerator(archive, "", 0x7, &e)) {
      char name[300];
      // The cap ends the walk even if a damaged table would make the enumeration go on without
      // end.
      for (int i = 0; i < 64; ++i) {
        uint32_t r = GrFileEnumeratorNext(e, name, sizeof name);
        if (r == GRFILE_ENUM_FILE) names.push_back(name);
        if (r != GRFILE_ENUM_FILE && r != GRFILE_ENUM_FOLDER) break;
      }
      GrFileCloseEnumerator(e);
    }
    char buffer[2048];
    for (const auto& n : names) {
      GrFileHandle file = nullptr;
      // Names of odd length take the repair path and the others the normal one: "plain.txt" has 9
      // characters and is opened for repair, "dir\packed.bin" has 14 and is not.
      if (GrFileOpenFile(archive, n.c_str(), (n.size() & 1) ? GRFILE_FILE_REPAIR : 0, &file) != 1) continue;
      uint32_t got = 0;
      GrFileReadFile(file, buffer, 37, &got);
      // A short read followed by a jump exercises both a partly used sector and a new position,
      // which lies past the end of the files of 700, 300 and 0 bytes.
      GrFileSetFilePointer(file, 1000, nullptr, 0);
      GrFileReadFile(file, buffer, sizeof buffer, &got);
      GrFileCloseFile(file);
    }
    GrFileCloseArchive(archive);
  }
  // The unit still belongs to this function after an archive was opened from it, so it is freed
  // whether or not that open worked.
  IOUnitHandle::Free(unit);
}

}  // namespace

TEST(TqxRobustness, RandomByteMutationsNeverCrash) {
  std::mt19937 rng(1234);
  const std::string valid = B::BuildArchive(MixedFiles(rng));
  B::BuildOptions packed;
  packed.compressTables = true;
  const std::string validPacked = B::BuildArchive(MixedFiles(rng), packed);
  // Thousands of damaged archives may each print a message; the output is captured and dropped.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10000; ++i) {
    std::string bytes = (i & 1) ? validPacked : valid;
    int changes = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; ++c) {
      // Half of the changes hit the header and tables, where a byte matters most.
      size_t at = (rng() % 2) ? rng() % 44 : rng() % bytes.size();
      // A third of the changes is moved to the tail, at most the last 600 bytes and never into the
      // header: with 1000 bytes the position is 400 to 999, with 100 bytes it is 44 to 99.
      if (rng() % 3 == 0 && bytes.size() > 44) at = bytes.size() - 1 - rng() % std::min<size_t>(bytes.size() - 44, 600);
      bytes[at] = static_cast<char>(rng());
    }
    // 5 and 2 share no factor, so both archives are opened with and without reading the tables at
    // once.
    Exercise(bytes, (i % 5 == 0) ? GRFILE_OPEN_READ_TABLES : 0);
  }
  testing::internal::GetCapturedStderr();
  // The untouched archive goes through last, after whatever state the damaged ones left in the
  // process.
  Exercise(valid, 0);
}

TEST(TqxRobustness, HugeCountsInAHeaderAskForNothing) {
  // A 44-byte header whose counts claim gigabytes of tables.
  B::BuildOptions o;
  o.editHeader = [](B::RawHeader& h) {
    h.hashCount = 0x08000000;  // 2 GiB of hash table behind a 256-byte one
    h.blockCount = 0x0FFFFFFF;
  };
  std::string archive = B::BuildArchive({{"a", "b"}}, o);
  testing::internal::CaptureStderr();
  // Reading the tables at the open brings the false counts into play at once; the message checked
  // below shows that they were refused.
  Exercise(archive, GRFILE_OPEN_READ_TABLES);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unable to read archive"), std::string::npos);
}

TEST(TqxRobustness, ArchiveAppendedToAProgram) {
  TestSupport::TempDir dir;
  std::string program = TestSupport::ReadHostFile("/bin/true");
  // Pads to the next multiple of 512, where the header search looks: 1000 bytes get 24 more, and
  // 1024 bytes get none.
  program.append((512 - program.size() % 512) % 512, '\0');
  const std::string archive = B::BuildArchive({{"patch.cmd", "run"}});
  const std::string host = dir.WriteFile("setup", program + archive);
  chmod(host.c_str(), 0755);
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(host.c_str()), nullptr};
  // The appended bytes must not keep the program from starting and ending normally.
  ASSERT_EQ(posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  uint32_t h = Open(Win(host));
  EXPECT_EQ(Load(h, "patch.cmd"), "run");
  EXPECT_TRUE(GrFileCloseArchive(h));
  uint32_t none = 0;
  // Without the search only the start of the file counts, and that is the program.
  EXPECT_FALSE(GrFileOpenArchive(Win(host).c_str(), 0, GRFILE_OPEN_NO_SEARCH, &none));
  EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_NOT_ARCHIVE);

  // Off a 512-byte boundary the archive is reached only through a user-data block.
  std::string odd = program + std::string(100, 'p');
  const std::string plain = dir.WriteFile("odd1", odd + archive);
  EXPECT_FALSE(GrFileOpenArchive(Win(plain).c_str(), 0, 0, &none));
  const size_t blockAt = program.size();
  // The block itself sits on a 512-byte boundary and points 100 bytes ahead: 12 bytes of block
  // header and 88 of user data, then the archive.
  std::string withBlock = program + B::UserDataBlock(88, 100) + std::string(88, 'u') + archive;
  ASSERT_EQ(withBlock.size(), blockAt + 100 + archive.size());
  h = Open(Win(dir.WriteFile("odd2", withBlock)));
  EXPECT_EQ(Load(h, "patch.cmd"), "run");
  EXPECT_TRUE(GrFileCloseArchive(h));
}

TEST(TqxRobustness, RealTreeReadsBackIdentical) {
  namespace fs = std::filesystem;
  std::vector<B::BuildFile> files;
  std::set<std::string> seen;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/include", fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::string rel = fs::relative(it->path(), "/usr/include", ec).string();
    // The limit keeps the names well inside the 300-byte buffer of the enumeration below.
    if (ec || rel.size() > 200) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(rel.begin(), rel.end(), '/', '\\');
    // Names are case-blind in an archive: of xt_mark.h and xt_MARK.h only one can be stored.
    std::string folded = rel;
    for (char& c : folded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!seen.insert(folded).second) continue;
    B::BuildFile f{rel, std::move(data), true};
    // Counted over the files kept, so every 35th one is both enciphered and checksummed, starting
    // with the first.
    f.encipher = files.size() % 7 == 0;
    f.checksums = files.size() % 5 == 0;
    files.push_back(std::move(f));
  }
  // A host with few headers would otherwise let the test pass while checking almost nothing.
  ASSERT_GT(files.size(), 1000u);
  B::BuildOptions o;
  o.zlibLevel = 1;
  o.compressTables = true;
  TestSupport::TempDir dir;
  uint32_t h = Open(Put(dir, "include.tqx", B::BuildArchive(files, o)));
  size_t same = 0;
  for (const auto& f : files) {
    void* buffer = nullptr;
    uint64_t size = 0;
    if (GrFileLoadFile(h, f.name.c_str(), &buffer, &size, 0, 0) && size == f.data.size() &&
        std::memcmp(buffer, f.data.data(), size) == 0)
      ++same;
    else
      ADD_FAILURE() << f.name;
    GrFileFreeBuffer(buffer);
  }
  EXPECT_EQ(same, files.size());
  Corvane::Tessel::Enumerator* e = nullptr;
  ASSERT_TRUE(GrFileOpenArchiveEnumerator(h, "", 0x3, &e));
  char name[300];
  size_t listed = 0;
  uint32_t r;
  while ((r = GrFileEnumeratorNext(e, name, sizeof name)) == GRFILE_ENUM_FILE) ++listed;
  EXPECT_EQ(r, GRFILE_ENUM_END);
  // The loop stops at the first result that is not a file, so an early end or an extra name shows
  // up in this count.
  EXPECT_EQ(listed, files.size());
  GrFileCloseEnumerator(e);
  EXPECT_TRUE(GrFileCloseArchive(h));
}
