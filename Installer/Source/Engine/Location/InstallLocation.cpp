/*
 * Works out where to install, whether the disk has room, and what an earlier install left behind.
 * Locations come from product data, the system services or the settings registry and are brought
 * to native form, with a trailing separator on most folders. ScanFolder lists a tree with parents
 * before their children, an order on which DeleteFilesWithExtension relies. The count of existing
 * game data is cached for the whole process behind a lock until Reset.
 */
#include "Engine/InstallLocation.h"

#include <set>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Path.h"
#include "Engine/LocalizedText.h"
#include "Engine/SymbolTable.h"
#include "Engine/SystemServices.h"
#include "Engine/TextUtil.h"

namespace {

// The longest text a path of the settings registry may hold.
constexpr size_t kMaxPathLength = 259;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Position of the extension (after the last "." of the file-name part), or
// npos.
size_t ExtensionStart(std::string_view path) {
  // A dot in a folder name does not count: in "a.wav\music" the last dot lies before the
  // separator, so there is no extension. "x.tar.wav" gives 6, the start of "wav".
  const size_t separator = path.find_last_of("\\/");
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (separator != std::string_view::npos && dot < separator))
    return std::string_view::npos;
  return dot + 1;
}

std::string WithSeparator(std::string_view folder) {
  std::string f(folder);
  // An empty folder stays empty; a separator added to it would turn a relative path into one from
  // the root.
  if (!f.empty() && !Corvane::Path::IsSeparator(f.back())) f += '\\';
  return f;
}

struct ScanContext {
  std::string folder;
  std::vector<std::string>* subfolders;
  FolderContents* record;
};

bool OnEntry(const Corvane::DirectoryEntry* entry) {
  auto* context = static_cast<ScanContext*>(entry->context);
  std::string path = context->folder + entry->name;
  if (entry->isDirectory) {
    // Copied here and moved below: the record keeps each folder, while the second list tells
    // ScanInto where to go next.
    context->record->folders.push_back(path);
    context->subfolders->push_back(std::move(path));
  } else {
    context->record->files.push_back(std::move(path));
  }
  return true;
}

void ScanInto(const std::string& folder, FolderContents& record) {
  std::vector<std::string> subfolders;
  ScanContext context{WithSeparator(folder), &subfolders, &record};
  Corvane::File::EnumerateDirectory(context.folder.c_str(), &context, &OnEntry, false);
  // Sub-folders are entered only after the listing of this folder is complete, so a folder is
  // recorded before anything inside it.
  for (const std::string& sub : subfolders) ScanInto(sub, record);
}

}  // namespace

uint32_t GetCurrentPlatform() { return 1; }

std::string GetBaseInstallLocation() {
  const InstallerProductData& data = InstallerProductData::Instance();
  // The value from product data is returned as it is, so it must end in a separator itself:
  // GetDefaultInstallLocation appends to it directly.
  if (data.IsDefined("Win32_BaseInstallLocation")) return data.Expand("{Win32_BaseInstallLocation}");
  return EnsureTrailingChar(GetSystemServices().GetProgramFilesFolder(), '\\');
}

std::string GetDefaultInstallLocation() {
  std::string location = GetBaseInstallLocation();
  const std::string append = InstallerProductData::Instance().Expand("{AppendToInstallLocation}");
  if (!append.empty()) location = EnsureTrailingChar(location + ToNativePath(append), '\\');
  return location;
}

std::string ReadRegistryPath(uint32_t flags, std::string_view key, std::string_view valueName) {
  std::string text;
  if (!GetSystemServices().LoadSettingsString(key, valueName, flags, &text)) return std::string();
  // A cut text would name another, possibly existing, folder.
  if (text.size() > kMaxPathLength) return std::string();
  const uint32_t type = Corvane::File::GetPathType(text.c_str());
  if (text.empty() || type == Corvane::kPathMissing) return std::string();
  std::string path = ToNativePath(text);
  // The path of a file must not get the separator.
  if (type == Corvane::kPathDirectory) path = EnsureTrailingChar(path, '\\');
  return path;
}

std::string ReadRegistryLocation(std::string_view location, uint32_t flags) {
  // "Product\InstallPath" is read as key "Product" and value "InstallPath". With no separator, or
  // with one at the very end, the whole text is the key and the value name is empty.
  const size_t cut = location.find_last_of("\\/");
  if (cut == std::string_view::npos || cut + 1 == location.size()) return ReadRegistryPath(flags, location, "");
  return ReadRegistryPath(flags, location.substr(0, cut), location.substr(cut + 1));
}

