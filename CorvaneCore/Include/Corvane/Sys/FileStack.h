#pragma once
// The process-wide stack of file layers, for code that writes a layer.
//
// A layer kind is a static FileStackLayer template; the stack holds copies of
// templates allocated from the runtime heap, linked through `below`. The top
// pointer is published with one atomic store once a new record is complete,
// so concurrent callers see either the old or the new top. Before the first
// file call the top is the bootstrap template; the first call of any
// operation builds native-over-null exactly once and is then served by the
// native layer. Slots that a layer does not serve itself pass the same
// request on with FileStack::PassThrough.

#include <cstddef>
#include <cstdint>

#include "Corvane/Sys/File.h"

namespace Corvane {

// The native record behind every FileHandle. Layers above the native one may
// allocate a record themselves (FileStack::AllocateHandle, with room behind
// it for their own data) and have the native layer open into it through
// File::OpenVia; such a record must point `path` at the file's path first.
struct FileHandle {
  int systemHandle;   // file descriptor; -1 when there is none
  uint32_t mode;      // the open-mode bits; SetUnbuffered changes 0x40
  uint8_t infoValid;  // 1 while `info` is current; cleared by writes and SetEndOfFile
  FileInfo info;      // cached information; info.name is `path`
  // Per-file state of a layer above. While it is set and its first word is
  // not zero the native layer leaves the cached size alone.
  void* attached;
  const char* path;  // the path as opened, '\' separators
  // Native layer's own fields.
  int64_t position;  // file position of Read/Write/SetPosition (kept here, never in the descriptor)
  void* share;       // the handle's entry in the process's share table
  uint8_t direct;    // 1 while the descriptor is open with O_DIRECT
};

namespace FileStack {

// Templates of the core's layer kinds.
extern const FileStackLayer FileStack_Null;
extern const FileStackLayer FileStack_Throttle;
extern const FileStackLayer FileStack_Win32;  // the native layer (POSIX underneath)

// The current top: the bootstrap template before the first call, null after
// Shutdown.
FileStackLayer* Top();
// Builds the stack when it is not built yet; true when a built stack exists.
bool EnsureBuilt();

// A copy of a template from the runtime heap (identity = the template).
FileStackLayer* CopyTemplate(const FileStackLayer* layerTemplate);
// Makes a complete record the top (one release store).
void PublishTop(FileStackLayer* layer);
// Pushes a copy of the template over the current top (building the stack
// first), resolves empty slots, and returns the new top.
FileStackLayer* PushLayer(const FileStackLayer* layerTemplate);
// Removes `layer` when it is the top and frees it; for test scopes only (no
// other thread may be inside the stack). False when it is not the top.
bool PopLayer(FileStackLayer* layer);

void ResolveSlots();
FileStackLayer* ResolveSlot(uint32_t operation);

// The streaming layer's template, registered by the streaming library.
void SetStreamingTemplate(const FileStackLayer* streamingTemplate);
FileStackLayer* FindStreamingLayer();
// The first layer from the top whose identity is the template, or null.
FileStackLayer* FindLayer(const FileStackLayer* layerTemplate);

// Sends operation 120 to the top, frees every layer and leaves the top null.
void Shutdown();
// The slot routine of the bootstrap template.
bool Bootstrap(FileStackLayer* layer, FileRequest* request);

// The pass-through slot: the request, unchanged, to the layer below.
bool PassThrough(FileStackLayer* layer, FileRequest* request);
// Calls the top layer's slot for request->operation; false for a null top.
bool Dispatch(FileRequest* request);
// Calls layer's own slot for request->operation; false for a null layer.
bool CallSlot(FileStackLayer* layer, FileRequest* request);

// A zero-filled handle record (systemHandle -1) with extraBytes behind the
// native fields. The native Close frees every record with FreeHandle.
FileHandle* AllocateHandle(size_t extraBytes);
void FreeHandle(FileHandle* handle);
// First byte behind the native fields of a record from AllocateHandle.
inline void* HandleExtra(FileHandle* handle) { return handle + 1; }

// Throttle layer: latency per read in milliseconds (0: none).
void SetThrottleLatency(uint32_t milliseconds);

}  // namespace FileStack
}  // namespace Corvane
