/*
 * Builds installation media for a demo game: a content archive, and a setup program whose data
 * archive lies beside it or is appended to it. MakeMedia drives the work. ContentFiles makes the
 * game's files, WriteArchive packs them, and InstallScript describes the same list to the
 * installer, so names and sizes in the script agree with the packed bytes. Generated contents
 * depend only on seeds taken from the version, which lets a test build the expected files again
 * and compare. Functions that take an error pointer return false and put the reason there, and the
 * first failure ends the build.
 */
#include "Demo/DemoGame.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "Platform/Config.h"
#include "Tessel/GrFile.h"

namespace Demo {
namespace {

// Whether the installer has the operations that write "Uninstall.xml".
constexpr bool kUninstallDataBuilt = true;

// 16 MiB, or 16777216 bytes, for each extra map. GameArchiveNames derives the number of extra maps
// from it, and ContentFiles their size.
constexpr size_t kExtraMapSize = size_t{16} << 20;

// Bytes that look like a game's data: runs of text, noise and zeros, the
// same on every run.
std::string GameData(uint32_t seed, size_t size) {
  // The standard fixes the sequence mt19937 gives for a seed. Plain remainders keep the result the
  // same across libraries, which the distribution classes would not.
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (size_t at = 0; at < size;) {
    // Runs are 64 to 2111 bytes long, and the last is cut to what is left, so the data comes out
    // at exactly the size asked for.
    const size_t run = std::min<size_t>(size - at, 64 + random() % 2048);
    // 0 gives noise, 1 gives letters picked at random from the 17-character phrase, and 2 gives
    // zeros.
    const int kind = static_cast<int>(random() % 3);
    for (size_t i = 0; i < run; ++i)
      data[at + i] = kind == 0 ? static_cast<char>(random()) : kind == 1 ? "harbor keep tide "[random() % 17] : 0;
    at += run;
  }
  return data;
}

// Puts one entry on a line inside a single root element, with the value starting at column 40:
// "OK" gets 38 spaces after it. A name of 39 characters or more gets one space, so name and value
// never run together. Nothing is escaped, so entries must not contain '<' or '&'.
std::string Table(const char* root, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<" + std::string(root) + ">\r\n";
  for (const auto& [name, value] : entries) {
    std::string line = name;
    line.resize(std::max<size_t>(line.size() + 1, 40), ' ');
    text += line + value + "\r\n";
  }
  return text + "</" + root + ">\r\n";
}

// Replaces a file that is already there. The flush comes before the stream is tested because a
// write error may show only when the buffer is emptied, and the destructor could not report it.
bool WriteHost(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace

// The version shifts the seeds by ten: version 1 uses 11, 12 and 13 for the program and the two
// filled maps, version 2 uses 21, 22 and 23. The contents therefore differ between versions while
// the sizes of these files stay the same. Tide.map is empty on purpose of its entry here, so
// archives built from this list include a file without data.
std::vector<GameFile> ContentFiles(const std::string& themeOgg, int version, size_t extraMapBytes) {
  const uint32_t seed = static_cast<uint32_t>(version) * 10;
  std::vector<GameFile> files{
      {"Velmora2.exe", "MZ" + GameData(seed + 1, 180000)},
      {"Readme.txt", "Velmora II, version " + std::to_string(version) +
                         "\r\n\r\nThe tide has turned on the harbour of Velmora. Hold the keep until the fleet "
                         "returns.\r\n"},
      {"Music\\Theme.ogg", themeOgg},
      {"Maps\\Harbor.map", GameData(seed + 2, 300000)},
      {"Maps\\Keep.map", GameData(seed + 3, 120000)},
      {"Maps\\Tide.map", std::string()},
  };
  // The first three names are the maps already listed above, so the loop starts at 3. A change to
  // the fixed names in GameArchiveNames needs the same change here.
  const std::vector<std::string> names = GameArchiveNames(extraMapBytes);
  for (size_t i = 3; i < names.size(); ++i)
    files.push_back({names[i], GameData(seed + 100 + static_cast<uint32_t>(i), kExtraMapSize)});
  return files;
}

// These are the names after installation, matching the "file" part of InstallScript: the theme is
// packed as Theme.ogg but its target there is Theme.wav.
std::vector<std::string> PlainFileNames() { return {"Velmora2.exe", "Readme.txt", "Music\\Theme.wav"}; }

// Rounds up to whole extra maps: 0 bytes adds none, 1 byte adds Region0, and 20 MiB adds Region0
// and Region1, 32 MiB in all. The three fixed maps must stay in front, since ContentFiles skips
// them by position.
std::vector<std::string> GameArchiveNames(size_t extraMapBytes) {
  std::vector<std::string> names{"Maps\\Harbor.map", "Maps\\Keep.map", "Maps\\Tide.map"};
  for (size_t i = 0; i * kExtraMapSize < extraMapBytes; ++i)
    names.push_back("Maps\\Region" + std::to_string(i) + ".map");
  return names;
}

// A text holds as many %s as its key, three for "Installing%sTo%sOn%s", and an edited text should
// keep that number.
std::string LocalizationXml() {
  return Table("localization",
               {
                   {"OK", "OK"},
                   {"Cancel", "Cancel"},
                   {"Install", "Install"},
                   {"Installer", "Velmora II Setup"},
                   {"ContactTechSupport", "Please contact Corvane Technical Support."},
                   {"UnableToStartUp", "Velmora II Setup was unable to start up."},
                   {"InstallerCouldntInitialize", "The installer could not initialize."},
                   {"PreparingToInstall", "Preparing to install..."},
                   {"Installing%s", "Installing %s"},
                   {"Installing%sTo%sOn%s", "Installing %s to %s on %s"},
                   {"InstallSuccessful", "Velmora II was installed successfully."},
                   {"InstalledWithWarnings", "Velmora II was installed with warnings."},
                   {"InstallFailed", "The installation failed."},
                   {"InstallStopped", "The installation was stopped."},
                   {"InstallCanceled", "The installation was canceled."},
                   {"InstallationHalted", "The installation was halted."},
                   {"ConflictWarning", "Please review the following before installing:"},
                   {"CleaningUp", "Cleaning up..."},
                   {"StoppingInstallation", "Stopping the installation..."},
                   {"FilesMayBeLeftBehind", "Some files may have been left behind."},
                   {"ClickRepairButton", "Click Repair to repair the installation."},
                   {"RepairButton", "Repair"},
                   {"WaitingForFileClose", "Please close Velmora II to go on."},
                   {"FilesMustBeClosed", "Velmora II must be closed before it is installed."},
                   {"DiskIsTooFullFor%s", "There is not enough free disk space to install %s."},
                   {"ErrorReading%s", "There was an error reading %s."},
                   {"CouldntOpenFile%s", "The file %s could not be opened."},
                   {"UnableToLoadData", "Unable to load data."},
                   {"PleaseInsertCD%s", "Please insert the disc %s."},
                   {"Win32_GenericRestartMessage", "Please restart your computer."},
                   {"Win32_SuccessfulInstall%sRestartMessage", "%s was installed. Please restart your computer."},
                   {"Win32_RestartRequired", "Restart required"},
               });
}

// Applies the changes in order to the default entries. A known name keeps its place and takes the
// new value, an unknown one is added at the end, and kRemoveEntry drops the entry, or does nothing
// if there is none.
std::string ProductDataXml(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::pair<std::string, std::string>> entries{
      {"ProductName", kProductName},
      {"DisplayProductName", kProductName},
      {"ApplicationName", "Velmora II"},
      {"ProductCode", "VM2"},
      {"AddRemoveProgramsKey", "Velmora II"},
      {"ProductLocaleCode", "enUS"},
      {"AppendToInstallLocation", "Corvane\\Velmora II"},
      {"LogFileName", "InstallLog"},
      {"StartMenuFolderName", "Corvane\\Velmora II"},
      {"StartMenuShortcutName", "Velmora II"},
      {"AutostartInstall", "1"},
  };
  for (const auto& [name, value] : changes) {
    // Looked up afresh for each change, because erase and emplace_back can invalidate earlier
    // iterators, and a later change may concern an entry that an earlier one added.
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == name; });
    if (value == kRemoveEntry) {
      if (it != entries.end()) entries.erase(it);
    } else if (it == entries.end()) {
      entries.emplace_back(name, value);
    } else {
      it->second = value;
    }
  }
  return Table("product_data", entries);
}

// Takes the map list and the sizes from the content, so extra maps enter the script without
// further work. The extra text goes unchanged into the "user" target, just before
// launch_on_shutdown, and must be well-formed there.
std::string InstallScript(const std::vector<GameFile>& content, const std::string& extra) {
  std::vector<std::string> maps;
  for (const GameFile& file : content)
    if (file.name.rfind("Maps\\", 0) == 0) maps.push_back(file.name);
  // Gives the size of the first file with exactly this name, such as 180002 for Velmora2.exe (the
  // two bytes "MZ" and 180000 generated ones), or "0" if the content lacks it.
  auto size = [&](const char* name) {
    for (const GameFile& file : content)
      if (file.name == name) return std::to_string(file.data.size());
    return std::string("0");
  };
  // "install" ends with the operations that write the uninstall file.
  const char* root = kUninstallDataBuilt ? "install" : "multipass_install";
  std::string script = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<" + std::string(root) + ">\r\n";
  // While kUninstallDataBuilt is true the root is "install" and this adds nothing; the
  // multipass_install root would begin with a pass element.
  if (std::string(root) != "install") script += " <pass/>\r\n";
  script += " <archive origin=\"installer\" path=\"" + std::string(kContentArchive) + "\" channel=\"0\">\r\n";
  script += "  <target location=\"user\">\r\n";
  script += "   <progress message=\"Copying the game files\"/>\r\n";
  script += "   <create_folder path=\"Saves\"/>\r\n";
  script += "   <repack_into type=\"file\">\r\n";
  script += "    <repack from=\"Velmora2.exe\" size=\"" + size("Velmora2.exe") + "\"/>\r\n";
  script += "    <repack from=\"Readme.txt\" size=\"" + size("Readme.txt") + "\"/>\r\n";
  // The size is that of the packed ogg data, not of the wav file named as the target.
  script += "    <repack type=\"ogg\" from=\"Music\\Theme.ogg\" to=\"Music\\Theme.wav\" size=\"" +
            size("Music\\Theme.ogg") + "\"/>\r\n";
  script += "   </repack_into>\r\n";
  script += "   <progress message=\"Building the map archive\"/>\r\n";
  script += "   <repack_into type=\"tqx\" container=\"" + std::string(kGameArchive) + "\">\r\n";
  for (const std::string& name : maps)
    script += "    <repack from=\"" + name + "\" size=\"" + size(name.c_str()) + "\"/>\r\n";
  script += "   </repack_into>\r\n";
  script +=
      "   <registry_key where=\"user\" key_name=\"Velmora II\" value_name=\"InstallPath\" "
      "target_path=\"\"/>\r\n";
  script += "   <registry_key where=\"user\" key_name=\"Velmora II\" value_name=\"Version\" dword=\"2\"/>\r\n";
  script +=
      "   <add_remove_programs product=\"Velmora II\" icon_path=\"Velmora2.exe\" "
      "uninstaller_path=\"Uninstall.exe\"/>\r\n";
  script += "   <windows_firewall_add_app display_name=\"Velmora II\" executable=\"Velmora2.exe\"/>\r\n";
  script += extra;
  script += "   <launch_on_shutdown path=\"Velmora2.exe\"/>\r\n";
  script += "  </target>\r\n";
  script += "  <target location=\"start_menu\">\r\n";
  script +=
      "   <create_shortcut origin=\"user\" path=\"Velmora2.exe\" shortcut_name=\"Velmora II\" "
      "tooltip=\"Play Velmora II\"/>\r\n";
  script += "  </target>\r\n </archive>\r\n</" + std::string(root) + ">\r\n";
  return script;
}

// MakeMedia replaces entries by position, the product data at index 1 and the script as the last
// one, so this order must stay.
std::vector<GameFile> DataArchiveFiles(const std::vector<GameFile>& content) {
  return {
      {"InstallCD\\Unpack\\Localization.xml", LocalizationXml()},
      {"InstallCD\\Unpack\\ProductData.xml", ProductDataXml()},
      {"InstallCD\\InstallerFileList\\InstallerFileList.xml", InstallScript(content)},
  };
}

// Packs the files in the order given and stops at the first that fails. *error is written only on
// failure, so callers should look at the result first.
bool WriteArchive(const std::string& hostPath, const std::vector<GameFile>& files, std::string* error) {
  // Clears away an archive from an earlier run; a file that does not exist is no error here.
  std::remove(hostPath.c_str());
  const std::string path = Platform::Paths::FromHostPath(hostPath);
  uint32_t archive = 0;
  TesselCreateInfo info;
  if (!GrFileCreateArchive(path.c_str(), 0, 0, &archive, &info)) {
    *error = "cannot create the archive " + hostPath;
    return false;
  }
  bool ok = true;
  for (const GameFile& file : files) {
    System_Tessel::IOUnitHandle* unit = nullptr;
    // The full size is declared before any data is written and is passed as 32 bits, so each file
    // must be smaller than 4 GiB.
    if (!GrFileCreateFile(archive, file.name.c_str(), static_cast<uint32_t>(file.data.size()), 0x200, &unit)) {
      *error = "cannot add " + file.name + " to " + hostPath;
      ok = false;
      break;
    }
    // An empty file, such as Maps\Tide.map, is complete once created, so the write is skipped.
    if (!file.data.empty() && !GrFileWriteFile(unit, file.data.data(), static_cast<uint32_t>(file.data.size()))) {
      *error = "cannot write " + file.name + " into " + hostPath;
      ok = false;
    }
    // Runs after a failed write too, so the file is closed before its archive.
    GrFileCloseFile(unit);
    if (!ok) break;
  }
  // The close stands first in the condition so that it happens even after an error. Testing ok
  // second keeps the earlier message from being overwritten.
  if (!GrFileCloseArchive(archive) && ok) {
    *error = "cannot complete the archive " + hostPath;
    ok = false;
  }
  return ok;
}

// Copies the loaded data into *bytes and then hands the buffer back to the library that allocated
// it. *bytes keeps its old value when the archive or the file cannot be read.
bool ReadArchiveFile(const std::string& hostArchive, const std::string& name, std::string* bytes) {
  uint32_t archive = 0;
  if (!GrFileOpenArchive(Platform::Paths::FromHostPath(hostArchive).c_str(), 0, 0, &archive)) return false;
  void* buffer = nullptr;
  uint64_t size = 0;
  const bool loaded = GrFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0);
  if (loaded) bytes->assign(static_cast<const char*>(buffer), static_cast<size_t>(size));
  if (buffer) GrFileFreeBuffer(buffer);
  GrFileCloseArchive(archive);
  return loaded;
}

