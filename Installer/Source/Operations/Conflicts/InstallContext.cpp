/*
 * Forwards each call to the process-wide InstallerState or InstallLog object, so that callers need
 * one small header instead of both engine headers.
 */
#include "Conflicts/InstallContext.h"

#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"

uint64_t GetConsumedBytes() { return InstallerState::Instance().GetConsumedBytes(); }
void WriteInstallLogLine(std::string_view line) { InstallLog::Instance().Write(line); }
InstallerStatus PopReusedArchives() { return InstallerState::Instance().PopReusedArchives(); }
std::string GetRepackTargetFilePath() { return InstallerState::Instance().GetRepackTargetFilePath(); }
