#pragma once
// Partial storage of streamed files.
//
// Every streamed file that is not yet on disk lives in a partial file named
// after it with the extension "part": a header, one 20-byte record per
// 16 KiB block, then the blocks in the order they arrived. The process-wide
// storage table holds one StreamingStorageEntry per streamed file, keyed by
// the file's path key (absolute, '\' separators, lower case).
//
// Partial-file layout (little-endian, written field by field):
//   0   u32  format version, 2
//   4   32   version text of the file's contents, NUL-terminated, cut to 31
//   36  u32  manifest flags
//   40  i64  size of the streamed file
//   48  u32  block size (16384)
//   52  20*N block records {u32 state (0 absent, 3 stored), u64 position, u64 loaded position}
//   ... block data, one full block per stored block, padding zero-filled
//
// Locks: the storage lock guards the table, every entry's block records,
// stored bytes and flags. An entry's own lock guards its open count and
// shared handle. The two are never held together by one caller, and no
// hook and no block write to disk runs under the storage lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/FileStack.h"
#include "Corvane/Sys/Mutex.h"

namespace Corvane::Streaming {

constexpr int32_t kStorageBlockSize = 16384;
constexpr uint32_t kPartFormatVersion = 2;
constexpr uint32_t kPartHeaderSize = 52;
constexpr uint32_t kPartRecordSize = 20;
constexpr uint32_t kPartVersionTextSize = 32;
// A streamed file's size comes from a manifest: beyond this its block table
// is not made (4 Mi blocks, an 80 MiB on-disk table).
constexpr int64_t kMaxStreamedFileSize = int64_t(1) << 36;

// Manifest flags of a streamed file.
constexpr uint32_t kStreamFillFromFront = 0x1;
constexpr uint32_t kStreamFetchWhole = 0x2;
constexpr uint32_t kStreamNotStored = 0x4;

enum BlockState : uint32_t {
  kBlockAbsent = 0,
  kBlockRequested = 1,
  kBlockReceived = 2,  // being written to disk by the delivering thread
  kBlockStored = 3,
  kBlockInTransfer = 4,
};

struct StreamingBlock {
  uint32_t state = kBlockAbsent;
  uint32_t offset = 0;  // information-file mode only
  uint32_t reserved = 0;
  uint64_t position = 0;        // of its data in the partial file; 0 never written
  uint64_t loadedPosition = 0;  // as read from disk, written back unchanged
  uint32_t length = 0;          // information-file mode only
};

struct StreamingStorageEntry {
  std::string path;
  std::string version;
  uint8_t complete = 0;
  uint8_t matchesPartialFile = 0;
  uint8_t loaded = 0;
  uint32_t flags = 0;
  int64_t size = 0;
  int64_t storedBytes = 0;
  int32_t blockSize = kStorageBlockSize;
  std::vector<StreamingBlock> blocks;
  uint64_t recordPosition = 0;
  // Guarded by entryLock.
  FileHandle* sharedHandle = nullptr;
  // Changed under entryLock; atomic so storage can see an entry in use.
  std::atomic<int32_t> openCount{0};
  Mutex entryLock;
  std::atomic<uint8_t> closing{0};
  std::atomic<int32_t> inFlight{0};
  // Deliveries writing to disk right now (outside the storage lock).
  std::atomic<int32_t> writesInProgress{0};
  // Where the last waiting read of the file ended: a read that starts there
  // reads the file in order, and the layer reads ahead of it.
  std::atomic<int64_t> readEnd{-1};

  static bool AllBlocksStored(StreamingStorageEntry* entry);
  // Reads one piece lying inside one block; false when it is not stored.
  static bool ReadStored(StreamingStorageEntry* entry, FileStackLayer* below, FileHandle* handle, void* buffer,
                         int64_t offset, uint32_t length);
  // Reads a range of any length when every block of it is stored: one look
  // at the blocks under the storage lock, then one read per run of blocks
  // that lie one after another in the partial file. False (nothing read
  // that the caller may use) when a block is not stored or a read fails.
  static bool ReadStoredRuns(StreamingStorageEntry* entry, FileStackLayer* below, FileHandle* handle, void* buffer,
                             int64_t offset, uint32_t length);
  static StreamingStorageEntry* AcquireDownload(StreamingStorageEntry* entry);
  static void ReleaseDownload(StreamingStorageEntry* entry);
  // The storage side of the last close.
  static bool FinishClose(StreamingStorageEntry* entry, FileHandle* handle);
};

// Holds one download use of an entry (null when the entry is closing).
class StreamingDownloadUse {
 public:
  explicit StreamingDownloadUse(StreamingStorageEntry* entry) : entry_(StreamingStorageEntry::AcquireDownload(entry)) {}
  ~StreamingDownloadUse() {
    if (entry_) StreamingStorageEntry::ReleaseDownload(entry_);
  }
  StreamingDownloadUse(const StreamingDownloadUse&) = delete;
  StreamingDownloadUse& operator=(const StreamingDownloadUse&) = delete;
  StreamingStorageEntry* Get() const { return entry_; }

