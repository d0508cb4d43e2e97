/*
 * Brings streaming up in a fixed order and takes it down again. InitializeStreaming settles the
 * data folder, loads the manifest there, opens storage, then starts the queues, the threads and
 * the layer, and sets the initialized flag once these run. StopRunning undoes this, either through
 * the file stack's hook or from Shutdown, which also removes the layer and the peer hooks. The
 * flag makes a second start a no-op and gates StopTransfers.
 */
#include "Streaming/Control/StreamingControl.h"

#include <atomic>
#include <cstring>
#include <string>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/FileStack.h"
#include "Corvane/Sys/Path.h"
#include "Corvane/Sys/String.h"
#include "Corvane/Sys/Thread.h"
#include "Layer/FileStack_Streaming.h"
#include "Layer/StreamingRequests.h"
#include "Manifest/Manifest.h"
#include "Storage/StreamingStorage.h"
#include "Tessel/GrFile.h"
#include "Transport/BackgroundDownloads.h"

namespace Corvane::Streaming {

namespace {

constexpr uint32_t kPathBuffer = 260;

// Streaming's own process-wide state; the parts keep theirs.
struct ControlState {
  std::atomic<uint8_t> initialized{0};
  std::atomic<FileStackLayer*> layer{nullptr};
  std::atomic<PeerDownloadHook> requestedHook{nullptr};
};

// Allocated once and never deleted, so the state stays usable while static objects are being
// destroyed at exit.
ControlState& Control() {
  static ControlState* const state = new ControlState();
  return *state;
}

void Fail(const char* message) { ErrorContext::Report(message, 0, kErrorCategoryStreaming); }

bool IsHttp(const char* text) { return text && std::strlen(text) >= 7 && String::EqualNoCaseN(text, "http://", 7); }

// Copies at most size - 1 bytes and terminates.
void CopyBounded(char* out, const char* in, size_t size) {
  size_t n = std::strlen(in);
  // With a size of 260, a 300-character text is cut to 259 characters and the terminator goes to
  // index 259.
  if (n >= size) n = size - 1;
  std::memcpy(out, in, n);
  out[n] = 0;
}

void StopRunning() {
  if (Control().initialized.load()) {
    // StopTransfers returns at once when the flag is clear, so the flag is cleared only at the end
    // of this block.
    Streaming::StopTransfers();
    Streaming::ClearPreloads();
    GrFileSetStreamingActive(false);
    Control().initialized.store(0);
  }
  // Outside the check, so a manifest left by a start-up that failed before setting the flag is
  // dropped too.
  Storage::Shutdown();
  DeleteManifest();
}

// Run by the file stack's shutdown: the layer stays where it is.
void StackShutdownHook() { StopRunning(); }

}  // namespace

bool InitializeStreaming(const char* manifest, const char* storageFile, const char* suffix, const char* dataFolder,
                         bool storageMustExist) {
  // The arguments of a repeated call are ignored, even when they name another manifest.
  if (Control().initialized.load()) return true;
  char kept[kPathBuffer];
  kept[0] = 0;
  if (!File::GetWorkingDirectory(kept, sizeof kept)) {
    Fail("InitializeStreaming - Failed to get working directory");
    return false;
  }
  char data[kPathBuffer];
  // An address or a null manifest has no folder of its own, so the current working directory
  // serves instead.
  if (manifest && !IsHttp(manifest)) {
    char absolute[kFileMaxPath];
    if (!File::MakeAbsolutePath(manifest, absolute, sizeof absolute)) {
      Fail("InitializeStreaming - Failed to make absolute manifest path");
      return false;
    }
    const char* name = Path::FindFileName(absolute);
    size_t n = name ? static_cast<size_t>(name - absolute) : std::strlen(absolute);
    if (n >= sizeof data) n = sizeof data - 1;
    std::memcpy(data, absolute, n);
    data[n] = 0;
  } else {
    CopyBounded(data, kept, sizeof data);
  }
  if (dataFolder) {
    char absolute[kFileMaxPath];
    if (!File::MakeAbsolutePath(dataFolder, absolute, sizeof absolute) || !File::IsDirectory(absolute)) {
      Fail("InitializeStreaming - Invalid data path specified");
      // The change below decides.
      CopyBounded(data, dataFolder, sizeof data);
    } else {
      CopyBounded(data, absolute, sizeof data);
    }
  }
  if (suffix && *suffix) {
    char bounded[kPathBuffer];
    CopyBounded(bounded, suffix, sizeof bounded);
    Storage::SetInstanceSuffix(bounded);
  }
  // Relative file names in the manifest resolve against the working directory, so the change must
  // come before LoadManifest.
  if (!File::SetWorkingDirectory(data)) {
    Fail("InitializeStreaming - Failed to change working directory");
    return false;
  }
  if (!Streaming::LoadManifest(manifest)) {
    File::SetWorkingDirectory(kept);
    Fail("InitializeStreaming - Could not load manifest");
    return false;
  }
  bool storage;
  if (storageFile && *storageFile) {
    storage = Storage::Initialize(storageFile, storageMustExist);
    // Without storageMustExist, a file that cannot be used is deleted and streaming runs without
    // one; with it, the failure stands.
    if (!storage && !storageMustExist) {
      storage = Storage::InitializeWithoutFile();
      File::Delete(storageFile);
    }
  } else {
    storage = Storage::InitializeWithoutFile();
  }
  if (!storage) {
    File::SetWorkingDirectory(kept);
    Fail("InitializeStreaming - Could not initialize storage");
    return false;
  }
  // The queues start before the threads that take from them, and the layer comes last, so reads
  // reaching it find both in place.
  Requests().Start();
  Streaming::StartDownloadThreads();
  Streaming::PushLayer();
  // A failed read of a streamed archive is final: the fetch was already tried.
  GrFileSetStreamingActive(true);
  Control().initialized.store(1);
  if (!File::SetWorkingDirectory(kept)) {
    Fail("InitializeStreaming - Failed to restore working directory");
    return false;
  }
  return true;
}

bool LoadManifestFrom(const char* pathOrUrl) { return LoadManifest(pathOrUrl); }

void PushLayer() {
  SetLayerShutdownHook(StackShutdownHook);
  Control().layer.store(PushStreamingLayer());
}

bool IsInitialized() { return Control().initialized.load() != 0; }

void SetBackgroundActive(bool on, bool reset) {
  if (on) {
    SetBackgroundActiveFlag(true);
    // Signalled after the flag is set, so a thread woken by it already sees background work
    // allowed.
    Event::Signal(Requests().WorkEvent());
    const uint32_t now = StreamingNow();
    Stats().SetReportTime(now);
    Stats().SetActive(true);
    Stats().SampleIfDue(now);
  } else {
    SetBackgroundActiveFlag(false);
    // Queues 0 to 2 are left alone, so reads go on while background streaming is off.
    for (int q = 3; q <= 6; ++q) CancelQueue(q);
    Stats().Reset(reset);
  }
}

bool ClearPendingRequests() {
  ClearPreloads();
  return true;
}

size_t GetQueuedRequestCount(int queue) { return Requests().QueuedCount(queue); }

void SetProgressHook(ProgressHook hook) { Stats().SetProgressHook(hook); }

void SetPeerDownloadHooks(PeerCompletedHook completed, PeerDownloadHook requested, PeerBusyHook busy) {
  if (completed) SetCompletedHook(completed);
  Streaming::PeerDownloadHook none = nullptr;
  // The exchange lets only the first caller through; Shutdown empties the slot, so a hook can be
  // set again for the next start.
  if (requested && Control().requestedHook.compare_exchange_strong(none, requested)) SetPeerDownloadHook(requested);
  if (busy) SetBusyHook(busy);
}

void NoOpHook() {}

void StopTransfers() {
  if (!Control().initialized.load()) return;
  Stats().Report();
  // Waiting readers fail now; running transfers are cancelled and the
  // threads end.
  Requests().Stop();
  StopDownloadThreads();
}

void Shutdown() {
  StopRunning();
  // Called directly (not from the stack's shutdown): take the layer off, so
  // streaming can start again in this process.
  if (FileStackLayer* layer = Control().layer.exchange(nullptr)) {
    // The hook goes first, so the pop cannot lead back into StopRunning through it. The exchange
    // above gives null on a second Shutdown, which therefore pops nothing.
    SetLayerShutdownHook(nullptr);
    FileStack::PopLayer(layer);
  }
  ClearPeerHooks();
  Control().requestedHook.store(nullptr);
  SetPeerDownloadHook(nullptr);
}

void ShutdownStreaming() { Shutdown(); }

}  // namespace Corvane::Streaming
