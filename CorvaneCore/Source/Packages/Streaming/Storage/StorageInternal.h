#pragma once
// The storage's state, shared by the storage sources.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Corvane/Sys/Event.h"
#include "Corvane/Sys/FileStack.h"
#include "Corvane/Sys/Mutex.h"
#include "Storage/StreamingStorage.h"

namespace Corvane::Streaming {

// One process-wide instance, made on first use and never destroyed: the
// detached storage thread may still wait on its event at exit.
struct StorageContext {
  Mutex lock;  // the storage lock: table, retired entries, queue, dirty, information file
  std::map<std::string, std::unique_ptr<StreamingStorageEntry>>* table = nullptr;
  std::vector<std::unique_ptr<StreamingStorageEntry>>* retired = nullptr;
  std::vector<StorageWriteItem*>* queue = nullptr;
  Event event;  // wakes the storage thread
  std::atomic<bool> ready{false};
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> threadEnded{false};
  std::atomic<bool> shuttingDown{false};
  bool dirty = false;
  std::atomic<bool> partMode{true};
  std::atomic<int32_t> instance{0};
  std::string suffix;
  std::string infoPath;
  FileHandle* infoHandle = nullptr;
  std::atomic<Storage::ReceiveHook> receiveHook{nullptr};
};
StorageContext& StorageState();

void Memory_FreeItemData(StorageWriteItem* item);

namespace PartFile {
// Writes one block record at 52 + 20 x index through the layer below.
bool WriteRecordBytes(FileStackLayer* below, FileHandle* handle, uint32_t index, const StreamingBlock& block);
// The records of count blocks from index on, in one write.
bool WriteRecordRun(FileStackLayer* below, FileHandle* handle, uint32_t index, const StreamingBlock* blocks,
                    uint32_t count);
}  // namespace PartFile

}  // namespace Corvane::Streaming
