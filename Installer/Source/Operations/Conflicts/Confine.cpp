// The one place a name from the outside becomes a path.

#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Engine/StringPrintf.h"
#include "Engine/TextUtil.h"
#include "Operations/ConflictManager.h"
#include "Operations/StagingFiles.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Splits at either separator, dropping empty and "." components.
std::vector<std::string_view> Components(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// The volume part of a path as the file layer reads it, in native form
// without its trailing separator ("D:", "\\server\share"); "" for none.
std::string VolumeOf(std::string_view path, size_t& length) {
  const std::string text(path);
  length = std::min<size_t>(Corvane::File::GetRootLength(text.c_str()), text.size());
  return StripTrailingSeparators(ToNativePath(text.substr(0, length)));
}

// Applies ".." to the components; false when one would climb above the
// start and climbing is refused (otherwise it stops there).
bool Collapse(const std::vector<std::string_view>& parts, bool refuseClimb, std::vector<std::string_view>& out) {
  for (std::string_view part : parts) {
    if (part == "..") {
      if (out.empty()) {
        if (refuseClimb) return false;
        continue;
      }
      out.pop_back();
    } else {
      out.push_back(part);
    }
  }
  return true;
}

std::string Join(std::string volume, const std::vector<std::string_view>& parts) {
  for (std::string_view part : parts) {
    if (!volume.empty()) volume += '\\';
    volume += part;
  }
  return volume;
}

bool HasDrive(const std::vector<std::string_view>& parts) {
  for (std::string_view part : parts) {
    if (part.find(':') != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

InstallerStatus ConflictManager::Confine(std::string_view base, std::string_view name, std::string& path) {
  path.clear();
  auto outside = [&] {
    return InstallerStatus::Error(StringPrintf("Path \"%s\" is outside its folder \"%s\". (ConflictManager::Confine)",
                                               ToNativePath(name), ToNativePath(base)));
  };
  // A NUL would end the path early for the file layer, after the checks.
  if (base.find('\0') != std::string_view::npos || name.find('\0') != std::string_view::npos) return outside();

  if (base.empty()) {
    InstallerStatus absolute = IsAbsolutePath(name);
    if (absolute.IsError()) return absolute;
    size_t volumeLength = 0;
    const std::string volume = VolumeOf(name, volumeLength);
    const std::vector<std::string_view> parts = Components(name.substr(volumeLength));
    std::vector<std::string_view> kept;
    if (HasDrive(parts)) return outside();
    Collapse(parts, false, kept);
    path = Join(volume, kept);
    return InstallerStatus::Success();
  }

  const std::string nameText(name);
  if (!name.empty() && (IsSeparator(name[0]) || Corvane::File::GetRootLength(nameText.c_str()) > 0)) return outside();
  const std::vector<std::string_view> nameParts = Components(name);
  if (HasDrive(nameParts)) return outside();
  std::vector<std::string_view> inside;
  if (!Collapse(nameParts, true, inside)) return outside();

  size_t volumeLength = 0;
  const std::string volume = VolumeOf(base, volumeLength);
  std::vector<std::string_view> baseParts;
  Collapse(Components(base.substr(volumeLength)), false, baseParts);
  if (HasDrive(baseParts)) return outside();
  baseParts.insert(baseParts.end(), inside.begin(), inside.end());
  std::string joined = Join(volume, baseParts);
  // A folder that is not absolute would place the name wherever the
  // working directory happens to be.
  InstallerStatus absolute = IsAbsolutePath(joined);
  if (absolute.IsError()) return absolute;
  path = std::move(joined);
  return InstallerStatus::Success();
}
