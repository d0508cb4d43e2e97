/*
 * Copies freshly patched content into a chosen target archive without making the reading thread
 * wait for the write. StartWriteQueue installs Submit as the patch layer's hook; Submit copies
 * content and name into a TQXWriteJob and queues it on a controller with one worker, and Execute
 * creates and fills the file. The target archive is read when a job runs, not when it is queued,
 * so it has to stay set until the queue is flushed.
 */
#include "Tessel/Patch/PatchOnDemandCache.h"

#include <atomic>
#include <cstring>

#include "Archive/ArchiveRecord.h"
#include "Corvane/Sys/JobController.h"
#include "Corvane/Sys/Mutex.h"
#include "IO/IOUnitInternal.h"
#include "Patch/PatchLayers.h"
#include "Tessel/GrFile.h"
#include "Write/ArchiveWrite.h"

namespace {
std::atomic<uint32_t> g_targetArchive{0};
}  // namespace

uint32_t InPlacePatcher::GetTargetArchive() { return g_targetArchive.load(); }
void InPlacePatcher::SetTargetArchive(uint32_t archive) { g_targetArchive.store(archive); }

namespace PatchOnDemand::Cache {

namespace {

// The writer's job controller (one pool of one thread) while it runs; never
// destroyed, so a late submit at exit finds the lock.
struct WriteQueue {
  Corvane::Mutex lock;
  Corvane::Jobs::JobController* controller = nullptr;  // under lock
};

WriteQueue& Queue() {
  static WriteQueue* const queue = new WriteQueue;
  return *queue;
}

}  // namespace

// Takes its own copy of content and name, because the job may run after the hook has returned and
// the caller has freed its buffer.
TQXWriteJob::TQXWriteJob(const void* content, uint32_t length, const char* name) : Job(0) {
  request_.length = length;
  if (length > 0) {
    request_.copy = new uint8_t[length];
    std::memcpy(request_.copy, content, length);
  }
  if (name) {
    std::strncpy(request_.name, name, kMaxNameLength);
    request_.name[kMaxNameLength] = '\0';
  }
}

TQXWriteJob::~TQXWriteJob() { delete[] request_.copy; }

bool TQXWriteJob::Execute() {
  const uint32_t archive = InPlacePatcher::GetTargetArchive();
  if (archive == 0 || request_.name[0] == '\0') return false;
  System_Tessel::IOUnitHandle* file = nullptr;
  if (!System_Tessel::CreateFileInArchive(archive, request_.name, request_.length, 0x200, &file)) return false;
  // Empty content has no copy to write; creating the file is enough and counts as success.
  const bool wrote = request_.length == 0 || System_Tessel::WriteAtFilePointer(file, request_.copy, request_.length);
  // The last reference closes and finishes the new file.
  System_Tessel::CloseUnit(file);
  return wrote;
}

bool StartWriteQueue() {
  Corvane::ScopedLock hold(Queue().lock);
  if (!Queue().controller) {
    Queue().controller = new Corvane::Jobs::JobController;
    Queue().controller->AddWorkerPool(1);
    System_Tessel::SetPatchOnDemandHook(Submit);
  }
  return Queue().controller != nullptr;
}

void Submit(const void* content, uint64_t size, System_Tessel::IOUnitHandle* patchedUnit) {
  const uint32_t length = static_cast<uint32_t>(size);
  // Built before the lock is taken, so that copying a large content does not hold up other
  // readers.
  Corvane::Jobs::RefPtr<Corvane::Jobs::Job> job(
      new TQXWriteJob(content, length, System_Tessel::IOUnit::GetNameOrEmpty(patchedUnit)));
  Corvane::ScopedLock hold(Queue().lock);
  if (Queue().controller) Queue().controller->SubmitIfReady(job.Get());
}

bool FlushWriteQueue() {
  Corvane::Jobs::JobController* controller = nullptr;
  {
    Corvane::ScopedLock hold(Queue().lock);
    controller = Queue().controller;
  }
  // Only the in-place patcher flushes and shuts down, from one thread.
  return controller ? controller->Update() : false;
}

void ShutdownWriteQueue() {
  // The hook goes first so that new patchings stop arriving; a Submit already under way finds no
  // controller under the lock and drops its job.
  System_Tessel::SetPatchOnDemandHook(nullptr);
  Corvane::Jobs::JobController* controller = nullptr;
  {
    Corvane::ScopedLock hold(Queue().lock);
    controller = Queue().controller;
    Queue().controller = nullptr;
  }
  delete controller;
}

}  // namespace PatchOnDemand::Cache
