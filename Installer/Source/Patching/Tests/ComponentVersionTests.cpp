/*
 * Checks the parsing and ordering of version numbers and component codes, and the readers that
 * take file and product versions from a program's resources. The first tests are tables of text
 * and expected values. The VersionFiles fixture then builds small PE files under a scoped data
 * root and passes their Windows paths to the readers, once with good resources in several layouts
 * and once with broken or absent ones, where the readers differ in what they leave in the caller's
 * variable. The last test reads the running test program, so that program must itself carry a
 * version resource equal to its compiled-in version.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/SystemInfo.h"
#include "Patching/ComponentVersion.h"
#include "Platform/Resources/VersionInfo.h"
#include "TestSupport/Pe/PeBuilder.h"
#include "TestSupport/TempDir.h"

namespace {

FileVersionNumber V(int32_t a, int32_t b, int32_t c, int32_t d) { return FileVersionNumber{a, b, c, d}; }

}  // namespace

// gtest finds the printer beside the type.
void PrintTo(const FileVersionNumber& v, std::ostream* os) {
  *os << v.major << "." << v.minor << "." << v.release << "." << v.build;
}

namespace {

TEST(FileVersionNumber, ParseTable) {
  struct Case {
    const char* text;
    FileVersionNumber expected;
  };
  const FileVersionNumber unknown = kUnknownFileVersion;
  const Case cases[] = {
      {"10.0.0.12345", V(10, 0, 0, 12345)},
      {"1.2.3.4", V(1, 2, 3, 4)},
      {"1.2.3", unknown},
      {"1.-2.3.4", unknown},
      {"", unknown},
      {"1.2.3.4.5", V(1, 2, 3, 4)},  // like scanf, what follows four numbers is not read
      {"1.2.3.4abc", V(1, 2, 3, 4)},
      {" 1. 2.+3.4", V(1, 2, 3, 4)},  // blanks and a sign before a number, as %d reads them
      {"1 .2.3.4", unknown},
      {"1.2.3.x", unknown},
      {"0.0.0.0", V(0, 0, 0, 0)},
      {"2147483647.0.0.1", V(2147483647, 0, 0, 1)},
      {"2147483648.0.0.1", unknown},  // does not fit: no number
      {"-0.0.0.0", V(0, 0, 0, 0)},
      {"a.b.c.d", unknown},
  };
  for (const Case& c : cases) {
    // Starts from a value that no row expects, so a Parse that failed without writing the unknown
    // version would show up as 7.7.7.7.
    FileVersionNumber out = V(7, 7, 7, 7);
    FileVersionNumber::Parse(out, c.text);
    EXPECT_EQ(out, c.expected) << "'" << c.text << "'";
  }
  FileVersionNumber v = V(1, 2, 3, 4);
  FileVersionNumber::Clear(v);
  EXPECT_TRUE(v.IsUnknown());
  EXPECT_EQ(v, unknown);
}

TEST(ComponentCode, PacksFirstByteHighest) {
  struct Case {
    const char* text;
    uint32_t number;
    const char* back;
  };
  // Characters fill the number from the top byte down and absent ones stay zero: 'Y' is 0x59 and
  // '2' is 0x32, so "Y2" gives 0x59320000. Text past the fourth character is dropped, as "1Plrxyz"
  // shows.
  const Case cases[] = {{"ab", 0x61620000u, "ab"},     {"Y2", 0x59320000u, "Y2"},        {"Y2B", 0x59324200u, "Y2B"},
                        {"enUS", 0x656E5553u, "enUS"}, {"1Plrxyz", 0x31506C72u, "1Plr"}, {"", 0u, ""},
                        {"VM2", 0x564D3200u, "VM2"}};
  for (const Case& c : cases) {
    const ComponentCode code = ComponentCode::FromText(c.text);
    EXPECT_EQ(code.ToNumber(), c.number) << c.text;
    EXPECT_EQ(code.ToText(), c.back) << c.text;
  }
  // With the first byte highest, comparing numbers gives alphabetical order: 0x59320000 for "Y2"
  // is below 0x59324200 for "Y2B".
  EXPECT_TRUE(ComponentCode::FromText("Y2") < ComponentCode::FromText("Y2B"));
  EXPECT_TRUE(ComponentCode::FromText("Tool") < ComponentCode::FromText("Vosk"));
  // The explicit length keeps the zero byte and the "x" in the string. The zero lands in the
  // fourth place, where plain "Win" has a zero as well, so the codes are equal.
  EXPECT_EQ(ComponentCode::FromText("Win"), ComponentCode::FromText(std::string("Win\0x", 5)));
  ComponentRecord a{ComponentCode::FromText("Y2"), ComponentCode::FromText("enUS"), "", ""};
  ComponentRecord b{ComponentCode::FromText("Y2"), ComponentCode::FromText("frFR"), "", ""};
  ComponentRecord c{ComponentCode::FromText("Vosk"), ComponentCode::FromText("zzzz"), "", ""};
  EXPECT_TRUE(a < b);
  // Product is compared before component: "Vosk" sorts before "Y2" even though "zzzz" sorts after
  // "enUS".
  EXPECT_TRUE(c < a);
  EXPECT_FALSE(b < a);
}

class VersionFiles : public ::testing::Test {
 protected:
  std::string Write(const char* name, std::vector<TestSupport::Pe::Resource> resources, bool plus = false,
                    bool split = false) {
    TestSupport::Pe::Options options;
    options.pe32Plus = plus;
    options.dataInSecondSection = split;
    TestSupport::WriteHostFile(root_.Host(name), TestSupport::Pe::Build(resources, options).bytes);
    return std::string("C:\\") + name;
  }
  // 52 bytes is the full size of the fixed version block in a PE version resource. The product
  // version differs from any file version used here, so a reader that mixed up the two would be
  // caught.
  static TestSupport::Pe::Resource Version(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint16_t length = 52) {
    TestSupport::Pe::VersionInfo info;
    info.file[0] = a;
    info.file[1] = b;
    info.file[2] = c;
    info.file[3] = d;
    info.product[0] = 4;
    info.product[1] = 3;
    info.product[2] = 2;
    info.product[3] = 65535;
    info.fixedInfoLength = length;
    return TestSupport::Pe::VersionResource(info);
  }
  TestSupport::ScopedDataRoot root_;
};

TEST_F(VersionFiles, FileAndProductVersionsOfEachLayout) {
  for (bool plus : {false, true}) {
    for (bool split : {false, true}) {
      // The same file is rewritten for each of the four layouts: 32-bit or PE32+ headers, with
      // resource data in the first or the second section.
      const std::string path = Write("Velmora II.exe", {Version(1, 0, 0, 90)}, plus, split);
      FileVersionNumber file, product;
      ASSERT_TRUE(ReadFileVersion(path.c_str(), &file));
      EXPECT_EQ(file, V(1, 0, 0, 90));
      ASSERT_TRUE(ReadProductVersion(path.c_str(), &product));
      EXPECT_EQ(product, V(4, 3, 2, 65535));  // 16-bit fields widen without sign
      FileVersionNumber into;
      ASSERT_TRUE(ReadFileVersionInto(path.c_str(), &into));
      EXPECT_EQ(into, V(1, 0, 0, 90));
      // A null result pointer is allowed here and the call still reports whether a version was
      // found.
      EXPECT_TRUE(ReadFileVersionInto(path.c_str(), nullptr));
    }
  }
}

TEST_F(VersionFiles, FailuresFollowEachReadersRule) {
  const std::string none = Write("none.exe", {});
  // 51 is one byte short of the fixed block, which has to count as having no version at all.
  const std::string cut = Write("cut.exe", {Version(1, 2, 3, 4, 51)});
  // Creates "C:\folder" as a real folder, so the list below includes a path that exists but is no
  // file.
  TestSupport::WriteHostFile(root_.Host("folder/x"), "");
  for (const std::string& path : {none, cut, std::string("C:\\folder"), std::string("C:\\missing.exe")}) {
    // The file version is left as it was.
    FileVersionNumber file = V(9, 9, 9, 9);
    EXPECT_FALSE(ReadFileVersion(path.c_str(), &file)) << path;
    EXPECT_EQ(file, V(9, 9, 9, 9)) << path;
    // ReadFileVersionInto reports false and hands out the unknown version.
    FileVersionNumber into = V(9, 9, 9, 9);
    EXPECT_FALSE(ReadFileVersionInto(path.c_str(), &into)) << path;
    EXPECT_TRUE(into.IsUnknown()) << path;
    // The product version is read into the caller's record: it is left at 0.
    FileVersionNumber product = V(9, 9, 9, 9);
    EXPECT_FALSE(ReadProductVersion(path.c_str(), &product)) << path;
    EXPECT_EQ(product, V(0, 0, 0, 0)) << path;
  }
  FileVersionNumber product = V(9, 9, 9, 9);
  EXPECT_FALSE(ReadProductVersion("", &product));
  EXPECT_EQ(product, V(9, 9, 9, 9));
  EXPECT_FALSE(ReadFileVersion(nullptr, &product));
}

TEST(ProgramFileVersion, TheRunningProgramAnswersTheCompiledInVersion) {
  char self[Corvane::kFilePathBufferSize];
  ASSERT_TRUE(Corvane::Path::GetModuleFile(self, sizeof self));
  FileVersionNumber v;
  ASSERT_TRUE(ReadFileVersion(self, &v));
  const auto compiled = Platform::Resources::GetProgramVersion();
  EXPECT_EQ(v, V(compiled.major, compiled.minor, compiled.release, compiled.build));
}

}  // namespace
