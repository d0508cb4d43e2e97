#pragma once
// What the patch planner knows of the strategy game's installed layout: its
// program file, registry key, platform and codes, the installed data
// archives source discovery opens (from the install's "Components.txt" or
// the 48 built-in rows), the installed patch archives, and the functions
// that turn name patterns into archive paths. Process-wide and read-only
// after the first computation.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Patching/ComponentVersion.h"

// A row of the installed data archive table.
struct ArchiveTableEntry {
  // Relative to the install folder; "*" stands for the four-character code,
  // "$" for the destination base build.
  std::string pattern;
  bool required = false;  // source discovery fails when it does not open
  uint32_t minGeneration = 1;
  uint32_t maxGeneration = 1;
  bool perLocale = false;  // belongs to the language codes
  bool holdsFonts = false;
  bool onlineService = false;  // belongs to "vosk"

  bool operator==(const ArchiveTableEntry&) const = default;
};

// A row of the installed patch archive table.
struct PatchArchiveTableEntry {
  const char* pattern;
  const char* numberedPattern;  // "%d" is the archive number; "" when there are none
  int32_t minGeneration;
  int32_t maxGeneration;
  bool perLocale;
  bool holdsFonts;
  bool onlineService;
};

class ProductLayout {
 public:
  static constexpr uint32_t kPlatform = 1;
  static constexpr const char* kProgramFile = "Velmora II.exe";
  static constexpr const char* kProductDisplayName = "Velmora II";
  static constexpr const char16_t* kVirtualStoreKey =
      u"Software\\Classes\\VirtualStore\\MACHINE\\SOFTWARE\\Corvane Entertainment\\Velmora II";
  static constexpr int32_t kHighestPatchIndex = 9;
  static constexpr size_t kExpansionListCount = 4;
  static constexpr size_t kPatchArchiveTableSize = 3;
  static constexpr size_t kDefaultArchiveTableSize = 48;
  static constexpr const char* kPartialArchiveName = "vm2-partial-%d.TQX";
  static constexpr size_t kCodeCount = 17;
  // The longest archive path a pattern may expand to.
  static constexpr size_t kMaxExpandedPattern = 511;

  // 0, 0, 4 for the platforms 0, 1, 2; 0 for any other.
  static int32_t ExpectedBuild(uint32_t platform);
  // "" for level 0 and for 4 or more.
  static const char* ExpansionListName(uint32_t level);
  // The 17 codes in the order FindInstalledCodes tests them.
  static const char* const* Codes();
  static const std::vector<ArchiveTableEntry>& DefaultArchiveTable();
  static const PatchArchiveTableEntry* PatchArchiveTable();

  static ProductLayout& Instance();

  ProductLayout() = default;
  ProductLayout(const ProductLayout&) = delete;
  ProductLayout& operator=(const ProductLayout&) = delete;

  const std::vector<ArchiveTableEntry>& GetArchiveTable(std::string_view installPath, int32_t sourceBaseBuild);
  uint32_t GetInstalledCampaignCount(std::string_view installPath);
  // Forgets the table and the campaign count (tests).
  void Reset();

 private:
  bool tableKnown_ = false;
  std::vector<ArchiveTableEntry> table_;
  bool campaignsKnown_ = false;
  uint32_t campaigns_ = 0;
};

// The code is exactly "base".
bool IsBaseCode(std::string_view code);

// Built on the first call from the install's components file, else the
// default rows; later calls return it whatever they pass.
const std::vector<ArchiveTableEntry>& GetArchiveTable(std::string_view installPath, int32_t sourceBaseBuild);
// The first components file candidate that opens, reads and parses gives the
// rows; false (and no rows) when none does.
bool ReadComponentTable(std::string_view installPath, int32_t sourceBaseBuild, std::vector<ArchiveTableEntry>& table);
// The rows of one "Components.txt" text; false (and no rows) when a line is
// neither a version nor an archive line.
bool ParseComponentTable(std::string_view text, std::vector<ArchiveTableEntry>& table);

// "*" becomes the code's first four characters, "$" the base build; at most
// 511 characters.
std::string ExpandArchivePattern(std::string_view pattern, std::string_view code, std::string_view baseBuild);
// "Linkhall/Linkhall.TQX" for "vosk" (case ignored), else "Mods/Core.VM2Mod/Base.TQX".
std::string GetBaseArchiveOfCode(std::string_view code);
// "" for "vosk" (case ignored), else "Mods/Core.VM2Mod/Backup.TQX".
std::string GetBackupArchiveOfCode(std::string_view code);
// The installed patch archive of a code for the patch index (interned).
const char* GetPatchArchiveName(bool baseData, int32_t patchIndex, std::string_view code, std::string_view baseBuild);
std::string GetPartialArchiveName(int32_t n);
// How many of the three campaigns' asset archives exist (first call counts).
uint32_t GetInstalledCampaignCount(std::string_view installPath);
// Whether a table row belongs to the code: "" every row, "base" rows of
// neither kind, "vosk" online-service rows that are not per language, any
// other code the per-language rows.
bool IsEntryForCode(bool perLocale, bool onlineService, std::string_view code);
// The strategy game's component registry.
ComponentRegistry* GetComponentLocator();
