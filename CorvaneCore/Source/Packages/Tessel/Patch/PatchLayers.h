#pragma once
// Patch files: an archived file stored as a binary patch against an older
// version of the same name in another open archive. The detection layer
// (0x200) checks the stored patch-info header and moves the unit onto a stack
// with the patch layer (0x400), which serves the patched content; the patch
// layer also writes new patch files behind the header.

#include <cstdint>

#include "Tessel/IO/IOUnit.h"

namespace System_Tessel {

// Patch-info header in front of a patch file's stored data.
inline constexpr uint32_t kPatchInfoSize = 28;
inline constexpr uint32_t kPatchInfoFlags = 0x80000000u;
// Bases that are patches themselves: deeper chains are refused (a forward and
// a revert patch of one name would otherwise open each other without end).
inline constexpr int kMaxPatchChain = 16;

// Installs the two layer templates; the archive library calls it at its start.
void RegisterPatchLayers();

// Called after each successful patching with the patched content and the
// unit it belongs to (holding an extra reference for the call).
using PatchOnDemandHook = void (*)(const void* content, uint64_t size, IOUnitHandle* unit);
void SetPatchOnDemandHook(PatchOnDemandHook hook);
PatchOnDemandHook GetPatchOnDemandHook();

// Runs the detection on a unit (true when it has no detection layer).
bool DetectPatch(IOUnit* unit);

}  // namespace System_Tessel
