#pragma once
// The archive library's IO stacks: layers as records of operation slots, the
// request block every unit operation passes down, and the manager that builds
// one shared stack per layer mask.
//
// Mask -> layer order (pushed bottom first; requests meet the top first):
//
//   bottom   0x002 archived file, else 0x004 memory, else 0x001 disk file
//            0x400 patch
//            0x008 checksum
//            0x040 unbuffered (sector-aligned bounce buffer)
//            0x100 write verification, then 0x080 cache (bit 0x080 alone pushes nothing)
//            0x200 patch detection
//   top      0x010 lock (also pushed whenever 0x100 is set: the cache is never unlocked)
//
// Example: 0x1C1 gives, from the top: lock, cache, verification, unbuffered, disk.
// Any other bit pushes nothing but still names a stack of its own.

#include <cstdint>

#include "Tessel/IO/FileEntry.h"

namespace System_Tessel {

struct IOUnit;
struct IOLayer;
struct IORequest;

// Layer bits of a mask.
inline constexpr uint32_t kLayerDisk = 0x001;
inline constexpr uint32_t kLayerArchived = 0x002;
inline constexpr uint32_t kLayerMemory = 0x004;
inline constexpr uint32_t kLayerChecksum = 0x008;
inline constexpr uint32_t kLayerLock = 0x010;
inline constexpr uint32_t kLayerUnbuffered = 0x040;
inline constexpr uint32_t kLayerCache = 0x080;
inline constexpr uint32_t kLayerVerify = 0x100;
inline constexpr uint32_t kLayerPatchDetect = 0x200;
inline constexpr uint32_t kLayerPatch = 0x400;

// Operation codes: 8 + 4 x slot index.
inline constexpr uint32_t kIoOpen = 8;
inline constexpr uint32_t kIoClose = 12;
inline constexpr uint32_t kIoReadAt = 16;
inline constexpr uint32_t kIoWriteAt = 20;
inline constexpr uint32_t kIoFlush = 24;
inline constexpr uint32_t kIoGetSize = 28;
inline constexpr uint32_t kIoSetSize = 32;
inline constexpr uint32_t kIoSetPosition = 36;
inline constexpr uint32_t kIoReopen = 40;
inline constexpr uint32_t kIoFinish = 44;

inline constexpr int kIoSlotCount = 10;
constexpr int IoSlotOf(uint32_t op) { return static_cast<int>((op - 8) / 4); }
constexpr uint32_t IoOpOfSlot(int slot) { return 8 + 4 * static_cast<uint32_t>(slot); }

using IOSlot = bool (*)(IOLayer* layer, IORequest* request);

struct IOLayer {
  uint32_t layerBits = 0;  // template: own bit; live: own bit | bits of every layer below
  IOLayer* below = nullptr;
  IOSlot slots[kIoSlotCount] = {};
};

// Zero-filled by the caller for one call.
struct IORequest {
  uint32_t operation = 0;
  IOUnit* unit = nullptr;
  const char* name = nullptr;                  // Open, Reopen: the unit's name
  const char* openPath = nullptr;              // Open of a disk unit: the path really opened, when not null
  uint32_t openFlags = 0;                      // Open: core open mode (disk) or archived-file open flags
  const TesselFileEntry* fileEntry = nullptr;  // Open of an archived unit
  uint32_t blockIndex = 0;                     // Open of an archived unit
  void* buffer = nullptr;                      // ReadAt/WriteAt data; Open: memory buffer or patch header
  int64_t position = 0;                        // ReadAt/WriteAt/SetPosition offset; GetSize result; SetSize size
  uint32_t count = 0;                          // ReadAt: wanted, then delivered; WriteAt: bytes to write
};

// Sends the request to the slot of its operation in the layer below `layer`
// (false when there is none). Every layer passes requests on through this,
// and it fills the slots a layer does not serve.
bool IoPassDown(IOLayer* layer, IORequest* request);

// Opens the layers below `layer` and asks them for the unit's size; when the
// size cannot be had they are closed again, so a failed open leaks nothing.
bool IoOpenBelowWithSize(IOLayer* layer, IORequest* open, int64_t* size);

// Sends the request to the top of the unit's stack.
bool IoDispatch(IOUnit* unit, IORequest* request);

inline constexpr const char* kIOStackModule = "System_Tessel::IOStackManager";

class IOStackManager {
 public:
  // Top of the shared stack for the mask; null only when the manager could not
  // be created. Stacks are built once per mask and never change afterwards.
  static IOLayer* GetStack(uint32_t mask);

  // Pushes a copy of `tmpl` onto the stack whose top record is `top`: the old
  // top moves into a new allocation below it. Also usable on a private top
  // (tests, special stacks); free those with FreeLayers.
  static void PushLayer(IOLayer* top, const IOLayer* tmpl);
  // Fills the empty slots of a new top with IoPassDown: an operation a layer
  // does not serve goes on, unchanged, to the layer below.
  static void ResolveSlots(IOLayer* top);
  // Frees the layers below a top that PushLayer built (not the top itself).
  static void FreeLayers(IOLayer* top);

  // The base template: bits 0, every slot returns false.
  static const IOLayer& BaseTemplate();
  // Template for a layer bit, null when none is known yet. Layers built by
  // other parts of the library (archived file, patch detection, patch) register
  // theirs before the first unit with that bit is opened; a stack already
  // built for a mask is not rebuilt.
  static const IOLayer* Template(uint32_t bit);
  static void SetTemplate(uint32_t bit, const IOLayer* tmpl);

  // Module start and shutdown. GetStack starts the manager on first use as
  // the module kIOStackModule, whose shutdown runs at process exit; units
  // still open then must not be used, so a module that releases units while
  // it shuts down declares a dependency on kIOStackModule.
  static void Initialize();
  static void Destroy();
};

}  // namespace System_Tessel
