#pragma once
// File-stack layers for tests: each pushes itself on top of the core file
// stack for its scope and pops itself at the end (scopes must end in the
// reverse order of their start, and no other thread may be inside the stack
// while one starts or ends). Everything not injected passes the very same
// request down.
//
//   TestSupport::FaultFileLayer faults;
//   faults.FailNthRead(2);        // the second Read/ReadAt from now fails
//   faults.LimitReads(100);       // every read returns at most 100 bytes
//   TestSupport::CountingFileLayer counts;
//   ... counts.Calls(Corvane::kFileOpReadAt) ...
//   TestSupport::KillFileLayer kill;   // in a forked child
//   kill.KillAtChange(17);        // SIGKILL instead of the 17th change

#include <atomic>
#include <cstdint>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/FileStack.h"

namespace TestSupport {

class ScopedFileLayer {
 public:
  ScopedFileLayer(const ScopedFileLayer&) = delete;
  ScopedFileLayer& operator=(const ScopedFileLayer&) = delete;
  Corvane::FileStackLayer* Layer() const { return layer_; }

 protected:
  explicit ScopedFileLayer(const Corvane::FileStackLayer* layerTemplate);
  ~ScopedFileLayer();
  // The scope object that owns a live layer record (null when none).
  static ScopedFileLayer* Owner(const Corvane::FileStackLayer* layer);

 private:
  Corvane::FileStackLayer* layer_ = nullptr;
};

// Counts calls per operation and the bytes reads and writes report; keeps
// the last request it saw.
class CountingFileLayer : public ScopedFileLayer {
 public:
  CountingFileLayer();
  ~CountingFileLayer();
  uint32_t Calls(uint32_t operation) const;
  uint64_t BytesRead() const { return bytesRead_.load(); }
  uint64_t BytesWritten() const { return bytesWritten_.load(); }
  const Corvane::FileRequest* LastRequest() const { return last_.load(); }
  void Reset();

  static const Corvane::FileStackLayer kTemplate;

 private:
  static bool Slot(Corvane::FileStackLayer* layer, Corvane::FileRequest* request);
  std::atomic<uint32_t> calls_[Corvane::kFileSlotCount] = {};
  std::atomic<uint64_t> bytesRead_{0};
  std::atomic<uint64_t> bytesWritten_{0};
  std::atomic<const Corvane::FileRequest*> last_{nullptr};
};

// Injects failures and short reads.
class FaultFileLayer : public ScopedFileLayer {
 public:
  FaultFileLayer();
  ~FaultFileLayer();
  // The n-th call (1 = the next one) of Read or ReadAt fails with code 5
  // and a count of 0; 0 switches it off.
  void FailNthRead(uint32_t n);
  // The n-th call of Write or WriteAt fails with code 6; the count becomes
  // bytesWritten (the layer below writes that many first, when not 0).
  void FailNthWrite(uint32_t n, uint32_t bytesWritten = 0);
  // The n-th call of the operation fails with the code, without reaching
  // the layer below.
  void FailNth(uint32_t operation, uint32_t n, uint32_t code);
  // Every Read and ReadAt asks the layer below for at most maxBytes (0: no limit).
  void LimitReads(uint32_t maxBytes);
  uint32_t Injected() const { return injected_.load(); }

  static const Corvane::FileStackLayer kTemplate;

 private:
  static bool Slot(Corvane::FileStackLayer* layer, Corvane::FileRequest* request);
  bool Fire(uint32_t slot);
  std::atomic<uint32_t> countdown_[Corvane::kFileSlotCount] = {};
  std::atomic<uint32_t> code_[Corvane::kFileSlotCount] = {};
  std::atomic<uint32_t> readCountdown_{0};
  std::atomic<uint32_t> writeCountdown_{0};
  std::atomic<uint32_t> partialWrite_{0};
  std::atomic<uint32_t> readLimit_{0};
  std::atomic<uint32_t> injected_{0};
};

// Ends the process with SIGKILL in place of its n-th change through the file
// stack: an open (which may create or truncate), write, flush, size or
// attribute change, move, copy, delete, or folder creation or removal. The
// change itself never happens. Crash tests choose kill points by progress
// this way: a first run without a kill point counts the changes a full run
// makes, then each child is killed at a change drawn from that count, so
// every run sees the same points whatever the machine's load.
class KillFileLayer : public ScopedFileLayer {
 public:
  KillFileLayer();
  ~KillFileLayer();
  // 1 = the next change; 0 switches it off.
  void KillAtChange(uint64_t n);
  // The changes that passed so far.
  uint64_t Changes() const { return changes_.load(); }
  static bool IsChange(uint32_t operation);

  static const Corvane::FileStackLayer kTemplate;

 private:
  static bool Slot(Corvane::FileStackLayer* layer, Corvane::FileRequest* request);
  std::atomic<uint64_t> killAt_{0};
  std::atomic<uint64_t> changes_{0};
};

}  // namespace TestSupport
