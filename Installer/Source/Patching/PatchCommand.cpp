/*
 * Turns the patch command script into settings for the patch run. PatchCommandReader fetches the
 * text from an external file or the patch archive, and RunPatchCommands splits it into a keyword
 * and arguments per round and looks the keyword up. RunCommand then stores a value, sets a flag or
 * runs a version check that can stop the script. Results go to the caller's PatchSettings and to
 * PatchValues, which the whole process shares. Commands take effect in script order, and a few
 * depend on what came before them.
 */
#include "Patching/PatchCommand.h"

#include <climits>
#include <cstring>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/InstallLocation.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/LineTools.h"
#include "Engine/LocalizedText.h"
#include "Engine/SymbolTable.h"
#include "Engine/TQXArchive.h"
#include "Engine/TextUtil.h"
#include "Patching/InstalledProduct.h"
#include "Patching/PatchListFiles.h"
#include "Patching/PatchPlan.h"
#include "Patching/ProductLayout.h"
#include "Tessel/GrFile.h"

namespace {

// Numbering starts at 1, so the 0 that RunPatchCommands begins with is no command.
enum Command : uint32_t {
  kPatchIndex = 1,
  kFileVersionLessThan,
  kFileVersionEqualTo,
  kFileVersionNotEqualTo,
  kProductVersionLessThan,
  kProductVersionEqualTo,
  kProductVersionNotEqualTo,
  kSetLauncher,
  kLanguage,
  kTest,
  kComponentPatch,
  kUniversal,
  kTargetVersion,
  kPatchVersion,
  kClosedBetaHack,
  kIgnoreBackupTqx,
  kFixFonts,
  kComponent,
  kComponentVersionLessThan,
  kComponentVersionEqualTo,
  kComponentVersionNotEqualTo,
  kToolsPatch,
  kRepairlist,
  kProductCode,
  kDestBaseBuildNumber,
  kDNMPatchIndex,
  kSourceBaseBuildNumber,
  kSourceVersion,
  kStandaloneBundle,
};

const KeywordTable& CommandKeywords() {
  // Built on first use and never freed, so it stays valid while other static objects are
  // destroyed.
  static const KeywordTable* table = new KeywordTable{
      {"PatchIndex", kPatchIndex},
      {"FileVersionLessThan", kFileVersionLessThan},
      {"FileVersionEqualTo", kFileVersionEqualTo},
      {"FileVersionNotEqualTo", kFileVersionNotEqualTo},
      {"ProductVersionLessThan", kProductVersionLessThan},
      {"ProductVersionEqualTo", kProductVersionEqualTo},
      {"ProductVersionNotEqualTo", kProductVersionNotEqualTo},
      {"SetLauncher", kSetLauncher},
      {"Language", kLanguage},
      {"Test", kTest},
      {"ComponentPatch", kComponentPatch},
      {"Universal", kUniversal},
      {"TargetVersion", kTargetVersion},
      {"PatchVersion", kPatchVersion},
      {"ClosedBetaHack", kClosedBetaHack},
      {"IgnoreBackupTqx", kIgnoreBackupTqx},
      {"FixFonts", kFixFonts},
      {"Component", kComponent},
      {"ComponentVersionLessThan", kComponentVersionLessThan},
      {"ComponentVersionEqualTo", kComponentVersionEqualTo},
      {"ComponentVersionNotEqualTo", kComponentVersionNotEqualTo},
      {"ToolsPatch", kToolsPatch},
      {"Repairlist", kRepairlist},
      {"ProductCode", kProductCode},
      {"DestBaseBuildNumber", kDestBaseBuildNumber},
      {"DNMPatchIndex", kDNMPatchIndex},
      {"SourceBaseBuildNumber", kSourceBaseBuildNumber},
      {"SourceVersion", kSourceVersion},
      {"StandaloneBundle", kStandaloneBundle},
  };
  return *table;
}

constexpr size_t kMaxLauncherPath = 255;
constexpr const char* kCommandFile = "patch.cmd";
constexpr std::string_view kInstallPathPrefix = "$(InstallPath)\\";

bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }

