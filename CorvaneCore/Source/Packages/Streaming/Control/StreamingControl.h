#pragma once
// Starting, tuning and ending the streaming system as a whole.
// InitializeStreaming loads the manifest (file or "http://" address), starts
// partial storage, the request queues and the two background download
// threads, and pushes the streaming layer on top of the file stack. The
// working directory is the data folder while the manifest loads and is set
// back before it returns, whatever the outcome. Shutdown runs from the file
// stack's shutdown (or directly) and ends in bounded time even while a
// transfer is stalled.

#include <cstdint>

#include "Corvane/Sys/File.h"
#include "Streaming/Layer/FileStack_Streaming.h"
#include "Streaming/Transport/BackgroundDownloads.h"

namespace Corvane::Streaming {

bool InitializeStreaming(const char* manifest, const char* storageFile, const char* suffix, const char* dataFolder,
                         bool storageMustExist);

namespace Streaming {

bool LoadManifest(const char* pathOrUrl);
bool LoadManifestFrom(const char* pathOrUrl);  // the same
void PushLayer();
bool IsInitialized();

// Background streaming on (statistics reset when asked) or off (queues 3-6
// cancelled).
void SetBackgroundActive(bool on, bool reset);
bool ClearPendingRequests();
size_t GetQueuedRequestCount(int queue);
void SetProgressHook(ProgressHook hook);
// Each is kept only while its slot is empty.
void SetPeerDownloadHooks(PeerCompletedHook completed, PeerDownloadHook requested, PeerBusyHook busy);
void NoOpHook();

// The first half of Shutdown: queued requests fail (their readers wake),
// running transfers are cancelled, the download threads end. Readers then
// close their streamed files before the rest of Shutdown frees storage.
void StopTransfers();
void Shutdown();
void ShutdownStreaming();  // the same

}  // namespace Streaming
}  // namespace Corvane::Streaming
