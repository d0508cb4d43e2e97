#pragma once
// The patch command file "patch.cmd": one keyword and its arguments per
// line, telling the planner which numbered patch archive the patch fills,
// which versions it expects, which component it patches and what to start
// afterwards. PatchCommandReader reads it into a PatchSettings record and the
// process-wide patch values; the driver calls it once per patch archive with
// the same record, so later files add to and overwrite earlier ones.

#include <cstdint>
#include <string>
#include <string_view>

#include "Engine/InstallerStatus.h"

// One planning run's settings; a plain value.
struct PatchSettings {
  // shortcutName starts as "{StartMenuShortcutName}" of the product data.
  PatchSettings();

  int32_t patchIndex = 0;  // the installed patch archive number the patch fills, less one; 0 for the base
  bool universal = false;
  std::string launcher;  // relative to the install folder
  std::string patchVersion;
  std::string shortcutName;
  std::string component;
  std::string destBaseBuild;    // decimal digits, or empty
  std::string sourceBaseBuild;  // decimal digits, or empty
};

// Values the command files set for the rest of the process (later passes
// included). Planning reads and writes them on one thread.
class PatchValues {
 public:
  static constexpr size_t kRepairListPathSize = 260;

  static PatchValues& Instance();

  PatchValues() = default;
  PatchValues(const PatchValues&) = delete;
  PatchValues& operator=(const PatchValues&) = delete;

  std::string sourceVersionText;  // the installed version as the patch sees it
  std::string targetVersionText;
  bool isToolsPatch = false;
  bool ignoreBackupArchives = false;
  bool fixFontsRequested = false;
  // The bundle's folder of the component that applies. The bundle state
  // itself (0 none, 1 declared, 2 a component applies) is the installer
  // state's, which the main loop reads.
  std::string bundleComponentFolder;
  // Registered with the archive library's process path slot, which keeps
  // the pointer.
  char repairListPath[kRepairListPathSize] = {};

  // Everything back to the state at load (tests).
  void Reset();
};

// Reads "patch.cmd" from the patch archive, or the file named by option
// externalpatchcmd, and runs its commands. The install path ends in "\".
InstallerStatus PatchCommandReader(std::string_view installPath, uint32_t patchArchive, PatchSettings& settings);

// The commands of a command file's text, then the checks after the last
// line; what PatchCommandReader does once it has the bytes.
InstallerStatus RunPatchCommands(std::string_view text, std::string_view installPath, PatchSettings& settings);

// The "Language" command: the first word, cut to four characters, must have
// four.
InstallerStatus SetLanguage(std::string_view arguments);

// The "SetLauncher" argument: the quoted path (or first word), at most 255
// characters, without a leading "$(InstallPath)\". False when the result
// would leave the install folder.
bool ParseLauncherPath(std::string_view arguments, std::string* path);

// The number of the "PatchIndex" family: the leading decimal number, 0 when
// there is none, clamped to 32 bits.
int32_t LeadingNumber(std::string_view text);
