#include "Patching/ProductLayout.h"

#include <strings.h>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Path.h"
#include "Engine/LineTools.h"
#include "Engine/TQXArchive.h"
#include "Engine/TextUtil.h"
#include "Patching/PatchListFiles.h"
#include "Patching/PatchPlan.h"

namespace {

constexpr const char* kCodes[ProductLayout::kCodeCount] = {"base", "vosk", "enUS", "enGB", "deDE", "esES",
                                                           "esMX", "frFR", "itIT", "koKR", "plPL", "ptBR",
                                                           "ruRU", "zhCN", "enCN", "zhTW", "enTW"};

constexpr const char* kDefaultPatterns[ProductLayout::kDefaultArchiveTableSize] = {
    "Mods\\Core.VM2Mod\\Teen.VM2Data",
    "Mods\\Core.VM2Mod\\Base.VM2Data",
    "Mods\\Core.VM2Mod\\*.VM2Data",
    "Mods\\Core.VM2Mod\\Teen.VM2Assets",
    "Mods\\Core.VM2Mod\\Base.VM2Assets",
    "Mods\\Core.VM2Mod\\*.VM2Assets",
    "Mods\\Arden.VM2Mod\\Teen.VM2Data",
    "Mods\\Arden.VM2Mod\\Base.VM2Data",
    "Mods\\Arden.VM2Mod\\*.VM2Data",
    "Mods\\Arden.VM2Mod\\Teen.VM2Assets",
    "Mods\\Arden.VM2Mod\\Base.VM2Assets",
    "Mods\\Arden.VM2Mod\\*.VM2Assets",
    "Mods\\ArdenMulti.VM2Mod\\Base.VM2Data",
    "Mods\\ArdenMulti.VM2Mod\\*.VM2Data",
    "Mods\\ArdenMulti.VM2Mod\\Base.VM2Assets",
    "Mods\\ArdenMulti.VM2Mod\\*.VM2Assets",
    "Campaigns\\ArdenStory.VM2Campaign\\Base.VM2Data",
    "Campaigns\\ArdenStory.VM2Campaign\\*.VM2Data",
    "Campaigns\\ArdenStory.VM2Campaign\\Base.VM2Assets",
    "Campaigns\\ArdenStory.VM2Campaign\\*.VM2Assets",
    "Campaigns\\Arden.VM2Campaign\\Base.VM2Data",
    "Campaigns\\Arden.VM2Campaign\\*.VM2Data",
    "Campaigns\\Arden.VM2Campaign\\Base.VM2Assets",
    "Campaigns\\Arden.VM2Campaign\\*.VM2Assets",
    "Campaigns\\Arden.VM2Campaign\\Base.VM2Maps",
    "Campaigns\\Arden.VM2Campaign\\*.VM2Maps",
    "Mods\\Challenges.VM2Mod",
    "Mods\\Cresk.VM2Mod\\Teen.VM2Data",
    "Mods\\Cresk.VM2Mod\\Base.VM2Data",
    "Mods\\Cresk.VM2Mod\\*.VM2Data",
    "Mods\\Cresk.VM2Mod\\Teen.VM2Assets",
    "Mods\\Cresk.VM2Mod\\Base.VM2Assets",
    "Mods\\Cresk.VM2Mod\\*.VM2Assets",
    "Campaigns\\Cresk.VM2Campaign\\Base.VM2Data",
    "Campaigns\\Cresk.VM2Campaign\\*.VM2Data",
    "Campaigns\\Cresk.VM2Campaign\\Base.VM2Assets",
    "Campaigns\\Cresk.VM2Campaign\\*.VM2Assets",
    "Mods\\Ossa.VM2Mod\\Teen.VM2Data",
    "Mods\\Ossa.VM2Mod\\Base.VM2Data",
    "Mods\\Ossa.VM2Mod\\*.VM2Data",
    "Mods\\Ossa.VM2Mod\\Teen.VM2Assets",
    "Mods\\Ossa.VM2Mod\\Base.VM2Assets",
    "Mods\\Ossa.VM2Mod\\*.VM2Assets",
    "Campaigns\\Ossa.VM2Campaign\\Base.VM2Data",
    "Campaigns\\Ossa.VM2Campaign\\*.VM2Data",
    "Campaigns\\Ossa.VM2Campaign\\Base.VM2Assets",
    "Campaigns\\Ossa.VM2Campaign\\*.VM2Assets",
    "Linkhall\\Linkhall.TQX",
};

constexpr PatchArchiveTableEntry kPatchArchives[ProductLayout::kPatchArchiveTableSize] = {
    {"Versions\\Base$\\Patch.VM2Archive", "Versions\\Base$\\Patch-%d.VM2Archive", 1, 1, false, false, false},
    {"Versions\\Base$\\Patch-*.VM2Archive", "Versions\\Base$\\Patch-*-%d.VM2Archive", 1, 1, true, false, false},
    {"Linkhall\\Linkhall-patch.TQX", "", 1, 1, false, false, true},
};

constexpr const char* kCampaignAssets[] = {
    "Campaigns\\Arden.VM2Campaign\\Base.VM2Assets",
    "Campaigns\\Cresk.VM2Campaign\\Base.VM2Assets",
    "Campaigns\\Ossa.VM2Campaign\\Base.VM2Assets",
};

constexpr const char* kCorePerLocaleAssets = "Mods\\Core.VM2Mod\\*.VM2Assets";

bool IsVosk(std::string_view code) { return code.size() == 4 && strncasecmp(code.data(), "vosk", 4) == 0; }

// The longest text a base build may be: ten decimal digits.
constexpr size_t kMaxBaseBuildText = 10;

// Whether a pattern from a components file may be opened below the install
// folder: relative, no "..", and short enough to expand whole.
bool IsAcceptablePattern(std::string_view pattern) {
  if (!IsContainedPatchName(pattern)) return false;
  size_t expanded = 0;
  for (char c : pattern) expanded += c == '*' ? 4 : c == '$' ? kMaxBaseBuildText : 1;
  return expanded <= ProductLayout::kMaxExpandedPattern;
}

// The components file of one candidate: the archive, then the file inside it.
struct ComponentsCandidate {
  std::string archive;
  std::string file;
};

}  // namespace

