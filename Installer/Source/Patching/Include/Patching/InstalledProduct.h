#pragma once
// Where the product is installed, which of its language and service data are
// present, and whether installed files and components have the versions a
// patch expects (the version conditions of "patch.cmd").

#include <cstdint>
#include <string>
#include <string_view>

#include "Engine/InstallerStatus.h"
#include "Patching/ComponentVersion.h"
#include "Patching/PatchPlan.h"

// The install folder (native, ending in "\"): the installer's own folder
// when the product's program file lies there, else the registered location,
// else the per-user VirtualStore copy of it. Also stores it as the install
// path of the start-up values, and the registered user location as the
// patch user path.
InstallerStatus FindInstalledProduct(std::string& installPath, std::string& userPath);
// The user location FindInstalledProduct found ("" when none).
std::string GetPatchUserPath();

// The codes whose data file exists below the install folder, in the product's
// code order; "{NoLanguagesInstalled}" when there is none.
InstallerStatus FindInstalledCodes(std::string_view installPath, InstalledCodes& codes);
// FindInstalledCodes once per process, with the first install path given;
// later calls copy the list and return the status of that first call.
InstallerStatus GetInstalledCodes(std::string_view installPath, InstalledCodes& codes);

// What the once-per-process answers above keep.
struct InstalledProductState {
  static InstalledProductState& Instance();
  // Forgets the user path and the installed codes (tests).
  void Reset();

  std::string userPath;
  bool codesKnown = false;
  InstalledCodes codes;
  InstallerStatus codesStatus;
};

// Reads one of a file's two versions; false when it has none.
using VersionReader = bool (*)(const char* path, FileVersionNumber* out);
// A comparison of an installed version with the expected one.
using VersionComparison = InstallerStatus (*)(std::string_view name, const FileVersionNumber& installed,
                                              const FileVersionNumber& expected);

// "<path> a.b.c.d m.m.m.m" (the path may be quoted): the file's version,
// masked field by field, compared with the expected one. The masked version
// becomes the patch's source version text. A path that leaves the install
// folder is refused with an ERROR naming the command file and line.
InstallerStatus CompareVersion(std::string_view arguments, std::string_view installPath, VersionReader reader,
                               VersionComparison comparison, std::string_view sourceName = "patch.cmd",
                               uint32_t line = 0);
// "<program>.<platform> <version>": an installed component's version (its
// leading number) compared with the last number of the expected one.
InstallerStatus CompareComponentVersion(std::string_view arguments, std::string_view installPath,
                                        VersionComparison comparison);

InstallerStatus CompareLessThan(std::string_view name, const FileVersionNumber& installed,
                                const FileVersionNumber& expected);
InstallerStatus CompareEqualTo(std::string_view name, const FileVersionNumber& installed,
                               const FileVersionNumber& expected);
InstallerStatus CompareNotEqualTo(std::string_view name, const FileVersionNumber& installed,
                                  const FileVersionNumber& expected);

// The patch needs a newer product: "{<product>ExpectedVersion<p>.0.0.<build>}".
InstallerStatus ExpectedVersionError(uint32_t platform);
