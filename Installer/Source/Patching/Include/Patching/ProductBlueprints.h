#pragma once
// The blueprint lists of the two programs: the strategy game ("Y2", "Y2B";
// program index 1) and the second product ("DNM"; program index 0): which
// components exist, in which order, and where each one's description is
// searched. Also how the strategy game's newest installed base is found and
// how the second product's game executable gives its build number.

#include <string>
#include <vector>

#include "Patching/ComponentVersion.h"

// The install folders, as settings-registry values.
RegistryValueRef StrategyGameInstallFolder();   // local machine, "Velmora II Retail", "InstallPath"
RegistryValueRef SecondProductInstallFolder();  // current user, "World of Dunmoore", "InstallPath"

// Built once per process, on first use.
const std::vector<std::string>& StrategyGameLanguages();      // 14 codes, enUS first
const std::vector<std::string>& SecondProductLanguages();     // 10 codes, enUS first
const std::vector<std::string>& StrategyGameProductCodes();   // "Y2", "Y2B"
const std::vector<std::string>& SecondProductProductCodes();  // "DNM", "DNMT", "DNMB"

void BuildStrategyGameBlueprints(Version::ComponentBlueprints* out);
void BuildSecondProductBlueprints(Version::ComponentBlueprints* out);

// "Versions\Base<N>" for the greatest N (1 or more, fitting in 32 bits) of a
// folder "Versions\Base<N>" of the strategy game's install folder that holds
// "VM2.exe"; false when the install folder is not registered or none is.
bool FindInstalledBase(std::string* out);
// FindInstalledBase joined with "VM2.exe".
bool GetInstalledGameExePath(std::string* out);

// Locator kind 3: one record {"DNM" (major version not 0) or "DNMT",
// "Game", path, build number} from the executable's file version.
bool ReadGameBuildComponent(const char* path, std::vector<ComponentRecord>* out);
