#pragma once
// The patch-on-demand cache writer: while the in-place patcher runs, every
// content the patch layer makes is also written, compressed, into the
// in-place patcher's target archive, on one worker thread of its own.

#include <cstdint>

#include "Corvane/Sys/Jobs.h"
#include "Tessel/IO/IOUnit.h"

// What the writer needs of the in-place patcher: the archive it has open as
// its patch target (0 when none). The in-place patcher sets it when it opens
// or creates that archive and clears it when it closes it.
namespace InPlacePatcher {
uint32_t GetTargetArchive();
void SetTargetArchive(uint32_t archive);
}  // namespace InPlacePatcher

namespace PatchOnDemand::Cache {

inline constexpr uint32_t kMaxNameLength = 259;

// Writes one patched content into the target archive under its file's name.
class TQXWriteJob : public Corvane::Jobs::Job {
 public:
  TQXWriteJob(const void* content, uint32_t length, const char* name);
  ~TQXWriteJob() override;
  bool Execute() override;
  uint32_t GetType() const override { return Corvane::Jobs::MakeJobType("tqxw"); }
  const char* GetName() const { return request_.name; }
  uint32_t GetLength() const { return request_.length; }

 private:
  struct Request {
    uint32_t length = 0;
    uint8_t* copy = nullptr;
    char name[kMaxNameLength + 1] = {};
  } request_;
};

// Creates the controller (one pool of one thread) and sets the patch layer's
// hook; starting while running changes nothing. True when running afterwards.
bool StartWriteQueue();
// The hook: copies the content and the unit's name into a job and submits
// it; never waits for the write.
void Submit(const void* content, uint64_t size, System_Tessel::IOUnitHandle* patchedUnit);
// One update round; true while work remains (call until false).
bool FlushWriteQueue();
// Clears the hook, then stops the worker and destroys the controller.
void ShutdownWriteQueue();

}  // namespace PatchOnDemand::Cache
