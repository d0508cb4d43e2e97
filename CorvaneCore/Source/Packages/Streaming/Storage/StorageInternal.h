#pragma once
// Shared state of the storage sources.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Corvane/Sys/FileStack.h"
#include "Storage/StreamingStorage.h"

namespace Corvane::Streaming {

namespace StorageState {
extern Mutex g_lock;
extern std::map<std::string, std::unique_ptr<StreamingStorageEntry>>* g_table;
extern bool g_dirty;
extern std::atomic<bool> g_ready;
extern std::string g_infoPath;
extern FileHandle* g_infoHandle;
}  // namespace StorageState

void Memory_FreeItemData(StorageWriteItem* item);

namespace PartFile {
// Writes one block record at 52 + 20 x index through the layer below.
bool WriteRecordBytes(FileStackLayer* below, FileHandle* handle, uint32_t index, const StreamingBlock& block);
}  // namespace PartFile

}  // namespace Corvane::Streaming
