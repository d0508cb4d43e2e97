#include "Patching/PatchListFiles.h"

#include <strings.h>

#include "Engine/LineTools.h"
#include "Engine/LocalizedText.h"
#include "Engine/TQXArchive.h"
#include "Engine/TextUtil.h"
#include "Patching/ProductLayout.h"

namespace {

constexpr size_t kMinLineLength = 2;
constexpr uint32_t kSizeUnknownOrHuge = 0xFFFFFFFFu;

// Calls visit(line, number) for every line of at least two characters.
template <class Visit>
InstallerStatus ForEachLine(std::string_view text, Visit&& visit) {
  LineReader reader;
  reader.Attach(text.data(), text.size());
  uint32_t number = 0;
  while (!reader.AtEnd()) {
    const std::string line = reader.ReadLine();
    ++number;
    if (line.size() < kMinLineLength) continue;
    InstallerStatus status = visit(line, number);
    if (status.IsError()) return status;
  }
  return InstallerStatus::Success();
}

// The size of a patch data file, or 0 when it cannot be opened or sized.
uint32_t PatchDataSize(const std::string& name, uint32_t patchArchive) {
  TQXFile file;
  if (file.OpenDefaultView(name, patchArchive).GetSeverity() > InstallerStatus::kMessage) return 0;
  const int64_t size = GrFileGetFileSize64(file.GetHandle());
  if (size < 0) return 0;
  return size >= int64_t{kSizeUnknownOrHuge} ? kSizeUnknownOrHuge : static_cast<uint32_t>(size);
}

// The part of a code text after its code and separator ("" when none).
std::string_view CodeSuffix(std::string_view codeText) {
  return codeText.size() > 5 ? codeText.substr(5) : std::string_view();
}

}  // namespace

InstallerStatus RefusedName(std::string_view fileName, uint32_t line, std::string_view name) {
  if (line == 0)
    return LocalizedError("The name \"%s\" in %s does not stay inside the install folder. {ContactTechSupport}",
                          std::string(name), std::string(fileName));
  return LocalizedError("The name \"%s\" in %s, line %u, does not stay inside the install folder. {ContactTechSupport}",
                        std::string(name), std::string(fileName), line);
}

InstallerStatus ReadListFile(std::string_view name, uint32_t archive, std::string& text) {
  text.clear();
  TQXFile file;
  InstallerStatus status = file.OpenDefaultView(name, archive);
  if (status.IsError()) return status;
  uint32_t size = 0;
  status.Merge(file.GetFileSize(size));
  if (status.IsError()) return status;
  // The size comes from the archive's tables: checked before anything is
  // allocated for it.
  if (size > kMaxListFileBytes)
    return LocalizedError(
        "The file \"%s\" of %u bytes is larger than a list file can be (%u bytes). "
        "{ContactTechSupport} (ReadListFile)",
        ToNativePath(name), size, kMaxListFileBytes);
  text.resize(size);
  if (size > 0) status.Merge(file.Read(size, text.data()));
  if (status.IsError()) text.clear();
  status.Merge(file.Close());
  return status;
}

InstallerStatus ParsePatchList(std::string_view text, std::string_view fileName, uint32_t patchArchive,
                               PatchFileMap& map) {
  return ForEachLine(text, [&](const std::string& line, uint32_t number) -> InstallerStatus {
    const std::string target = GetField(line, ';', 0);
    if (target.size() >= 2 && target[1] == ':' && target[0] != 'D') return InstallerStatus::Success();

    if (target.size() >= 2 && target[0] == 'D' && target[1] == ':') {
      const std::string path = target.substr(2);
      const std::string codeText = GetField(line, ';', 1);
      if (!IsContainedPatchName(path)) return RefusedName(fileName, number, path);
      std::string key = path;
      if (codeText.size() > 5) key = std::string(CodeSuffix(codeText)) + "\\" + path;
      if (!IsContainedPatchName(key)) return RefusedName(fileName, number, key);
      map.emplace(ToNativePath(key), MakeDeletedRecord(codeText));
      return InstallerStatus::Success();
    }

    const std::string patchName = GetField(line, ';', 1);
    std::string codeText = GetField(line, ';', 2);
    const std::string extra = GetField(line, ';', 3);
    if (!IsContainedPatchName(target)) return RefusedName(fileName, number, target);
    if (!patchName.empty() && !IsContainedPatchName(patchName)) return RefusedName(fileName, number, patchName);
    if (!extra.empty() && !IsContainedPatchName(extra)) return RefusedName(fileName, number, extra);

    const uint32_t size = PatchDataSize(ToNativePath(patchName), patchArchive);
    const bool runOnce = strcasecmp(target.c_str(), "QRZ\\RunOnce.qrz") == 0;
    bool noBackup = false;
    std::string key = target;
    if (codeText.size() > 5) {
      if (CodeSuffix(codeText) == "nobackup") {
        codeText.resize(4);
        noBackup = true;
      } else {
        key = std::string(CodeSuffix(codeText)) + "\\" + target;
        if (!IsContainedPatchName(key)) return RefusedName(fileName, number, key);
      }
    }
    map.emplace(ToNativePath(key), MakePatchListRecord(ToNativePath(patchName), ToNativePath(target), extra, size,
                                                       runOnce, patchArchive, noBackup, codeText));
    return InstallerStatus::Success();
  });
}