 private:
  StreamingStorageEntry* entry_;
};

// One block waiting for the storage thread. Nothing queues one today: every
// delivery is written by the delivering thread.
struct StorageWriteItem {
  FileStackLayer* below = nullptr;
  uint32_t active = 0;
  FileHandle* handle = nullptr;
  StreamingStorageEntry* entry = nullptr;
  uint8_t* data = nullptr;
  int64_t offset = 0;
  uint32_t length = 0;
};

// Byte figures of the transfer statistics.
struct StreamingTransferStats {
  std::atomic<int64_t> receivedBytes{0};
  std::atomic<int64_t> requestedBytes{0};
  std::atomic<int64_t> presentBytes{0};
};
StreamingTransferStats& TransferStats();

namespace Storage {

bool Initialize(const char* informationFile, bool mustExist);
bool InitializeWithoutFile();
void Shutdown();
bool UsesPartHeaders();
void NextInstance();
int32_t InstanceNumber();
void SetInstanceSuffix(const char* suffix);
bool IsReady();         // started and not shut down
bool IsShuttingDown();  // a shutdown started: waits must end
// Called after a delivery was taken, outside every storage lock, with the
// bytes delivered (throughput sampling of streaming control).
using ReceiveHook = void (*)(uint32_t length);
void SetReceiveHook(ReceiveHook hook);

// The one entry point for delivered data of one block; true unless the
// block had to be written and the write failed.
bool StoreBlock(FileStackLayer* below, FileHandle* handle, const void* data, int64_t offset, uint32_t length);
// A fetched run of whole blocks starting at a block border: one data write
// and one record write when every block of it is new, else block by block
// (StoreBlock). True unless a write failed.
bool StoreRun(FileStackLayer* below, FileHandle* handle, const void* data, int64_t offset, uint32_t length);
// Writes a queued item; storage lock held.
void WriteBlock(StorageWriteItem* item);
bool FlushHandle(FileHandle* handle);

// The storage lock, for code that reads block states together.
Mutex& Lock();

}  // namespace Storage

namespace StreamingStorage {

// The entry of a streamed file, made or checked; with a null path only a
// lookup. Null when storage is not started or the size is out of bounds.
StreamingStorageEntry* OpenEntry(FileStackLayer* below, const std::string& key, const char* path, int64_t size,
                                 const char* version, uint32_t flags);
StreamingStorageEntry* FindEntry(const std::string& key);
bool RemoveEntry(const std::string& key);
size_t EntryCount();

}  // namespace StreamingStorage

namespace StreamingFile {

void SetBlockStates(StreamingStorageEntry* entry, int64_t offset, int64_t length, uint32_t state);
bool RequestBlocks(StreamingStorageEntry* entry, int64_t offset, int64_t length, uint32_t state);
uint32_t GetBlockState(StreamingStorageEntry* entry, uint32_t index);
int64_t BlockCount(int64_t size);

}  // namespace StreamingFile

namespace StreamingPath {

// base[.suffix][.instance][.extension], bounded to 260 bytes ("" when longer).
std::string InstanceName(const char* base, const char* extension);

}  // namespace StreamingPath

// The streaming record behind a handle the streaming layer opened
// (FileHandle::attached). Its first word is the entry: while it is set the
// native layer keeps the streamed size in the handle's cached information.
constexpr uint32_t kStreamingRecordMagic = 0x5354524Du;  // "STRM"
struct StreamingHandleRecord {
  StreamingStorageEntry* entry;  // null when the file is not kept in partial storage
  uint32_t magic;
  FileInfo partInfo;  // of the partial file, as the layer below reported it at open
  char key[kFilePathBufferSize];
};
StreamingHandleRecord* RecordOfHandle(FileHandle* handle);
StreamingStorageEntry* EntryOfHandle(FileHandle* handle);

namespace PartFile {

// Serialised forms, for the writer and for tests that check bytes.
struct Header {
  uint32_t version = kPartFormatVersion;
  char versionText[kPartVersionTextSize] = {};
  uint32_t flags = 0;
  int64_t size = 0;
  uint32_t blockSize = kStorageBlockSize;
};
void EncodeHeader(const Header& header, uint8_t out[kPartHeaderSize]);
Header DecodeHeader(const uint8_t in[kPartHeaderSize]);
void EncodeRecord(const StreamingBlock& block, uint8_t out[kPartRecordSize]);

bool Create(const char* partPath, FileStackLayer* below);
bool Load(FileStackLayer* below, FileHandle* handle);
bool WriteHeader(FileStackLayer* below, FileHandle* handle);
bool WriteBlockRecord(StreamingStorageEntry* entry, uint32_t index, FileStackLayer* below, FileHandle* handle);

}  // namespace PartFile

namespace StorageInfoFile {

constexpr uint32_t kEntryRecordSize = 321;
constexpr uint32_t kBlockRecordSize = 24;
bool Parse(const uint8_t* buffer, uint32_t size);
bool Save();
bool WriteEntry(int64_t blockIndex, FileStackLayer* layer, StreamingStorageEntry* entry, bool append);
uint64_t NextRecordPosition();

}  // namespace StorageInfoFile

// Path key of a path: absolute, '\' separators, lower case; "" when it
// cannot be made absolute.
std::string MakePathKey(const char* path);

}  // namespace Corvane::Streaming
