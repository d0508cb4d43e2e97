/*
 * Builds and tears down the streaming stack around a test, and answers its block requests from a
 * string in memory. StreamingEnv starts the stack when constructed and stops it when destroyed;
 * Restart does both in turn over the same folder. TestFetcher works through the shared request
 * queues and the pushed layer, so make it after the env and destroy it first. Its thread and the
 * test share only atomic counters and flags, plus data fixed before the thread starts.
 */
#pragma once
// A streaming set-up for tests: drive C: in a temporary folder, storage
// started, the request queues running, a manifest in memory and the
// streaming layer on top of the file stack. A TestFetcher thread plays the
// download thread: it serves queued requests from a source buffer and can
// deliver the remaining blocks in random order.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/FileStack.h"
#include "Layer/FileStack_Streaming.h"
#include "Layer/ManifestLookup.h"
#include "Layer/StreamingRequests.h"
#include "Storage/StreamingStorage.h"
#include "TestSupport/TempDir.h"

namespace StreamingTest {

namespace S = Corvane::Streaming;

// The same seed gives the same bytes in every run, so a failing test can be repeated.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class StreamingEnv {
 public:
  // Pass false when the caller already holds a data root, for instance to push a layer below this
  // one first. Host needs the env's own root.
  explicit StreamingEnv(bool ownRoot = true) {
    if (ownRoot) root_ = std::make_unique<TestSupport::ScopedDataRoot>();
    Corvane::File::CreateDirectoryPlain("C:\\game", true);
    Start();
  }
  ~StreamingEnv() { Stop(); }
  void Start() {
    S::Storage::InitializeWithoutFile();
    S::Requests().Start();
    S::StreamingManifest::SetSource(&manifest);
    layer_ = S::PushStreamingLayer();
  }
  void Stop() {
    if (!layer_) return;
    // The queues stop first, which wakes readers still waiting with a failure before the layer and
    // storage under them go away.
    S::Requests().Stop();
    Corvane::FileStack::PopLayer(layer_);
    layer_ = nullptr;
    S::Storage::Shutdown();
    S::StreamingManifest::SetSource(nullptr);
    S::ClearPreloads();
  }
  // A new run: storage and queues start again over the same files.
  void Restart() {
    Stop();
    Start();
  }
  std::string Host(const std::string& relative) const { return root_->Host(relative); }
  Corvane::FileStackLayer* Layer() const { return layer_; }

  S::MapManifestSource manifest;

 private:
  std::unique_ptr<TestSupport::ScopedDataRoot> root_;
  Corvane::FileStackLayer* layer_ = nullptr;
};

// Plays the download thread.
class TestFetcher {
 public:
  TestFetcher(const std::string& source, Corvane::FileHandle* handle, bool deliverAll, uint32_t seed)
      : source_(source), handle_(handle) {
    const int64_t blocks = S::StreamingFile::BlockCount(static_cast<int64_t>(source.size()));
    if (deliverAll) {
      for (int64_t i = 0; i < blocks; ++i) order_.push_back(i);
      std::shuffle(order_.begin(), order_.end(), std::mt19937(seed));
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~TestFetcher() {
    stop_.store(true);
    thread_.join();
  }
  uint32_t Served() const { return served_.load(); }
  // next_ moves on only after a delivery returns, so true means the last one is done. Without
  // deliverAll the order is empty and this is true at once.
  bool DeliveredAll() const { return next_.load() >= order_.size(); }

 private:
  void Deliver(Corvane::FileHandle* h, int64_t index, bool direct) {
    const int64_t offset = index * S::kStorageBlockSize;
    // The last block may be short: with 16384-byte blocks and 81923 bytes, block 5 starts at 81920
    // and has length 3.
    const uint32_t length =
        static_cast<uint32_t>(std::min<int64_t>(S::kStorageBlockSize, static_cast<int64_t>(source_.size()) - offset));
    if (direct) {
      S::StreamingStorageEntry* entry = S::EntryOfHandle(h);
      Corvane::FileStackLayer* below = Corvane::FileStack::FindStreamingLayer()->below;
      S::Storage::StoreBlock(below, h, source_.data() + offset, offset, length);
      (void)entry;
    } else {
      Corvane::File::WriteAtCount(h, source_.data() + offset, offset, length, S::kDeliveryWrite);
    }
  }
  void Run() {
    while (!stop_.load()) {
      if (S::StreamingRequest* r = S::Requests().WaitAndTake(1)) {
        bool ok = false;
        // An inactive request stores nothing and completes as failed, but still counts as served.
        if (r->active.load()) {
          S::StreamingStorageEntry* entry = S::EntryOfHandle(r->handle);
          const int64_t first = r->segment->fetchOffset / S::kStorageBlockSize;
          // The -1 keeps the end exclusive: offset 16384 and length 32768 cover blocks 1 and 2,
          // not 3.
          const int64_t last = (r->segment->fetchOffset + r->segment->fetchLength - 1) / S::kStorageBlockSize;
          for (int64_t i = first; i <= last; ++i) {
            if (S::StreamingFile::GetBlockState(entry, static_cast<uint32_t>(i)) != S::kBlockStored) {
              S::StreamingFile::SetBlockStates(entry, i * S::kStorageBlockSize, 1, S::kBlockInTransfer);
            }
          }
          for (int64_t i = first; i <= last; ++i) Deliver(r->handle, i, true);
          ok = true;
        }
        // Counted before Complete, so a reader woken by it already sees the new count.
        served_.fetch_add(1);
        S::Requests().Complete(r, ok);
        continue;
      }
      const size_t n = next_.load();
      if (n < order_.size()) {
        // Odd positions go straight to storage, even ones through the file stack, so both write
        // roads get used.
        Deliver(handle_, order_[n], (n & 1) != 0);
        next_.store(n + 1);
      }
    }
  }

  std::string source_;
  Corvane::FileHandle* handle_;
  std::vector<int64_t> order_;
  std::atomic<size_t> next_{0};
  std::atomic<uint32_t> served_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace StreamingTest