// An empty file counts as success and gives an empty string; only a failed open or a read error
// gives false.
bool ReadHostFile(const std::string& hostPath, std::string* bytes) {
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Shorthand for callers that need just a version and extra maps; the other options keep their
// defaults.
bool MakeMedia(const std::string& installerHostPath, const std::string& mediaHostFolder, const std::string& themeOgg,
               Layout layout, std::string* error, int version, size_t extraMapBytes) {
  MediaOptions options;
  options.version = version;
  options.extraMapBytes = extraMapBytes;
  return MakeMedia(installerHostPath, mediaHostFolder, themeOgg, layout, options, error);
}

bool MakeMedia(const std::string& installerHostPath, const std::string& mediaHostFolder, const std::string& themeOgg,
               Layout layout, const MediaOptions& options, std::string* error) {
  std::error_code ignored;
  std::filesystem::create_directories(mediaHostFolder, ignored);
  const std::vector<GameFile> content = ContentFiles(themeOgg, options.version, options.extraMapBytes);
  if (!WriteArchive(mediaHostFolder + "/" + kContentArchive, content, error)) return false;
  std::vector<GameFile> data = DataArchiveFiles(content);
  // Replaces the default script and product data with those for the options. This has to precede
  // the insert below, after which back() could be one of the extra files.
  data.back().data = InstallScript(content, options.scriptExtra);
  data[1].data = ProductDataXml(options.productData);
  data.insert(data.end(), options.extraDataFiles.begin(), options.extraDataFiles.end());

  std::string program;
  if (!ReadHostFile(installerHostPath, &program)) {
    *error = "cannot read the installer program " + installerHostPath;
    return false;
  }
  const std::string setup = mediaHostFolder + "/" + kSetupName;
  // In this layout the data archive is a file of its own and the setup program is a plain copy of
  // the installer.
  if (layout == Layout::kFinal) {
    if (!WriteArchive(mediaHostFolder + "/" + kFinalArchive, data, error)) return false;
  } else {
    const std::string dataPath = mediaHostFolder + "/.data-archive.tqx";
    if (!WriteArchive(dataPath, data, error)) return false;
    std::string archive;
    const bool read = ReadHostFile(dataPath, &archive);
    // The temporary archive is removed before the read is judged, so a failed read does not leave
    // it on the media.
    std::remove(dataPath.c_str());
    if (!read) {
      *error = "cannot read back the data archive";
      return false;
    }
    // The archive starts at a 512-byte boundary after the program; the
    // program still runs as it was.
    program.resize((program.size() + 511) / 512 * 512, '\0');
    // A program of 1000 bytes is padded to 1024 and the archive begins there; one of exactly 1024
    // gets no padding.
    program += archive;
  }
  if (!WriteHost(setup, program)) {
    *error = "cannot write " + setup;
    return false;
  }
  // A newly created stream file has no execute permission, which the setup program needs in order
  // to be started directly.
  std::filesystem::permissions(setup,
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec,
                               ignored);
  return true;
}

}  // namespace Demo