int32_t ProductLayout::ExpectedBuild(uint32_t platform) { return platform == 2 ? 4 : 0; }

const char* ProductLayout::ExpansionListName(uint32_t level) {
  static constexpr const char* kNames[kExpansionListCount] = {"", "expansion1only.lst", "expansion2only.lst",
                                                              "expansion3only.lst"};
  return level < kExpansionListCount ? kNames[level] : "";
}

const char* const* ProductLayout::Codes() { return kCodes; }

const std::vector<ArchiveTableEntry>& ProductLayout::DefaultArchiveTable() {
  static const std::vector<ArchiveTableEntry>* rows = [] {
    auto* out = new std::vector<ArchiveTableEntry>;
    for (size_t i = 0; i < kDefaultArchiveTableSize; ++i) {
      ArchiveTableEntry row;
      row.pattern = kDefaultPatterns[i];
      const size_t number = i + 1;
      row.required = number == 2 || number == 3 || number == 5 || number == 48;
      row.perLocale = row.pattern.find('*') != std::string::npos;
      row.onlineService = number == 48;
      out->push_back(row);
    }
    return out;
  }();
  return *rows;
}

const PatchArchiveTableEntry* ProductLayout::PatchArchiveTable() { return kPatchArchives; }

ProductLayout& ProductLayout::Instance() {
  static ProductLayout* layout = new ProductLayout;
  return *layout;
}

const std::vector<ArchiveTableEntry>& ProductLayout::GetArchiveTable(std::string_view installPath,
                                                                     int32_t sourceBaseBuild) {
  if (!tableKnown_) {
    tableKnown_ = true;
    if (!ReadComponentTable(installPath, sourceBaseBuild, table_) || table_.empty()) table_ = DefaultArchiveTable();
  }
  return table_;
}

uint32_t ProductLayout::GetInstalledCampaignCount(std::string_view installPath) {
  if (!campaignsKnown_) {
    campaignsKnown_ = true;
    campaigns_ = 0;
    for (const char* assets : kCampaignAssets) {
      const std::string path = std::string(installPath) + assets;
      if (Corvane::File::GetPathType(path.c_str()) == Corvane::kPathFile) ++campaigns_;
    }
  }
  return campaigns_;
}

void ProductLayout::Reset() {
  tableKnown_ = false;
  table_.clear();
  campaignsKnown_ = false;
  campaigns_ = 0;
}

bool IsBaseCode(std::string_view code) { return code == "base"; }

const std::vector<ArchiveTableEntry>& GetArchiveTable(std::string_view installPath, int32_t sourceBaseBuild) {
  return ProductLayout::Instance().GetArchiveTable(installPath, sourceBaseBuild);
}

