#pragma once
// The files of one download laid end to end as one byte space of 64-bit
// offsets. A file that is not complete yet lies on disk under its final path
// followed by ".part" and takes its final name when the whole download is
// complete; a file whose path holds ".hidden_file__" has its place in the byte
// space but is never opened (it reads as zeros, writes skip it) and is created
// only when its length is 0. The resume block of the piece state travels
// between runs at the end of the download's first file.
//
// Every path Open is given must lie inside the download root (when one is
// set) and hold no "." or ".." component; otherwise Open touches nothing.
// Storage takes no lock: its callers serialise every call under the session
// lock.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "LoadResponse.h"

namespace Corvane {
struct FileHandle;
}

// One file's place in the byte space; as a slice (GetSlices) begin and end
// are offsets inside the file.
struct StorageFileEntry {
  uint64_t begin = 0;
  uint64_t end = 0;         // one past the last byte
  bool incomplete = false;  // not found under its final path with its full length at open
  std::string path;         // the final path, never with ".part"
};

struct StorageFileRecord {
  Corvane::FileHandle* handle = nullptr;
  bool part = false;        // lies on disk under its final path followed by ".part"
  bool readOnly = false;    // open for reading only, or hidden without a handle
  uint64_t sizeOnDisk = 0;  // as found at open; its full length when complete, hidden or preallocated
  bool hidden = false;      // its path holds ".hidden_file__": never opened
  bool dirty = false;       // written since its last flush
};

class Storage {
 public:
  // Trailer of the resume block at the end of its carrying file: the magic,
  // then minus the length of the data before these 8 bytes.
  static constexpr uint32_t kMetaMagic = 0x4D455441;
  static constexpr uint32_t kMetaTrailerSize = 8;
  // A block above this is refused before anything is allocated.
  static constexpr uint64_t kMaxMetaBlock = 64ull << 20;
  // Read and write flag for files the streaming layer serves.
  static constexpr uint32_t kStreamedFlag = 0x80;

  using SleepFunction = std::function<void(uint32_t milliseconds)>;
  // The streaming layer's answers; the real ones unless a test replaces them.
  struct StreamingQueries {
    bool (*isInitialized)() = nullptr;
    int32_t (*blockSize)() = nullptr;
    bool (*isStreamedFile)(Corvane::FileHandle* handle) = nullptr;
  };

  Storage();
  ~Storage();  // Close
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Streaming mode needs the streaming system running with the alignment as
  // its block size and pieces made of whole blocks; a mode set earlier stays.
  bool SetStreamingMode(int64_t alignmentLength, int64_t pieceLength);
  void SetMetaPath(const std::string& path);
  // The folder every file of the download must lie in; empty: no folder
  // check (the "." and ".." check still holds).
  void SetDownloadRoot(const std::string& root);
  bool Open(const std::vector<ResponseFileEntry>& files, bool preallocate, bool slow);
  void SetSlowMode(bool slow) { slow_ = slow; }

  bool IsStreaming() const { return streaming_; }
  uint64_t GetTotalLength() const { return totalLength_; }
  uint32_t GetLastWriteError() const { return lastWriteError_; }
  bool HasExistingData() const { return existingData_; }

  // The per-file pieces of a range; nothing for a negative offset or a
  // length of 0 or less, and nothing for the part at or past the total length.
  std::vector<StorageFileEntry> GetSlices(int64_t offset, int64_t length) const;
  // Exactly length bytes; what cannot be read (hidden files, failed or short
  // reads, past the end) stays zero.
  std::vector<uint8_t> Read(int64_t offset, int32_t length, uint32_t flags) const;
  // Bytes delivered (short reads count what came, hidden slices in full),
  // -1 at the first failed read.
  int32_t ReadInto(int64_t offset, void* buffer, int32_t length, uint32_t flags) const;
  // A range that does not lie inside the byte space is refused whole.
  bool Write(int64_t offset, const void* buffer, int32_t length);
  // Whether the files as found at open hold the whole range.
  bool IsRangeOnDisk(int64_t offset, int64_t length) const;
  bool FindOffset(Corvane::FileHandle* handle, int64_t offsetInFile, int64_t* out) const;
  // Flushes to the disk every file written since its last flush.
  void FlushAll();
  // Final names for every file, all reopened read only; false when a move or
  // a reopen failed.
  bool Finalize();
  bool ReopenReadOnly();
  uint32_t GetFilesStamp() const;
  // An empty block means none.
  void SetMetaBlock(std::vector<uint8_t> block);
  const std::vector<uint8_t>& GetMetaBlock() const { return metaBlock_; }
  // Appends the held block, closes every file; later calls do nothing.
  void Close();

  // For tests: pauses and the streaming answers.
  void SetSleepFunction(SleepFunction sleep);
  void SetStreamingQueries(const StreamingQueries& queries);

  const std::vector<StorageFileEntry>& Entries() const { return entries_; }
  const std::map<std::string, StorageFileRecord>& Records() const { return records_; }
  const std::string& MetaPath() const { return metaPath_; }

  static bool IsHiddenPath(const std::string& path);

 private:
  struct Slice {
    size_t entry;
    uint64_t begin;  // inside the file
    uint64_t end;
  };
  // Slices of a range already known to be valid.
  void CollectSlices(int64_t offset, int64_t length, std::vector<Slice>* out) const;
  bool OpenStreaming(const std::vector<ResponseFileEntry>& files);
  bool OpenNormal(const std::vector<ResponseFileEntry>& files, bool preallocate);
  bool CheckPaths(const std::vector<ResponseFileEntry>& files, std::string* refused) const;
  bool LoadMetaBlock(const std::string& path);
  bool ReopenForWriting(StorageFileRecord& record, const std::string& path);
  void WriteMetaBlock();
  void CloseAll();
  void Pause(uint32_t milliseconds) const;
  bool IsStreamedHandle(Corvane::FileHandle* handle) const;

  uint64_t totalLength_ = 0;
  bool slow_ = false;
  std::vector<StorageFileEntry> entries_;
  std::vector<uint64_t> starts_;
  std::vector<StorageFileRecord*> entryRecords_;  // the record of each entry (map nodes never move)
  std::map<std::string, StorageFileRecord> records_;
  std::vector<uint8_t> metaBlock_;
  std::string metaPath_;
  uint32_t lastWriteError_ = 0;
  bool streaming_ = false;
  bool metaPathGiven_ = false;
  bool existingData_ = false;
  bool closed_ = false;
  std::string root_;
  SleepFunction sleep_;
  StreamingQueries queries_;
};
