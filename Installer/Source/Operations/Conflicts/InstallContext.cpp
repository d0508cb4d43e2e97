#include "Conflicts/InstallContext.h"

uint64_t GetConsumedBytes() { return 0; }
void WriteInstallLogLine(std::string_view) {}
InstallerStatus PopReusedArchives() { return InstallerStatus::Success(); }
std::string GetRepackTargetFilePath() { return {}; }
