/*
 * Checks the installer's Windows helpers against an emulated machine, so that the expected paths,
 * grants and Defender calls can be written out as plain values. A typical test makes a data root,
 * sets the release, user name, drives or product data, calls a helper and compares what comes
 * back, often looking at the host folders below the root as well. These settings live in
 * process-wide objects rather than being passed to the helpers, so they have to be in place before
 * the call. Tables of cases carry most of the tests, and scoped objects take a folder away or
 * refuse a grant for the length of a block.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Engine/SymbolTable.h"
#include "Operations/WindowsUtilities.h"
#include "Platform/Config.h"
#include "Platform/Defender/Defender.h"
#include "Platform/FolderAccess/FolderAccess.h"
#include "Platform/Shell/Folders.h"
#include "Platform/UserRights/UserRights.h"
#include "TestSupport/TempDir.h"

namespace Config = Platform::Config;
using Config::WindowsRelease;

namespace {

// The release is process-wide state that the helpers look up themselves, so it must be set before
// the helper is called.
void RunAs(WindowsRelease release) { Config::SetOsVersion(Config::OsVersionOf(release)); }

// A path that cannot be read gives 0. An existing file has its type bits in st_mode and so is not
// 0, which makes a vanished folder show up as a changed mode in the grants test.
mode_t ModeOf(const std::string& host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Clears the shared product data at both ends, so that a test neither sees values left by an
// earlier one nor leaves its own behind. Two of these must not overlap, since the inner one would
// wipe the values of the outer one when it ends.
class ProductData {
 public:
  ProductData() { InstallerProductData::Instance().Clear(); }
  ~ProductData() { InstallerProductData::Instance().Clear(); }
  void Set(const char* name, const char* value) { InstallerProductData::Instance().SetLoaded(name, value); }
};

}  // namespace

// Windows releases before NT have no administrator check to fail: on Windows 98 the user counts as
// administrator even when the facts say otherwise.
TEST(WindowsUtilities, VersionTestsAndTheAdministrator) {
  TestSupport::ScopedDataRoot root;
  struct Case {
    WindowsRelease release;
    bool nt, w2000, vista;
  } cases[] = {
      {WindowsRelease::Windows98, false, false, false}, {WindowsRelease::Windows2000, true, true, false},
      {WindowsRelease::WindowsXP, true, true, false},   {WindowsRelease::WindowsVista, true, true, true},
      {WindowsRelease::Windows7, true, true, true},
  };
  for (const auto& c : cases) {
    RunAs(c.release);
    EXPECT_EQ(IsWindowsNT(), c.nt);
    EXPECT_EQ(IsWindows2000OrLater(), c.w2000);
    EXPECT_EQ(IsWindowsVistaOrLater(), c.vista);
    for (bool admin : {false, true}) {
      Platform::UserRights::ScopedAdministrator facts(admin);
      // With Windows 98 nt is false, so true is expected for both values of admin; with Windows XP
      // the expected answer is admin itself.
      EXPECT_EQ(IsUserAdmin(), admin || !c.nt);
    }
  }
}

// On NT the desktop and start menu come from the folders common to all users, on Windows 98 from
// those of the user. The other folders are the same for the three releases tried here.
TEST(WindowsUtilities, SpecialFolders) {
  ProductData data;
  for (WindowsRelease release : {WindowsRelease::Windows7, WindowsRelease::WindowsXP, WindowsRelease::Windows98}) {
    for (bool named : {true, false}) {
      TestSupport::ScopedDataRoot root;
      Config::SetUserName("Ann");
      RunAs(release);
      // Without this the StartMenuFolderName of the named round would still be there in the
      // unnamed one, and the fallback to ProductName would not be reached.
      InstallerProductData::Instance().Clear();
      data.Set("ProductName", "Velmora II");
      if (named) data.Set("StartMenuFolderName", "Corvane\\Velmora");
      const bool nt = release != WindowsRelease::Windows98;
      // The name may hold a backslash, which makes a nested menu folder. Without a
      // StartMenuFolderName the product name takes its place.
      const std::string menu = named ? "Corvane\\Velmora\\" : "Velmora II\\";
      const std::string userPrograms = "C:\\Users\\Ann\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\";
      const std::string commonPrograms = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\";
      // The helpers are called while this table is being filled, so all of them have run before
      // the first comparison. The folder helpers return a path that ends in a backslash; the start
      // menu name comes without one.
      struct Expect {
        const char* what;
        std::string got;
        std::string expected;
      } expects[] = {
          {"desktop", GetDesktopFolderPath(), nt ? "C:\\Users\\Public\\Desktop\\" : "C:\\Users\\Ann\\Desktop\\"},
          {"start menu", GetStartMenuFolderPath(), (nt ? commonPrograms : userPrograms) + menu},
          {"user start menu", GetUserStartMenuFolderPath(), userPrograms + menu},
          {"documents", GetMyDocumentsFolderPath(), "C:\\Users\\Ann\\Documents\\"},
          {"app data", GetUserAppDataFolderPath(), "C:\\Users\\Ann\\AppData\\Local\\"},
          {"common app data", GetCommonAppDataFolderPath(), "C:\\ProgramData\\"},
          {"windows", GetWindowsFolderPath(), "C:\\Windows\\"},
          {"program files", GetProgramFilesFolder(), "C:\\Program Files\\"},
          {"common files", GetCommonFilesFolder(), "C:\\Program Files\\Common Files\\"},
          {"start menu name", GetStartMenuFolderName(), named ? "Corvane\\Velmora" : "Velmora II"},
      };
      for (const auto& e : expects) {
        EXPECT_EQ(e.got, e.expected) << e.what << " release " << static_cast<int>(release) << " named " << named;
      }
      // The common files folder is made when asked for, as the shell is asked to.
      EXPECT_TRUE(std::filesystem::is_directory(root.Host("Program Files/Common Files")));
    }
  }
}

// A placeholder inside the stored value stays as text: the value is put in once and the result is
// not searched for placeholders again, even though ProductName is set and could be filled in.
TEST(WindowsUtilities, TheStartMenuNameIsExpandedOnce) {
  ProductData data;
  data.Set("ProductName", "Velmora II");
  data.Set("StartMenuFolderName", "Corvane\\{ProductName}");
  EXPECT_EQ(GetStartMenuFolderName(), "Corvane\\{ProductName}");
}

// The helpers differ in what they do without a folder. The desktop falls back to that of the user,
// the start menu gives an empty path, and the common files folder is built from Program Files as
// long as that one can be had.
TEST(WindowsUtilities, FoldersThatCannotBeObtained) {
  TestSupport::ScopedDataRoot root;
  ProductData data;
  data.Set("ProductName", "Velmora II");
  {
    // Takes away the common desktop for this block, so the answer comes from the user's own
    // folder.
    Platform::Shell::ScopedMissingFolder noCommonDesktop(Platform::Shell::kFolderCommonDesktop);
    EXPECT_EQ(GetDesktopFolderPath(), "C:\\Users\\" + Config::UserName() + "\\Desktop\\");
  }
  {
    // There is no fallback here: the user's Programs folder exists as a notion but is not used in
    // its place.
    Platform::Shell::ScopedMissingFolder noPrograms(Platform::Shell::kFolderCommonPrograms);
    EXPECT_EQ(GetStartMenuFolderPath(), "");
  }
  {
    Platform::Shell::ScopedMissingFolder noCommonFiles(Platform::Shell::kFolderProgramFilesCommon);
    EXPECT_EQ(GetCommonFilesFolder(), "C:\\Program Files\\Common Files\\");
    // Comes on top of the missing common files folder, which is still in force. Now the base of
    // the fallback is gone too, so both helpers give an empty path.
    Platform::Shell::ScopedMissingFolder noProgramFiles(Platform::Shell::kFolderProgramFiles);
    EXPECT_EQ(GetProgramFilesFolder(), "");
    EXPECT_EQ(GetCommonFilesFolder(), "");
  }
  // A user name that makes a folder longer than the shell's 260 units.
  Config::SetUserName(std::string(250, 'u'));
  // "C:\Users\" and 250 letters are 259 characters, and "\Documents" makes 269. A path that is too
  // long gives an empty string, not a cut one.
  EXPECT_EQ(GetMyDocumentsFolderPath(), "");
  // This lower-level call returns the path without a closing backslash. Program Files does not
  // contain the user name, so the long name does no harm here.
  EXPECT_EQ(GetSpecialFolderPath(Platform::Shell::kFolderProgramFiles, false), "C:\\Program Files");
  // An id for which no folder can be had also ends in an empty path.
  EXPECT_EQ(GetSpecialFolderPath(1, false), "");
}

// The steps build on each other: no drive has the folder, then D: has it, then C: and D: both do.
TEST(WindowsUtilities, ProgramFilesBeforeNtIsTheFirstDriveThatHasOne) {
  TestSupport::ScopedDataRoot root;
  RunAs(WindowsRelease::Windows98);
  EXPECT_EQ(GetProgramFilesFolder(), "C:\\Program Files\\");  // none anywhere: C:
  // The folder "d" below the root stands for drive D:. The result below also shows that the first
  // call did not make C:\Program Files, as C: would then have won.
  std::filesystem::create_directories(root.Host("d/Program Files"));
  Config::SetDriveFolder('D', root.Host("d"));
  EXPECT_EQ(GetProgramFilesFolder(), "D:\\Program Files\\");
  // D: still has its folder, so the change of answer shows that C: is looked at first.
  std::filesystem::create_directories(root.Host("Program Files"));
  EXPECT_EQ(GetProgramFilesFolder(), "C:\\Program Files\\");
}

// From Vista on, the result is the user's VirtualStore folder followed by the given path from
// "Program Files" onwards. Whatever stands before that is dropped: "D:\Games\Program Files\x.cfg"
// becomes "Program Files\x.cfg" below the store. Earlier releases, and paths in which the name is
// not found, give an empty string.
TEST(WindowsUtilities, VirtualStorePaths) {
  TestSupport::ScopedDataRoot root;
  Config::SetUserName("Ann");
  const std::string store = "C:\\Users\\Ann\\AppData\\Local\\VirtualStore\\";
  // 33 characters of folders and 300 letters make 333, so the cuts at 259 and 260 below both fall
  // within the run of x.
  const std::string deep = "C:\\Program Files\\Velmora II\\Data\\" + std::string(300, 'x');
  // The length limit is on the path given, not on the result. A path of 259 characters passes, and
  // less its "C:\" it adds 256 to the 40 of the store, 296 in all; a path of 260 gives an empty
  // string.
  struct Case {
    WindowsRelease release;
    std::string path;
    std::string expected;
  } cases[] = {
      {WindowsRelease::WindowsVista, "C:\\Program Files\\Velmora II\\Data\\game.cfg",
       store + "Program Files\\Velmora II\\Data\\game.cfg"},
      {WindowsRelease::Windows7, "D:\\Games\\Program Files\\x.cfg", store + "Program Files\\x.cfg"},
      {WindowsRelease::WindowsXP, "C:\\Program Files\\Velmora II\\Data\\game.cfg", ""},
      {WindowsRelease::WindowsVista, "C:\\Games\\Velmora II\\game.cfg", ""},
      {WindowsRelease::WindowsVista, "C:\\program files\\Velmora II\\game.cfg", ""},  // case-sensitive search
      {WindowsRelease::WindowsVista, deep.substr(0, 259), store + deep.substr(3, 256)},
      {WindowsRelease::WindowsVista, deep.substr(0, 260), ""},
  };
  for (const auto& c : cases) {
    RunAs(c.release);
    // The size comes first in the message because the two long cases share their first 60
    // characters.
    EXPECT_EQ(GetVirtualStorePath(c.path), c.expected) << c.path.size() << " " << c.path.substr(0, 60);
  }
  // The test does not make this folder itself; asking for the local application data folder is
  // enough for it to exist.
  EXPECT_TRUE(std::filesystem::is_directory(root.Host("Users/Ann/AppData/Local")));
}

// Deletes one file or one empty folder. A folder with something in it and a path that does not
// exist are both errors, and the status passed in is replaced in either outcome.
TEST(WindowsUtilities, DeletePathWithStatus) {
  ProductData data;
  InstallerLocalization::Instance().Clear();
  // The key itself holds the %s. The text found under it is the pattern into which the path is
  // put.
  InstallerLocalization::Instance().SetLoaded("ErrorDeletingFile%s", "Could not delete %s.");
  struct Case {
    const char* what;
    const char* path;
    bool ok;
  } cases[] = {
      {"file", "C:\\Game\\file.dat", true},       {"empty folder", "C:\\Game\\Empty", true},
      {"full folder", "C:\\Game\\Full", false},   {"missing", "C:\\Game\\missing.dat", false},
      {"forward slashes", "C:/Game/Full", false},
  };
  for (const auto& c : cases) {
    // A new root for each case, because a delete that works changes the tree for the next one.
    TestSupport::ScopedDataRoot root;
    TestSupport::WriteHostFile(root.Host("Game/file.dat"), "x");
    TestSupport::WriteHostFile(root.Host("Game/Full/inner.dat"), "x");
    std::filesystem::create_directories(root.Host("Game/Empty"));
    // Starts as a warning so that a helper that left the status alone on success would be noticed.
    InstallerStatus status = InstallerStatus::Warning("before");
    DeletePathWithStatus(status, c.path);
    if (c.ok) {
      EXPECT_EQ(status, InstallerStatus::Success()) << c.what;
      EXPECT_FALSE(std::filesystem::exists(*Platform::Paths::ToHostPath(c.path))) << c.what;
    } else {
      std::string shown = c.path;
      // The message shows the path with backslashes, so "C:/Game/Full" is expected as
      // "C:\Game\Full".
      for (char& ch : shown) ch = ch == '/' ? '\\' : ch;
      EXPECT_EQ(status, InstallerStatus::Error("Could not delete " + shown + ".")) << c.what;
    }
    // Checked in each case: the failed delete of the full folder must not have emptied it first.
    EXPECT_TRUE(std::filesystem::exists(root.Host("Game/Full/inner.dat"))) << c.what;
  }
  // ProductData clears the product data but not the texts, so these are cleared by hand.
  InstallerLocalization::Instance().Clear();
}

// A drive matches when its label fits and the file is on it. An empty label to look for accepts
// any labelled drive, and the file then decides.
TEST(WindowsUtilities, FindDiscDriveOverTheDriveTable) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("media/disc1/Installer Tome 1.TQX"), "tome");
  TestSupport::WriteHostFile(root.Host("media/disc2/Installer Tome 2.TQX"), "tome");
  TestSupport::WriteHostFile(root.Host("media/blank/Installer Tome 1.TQX"), "tome");
  TestSupport::WriteHostFile(root.Host("Installer Tome 1.TQX"), "on C:, which has no label");
  // E: has the right file and comes before G:, so it would be found first if drives without a
  // label were taken.
  Config::SetDrive('E', root.Host("media/blank"), Config::DriveType::CdRom, "");
  Config::SetDrive('F', root.Host("media/disc2"), Config::DriveType::CdRom, "VELMORA_2");
  Config::SetDrive('G', root.Host("media/disc1"), Config::DriveType::CdRom, "Velmora_1");
  // This host folder is not created, so the label matches but the file cannot be found.
  Config::SetDrive('H', root.Host("media/none"), Config::DriveType::CdRom, "VELMORA_1");  // no disc in it
  // An empty drive stands for a search that finds nothing.
  struct Case {
    const char* label;
    const char* file;
    const char* drive;
  } cases[] = {
      {"VELMORA_1", "Installer Tome 1.TQX", "G:\\"},  // labels compare case-blind
      {"velmora_2", "Installer Tome 2.TQX", "F:\\"},
      {"VELMORA_2", "Installer Tome 1.TQX", ""},  // right label, file missing
      {"", "Installer Tome 1.TQX", "G:\\"},       // no label: never C: or E:, which have none
      {"", "Installer Tome 2.TQX", "F:\\"},
      {"", "missing.TQX", ""},
      {"OTHER", "Installer Tome 1.TQX", ""},
  };
  for (const auto& c : cases) {
    // Filled beforehand to show that a failed search empties the result instead of leaving the old
    // text in it.
    std::string drive = "stale";
    // Tests the first character of the expected drive: "G:\" expects true and an empty string
    // false.
    EXPECT_EQ(FindDiscDrive(c.label, c.file, &drive), *c.drive != 0) << c.label << " " << c.file;
    EXPECT_EQ(drive, c.drive) << c.label << " " << c.file;
  }
}

// The answer follows the drive type in the table: CD-ROM and removable drives count, remote ones
// do not. The host folders named here are not created by the test, so no disc content is needed.
TEST(WindowsUtilities, RemovableMedia) {
  TestSupport::ScopedDataRoot root;
  Config::SetDrive('E', root.Host("disc"), Config::DriveType::CdRom, "DISC");
  Config::SetDrive('F', root.Host("stick"), Config::DriveType::Removable, "");
  Config::SetDrive('N', root.Host("net"), Config::DriveType::Remote, "");
  // The path must begin with a letter, a colon and a backslash. "E:setup.exe", "E:/setup.exe" and
  // "E:" are therefore refused although E: is a CD-ROM drive, while the case of the letter does
  // not matter.
  struct Case {
    const char* path;
    bool removable;
  } cases[] = {
      {"E:\\setup.exe", true},
      {"e:\\", true},
      {"F:\\Data\\x", true},
      {"C:\\Games", false},
      {"N:\\share", false},
      {"Q:\\x", false},
      {"\\\\server\\share\\x", false},
      {"relative\\x", false},
      {"E:setup.exe", false},
      {"E:/setup.exe", false},
      {"E:", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOnRemovableMedia(c.path), c.removable) << c.path;
}

// The install folder is granted when it lies below Program Files, compared with regard to case;
// the Program Files folder itself does not count. The shared folders are granted when they exist,
// wherever the install goes.
TEST(WindowsUtilities, GrantsAreRecordedForTheInstallFoldersThatExist) {
  struct Case {
    const char* what;
    std::string installLocation;
    std::vector<std::string> sharedFolders;  // below C:\ that exist
    // The order counts, since the lists are compared as a whole: install folder first, then the
    // shared ones. The install folder is expected as it was passed, with or without its closing
    // backslash.
    std::vector<std::string> granted;
  } cases[] = {
      {"inside Program Files, every shared folder",
       "C:\\Program Files\\Velmora II\\",
       {"Program Files\\Common Files\\Corvane Entertainment", "ProgramData\\Corvane Entertainment",
        "ProgramData\\Corvane"},
       {"C:\\Program Files\\Velmora II\\", "C:\\Program Files\\Common Files\\Corvane Entertainment",
        "C:\\ProgramData\\Corvane Entertainment", "C:\\ProgramData\\Corvane"}},
      {"outside Program Files", "C:\\Games\\Velmora II\\", {"ProgramData\\Corvane"}, {"C:\\ProgramData\\Corvane"}},
      {"Program Files in another case", "C:\\program files\\Velmora II\\", {}, {}},
      {"the Program Files folder itself", "C:\\Program Files", {}, {}},
      {"no shared folders", "C:\\Program Files\\Velmora II", {}, {"C:\\Program Files\\Velmora II"}},
  };
  for (const auto& c : cases) {
    TestSupport::ScopedDataRoot root;
    std::filesystem::create_directories(root.Host("Program Files/Velmora II"));
    std::filesystem::create_directories(root.Host("Games/Velmora II"));
    for (const auto& f : c.sharedFolders) std::filesystem::create_directories(root.Host(f));
    // Modes of everything below the root before the call. A grant is recorded but must leave the
    // host's own permissions alone.
    std::vector<std::pair<std::string, mode_t>> modes;
    for (const auto& p : std::filesystem::recursive_directory_iterator(root.HostRoot())) {
      modes.emplace_back(p.path().string(), ModeOf(p.path().string()));
    }
    InstallerStatus status = InstallerStatus::Warning("before");
    GrantUsersAccessToInstallFolders(status, c.installLocation);
    EXPECT_EQ(status, InstallerStatus::Success()) << c.what;
    std::vector<Platform::FolderAccess::Grant> grants;
    ASSERT_TRUE(Platform::FolderAccess::RecordedGrants(&grants));
    std::vector<std::string> folders;
    for (const auto& g : grants) {
      folders.push_back(g.folder);
      // The same trustee, mask and inheritance are expected for the install folder and the shared
      // folders alike.
      EXPECT_EQ(g.trustee, "BUILTIN\\Users");
      EXPECT_EQ(g.mask, 0xD01F01FFu);
      EXPECT_EQ(g.inheritance, 3u);
    }
    EXPECT_EQ(folders, c.granted) << c.what;
    for (const auto& [path, mode] : modes) EXPECT_EQ(ModeOf(path), mode) << c.what << ": " << path;
  }
}

// A refused grant does not stop the ones after it, and those already made are kept.
TEST(WindowsUtilities, GrantFailuresAndAMissingProgramFilesFolder) {
  TestSupport::ScopedDataRoot root;
  std::filesystem::create_directories(root.Host("Program Files/Velmora II"));
  std::filesystem::create_directories(root.Host("ProgramData/Corvane Entertainment"));
  std::filesystem::create_directories(root.Host("ProgramData/Corvane"));
  InstallerStatus status;
  {
    // The callback answers with an error code, where 0 lets the grant through. Both ProgramData
    // folders get 5, while the install folder is granted.
    Platform::FolderAccess::ScopedRefusal refuse([](const Platform::FolderAccess::Grant& g) {
      return g.folder.find("ProgramData") != std::string::npos ? 5u : 0u;
    });
    GrantUsersAccessToInstallFolders(status, "C:\\Program Files\\Velmora II\\");
  }
  // The later failure replaces the earlier one.
  EXPECT_EQ(status, InstallerStatus::Error("Could not set permissions for folder C:\\ProgramData\\Corvane"));
  std::vector<Platform::FolderAccess::Grant> grants;
  ASSERT_TRUE(Platform::FolderAccess::RecordedGrants(&grants));
  // Refused grants are not recorded, so the install folder alone is left.
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].folder, "C:\\Program Files\\Velmora II\\");
  // A grant on a folder that is gone fails like a refused one.
  EXPECT_FALSE(GrantUsersFullAccess("C:\\Program Files\\Gone"));
  EXPECT_TRUE(GrantUsersFullAccess("C:\\Program Files\\Velmora II"));
  {
    // Without Program Files the helper ends with its own error before granting anything, even
    // though the ProgramData folders exist and are no longer refused.
    Platform::Shell::ScopedMissingFolder noProgramFiles(Platform::Shell::kFolderProgramFiles);
    GrantUsersAccessToInstallFolders(status, "C:\\Program Files\\Velmora II\\");
    EXPECT_EQ(status, InstallerStatus::Error("Could not find Program Files folder!"));
  }
  // The list is replaced and not added to: one grant from the first call and one from the direct
  // call above make 2.
  ASSERT_TRUE(Platform::FolderAccess::RecordedGrants(&grants));
  EXPECT_EQ(grants.size(), 2u);
  // It runs between the conflict check and the staging: it makes no folder.
  EXPECT_FALSE(std::filesystem::exists(root.Host("Program Files/Common Files")));
}

// Without a usable client the toggle returns false and sends no request, so nothing is remembered
// for shutdown.
TEST(WindowsUtilities, DefenderWithoutItsClient) {
  TestSupport::ScopedDataRoot root;
  EXPECT_EQ(GetWindowsDefenderClientPath(), "C:\\Program Files\\Windows Defender\\mpclient.dll");
  const bool remembered = ToggleWindowsDefender(false);  // start-up
  EXPECT_FALSE(remembered);
  if (remembered) ToggleWindowsDefender(true);  // shutdown makes no call
  EXPECT_TRUE(Platform::Defender::RequestLog().empty());
  // A client that lacks one of the calls is no client.
  for (bool status : {false, true}) {
    // Each round offers one of the two calls and leaves out the other.
    Platform::Defender::ClientSetup setup;
    setup.hasStatus = status;
    setup.hasEnable = !status;
    Platform::Defender::InstallClient(setup);
    EXPECT_FALSE(ToggleWindowsDefender(false));
  }
  EXPECT_TRUE(Platform::Defender::RequestLog().empty());
  Platform::Shell::ScopedMissingFolder noProgramFiles(Platform::Shell::kFolderProgramFiles);
  EXPECT_EQ(GetWindowsDefenderClientPath(), "");
}

// The enable request goes out when the restore flag differs from the state found, and the result
// is true in just those two rows. With false and on, the request is still TRUE and the state stays
// on; with true and off, it is switched on again.
TEST(WindowsUtilities, DefenderRestoreFlagAgainstItsState) {
  struct Case {
    bool restore;
    bool on;
    bool result;
    std::vector<std::string> log;
    bool onAfter;
  } cases[] = {
      {false, true, true, {"WDStatus -> 0 on", "WDEnable TRUE -> 0"}, true},
      {false, false, false, {"WDStatus -> 0 off"}, false},
      {true, true, false, {"WDStatus -> 0 on"}, true},
      {true, false, true, {"WDStatus -> 0 off", "WDEnable TRUE -> 0"}, true},
  };
  for (const auto& c : cases) {
    TestSupport::ScopedDataRoot root;
    Platform::Defender::ClientSetup setup;
    setup.on = c.on;
    Platform::Defender::InstallClient(setup);
    EXPECT_EQ(ToggleWindowsDefender(c.restore), c.result) << c.restore << c.on;
    EXPECT_EQ(Platform::Defender::RequestLog(), c.log) << c.restore << c.on;
    EXPECT_EQ(Platform::Defender::InstalledClient()->on, c.onAfter) << c.restore << c.on;
  }
}

// Plays start-up and shutdown for each mix of state, status result and enable result, eight in
// all.
TEST(WindowsUtilities, DefenderStartUpAndShutdownNeverSwitchItOff) {
  for (bool on : {false, true}) {
    for (uint32_t statusResult : {0u, 5u}) {
      for (uint32_t enableResult : {0u, 1u}) {
        TestSupport::ScopedDataRoot root;
        Platform::Defender::ClientSetup setup;
        setup.on = on;
        setup.statusResult = statusResult;
        setup.enableResult = enableResult;
        Platform::Defender::InstallClient(setup);
        const bool remembered = ToggleWindowsDefender(false);
        // Something is remembered only if it was on and both calls returned 0; a status result of
        // 5 or an enable result of 1 gives false.
        EXPECT_EQ(remembered, on && statusResult == 0 && enableResult == 0);
        // Something switches it off while the install runs.
        setup.on = false;
        Platform::Defender::InstallClient(setup);
        if (remembered) {
          EXPECT_TRUE(ToggleWindowsDefender(true));
        }
        for (const auto& line : Platform::Defender::RequestLog()) {
          // The log spells out the value sent, as in "WDEnable TRUE -> 0", so a request to switch
          // off would contain FALSE.
          EXPECT_EQ(line.find("FALSE"), std::string::npos) << line;
        }
        // Off was set just above, so it is on here only if the restoring call was made.
        EXPECT_EQ(Platform::Defender::InstalledClient()->on, remembered);
      }
    }
  }
}
