/*
 * Builds executable images from fixture descriptions and checks that the module reader, the
 * version decoder and the icon loaders give back what was put in. The parameterized suite opens
 * one in-memory image per standard fixture and asks it for versions, named and numbered resources,
 * icons and the full listing. The plain tests below it build images, files or version blocks of
 * their own for cases the fixtures don't cover. Tests that go by path write host files under a
 * scoped data root and open them by Windows-form names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/SystemInfo.h"
#include "Fixtures.h"
#include "Platform/Resources/Icons.h"
#include "Platform/Resources/ModuleResources.h"
#include "Platform/Resources/VersionInfo.h"
#include "TestSupport/TempDir.h"

namespace Platform::Resources {
namespace {

using ResourceFixtures::Fixture;
using TestSupport::Pe::Key;

// Copies by range, not up to a terminator, so zero bytes inside a resource take part in the
// comparison.
std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

const ResourceName kDescription = ResourceName::Text("DAVEDADOVADADIZE");

// The built image is a member rather than a local of SetUp, so the bytes handed to OpenMemory stay
// alive for the whole test. Being declared before the module, it is also destroyed after it.
class StandardFixtureTest : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    image_ = TestSupport::Pe::Build(GetParam().resources, GetParam().options);
    // A fatal failure here makes googletest skip the test body, so the tests can count on an open
    // module.
    ASSERT_TRUE(module_.OpenMemory(image_.bytes.data(), image_.bytes.size()));
  }
  TestSupport::Pe::Image image_;
  ModuleFile module_;
};

TEST_P(StandardFixtureTest, HeadersAndVersions) {
  EXPECT_EQ(module_.IsPe32Plus(), GetParam().options.pe32Plus);
  // 0x8664 is the PE machine number for x64 and 0x014C the one for 32-bit x86.
  EXPECT_EQ(module_.Machine(), GetParam().options.pe32Plus ? 0x8664 : 0x014C);
  EXPECT_TRUE(module_.HasResources());
  std::vector<uint8_t> block;
  ASSERT_TRUE(ReadVersionBlock(module_, &block));
  FixedFileInfo info;
  ASSERT_TRUE(DecodeFixedFileInfo(block.data(), block.size(), &info));
  const auto& v = GetParam().version;
  EXPECT_EQ(info.signature, kFixedFileInfoSignature);
  // Each 32-bit half packs two 16-bit parts, the first in the high word: 1.2 becomes 0x00010002.
  EXPECT_EQ(info.fileVersionMS, (uint32_t{v.file[0]} << 16) | v.file[1]);
  EXPECT_EQ(info.fileVersionLS, (uint32_t{v.file[2]} << 16) | v.file[3]);
  EXPECT_EQ(info.productVersionMS, (uint32_t{v.product[0]} << 16) | v.product[1]);
  EXPECT_EQ(info.productVersionLS, (uint32_t{v.product[2]} << 16) | v.product[3]);
}

TEST_P(StandardFixtureTest, NamedResourcePrefersNeutralThenExactLanguages) {
  std::vector<uint8_t> bytes;
  // No language is given here. The neutral text must win although German and US English entries
  // exist under the same type and name.
  ASSERT_TRUE(module_.Load(kDescription, kDescription, &bytes));
  EXPECT_EQ(Text(bytes), ResourceFixtures::DescriptionText("neutral"));
  for (auto [language, text] : {std::pair{0x0407, "deDE"}, std::pair{0x0409, "enUS"}, std::pair{0, "neutral"}}) {
    ResourceLocation where;
    ASSERT_TRUE(module_.FindExact(kDescription, kDescription, static_cast<uint16_t>(language), &where)) << language;
    EXPECT_EQ(where.language, language);
    ASSERT_TRUE(module_.Read(where, &bytes));
    EXPECT_EQ(Text(bytes), ResourceFixtures::DescriptionText(text));
  }
  ResourceLocation where;
  // Japanese (0x0411) is not in the tree. An exact search must fail rather than fall back to the
  // neutral entry that Load would give.
  EXPECT_FALSE(module_.FindExact(kDescription, kDescription, 0x0411, &where));
}

TEST_P(StandardFixtureTest, NamesCompareCaseBlindNumbersExactly) {
  std::vector<uint8_t> bytes;
  // Differs from the stored name in letter case alone; it is tried once as the type and once as
  // the name.
  const ResourceName mixed = ResourceName::Text("davedadOvadadize");
  EXPECT_TRUE(module_.Load(mixed, kDescription, &bytes));
  EXPECT_TRUE(module_.Load(kDescription, mixed, &bytes));
  EXPECT_TRUE(module_.Load(ResourceName::Number(10), ResourceName::Text("notes"), &bytes));
  EXPECT_EQ(Text(bytes), "plain text");
  ASSERT_TRUE(module_.Load(ResourceName::Number(10), ResourceName::Number(7), &bytes));
  // The length is given because the data holds a zero byte: built from the bare literal, the
  // string would stop after three bytes.
  EXPECT_EQ(Text(bytes), std::string("\x01\x02\x03\x00\x04", 5));
  // A number never matches a text spelling it, nor a text a number.
  EXPECT_FALSE(module_.Load(ResourceName::Number(10), ResourceName::Text("7"), &bytes));
  // The "#10" spelling is plain text too: it does not reach type 10, although resource 7 exists
  // there, as loaded above.
  EXPECT_FALSE(module_.Load(ResourceName::Text("#10"), ResourceName::Number(7), &bytes));
  // One letter short of the stored name, so a prefix must not count as a match.
  EXPECT_FALSE(module_.Load(ResourceName::Text("DAVEDADOVADADIZ"), kDescription, &bytes));
}

TEST_P(StandardFixtureTest, ReadRespectsTheCallersLimit) {
  ResourceLocation where;
  ASSERT_TRUE(module_.Find(ResourceName::Number(10), ResourceName::Text("Notes"), &where));
  // The ten bytes of "plain text", the size the limits below are set around.
  EXPECT_EQ(where.size, 10u);
  EXPECT_EQ(where.codePage, 0u);
  std::vector<uint8_t> bytes;
  // The limit is inclusive: ten bytes are refused at 9 and read at 10.
  EXPECT_FALSE(module_.Read(where, &bytes, 9));
  EXPECT_TRUE(module_.Read(where, &bytes, 10));
}

TEST_P(StandardFixtureTest, IconGroupsAndImagesById) {
  IconGroup group;
  ResourceName name;
  // Named entries come first in a sorted tree.
  ASSERT_TRUE(LoadFirstIconGroup(module_, &group, &name));
  EXPECT_EQ(name.ToString(), "SECOND");
  ASSERT_EQ(group.entries.size(), 1u);
  EXPECT_EQ(group.entries[0].width, 48);
  // The group still holds the single entry of SECOND from the load above. Finding two entries
  // afterwards shows that loading replaces the old ones instead of adding to them.
  ASSERT_TRUE(LoadIconGroup(module_, ResourceName::Number(101), &group));
  EXPECT_EQ(group.type, 1);
  ASSERT_EQ(group.entries.size(), 2u);
  EXPECT_EQ(group.entries[1].id, 2);
  EXPECT_EQ(group.entries[1].bitCount, 32);
  std::vector<IconImage> images;
  // Images come back in the order of the group's entries, which is why images[1] can be held
  // against entries[1] below.
  ASSERT_TRUE(LoadIconImages(module_, group, &images));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(Text(images[0].data), TestSupport::Pe::IconDib(16, 16, 0xFF112233));
  EXPECT_EQ(images[1].data.size(), group.entries[1].bytesInRes);
  std::vector<uint8_t> bytes;
  // No icon image has the id 99, so the load by id must fail.
  EXPECT_FALSE(LoadIconImage(module_, 99, &bytes));
}

// Compares every fixture resource with every listed location. A pair counts when type, name and
// language all agree, and its bytes must then agree as well. The final count falls short if the
// listing holds an entry that belongs to no fixture resource, which equal sizes alone would not
// show.
TEST_P(StandardFixtureTest, ListAllGivesEveryResourceOnce) {
  std::vector<ResourceLocation> all;
  ASSERT_TRUE(module_.ListAll(&all));
  ASSERT_EQ(all.size(), GetParam().resources.size());
  size_t matched = 0;
  for (const auto& r : GetParam().resources) {
    for (const ResourceLocation& l : all) {
      // Turns the image builder's key into the reader's own name type, keeping text and number
      // apart, so that Matches can compare them.
      const auto key = [](const Key& k) {
        return k.IsName() ? ResourceName::Text(std::u16string(k.name)) : ResourceName::Number(k.id);
      };
      if (l.type.Matches(key(r.type)) && l.name.Matches(key(r.name)) && l.language == r.language) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(module_.Read(l, &bytes));
        EXPECT_EQ(Text(bytes), r.data);
        ++matched;
      }
    }
  }
  EXPECT_EQ(matched, all.size());
}

// The labels become part of the test names, so googletest needs them to be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Fixtures, StandardFixtureTest, ::testing::ValuesIn(ResourceFixtures::StandardFixtures()),
                         [](const auto& info) { return info.param.label; });

// Two entries differ only in language and neither is neutral, so Load has to take the first one in
// the tree. They are given as 0x0409, then 0x0407. Sorting puts 0x0407 first and gives "de";
// unsorted, the given order stays and gives "us".
TEST(ModuleFile, FirstLanguageFollowsTheTreeWhenNoneIsNeutral) {
  using namespace TestSupport::Pe;
  const Key d = Key::Name("DAVEDADOVADADIZE");
  for (bool sorted : {true, false}) {
    Options options;
    options.sortEntries = sorted;
    const Image image = Build({Resource{d, d, 0x0409, "us", 0}, Resource{d, d, 0x0407, "de", 0}}, options);
    ModuleFile module;
    ASSERT_TRUE(module.OpenMemory(image.bytes.data(), image.bytes.size()));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(module.Load(kDescription, kDescription, &bytes));
    EXPECT_EQ(Text(bytes), sorted ? "de" : "us");
  }
}

// Having no resources is no error for the listing, which succeeds with nothing in it, while a load
// of one particular resource fails.
TEST(ModuleFile, FileWithoutResources) {
  const TestSupport::Pe::Image image = TestSupport::Pe::Build({});
  ModuleFile module;
  ASSERT_TRUE(module.OpenMemory(image.bytes.data(), image.bytes.size()));
  std::vector<uint8_t> bytes;
  std::vector<ResourceLocation> all;
  EXPECT_FALSE(module.Load(kDescription, kDescription, &bytes));
  EXPECT_FALSE(ReadVersionBlock(module, &bytes));
  EXPECT_TRUE(module.ListAll(&all));
  EXPECT_TRUE(all.empty());
}

// The file is written under one spelling and opened under others, with drive C: leading to the
// scoped data root.
TEST(ModuleFile, OpensWindowsFormPathsCaseBlind) {
  TestSupport::ScopedDataRoot root;
  const auto fixture = ResourceFixtures::StandardFixtures().front();
  TestSupport::WriteHostFile(root.Host("Games/Velmora II/Velmora II.exe"),
                             TestSupport::Pe::Build(fixture.resources, fixture.options).bytes);
  ModuleFile module;
  ASSERT_TRUE(module.Open("C:\\GAMES\\velmora ii\\VELMORA II.EXE"));
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(module.Load(kDescription, kDescription, &bytes));
  EXPECT_EQ(module.FileSize(), TestSupport::ReadHostFile(root.Host("Games/Velmora II/Velmora II.exe")).size());

  FixedFileInfo info;
  ASSERT_TRUE(ReadFixedFileInfo("C:\\Games\\Velmora II\\Velmora II.exe", &info));
  // The first standard fixture has file version 1.2 in its upper half.
  EXPECT_EQ(info.fileVersionMS, 0x00010002u);
  EXPECT_FALSE(ReadFixedFileInfo("C:\\Games\\Velmora II\\missing.exe", &info));
  EXPECT_FALSE(module.Open("C:\\Games\\Velmora II"));  // a folder
  // The module was open on the executable before the failed call. A failed Open leaves it closed
  // and does not keep the earlier file.
  EXPECT_FALSE(module.IsOpen());
}

TEST(ModuleFile, OtherFileKindsAreNoModules) {
  TestSupport::ScopedDataRoot root;
  // The literal is split after \x7f because E is a hex digit: written together, the escape would
  // take it in as well.
  TestSupport::WriteHostFile(root.Host("elf"), std::string("\x7f"
                                                           "ELF\x02\x01\x01",
                                                           7) +
                                                   std::string(200, '\0'));
  // The 200 zero bytes make the file long enough to hold the e_lfanew field at offset 60, so it is
  // the missing "PE" that is tested and not a short file.
  TestSupport::WriteHostFile(root.Host("dos.exe"), "MZ" + std::string(200, '\0'));  // e_lfanew 0: no "PE"
  TestSupport::WriteHostFile(root.Host("empty"), "");
  ModuleFile module;
  for (const char* path : {"C:\\elf", "C:\\dos.exe", "C:\\empty"}) {
    EXPECT_FALSE(module.Open(path)) << path;
    FixedFileInfo info;
    EXPECT_FALSE(ReadFixedFileInfo(path, &info)) << path;
  }
}

// For the path of the running program, ReadFixedFileInfo answers from GetProgramVersion without
// opening the file as a module. The test therefore compares with those numbers and needs no
// version resource in the test binary.
TEST(ProgramVersion, TheRunningProgramAnswersItsCompiledInVersion) {
  char self[Corvane::kFilePathBufferSize];
  ASSERT_TRUE(Corvane::Path::GetModuleFile(self, sizeof self));
  EXPECT_TRUE(IsRunningProgramFile(self));
  FixedFileInfo info;
  ASSERT_TRUE(ReadFixedFileInfo(self, &info));
  const ProgramVersion v = GetProgramVersion();
  EXPECT_EQ(info.fileVersionMS, (uint32_t{v.major} << 16) | v.minor);
  EXPECT_EQ(info.fileVersionLS, (uint32_t{v.release} << 16) | v.build);
  EXPECT_EQ(info.productVersionLS, info.fileVersionLS);

  // Another spelling of the same path still names it; another file does not.
  std::string lower(self);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII path bytes.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(IsRunningProgramFile(lower.c_str()));
  TestSupport::TempDir dir;
  const std::string other = dir.WriteFile("copy", "x");
  EXPECT_FALSE(IsRunningProgramFile(other.c_str()));
  EXPECT_FALSE(IsRunningProgramFile(""));
  EXPECT_FALSE(IsRunningProgramFile(nullptr));
}

// The fixed info is 13 words of 4 bytes, 52 in all. A value of 52 decodes, 51 is one byte short, 0
// means no value, and 60 is longer than needed.
TEST(VersionBlock, RootValueMustHoldAWholeFixedInfo) {
  struct Case {
    uint16_t length;
    bool decodes;
  };
  for (Case c : {Case{52, true}, Case{51, false}, Case{0, false}, Case{60, true}}) {
    TestSupport::Pe::VersionInfo info;
    info.fixedInfoLength = c.length;
    std::string block = TestSupport::Pe::VersionBlock(info);
    if (c.length > 52) {
      // A longer root value (as some tools write) is still read from its start.
      block = TestSupport::Pe::VersionBlock(TestSupport::Pe::VersionInfo{});
      // Offset 2 is wValueLength. Only that word changes; the block's own length stays, so the 60
      // bytes must still fit behind the key.
      TestSupport::Pe::PutLE16(block, 2, c.length);
    }
    FixedFileInfo out;
    EXPECT_EQ(DecodeFixedFileInfo(reinterpret_cast<const uint8_t*>(block.data()), block.size(), &out), c.decodes)
        << c.length;
  }
}

// Each block breaks one rule of QueryVersionRoot, starting from a block that is first shown to
// decode, so a refusal comes from the change made and not from the starting data.
TEST(VersionBlock, LengthsOutsideTheBlockAreRefused) {
  const std::string good = TestSupport::Pe::VersionBlock(TestSupport::Pe::VersionInfo{});
  FixedFileInfo out;
  auto decode = [&](const std::string& b) {
    return DecodeFixedFileInfo(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &out);
  };
  ASSERT_TRUE(decode(good));
  std::string longer = good;
  TestSupport::Pe::PutLE16(longer, 0, static_cast<uint16_t>(good.size() + 1));  // wLength past the resource
  EXPECT_FALSE(decode(longer));
  std::string valueTooLong = good;
  // The value starts behind the header and key, so a value as long as the whole block cannot fit.
  TestSupport::Pe::PutLE16(valueTooLong, 2, static_cast<uint16_t>(good.size()));
  EXPECT_FALSE(decode(valueTooLong));
  // Six header bytes and 46 letters make 52 bytes. Read as 16-bit units from offset 6, none of
  // them is zero, so no end of the key is found.
  std::string noTerminator(good.substr(0, 6));
  noTerminator += std::string(46, 'A');  // key runs to the end of the block
  TestSupport::Pe::PutLE16(noTerminator, 0, static_cast<uint16_t>(noTerminator.size()));
  EXPECT_FALSE(decode(noTerminator));
  // Five bytes are less than the 6-byte header.
  EXPECT_FALSE(decode(good.substr(0, 5)));
  // The length word still names the full block, which is more than the 80 bytes passed in.
  EXPECT_FALSE(decode(good.substr(0, 80)));
}

}  // namespace
}  // namespace Platform::Resources
