/*
 * Presents a list of files as one continuous byte space and keeps the download's resume block at
 * the end of a carrying file. Mode, root and meta path are set first; Open then checks paths and
 * lengths and builds entries_ (byte ranges), starts_ (their begins, for searching) and records_
 * (handles and state by path). Reads and writes turn a range into per-file slices through
 * CollectSlices and reach the handle through entryRecords_, which runs parallel to entries_.
 * Outside streaming mode incomplete files carry ".part" until Finalize renames them. Open takes
 * the resume block off its file, and Close appends it again after flushing the data.
 */
#include "storage.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Hash.h"
#include "Corvane/Sys/Thread.h"
#include "DownloaderLog.h"
#include "MachineFacts.h"
#include "Streaming/Control/StreamingControl.h"

using Corvane::FileHandle;
using Corvane::FileInfo;
namespace File = Corvane::File;

namespace {

// Open modes.
constexpr uint32_t kModeReadWrite = 0x1003;   // read-write, must exist
constexpr uint32_t kModeReadShared = 0x1005;  // read, shared for reading, must exist
constexpr uint32_t kModeCreateNew = 0xC03;    // read-write, create, failing when the file exists

constexpr uint32_t kOpenPauseMs = 20;
constexpr uint32_t kFlushPauseMs = 50;

constexpr char kInitLogName[] = "storageinitlog.log";
// Matched anywhere in the path, folders included. A file so marked takes up room in the byte space
// but has no handle: reads of it give zeros and writes to it are skipped.
constexpr char kHiddenMarker[] = ".hidden_file__";
constexpr char kPartSuffix[] = ".part";

bool RealIsInitialized() { return Corvane::Streaming::IsInitialized(); }
int32_t RealBlockSize() { return Corvane::Streaming::GetBlockSize(); }
bool RealIsStreamedFile(FileHandle* handle) { return Corvane::Streaming::IsStreamedFile(handle); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Looks at whole components, so "a/../b" is caught while "a..b" passes.
bool HasDotComponent(const std::string& path) {
  size_t start = 0;
  // With <= an empty last component is still visited; the step past the end then makes start
  // larger than the size and ends the loop.
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string_view part(path.data() + start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

// The absolute Windows form with "\" separators and no trailing separator
// (except after a drive root); empty when the path cannot be made absolute.
std::string AbsoluteForm(const std::string& path) {
  std::vector<char> buffer(Corvane::kFilePathBufferSize);
  if (!File::MakeAbsolutePath(path.c_str(), buffer.data(), static_cast<uint32_t>(buffer.size()))) return {};
  std::string out(buffer.data());
  // IsInside looks for "\" alone, so "/" has to be replaced first. The length limit of 3 is what
  // keeps the separator of "C:\".
  std::replace(out.begin(), out.end(), '/', '\\');
  while (out.size() > 3 && out.back() == '\\') out.pop_back();
  return out;
}

// Folds A to Z alone; bytes outside ASCII have to match exactly.
bool EqualNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The root itself or something below it.
bool IsInside(const std::string& absolutePath, const std::string& absoluteRoot) {
  if (absoluteRoot.empty() || absolutePath.size() < absoluteRoot.size()) return false;
  if (!EqualNoCaseAscii(std::string_view(absolutePath).substr(0, absoluteRoot.size()), absoluteRoot)) return false;
  if (absolutePath.size() == absoluteRoot.size()) return true;
  // A matching prefix is not enough: with root "C:\Data", the path "C:\Data2\x" has '2' where a
  // separator must stand and is refused. A drive root such as "C:\" already ends in the separator,
  // so the next character is free.
  return absoluteRoot.back() == '\\' || absolutePath[absoluteRoot.size()] == '\\';
}

// The folder part of a path without its last separator ("" when there is
// none; a drive root keeps its separator).
std::string FolderOf(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) return {};
  // "C:\a.bin" gives "C:\" rather than "C:", which Windows would take as the current folder on
  // that drive. "C:\d\a.bin" gives "C:\d" through the last line.
  if (cut == 0 || (cut == 2 && path[1] == ':')) return path.substr(0, cut + 1);
  return path.substr(0, cut);
}

bool GetSize(const std::string& path, int64_t* size) {
  FileInfo info{};
  if (!File::GetInfo(path.c_str(), &info)) return false;
  *size = info.size;
  return true;
}

bool SizeOfHandle(FileHandle* handle, int64_t* size) {
  FileInfo info{};
  if (!File::GetInfoByHandle(handle, &info)) return false;
  *size = info.size;
  return true;
}

// Fixes the byte order, so the checksum in GetFilesStamp does not depend on the machine's own.
void PutLittleEndian64(uint8_t* out, int64_t value) {
  const uint64_t v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLittleEndian32(const uint8_t* in) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

class InitLog {
 public:
  InitLog() { target_.Open(nullptr, kInitLogName); }
  // Always false, so a failing step can return it.
  bool Fail(const char* text, const std::string& path) const {
    target_.Write(std::string(text) + path);
    return false;
  }

 private:
  LogTarget target_;
};

// Both passes leave incomplete files only under their ".part" name.
bool PreparePartFile(const std::string& finalPath, const std::string& partPath, const InitLog& log) {
  // Reached when the final file's size differs from the expected length. With both names present
  // the ".part" file wins and the final one is deleted; with the final file alone, it is renamed
  // so that its data can be continued.
  const uint32_t finalType = File::GetPathType(finalPath.c_str());
  const uint32_t partType = File::GetPathType(partPath.c_str());
  if (finalType == Corvane::kPathDirectory || partType == Corvane::kPathDirectory) {
    return log.Fail("There is a directory where a file was expected: ",
                    finalType == Corvane::kPathDirectory ? finalPath : partPath);
  }
  // A ".part" file that may already be there is left as it is, for the second pass of OpenNormal
  // to pick up.
  if (finalType == Corvane::kPathMissing) return true;
  if (partType == Corvane::kPathFile) {
    // A read-only final file would otherwise refuse to go.
    MakeFileNormal(finalPath.c_str());
    if (!File::Delete(finalPath.c_str())) return log.Fail("Error, could not delete: ", finalPath);
    return true;
  }
  if (!File::Move(finalPath.c_str(), partPath.c_str())) return log.Fail("Error, could not rename: ", finalPath);
  return true;
}

}  // namespace

// The defaults are the real sleep and streaming calls; SetSleepFunction and SetStreamingQueries
// replace them.
Storage::Storage() : sleep_([](uint32_t ms) { Corvane::Thread::Sleep(ms); }) {
  queries_.isInitialized = &RealIsInitialized;
  queries_.blockSize = &RealBlockSize;
  queries_.isStreamedFile = &RealIsStreamedFile;
}

Storage::~Storage() { Close(); }

bool Storage::IsHiddenPath(const std::string& path) { return path.find(kHiddenMarker) != std::string::npos; }

void Storage::SetSleepFunction(SleepFunction sleep) { sleep_ = std::move(sleep); }

void Storage::SetStreamingQueries(const StreamingQueries& queries) { queries_ = queries; }

// Takes effect only after an Open with slow set, and an empty sleep function turns it off as well.
void Storage::Pause(uint32_t milliseconds) const {
  if (slow_ && sleep_) sleep_(milliseconds);
}

bool Storage::IsStreamedHandle(FileHandle* handle) const {
  return streaming_ && handle && queries_.isStreamedFile && queries_.isStreamedFile(handle);
}

// Can switch streaming on but never off, and returns the resulting state. It has to run before
// Open, which picks its path by streaming_.
bool Storage::SetStreamingMode(int64_t alignmentLength, int64_t pieceLength) {
  if (!queries_.isInitialized || !queries_.isInitialized()) return streaming_;
  const int64_t block = queries_.blockSize ? queries_.blockSize() : 0;
  if (alignmentLength != block) return streaming_;
  // Pieces must consist of whole blocks: with a block of 4096, a piece of 16384 is accepted and
  // one of 6000 is not. Testing block > 0 first also keeps the remainder from dividing by zero.
  if (block > 0 && pieceLength >= block && pieceLength % block == 0) streaming_ = true;
  return streaming_;
}

void Storage::SetMetaPath(const std::string& path) {
  metaPath_ = path;
  // The flag sends the block to this separate file; without it the block travels at the end of a
  // download file.
  metaPathGiven_ = true;
}

void Storage::SetDownloadRoot(const std::string& root) { root_ = root; }

// Without a root, only empty paths and dot components are refused. A root that cannot be made
// absolute becomes an empty string, which IsInside rejects, so the check then refuses the files
// instead of letting them through.
bool Storage::CheckPaths(const std::vector<ResponseFileEntry>& files, std::string* refused) const {
  const std::string root = root_.empty() ? std::string() : AbsoluteForm(root_);
  for (const ResponseFileEntry& f : files) {
    if (f.path.empty() || HasDotComponent(f.path)) {
      *refused = f.path;
      return false;
    }
    if (root_.empty()) continue;
    const std::string absolute = AbsoluteForm(f.path);
    if (absolute.empty() || !IsInside(absolute, root)) {
      *refused = f.path;
      return false;
    }
  }
  return true;
}

bool Storage::Open(const std::vector<ResponseFileEntry>& files, bool preallocate, bool slow) {
  slow_ = slow;
  const InitLog log;
  std::string refused;
  if (!CheckPaths(files, &refused)) return log.Fail("Failed, path leaves the download folder:", refused);
  // Lengths are checked before anything on disk changes.
  int64_t total = 0;
  for (const ResponseFileEntry& f : files) {
    // Compares with the room left instead of adding first, since total + length could overflow a
    // signed 64-bit value. Once this loop has passed, the offsets built later fit in int64_t too.
    if (f.length < 0 || f.length > std::numeric_limits<int64_t>::max() - total) {
      return log.Fail("Failed, invalid file length:", f.path);
    }
    total += f.length;
  }
  return streaming_ ? OpenStreaming(files) : OpenNormal(files, preallocate);
}

// Works in two passes: the first settles the names on disk and lays out the byte space, the second
// opens handles and fills records_. After a failure the handles opened so far stay in records_,
// where Close finds them.
bool Storage::OpenNormal(const std::vector<ResponseFileEntry>& files, bool preallocate) {
  const InitLog log;
  // A block the session asked for lies where Close wrote it, so it is taken
  // back from there before the files are measured.
  if (metaPathGiven_ && !metaPath_.empty() && File::GetPathType(metaPath_.c_str()) == Corvane::kPathFile) {
    LoadMetaBlock(metaPath_);
  }

  uint64_t offset = 0;
  for (const ResponseFileEntry& f : files) {
    Pause(kOpenPauseMs);
    const std::string& path = f.path;
    const std::string part = path + kPartSuffix;
    const bool hidden = IsHiddenPath(path);
    int64_t found = 0;
    if (hidden) {
      // Counting a hidden file as found at full length keeps it away from the ".part" handling.
      found = f.length;
    } else if (!GetSize(path, &found)) {
      found = 0;
    }
    // A final file of the right length makes any ".part" beside it stale. A missing file of length
    // 0 also lands here, because 0 equals 0.
    if (found == f.length) {
      File::Delete(part.c_str());
    } else if (!PreparePartFile(path, part, log)) {
      return false;
    }
    const std::string folder = FolderOf(path);
    if (!folder.empty() && !File::CreateDirectory(folder.c_str(), true, true)) {
      return log.Fail("Failed, could not create directory:", folder);
    }
    // An empty file covers no bytes and gets no entry, so no two entries begin at the same offset.
    // It is created under its final name at once, having no data to wait for, and still gets a
    // record in the second pass.
    if (f.length != 0) {
      StorageFileEntry entry;
      entry.begin = offset;
      entry.end = offset + static_cast<uint64_t>(f.length);
      entry.incomplete = found != f.length;
      entry.path = path;
      entries_.push_back(std::move(entry));
      offset += static_cast<uint64_t>(f.length);
    } else if (File::GetPathType(path.c_str()) == Corvane::kPathMissing &&
               !File::CanOpen(path.c_str(), kModeCreateNew)) {
      return log.Fail("Failed, could not create file:", path);
    }
  }
  starts_.clear();
  for (const StorageFileEntry& e : entries_) starts_.push_back(e.begin);
  totalLength_ = offset;

  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].path;
    const int64_t length = files[i].length;
    StorageFileRecord& record = records_[path];
    record.part = false;
    record.hidden = IsHiddenPath(path);
    std::string current = path;
    // The disk is asked again because the first pass may have renamed or deleted the final file.
    // With neither name present, the new file starts as ".part".
    if (!record.hidden && File::GetPathType(path.c_str()) == Corvane::kPathMissing) {
      current = path + kPartSuffix;
      record.part = true;
    }
    // The first file carries the block unless another path was set. A final file with a block
    // appended was too long in the first pass and is now ".part". The block must come off before
    // the size is measured below, or a complete file would look oversized.
    if (i == 0) {
      if (metaPath_.empty()) metaPath_ = path;
      if (record.part && !metaPathGiven_) LoadMetaBlock(current);
    }
    if (!record.hidden && File::GetPathType(current.c_str()) == Corvane::kPathMissing) {
      if (!File::Open(current.c_str(), kModeCreateNew, &record.handle)) {
        record.handle = nullptr;
        return log.Fail("Failed, could not open new file:", current);
      }
      if (preallocate && !File::SetEndOfFile(record.handle, length, 0)) {
        return log.Fail("Failed, could not make the preallocated file:", current);
      }
      record.readOnly = false;
      // IsRangeOnDisk answers from this size. It is recorded at open, and later writes do not
      // raise it.
      record.sizeOnDisk = preallocate ? static_cast<uint64_t>(length) : 0;
      continue;
    }
    Pause(kOpenPauseMs);
    if (record.hidden) {
      record.readOnly = true;
      record.sizeOnDisk = static_cast<uint64_t>(length);
      continue;
    }
    int64_t size = 0;
    if (!GetSize(current, &size)) size = 0;
    // A complete file is opened for reading, even while still named ".part". Should a write reach
    // it, Write switches it over through ReopenForWriting.
    if (size == length) {
      if (!File::Open(current.c_str(), kModeReadShared, &record.handle)) {
        record.handle = nullptr;
        return log.Fail("Failed, could not open completed file:", path);
      }
      record.readOnly = true;
      existingData_ = true;
      record.sizeOnDisk = static_cast<uint64_t>(length);
      continue;
    }
    MakeFileNormal(current.c_str());
    if (!File::Open(current.c_str(), kModeReadWrite, &record.handle)) {
      record.handle = nullptr;
      return log.Fail("Failed, could not open existing file:", current);
    }
    record.readOnly = false;
    // With a length of 1000 and 1200 bytes on disk, the file is cut to 1000 and size follows, so
    // sizeOnDisk never exceeds the length.
    if (size > length) {
      // Cut back rather than emptied: what lies below the length is the
      // download's data (a crash while the resume block was appended leaves
      // part of it behind), and the hash check decides which pieces stand.
      if (!File::SetEndOfFile(record.handle, length, 0)) {
        return log.Fail("Failed, could not cut back existing oversized file:", current);
      }
      size = length;
    }
    if (preallocate && !File::SetEndOfFile(record.handle, length, 0)) {
      return log.Fail("Failed, could not make the preallocated file:", current);
    }
    existingData_ = true;
    record.sizeOnDisk = preallocate ? static_cast<uint64_t>(length) : static_cast<uint64_t>(size);
  }
  entryRecords_.clear();
  // Lets an index from CollectSlices reach its record without a path lookup. The pointers hold
  // until records_ is cleared.
  for (const StorageFileEntry& e : entries_) entryRecords_.push_back(&records_[e.path]);
  return true;
}

// Expects the visible files to be there already at full size, so there are no ".part" names and no
// creating or resizing of missing files. The first loop only measures; no handle is opened until
// each file has passed.
bool Storage::OpenStreaming(const std::vector<ResponseFileEntry>& files) {
  const InitLog log;
  uint64_t offset = 0;
  for (const ResponseFileEntry& f : files) {
    if (!IsHiddenPath(f.path)) {
      int64_t size = 0;
      if (!GetSize(f.path, &size) || size != f.length)
        return log.Fail("Failed, could not open streaming file:", f.path);
    }
    if (f.length != 0) {
      entries_.push_back({offset, offset + static_cast<uint64_t>(f.length), false, f.path});
      offset += static_cast<uint64_t>(f.length);
    }
  }
  starts_.clear();
  for (const StorageFileEntry& e : entries_) starts_.push_back(e.begin);
  totalLength_ = offset;
  for (const ResponseFileEntry& f : files) {
    StorageFileRecord& record = records_[f.path];
    record.part = false;
    record.readOnly = false;
    record.hidden = IsHiddenPath(f.path);
    record.sizeOnDisk = static_cast<uint64_t>(f.length);
    if (record.hidden) continue;
    if (!File::Open(f.path.c_str(), kModeReadWrite, &record.handle)) {
      record.handle = nullptr;
      return log.Fail("Failed, could not open streaming file:", f.path);
    }
  }
  entryRecords_.clear();
  for (const StorageFileEntry& e : entries_) entryRecords_.push_back(&records_[e.path]);
  // No file is chosen as carrier by default here, so without SetMetaPath no block is loaded or
  // written in this mode.
  if (!metaPath_.empty()) LoadMetaBlock(metaPath_);
  return true;
}

// Finds the block from the file's end: the trailer holds the magic and then a value v that is zero
// or negative, and the block, trailer included, is kMetaTrailerSize - v bytes long. On success the
// block leaves the file and stays in metaBlock_ until Close writes it back.
bool Storage::LoadMetaBlock(const std::string& path) {
  MakeFileNormal(path.c_str());
  FileHandle* handle = nullptr;
  if (!File::Open(path.c_str(), kModeReadWrite, &handle)) return false;
  bool ok = false;
  int64_t fileSize = 0;
  uint8_t trailer[kMetaTrailerSize];
  if (SizeOfHandle(handle, &fileSize) && fileSize >= static_cast<int64_t>(kMetaTrailerSize) &&
      File::ReadAtExact(handle, trailer, fileSize - kMetaTrailerSize, kMetaTrailerSize) &&
      GetLittleEndian32(trailer) == kMetaMagic) {
    const int32_t v = static_cast<int32_t>(GetLittleEndian32(trailer + 4));
    // In 64 bits, so that the most negative value is not a small block.
    const int64_t blockSize = static_cast<int64_t>(kMetaTrailerSize) - static_cast<int64_t>(v);
    // A v of -100 means 100 bytes before the trailer. A positive v would give a block shorter than
    // its own trailer, and the other two tests keep the read inside the file and the allocation
    // bounded.
    if (v <= 0 && blockSize <= fileSize && static_cast<uint64_t>(blockSize) <= kMaxMetaBlock) {
      std::vector<uint8_t> block(static_cast<size_t>(blockSize));
      const int64_t at = fileSize - blockSize;
      // The file is cut only after the block has been read in full, so a failed read leaves it on
      // disk. metaBlock_ changes only when both steps succeed.
      if (File::ReadAtExact(handle, block.data(), at, static_cast<uint32_t>(blockSize)) &&
          File::SetEndOfFile(handle, at, 0)) {
        metaBlock_ = std::move(block);
        ok = true;
      }
    }
  }
  File::Close(handle);
  return ok;
}

// Turns a range of the byte space into slices whose begin and end count from the start of their
// file. With files of 100 and 50 bytes, offset 90 and length 20 give bytes 90 to 100 of the first
// and 0 to 10 of the second. Ranges are clamped to the total, and an invalid one gives no slices.
void Storage::CollectSlices(int64_t offset, int64_t length, std::vector<Slice>* out) const {
  out->clear();
  if (offset < 0 || length <= 0 || entries_.empty()) return;
  const uint64_t start = static_cast<uint64_t>(offset);
  if (start >= totalLength_) return;
  // Clamping the length before adding keeps start + length from overflowing.
  const uint64_t end = start + std::min(static_cast<uint64_t>(length), totalLength_ - start);
  // upper_bound finds the first entry beginning after start, so the one before it holds start. In
  // the example above, starts_ is {0, 100}, the search for 90 gives 1, and i becomes 0.
  size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), start) - starts_.begin());
  i = i == 0 ? 0 : i - 1;
  for (; i < entries_.size() && entries_[i].begin < end; ++i) {
    const StorageFileEntry& e = entries_[i];
    out->push_back({i, std::max(start, e.begin) - e.begin, std::min(end, e.end) - e.begin});
  }
}

