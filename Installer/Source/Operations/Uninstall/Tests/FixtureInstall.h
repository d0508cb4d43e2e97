#pragma once
// The fixture install: one script that uses every kind of record the
// uninstall data holds (files, folders of every uninstall type, shortcuts,
// registry values, Add/Remove Programs, Games Explorer, the firewall, a file
// association), with texts holding " & < > ' and a control character. Its
// install location is D:\Games\X\ (drive D: is a folder of the test).

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Engine/Conditions.h"
#include "Platform/Config.h"
#include "Platform/Firewall/Firewall.h"
#include "Platform/GamesExplorer/GamesExplorer.h"
#include "Platform/Registry/Registry.h"
#include "TestSupport/TempDir.h"
#include "Tests/ScriptHarness.h"

namespace FixtureTest {

inline constexpr const char* kInstallLocation = "D:\\Games\\X\\";

inline const char* FixtureScript() {
  return R"(<install>
<target location="user">
  <repack_into type="file">
    <repack type="emptyfile" to="Velmora.exe" size="0"/>
    <repack type="emptyfile" to="Data\b.dat" size="0"/>
    <repack type="emptyfile" to="Data\C.dat" size="0"/>
    <repack type="emptyfile" to="x.LNK" size="0"/>
  </repack_into>
  <repack_into type="file" uninstall="skip"><repack type="emptyfile" to="skip.dat" size="0"/></repack_into>
  <repack_into type="file" uninstall="defer"><repack type="emptyfile" to="Data\Q&amp;A &lt;1&gt; 'it'.txt" size="0"/></repack_into>
  <create_folder path="Saves" uninstall="defer"/>
  <create_folder path="Mods" uninstall="recursive" option_message="Remove &quot;Mods&quot; &amp; all &lt;yours&gt;?"/>
  <create_folder path="Temp" uninstall="recursive"/>
  <create_folder path="Empty"/>
  <create_folder path="Skipped" uninstall="skip"/>
  <create_shortcut origin="user" path="Velmora.exe" shortcut_name="Velmora II" tooltip="Play &lt;now&gt; &amp; 'win'"/>
  <registry_key where="user" key_name="Velmora II" value_name="Say &quot;hi&quot; &amp; &lt;bye&gt; 'x'" string="A&amp;B"/>
  <registry_key where="machine" key_name="Velmora II" value_name="Count" dword="-1"/>
  <registry_key where="user" key_name="Velmora II" value_name="Game" target_path="bin/game.exe"/>
  <add_remove_programs product="Velmora II" icon_path="Velmora.exe" uninstaller_path="Uninstall.exe"/>
  <register_games_explorer guid="6B7BF1F4-1F2B-4E8A-9C1D-0A1B2C3D4E5F" executable="Velmora.exe"/>
  <play_task name="Play" file="Velmora.exe" args="-windowed"/>
  <support_task name="Website" file="http://velmora.invalid/"/>
  <windows_firewall_add_app display_name="Velmora II &amp; &quot;friends&quot;" executable="Velmora.exe"/>
  <register_file_association extension=".vsav" file_type="Velmora.Save" executable="Velmora.exe" icon_index="0"/>
</target>
</install>
)";
}

class FixtureInstall : public ScriptTest::ScriptFixture {
 protected:
  void SetUp() override {
    ScriptFixture::SetUp();
    std::filesystem::create_directories(drive_.Path());
    Platform::Config::SetDriveFolder('D', drive_.Path());
    Conditions::Instance().Set("Win32", true);
    InstallerState::Instance().SetInstallLocation(FixtureTest::kInstallLocation);
    InstallerProductData& product = InstallerProductData::Instance();
    product.SetLoaded("AddRemoveProgramsKey", "Velmora II & \"Co\" <ltd>");
    product.SetLoaded("ProductName", "Velmora II");
    // A table of the fixture's own, so the checked-in files do not follow
    // the harness's texts.
    InstallerLocalization& texts = InstallerLocalization::Instance();
    texts.Clear();
    const std::pair<const char*, const char*> kTexts[] = {
        {"ContactTechSupport", "(support)"},
        {"InstallCanceled", "Installation canceled."},
        {"InstallSuccessful", "Installation successful."},
        {"Warning", "Warning"},
        {"Error", "Error"},
        {"Installing%sTo%sOn%s", "Installing %s to %s on %s"},
        {"File%sNotFound", "File %s not found."},
        {"CreatedShortcut%s", "Created shortcut %s."},
        {"CouldntCreateShortcut%s", "Couldn't create shortcut %s."},
        {"Quote\"Name", "A & B <c> 'd' \x01 end"},
    };
    for (const auto& [name, text] : kTexts) texts.SetLoaded(name, text);
    // Windows' cached copies of the entry, which the entry's write drops.
    namespace Reg = Platform::Registry;
    const std::string cache = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache\\Velmora II";
    for (Reg::Hive hive : {Reg::Hive::LocalMachine, Reg::Hive::CurrentUser}) {
      Reg::CreateKey(hive, cache);
      const std::string bytes = Reg::Utf16Bytes("cached");
      Reg::SetValue(hive, cache, "SlowInfoCache", Reg::kTypeString, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
  }
  void TearDown() override {
    ScriptFixture::TearDown();
    Platform::Config::SetDriveFolder('D', "");
  }

  // Host path of a D: path.
  std::string HostD(std::string_view path) const {
    std::string rest(path.substr(3));
    for (char& c : rest)
      if (c == '\\') c = '/';
    return drive_.Path() + "/" + rest;
  }

  // Every store file of the machine and every file of the install folder,
  // by name, with its bytes: what a failed install must leave as it was.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const std::string& root : {root_.HostRoot(), drive_.Path()}) {
      std::error_code error;
      if (!std::filesystem::exists(root, error)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        if (path.size() > 5 && path.compare(path.size() - 5, 5, ".lock") == 0) continue;
        if (path.find("InstallerFileList.xml") != std::string::npos) continue;
        if (entry.is_directory())
          files[path + "/"] = "";
        else
          files[path] = TestSupport::ReadHostFile(path);
      }
    }
    return files;
  }

  TestSupport::TempDir drive_;
};

}  // namespace FixtureTest
