// Debian's python3-pefile as the peer: it reads the same versions and the
// same resource bytes from every fixture as the reader does.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "Platform/Resources/ModuleResources.h"
#include "Platform/Resources/VersionInfo.h"
#include "TestSupport/TempDir.h"

// Passed to the child so that Python runs with the same environment as the test.
extern char** environ;

namespace Platform::Resources {
namespace {

// An absolute path, because posix_spawn does not search PATH.
constexpr char kPython[] = "/usr/bin/python3";

// Writes one line of text per fact, to be compared letter by letter with the lines built in the
// test. The VERSION and RES layouts, the "#" before numbered keys and the lower-case hex must
// therefore change on both sides together. Line breaks inside a warning become spaces so that it
// stays one WARN line.
constexpr char kDumpScript[] = R"(
import sys, pefile
pe = pefile.PE(sys.argv[1])
out = open(sys.argv[2], 'w')
for w in pe.get_warnings():
    out.write('WARN %s\n' % w.replace('\n', ' '))
for f in getattr(pe, 'VS_FIXEDFILEINFO', []):
    out.write('VERSION %08x %08x %08x %08x\n' % (f.FileVersionMS, f.FileVersionLS, f.ProductVersionMS, f.ProductVersionLS))
def key(e):
    return str(e.name) if e.name is not None else '#%d' % e.id
for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
    for n in t.directory.entries:
        for l in n.directory.entries:
            d = pe.get_data(l.data.struct.OffsetToData, l.data.struct.Size)
            out.write('RES %s %s %d %s\n' % (key(t), key(n), l.id, d.hex()))
out.close()
)";

// Runs the interpreter and waits for it; true only for a normal exit with code 0, so a script that
// raises or is killed by a signal counts as failed. The argument pointers lead into the caller's
// strings, which is why the loop takes them by reference: pointers into copies would dangle.
bool RunPython(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(kPython)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, kPython, nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts Python once per test process and keeps the answer for the remaining fixtures.
bool HavePefile() {
  static const bool have = RunPython({"-c", "import pefile"});
  return have;
}

// High half first, in lower case like Python's bytes.hex(): 0x2F gives "2f".
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string VersionLine(const FixedFileInfo& f) {
  char line[80];
  // The text is 43 characters long, the word and four groups of a space and eight digits, so 80 is
  // ample.
  std::snprintf(line, sizeof line, "VERSION %08x %08x %08x %08x", f.fileVersionMS, f.fileVersionLS, f.productVersionMS,
                f.productVersionLS);
  return line;
}

class PefileInterop : public ::testing::TestWithParam<ResourceFixtures::Fixture> {};

// Both sides become sets of lines, so the order in which each reader walks the resource tree does
// not matter.
TEST_P(PefileInterop, SameVersionsAndResourceBytes) {
  if (!HavePefile()) GTEST_SKIP() << "python3-pefile is not installed";
  TestSupport::TempDir dir;
  const TestSupport::Pe::Image image = TestSupport::Pe::Build(GetParam().resources, GetParam().options);
  const std::string exe = dir.WriteFile("fixture.exe", image.bytes);
  const std::string script = dir.WriteFile("dump.py", kDumpScript);
  const std::string dump = dir.Join("dump.txt");
  ASSERT_TRUE(RunPython({script, exe, dump}));

  std::set<std::string> theirs;
  std::istringstream lines(TestSupport::ReadHostFile(dump));
  for (std::string line; std::getline(lines, line);) {
    // With start position 0, rfind can match only at the front, so the result is 0 exactly when
    // the line begins with WARN.
    EXPECT_NE(line.rfind("WARN", 0), 0u) << line;
    theirs.insert(line);
  }

  std::set<std::string> ours;
  ModuleFile module;
  ASSERT_TRUE(module.Open(exe.c_str()));
  FixedFileInfo info;
  ASSERT_TRUE(ReadFixedFileInfo(exe.c_str(), &info));
  ours.insert(VersionLine(info));
  std::vector<ResourceLocation> all;
  ASSERT_TRUE(module.ListAll(&all));
  for (const ResourceLocation& where : all) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(module.Read(where, &bytes));
    ours.insert("RES " + where.type.ToString() + " " + where.name.ToString() + " " + std::to_string(where.language) +
                " " + Hex(bytes));
  }
  EXPECT_EQ(ours, theirs);
  // One line per resource plus the version line. The count also catches two resources that print
  // the same line, which the set would merge unnoticed.
  EXPECT_EQ(ours.size(), GetParam().resources.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PefileInterop, ::testing::ValuesIn(ResourceFixtures::StandardFixtures()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace Platform::Resources
