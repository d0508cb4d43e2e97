/*
 * Locates the installed product, works out which codes it has, and checks installed versions
 * against what a patch expects. FindInstalledProduct settles the install folder and the user
 * folder; the folder it returns ends in "\" and is what the code search builds its file names on.
 * The user folder and the outcome of the code search live in one process-wide
 * InstalledProductState, so GetPatchUserPath and GetInstalledCodes answer from there. The two
 * version checks parse a command's arguments, fill an installed and an expected FileVersionNumber,
 * and leave the verdict to the comparison function they are given.
 */
#include "Patching/InstalledProduct.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Engine/InstallLocation.h"
#include "Engine/LocalizedText.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Operations/WindowsUtilities.h"
#include "Patching/PatchCommand.h"
#include "Patching/PatchListFiles.h"
#include "Patching/ProductLayout.h"
#include "Platform/Registry/Registry.h"

namespace {

// Used for the uninstall key, and for the install key when the product data expands to no flags.
constexpr uint32_t kMachineWide = 4;
constexpr uint32_t kVirtualStoreBufferBytes = 4096;
constexpr std::string_view kInstallPathPrefix = "$(InstallPath)\\";

std::string VirtualStoreKey() {
  std::u16string key = ProductLayout::kVirtualStoreKey;
  return WideToUtf8(key);
}

// The per-user copy Windows keeps of a machine-wide value the product could
// not write. Registry texts carry no terminator, so exactly the bytes read
// are converted.
std::string ReadVirtualStoreLocation() {
  // 4096 bytes hold 2048 UTF-16 units. An answer reporting a larger size is treated below as no
  // value, so a path is never used cut short.
  std::vector<uint8_t> buffer(kVirtualStoreBufferBytes);
  uint32_t type = 0;
  uint32_t size = 0;
  const uint32_t answer =
      Platform::Registry::QueryValue(Platform::Registry::Hive::CurrentUser, VirtualStoreKey(), "InstallPath", &type,
                                     buffer.data(), static_cast<uint32_t>(buffer.size()), &size);
  if (answer != Platform::Registry::kSuccess || size > buffer.size()) return std::string();
  if (type != Platform::Registry::kTypeString && type != Platform::Registry::kTypeExpandString) return std::string();
  // Clearing the lowest bit drops a stray odd byte, so that only whole two-byte units are
  // converted: 7 bytes become 6.
  std::string bytes(reinterpret_cast<const char*>(buffer.data()), size & ~1u);
  std::string text = Platform::Registry::Utf8FromUtf16Bytes(bytes);
  // A value written with its terminator ends at it.
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

// An integer with base detection, as the version parts are written: "0x"
// hexadecimal, a leading zero octal, else decimal; what follows the number is
// ignored. The low 32 bits are the field.
int32_t VersionPart(const char* text) {
  // Parsed in 64 bits because a mask such as "0xFFFFFFFF" does not fit a 32-bit signed number,
  // where it would be clamped to 0x7FFFFFFF and lose its top bit. Here it becomes -1, which keeps
  // every bit when used as a mask.
  const long long value = strtoll(text, nullptr, 0);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

// Unlike VersionPart this does not detect a base: "010" is 10 here and 8 there. Text without a
// leading number gives 0.
int32_t DecimalValue(const std::string& text) { return LeadingNumber(text); }

InstallerStatus UnrecognizedParameters(std::string_view arguments) {
  return LocalizedError("Unrecognized version parameters: \"%s\". {ContactTechSupport}", std::string(arguments));
}

// Lexicographic order of the four fields, as signed numbers.
int CompareFields(const FileVersionNumber& a, const FileVersionNumber& b) {
  const int32_t left[4] = {a.major, a.minor, a.release, a.build};
  const int32_t right[4] = {b.major, b.minor, b.release, b.build};
  for (int i = 0; i < 4; ++i) {
    if (left[i] < right[i]) return -1;
    if (left[i] > right[i]) return 1;
  }
  return 0;
}

}  // namespace

InstalledProductState& InstalledProductState::Instance() {
  // Allocated once and not deleted, so the state stays usable while other static objects are
  // destroyed at exit.
  static InstalledProductState* state = new InstalledProductState;
  return *state;
}

// Clearing codesKnown makes the next GetInstalledCodes look at the disk again, possibly for
// another install path.
void InstalledProductState::Reset() {
  userPath.clear();
  codesKnown = false;
  codes.Clear();
  codesStatus = InstallerStatus();
}

// Tries the installer's own folder first, then the registry, then the per-user copy. When all give
// nothing it returns an error with installPath empty, and neither SetInstallPath nor the stored
// user folder is touched.
InstallerStatus FindInstalledProduct(std::string& installPath, std::string& userPath) {
  installPath = GetBootstrapPath();
  const std::string besideInstaller = EnsureTrailingChar(installPath, '\\') + ProductLayout::kProgramFile;
  if (installPath.empty() || Corvane::File::GetPathType(besideInstaller.c_str()) == Corvane::kPathMissing) {
    InstallerProductData& product = InstallerProductData::Instance();
    const std::string flags = product.Expand("{BaseInstallRegistryFlags}");
    const std::string key = product.Expand("{BaseInstallRegistryKey}");
    // The flags are text, and their leading decimal number is used; flags that are present but
    // hold no number count as 0, not as the default.
    installPath = ReadRegistryLocation(key, flags.empty() ? kMachineWide : static_cast<uint32_t>(LeadingNumber(flags)));
    // Asked last, so a machine-wide value wins over the per-user copy when both exist.
    if (installPath.empty() && IsWindowsVistaOrLater()) installPath = ReadVirtualStoreLocation();
    if (installPath.empty())
      return LocalizedError("{File%sNotFound} {ContactTechSupport}", std::string(ProductLayout::kProgramFile));
  }
  // FindInstalledCodes appends relative names directly to this path, so the separator must be
  // there.
  installPath = EnsureTrailingChar(ToNativePath(installPath), '\\');
  SetInstallPath(installPath);

  userPath = ReadRegistryLocation(InstallerProductData::Instance().Expand("{BaseUninstallRegistryKey}"), kMachineWide);
  // A missing user folder is no error; it stays empty and the function still succeeds.
  if (!userPath.empty()) userPath = ToNativePath(userPath);
  InstalledProductState::Instance().userPath = userPath;
  return InstallerStatus::Success();
}

std::string GetPatchUserPath() { return InstalledProductState::Instance().userPath; }

// A code counts as installed when its data file exists: "enUS" needs
// "Mods\Core.VM2Mod\enUS.VM2Data", while "vosk" has its own archive. The path must end in "\".
// Finding none is an error.
InstallerStatus FindInstalledCodes(std::string_view installPath, InstalledCodes& codes) {
  codes.Clear();
  const char* const* table = ProductLayout::Codes();
  for (size_t i = 0; i < ProductLayout::kCodeCount; ++i) {
    const std::string code = table[i];
    const std::string file = strcasecmp(code.c_str(), "vosk") == 0
                                 ? std::string(installPath) + "Linkhall\\Linkhall.TQX"
                                 : std::string(installPath) + "Mods\\Core.VM2Mod\\" + code + ".VM2Data";
    // The result can be ignored: the table's 17 codes fit the 17 slots.
    if (Corvane::File::GetPathType(file.c_str()) != Corvane::kPathMissing) codes.Append(code);
  }
  if (codes.Count() == 0) return LocalizedError("{NoLanguagesInstalled} {ContactTechSupport} (SetLanguage)");
  return InstallerStatus::Success();
}

InstallerStatus GetInstalledCodes(std::string_view installPath, InstalledCodes& codes) {
  InstalledProductState& state = InstalledProductState::Instance();
  // The first answer is kept, an error included, and later calls ignore the path they pass until
  // Reset.
  if (!state.codesKnown) {
    state.codesStatus = FindInstalledCodes(installPath, state.codes);
    state.codesKnown = true;
  }
  codes = state.codes;
  return state.codesStatus;
}

InstallerStatus CompareVersion(std::string_view arguments, std::string_view installPath, VersionReader reader,
                               VersionComparison comparison, std::string_view sourceName, uint32_t line) {
  const std::string text(arguments);
  // Each buffer is one byte larger than its scan width (255 or 31), leaving room for the
  // terminator.
  char path[256] = {};
  char expected[4][32] = {};
  char mask[4][32] = {};
  int items = 0;
  if (!text.empty() && text[0] == '"') {
    // Scanning starts after the opening quote and the path runs to the closing one, so it may
    // contain spaces. In the other form the path ends at the first white space.
    items = sscanf(text.c_str() + 1, "%255[^\"]\" %31[^.].%31[^.].%31[^.].%31s %31[^.].%31[^.].%31[^.].%31s", path,
                   expected[0], expected[1], expected[2], expected[3], mask[0], mask[1], mask[2], mask[3]);
  } else {
    items = sscanf(text.c_str(), "%255s %31[^.].%31[^.].%31[^.].%31s %31[^.].%31[^.].%31[^.].%31s", path, expected[0],
                   expected[1], expected[2], expected[3], mask[0], mask[1], mask[2], mask[3]);
  }
  // Nine is the path plus four version and four mask parts. sscanf stops at the first part that
  // does not fit, so any missing part gives a smaller count; text after the ninth is ignored.
  if (items != 9) return UnrecognizedParameters(arguments);

  std::string_view name = path;
  if (name.substr(0, kInstallPathPrefix.size()) == kInstallPathPrefix) name.remove_prefix(kInstallPathPrefix.size());
  // Checked after the prefix is gone, because this remainder is what gets joined to the install
  // folder.
  if (!IsContainedPatchName(name)) return RefusedName(sourceName, line, name);
  const std::string fullPath = EnsureTrailingChar(installPath, '\\') + std::string(name);

  FileVersionNumber installed;
  if (!reader(fullPath.c_str(), &installed))
    return LocalizedError("{ErrorReading%s} {ContactTechSupport} (CompareVersion)", ToNativePath(fullPath));

  FileVersionNumber want;
  want.major = VersionPart(expected[0]);
  want.minor = VersionPart(expected[1]);
  want.release = VersionPart(expected[2]);
  want.build = VersionPart(expected[3]);
  installed.major &= VersionPart(mask[0]);
  installed.minor &= VersionPart(mask[1]);
  installed.release &= VersionPart(mask[2]);
  installed.build &= VersionPart(mask[3]);

  // Set before the comparison, so the masked version is recorded even when the comparison then
  // fails.
  PatchValues::Instance().sourceVersionText =
      StringPrintf("%d.%d.%d.%d", installed.major, installed.minor, installed.release, installed.build);
  return comparison(name, installed, want);
}

InstallerStatus CompareComponentVersion(std::string_view arguments, std::string_view installPath,
                                        VersionComparison comparison) {
  std::vector<std::string> words;
  SplitString(arguments, ' ', words);
  // Without a version there is nothing to compare with.
  if (words.size() < 2) return UnrecognizedParameters(arguments);

  std::string programCode;
  std::string platform;
  std::vector<std::string> program;
  SplitString(RemoveChar(words[0], '"'), '.', program);
  if (program.size() >= 2) {
    programCode = program[0];
    platform = program[1] == "{Platform}" ? std::string("Win") : program[1];
  }

  FileVersionNumber expected{0, 0, 0, 0};
  std::vector<std::string> version;
  SplitString(words[1], '.', version);
  // Only the last part of the version counts.
  if (!version.empty()) expected.major = DecimalValue(version.back());

  FileVersionNumber installed{0, 0, 0, 0};
  const ComponentCode product = ComponentCode::FromText(programCode);
  const ComponentCode component = ComponentCode::FromText(platform);
  const Version::ComponentBlueprint* match = nullptr;
  if (ComponentRegistry* registry = GetComponentLocator()) {
    // The first blueprint with both codes equal is used, so registry order decides between
    // duplicates.
    for (const Version::ComponentBlueprint& blueprint : registry->Blueprints()) {
      if (blueprint.Product().ToNumber() == product.ToNumber() &&
          blueprint.Component().ToNumber() == component.ToNumber()) {
        match = &blueprint;
        break;
      }
    }
  }
  if (match) {
    std::unique_ptr<ComponentRecord> record;
    if (!match->FindComponent(&record) || !record)
      return LocalizedError("{ErrorReading%s} {ContactTechSupport} (CompareVersion)", ToNativePath(installPath));
    installed.major = DecimalValue(record->version);
  }
  return comparison(installPath, installed, expected);
}

InstallerStatus CompareLessThan(std::string_view name, const FileVersionNumber& installed,
                                const FileVersionNumber& expected) {
  if (CompareFields(installed, expected) < 0) return InstallerStatus::Success();
  return LocalizedError("{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}", std::string(name), expected.major,
                        expected.minor, expected.release, expected.build, installed.major, installed.minor,
                        installed.release, installed.build);
}

// Older and newer installs get separate messages, so the sign of the order is needed, not just
// inequality.
InstallerStatus CompareEqualTo(std::string_view name, const FileVersionNumber& installed,
                               const FileVersionNumber& expected) {
  const int order = CompareFields(installed, expected);
  if (order < 0)
    return LocalizedError("{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d}", std::string(name),
                          expected.major, expected.minor, expected.release, expected.build, installed.major,
                          installed.minor, installed.release, installed.build);
  if (order > 0)
    return LocalizedError("{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveNewer%d.%d.%d.%d}", std::string(name),
                          expected.major, expected.minor, expected.release, expected.build, installed.major,
                          installed.minor, installed.release, installed.build);
  return InstallerStatus::Success();
}

// One differing field is enough to succeed, whether the installed version is older or newer.
InstallerStatus CompareNotEqualTo(std::string_view name, const FileVersionNumber& installed,
                                  const FileVersionNumber& expected) {
  if (CompareFields(installed, expected) == 0)
    return LocalizedError("{%sNotExpectingVersion%d.%d.%d.%d}", std::string(name), expected.major, expected.minor,
                          expected.release, expected.build);
  return InstallerStatus::Success();
}

InstallerStatus ExpectedVersionError(uint32_t platform) {
  return LocalizedError("{%sExpectedVersion%d.%d.%d.%d}", std::string(ProductLayout::kProductDisplayName),
                        static_cast<int32_t>(platform), 0, 0, ProductLayout::ExpectedBuild(platform));
}