// Returns a view into text, which must outlive it. Empty or blank text gives an empty word.
std::string_view FirstWord(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsBlankChar(text[start])) ++start;
  size_t end = start;
  while (end < text.size() && !IsBlankChar(text[end])) ++end;
  return text.substr(start, end - start);
}

// For these components RunCommand accepts the base build numbers but does not store them.
bool IsVoskComponent(const std::string& component) { return component == "vosk-bin" || component == "vosk-base"; }

// Build numbers end up inside archive paths, so only a plain decimal number
// is taken. Trailing blanks of the line are not part of it.
InstallerStatus SetBuildNumber(const char* keyword, std::string_view text, std::string& out) {
  std::string_view number = text;
  while (!number.empty() && IsBlankChar(number.back())) number.remove_suffix(1);
  // Ten digits are enough for INT32_MAX and keep value far from overflowing. A longer number is
  // already invalid here, so what the loop computes for it no longer matters.
  bool valid = !number.empty() && number.size() <= 10;
  uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // The length check alone is not enough: 2147483648 has ten digits and is refused here.
  if (!valid || value > INT32_MAX)
    return LocalizedError(
        "Invalid %s \"%s\": a build number is a decimal number below 2147483648. {ContactTechSupport}", keyword,
        std::string(text));
  // The digits are kept as written, so leading zeros survive: "0012" stays "0012".
  out = std::string(number);
  return InstallerStatus::Success();
}

// The script counts one higher than the stored index: PatchIndex 2 is stored as 1. Text without a
// number reads as 0 and is refused, as is 1.
InstallerStatus SetPatchIndex(std::string_view text, PatchSettings& settings) {
  const int32_t n = LeadingNumber(text);
  if (n <= 1 || n > ProductLayout::kHighestPatchIndex)
    return LocalizedError("Invalid PatchIndex \"%d\". {ContactTechSupport}", n);
  settings.patchIndex = n - 1;
  return InstallerStatus::Success();
}

