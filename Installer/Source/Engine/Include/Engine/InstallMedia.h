#pragma once
// Where the installer's own files lie and in which order they are searched:
// the per-run temporary folder, the user's language and locale codes, the
// install-media folders inside an archive (such as
// "InstallCD\{ProductCode}\{LocCode}\Unpack\German\Localization.xml"), the
// installer's folder on disk, and the media file map that tells which
// archive folder holds a file name.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Corvane/Sys/Mutex.h"
#include "Engine/InstallerStatus.h"

// --- Per-run temporary folder ------------------------------------------------

// "<user temp>\Corvane Installer Temporary Data - %08x\" (the low 32 bits of
// the core microsecond clock), made on first use and this run's own: a name
// already taken (a leftover, another installer started in the same
// microsecond) is passed over for the next free number, so deleting the
// folder at shutdown never touches another run's files.
class TempDataFolder {
 public:
  // Names tried before giving up.
  static constexpr uint32_t kAttempts = 64;
  // The file inside the folder that claims it for this run.
  static constexpr const char* kClaimName = "~claimed";

  static TempDataFolder& Instance();

  // "" when the user's temporary folder is unknown. Later calls give the
  // same path.
  std::string Get();
  // Whether this run made (and claimed) the folder.
  bool IsCreated();
  // Forgets the folder without deleting it; the next Get makes a new one
  // (tests; shutdown after deleting it).
  void Reset();

 private:
  Corvane::Mutex lock_;
  bool made_ = false;
  bool created_ = false;
  std::string path_;
};

std::string GetTempDataFolder();

// --- Language and locale -------------------------------------------------------

// From a language identifier (primary language in the low 10 bits,
// sub-language above): "German", "UK", "SimplifiedChinese", ..., "English"
// for anything not in the table.
const char* LanguageNameOf(uint16_t langId);
// "deDE", "ptBR", ..., "enUS" for anything not in the table.
const char* LocaleCodeOf(uint16_t langId);
// Of the user's default language (Platform/Locale).
std::string GetUserLanguageName();
std::string GetUserLocaleCode();

// --- Install-media folders -------------------------------------------------------

// "InstallCD\{ProductCode}" expanded through the product definitions when
// ProductCode is defined, else "InstallCD".
std::string GetInstallMediaBase();
// The base followed by "\{LocCode}" expanded when LocCode is defined.
std::string GetInstallMediaLocaleFolder();

bool FindInArchive(uint32_t archive, std::string_view name);
// The paths inside an archive where an installer file may lie, in the order
// they are tried: the patch locale's folder (when patchLocale is defined),
// the user's locale code, the locale folder by language and plain, the
// global folder by language and plain, then the base.
std::vector<std::string> InstallerFileCandidates(std::string_view name);
// The first candidate the archive holds (archive 0: any open archive), or "".
std::string LocateInstallerFileInArchive(uint32_t archive, std::string_view name);
// A disk path for an installer file: with extract set, the file is first
// extracted from the installer data archives into the temporary folder and
// that extraction's status is written to status. Then the installer's own
// folder (by language, then plain), and, unless status is now ERROR or
// worse (then ""), the temporary folder the same way. Native form; the name
// itself when nothing exists.
std::string LocateInstallerFile(std::string_view name, InstallerStatus& status, bool extract);

// --- Media file map -----------------------------------------------------------------

// Which root folder of the internal data archive holds a file name: the
// global root (by language, else plain, else the base) and the locale root
// (by language, else plain), a name of both belonging to the locale root.
class MediaFileMap {
 public:
  // Reads the roots from the internal data archive; empty when it does not
  // open.
  void Build();

  // Root folders (archive paths ending in "\"), in the order found.
  const std::vector<std::string>& Roots() const { return roots_; }
  // The root index of a name (compared byte for byte).
  bool Find(std::string_view name, size_t* root) const;
  // Puts the root of a known name in front of it.
  bool Resolve(std::string& path) const;

 private:
  bool AddRoot(uint32_t archive, const std::vector<std::string>& candidates);

  std::vector<std::string> roots_;
  std::unordered_map<std::string, size_t> names_;
};

// The process-wide map, built on first use; a holder keeps it alive even
// when it is released meanwhile.
std::shared_ptr<const MediaFileMap> GetMediaFileMap();
bool ResolveMediaFile(std::string& path);
// The part of the path after the longest known prefix (the temporary folder,
// then each root, only where the path starts with it), in native form, an
// extension "wav" (any case) turned into "ogg"; with resolve 1 the result is
// resolved through the map.
std::string ToMediaFileName(std::string_view path, uint32_t resolve);
// The next use builds the map again.
void ReleaseMediaFileMap();
