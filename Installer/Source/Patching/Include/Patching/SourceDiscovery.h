#pragma once
// Where the installed data of every planned file lives now: per installed
// code, the installed data archives and patch archives are opened, each
// planned file is resolved to the installed archive that holds it, and the
// files of installed patch archives the patch rebuilds are carried into the
// plan.

#include <string_view>

#include "Engine/InstallerStatus.h"
#include "Patching/PatchCommand.h"
#include "Patching/PatchPlan.h"

// The codes the plan uses: the installed codes that some record carries, in
// the installed order. Computed on the first call in the process; later
// calls return that answer whatever they are given.
InstallerStatus FindPatchLanguages(std::string_view installPath, const PatchFileMap& map, InstalledCodes& planCodes);

// What FindPatchLanguages keeps.
struct PlanCodesState {
  static PlanCodesState& Instance();
  void Reset();

  bool known = false;
  InstalledCodes codes;
  InstallerStatus status;
};

InstallerStatus FindSourceFiles(std::string_view installPath, PatchFileMap& map, const PatchSettings& settings);
InstallerStatus FindSourceFilesForCode(std::string_view code, std::string_view installPath, PatchFileMap& map,
                                       const PatchSettings& settings);
// Pass 0 settles the reverted records against the installed data archives,
// pass 1 the others with the installed patch archives open too. Always
// SUCCESS.
InstallerStatus ResolveInstalledSources(PatchFileMap& map, std::string_view code, int pass,
                                        std::string_view installPath);