InstallerStatus ParseExpansionList(std::string_view text, std::string_view fileName, PatchFileMap& map) {
  return ForEachLine(text, [&](const std::string& line, uint32_t number) -> InstallerStatus {
    if (!IsContainedPatchName(line)) return RefusedName(fileName, number, line);
    map.erase(ToNativePath(line));
    return InstallerStatus::Success();
  });
}

InstallerStatus ParseRevertList(std::string_view text, std::string_view fileName, PatchFileMap& map) {
  return ForEachLine(text, [&](const std::string& line, uint32_t number) -> InstallerStatus {
    const std::string path = GetField(line, ';', 0);
    if (!IsContainedPatchName(path)) return RefusedName(fileName, number, path);
    auto found = FindFileRecord(map, path, GetField(line, ';', 1));
    if (found != map.end()) found->second.revert = true;
    return InstallerStatus::Success();
  });
}

InstallerStatus ParseHardDiskList(std::string_view text, std::string_view fileName, OnDiskFileSet& onDisk,
                                  KeepOnDiskNames& keepOnDisk, PatchFileMap& map) {
  InstallerStatus status = ForEachLine(text, [&](const std::string& line, uint32_t number) -> InstallerStatus {
    const std::string path = GetField(line, ';', 0);
    if (!IsContainedPatchName(path)) return RefusedName(fileName, number, path);
    const std::string code = GetField(line, ';', 1);
    const std::string key = ToNativePath(path);
    OnDiskEntry entry;
    entry.path = key;
    entry.code = PatchCode::FromText(code);
    onDisk.insert(std::move(entry));
    auto [begin, end] = map.equal_range(key);
    for (auto it = begin; it != end; ++it) {
      if (it->second.code.View() == code) {
        it->second.onDisk = true;
        break;
      }
    }
    return InstallerStatus::Success();
  });
  if (status.IsError()) return status;
  keepOnDisk.insert("Uninstall.exe");
  keepOnDisk.insert("UninstallLocalization.xml");
  for (const std::string& name : keepOnDisk) {
    auto [begin, end] = map.equal_range(ToNativePath(name));
    for (auto it = begin; it != end; ++it)
      if (it->second.onDisk) it->second.keepOnDisk = true;
  }
  return status;
}

InstallerStatus ParseOptionalList(std::string_view text, std::string_view fileName, PatchFileMap& map) {
  return ForEachLine(text, [&](const std::string& line, uint32_t number) -> InstallerStatus {
    if (!IsContainedPatchName(line)) return RefusedName(fileName, number, line);
    auto [begin, end] = map.equal_range(ToNativePath(line));
    for (auto it = begin; it != end; ++it)
      if (it->second.onDisk) it->second.optional = true;
    return InstallerStatus::Success();
  });
}

InstallerStatus ParseDeleteList(std::string_view text, std::string_view fileName, std::set<std::string>& names) {
  return ForEachLine(text, [&](const std::string& line, uint32_t number) -> InstallerStatus {
    const std::string_view path = line.size() >= 2 && line[0] == 'F' && line[1] == ':'
                                      ? std::string_view(line).substr(2)
                                      : std::string_view(line);
    if (!IsContainedPatchName(path)) return RefusedName(fileName, number, path);
    names.insert(line);
    return InstallerStatus::Success();
  });
}

InstallerStatus ReadPatchListFiles(uint32_t installedCampaignCount, OnDiskFileSet& onDisk, KeepOnDiskNames& keepOnDisk,
                                   uint32_t patchArchive, PatchFileMap& map) {
  std::string text;
  InstallerStatus status = ReadListFile("patch.lst", patchArchive, text);
  if (status.IsError()) return status;
  status.Merge(ParsePatchList(text, "patch.lst", patchArchive, map));
  if (status.IsError()) return status;

  for (uint32_t level = installedCampaignCount + 1; level <= 3; ++level) {
    const char* name = ProductLayout::ExpansionListName(level);
    // A patch without a list for a level has nothing only that expansion has.
    if (ReadListFile(name, patchArchive, text).IsError()) continue;
    status.Merge(ParseExpansionList(text, name, map));
    if (status.IsError()) return status;
  }

  status.Merge(ReadListFile("revert.lst", patchArchive, text));
  if (status.IsError()) return status;
  status.Merge(ParseRevertList(text, "revert.lst", map));
  if (status.IsError()) return status;

  status.Merge(ReadListFile("hdfiles.lst", patchArchive, text));
  if (status.IsError()) return status;
  status.Merge(ParseHardDiskList(text, "hdfiles.lst", onDisk, keepOnDisk, map));
  if (status.IsError()) return status;

  if (!ReadListFile("optional.lst", patchArchive, text).IsError())
    status.Merge(ParseOptionalList(text, "optional.lst", map));
  return status;
}

InstallerStatus ReadDeleteList(std::set<std::string>& names) {
  std::string text;
  InstallerStatus status = ReadListFile("delete.lst", 0, text);
  if (status.IsError()) return status;
  status.Merge(ParseDeleteList(text, "delete.lst", names));
  return status;
}
