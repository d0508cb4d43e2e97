#pragma once
// The streaming layer of the core file stack. Pushed on top once streaming
// starts, it makes the files of the streaming manifest usable before they
// are on disk: a listed file that is missing (or not yet complete) on disk
// opens as its partial file, positional reads are served from the stored
// blocks and turn missing blocks into requests (StreamingRequests.h) that
// the reader waits for; WriteAt with flag 0x80 delivers fetched data; info,
// path type and directory listings show listed files as present.

#include <cstdint>
#include <string>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/FileStack.h"
#include "Layer/StreamingRequests.h"
#include "Storage/StreamingStorage.h"
#include "Streaming/Control/StreamingControl.h"

namespace Corvane::Streaming {

// ReadAt / WriteAt flags understood by the layer.
constexpr uint32_t kReadWait = 0x1;
constexpr uint32_t kReadFailOnMissing = 0x2;
constexpr uint32_t kDeliveryWrite = 0x80;

extern const FileStackLayer FileStack_Streaming;

// Pushes a copy of the layer on top of the stack (registering the template).
FileStackLayer* PushStreamingLayer();
// Streaming control's shutdown, run by the stack's Shutdown before it is
// passed down; without one the queues stop and storage shuts down.
void SetLayerShutdownHook(void (*hook)());

namespace StreamingPath {
// StreamingPath::MakeKey, kept per path text for absolute paths.
std::string MakeCachedKey(const char* path);
}  // namespace StreamingPath

namespace StreamingFile {
int64_t CountSegments(int64_t offset, int64_t length);
// Per-block pieces of a byte range (clamped to the file); empty when the
// range is empty.
std::vector<StreamingSegment> SplitRange(StreamingStorageEntry* entry, int64_t offset, int64_t count);
}  // namespace StreamingFile

bool HasStorageEntry(const char* path);
uint32_t PartOpenMode(uint32_t mode);
void QueueRequest(FileHandle* handle, int32_t priority, StreamingWaiter* waiter, const StreamingSegment& segment);
// A length above 0 reads [aheadOffset, aheadOffset + aheadLength) ahead,
// queued after the range's own requests and before the wait.
bool FetchAndWait(FileHandle* handle, const std::vector<StreamingSegment>& segments, int64_t aheadOffset = 0,
                  uint32_t aheadLength = 0);
// Reading ahead of files read in order (on by default); benchmarks compare.
void SetReadAhead(bool on);
bool QueuePreload(FileHandle* handle, int64_t offset, int64_t size, int32_t priority, const char* name);
bool PreloadAndWait(FileHandle* handle, int64_t offset, int64_t size, int32_t priority, const char* name);
void ClearPreloads();
// Forgets the preloads queued at that priority (their queue was cancelled),
// so the same names are queued again later.
void ForgetPreloads(int32_t priority);
void SetPeerDownloadHook(PeerDownloadHook hook);

}  // namespace Corvane::Streaming