// The returned begin and end are positions within each file, unlike those in entries_, which count
// through the whole byte space.
std::vector<StorageFileEntry> Storage::GetSlices(int64_t offset, int64_t length) const {
  std::vector<Slice> slices;
  CollectSlices(offset, length, &slices);
  std::vector<StorageFileEntry> result;
  result.reserve(slices.size());
  for (const Slice& s : slices)
    result.push_back({s.begin, s.end, entries_[s.entry].incomplete, entries_[s.entry].path});
  return result;
}

// Returns exactly length bytes. Whatever could not be read, has no handle or lies past the end
// stays zero, so a caller cannot tell missing data from real zeros; ReadInto reports the
// difference.
std::vector<uint8_t> Storage::Read(int64_t offset, int32_t length, uint32_t flags) const {
  std::vector<uint8_t> result(length > 0 ? static_cast<size_t>(length) : 0, 0);
  std::vector<Slice> slices;
  CollectSlices(offset, length, &slices);
  size_t at = 0;
  for (const Slice& s : slices) {
    const uint32_t size = static_cast<uint32_t>(s.end - s.begin);
    FileHandle* handle = entryRecords_[s.entry]->handle;
    if (handle) {
      uint32_t count = size;
      const uint32_t f = flags | (IsStreamedHandle(handle) ? kStreamedFlag : 0);
      if (!File::ReadAt(handle, result.data() + at, static_cast<int64_t>(s.begin), &count, f)) count = 0;
      // A failed read may have left bytes behind; they count as not delivered.
      if (count < size) std::memset(result.data() + at + count, 0, size - count);
    }
    // Advances by the slice size, not by the count read, so a short read does not shift the bytes
    // of the next file.
    at += size;
  }
  return result;
}