bool ParseComponentTable(std::string_view text, std::vector<ArchiveTableEntry>& table) {
  table.clear();
  LineReader reader;
  reader.Attach(text.data(), text.size());
  std::vector<ArchiveTableEntry> rows;
  while (!reader.AtEnd()) {
    const std::string line = reader.ReadLine();
    if (line.empty()) continue;
    const std::string kind = GetField(line, ',', 0);
    if (kind == "version") continue;
    if (kind != "archive") return false;
    std::string fields[5];
    for (size_t i = 1; i <= 4; ++i) fields[i] = RemoveChar(GetField(line, ',', i), ' ');
    fields[1] = ReplaceAll(RemoveChar(fields[1], '"'), "\\\\", "\\");
    if (fields[1].empty() || fields[2].empty() || fields[3].empty() || fields[4].empty()) continue;
    // Rows that would open something outside the install folder are dropped
    // like rows that lack a field.
    if (!IsAcceptablePattern(fields[1])) continue;
    ArchiveTableEntry row;
    row.pattern = fields[1];
    row.required = fields[2] == "true" && row.pattern != kCorePerLocaleAssets;
    row.perLocale = row.pattern.find('*') != std::string::npos;
    row.onlineService = row.pattern.find("Linkhall") != std::string::npos;
    rows.push_back(std::move(row));
  }
  table = std::move(rows);
  return true;
}

bool ReadComponentTable(std::string_view installPath, int32_t sourceBaseBuild, std::vector<ArchiveTableEntry>& table) {
  const std::string install(installPath);
  const ComponentsCandidate candidates[] = {
      {install + "Versions\\Base" + std::to_string(sourceBaseBuild) + "\\patch.VM2Archive",
       "Mods\\Core.VM2Mod\\Base.VM2Data\\Components.txt"},
      {install + "Mods\\Core.VM2Mod\\Base.VM2Data", "Components.txt"},
  };
  table.clear();
  for (const ComponentsCandidate& candidate : candidates) {
    TQXArchive archive;
    if (archive.Open(candidate.archive, 0, 0).IsError()) continue;
    std::string text;
    const InstallerStatus read = ReadListFile(candidate.file, archive.GetHandle(), text);
    archive.Close();
    if (read.GetSeverity() > InstallerStatus::kMessage) continue;
    // A candidate that fails leaves nothing behind for the next one.
    if (ParseComponentTable(text, table)) return true;
    table.clear();
  }
  return false;
}

std::string ExpandArchivePattern(std::string_view pattern, std::string_view code, std::string_view baseBuild) {
  constexpr size_t kMaxPatternCharacters = 512;
  const std::string_view codePart = code.substr(0, std::min<size_t>(code.size(), 4));
  std::string out;
  for (size_t i = 0; i < pattern.size() && i < kMaxPatternCharacters; ++i) {
    const char c = pattern[i];
    if (c == '*')
      out += codePart;
    else if (c == '$')
      out += baseBuild;
    else
      out += c;
    if (out.size() >= ProductLayout::kMaxExpandedPattern) break;
  }
  if (out.size() > ProductLayout::kMaxExpandedPattern) out.resize(ProductLayout::kMaxExpandedPattern);
  return out;
}

std::string GetBaseArchiveOfCode(std::string_view code) {
  return IsVosk(code) ? Corvane::Path::Join("Linkhall/", "Linkhall.TQX")
                      : Corvane::Path::Join("Mods/Core.VM2Mod/", "Base.TQX");
}

std::string GetBackupArchiveOfCode(std::string_view code) {
  return IsVosk(code) ? std::string() : Corvane::Path::Join("Mods/Core.VM2Mod/", "Backup.TQX");
}

const char* GetPatchArchiveName(bool baseData, int32_t patchIndex, std::string_view code, std::string_view baseBuild) {
  const std::string build(baseBuild);
  if (baseData) {
    if (build.empty()) return InternString("");
    if (patchIndex == 0) return InternString("Versions\\Base" + build + "\\patch.VM2Archive");
    return InternString("Versions\\Base" + build + "\\patch-" + std::to_string(int64_t{patchIndex} + 1) +
                        ".VM2Archive");
  }
  if (IsVosk(code)) return InternString("Linkhall\\Linkhall-patch.TQX");
  if (build.empty()) return InternString("");
  const std::string codeText(code);
  if (patchIndex == 0) return InternString("Versions\\Base" + build + "\\patch-" + codeText + ".VM2Archive");
  return InternString("Versions\\Base" + build + "\\patch-" + codeText + "-" + std::to_string(int64_t{patchIndex} + 1) +
                      ".VM2Archive");
}

std::string GetPartialArchiveName(int32_t n) { return "vm2-partial-" + std::to_string(n) + ".TQX"; }

uint32_t GetInstalledCampaignCount(std::string_view installPath) {
  return ProductLayout::Instance().GetInstalledCampaignCount(installPath);
}

bool IsEntryForCode(bool perLocale, bool onlineService, std::string_view code) {
  if (code.empty()) return true;
  if (code == "base") return !perLocale && !onlineService;
  if (code == "vosk") return onlineService && !perLocale;
  return perLocale;
}

ComponentRegistry* GetComponentLocator() { return GetComponentRegistry(ComponentRegistry::kStrategyGame); }
