#pragma once
// What the conflict manager reads and writes of the running install: the
// bytes written so far, the install log, the reused archives that hold files
// open, and the write-cache backup of the archive being written.

#include <cstdint>
#include <string>
#include <string_view>

#include "Engine/InstallerStatus.h"

uint64_t GetConsumedBytes();
void WriteInstallLogLine(std::string_view line);
// Closes the archives kept open for reuse, so that their files can move.
InstallerStatus PopReusedArchives();
std::string GetRepackTargetFilePath();
