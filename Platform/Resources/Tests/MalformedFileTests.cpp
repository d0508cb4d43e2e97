// Damaged program files: each case breaks one field of a sound fixture; the
// query it hits answers false, the other query (when the damage is local to
// one resource) still answers, and nothing crashes. A run of random byte
// mutations checks the same over many more shapes.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "Platform/Resources/Icons.h"
#include "Platform/Resources/ModuleResources.h"
#include "Platform/Resources/VersionInfo.h"
#include "TestSupport/TempDir.h"

namespace Platform::Resources {
namespace {

using TestSupport::Pe::Image;
using TestSupport::Pe::Layout;
using TestSupport::Pe::PutLE16;
using TestSupport::Pe::PutLE32;

// Names the queries that must fail; with kDescription or kVersion the other one must still
// succeed.
enum class Fails { kBoth, kDescription, kVersion };

// damage edits the finished image in place. versionInfo51 acts earlier, on the version resource
// before the image is built, because a shorter value changes the block's layout.
struct Case {
  std::string name;
  Fails fails;
  std::function<void(Image&)> damage;
  bool versionInfo51 = false;
};

// Indexes of the fixture's resources (see Fixtures.h).
constexpr size_t kVersion = 0;
// Must follow the order in which StandardFixtures adds its resources: version 0, German 1, neutral
// 2.
constexpr size_t kNeutralDescription = 2;

// Tree entries store offsets from the root directory, while the layout gives file offsets.
uint32_t TreeOffset(const Layout& l, size_t fileOffset) { return static_cast<uint32_t>(fileOffset - l.rootDirectory); }

std::vector<Case> Cases() {
  // Makes a damage that ends the file a given number of bytes past the start of a layout field;
  // cut(&Layout::peHeader, 2) leaves only the "PE" of the signature.
  auto cut = [](size_t Layout::*field, size_t extra) {
    return [=](Image& i) { i.bytes.resize(i.layout.*field + extra); };
  };
  // One section header is 40 bytes, so this skips the first. Within a header, 16 is the raw size
  // and 20 the raw offset; cutting at 40 + 39 leaves the second header one byte short.
  const size_t kRsrcHeader = 40;  // the second section header
  return {
      {"Empty", Fails::kBoth, [](Image& i) { i.bytes.clear(); }},
      {"CutInDosHeader", Fails::kBoth, [](Image& i) { i.bytes.resize(63); }},
      {"CutInPeSignature", Fails::kBoth, cut(&Layout::peHeader, 2)},
      {"CutInFileHeader", Fails::kBoth, cut(&Layout::peHeader, 23)},
      {"CutInOptionalHeader", Fails::kBoth, cut(&Layout::optionalHeader, 100)},
      {"CutInSectionTable", Fails::kBoth, cut(&Layout::sectionTable, kRsrcHeader + 39)},
      {"CutInResourceTree", Fails::kBoth, cut(&Layout::rootDirectory, 20)},
      {"LfanewAtEndOfFile", Fails::kBoth,
       [](Image& i) { PutLE32(i.bytes, i.layout.lfanewField, static_cast<uint32_t>(i.bytes.size())); }},
      {"LfanewHuge", Fails::kBoth, [](Image& i) { PutLE32(i.bytes, i.layout.lfanewField, 0xFFFFFFF0u); }},
      {"NoPeSignature", Fails::kBoth, [](Image& i) { i.bytes[i.layout.peHeader] = 'X'; }},
      {"UnknownOptionalMagic", Fails::kBoth, [](Image& i) { PutLE16(i.bytes, i.layout.optionalHeader, 0x999); }},
      {"OptionalHeaderSizeZero", Fails::kBoth, [](Image& i) { PutLE16(i.bytes, i.layout.peHeader + 20, 0); }},
      {"OptionalHeaderPastEnd", Fails::kBoth, [](Image& i) { PutLE16(i.bytes, i.layout.peHeader + 20, 0xFFFF); }},
      {"SectionCountPastEnd", Fails::kBoth, [](Image& i) { PutLE16(i.bytes, i.layout.peHeader + 6, 0xFFFF); }},
      {"TwoDataDirectoriesOnly", Fails::kBoth, [](Image& i) { PutLE32(i.bytes, i.layout.numberOfRvaAndSizes, 2); }},
      {"ResourceRvaOutsideSections", Fails::kBoth,
       [](Image& i) { PutLE32(i.bytes, i.layout.resourceDirectoryRva, 0x7FFF0000u); }},
      {"ResourceRvaInHeaders", Fails::kBoth, [](Image& i) { PutLE32(i.bytes, i.layout.resourceDirectoryRva, 0x10); }},
      {"SectionRawDataShorterThanTree", Fails::kBoth,
       [=](Image& i) { PutLE32(i.bytes, i.layout.sectionTable + kRsrcHeader + 16, 16); }},
      {"SectionRawOffsetPastEnd", Fails::kBoth,
       [=](Image& i) { PutLE32(i.bytes, i.layout.sectionTable + kRsrcHeader + 20, 0xFFFFFE00u); }},
      {"RootCountsPastEnd", Fails::kBoth,
       [](Image& i) {
         // Both counts at their maximum claim 131070 entries of 8 bytes, which ReadDirectory must
         // refuse before it allocates the table.
         PutLE16(i.bytes, i.layout.rootDirectory + 12, 0xFFFF);
         PutLE16(i.bytes, i.layout.rootDirectory + 14, 0xFFFF);
       }},
      {"EveryTypePointsToTheRoot", Fails::kBoth,
       [](Image& i) {
         // The subdirectory bit with offset 0 means the root itself, which FindLanguageDirectory
         // refuses as a type directory.
         for (const auto& e : i.layout.entries) PutLE32(i.bytes, e.typeEntry + 4, 0x80000000u);
       }},
      {"TypePointsToTheRoot", Fails::kDescription,
       [](Image& i) { PutLE32(i.bytes, i.layout.entries[kNeutralDescription].typeEntry + 4, 0x80000000u); }},
      {"NamePointsToTheRoot", Fails::kDescription,
       [](Image& i) { PutLE32(i.bytes, i.layout.entries[kNeutralDescription].nameEntry + 4, 0x80000000u); }},
      {"NamePointsBackToItsTypeDirectory", Fails::kDescription,
       [](Image& i) {
         // The offset is valid and leads to a readable directory; only the comparison of the name
         // directory with the type directory catches it.
         const auto& e = i.layout.entries[kNeutralDescription];
         PutLE32(i.bytes, e.nameEntry + 4, 0x80000000u | TreeOffset(i.layout, e.typeDirectory));
       }},
      {"LanguagePointsToItsOwnDirectory", Fails::kDescription,
       [](Image& i) {
         // The third level may hold data entries only, so MakeLocation refuses this on the bit
         // alone, without following the offset.
         const auto& e = i.layout.entries[kNeutralDescription];
         PutLE32(i.bytes, e.languageEntry + 4, 0x80000000u | TreeOffset(i.layout, e.languageDirectory));
       }},
      {"TypeEntryHoldsDataNotADirectory", Fails::kDescription,
       [](Image& i) {
         // The top bit is clear, so the entry counts as data one level too early, although the
         // offset leads to a real data entry.
         const auto& e = i.layout.entries[kNeutralDescription];
         PutLE32(i.bytes, e.typeEntry + 4, TreeOffset(i.layout, e.dataEntry));
       }},
      {"TypeNameOffsetPastEnd", Fails::kDescription,
       [](Image& i) { PutLE32(i.bytes, i.layout.entries[kNeutralDescription].typeEntry, 0xFFFFFFF0u); }},
      {"TypeNameLengthPastEnd", Fails::kDescription,
       [](Image& i) { PutLE16(i.bytes, i.layout.entries[kNeutralDescription].typeString, 0xFFFF); }},
      {"DataEntryOffsetPastEnd", Fails::kDescription,
       [](Image& i) { PutLE32(i.bytes, i.layout.entries[kNeutralDescription].languageEntry + 4, 0x7FFFFFF0u); }},
      {"DataRvaPastEnd", Fails::kDescription,
       [](Image& i) { PutLE32(i.bytes, i.layout.entries[kNeutralDescription].dataEntry, 0xFFFFFF00u); }},
      {"DataRvaInHeaders", Fails::kDescription,
       [](Image& i) { PutLE32(i.bytes, i.layout.entries[kNeutralDescription].dataEntry, 0x10); }},
      {"DataSizeHuge", Fails::kDescription,
       [](Image& i) { PutLE32(i.bytes, i.layout.entries[kNeutralDescription].dataEntry + 4, 0xFFFFFFFFu); }},
      {"DataStraddlesTheSectionEnd", Fails::kDescription,
       [](Image& i) {
         // The range starts 4 bytes before the end of the section's raw data and is 8 long. Its
         // start maps, so the count test in MapRva has to refuse it.
         const auto& rsrc = i.layout.sections[1];
         PutLE32(i.bytes, i.layout.entries[kNeutralDescription].dataEntry, rsrc.rva + rsrc.rawSize - 4);
         PutLE32(i.bytes, i.layout.entries[kNeutralDescription].dataEntry + 4, 8);
       }},
      {"FixedInfoOf51Bytes", Fails::kVersion, [](Image&) {}, true},
      {"VersionLengthPastTheResource", Fails::kVersion,
       [](Image& i) { PutLE16(i.bytes, i.layout.entries[kVersion].data, 0xFFF0); }},
      {"VersionResourceCutShort", Fails::kVersion,
       [](Image& i) { PutLE32(i.bytes, i.layout.entries[kVersion].dataEntry + 4, 60); }},
  };
}

// Both start as false, which is also what a module that failed to open yields.
struct Answers {
  bool description = false;
  bool version = false;
};

// Every query a caller makes; only the two the cases name are reported.
Answers Query(const ModuleFile& module) {
  Answers a;
  const ResourceName description = ResourceName::Text("DAVEDADOVADADIZE");
  std::vector<uint8_t> bytes;
  // The text is compared as well as loaded, so data from another language or from a wrong place
  // counts as a failure.
  a.description = module.Load(description, description, &bytes) &&
                  std::string(bytes.begin(), bytes.end()) == ResourceFixtures::DescriptionText("neutral");
  FixedFileInfo info;
  // The high word is the first part of the version and the low word the second: 1.2, the same in
  // all four fixtures.
  a.version = ReadVersionBlock(module, &bytes) && DecodeFixedFileInfo(bytes.data(), bytes.size(), &info) &&
              info.fileVersionMS == 0x00010002u;
  std::vector<ResourceLocation> all;
  // The result is ignored on purpose: on a damaged tree the locations listed before the failure
  // are still read below, which exercises Read with them.
  module.ListAll(&all);
  for (const ResourceLocation& where : all) module.Read(where, &bytes);
  IconGroup group;
  std::vector<IconImage> images;
  if (LoadFirstIconGroup(module, &group)) LoadIconImages(module, group, &images);
  return a;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MalformedFile : public ::testing::TestWithParam<Case> {};

// Builds one fixture, damages it and asks the same questions through a file on disk and through
// memory; both ways must agree with each other and with the case.
TEST_P(MalformedFile, TheDamagedQueryAnswersFalse) {
  const Case& c = GetParam();
  // The first fixture is the PE32 one with its resource data in one section.
  auto fixture = ResourceFixtures::StandardFixtures().front();
  if (c.versionInfo51) {
    // One byte less than kFixedFileInfoSize. The resource already holds the encoded block, so it
    // has to be made again from the changed version before Build runs.
    fixture.version.fixedInfoLength = 51;
    fixture.resources[kVersion] = TestSupport::Pe::VersionResource(fixture.version);
  }
  Image image = TestSupport::Pe::Build(fixture.resources, fixture.options);
  c.damage(image);

  TestSupport::TempDir dir;
  const std::string path = dir.WriteFile("damaged.exe", image.bytes);
  ModuleFile fromFile, fromMemory;
  const bool opened = fromFile.Open(path.c_str());
  // Only agreement is required here, not failure: many cases damage the tree or the data, which
  // opening does not look at.
  EXPECT_EQ(opened, fromMemory.OpenMemory(image.bytes.data(), image.bytes.size()));
  const Answers file = Query(fromFile);
  const Answers memory = Query(fromMemory);
  EXPECT_EQ(file.description, memory.description);
  EXPECT_EQ(file.version, memory.version);
  // The description survives only damage confined to the version, and the version only damage
  // confined to the description; for kBoth the two expectations are false.
  EXPECT_EQ(file.description, c.fails == Fails::kVersion);
  EXPECT_EQ(file.version, c.fails == Fails::kDescription);
  FixedFileInfo info;
  // The lookup by path must come to the same answer as reading the block from an open module.
  EXPECT_EQ(ReadFixedFileInfo(path.c_str(), &info), c.fails == Fails::kDescription);
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedFile, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

TEST(MalformedFile, TenThousandRandomMutationsStayInBounds) {
  // The fixed seed makes each run produce the same mutations, so a failing round can be repeated.
  std::mt19937 random(20261219);
  const auto fixtures = ResourceFixtures::StandardFixtures();
  std::vector<Image> images;
  for (const auto& f : fixtures) images.push_back(TestSupport::Pe::Build(f.resources, f.options));
  size_t opened = 0, described = 0;
  for (int round = 0; round < 10000; ++round) {
    // The rounds take the four images in turn, 2500 rounds each, and damage a copy so that the
    // base stays sound.
    const Image& base = images[round % images.size()];
    std::string bytes = base.bytes;
    // Most damage lands in the headers and the tree, where the reader looks.
    const size_t hot = base.layout.rootDirectory + 0x300;
    // One to eight edits pile up on the same copy, so one file can be damaged in several places.
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      const size_t at = (random() % 4 ? random() % hot : random() % bytes.size());
      switch (random() % 4) {
        case 0:
          bytes[at] = static_cast<char>(random());
          break;
        case 1:
          bytes[at] ^= static_cast<char>(1u << (random() % 8));
          break;
        case 2:
          // The write covers four bytes, so it is left out when fewer remain.
          if (at + 4 <= bytes.size()) {
            // Limits for counts, offsets and lengths. As a dataField, 0x80000000 points back at
            // the root and 0x80000010 at a directory 16 bytes into the tree.
            static const uint32_t kEdges[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x80000010, 0xFFFF};
            PutLE32(bytes, at, kEdges[random() % 7]);
          }
          break;
        default:
          bytes.resize(at);
          break;
      }
      // An emptied file ends the edits, since the next position would be drawn modulo a size of
      // zero.
      if (bytes.empty()) break;
    }
    ModuleFile module;
    // A refused image is a valid outcome, so it is neither counted nor reported as a failure.
    if (!module.OpenMemory(bytes.data(), bytes.size())) continue;
    ++opened;
    if (Query(module).description) ++described;
  }
  // The mutations must leave enough files readable to reach the tree.
  RecordProperty("opened", static_cast<int>(opened));
  RecordProperty("described", static_cast<int>(described));
  // Without these floors the test could pass with nearly all images refused at the headers, and
  // the tree code would hardly run.
  EXPECT_GT(opened, 2000u);
  EXPECT_GT(described, 500u);
}

}  // namespace
}  // namespace Platform::Resources
