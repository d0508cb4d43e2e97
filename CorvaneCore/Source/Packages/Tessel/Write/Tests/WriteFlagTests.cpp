// The write flag of an archive being filled: the sums its new files carry.

#include <gtest/gtest.h>

#include <string>

#include "Corvane/Sys/Hash.h"
#include "Corvane/Sys/Md5.h"
#include "Tessel/GrFile.h"
#include "TestSupport/TempDir.h"

namespace {

struct Sums {
  uint32_t crc = 0;
  Corvane::Md5Digest md5{};
};

// Reads the sums after a close and a reopen, so they are the ones stored in the archive and not
// values left in the writer. With setFlag false the archive keeps its default flag.
Sums WriteAndReadBack(uint32_t flag, bool setFlag, const std::string& data) {
  uint32_t archive = 0;
  EXPECT_TRUE(GrFileCreateArchive("C:\\w.tqx", 0, 0, &archive, nullptr));
  if (setFlag) {
    EXPECT_TRUE(GrFileSetArchiveWriteFlag(archive, flag));
    uint32_t stored = 0;
    EXPECT_TRUE(GrFileGetArchiveWriteFlag(archive, &stored));
    EXPECT_EQ(stored, flag);
  }
  GrFileHandle file = nullptr;
  EXPECT_TRUE(GrFileCreateFile(archive, "f.txt", static_cast<uint32_t>(data.size()), 0x200, &file));
  EXPECT_TRUE(GrFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size())));
  GrFileCloseFile(file);
  EXPECT_TRUE(GrFileCloseArchive(archive));
  EXPECT_TRUE(GrFileOpenArchive("C:\\w.tqx", 0, 0, &archive));
  Sums sums;
  EXPECT_TRUE(GrFileOpenFile(archive, "f.txt", 0, &file));
  sums.crc = GrFileGetFileCrc(file);
  // The result is not checked because two of the three cases expect no MD5; the caller compares
  // the digest itself.
  GrFileGetFileMd5(file, &sums.md5);
  GrFileCloseFile(file);
  GrFileCloseArchive(archive);
  return sums;
}

TEST(TqxWriteFlag, ChoosesTheSumsOfNewFiles) {
  const std::string data(20000, 'v');
  Corvane::Md5Digest md5;
  Corvane::Md5Compute(&md5, data.data(), data.size());
  const uint32_t crc = Corvane::Crc32(data.data(), data.size(), 0);
  struct Case {
    bool set;
    uint32_t flag;
    bool withMd5;
  } cases[] = {{false, 0, false}, {true, 1, false}, {true, 5, true}};
  for (const Case& c : cases) {
    // A fresh root for each case lets the same archive path be created again.
    TestSupport::ScopedDataRoot root;
    const Sums sums = WriteAndReadBack(c.flag, c.set, data);
    EXPECT_EQ(sums.crc, crc) << c.flag;
    EXPECT_EQ(sums.md5 == md5, c.withMd5) << c.flag;
  }
  uint32_t flag = 0;
  // No archive has this handle, so both calls must refuse it.
  EXPECT_FALSE(GrFileSetArchiveWriteFlag(0xFFFF0000u, 5));
  EXPECT_FALSE(GrFileGetArchiveWriteFlag(0xFFFF0000u, &flag));
}

}  // namespace
