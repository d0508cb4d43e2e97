#pragma once
// The demo game "Velmora II" and its install media. The media folder holds
// the installer program with the data archive appended at a 512-byte
// boundary (or, in the "final" layout, the plain program beside
// "vm2-final.TQX") and the game's content archive "Velmora2Data.tqx". The
// data archive carries the data files and the install script; the script
// copies plain files, decodes the Ogg theme into a WAV file, fills the game
// archive "vm2.TQX", makes a folder, a start-menu entry, settings values, an
// Add/Remove Programs entry and a firewall exception, and names the game to
// start when the installer ends.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace Demo {

inline constexpr const char* kProductName = "Velmora II";
inline constexpr const char* kSetupName = "Velmora2Setup";
inline constexpr const char* kContentArchive = "Velmora2Data.tqx";
inline constexpr const char* kFinalArchive = "vm2-final.TQX";
inline constexpr const char* kGameArchive = "vm2.TQX";
// Below the Program Files folder.
inline constexpr const char* kInstallFolder = "Corvane\\Velmora II\\";

struct GameFile {
  std::string name;  // archive name, '\' separated
  std::string data;
};

// The content archive's files; the theme's Ogg bytes come from the caller
// (made with oggenc). Each version of the game has other bytes in its
// files (the theme excepted); extraMapBytes adds maps of 16 MiB each.
std::vector<GameFile> ContentFiles(const std::string& themeOgg, int version = 1, size_t extraMapBytes = 0);
// The names the script installs as plain files (the theme as "Music\Theme.wav")
// and the names it puts into vm2.TQX.
std::vector<std::string> PlainFileNames();
std::vector<std::string> GameArchiveNames(size_t extraMapBytes = 0);

std::string LocalizationXml();
// The value that takes an entry out of the product data.
inline constexpr const char* kRemoveEntry = "\x01remove";
// changes: entries set (added or replaced) or, with kRemoveEntry, removed.
std::string ProductDataXml(const std::vector<std::pair<std::string, std::string>>& changes = {});
// extra: elements placed in the install folder's block of the script.
std::string InstallScript(const std::vector<GameFile>& content, const std::string& extra = std::string());
// The data archive's files: the three above under their install-media names.
std::vector<GameFile> DataArchiveFiles(const std::vector<GameFile>& content);

// Writes a new archive with the files at the host path through the archive
// library; false with a reason.
bool WriteArchive(const std::string& hostPath, const std::vector<GameFile>& files, std::string* error);

enum class Layout { kAppended, kFinal };

// What a test changes of the media.
struct MediaOptions {
  int version = 1;
  size_t extraMapBytes = 0;
  // More files in the data archive ("InstallCD\Notes\Notes.html", ...).
  std::vector<GameFile> extraDataFiles;
  // Elements placed in the install folder's block of the script.
  std::string scriptExtra;
  // Product data entries set or removed (ProductDataXml).
  std::vector<std::pair<std::string, std::string>> productData;
};

// Makes the media in the host folder from the installer program's file.
bool MakeMedia(const std::string& installerHostPath, const std::string& mediaHostFolder, const std::string& themeOgg,
               Layout layout, const MediaOptions& options, std::string* error);
bool MakeMedia(const std::string& installerHostPath, const std::string& mediaHostFolder, const std::string& themeOgg,
               Layout layout, std::string* error, int version = 1, size_t extraMapBytes = 0);

// The named file of the archive at the host path; false when the archive or
// the file cannot be read.
bool ReadArchiveFile(const std::string& hostArchive, const std::string& name, std::string* bytes);

// The file at the host path, whole; false when it cannot be read.
bool ReadHostFile(const std::string& hostPath, std::string* bytes);

}  // namespace Demo