// Carries out one command. The status of a version comparison is returned as it is, so an error
// from it ends the script in RunPatchCommands.
InstallerStatus RunCommand(uint32_t command, const std::string& text, std::string_view installPath, uint32_t line,
                           PatchSettings& settings) {
  PatchValues& values = PatchValues::Instance();
  switch (command) {
    case kPatchIndex:
    case kDNMPatchIndex:
      return SetPatchIndex(text, settings);
    case kFileVersionLessThan:
      return CompareVersion(text, installPath, ReadFileVersion, CompareLessThan, kCommandFile, line);
    case kFileVersionEqualTo:
      return CompareVersion(text, installPath, ReadFileVersion, CompareEqualTo, kCommandFile, line);
    case kFileVersionNotEqualTo:
      return CompareVersion(text, installPath, ReadFileVersion, CompareNotEqualTo, kCommandFile, line);
    case kProductVersionLessThan:
      return CompareVersion(text, installPath, ReadProductVersion, CompareLessThan, kCommandFile, line);
    case kProductVersionEqualTo:
      return CompareVersion(text, installPath, ReadProductVersion, CompareEqualTo, kCommandFile, line);
    case kProductVersionNotEqualTo:
      return CompareVersion(text, installPath, ReadProductVersion, CompareNotEqualTo, kCommandFile, line);
    case kSetLauncher: {
      std::string path;
      // On refusal path still holds the rejected name for the message, and settings.launcher keeps
      // its earlier value.
      if (!ParseLauncherPath(text, &path)) return RefusedName(kCommandFile, line, path);
      settings.launcher = path;
      return InstallerStatus::Success();
    }
    case kLanguage:
      return SetLanguage(text);
    case kTest:
      // Drops the name that the PatchSettings constructor filled in.
      settings.shortcutName.clear();
      return InstallerStatus::Success();
    case kComponentPatch:
      // The exact name "tools" also lifts the check in CheckTargetVersion. The Component command
      // sets the same field without this effect.
      if (text == "tools") values.isToolsPatch = true;
      settings.component = text;
      return InstallerStatus::Success();
    case kUniversal:
      // Replaces an index set earlier. A later PatchIndex replaces this 0 in turn, while universal
      // stays set.
      settings.patchIndex = 0;
      settings.universal = true;
      return InstallerStatus::Success();
    case kTargetVersion:
      values.targetVersionText = text;
      return InstallerStatus::Success();
    case kPatchVersion:
      settings.patchVersion = text;
      return InstallerStatus::Success();
    case kClosedBetaHack:
    case kToolsPatch:
      values.isToolsPatch = true;
      return InstallerStatus::Success();
    case kIgnoreBackupTqx:
      values.ignoreBackupArchives = true;
      return InstallerStatus::Success();
    case kFixFonts:
      values.fixFontsRequested = true;
      return InstallerStatus::Success();
    case kComponent:
      settings.component = text;
      return InstallerStatus::Success();
    case kComponentVersionLessThan:
      return CompareComponentVersion(text, installPath, CompareLessThan);
    case kComponentVersionEqualTo:
      return CompareComponentVersion(text, installPath, CompareEqualTo);
    case kComponentVersionNotEqualTo:
      return CompareComponentVersion(text, installPath, CompareNotEqualTo);
    case kRepairlist: {
      // One byte is held back for the terminator, so a path that does not fit is cut.
      const size_t n = std::min(text.size(), PatchValues::kRepairListPathSize - 1);
      memcpy(values.repairListPath, text.data(), n);
      values.repairListPath[n] = 0;
      // Passes the buffer in PatchValues rather than text, so the pointer remains valid after this
      // command returns.
      SetProcessPathSlot(values.repairListPath);
      return InstallerStatus::Success();
    }
    // Accepted without effect; the argument is not looked at.
    case kProductCode:
      return InstallerStatus::Success();
    case kDestBaseBuildNumber:
      // Tests the component named so far, so the component line must come before the build number
      // lines to have this effect.
      if (IsVoskComponent(settings.component)) return InstallerStatus::Success();
      return SetBuildNumber("DestBaseBuildNumber", text, settings.destBaseBuild);
    case kSourceBaseBuildNumber:
      if (IsVoskComponent(settings.component)) return InstallerStatus::Success();
      return SetBuildNumber("SourceBaseBuildNumber", text, settings.sourceBaseBuild);
    case kSourceVersion:
      values.sourceVersionText = text;
      return InstallerStatus::Success();
    case kStandaloneBundle:
      // A bundle state other than 0 also makes CheckTargetVersion pass.
      InstallerState::Instance().SetBundleState(1);
      return InstallerStatus::Success();
    default:
      return InstallerStatus::Success();
  }
}

// Refuses a target whose major version is below 4, is not 0 and differs from the current platform.
// On platform 2, for example, major 3 fails while 2, 0 and 5 pass. Tools patches and bundles skip
// the check.
InstallerStatus CheckTargetVersion() {
  const PatchValues& values = PatchValues::Instance();
  if (values.isToolsPatch || InstallerState::Instance().GetBundleState() != 0) return InstallerStatus::Success();
  FileVersionNumber target;
  FileVersionNumber::Parse(target, values.targetVersionText);
  const uint32_t platform = GetCurrentPlatform();
  if (target.major < 4 && target.major != 0 && target.major != static_cast<int32_t>(platform))
    return ExpectedVersionError(platform);
  return InstallerStatus::Success();
}

}  // namespace

// The shortcut name is expanded when the object is built, so the product data must be ready by
// then.
PatchSettings::PatchSettings() : shortcutName(InstallerProductData::Instance().Expand("{StartMenuShortcutName}")) {}

PatchValues& PatchValues::Instance() {
  // Never deleted, so references and the repair list buffer stay valid until the process ends.
  static PatchValues* values = new PatchValues;
  return *values;
}

// These values outlive a single script, so without a reset they carry over into the next one. The
// repair list buffer is cleared in place and keeps its address.
void PatchValues::Reset() {
  sourceVersionText.clear();
  targetVersionText.clear();
  isToolsPatch = false;
  ignoreBackupArchives = false;
  fixFontsRequested = false;
  bundleComponentFolder.clear();
  memset(repairListPath, 0, sizeof repairListPath);
}