// Returns the number of bytes delivered, or -1 on failure. Missing bytes of a short read are not
// filled in, and later slices still go to their own places, so a result below length does not say
// where the gap lies.
int32_t Storage::ReadInto(int64_t offset, void* buffer, int32_t length, uint32_t flags) const {
  std::vector<Slice> slices;
  CollectSlices(offset, length, &slices);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int64_t delivered = 0;
  size_t at = 0;
  for (const Slice& s : slices) {
    const uint32_t size = static_cast<uint32_t>(s.end - s.begin);
    const StorageFileRecord& record = *entryRecords_[s.entry];
    if (!record.handle) {
      // Only a hidden file has no bytes to give; any other file without a
      // handle failed to reopen.
      if (!record.hidden) return -1;
      std::memset(out + at, 0, size);
      delivered += size;
    } else {
      uint32_t count = size;
      const uint32_t f = flags | (IsStreamedHandle(record.handle) ? kStreamedFlag : 0);
      if (!File::ReadAt(record.handle, out + at, static_cast<int64_t>(s.begin), &count, f)) return -1;
      delivered += count;
    }
    at += size;
  }
  return static_cast<int32_t>(delivered);
}

// Changes a record to read-write access, closing its old handle first and choosing the name by
// record.part. After a failure the record has no handle, which makes the next Write try again.
bool Storage::ReopenForWriting(StorageFileRecord& record, const std::string& path) {
  if (record.handle) {
    File::Close(record.handle);
    record.handle = nullptr;
  }
  const std::string current = record.part ? path + kPartSuffix : path;
  MakeFileNormal(current.c_str());
  if (!File::Open(current.c_str(), kModeReadWrite, &record.handle)) {
    record.handle = nullptr;
    return false;
  }
  record.readOnly = false;
  return true;
}

