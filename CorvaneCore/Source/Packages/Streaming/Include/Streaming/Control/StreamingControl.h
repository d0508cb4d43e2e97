#pragma once
// Streaming as the rest of the system sees it: starting, tuning and ending
// the streaming system, preloading archived files, and the hooks of the
// engine and the peer downloader.
//
// InitializeStreaming loads the manifest (file or "http://" address), starts
// partial storage, the request queues and the two background download
// threads, and pushes the streaming layer on top of the file stack. The
// working directory is the data folder while the manifest loads and is set
// back before it returns, whatever the outcome. Shutdown runs from the file
// stack's shutdown (or directly) and ends in bounded time even while a
// transfer is stalled.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvane {
struct FileHandle;
}
namespace System_Tessel {
struct IOUnitHandle;
}

namespace Corvane::Streaming {

// (requested bytes, present bytes, received bytes, bytes per second)
using ProgressHook = void (*)(uint64_t requested, uint64_t present, uint64_t received, uint32_t throughput);
// The peer downloader's hooks. Requested: called with the handle and fetch
// range of every queued request, outside every lock. Completed: after a range
// came over HTTP. Busy: whether the peer downloader wants the background
// queue held back.
using PeerDownloadHook = void (*)(FileHandle* handle, int64_t offset, uint32_t length);
using PeerCompletedHook = void (*)(FileHandle* handle, int64_t offset, uint32_t length);
using PeerBusyHook = bool (*)();

bool InitializeStreaming(const char* manifest, const char* storageFile, const char* suffix, const char* dataFolder,
                         bool storageMustExist);

bool LoadManifest(const char* pathOrUrl);
bool LoadManifestFrom(const char* pathOrUrl);  // the same
void PushLayer();
bool IsInitialized();

// Background streaming on (statistics reset when asked) or off (queues 3-6
// cancelled).
void SetBackgroundActive(bool on, bool reset);
bool ClearPendingRequests();
size_t GetQueuedRequestCount(int queue);
// Bandwidth figures: current value = value, the pacing delay at least value,
// step = value / divisor.
void SetBandwidth(uint32_t value, uint32_t divisor);
void SetProgressHook(ProgressHook hook);
// Each is kept only while its slot is empty.
void SetPeerDownloadHooks(PeerCompletedHook completed, PeerDownloadHook requested, PeerBusyHook busy);
void NoOpHook();

// Preloads the stored bytes of an archived file into partial storage (queued
// at `priority`; with `wait` until they are there). True when there is
// nothing to stream.
bool PreloadIOUnit(System_Tessel::IOUnitHandle* box, int32_t priority, bool wait);
// Whether an open core file belongs to the streaming layer and has a live
// streaming record.
bool IsStreamedFile(FileHandle* handle);
// The streaming block size in bytes.
int32_t GetBlockSize();
// For the server report: ",%s,%d,%d" per manifest file that still holds data
// to stream.
void DescribePendingFiles(std::string& out);

// The first half of Shutdown: queued requests fail (their readers wake),
// running transfers are cancelled, the download threads end. Readers then
// close their streamed files before the rest of Shutdown frees storage.
void StopTransfers();
void Shutdown();
void ShutdownStreaming();  // the same

}  // namespace Corvane::Streaming
