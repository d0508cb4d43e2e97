/*
 * Works out where installer files live: the temporary folder of the run, the folder names inside
 * the install media for the product and the user's language, and a map from short media names to
 * full archive paths. ToMediaFileName strips a path to its media name and Resolve puts the root
 * back; both rest on the roots that MediaFileMap::Build reads from the installer data archive. The
 * temporary folder and the map are made on first use, shared by the process under a lock, and kept
 * until Reset or ReleaseMediaFileMap.
 */
#include "Engine/InstallMedia.h"

#include <cstring>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/SystemInfo.h"
#include "Corvane/Sys/Time.h"
#include "Engine/InstallerData.h"
#include "Engine/StartupValues.h"
#include "Engine/StringPrintf.h"
#include "Engine/SymbolTable.h"
#include "Engine/TQXArchive.h"
#include "Engine/TextUtil.h"
#include "Platform/Locale/Locale.h"
#include "Tessel/GrFile.h"

namespace {

// GetTempPathW's buffer of 260 UTF-16 units, as UTF-8.
constexpr size_t kTempPathSize = 520;

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return !prefix.empty() && text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool IsExistingFile(const std::string& path) { return Corvane::File::GetPathType(path.c_str()) == Corvane::kPathFile; }

}  // namespace

// --- Per-run temporary folder ------------------------------------------------

TempDataFolder& TempDataFolder::Instance() {
  static TempDataFolder* folder = new TempDataFolder();
  return *folder;
}

std::string TempDataFolder::Get() {
  Corvane::ScopedLock lock(lock_);
  if (made_) return path_;
  // Set before the work, so a failure is remembered too: without a usable temp folder, later calls
  // return the empty path until Reset.
  made_ = true;
  char temp[kTempPathSize] = {};
  if (!Corvane::Path::GetTempFolder(temp, sizeof temp) || temp[0] == 0) return path_;
  const std::string base = EnsureTrailingChar(temp, '\\');
  // The low 32 bits of the clock give the first suffix and each attempt adds one: 0000a000 is
  // followed by 0000a001. The sum is cut to 32 bits, so ffffffff is followed by 00000000.
  const uint32_t start = static_cast<uint32_t>(Corvane::Time::GetMicroseconds());
  for (uint32_t i = 0; i < kAttempts; ++i) {
    const std::string candidate =
        StringPrintf("%sCorvane Installer Temporary Data - %08x\\", base, static_cast<uint32_t>(start + i));
    // Taken: a leftover of an earlier run or another installer's folder.
    if (Corvane::File::GetPathType(candidate.c_str()) != Corvane::kPathMissing) continue;
    if (!Corvane::File::CreateDirectoryPlain(candidate.c_str(), false)) continue;
    // Creating a folder succeeds when it exists as well, so the claim file,
    // made only when it is new, decides which run owns the folder.
    Corvane::FileHandle* claim = nullptr;
    const std::string claimPath = candidate + kClaimName;
    if (!Corvane::File::Open(claimPath.c_str(), Corvane::kFileWrite | Corvane::kFileCreateNew, &claim)) continue;
    Corvane::File::Close(claim);
    path_ = candidate;
    created_ = true;
    return path_;
  }
  // Every name was taken: keep the first, as the folder of this run, but
  // uncreated, so nothing treats it as ours.
  path_ = StringPrintf("%sCorvane Installer Temporary Data - %08x\\", base, start);
  return path_;
}

bool TempDataFolder::IsCreated() {
  // Get locks lock_ itself, so it must finish before the lock below is taken. Asking therefore
  // makes the folder if that has not happened yet.
  Get();
  Corvane::ScopedLock lock(lock_);
  return created_;
}

void TempDataFolder::Reset() {
  // Forgets the folder without deleting it; the next Get makes another one.
  Corvane::ScopedLock lock(lock_);
  made_ = created_ = false;
  path_.clear();
}

std::string GetTempDataFolder() { return TempDataFolder::Instance().Get(); }

// --- Language and locale -------------------------------------------------------

const char* LanguageNameOf(uint16_t langId) {
  // A Windows language identifier keeps the primary language in the low 10 bits and the region in
  // the 6 above. 2057 is 0x0809: primary 0x09 and sub 2, which gives UK, while 1033 (0x0409) has
  // sub 1 and gives English.
  const uint16_t primary = langId & 0x3FF;
  const uint16_t sub = langId >> 10;
  switch (primary) {
    case 0x04:
      if (sub == 1) return "TraditionalChinese";
      if (sub == 2) return "SimplifiedChinese";
      return "English";
    case 0x07:
      return "German";
    case 0x09:
      return sub == 2 ? "UK" : "English";
    case 0x0A:
      return "Spanish";
    case 0x0C:
      return "French";
    case 0x10:
      return "Italian";
    case 0x11:
      return "Japanese";
    case 0x12:
      return "Korean";
    default:
      return "English";
  }
}