// Refuses a range that reads would clamp. Slices are written in order, so when one fails, those
// before it are already in their files.
bool Storage::Write(int64_t offset, const void* buffer, int32_t length) {
  // A range outside the byte space would lose its bytes silently.
  if (offset < 0 || length < 0 || static_cast<uint64_t>(offset) > totalLength_ ||
      static_cast<uint64_t>(length) > totalLength_ - static_cast<uint64_t>(offset)) {
    lastWriteError_ = Corvane::kErrorBadArgument;
    return false;
  }
  std::vector<Slice> slices;
  CollectSlices(offset, length, &slices);
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  size_t at = 0;
  for (const Slice& s : slices) {
    const uint32_t size = static_cast<uint32_t>(s.end - s.begin);
    StorageFileRecord& record = *entryRecords_[s.entry];
    // Bytes for a hidden file are dropped and still count as written; at moves on regardless, so
    // the following file gets its own part of the buffer.
    if (!record.hidden) {
      if ((record.readOnly || !record.handle) && !ReopenForWriting(record, entries_[s.entry].path)) {
        lastWriteError_ = Corvane::ErrorContext::GetLastError();
        return false;
      }
      const uint32_t f = IsStreamedHandle(record.handle) ? kStreamedFlag : 0;
      if (!File::WriteAtCount(record.handle, in + at, static_cast<int64_t>(s.begin), size, f)) {
        lastWriteError_ = Corvane::ErrorContext::GetLastError();
        return false;
      }
      // Marks the file for FlushAll, Finalize and Close, which skip the flush for records that are
      // not dirty.
      record.dirty = true;
    }
    at += size;
  }
  return true;
}

