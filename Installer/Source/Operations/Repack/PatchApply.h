#pragma once
// Patch application for the patch jobs: the patch bytes are opened through
// the archive library's patch formats and dispatched on their transform
// type; bytes that are no patch of a known format replace the file as they
// are.

#include <cstdint>
#include <string_view>

#include "Engine/InstallerStatus.h"

class ManagedBuffer;

// Fills `output` with the new content of the file `name`.
InstallerStatus PTCApply(std::string_view name, const void* patch, uint32_t patchSize, ManagedBuffer& output,
                         const void* source, uint32_t sourceSize);

// Whether applying the patch needs the old content: false for bytes that are
// no known patch and for the 'COPY' and 'CPOG' types.
bool PatchNeedsSource(const void* patch, uint32_t patchSize);