const char* LocaleCodeOf(uint16_t langId) {
  // Compares the whole identifier, region included, so a region not listed becomes enUS: 3084,
  // Canadian French, gives enUS although LanguageNameOf names it French.
  switch (langId) {
    case 1042:
      return "koKR";
    case 2057:
      return "enGB";
    case 3082:
      return "esES";
    case 2058:
      return "esMX";
    case 1049:
      return "ruRU";
    case 1045:
      return "plPL";
    case 1036:
      return "frFR";
    case 1031:
      return "deDE";
    case 2052:
      return "zhCN";
    case 1028:
      return "zhTW";
    case 1040:
      return "itIT";
    case 1046:
      return "ptBR";
    default:
      return "enUS";
  }
}

std::string GetUserLanguageName() { return LanguageNameOf(Platform::Locale::GetUserDefaultLangID()); }
std::string GetUserLocaleCode() { return LocaleCodeOf(Platform::Locale::GetUserDefaultLangID()); }

// --- Install-media folders -------------------------------------------------------

std::string GetInstallMediaBase() {
  const InstallerProductDefs& defs = InstallerProductDefs::Instance();
  return defs.IsDefined("ProductCode") ? defs.Expand("InstallCD\\{ProductCode}") : std::string("InstallCD");
}

std::string GetInstallMediaLocaleFolder() {
  const InstallerProductDefs& defs = InstallerProductDefs::Instance();
  const std::string base = GetInstallMediaBase();
  return defs.IsDefined("LocCode") ? base + "\\" + defs.Expand("{LocCode}") : base;
}

bool FindInArchive(uint32_t archive, std::string_view name) {
  const std::string n(name);
  return GrFileLocateFile(archive, n.c_str(), 0, nullptr) != GRFILE_LOCATE_NONE;
}

std::vector<std::string> InstallerFileCandidates(std::string_view name) {
  const InstallerProductDefs& defs = InstallerProductDefs::Instance();
  const std::string n(name);
  const std::string base = GetInstallMediaBase();
  const std::string locale = GetInstallMediaLocaleFolder();
  const std::string global = base + "\\Global";
  const std::string language = GetUserLanguageName();
  // Order is precedence, from the most specific folder to the most general. With no product
  // symbols defined and a US English user, page.html is looked for as
  // enUS\InstallCD\Unpack\page.html, InstallCD\Unpack\English\page.html,
  // InstallCD\Unpack\page.html, then the last two again below InstallCD\Global, and finally
  // InstallCD\page.html.
  std::vector<std::string> candidates;
  if (defs.IsDefined("patchLocale")) candidates.push_back(defs.Expand("{patchLocale}") + "\\InstallCD\\Unpack\\" + n);
  candidates.push_back(GetUserLocaleCode() + "\\" + locale + "\\Unpack\\" + n);
  candidates.push_back(locale + "\\Unpack\\" + language + "\\" + n);
  candidates.push_back(locale + "\\Unpack\\" + n);
  candidates.push_back(global + "\\Unpack\\" + language + "\\" + n);
  candidates.push_back(global + "\\Unpack\\" + n);
  candidates.push_back(base + "\\" + n);
  return candidates;
}

std::string LocateInstallerFileInArchive(uint32_t archive, std::string_view name) {
  for (const std::string& candidate : InstallerFileCandidates(name))
    if (FindInArchive(archive, candidate)) return candidate;
  return std::string();
}

std::string LocateInstallerFile(std::string_view name, InstallerStatus& status, bool extract) {
  // Without extract the caller's status is left as it came in, and an error in it still rules out
  // the temporary folder below.
  if (extract) status = ExtractInstallerFile(name);
  const std::string n(name);
  const std::string language = GetUserLanguageName();
  auto search = [&](const std::string& folder, std::string* found) {
    for (const std::string& candidate : {folder + language + "/" + n, folder + n}) {
      if (IsExistingFile(candidate)) {
        *found = ToNativePath(candidate);
        return true;
      }
    }
    return false;
  };
  std::string found;
  if (search(GetProgramFolder(), &found)) return found;
  if (status.GetSeverity() >= InstallerStatus::kError) return std::string();
  if (search(GetTempDataFolder(), &found)) return found;
  // Nothing found on disk: the bare name goes back, so a non-empty result does not prove that the
  // file exists.
  return n;
}

