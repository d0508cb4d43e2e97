/*
 * Checks FindExecutableSection on Mach-O images and universal files built in memory, intact and
 * damaged, and BinaryFileStream's reading on its own. Fixtures and Damages make the tables for two
 * parameterized tests, and both go through Search, which returns the reader's answer with what it
 * printed on stderr. Intact files are searched again from disk and, where llvm-readobj is
 * installed, compared with that tool's report. The damage table patches fields at fixed byte
 * positions, so its constants depend on the layout MachOBuilder writes and must change with it.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MachOBuilder.h"
#include "Patching/MachOSectionReader.h"
#include "TestSupport/Pe/PeBuilder.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tools.h"

// POSIX leaves this declaration to the program. ReadobjSection passes it on so that the shell has
// the PATH with which to find llvm-readobj.
extern char** environ;

namespace {

using namespace MachOBuilder;

const std::string kDescription = "<root><component><product>Y2</product><name>Win</name></component></root>";

Segment Text(std::vector<Section> sections) { return Segment{"__TEXT", std::move(sections)}; }
Section Code() { return Section{"__text", "", std::string("\x55\x89\xe5\xc3", 4)}; }
// The name is exactly 16 characters, so it fills the fixed name field and leaves no terminating
// zero; a reader that expects one would run on into the segment name. The three zeros count
// towards the section's size: 73 characters of text give 76 bytes.
Section Description() { return Section{"DAVEDADOVADADIZE", "", kDescription + std::string(3, '\0')}; }

// The usual image: 28 header bytes and 316 of commands end at 344 in the 32-bit form, so the code
// lies at 352 and the description at 368. The 64-bit form puts them at 416 and 432. Byte order
// does not move anything.
Image Plain(bool is64, bool bigEndian) {
  Image i;
  i.is64 = is64;
  i.bigEndian = bigEndian;
  i.cpuType = is64 ? (bigEndian ? kCpuPowerPC64 : kCpuX86_64) : (bigEndian ? kCpuPowerPC : kCpuX86);
  i.segments = {Text({Code(), Description()}), Segment{"__DATA", {Section{"__data", "", "data"}}}};
  return i;
}

struct Found {
  bool found = false;
  // Counted from the start of the file, not of the image inside a universal file.
  uint64_t offset = 0;
  uint32_t size = 0;
  std::string stderrText;
};

// Both the answer and the text on stderr belong to the reader's contract, so they are collected
// together.
Found Search(const std::string& bytes) {
  BinaryFileStream file;
  EXPECT_TRUE(file.OpenMemory(bytes.data(), bytes.size()));
  Found f;
  // gtest allows one stderr capture at a time, so nothing may return between this call and
  // GetCapturedStderr.
  testing::internal::CaptureStderr();
  f.found = FindExecutableSection(file, &f.offset, &f.size);
  f.stderrText = testing::internal::GetCapturedStderr();
  return f;
}

// What llvm-readobj reports for the section in the image of the given
// architecture ("" for the first): its offset within that image and size.
bool ReadobjSection(const std::string& path, const std::string& arch, uint64_t* offset, uint64_t* size) {
  const std::string out = path + ".readobj";
  // Errors go into the same file as the report. The single quotes keep a path with spaces in one
  // piece.
  const std::string command = "llvm-readobj --sections '" + path + "' > '" + out + "' 2>&1";
  // posix_spawn wants a null-terminated array of non-const pointers. The one to the command points
  // into the string above, which must live until the spawn.
  std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                             nullptr};
  pid_t pid = 0;
  int status = 0;
  // posix_spawn returns the error number itself, so anything but 0 means that no child exists to
  // wait for.
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return false;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::istringstream lines(TestSupport::ReadHostFile(out));
  std::string line, currentArch, name, segment;
  int blocks = 0;
  // The report is read as a run of "Key: value" lines. Name, segment and size are remembered until
  // the Offset line of the same section, which makes the decision; this relies on Offset being
  // printed after those three.
  while (std::getline(lines, line)) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const std::string text = line.substr(start);
    auto value = [&](const char* key) { return text.substr(std::string(key).size()); };
    if (text.rfind("Arch: ", 0) == 0) {
      currentArch = value("Arch: ");
      // Counting the images lets an empty arch mean the first one, whatever its name.
      ++blocks;
    } else if (text.rfind("Name: ", 0) == 0) {
      // The tool prints the raw bytes after the name, so the value ends at the first space;
      // without a space the whole rest is taken.
      name = value("Name: ").substr(0, value("Name: ").find(' '));
    } else if (text.rfind("Segment: ", 0) == 0) {
      segment = value("Segment: ").substr(0, value("Segment: ").find(' '));
    } else if (text.rfind("Size: ", 0) == 0) {
      *size = std::stoull(value("Size: "), nullptr, 0);
    } else if (text.rfind("Offset: ", 0) == 0) {
      const bool wanted = arch.empty() ? blocks == 1 : currentArch == arch;
      // The size was already stored when its line came by, for other sections too, so *size means
      // something only when true is returned.
      if (wanted && name == "DAVEDADOVADADIZE" && segment == "__TEXT") {
        *offset = std::stoull(value("Offset: "), nullptr, 0);
        return true;
      }
    }
  }
  return false;
}

struct Fixture {
  std::string name;
  std::string bytes;
  uint64_t imageOffset;  // of the image the reader must choose
  std::string arch;      // that image's name in llvm-readobj's report; "" for the only or first
};

// The names become parts of test names, so they must be unique and hold only letters, digits and
// underscores.
std::vector<Fixture> Fixtures() {
  std::vector<Fixture> out;
  for (bool is64 : {false, true}) {
    for (bool big : {false, true}) {
      out.push_back({std::string(is64 ? "Image64" : "Image32") + (big ? "BigEndian" : "LittleEndian"),
                     Build(Plain(is64, big)).bytes, 0, ""});
    }
  }
  // The section in the second of two "__TEXT" segments: the first is
  // searched, does not match, and the walk goes on.
  Image second = Plain(false, false);
  second.segments = {Text({Code()}), Segment{"__DATA", {Section{"__data", "", "d"}}}, Text({Description()})};
  out.push_back({"SecondTextSegment", Build(second).bytes, 0, ""});
  // A section of the right name that claims another segment does not count.
  Image claims = Plain(true, false);
  claims.segments = {Text({Section{"DAVEDADOVADADIZE", "__DATA", "wrong"}}), Text({Description()})};
  out.push_back({"SectionClaimingAnotherSegment", Build(claims).bytes, 0, ""});
  Image others = Plain(false, false);
  // Each command takes 8 + 16 = 24 bytes, so the first segment command moves 48 bytes further on.
  // The reader has to step over commands it does not use by their size field.
  others.otherCommands = {{0x1B, std::string(16, '\x11')}, {0x80000028, std::string(16, '\0')}};
  out.push_back({"OtherCommandsFirst", Build(others).bytes, 0, ""});

  const std::string ppc = Build(Plain(false, true)).bytes;
  Image x86Image = Plain(false, false);
  // The description lands at 320 here and at 368 in the PowerPC image, so picking the wrong image
  // cannot give the right offset by chance.
  x86Image.segments = {Text({Code(), Code(), Description()})};  // another offset than the PowerPC image's
  const std::string x86 = Build(x86Image).bytes;
  const std::string x64 = Build(Plain(true, false)).bytes;
  std::vector<uint32_t> at;
  // Three entries need 8 + 3 * 20 = 68 bytes, so the images start at 4096, 8192 and 12288. The
  // reader must pass over two images to reach the x86 one, and the section is then at 12288 + 320
  // = 12608. Each BuildFat call replaces the contents of at, so its values are copied into the
  // fixture before the next call.
  std::string fat = BuildFat({{kCpuPowerPC, ppc}, {kCpuX86_64, x64}, {kCpuX86, x86}}, &at);
  out.push_back({"UniversalX86Last", fat, at[2], "i386"});
  fat = BuildFat({{kCpuX86, x86}, {kCpuPowerPC, ppc}}, &at);
  out.push_back({"UniversalX86First", fat, at[0], "i386"});
  // The x86_64 image does not stand in for x86: without a 32-bit x86 image the first entry is
  // expected, whatever its processor.
  fat = BuildFat({{kCpuPowerPC, ppc}, {kCpuX86_64, x64}}, &at);
  out.push_back({"UniversalWithoutX86TakesTheFirst", fat, at[0], "powerpc"});
  return out;
}

// gtest finds this through the type's namespace and prints the name instead of the fixture's raw
// bytes.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

class MachOFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(MachOFixture, FindsTheSectionWhereLlvmReadobjDoes) {
  const Fixture& f = GetParam();
  const Found found = Search(f.bytes);
  ASSERT_TRUE(found.found) << found.stderrText;
  EXPECT_EQ(found.stderrText, "");
  EXPECT_EQ(found.size, kDescription.size() + 3);
  EXPECT_EQ(f.bytes.substr(found.offset, kDescription.size()), kDescription);
  EXPECT_GE(found.offset, f.imageOffset);

  // Through a file, by a Windows-form path in another case.
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("Bundle/Game"), f.bytes);
  BinaryFileStream file;
  ASSERT_TRUE(file.Open("C:\\bundle\\GAME"));
  uint64_t offset = 0;
  uint32_t size = 0;
  ASSERT_TRUE(FindExecutableSection(file, &offset, &size));
  EXPECT_EQ(offset, found.offset);
  EXPECT_EQ(size, found.size);

  // Skipping comes last, so the checks above run on machines without the tool as well, and a
  // failure there still counts.
  if (!TestSupport::HasTool("llvm-readobj")) GTEST_SKIP() << "llvm-readobj is not installed";
  uint64_t theirOffset = 0, theirSize = 0;
  ASSERT_TRUE(ReadobjSection(root.Host("Bundle/Game"), f.arch, &theirOffset, &theirSize));
  // The tool counts from the start of the image and the reader from the start of the file, hence
  // the added image offset.
  EXPECT_EQ(found.offset, f.imageOffset + theirOffset);
  EXPECT_EQ(found.size, theirSize);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MachOFixture, ::testing::ValuesIn(Fixtures()),
                         [](const auto& info) { return info.param.name; });

TEST(MachOSectionReader, BigEndianGivesTheSameAnswerAsLittleEndian) {
  for (bool is64 : {false, true}) {
    const Found little = Search(Build(Plain(is64, false)).bytes);
    const Found big = Search(Build(Plain(is64, true)).bytes);
    ASSERT_TRUE(little.found && big.found);
    EXPECT_EQ(little.offset, big.offset);
    EXPECT_EQ(little.size, big.size);
  }
}

// Damaged files: each ends the search with false and its message.
struct Damage {
  std::string name;
  std::string bytes;
  std::string message;  // what stderr holds, exactly
};

// Works on a copy, so one good image serves many cases. The size must not exceed the input's, or
// resize would pad with zeros instead of cutting.
std::string Cut(std::string bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// The flag must match the byte order of the field: universal headers are big-endian whatever their
// images are. The four bytes from at must already exist.
std::string Put32(std::string bytes, size_t at, uint32_t v, bool big = false) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (big ? 24 - 8 * i : 8 * i));
  return bytes;
}

std::vector<Damage> Damages() {
  const std::string image = Build(Plain(false, false)).bytes;
  std::vector<uint32_t> at;
  const std::string fat = BuildFat({{kCpuPowerPC, Build(Plain(false, true)).bytes}}, &at);
  const std::string missing = "Couldn't find requested segment/section __TEXT/DAVEDADOVADADIZE\n";
  // The first command starts at 28; its size field at 32. The first section
  // of the first segment starts at 28 + 56; its size at +36, offset at +40.
  constexpr size_t kCommand = 28, kFirstSection = 28 + 56, kSecondSection = kFirstSection + 68;
  Image pastEnd = Plain(false, false);
  pastEnd.segments = {Text({Code(), Description()})};
  // 28 + 56 + 68 + 36 = 188 is the size field of the description. Its offset stays valid, and only
  // offset and size together run past the end.
  const std::string pastEndBytes = Put32(Build(pastEnd).bytes, kSecondSection + 36, 0x7FFFFFF0);
  // The image's commands end after two segments of two and one sections.
  constexpr size_t kCommandsEnd = kCommand + 56 + 2 * 68 + 56 + 68;
  // Positions used directly: 16 is the command count in an image header; in the universal header 4
  // is the image count and 16 the first image's offset. Three entries need 68 bytes, so a cut at
  // 40 breaks that table. A command size of 0 would never advance, and with a count of 0xFFFFFFFF
  // the walk would hardly end. The last case cuts at 344, right after the commands; otherwise the
  // padding there would be read as a command of size 0 and give the other message.
  return {
      {"Empty", "", "Unable to read Mach magic value\n"},
      {"UniversalHeaderCut", Cut(fat, 6), "Unable to read universal binary header\n"},
      {"UniversalWithoutImages", Put32(fat, 4, 0, true), "Universal binary has no architectures\n"},
      {"UniversalEntriesPastEnd", Put32(Cut(fat, 40), 4, 3, true), "Unable to read fat architecture headers\n"},
      {"UniversalCountHuge", Put32(fat, 4, 0xFFFFFFFF, true), "Unable to read fat architecture headers\n"},
      {"UniversalImagePastEnd", Put32(fat, 16, 0x7FFFFFF0, true), "Unable to read Mach magic\n"},
      {"HeaderCut", Cut(image, 20), "Unable to read Mach header\n"},
      {"CommandHeaderCut", Put32(Cut(image, kCommand + 4), 16, 1), "Unable to read command header\n"},
      {"CommandOfSizeZeroCountedForever", Put32(Put32(image, 16, 0xFFFFFFFF), kCommand + 4, 0),
       "Load command size out of range\n"},
      {"CommandSmallerThanItsHeader", Put32(image, kCommand + 4, 7), "Load command size out of range\n"},
      {"CommandPastTheEnd", Put32(image, kCommand + 4, 0x10000000), "Load command size out of range\n"},
      {"MoreSectionsThanTheCommandHolds", Put32(image, kCommand + 8 + 40, 1000), "Unable to read section header\n"},
      {"NoSuchSection",
       Build([] {
         Image i = Plain(false, false);
         i.segments = {Text({Code()})};
         return i;
       }())
           .bytes,
       missing},
      {"SectionPastTheEndIsNotFound", pastEndBytes, missing},
      {"CountMoreThanTheCommands", Cut(Put32(image, 16, 3), kCommandsEnd), "Unable to read command header\n"},
  };
}

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class MachODamage : public ::testing::TestWithParam<Damage> {};

TEST_P(MachODamage, EndsWithFalseAndItsMessage) {
  const Found f = Search(GetParam().bytes);
  EXPECT_FALSE(f.found);
  // An exact comparison also catches a second message printed on the way out.
  EXPECT_EQ(f.stderrText, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Damages, MachODamage, ::testing::ValuesIn(Damages()),
                         [](const auto& info) { return info.param.name; });

TEST(MachOSectionReader, ASectionPastTheEndGivesWayToALaterOne) {
  Image i = Plain(false, false);
  i.segments = {Text({Code(), Description()}), Text({Description()})};
  Built built = Build(i);
  const std::string bytes = Put32(built.bytes, 28 + 56 + 68 + 36, 0x7FFFFFF0);
  const Found f = Search(bytes);
  ASSERT_TRUE(f.found) << f.stderrText;
  // sectionOffsets runs on across segments: 0 is the code, 1 the damaged description and 2 the
  // good one, at 448.
  EXPECT_EQ(f.offset, built.sectionOffsets[2]);
}

// Being another kind of file is an ordinary answer here, not an error. The ELF bytes are given
// with a length because they end in a zero, and their literal is split because the E would
// otherwise be taken as a hex digit of the escape before it.
TEST(MachOSectionReader, OtherFilesGiveFalseWithoutAWord) {
  const TestSupport::Pe::Image pe = TestSupport::Pe::Build({});
  for (const std::string& bytes : {pe.bytes,
                                   std::string("\x7f"
                                               "ELF\x02\x01\x01\0",
                                               8) +
                                       std::string(100, '\0'),
                                   std::string("abc")}) {
    const Found f = Search(bytes);
    EXPECT_FALSE(f.found);
    // Three bytes cannot hold a magic; the others are simply not Mach-O.
    EXPECT_EQ(f.stderrText, bytes.size() < 4 ? "Unable to read Mach magic value\n" : "");
  }
}

TEST(BinaryFileStream, ReadsAcrossItsBufferAndStopsAtTheEnd) {
  TestSupport::TempDir dir;
  std::string data(10000, '\0');
  // The values repeat only after 256 bytes, so a read that is off by less than that shows up as a
  // mismatch.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const std::string path = dir.WriteFile("data", data);
  BinaryFileStream s;
  ASSERT_TRUE(s.Open(path.c_str()));
  EXPECT_EQ(s.Size(), data.size());
  std::string got(5000, '\0');
  ASSERT_TRUE(s.Seek(4090));
  ASSERT_TRUE(s.ReadExact(got.data(), 20));  // across the read-ahead buffer's end
  EXPECT_EQ(got.substr(0, 20), data.substr(4090, 20));
  EXPECT_EQ(s.Tell(), 4110u);
  ASSERT_TRUE(s.ReadExact(got.data(), 5000));  // large reads go past the buffer
  EXPECT_EQ(got, data.substr(4110, 5000));
  // The reads so far end at 4110 + 5000 = 9110, so 890 bytes are left: Read returns the short
  // count, and then 0 at the end, where ReadExact would have to fail.
  EXPECT_EQ(s.Read(got.data(), 5000), data.size() - 9110);
  EXPECT_EQ(s.Read(got.data(), 1), 0u);
  // The end itself is a valid position; one byte further is refused.
  EXPECT_TRUE(s.Seek(data.size()));
  EXPECT_FALSE(s.Seek(data.size() + 1));
  EXPECT_FALSE(s.Open((path + "-missing").c_str()));
  // A failed Open also gives up the file that was open before.
  EXPECT_FALSE(s.IsOpen());
}

}  // namespace
