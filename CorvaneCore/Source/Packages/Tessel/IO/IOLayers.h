#pragma once
// The IO layers of this folder (templates for the stack manager).

#include <cstddef>
#include <cstdint>

#include "IO/IOStack.h"
#include "Tessel/IO/MemoryBuffer.h"

namespace System_Tessel {

const IOLayer& DiskLayerTemplate();        // 0x001: the core File:: functions
const IOLayer& MemoryLayerTemplate();      // 0x004: a growable byte buffer
const IOLayer& ChecksumLayerTemplate();    // 0x008: CRC-32 / MD5 of sequential transfers
const IOLayer& LockLayerTemplate();        // 0x010: one lock per unit around every operation
const IOLayer& UnbufferedLayerTemplate();  // 0x040: sector-aligned transfers
const IOLayer& CacheLayerTemplate();       // 0x080: 4 x 1 MiB write-back cache
const IOLayer& VerifyLayerTemplate();      // 0x100: read back and compare every written chunk

// Checksum layer set-ups (the owner archive's checksum flags).
inline constexpr uint32_t kChecksumCrc32 = 0x1;
inline constexpr uint32_t kChecksumMd5 = 0x4;
// For units without an owner archive (tests, tools): the set-up their checksum
// layer uses; the results stay in the unit's entry. Default: both.
void SetOwnerlessChecksumFlags(uint32_t flags);

// Unbuffered layer: the sector size it found for a unit (0 when none).
uint32_t UnbufferedSectorSize(const struct IOUnit* unit);

}  // namespace System_Tessel