// Compares sizes and does not look at content. A slice ending at byte 50 of a file recorded with
// 40 bytes gives false; hidden files count as present.
bool Storage::IsRangeOnDisk(int64_t offset, int64_t length) const {
  if (offset < 0 || length < 0 || static_cast<uint64_t>(offset) > totalLength_ ||
      static_cast<uint64_t>(length) > totalLength_ - static_cast<uint64_t>(offset)) {
    return false;
  }
  std::vector<Slice> slices;
  CollectSlices(offset, length, &slices);
  for (const Slice& s : slices) {
    const StorageFileRecord& record = *entryRecords_[s.entry];
    if (!record.hidden && record.sizeOnDisk < s.end) return false;
  }
  return true;
}

// The reverse of CollectSlices: for a file beginning at 100 in the byte space, position 7 gives
// 107. An empty file has no entry, so its handle is not found.
bool Storage::FindOffset(FileHandle* handle, int64_t offsetInFile, int64_t* out) const {
  if (!handle) return false;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entryRecords_[i]->handle != handle) continue;
    const StorageFileEntry& e = entries_[i];
    // A position past the file would land in the next file's bytes.
    if (offsetInFile < 0 || static_cast<uint64_t>(offsetInFile) >= e.end - e.begin) return false;
    *out = static_cast<int64_t>(e.begin) + offsetInFile;
    return true;
  }
  return false;
}

