/*
 * Tests where the installer's window icons come from: the first icon group of a program file, the
 * system's application icon when there is none, and the icon drawn in code for the running
 * program. Program files with known solid colours are built in a temporary data root, so one pixel
 * is enough to tell which picture was chosen. The application object is shared by the whole
 * process, so the fixture resets it around each test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Corvane/Sys/SystemInfo.h"
#include "Engine/StartupValues.h"
#include "Platform/Graphics/Icons.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Resources.h"
#include "TestSupport/Pe/PeBuilder.h"
#include "TestSupport/TempDir.h"
#include "UI/Main/InstallerApp.h"
#include "UI/Main/InstallerWindow.h"

namespace W = Platform::Window;
namespace G = Platform::Graphics;
namespace Pe = TestSupport::Pe;

namespace {

class InstallerIconsTest : public ::testing::Test {
 protected:
  // Icons kept from an earlier test would otherwise be returned in place of this test's own.
  void SetUp() override { InstallerApp::Instance().Reset(); }
  void TearDown() override {
    StartupValues::Instance().Reset();
    InstallerApp::Instance().Reset();
  }

  // Writes the file below the temporary root and returns the drive path under which the
  // installer's code finds it.
  std::string WriteProgram(const std::string& name, const std::vector<Pe::Resource>& resources) {
    TestSupport::WriteHostFile(root_.Host(name), Pe::Build(resources).bytes);
    return "C:\\" + name;
  }
  // Gives 0 when the icon cannot be read, which no expected colour equals, as they all have full
  // alpha.
  static G::Pixel FirstPixel(W::HICON icon, G::SIZE* size) {
    std::vector<G::Pixel> pixels;
    if (!G::ReadIconPixels(icon, &pixels, size) || pixels.empty()) return 0;
    return pixels[0];
  }
  static std::string ProgramPath() {
    char path[4096];
    return Corvane::Path::GetModuleFile(path, sizeof path) ? std::string(path) : std::string();
  }

  TestSupport::ScopedDataRoot root_;
};

TEST_F(InstallerIconsTest, ProgramFileWithAnIconGroupGivesItsTwoSizes) {
  std::vector<Pe::Resource> resources;
  Pe::AddIconGroup(resources, Pe::Key::Id(1),
                   {Pe::Icon{1, 16, 16, 0xFF102030, {}}, Pe::Icon{2, 32, 32, 0xFF405060, {}}});
  // A second group in plain red: if it were picked over the first, the colour checks would show
  // it.
  Pe::AddIconGroup(resources, Pe::Key::Id(2), {Pe::Icon{3, 32, 32, 0xFFFF0000, {}}});
  const InstallerIcons icons = InstallerWindow::LoadIcons(WriteProgram("Installer.exe", resources));
  G::SIZE size;
  EXPECT_EQ(FirstPixel(icons.large, &size), 0xFF405060u);
  EXPECT_EQ(size, (G::SIZE{32, 32}));
  EXPECT_EQ(FirstPixel(icons.small, &size), 0xFF102030u);
  EXPECT_EQ(size, (G::SIZE{16, 16}));
  // Rules out the fallback, which would also give two valid icons.
  EXPECT_NE(icons.large, W::LoadSystemIcon(W::IDI_APPLICATION));
}

TEST_F(InstallerIconsTest, WithoutIconsBothAreTheSystemApplicationIcon) {
  const W::HICON system = W::LoadSystemIcon(W::IDI_APPLICATION);
  // Without this a null system icon would equal a null result, and the cases below would pass for
  // nothing.
  ASSERT_TRUE(system);
  TestSupport::WriteHostFile(root_.Host("notes.txt"), "no program headers here");
  // Creates the folder for the folder case, so that the path exists but is not a file.
  TestSupport::WriteHostFile(root_.Host("Folder/inner.txt"), "x");
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"program without icon groups", WriteProgram("plain.exe", {Pe::VersionResource({})})},
      {"not a program file", "C:\\notes.txt"},
      {"missing path", "C:\\missing\\Installer.exe"},
      {"a folder", "C:\\Folder"},
      {"empty path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InstallerIcons icons = InstallerWindow::LoadIcons(c.path);
    EXPECT_EQ(icons.large, system);
    EXPECT_EQ(icons.small, system);
  }
}

TEST_F(InstallerIconsTest, TheInstallersOwnProgramFileGivesItsApplicationIcon) {
  const std::string self = ProgramPath();
  ASSERT_FALSE(self.empty());
  const InstallerIcons icons = InstallerWindow::LoadIcons(self);
  EXPECT_NE(icons.large, W::LoadSystemIcon(W::IDI_APPLICATION));
  std::vector<G::Pixel> pixels;
  G::SIZE size;
  ASSERT_TRUE(G::ReadIconPixels(icons.large, &pixels, &size));
  ASSERT_EQ(size, (G::SIZE{32, 32}));
  // The tile's cut corner is clear, its edge blue.
  EXPECT_EQ(pixels[0] >> 24, 0u);
  // Row 10, column 4 at size 32: below the cut corner, left of the shaft (columns 14 to 18) and
  // above the tray (from row 26), so it shows the plain tile.
  EXPECT_EQ(pixels[10 * 32 + 4], 0xFF1F4E9Au);
  // The small icon is drawn at its own size, not scaled from the large one by the test.
  ASSERT_TRUE(G::ReadIconPixels(icons.small, &pixels, &size));
  EXPECT_EQ(size, (G::SIZE{16, 16}));
  EXPECT_EQ(W::FirstIconResource(), kApplicationIconId);
}

TEST_F(InstallerIconsTest, TheApplicationKeepsTheIconsOfItsFirstCall) {
  std::vector<Pe::Resource> resources;
  Pe::AddIconGroup(resources, Pe::Key::Id(1), {Pe::Icon{1, 32, 32, 0xFF405060, {}}});
  StartupValues::Instance().SetBootstrapExe(WriteProgram("Installer.exe", resources));
  InstallerApp& app = InstallerApp::Instance();
  // A copy, not a reference, so the handles can still be compared after the application's own
  // record changes.
  const InstallerIcons first = app.GetIcons();
  G::SIZE size;
  EXPECT_EQ(FirstPixel(first.large, &size), 0xFF405060u);
  StartupValues::Instance().SetBootstrapExe("C:\\missing.exe");
  // The program file now named does not exist, so the same handle proves that the icons were not
  // loaded again.
  EXPECT_EQ(app.GetIcons().large, first.large);
  EXPECT_EQ(InstallerWindow::GetIcons().small, first.small);
  // Made again after a reset, from the program file named now.
  app.Reset();
  EXPECT_EQ(app.GetIcons().large, W::LoadSystemIcon(W::IDI_APPLICATION));
}

}  // namespace
