#pragma once
// The write flag of an archive: the sums its new files carry.

#include <cstdint>

namespace System_Tessel {

bool SetArchiveWriteFlag(uint32_t archive, uint32_t flags);
bool GetArchiveWriteFlag(uint32_t archive, uint32_t* outFlags);

}  // namespace System_Tessel