std::string GetExistingFolderPrefix(std::string_view path) {
  const std::string p(path);
  const size_t root = Corvane::File::GetRootLength(p.c_str());
  // For "C:\A\B\C\D" with only "C:\A\B" present, the loop tries the whole path, then "C:\A\B\C\",
  // then returns "C:\A\B\". If nothing exists the root is left, which is empty for a relative
  // path.
  for (size_t length = p.size(); length > root; --length) {
    // The whole path, or a prefix ending at a separator.
    if (length != p.size() && !Corvane::Path::IsSeparator(p[length - 1])) continue;
    const std::string prefix = p.substr(0, length);
    if (Corvane::File::IsDirectory(prefix.c_str())) return prefix;
  }
  return p.substr(0, root);
}

InstallerStatus CheckDiskSpace(std::string_view path, std::string_view format, std::string_view argument,
                               uint64_t needed) {
  // The target often does not exist yet, so space is measured at its nearest existing folder.
  // Exactly enough space passes.
  const std::string folder = GetExistingFolderPrefix(ToNativePath(path));
  const uint64_t free = Corvane::File::GetFreeSpace(folder.c_str());
  if (needed <= free) return InstallerStatus::Success();
  return LocalizedError(format, argument, FormatByteSize(free, false), FormatByteSize(needed, false));
}

ExistingGameData& ExistingGameData::Instance() {
  static ExistingGameData* data = new ExistingGameData();
  return *data;
}

uint32_t ExistingGameData::Find(std::string_view folder) {
  Corvane::ScopedLock lock(lock_);
  // Zero means not counted yet. A stored count is returned for any folder, so Reset must come
  // before asking about another one.
  if (count_ != 0) return count_;
  const std::string f(folder);
  uint32_t count = 1;
  for (const char* name : {"common.TQX", "common-2.TQX", "common-3.TQX"}) {
    // The folder must end in a separator, since the names are joined directly.
    const std::string here = f + "Data\\" + name;
    const std::string above = f + "..\\Data\\" + name;
    // Counting stops at the first gap: with the first and third file but no second, the result is
    // 2. With no file it is 1, with all three 4.
    if (!Corvane::File::IsFile(here.c_str()) && !Corvane::File::IsFile(above.c_str())) break;
    ++count;
  }
  count_ = count;
  return count_;
}

void ExistingGameData::Reset() {
  Corvane::ScopedLock lock(lock_);
  count_ = 0;
}

uint32_t FindExistingGameData(std::string_view folder) { return ExistingGameData::Instance().Find(folder); }

void ReplaceExtension(std::string& path, std::string_view oldExtension, std::string_view newExtension) {
  const size_t start = ExtensionStart(path);
  if (start == std::string::npos) return;
  // Extensions are given without the dot and compared without regard to ASCII case; the new one
  // goes in as written, so "MUSIC.WAV" becomes "MUSIC.ogg".
  if (!EqualNoCase(std::string_view(path).substr(start), oldExtension)) return;
  path.replace(start, std::string::npos, newExtension);
}

void ScanFolder(std::string_view folder, FolderContents& record) { ScanInto(std::string(folder), record); }

InstallerStatus DeleteFilesWithExtension(std::string_view folder, std::string_view extension) {
  FolderContents contents;
  ScanFolder(folder, contents);
  // Folders a deletion happened in: only these may be removed once empty.
  std::set<std::string> emptied;
  for (const std::string& file : contents.files) {
    const size_t start = ExtensionStart(file);
    // Case matters here, unlike in ReplaceExtension.
    if (start == std::string::npos || std::string_view(file).substr(start) != extension) continue;
    if (Corvane::File::Delete(file.c_str())) emptied.insert(GetParentFolder(file));
  }
  // Walking backwards meets children before their parents, and a removed child marks its parent in
  // turn, so a chain of emptied folders goes in one pass. The scanned folder itself is not in the
  // list and stays.
  for (auto it = contents.folders.rbegin(); it != contents.folders.rend(); ++it) {
    // Brought to native form with a trailing separator so that it matches the entries made from
    // GetParentFolder.
    if (!emptied.count(ToNativePath(WithSeparator(*it)))) continue;
    if (Corvane::File::RemoveDirectory(it->c_str())) emptied.insert(GetParentFolder(*it));
  }
  return InstallerStatus::Success();
}