void Storage::FlushAll() {
  if (streaming_) return;
  for (auto& [path, record] : records_) {
    if (!record.handle || !record.dirty) continue;
    Pause(kFlushPauseMs);
    // A record whose flush fails stays dirty, so a later flush tries it again.
    if (File::Flush(record.handle)) record.dirty = false;
  }
}

// Flushes and closes the files first, then renames, then reopens for reading. A failure is
// remembered in ok, but the remaining files are still processed.
bool Storage::Finalize() {
  if (streaming_) return true;
  bool ok = true;
  for (auto& [path, record] : records_) {
    if (record.handle) {
      // The data reaches the disk before any file takes its final name.
      if (record.dirty && !File::Flush(record.handle)) ok = false;
      File::Close(record.handle);
      record.handle = nullptr;
      record.dirty = false;
    }
  }
  for (auto& [path, record] : records_) {
    const std::string part = path + kPartSuffix;
    // Asks the disk instead of record.part, so files already under their final name pass through
    // unchanged.
    if (File::GetPathType(part.c_str()) == Corvane::kPathFile && !File::Move(part.c_str(), path.c_str())) {
      ok = false;
      continue;  // still under its ".part" name, which the reopen takes
    }
    record.part = false;
  }
  for (StorageFileEntry& e : entries_) e.incomplete = false;
  // ReopenReadOnly stands first so that it runs even when ok is already false; otherwise reads
  // would be left without handles.
  return ReopenReadOnly() && ok;
}

