/*
 * Gives each media test a clean process state and takes it down again afterwards. File access goes
 * through a scoped data root that stands for drive C:, while the system and user interface
 * services are replaced by objects the test can configure and inspect. SetUp registers those
 * objects, clears the singletons and loads a few known texts; TearDown closes archives, clears the
 * singletons again and unregisters the objects before they are destroyed.
 */
#pragma once
// Shared set-up of the media tests: a fresh drive C:, empty tables and
// start-up values, a fixed user language, and the machine and user
// interface as the tests decide them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <vector>

#include "Engine/DataArchiveSearch.h"
#include "Engine/InstallMedia.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerFile.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Engine/SystemServices.h"
#include "Engine/TQXArchive.h"
#include "Engine/UiServices.h"
#include "Platform/Config.h"
#include "Platform/Locale/Locale.h"
#include "Tessel/GrFile.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tqx/TqxBuilder.h"

// Disc search and removable media over the platform's drive table.
class DriveTableSystem : public SystemServices {
 public:
  // Failed searches are recorded as well, since the entry is added before any drive is looked at.
  std::vector<std::pair<std::string, std::string>> searches;  // (label, file)

  // Tries the letters C to Z in order and returns the first match as a root such as "D:\". An
  // empty label accepts any labelled drive, but a drive without a label is passed over in either
  // case. The file must also open with less than a warning: for "data.tqx" on D the probe is
  // "D:\data.tqx". If nothing matches, *drive is emptied.
  bool FindDiscDrive(std::string_view label, std::string_view file, std::string* drive) override {
    searches.emplace_back(std::string(label), std::string(file));
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
      const auto entry = Platform::Config::GetDrive(letter);
      if (!entry || entry->label.empty()) continue;
      if (!label.empty() && !EqualNoCase(entry->label, label)) continue;
      const std::string root = std::string(1, letter) + ":\\";
      InstallerFile probe;
      if (probe.Open(root + std::string(file)).GetSeverity() < InstallerStatus::kWarning) {
        *drive = root;
        return true;
      }
    }
    drive->clear();
    return false;
  }
  bool IsOnRemovableMedia(std::string_view path) override {
    // The length test comes first because path[0] and substr(1, 2) need those characters. Only the
    // form "D:\" counts; "D:/x" or a relative path gives false.
    if (path.size() < 3 || path.substr(1, 2) != ":\\") return false;
    const auto entry = Platform::Config::GetDrive(path[0]);
    return entry &&
           (entry->type == Platform::Config::DriveType::CdRom || entry->type == Platform::Config::DriveType::Removable);
  }

 private:
  // Compares byte by byte after the lengths are known to be equal. The casts to unsigned char are
  // needed because std::tolower is undefined for negative values other than EOF.
  static bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
};

// Records the insert-disc prompts and answers them.
class PromptRecorder : public UiServices {
 public:
  struct Prompt {
    std::string label, file, title;
  };
  // Prompts in the order they were made, with the strings copied because the views may not outlive
  // the call.
  std::vector<Prompt> prompts;
  // Returned for each prompt until the test changes it; empty by default.
  std::string answer;
  std::string RequestMedia(std::string_view label, std::string_view file, std::string_view title) override {
    prompts.push_back({std::string(label), std::string(file), std::string(title)});
    return answer;
  }
};

class MediaTest : public testing::Test {
 protected:
  // The order matters: ClearTables also empties the localization, so the texts are loaded after
  // it, and the folders are set after StartupValues is reset. Dropping the temporary folder, the
  // file map and the extracted names keeps a test from seeing results of the one before.
  void SetUp() override {
    RegisterSystemServices(&system_);
    RegisterUiServices(&ui_);
    ClearTables();
    InstallerLocalization& texts = InstallerLocalization::Instance();
    texts.SetLoaded("ContactTechSupport", "Call support.");
    texts.SetLoaded("Error%dOpening%s", "Error %d opening %s.");
    texts.SetLoaded("Error%dOpening%sInArchive%s", "Error %d opening %s in %s.");
    texts.SetLoaded("CouldntCreateFile%s", "Could not create %s.");
    texts.SetLoaded("ErrorWriting%s", "Error writing %s on %s.");
    texts.SetLoaded("CouldntCreateFolder%s", "Could not create the folder %s.");
    StartupValues::Instance().Reset();
    StartupValues::Instance().SetProgramFolder("C:\\Installer\\");
    StartupValues::Instance().SetBootstrapPath("C:\\Installer\\");
    TempDataFolder::Instance().Reset();
    ReleaseMediaFileMap();
    ExtractedNames::Instance().Reset();
  }
  // Closes archives a test left open first: FindOpenArchive(0) gives the handle of an open one, or
  // 0 when none remains, which ends the loop. The services are unregistered because they point to
  // members of this fixture, which are destroyed after TearDown.
  void TearDown() override {
    while (const uint32_t open = FindOpenArchive(0)) GrFileCloseArchive(open);
    ReleaseMediaFileMap();
    TempDataFolder::Instance().Reset();
    ExtractedNames::Instance().Reset();
    StartupValues::Instance().Reset();
    ClearTables();
    RegisterSystemServices(nullptr);
    RegisterUiServices(nullptr);
  }
  static void ClearTables() {
    InstallerLocalization::Instance().Clear();
    InstallerProductDefs::Instance().Clear();
    InstallerProductData::Instance().Clear();
    Symbols::Instance().Clear();
  }

  // Writes a host file under C:\ (relative in either separator form).
  void Write(const std::string& relative, const std::string& contents) {
    TestSupport::WriteHostFile(root_.Host(relative), contents);
  }
  void WriteArchive(const std::string& relative, const std::vector<TestSupport::Tqx::BuildFile>& files) {
    Write(relative, TestSupport::Tqx::BuildArchive(files));
  }
  // lstat does not follow links, so a symbolic link counts as existing even if its target is gone.
  bool HostExists(const std::string& hostPath) const {
    struct stat st;
    return lstat(hostPath.c_str(), &st) == 0;
  }
  bool Exists(const std::string& relative) const { return HostExists(root_.Host(relative)); }
  std::string Read(const std::string& relative) const { return TestSupport::ReadHostFile(root_.Host(relative)); }
  // Host path of the per-run temporary folder plus a name.
  std::string TempHost(const std::string& name) {
    // The first call settles the temporary folder for the test, so a clock set later has no effect
    // on its name.
    const std::string temp = GetTempDataFolder();
    EXPECT_EQ(temp.rfind("C:\\", 0), 0u) << temp;
    return root_.Host(temp.substr(3) + name);
  }

  // Declared first, so it is built before the other members and destroyed after them.
  TestSupport::ScopedDataRoot root_;
  Platform::Locale::ScopedUserLanguage language_{0x0407};  // German (Germany)
  DriveTableSystem system_;
  PromptRecorder ui_;
};
