// Archives the writer makes, read by the test-side reader written from the
// format alone (TestSupport/Tqx: its own fixed values and zlib, nothing of the
// library's reader): header, plain tables, sector tables, zlib or raw sectors,
// Adler-32 sector checksums, and its strict checks.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "Archive/ArchiveRecord.h"
#include "TestSupport/Tqx/TqxReader.h"
#include "Write/ArchiveWrite.h"
#include "Write/Tests/WriteTestUtil.h"

using namespace TqxTest;
using namespace TqxWriteTest;

TEST(TqxWriteIndependent, ReaderFromTheFormatAgreesWithTheWriter) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(61);
  int no = 0;
  for (uint32_t sector : {512u, 4096u}) {
    for (uint32_t userData : {0u, 100u}) {
      for (bool zlib : {false, true}) {
        const std::string path = "C:\\ind" + std::to_string(no++) + ".tqx";
        uint32_t a = Create(path, sector, userData);
        const Corvane::CompressionMethod method{0x02, 0};
        ASSERT_TRUE(GrFileSetArchiveInitialData(a, zlib ? 1 : 0, &method));
        std::map<std::string, std::string> files;
        for (int i = 0; i < 40; ++i) {
          const size_t size = i % 5 == 0 ? sector * (i % 3) : rng() % (sector * 6);
          const std::string name = "p\\q" + std::to_string(i);
          files[name] = RandomBytes(rng, size, i % 2 == 0);
          ASSERT_TRUE(WriteFile(a, name, files[name], i % 4 == 3 ? 0 : 0x200));
        }
        if (no == 3) {
          System_Tessel::ArchiveRecord* rec = System_Tessel::GetArchivePtr(a, false);
          System_Tessel::ArchiveClaimSpace(rec, uint64_t{1} << 20);  // a gap: positions stay right
        }
        ASSERT_TRUE(GrFileCloseArchive(a));
        TestSupport::Tqx::ArchiveReader reader;
        ASSERT_TRUE(reader.Load(TestSupport::ReadHostFile(HostOf(path)))) << path;
        for (const std::string& problem : reader.StrictCheck()) ADD_FAILURE() << path << ": " << problem;
        for (const auto& [name, data] : files) {
          auto got = reader.Read(name);
          ASSERT_TRUE(got.has_value()) << path << " " << name << ": " << reader.Error();
          EXPECT_TRUE(*got == data) << path << " " << name;
        }
        auto list = reader.Read("(listfile)");
        ASSERT_TRUE(list.has_value());
        std::set<std::string> names;
        for (const auto& kv : files) names.insert(kv.first);
        EXPECT_EQ(Lines(*list), names);
      }
    }
  }
}