bool Storage::ReopenReadOnly() {
  bool ok = true;
  for (auto& [path, record] : records_) {
    // A record that is read-only but has no handle, as Finalize leaves it, is not skipped and gets
    // opened here.
    if (record.readOnly && record.handle) continue;
    Pause(kOpenPauseMs);
    if (record.handle) {
      if (record.dirty) File::Flush(record.handle);
      File::Close(record.handle);
      record.handle = nullptr;
      record.dirty = false;
    }
    record.readOnly = true;
    if (record.hidden) continue;
    const std::string current = record.part ? path + kPartSuffix : path;
    if (!File::Open(current.c_str(), kModeReadShared, &record.handle)) {
      record.handle = nullptr;
      ok = false;
    }
  }
  return ok;
}

// Chains a CRC over eight bytes per open file, in the order records_ iterates. Files without a
// handle or readable info add nothing, so the value also depends on which files are open.
uint32_t Storage::GetFilesStamp() const {
  uint32_t stamp = 0;
  const bool haveMetaRecord = !metaPath_.empty() && !metaPathGiven_;
  for (const auto& [path, record] : records_) {
    if (!record.handle) continue;
    FileInfo info{};
    if (!File::GetInfoByHandle(record.handle, &info)) continue;
    uint8_t bytes[8];
    // The carrying file's time changes with every block appended, its size
    // only when its data does.
    PutLittleEndian64(bytes, haveMetaRecord && path == metaPath_ ? info.size : info.lastWriteTime);
    stamp = Corvane::Crc32(bytes, sizeof bytes, stamp);
  }
  return stamp;
}

