/*
 * Tests the skin archive singleton and the image manager that decodes pictures out of it. The
 * archives are built in memory, written below a temporary data root and opened with the program's
 * own calls; the skin archive is usually one file inside a data archive. The archive object and
 * the program path are process-wide, so the fixture resets them around each test. The image tests
 * load pictures by locale and name through CSkinResMng and check which archive path served them,
 * that a repeated request reads nothing, and that damaged pictures give no bitmap.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Engine/Program.h"
#include "Platform/Graphics/Drawing.h"
#include "SkinTestSupport.h"
#include "Tessel/GrFile.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tqx/TqxBuilder.h"
#include "UI/Skin/SkinArchive.h"
#include "UI/Skin/SkinResources.h"

namespace {

using namespace SkinTests;
using TestSupport::Tqx::BuildArchive;
using TestSupport::Tqx::BuildFile;

class SkinArchiveTest : public testing::Test {
 protected:
  void SetUp() override {
    // Open on an archive that is already open returns true and keeps it, so without this close a
    // test could go on reading the files of the one before it.
    SkinArchive::Instance().Close();
    SkinArchive::Instance().SetArchiveName(nullptr);
    InstallerProgram::Instance().SetProgramFile("C:\\Installer\\installer");
  }
  void TearDown() override {
    // The skin archive goes first, since it may be a file inside one of the data archives. The
    // loop then closes what a test left open and ends when the search returns 0.
    SkinArchive::Instance().Close();
    while (const uint32_t open = FindOpenArchive(0)) GrFileCloseArchive(open);
    InstallerProgram::Instance().SetProgramFile("");
  }
  // The installer program: a real executable, with the archive (when given)
  // appended at the next 512-byte boundary.
  void WriteProgram(const std::string& archive) {
    std::string program = TestSupport::ReadHostFile("/bin/true");
    if (!archive.empty()) {
      // Rounds up to a multiple of 512: 1000 bytes give (1000 + 511) / 512 = 2 blocks, so 1024,
      // while 1024 stays 1024. An empty archive skips this and leaves a program with no archive of
      // its own.
      program.resize((program.size() + 511) / 512 * 512, '\0');
      program += archive;
    }
    std::filesystem::create_directories(root_.Host("Installer"));
    TestSupport::WriteHostFile(root_.Host("Installer\\installer"), program);
  }
  // Writes data.tqx anew on each call, so an earlier one has to be closed first. EXPECT_TRUE is
  // used because the ASSERT macros need a function returning void. A handle the caller doesn't
  // close is closed in TearDown.
  uint32_t OpenDataArchive(const std::vector<BuildFile>& files) {
    std::filesystem::create_directories(root_.Host("Media"));
    TestSupport::WriteHostFile(root_.Host("Media\\data.tqx"), BuildArchive(files));
    uint32_t handle = 0;
    EXPECT_TRUE(GrFileOpenArchive("C:\\Media\\data.tqx", 0, 0, &handle));
    return handle;
  }
  // Opens a skin archive of the files as start-up does.
  void OpenSkin(const std::vector<BuildFile>& files) {
    const uint32_t data = OpenDataArchive({{"InstallCD\\Unpack\\SkinUpdater.tqx", BuildArchive(files)}});
    SkinArchive::Instance().SetArchiveName("SkinUpdater.tqx");
    // A failure here leaves only this helper; the calling test still runs on, with no skin open.
    ASSERT_TRUE(SkinArchive::Instance().Open(data, "InstallCD\\Unpack\\"));
  }

  TestSupport::ScopedDataRoot root_;
};

std::string FileOf(const std::string& name) {
  void* buffer = nullptr;
  uint64_t size = 0;
  if (!SkinArchive::Instance().LoadFile(name.c_str(), &buffer, &size)) return "<none>";
  std::string text(static_cast<const char*>(buffer), size);
  SkinArchive::FreeBuffer(buffer);
  return text;
}

TEST_F(SkinArchiveTest, OpensInsideTheDataArchiveUnderEitherPrefix) {
  const std::string plain = BuildArchive({{"which.txt", "plain"}});
  const std::string french = BuildArchive({{"which.txt", "french"}});
  // Nothing is appended to the program, so the fallback to its own archive can't hide a wrong
  // path.
  WriteProgram("");
  struct Row {
    const char* prefix;
    const char* expected;
  };
  for (const Row& row : {Row{"InstallCD\\Unpack\\", "plain"}, Row{"frFR\\InstallCD\\Unpack\\", "french"}}) {
    SCOPED_TRACE(row.prefix);
    SkinArchive::Instance().Close();
    const uint32_t data = OpenDataArchive(
        {{"InstallCD\\Unpack\\SkinUpdater.tqx", plain}, {"frFR\\InstallCD\\Unpack\\SkinUpdater.tqx", french}});
    SkinArchive::Instance().SetArchiveName("SkinUpdater.tqx");
    EXPECT_TRUE(SkinArchive::Instance().Open(data, row.prefix));
    EXPECT_TRUE(SkinArchive::Instance().IsOpen());
    EXPECT_EQ(SkinArchive::Instance().GetArchivePath(), std::string(row.prefix) + "SkinUpdater.tqx");
    EXPECT_EQ(FileOf("which.txt"), row.expected);
    // Open again: already open, nothing changes.
    EXPECT_TRUE(SkinArchive::Instance().Open(0, nullptr));
    EXPECT_EQ(FileOf("which.txt"), row.expected);
    // Closed here because the next row writes and opens the same file again.
    GrFileCloseArchive(data);
  }
}

// The data archive opens but lacks the skin file, so Open goes on to the program file, and the
// reported path is then the program's instead of prefix plus name.
TEST_F(SkinArchiveTest, MissingInTheDataArchiveFallsBackToTheProgramsOwnArchive) {
  WriteProgram(BuildArchive({{"which.txt", "appended"}}));
  const uint32_t data = OpenDataArchive({{"readme.txt", "x"}});
  SkinArchive::Instance().SetArchiveName("SkinUpdater.tqx");
  EXPECT_TRUE(SkinArchive::Instance().Open(data, "InstallCD\\Unpack\\"));
  EXPECT_EQ(SkinArchive::Instance().GetArchivePath(), "C:\\Installer\\installer");
  EXPECT_EQ(FileOf("which.txt"), "appended");
}

TEST_F(SkinArchiveTest, NeitherArchiveLeavesItClosed) {
  WriteProgram("");
  const uint32_t data = OpenDataArchive({{"readme.txt", "x"}});
  // A file of that name that is no archive.
  EXPECT_FALSE(SkinArchive::Instance().Open(data, "readme.txt\\"));
  EXPECT_FALSE(SkinArchive::Instance().Open(0, nullptr));
  EXPECT_FALSE(SkinArchive::Instance().IsOpen());
  EXPECT_EQ(SkinArchive::Instance().GetArchiveHandle(), 0u);
  // Starts from values that are neither null nor 0, which shows that a failing LoadFile clears
  // both outputs itself.
  void* buffer = reinterpret_cast<void*>(1);
  uint64_t size = 7;
  EXPECT_FALSE(SkinArchive::Instance().LoadFile("which.txt", &buffer, &size));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(SkinArchiveTest, ArchiveNames) {
  SkinArchive& skin = SkinArchive::Instance();
  skin.SetArchiveName("SkinUpdater.tqx");
  EXPECT_EQ(skin.GetArchiveName(), "SkinUpdater.tqx");
  skin.SetArchiveName("");
  EXPECT_EQ(skin.GetArchiveName(), "QVskin.tqx");
  skin.SetArchiveName("SkinUpdater.tqx");
  skin.SetArchiveName(nullptr);
  EXPECT_EQ(skin.GetArchiveName(), "QVskin.tqx");
  // A name that is too long is cut, not refused: 400 characters go in and 259 remain.
  skin.SetArchiveName(std::string(400, 'n').c_str());
  EXPECT_EQ(skin.GetArchiveName(), std::string(259, 'n'));
}

TEST_F(SkinArchiveTest, LocaleCodes) {
  // The first letter takes the highest byte: 'e' 0x65, 'n' 0x6E, 'U' 0x55, 'S' 0x53.
  EXPECT_EQ(MakeLocaleCode("enUS"), 0x656E5553u);
  EXPECT_EQ(LocaleCodeText(0x7A68434Eu), "zhCN");
  CSkinResMng images;
  struct Row {
    const char* text;
    uint32_t code;
  };
  // The first four characters count, so "enGBxx" equals "enGB"; a shorter text, an empty one and
  // null all give 0.
  for (const Row& row : {Row{"deDE", MakeLocaleCode("deDE")}, Row{"enGBxx", MakeLocaleCode("enGB")}, Row{"en", 0},
                         Row{"", 0}, Row{nullptr, 0}}) {
    SCOPED_TRACE(row.text ? row.text : "null");
    // No row expects this value, so a call that left the old locale in place would fail, also in
    // the rows that expect 0.
    images.SetLocale(0x11111111);
    images.SetLocaleText(row.text);
    EXPECT_EQ(images.GetLocale(), row.code);
  }
}

TEST_F(SkinArchiveTest, LoadImageCandidates) {
  WriteProgram("");
  // Each logo.bmp has its own width, so the width of the loaded bitmap tells which candidate was
  // taken. The frFR one holds PNG data under a .bmp name and loads only if the decoder goes by
  // content.
  OpenSkin({{"enUS/btn_ok_normal.jpg", MakeJpeg(8, 4, 0x0000FF)},
            {"zhCN/logo.bmp", MakeBmp(3, 2, [](int, int) { return 0x00FF00; })},
            {"zhTW/logo.bmp", MakeBmp(5, 2, [](int, int) { return 0x00FF00; })},
            {"enUS/logo.bmp", MakeBmp(7, 2, [](int, int) { return 0x00FF00; })},
            {"logo.bmp", MakeBmp(9, 2, [](int, int) { return 0x00FF00; })},
            {"frFR/logo.bmp", MakePngFile(11, 2)}});
  struct Row {
    const char* locale;
    const char* name;
    const char* path;  // "" none
    int32_t width;
  };
  // The rows fix the fallbacks: enGB goes to enUS, enCN to zhCN and enTW to zhTW. deDE goes to the
  // bare name but not to enUS, so it finds no btn_ok_normal.jpg although enUS has one.
  const std::vector<Row> rows = {
      {"enGB", "btn_ok_normal.jpg", "enUS/btn_ok_normal.jpg", 8},
      {"enUS", "btn_ok_normal.jpg", "enUS/btn_ok_normal.jpg", 8},
      {"", "btn_ok_normal.jpg", "enUS/btn_ok_normal.jpg", 8},
      {"deDE", "btn_ok_normal.jpg", "", 0},
      {"enCN", "logo.bmp", "zhCN/logo.bmp", 3},
      {"enTW", "logo.bmp", "zhTW/logo.bmp", 5},
      {"enGB", "logo.bmp", "enUS/logo.bmp", 7},
      {"deDE", "logo.bmp", "logo.bmp", 9},
      {"frFR", "logo.bmp", "frFR/logo.bmp", 11},
      {"enCN", "missing.jpg", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.locale) + " " + row.name);
    // A new manager for each row, so no cached picture of an earlier row can answer and the count
    // is this row's alone.
    CSkinResMng images;
    images.SetLocaleText(row.locale);
    const G::HBITMAP bitmap = images.LoadImage(row.name);
    if (row.path[0] == '\0') {
      EXPECT_FALSE(bitmap);
      EXPECT_EQ(images.Count(), 0u);
      continue;
    }
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(G::GetBitmapDimensions(bitmap).cx, row.width);
    // The entry is looked up by the path that supplied the picture, while its name field keeps the
    // name that was asked for.
    const SkinImageEntry* entry = images.Find(row.path);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->bitmap, bitmap);
    EXPECT_EQ(entry->name, row.name);
    EXPECT_EQ(images.Count(), 1u);
  }
}

TEST_F(SkinArchiveTest, CachedUntilReleased) {
  WriteProgram("");
  OpenSkin({{"enUS/main_backgnd.jpg", MakeJpeg(16, 16, 0x203040)}});
  // Later counts are compared with this one, as bitmaps from elsewhere may be alive.
  const size_t bitmapsBefore = G::LiveObjectCount(G::ObjectKind::Bitmap);
  {
    CSkinResMng images;
    images.SetLocaleText("enUS");
    const uint64_t loads = SkinArchive::Instance().LoadCount();
    const G::HBITMAP first = images.LoadImage("main_backgnd.jpg");
    ASSERT_TRUE(first);
    const uint64_t afterFirst = SkinArchive::Instance().LoadCount();
    EXPECT_GT(afterFirst, loads);
    EXPECT_EQ(images.LoadImage("main_backgnd.jpg"), first);
    EXPECT_EQ(SkinArchive::Instance().LoadCount(), afterFirst) << "the second request read the archive";
    EXPECT_EQ(G::LiveObjectCount(G::ObjectKind::Bitmap), bitmapsBefore + 1);

    images.ReleaseAll();
    EXPECT_EQ(G::LiveObjectCount(G::ObjectKind::Bitmap), bitmapsBefore);
    EXPECT_EQ(images.Find("enUS/main_backgnd.jpg"), nullptr);
    const G::HBITMAP again = images.LoadImage("main_backgnd.jpg");
    ASSERT_TRUE(again);
    EXPECT_NE(again, first);
    EXPECT_GT(SkinArchive::Instance().LoadCount(), afterFirst);
  }
  {
    // Through the second candidate: asking again reads nothing, not even
    // the first candidate that was missing.
    CSkinResMng images;
    images.SetLocaleText("enGB");
    const G::HBITMAP first = images.LoadImage("main_backgnd.jpg");
    ASSERT_TRUE(first);
    const uint64_t afterFirst = SkinArchive::Instance().LoadCount();
    EXPECT_EQ(images.LoadImage("main_backgnd.jpg"), first);
    EXPECT_EQ(SkinArchive::Instance().LoadCount(), afterFirst) << "the second request read the archive";
    EXPECT_EQ(images.Count(), 1u);
  }
  // The manager's end releases what it still holds.
  EXPECT_EQ(G::LiveObjectCount(G::ObjectKind::Bitmap), bitmapsBefore);
}

TEST_F(SkinArchiveTest, HostileImagesGiveNoBitmap) {
  WriteProgram("");
  std::string jpeg = MakeJpeg(64, 64, 0x123456);
  std::string random(4096, '\0');
  uint32_t state = 12345;
  for (char& c : random) {
    state = state * 1103515245 + 12345;
    // Takes the top byte, because the low bits of such a generator repeat after short periods. The
    // fixed seed gives the same bytes on each run.
    c = static_cast<char>(state >> 24);
  }
  // huge.bmp declares 65536 x 65536 pixels, which is 2^32 and becomes 0 in 32-bit arithmetic.
  OpenSkin({{"truncated.jpg", jpeg.substr(0, jpeg.size() / 2)},
            {"huge.bmp", DeclaredBmp(65536, 65536)},
            {"random.jpg", random},
            {"empty.bmp", ""},
            {"fine.jpg", jpeg}});
  CSkinResMng images;
  // With deDE the bare name is a candidate, and these files are stored without a locale folder.
  images.SetLocaleText("deDE");
  for (const char* name : {"truncated.jpg", "huge.bmp", "random.jpg", "empty.bmp"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(images.LoadImage(name));
  }
  EXPECT_EQ(images.Count(), 0u);
  // The uncut JPEG loads, so the refusals above come from the damage and not from the archive or
  // the locale.
  EXPECT_TRUE(images.LoadImage("fine.jpg"));
  EXPECT_FALSE(DecodePicture(nullptr, 0));
}

}  // namespace
