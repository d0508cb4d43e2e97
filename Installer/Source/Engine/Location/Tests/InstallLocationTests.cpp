/*
 * Runs the location functions against a temporary folder that stands for drive C, with faked
 * system services and a file layer that answers free-space queries. LocationTest resets the
 * process-wide product data, localized texts and cached game-data count around each test, since a
 * value left by one test would change the next. Paths given to its helpers are relative to the
 * drive, while the functions under test get full "C:\" paths.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "Corvane/Sys/FileStack.h"
#include "Engine/InstallLocation.h"
#include "Engine/SymbolTable.h"
#include "Engine/SystemServices.h"
#include "TestSupport/FileLayers/FileLayers.h"
#include "TestSupport/TempDir.h"

namespace {

// Settings values and the Program Files folder as a test decides them; the
// keys and value names asked for are recorded.
class FakeSystem : public SystemServices {
 public:
  std::map<std::pair<std::string, std::string>, std::string> settings;
  std::vector<std::pair<std::string, std::string>> asked;
  uint32_t lastFlags = 0;
  std::string GetProgramFilesFolder() override { return "C:\\Program Files"; }
  bool LoadSettingsString(std::string_view key, std::string_view value, uint32_t flags, std::string* text) override {
    asked.emplace_back(std::string(key), std::string(value));
    lastFlags = flags;
    const auto it = settings.find({std::string(key), std::string(value)});
    // The caller's text is left alone when the setting is missing, and the query has been recorded
    // by then.
    if (it == settings.end()) return false;
    *text = it->second;
    return true;
  }
};

// Answers free-space queries with a fixed figure and records the path asked.
class FreeSpaceLayer : public TestSupport::ScopedFileLayer {
 public:
  explicit FreeSpaceLayer(uint64_t bytes) : ScopedFileLayer(&kTemplate), bytes_(bytes) {}
  std::string asked;

  // Serves every slot of the layer and picks out the free-space query by its operation; other
  // requests go on to the next layer, so folder checks still see the real test tree.
  static bool Slot(Corvane::FileStackLayer* layer, Corvane::FileRequest* request) {
    auto* self = static_cast<FreeSpaceLayer*>(Owner(layer));
    if (self && request->operation == Corvane::kFileOpGetFreeSpace) {
      self->asked = request->path ? request->path : "";
      // The free space goes back to the caller in the position field.
      request->position = static_cast<int64_t>(self->bytes_);
      return true;
    }
    return Corvane::FileStack::PassThrough(layer, request);
  }
  static const Corvane::FileStackLayer kTemplate;

 private:
  uint64_t bytes_;
};

// Built at compile time, since the layer table is a constant. Its identity is the address of the
// finished template, which may be taken before the object is defined.
constexpr Corvane::FileStackLayer MakeFreeSpaceTemplate() {
  Corvane::FileStackLayer layer{};
  layer.identity = &FreeSpaceLayer::kTemplate;
  for (auto& slot : layer.slots) slot = &FreeSpaceLayer::Slot;
  return layer;
}
// With constinit the table is ready before any dynamic initialization runs, so its use cannot
// depend on the order of source files.
constinit const Corvane::FileStackLayer FreeSpaceLayer::kTemplate = MakeFreeSpaceTemplate();

class LocationTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterSystemServices(&system_);
    InstallerProductData::Instance().Clear();
    InstallerLocalization& texts = InstallerLocalization::Instance();
    texts.Clear();
    // The expected messages below contain sizes in these two formats.
    texts.SetLoaded("%.1fMB", "%.1f MB");
    texts.SetLoaded("%.1fGB", "%.1f GB");
    // The text uses the third argument before the second, because CheckDiskSpace passes the free
    // size ahead of the needed one.
    texts.SetLoaded("DiskFull%s%s%s", "%s needs %3$s but only %2$s are free.");
    ExistingGameData::Instance().Reset();
  }
  void TearDown() override {
    // Unregistered here because system_ is destroyed with the fixture, and the global pointer
    // would otherwise outlive it.
    RegisterSystemServices(nullptr);
    InstallerProductData::Instance().Clear();
    InstallerLocalization::Instance().Clear();
    ExistingGameData::Instance().Reset();
  }
  void Write(const std::string& relative, const std::string& contents = "x") {
    TestSupport::WriteHostFile(root_.Host(relative), contents);
  }
  void MakeFolder(const std::string& relative) { std::filesystem::create_directories(root_.Host(relative)); }
  bool Exists(const std::string& relative) {
    std::error_code ec;
    // symlink_status looks at a link itself and not at its target, so a link counts as present
    // even if the target is gone.
    return std::filesystem::symlink_status(root_.Host(relative), ec).type() != std::filesystem::file_type::not_found;
  }

  TestSupport::ScopedDataRoot root_;
  FakeSystem system_;
};

TEST_F(LocationTest, DefaultInstallLocation) {
  InstallerProductData& data = InstallerProductData::Instance();
  EXPECT_EQ(GetDefaultInstallLocation(), "C:\\Program Files\\");
  data.SetLoaded("AppendToInstallLocation", "Corvane/Game");
  EXPECT_EQ(GetDefaultInstallLocation(), "C:\\Program Files\\Corvane\\Game\\");
  // Replaces only the base; the appended part set above still applies.
  data.SetLoaded("Win32_BaseInstallLocation", "D:\\Games\\");
  EXPECT_EQ(GetBaseInstallLocation(), "D:\\Games\\");
  EXPECT_EQ(GetDefaultInstallLocation(), "D:\\Games\\Corvane\\Game\\");
  EXPECT_EQ(GetCurrentPlatform(), 1u);
}

TEST_F(LocationTest, RegistryLocations) {
  MakeFolder("Games\\Old");
  Write("Games\\Old\\game.exe");
  // Forward slashes and a missing trailing separator, so the expected results show both being put
  // right.
  system_.settings[{"Product", "InstallPath"}] = "C:/Games/Old";
  system_.settings[{"Product", "Exe"}] = "C:\\Games\\Old\\game.exe";
  system_.settings[{"Product", "Gone"}] = "C:\\Games\\Removed";
  system_.settings[{"Product", ""}] = "C:\\Games\\Old\\";
  system_.settings[{"Product\\", ""}] = "C:\\Games\\Old";
  // A value one byte too long for a path, whose first 259 bytes name an
  // existing folder: absent, never cut into that folder.
  const std::string folder259 = "C:\\Games\\Old\\" + std::string(259 - 13, 'a');
  // The prefix "C:\Games\Old\" has 13 characters, so 246 more make exactly 259. Dropping the first
  // 3 gives the path relative to the drive.
  MakeFolder(folder259.substr(3));
  system_.settings[{"Product", "Long"}] = folder259 + "b";
  system_.settings[{"Product", "Fits"}] = folder259;
  const struct {
    const char* location;
    std::string key, value;
    std::string result;
  } rows[] = {
      {"Product\\InstallPath", "Product", "InstallPath", "C:\\Games\\Old\\"},
      {"Product/Exe", "Product", "Exe", "C:\\Games\\Old\\game.exe"},
      {"Product\\Gone", "Product", "Gone", ""},
      {"Product\\Missing", "Product", "Missing", ""},
      {"Product", "Product", "", "C:\\Games\\Old\\"},
      {"Product\\", "Product\\", "", "C:\\Games\\Old\\"},
      {"Product\\Long", "Product", "Long", ""},
      {"Product\\Fits", "Product", "Fits", folder259 + "\\"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.location);
    system_.asked.clear();
    // The flags value 4 has no effect on the fake; it is only checked to arrive unchanged.
    EXPECT_EQ(ReadRegistryLocation(row.location, 4), row.result);
    // One query per lookup: a location is split in one way and no second reading is tried.
    ASSERT_EQ(system_.asked.size(), 1u);
    EXPECT_EQ(system_.asked[0].first, row.key);
    EXPECT_EQ(system_.asked[0].second, row.value);
    EXPECT_EQ(system_.lastFlags, 4u);
  }
}

TEST_F(LocationTest, DiskSpaceOfTheNearestExistingFolder) {
  MakeFolder("Games");
  const struct {
    const char* path;
    const char* measured;
  } rows[] = {
      {"C:\\Games\\New\\Deeper\\", "C:\\Games\\"},
      {"C:/Games/New/file.bin", "C:\\Games\\"},
      {"C:\\Games", "C:\\Games"},
      {"C:\\Nothing\\Here", "C:\\"},
      {"Q:\\Unmapped\\x", "Q:\\"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // A new layer for each row, so the recorded path cannot come from the row before.
    FreeSpaceLayer layer(5000000);
    // Needing exactly the free amount succeeds, and one byte more fails. Both sizes then round to
    // 5.0 MB in the message.
    EXPECT_EQ(CheckDiskSpace(row.path, "{DiskFull%s%s%s}", "Game", 5000000), InstallerStatus::Success());
    EXPECT_EQ(layer.asked, row.measured);
    EXPECT_EQ(CheckDiskSpace(row.path, "{DiskFull%s%s%s}", "Game", 5000001),
              InstallerStatus::Error("Game needs 5.0 MB but only 5.0 MB are free."));
  }
  FreeSpaceLayer layer(1500000000);
  // Sizes count in powers of ten: 1500000000 bytes read as 1.5 GB, where 1024-based units would
  // give 1.4.
  EXPECT_EQ(CheckDiskSpace("C:\\Games", "{DiskFull%s%s%s}", "Game", 2500000000u),
            InstallerStatus::Error("Game needs 2.5 GB but only 1.5 GB are free."));
}

TEST_F(LocationTest, ExistingFolderPrefix) {
  MakeFolder("A\\B");
  // A shortened prefix keeps its separator, while a path that exists as a whole comes back
  // unchanged.
  EXPECT_EQ(GetExistingFolderPrefix("C:\\A\\B\\C\\D"), "C:\\A\\B\\");
  EXPECT_EQ(GetExistingFolderPrefix("C:\\A\\B"), "C:\\A\\B");
  // Cuts are made at separators only, so an existing "C:\A" would not be taken for a parent of
  // "C:\AB".
  EXPECT_EQ(GetExistingFolderPrefix("C:\\AB\\x"), "C:\\");
  EXPECT_EQ(GetExistingFolderPrefix("relative\\x"), "");
}

TEST_F(LocationTest, ExistingGameDataCountsInOrder) {
  MakeFolder("G\\Install");
  Write("G\\Install\\Data\\common.TQX");
  // The second file is missing, so the third is not reached and the count is one plus one.
  Write("G\\Install\\Data\\common-3.TQX");
  EXPECT_EQ(FindExistingGameData("C:\\G\\Install\\"), 2u);
  Write("G\\Install\\Data\\common-2.TQX");
  EXPECT_EQ(FindExistingGameData("C:\\G\\Install\\"), 2u);  // computed once
  ExistingGameData::Instance().Reset();
  EXPECT_EQ(FindExistingGameData("C:\\G\\Install\\"), 4u);
  ExistingGameData::Instance().Reset();
  MakeFolder("G\\Install\\Bin");
  EXPECT_EQ(FindExistingGameData("C:\\G\\Install\\Bin\\"), 4u);  // the parent's Data folder
  ExistingGameData::Instance().Reset();
  // No data at all still counts as 1.
  EXPECT_EQ(FindExistingGameData("C:\\Elsewhere\\"), 1u);
}

TEST(ReplaceExtensionTest, Cases) {
  const struct {
    const char* path;
    const char* from;
    const char* to;
    const char* result;
  } rows[] = {
      {"music.wav", "wav", "ogg", "music.ogg"},   {"MUSIC.WAV", "wav", "ogg", "MUSIC.ogg"},
      {"music.wave", "wav", "ogg", "music.wave"}, {"a.wav\\music", "wav", "ogg", "a.wav\\music"},
      {"x.tar.wav", "wav", "ogg", "x.tar.ogg"},   {"noext", "wav", "ogg", "noext"},
  };
  for (const auto& row : rows) {
    std::string path = row.path;
    // The rows cover a changed extension in either case, a longer one that only begins alike, a
    // dot in a folder name, a double extension and none at all.
    ReplaceExtension(path, row.from, row.to);
    EXPECT_EQ(path, row.result) << row.path;
  }
}

TEST_F(LocationTest, DeleteFilesWithExtension) {
  Write("I\\a.temp");
  Write("I\\b.TEMP");
  Write("I\\Sub\\c.temp");
  Write("I\\Sub\\Deep\\d.temp");
  Write("I\\Keep\\e.temp");
  Write("I\\Keep\\e.dat");
  MakeFolder("I\\WasEmpty");
  MakeFolder("I\\Mixed\\Empty");
  Write("I\\Mixed\\f.temp");
  // A link to a folder outside the install folder, which holds a .temp file.
  Write("Outside\\x.temp");
  // Two links to the outside folder: one with a plain name that must survive, and one named like a
  // temp file that must be deleted as a link.
  ASSERT_EQ(symlink(root_.Host("Outside").c_str(), root_.Host("I\\Link").c_str()), 0);
  ASSERT_EQ(symlink(root_.Host("Outside").c_str(), root_.Host("I\\Sub\\link.temp").c_str()), 0);

  FolderContents contents;
  ScanFolder("C:\\I", contents);
  // The scan lists a link to a folder among the files, so ScanInto does not descend through it.
  EXPECT_NE(std::find(contents.files.begin(), contents.files.end(), "C:\\I\\Link"), contents.files.end());
  for (const std::string& file : contents.files) EXPECT_EQ(file.find("x.temp"), std::string::npos) << file;

  EXPECT_EQ(DeleteFilesWithExtension("C:\\I", "temp"), InstallerStatus::Success());
  EXPECT_FALSE(Exists("I\\a.temp"));
  EXPECT_TRUE(Exists("I\\b.TEMP"));  // the extension's case matters
  // Deep goes first once d.temp is deleted, which marks Sub. By then c.temp and the link in Sub
  // are gone too, so Sub can be removed in the same pass.
  EXPECT_FALSE(Exists("I\\Sub"));    // emptied by the deletions, with its sub-folder
  EXPECT_FALSE(Exists("I\\Keep\\e.temp"));
  EXPECT_TRUE(Exists("I\\Keep\\e.dat"));  // still holds a file
  EXPECT_TRUE(Exists("I\\WasEmpty"));     // empty before: not ours to remove
  EXPECT_TRUE(Exists("I\\Mixed\\Empty"));
  // Losing f.temp makes this folder a candidate, but removal fails while Empty is inside.
  EXPECT_TRUE(Exists("I\\Mixed"));  // holds the untouched empty folder
  EXPECT_TRUE(Exists("I\\Link"));
  EXPECT_TRUE(Exists("Outside\\x.temp"));  // the link was never followed
  // The scanned folder lost a.temp directly, yet it is not among the listed folders and so is not
  // tried.
  EXPECT_TRUE(Exists("I"));
}

}  // namespace