// Replaces the block that Open may have loaded. It must come before Close to be written, and an
// empty block means nothing is appended.
void Storage::SetMetaBlock(std::vector<uint8_t> block) { metaBlock_ = std::move(block); }

// Appends the block at the current end of its carrier, which LoadMetaBlock relies on when it
// searches from the end. Failures are not reported to the caller.
void Storage::WriteMetaBlock() {
  if (metaPath_.empty() || metaBlock_.empty()) return;
  if (metaBlock_.size() > std::numeric_limits<uint32_t>::max()) return;
  const uint32_t size = static_cast<uint32_t>(metaBlock_.size());
  if (metaPathGiven_) {
    FileHandle* handle = nullptr;
    // This mode needs the file to exist already; it is not created here.
    if (!File::Open(metaPath_.c_str(), kModeReadWrite, &handle)) return;
    int64_t end = 0;
    if (SizeOfHandle(handle, &end) && File::WriteAtCount(handle, metaBlock_.data(), end, size)) File::Flush(handle);
    File::Close(handle);
    return;
  }
  auto found = records_.find(metaPath_);
  // A hidden file is never written, so it cannot carry the block.
  if (found == records_.end() || found->second.hidden) return;
  StorageFileRecord& record = found->second;
  // The carrier may be complete and open for reading only, so it is switched to writing first.
  // Appending makes it longer than its listed length, which the next Open undoes.
  if ((record.readOnly || !record.handle) && !ReopenForWriting(record, metaPath_)) return;
  int64_t end = 0;
  if (SizeOfHandle(record.handle, &end) && File::WriteAtCount(record.handle, metaBlock_.data(), end, size)) {
    File::Flush(record.handle);
  }
}

void Storage::CloseAll() {
  for (auto& [path, record] : records_) {
    if (record.handle) File::Close(record.handle);
    record.handle = nullptr;
  }
}

void Storage::Close() {
  if (closed_) return;
  // Never reset, so one object serves a single open and close; the destructor's call then does
  // nothing after an explicit Close.
  closed_ = true;
  // Data first: a block on disk must never claim pieces whose bytes are not.
  bool flushed = true;
  for (auto& [path, record] : records_) {
    if (!record.handle || !record.dirty) continue;
    if (File::Flush(record.handle))
      record.dirty = false;
    else
      flushed = false;
  }
  // If even one flush failed, the block is left out, including one that Open had taken off the
  // file.
  if (flushed) WriteMetaBlock();
  metaBlock_.clear();
  metaBlock_.shrink_to_fit();
  CloseAll();
  // These pointers lead into records_, so they are dropped before the records themselves.
  entryRecords_.clear();
  records_.clear();
  entries_.clear();
  starts_.clear();
}
