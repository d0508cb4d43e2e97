#include "Patching/ProductBlueprints.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Path.h"
#include "Corvane/Sys/String.h"

namespace {

constexpr char kBaseFolderPattern[] = "^Base(\\d+)*$";
// Folder names are short; a name that needs more steps than this is no
// version folder. The nested repetition backtracks heavily on a long run of
// digits followed by a letter.
constexpr uint32_t kMatchLimit = 100000;

using Version::ComponentBlueprint;
using Version::RegistryPathLocator;

struct BaseScan {
  pcre2_code* pattern = nullptr;
  pcre2_match_data* match = nullptr;
  pcre2_match_context* context = nullptr;
  std::string versions;
  std::vector<int32_t> found;
};

// The number of a folder named "Base<N>", 0 when the name does not match,
// the group took no part or N does not fit in 32 bits.
int32_t BaseNumber(BaseScan& scan, const char* name) {
  const int rc = pcre2_match(scan.pattern, reinterpret_cast<PCRE2_SPTR>(name), PCRE2_ZERO_TERMINATED, 0, 0, scan.match,
                             scan.context);
  // Any failure, the match limit included, is no match.
  if (rc < 2) return 0;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scan.match);
  if (ovector[2] == PCRE2_UNSET || ovector[3] == PCRE2_UNSET) return 0;
  int64_t value = 0;
  for (PCRE2_SIZE i = ovector[2]; i < ovector[3]; ++i) {
    value = value * 10 + (name[i] - '0');
    if (value > std::numeric_limits<int32_t>::max()) return 0;
  }
  return static_cast<int32_t>(value);
}

bool CollectBase(const Corvane::DirectoryEntry* entry) {
  auto* scan = static_cast<BaseScan*>(entry->context);
  if (!entry->isDirectory) return true;
  const int32_t number = BaseNumber(*scan, entry->name);
  if (number <= 0) return true;
  std::string folder, exe;
  if (!Corvane::Path::JoinToString(folder, scan->versions, entry->name) ||
      !Corvane::Path::JoinToString(exe, folder, "VM2.exe")) {
    return true;
  }
  if (Corvane::File::GetPathType(exe.c_str()) != Corvane::kPathMissing) scan->found.push_back(number);
  return true;
}

std::unique_ptr<RegistryPathLocator> Locator(const RegistryValueRef& folder, std::string relative, int32_t kind,
                                             uint32_t mode) {
  return std::make_unique<RegistryPathLocator>(folder, std::move(relative), kind, mode);
}

std::unique_ptr<ComponentBlueprint> Blueprint(std::string_view product, std::string_view component) {
  return std::make_unique<ComponentBlueprint>(ComponentCode::FromText(product), ComponentCode::FromText(component));
}

const char* const kCampaigns[] = {"Ossa", "Cresk", "Arden", "Core"};

}  // namespace

RegistryValueRef StrategyGameInstallFolder() {
  return RegistryValueRef(RegistryValueRef::kLocalMachineOnly, "Velmora II Retail", "InstallPath");
}

RegistryValueRef SecondProductInstallFolder() {
  return RegistryValueRef(RegistryValueRef::kCurrentUserOnly, "World of Dunmoore", "InstallPath");
}

const std::vector<std::string>& StrategyGameLanguages() {
  static const std::vector<std::string> languages = {"enUS", "enGB", "esMX", "ptBR", "esES", "frFR", "deDE",
                                                     "itIT", "jaJP", "plPL", "ruRU", "koKR", "zhCN", "zhTW"};
  return languages;
}

const std::vector<std::string>& SecondProductLanguages() {
  static const std::vector<std::string> languages = {"enUS", "enGB", "esMX", "esES", "frFR",
                                                     "deDE", "ruRU", "koKR", "zhCN", "zhTW"};
  return languages;
}

const std::vector<std::string>& StrategyGameProductCodes() {
  static const std::vector<std::string> codes = {"Y2", "Y2B"};
  return codes;
}

const std::vector<std::string>& SecondProductProductCodes() {
  static const std::vector<std::string> codes = {"DNM", "DNMT", "DNMB"};
  return codes;
}

bool FindInstalledBase(std::string* out) {
  if (!out) return false;
  std::string installFolder;
  if (!StrategyGameInstallFolder().Read(&installFolder)) return false;
  BaseScan scan;
  if (!Corvane::Path::JoinToString(scan.versions, installFolder, "Versions")) return false;
  int error = 0;
  PCRE2_SIZE errorOffset = 0;
  scan.pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kBaseFolderPattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS,
                               &error, &errorOffset, nullptr);
  if (scan.pattern) scan.match = pcre2_match_data_create_from_pattern(scan.pattern, nullptr);
  scan.context = pcre2_match_context_create(nullptr);
  if (scan.context) pcre2_set_match_limit(scan.context, kMatchLimit);
  if (scan.pattern && scan.match && scan.context) {
    Corvane::File::EnumerateDirectory(scan.versions.c_str(), &scan, CollectBase, false);
  }
  pcre2_match_context_free(scan.context);
  pcre2_match_data_free(scan.match);
  pcre2_code_free(scan.pattern);
  if (scan.found.empty()) return false;
  std::sort(scan.found.begin(), scan.found.end());
  return Corvane::Path::JoinToString(*out, "Versions", "Base" + std::to_string(scan.found.back()));
}