// Reads an optional sign and digits after leading white space and stops at the first other
// character: "-12abc" gives -12. Text without digits gives 0, and values out of range are held to
// the int32_t limits.
int32_t LeadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Holding the value down in each round keeps the multiplication from overflowing however many
    // digits follow. The cap is one above INT32_MAX so that -2147483648 still comes out exactly.
    if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<int32_t>(value);
}

// Tests the length of the first word and stores nothing: "enUS" and longer words pass, "en" is an
// error.
InstallerStatus SetLanguage(std::string_view arguments) {
  const std::string_view word = FirstWord(arguments);
  if (word.substr(0, 4).size() != 4)
    return LocalizedError("Locale code not recognized: \"%s\". {ContactTechSupport} (SetLanguage)",
                          std::string(arguments));
  return InstallerStatus::Success();
}

// Takes a quoted path, which may contain blanks, or else the first word. For example,
// "$(InstallPath)\Game.exe" in quotes gives Game.exe. The path is written even when the result is
// false, because the caller names it in its error.
bool ParseLauncherPath(std::string_view arguments, std::string* path) {
  std::string_view found;
  if (!arguments.empty() && arguments[0] == '"') {
    const std::string_view rest = arguments.substr(1);
    // Without a closing quote find returns npos, and the whole rest is taken.
    found = rest.substr(0, rest.find('"'));
  } else {
    found = FirstWord(arguments);
  }
  // The cut comes before the prefix is removed, so the prefix counts towards the limit.
  found = found.substr(0, std::min(found.size(), kMaxLauncherPath));
  if (found.substr(0, kInstallPathPrefix.size()) == kInstallPathPrefix) found.remove_prefix(kInstallPathPrefix.size());
  *path = std::string(found);
  // No launcher is a valid answer; anything else must stay in the install.
  return path->empty() || IsContainedPatchName(*path);
}

// Stops at the first error, and what earlier commands stored is not undone.
InstallerStatus RunPatchCommands(std::string_view text, std::string_view installPath, PatchSettings& settings) {
  LineReader reader;
  reader.Attach(text.data(), text.size());
  InstallerStatus status;
  const KeywordTable& keywords = CommandKeywords();
  uint32_t line = 0;
  while (!reader.AtEnd()) {
    const std::string keyword = reader.ReadToken();
    // The rest of the line is read before the lookup, so that an unknown keyword takes its
    // arguments with it.
    const std::string arguments = reader.ReadLine();
    ++line;
    uint32_t command = 0;
    // Unknown keywords are skipped without an error.
    if (!keywords.Lookup(keyword, command)) continue;
    status.Merge(RunCommand(command, arguments, installPath, line, settings));
    if (status.IsError()) return status;
  }

  PatchValues& values = PatchValues::Instance();
  // Done after the loop because SourceVersion assigns the text: the suffix survives whichever of
  // the two commands came first.
  if (settings.universal) values.sourceVersionText += "Universal";
  // The option raises the index to at least 2, even after Universal has set it to 0; higher values
  // stay.
  if (!GetOption(CommandLine::kForceIncremental).empty() && settings.patchIndex < 2) settings.patchIndex = 2;
  // Checked last, since a line after TargetVersion can still mark the patch as a tools patch or a
  // bundle.
  status.Merge(CheckTargetVersion());
  return status;
}

// An external command file replaces the one in the archive, which is then not read. If reading
// fails, no command has run and the settings are unchanged.
InstallerStatus PatchCommandReader(std::string_view installPath, uint32_t patchArchive, PatchSettings& settings) {
  const std::string& external = GetOption(CommandLine::kExternalPatchCmd);
  std::string text;
  if (!external.empty()) {
    std::vector<uint8_t> bytes;
    InstallerStatus read = ReadDiskFile(external, bytes);
    if (read.IsError()) return read;
    text.assign(bytes.begin(), bytes.end());
  } else {
    InstallerStatus read = ReadListFile("patch.cmd", patchArchive, text);
    if (read.IsError()) return read;
  }
  return RunPatchCommands(text, installPath, settings);
}