// --- Media file map -----------------------------------------------------------------

namespace {

struct MediaMapHolder {
  Corvane::Mutex lock;
  std::shared_ptr<const MediaFileMap> map;
};

MediaMapHolder& Holder() {
  static MediaMapHolder* holder = new MediaMapHolder();
  return *holder;
}

}  // namespace

// Takes the first candidate folder that lists a file and ignores the rest, so at most one root is
// added per call. Names are stored relative to that folder with the root's index; a name already
// in the map moves to the new root.
bool MediaFileMap::AddRoot(uint32_t archive, const std::vector<std::string>& candidates) {
  for (const std::string& folder : candidates) {
    TQXEnumerator listing;
    if (listing.Open(archive, folder, GRFILE_ENUM_RECURSIVE | GRFILE_ENUM_FILES).IsError()) continue;
    std::vector<std::string> names;
    for (;;) {
      std::string name;
      if (listing.Next(name).IsError() || name.empty()) break;
      names.push_back(std::move(name));
    }
    if (names.empty()) continue;
    const size_t index = roots_.size();
    roots_.push_back(folder);
    for (std::string& name : names) names_[std::move(name)] = index;
    return true;
  }
  return false;
}

void MediaFileMap::Build() {
  roots_.clear();
  names_.clear();
  TQXArchive archive;
  // On failure the map stays empty, and Resolve then leaves paths unchanged.
  if (OpenInstallerDataArchive(archive, kInstallerData, 0).IsError()) return;
  const std::string base = GetInstallMediaBase();
  const std::string locale = GetInstallMediaLocaleFolder();
  const std::string global = base + "\\Global";
  const std::string language = GetUserLanguageName();
  // The global root goes in before the locale root because later names win: a page.html in both
  // resolves to the locale folder.
  AddRoot(archive.GetHandle(), {global + "\\Unpack\\" + language + "\\", global + "\\Unpack\\", base + "\\"});
  AddRoot(archive.GetHandle(), {locale + "\\Unpack\\" + language + "\\", locale + "\\Unpack\\"});
  archive.Close();
}

bool MediaFileMap::Find(std::string_view name, size_t* root) const {
  const auto it = names_.find(std::string(name));
  if (it == names_.end()) return false;
  if (root) *root = it->second;
  return true;
}

bool MediaFileMap::Resolve(std::string& path) const {
  size_t root = 0;
  if (!Find(path, &root)) return false;
  path = roots_[root] + path;
  return true;
}

std::shared_ptr<const MediaFileMap> GetMediaFileMap() {
  MediaMapHolder& holder = Holder();
  Corvane::ScopedLock lock(holder.lock);
  if (!holder.map) {
    // Built while the lock is held, so other threads wait and the archive is listed once. Nothing
    // Build calls may ask for the map, as holder.map is still empty.
    auto map = std::make_shared<MediaFileMap>();
    map->Build();
    holder.map = std::move(map);
  }
  return holder.map;
}

bool ResolveMediaFile(std::string& path) { return GetMediaFileMap()->Resolve(path); }

std::string ToMediaFileName(std::string_view path, uint32_t resolve) {
  const std::shared_ptr<const MediaFileMap> map = GetMediaFileMap();
  size_t prefix = 0;
  const std::string temp = GetTempDataFolder();
  if (StartsWith(path, temp)) prefix = temp.size();
  for (const std::string& root : map->Roots())
    if (StartsWith(path, root)) prefix = root.size();
  std::string name = ToNativePath(path.substr(prefix));
  const size_t dot = name.rfind('.');
  const size_t separator = name.find_last_of("\\");
  // A dot counts only after the last separator: in v1.wav\tone it belongs to the folder, and the
  // name stays as it is.
  if (dot != std::string::npos && (separator == std::string::npos || dot > separator) &&
      EqualNoCase(std::string_view(name).substr(dot + 1), "wav"))
    name.replace(dot + 1, std::string::npos, "ogg");
  if (resolve == 1) map->Resolve(name);
  return name;
}

void ReleaseMediaFileMap() {
  MediaMapHolder& holder = Holder();
  Corvane::ScopedLock lock(holder.lock);
  // Callers that still hold the shared pointer keep the old map; the next GetMediaFileMap builds a
  // new one.
  holder.map.reset();
}