bool GetInstalledGameExePath(std::string* out) {
  std::string base;
  return out && FindInstalledBase(&base) && Corvane::Path::JoinToString(*out, base, "VM2.exe");
}

bool ReadGameBuildComponent(const char* path, std::vector<ComponentRecord>* out) {
  if (!out) return false;
  FileVersionNumber version;
  if (ReadFileVersion(path, &version)) {
    out->push_back(ComponentRecord{ComponentCode::FromText(version.major != 0 ? "DNM" : "DNMT"),
                                   ComponentCode::FromText("Game"), path ? path : "", std::to_string(version.build)});
  }
  return !out->empty();
}

void BuildStrategyGameBlueprints(Version::ComponentBlueprints* out) {
  if (!out) return;
  const RegistryValueRef folder = StrategyGameInstallFolder();
  const uint32_t mode = RegistryPathLocator::kModeOwnHiveOnly;
  std::string base, exe;
  const bool haveBase = FindInstalledBase(&base);
  const bool haveExe = GetInstalledGameExePath(&exe);
  for (const std::string& product : StrategyGameProductCodes()) {
    auto campaigns = Blueprint(product, "1Plr");
    if (haveBase) {
      const std::string patchArchive = base + "/patch.VM2Archive";
      for (const char* c : kCampaigns) {
        campaigns->AddLocator(Locator(folder, patchArchive + "#Campaigns/" + c + ".VM2Campaign/Base.VM2Data",
                                      Version::kLocatorArchive, mode));
      }
    }
    for (const char* c : kCampaigns) {
      campaigns->AddLocator(
          Locator(folder, std::string("Campaigns/") + c + ".VM2Campaign/Base.VM2Data", Version::kLocatorArchive, mode));
    }
    out->push_back(std::move(campaigns));
    if (haveExe) {
      auto win = Blueprint(product, "Win");
      win->AddLocator(Locator(folder, exe, Version::kLocatorProgramResource, mode));
      out->push_back(std::move(win));
    }
    if (haveBase) {
      for (const std::string& language : StrategyGameLanguages()) {
        const std::string data = "Mods/Core.VM2Mod/" + language + ".VM2Data";
        auto blueprint = Blueprint(product, language);
        blueprint->AddLocator(
            Locator(folder, base + "/patch-" + language + ".VM2Archive#" + data, Version::kLocatorArchive, mode));
        blueprint->AddLocator(Locator(folder, data, Version::kLocatorArchive, mode));
        out->push_back(std::move(blueprint));
      }
    }
  }
  auto service = Blueprint("Vosk", "base");
  service->AddLocator(Locator(folder, "Linkhall/Linkhall-patch.TQX", Version::kLocatorArchive, mode));
  service->AddLocator(Locator(folder, "Linkhall/Linkhall.TQX", Version::kLocatorArchive, mode));
  out->push_back(std::move(service));
  auto library = Blueprint("Vosk", "Win");
  library->AddLocator(Locator(folder, "Support/Linkhall.dll", Version::kLocatorLibraryResource, mode));
  out->push_back(std::move(library));
  auto tools = Blueprint("Tool", "Win");
  tools->AddLocator(Locator(folder, "Support/tools.TQX", Version::kLocatorArchive, mode));
  tools->AddLocator(Locator(folder, "Velmora II.exe", Version::kLocatorProgramResource, mode));
  out->push_back(std::move(tools));
}

void BuildSecondProductBlueprints(Version::ComponentBlueprints* out) {
  if (!out) return;
  const RegistryValueRef folder = SecondProductInstallFolder();
  const uint32_t mode = RegistryPathLocator::kModeThenLocalMachine;
  const std::string& product = SecondProductProductCodes().front();
  auto game = Blueprint(product, "Game");
  game->AddLocator(Locator(folder, "DNM.exe", Version::kLocatorProgramResource, mode));
  game->AddLocator(Locator(folder, "DNM.exe", Version::kLocatorGameBuild, mode));
  out->push_back(std::move(game));
  for (const std::string& language : SecondProductLanguages()) {
    const std::string folderOfLanguage = "Data/" + language + "/";
    auto blueprint = Blueprint(product, language);
    blueprint->AddLocator(
        Locator(folder, folderOfLanguage + "patch-" + language + "-2.TQX", Version::kLocatorArchive, mode));
    blueprint->AddLocator(
        Locator(folder, folderOfLanguage + "patch-" + language + ".TQX", Version::kLocatorArchive, mode));
    blueprint->AddLocator(
        Locator(folder, folderOfLanguage + "locale-" + language + ".TQX", Version::kLocatorArchive, mode));
    out->push_back(std::move(blueprint));
  }
  auto tools = Blueprint("Tool", "Win");
  tools->AddLocator(Locator(folder, "Data/tools.TQX", Version::kLocatorArchive, mode));
  tools->AddLocator(Locator(folder, "Launcher.exe", Version::kLocatorProgramResource, mode));
  out->push_back(std::move(tools));
  auto library = Blueprint("Vosk", "Win");
  library->AddLocator(Locator(folder, "Linkhall.dll", Version::kLocatorLibraryResource, mode));
  out->push_back(std::move(library));
}
