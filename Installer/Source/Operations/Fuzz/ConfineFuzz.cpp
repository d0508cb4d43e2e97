// Names from scripts, patch lists and archives joined to their folders, and
// the conflict and uninstall attribute texts. Input: the base folder, a line
// end, then the name.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Operations/ConflictManager.h"
#include "Operations/ConflictSettings.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// What the name added below the folder: "" or "\\" and components that are
// neither empty, ".", ".." nor hold a drive or a forward slash.
void RequireNormalTail(std::string_view tail) {
  if (tail.empty()) return;
  Require(tail[0] == '\\');
  size_t begin = 1;
  while (begin <= tail.size()) {
    size_t end = tail.find('\\', begin);
    if (end == std::string_view::npos) end = tail.size();
    const std::string_view part = tail.substr(begin, end - begin);
    Require(!part.empty() && part != "." && part != "..");
    Require(part.find(':') == std::string_view::npos && part.find('/') == std::string_view::npos);
    begin = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t split = text.find('\n');
  const std::string base = split == std::string::npos ? std::string() : text.substr(0, split);
  const std::string name = split == std::string::npos ? text : text.substr(split + 1);

  std::string path;
  const InstallerStatus status = ConflictManager::Confine(base, name, path);
  if (status.IsError()) {
    Require(path.empty());
  } else if (!base.empty()) {
    std::string folder;
    Require(!ConflictManager::Confine(base, "", folder).IsError());
    // Inside the base: the folder itself or below it, never beside it.
    Require(path.compare(0, folder.size(), folder) == 0);
    const std::string_view tail = std::string_view(path).substr(folder.size());
    Require(!folder.empty());
    RequireNormalTail(tail);
    // Confining the result again changes nothing.
    if (!tail.empty() && !folder.empty()) {
      std::string again;
      Require(!ConflictManager::Confine(folder, tail.substr(1), again).IsError());
      Require(again == path);
    }
  }

  ConflictResolution conflict;
  const InstallerStatus parsed = conflict.Parse(text);
  Require(conflict.GetStrategy() <= ConflictResolution::kOverlayFolders);
  if (!parsed.IsError()) (void)conflict.ReplaceFile(name, size % 2 == 0);
  UninstallInfo info;
  (void)info.SetUninstallType(base);
  info.SetOptionMessage(name);
  const std::string attributes = info.ToXmlAttributes();
  if (info.GetType() == UninstallInfo::kRecursive && !name.empty()) {
    // The message stays inside its quotes.
    const size_t open = attributes.find("option_message=\"");
    Require(open != std::string::npos);
    Require(attributes.find('"', open + 16) == attributes.size() - 1);
  }
  return 0;
}
