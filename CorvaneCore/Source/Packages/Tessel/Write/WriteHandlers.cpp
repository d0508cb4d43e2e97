// Writing handlers of archived files: new files written once, sequentially
// (stored as they are or compressed in sectors), and in-place rewrites of
// existing files.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Archive/ReadHandlers.h"
#include "Corvane/Sys/Hash.h"
#include "Corvane/Sys/Md5.h"
#include "Format/TqxFormat.h"
#include "IO/IOLayers.h"
#include "Write/ArchiveWrite.h"
#include "Write/ParallelWork.h"
#include "Write/WriteState.h"

namespace System_Tessel {
namespace {

// From this many sectors in one write on, they are compressed in parallel.
constexpr uint32_t kParallelSectors = 32;

bool CallRead(IOHandler* h, void* buffer, int64_t position, uint32_t* count) {
  return h->Read(buffer, static_cast<uint64_t>(position), count);
}

void Store(ArchiveRecord* owner, IOUnit* unit) {
  if (owner && unit->blockIndex != kNoWriteBackBlock) ArchiveStoreEntry(owner, unit->blockIndex, unit);
}

// The file's last state: complete (a replacement then takes the old file's
// place) or not.
void Finished(ArchiveRecord* owner, IOUnit* unit, bool complete) {
  if (owner && unit->blockIndex != kNoWriteBackBlock) ArchiveFinishFile(owner, unit->blockIndex, complete);
}

// A file whose data could not be written completely is kept out of the
// archive: its entry loses the exists bit and the commit drops it (a file it
// was to replace stays).
void StoreFailed(ArchiveRecord* owner, IOUnit* unit) {
  unit->entry.blockFlags &= ~kBlockExists;
  Store(owner, unit);
  Finished(owner, unit, false);
}

// An in-place rewrite overwrites stored bytes: only bytes that the
// write-cache backup holds may be overwritten, or an interrupted commit could
// not be undone. So the archive is made writable first (which writes the
// backup) and the old data must lie in the saved region.
bool InPlaceAllowed(ArchiveRecord* owner, int64_t base, uint64_t length) {
  if (!owner || base < 0) return false;
  {
    Corvane::ScopedLock lock(owner->lock);
    if (!ArchiveMakeWritable(owner) || !owner->commit) return false;
  }
  (void)length;
  return static_cast<uint64_t>(base) >= ArchiveBackupFloor(owner);
}

// An in-place rewrite replaces the content the entry's sums describe: they
// are taken anew, as the archive's checksum flags ask, never left stale.
void SetContentSums(ArchiveRecord* owner, TesselFileEntry& e, const void* data, size_t length) {
  const uint32_t flags = owner ? owner->checksumFlags : 0;
  e.crc32 = (flags & kChecksumCrc32) ? Corvane::Crc32(data, length, 0) : 0;
  Corvane::Md5Digest md5;
  if (flags & kChecksumMd5) Corvane::Md5Compute(&md5, data, length);
  std::memcpy(e.md5, md5.bytes, sizeof e.md5);
}

uint32_t SectorCount(uint64_t fileSize, uint32_t sectorSize) {
  return fileSize == 0 ? 0 : static_cast<uint32_t>((fileSize - 1) / sectorSize + 1);
}

}  // namespace

class TesselReadWriteHandler : public TesselReadHandler {
 public:
  TesselReadWriteHandler(IOUnit* unit, IOUnit* source, ArchiveRecord* owner)
      : TesselReadHandler(unit, source, static_cast<int64_t>(unit->entry.dataPosition)),
        declared_(unit->entry.fileSize) {
    (void)owner;
    if (unit->entry.dataPosition == kDataEndUnset) base_ = -1;
  }

  bool Write(const void* buffer, uint64_t p, uint32_t c) override {
    const TesselFileEntry& e = fileUnit_->entry;
    if (p != cursor_ || p + c > std::max(e.storedSize, e.fileSize)) return false;
    if (base_ < 0 && !Owner()) return false;  // a detached unit writes only where it was pointed
    if (base_ < 0) Place();
    const bool ok = IOHandler::Write(buffer, p, c);
    cursor_ += c;
    if (!ok) failed_ = true;
    if (cursor_ == declared_ && !failed_) {
      // A fast copy has set the entry's sizes to the source's already.
      fileUnit_->entry.storedSize = declared_;
      Store(Owner(), fileUnit_);
    }
    return ok;
  }

  bool Flush() override {
    TesselFileEntry& e = fileUnit_->entry;
    if (failed_) {
      StoreFailed(Owner(), fileUnit_);
      return false;
    }
    if (cursor_ == 0 && base_ < 0) {
      e.dataPosition = 0;
      e.storedSize = e.fileSize;
      Store(Owner(), fileUnit_);
    }
    if (cursor_ != declared_) {
      if (base_ >= 0 && Owner()) ArchiveAdjustDataEnd(Owner(), static_cast<uint64_t>(base_), claimed_, cursor_);
      if (cursor_ != e.storedSize || cursor_ != e.fileSize) {
        e.fileSize = e.storedSize = cursor_;
        if (cursor_ == 0) e.dataPosition = 0;
        Store(Owner(), fileUnit_);
      }
    }
    Finished(Owner(), fileUnit_, true);
    return true;
  }

 protected:
  void Place() {
    TesselFileEntry fresh;
    if (Owner() && fileUnit_->blockIndex != kNoWriteBackBlock) {
      Corvane::ScopedLock lock(Owner()->lock);  // other writers add blocks meanwhile
      // keep what the layers above set meanwhile; only the place is the archive's
      if (GetFileEntry(fileUnit_->blockIndex, Owner(), &fresh)) fileUnit_->entry.storedSize = fresh.storedSize;
    }
    const TesselFileEntry& e = fileUnit_->entry;
    claimed_ = e.storedSize ? e.storedSize : e.fileSize;
    base_ = Owner() ? static_cast<int64_t>(ArchiveClaimSpace(Owner(), claimed_)) : 0;
    fileUnit_->entry.dataPosition = static_cast<uint64_t>(base_);
    Store(Owner(), fileUnit_);
  }

  // The owner of the unit; a compressor unit has none once it is open.
  ArchiveRecord* Owner() const { return fileUnit_->ownerArchive; }
  uint64_t declared_;  // the size the file was created with: the bytes to come
  uint64_t cursor_ = 0;
  uint64_t claimed_ = 0;
  bool failed_ = false;
};

class TesselInPlaceReadWriteHandler : public TesselReadWriteHandler {
 public:
  using TesselReadWriteHandler::TesselReadWriteHandler;

  bool Write(const void* buffer, uint64_t p, uint32_t c) override {
    TesselFileEntry& e = fileUnit_->entry;
    if (p != 0 || c > e.fileSize) return false;
    if (!InPlaceAllowed(Owner(), base_, c)) return false;
    e.storedSize = e.fileSize = c;
    const bool ok = IOHandler::Write(buffer, 0, c);
    written_ += c;
    if (ok && written_ >= e.fileSize) {
      e.storedSize = e.fileSize;
      SetContentSums(Owner(), e, buffer, c);
      Store(Owner(), fileUnit_);
    }
    return ok;
  }
  bool Flush() override { return true; }

 private:
  uint64_t written_ = 0;
};

class SectorReadWriteHandler : public SectorReadHandler {
 public:
  SectorReadWriteHandler(IOUnit* unit, IOUnit* source, ArchiveRecord* owner)
      : SectorReadHandler(unit, source, static_cast<int64_t>(unit->entry.dataPosition), owner->sectorSize,
                          owner->headerPosition),
        methods_(owner->methods),
        ss_(owner->sectorSize),
        headerPosition_(owner->headerPosition),
        encipher_((unit->entry.blockFlags & kBlockAnyCipher) != 0) {
    if (unit->entry.dataPosition == kDataEndUnset) base_ = -1;
  }

  bool Read(void* buffer, uint64_t position, uint32_t* count) override {
    if (cursor_ == 0 && !finished_) return SectorReadHandler::Read(buffer, position, count);
    return false;  // a file being written has no readable table yet
  }

  bool Write(const void* buffer, uint64_t p, uint32_t c) override {
    TesselFileEntry& e = fileUnit_->entry;
    if (finished_ || p != cursor_ || p + c > e.fileSize) return false;
    if (p == 0) Begin();
    const auto* src = static_cast<const uint8_t*>(buffer);
    uint32_t s = static_cast<uint32_t>(p / ss_);
    uint32_t o = static_cast<uint32_t>(p % ss_);
    const bool atEnd = p + c == e.fileSize;
    uint32_t rest = c;
    bool ok = true;
    if (o > 0) {
      if (o + rest < ss_ && !atEnd) {
        std::memcpy(pending_.data() + o, src, rest);
        cursor_ += c;
        return true;
      }
      const uint32_t take = std::min(rest, ss_ - o);
      std::memcpy(pending_.data() + o, src, take);
      ok = CompressSectors(s, 1, pending_.data());
      src += take;
      rest -= take;
      ++s;
    }
    if (ok && rest > 0) {
      const uint32_t whole = rest / ss_;
      const uint32_t k = atEnd ? SectorCount(rest, ss_) : whole;
      if (k > 0) {
        ok = CompressSectors(s, k, src);
        const uint32_t used = atEnd ? rest : whole * ss_;
        src += used;
        rest -= used;
      }
      if (ok && rest > 0) {
        if (pending_.size() < ss_) pending_.resize(ss_);
        std::memcpy(pending_.data(), src, rest);
      }
    }
    cursor_ += c;
    if (!ok) {
      failed_ = true;
      return false;
    }
    if (atEnd) return Finish();
    return true;
  }

  bool Flush() override {
    TesselFileEntry& e = fileUnit_->entry;
    if (finished_) return finishOk_;
    if (failed_) {
      Release();
      StoreFailed(Owner(), fileUnit_);
      finished_ = true;
      return false;
    }
    if (cursor_ == 0) {
      e.fileSize = 0;
      return Finish();
    }
    if (cursor_ == e.fileSize) return Finish();
    // The writer stopped early: the file ends where it stopped.
    const uint32_t oldCount = n_;
    e.fileSize = cursor_;
    n_ = SectorCount(e.fileSize, ss_);
    const uint32_t pendingLength = static_cast<uint32_t>(cursor_ % ss_);
    if (n_ == 1 && oldCount > 1) MakeSingleUnit();
    if (pendingLength > 0) {
      if (!CompressSectors(n_ - 1, 1, pending_.data())) {
        failed_ = true;
        return Flush();
      }
    }
    return Finish();
  }

  bool Grow() override {
    if (cursor_ > 0) return false;
    return true;  // the table is sized when the first write begins
  }

  // A layer above placed the data itself (a patch file's header lies in
  // front of it) and claimed the worst-case room behind the new base.
  void SetBase() override {
    SectorReadHandler::SetBase();
    if (cursor_ == 0 && !holdsClaim_ && base_ >= 0) {
      n_ = SectorCount(fileUnit_->entry.fileSize, ss_);
      claimed_ = Bound();
      holdsClaim_ = true;
    }
  }

 protected:
  void MakeSingleUnit() {
    TesselFileEntry& e = fileUnit_->entry;
    wtable_.assign(2, 0);
    e.blockFlags |= kBlockSingleUnit;
    e.blockFlags &= ~kBlockSectorChecksums;
    sums_.clear();
  }

  void Begin() {
    TesselFileEntry& e = fileUnit_->entry;
    n_ = SectorCount(e.fileSize, ss_);
    if (n_ > 1) {
      // Stored in sectors: a single-unit flag the creator asked for would
      // make the reader take the sectors for one unit.
      e.blockFlags &= ~kBlockSingleUnit;
      wtable_.assign(n_ + 2, 0);
      wtable_[0] = (n_ + 2) * 4;
    } else {
      MakeSingleUnit();
    }
  }

  uint32_t LengthOf(uint32_t sector) const {
    const uint64_t size = fileUnit_->entry.fileSize;
    if (sector + 1 < n_) return ss_;
    const uint32_t rest = static_cast<uint32_t>(size % ss_);
    return rest ? rest : ss_;
  }

  // Worst case of the stored data: table, every sector stored raw, checksums.
  uint64_t Bound() const {
    const uint64_t size = fileUnit_->entry.fileSize;
    if (n_ <= 1) return size;
    return uint64_t{n_ + 2} * 4 + size + uint64_t{n_} * 4;
  }

  // The key the reader deciphers with: it depends on the file's place and,
  // with the key adjusted, on its final size.
  uint32_t CurrentKey() const {
    const TesselFileEntry& e = fileUnit_->entry;
    return TesselFileKey(fileUnit_->name, e.blockFlags, static_cast<uint64_t>(base_) - headerPosition_, e.fileSize);
  }

  // Sector i is stored enciphered under key + i, over whole words; its
  // checksum is taken before, over the bytes the reader gets back.
  void EncipherSector(uint8_t* stored, size_t length, uint32_t sector) {
    if (!keyed_) {
      key_ = CurrentKey();
      keyed_ = true;
    }
    TesselEncipherBlock(key_ + sector, stored, length & ~size_t{3});
  }

  // A writer that stopped early changed the file size, and with it an
  // adjusted key: the sectors already written are enciphered again.
  bool Rekey() {
    if (!encipher_ || !keyed_ || n_ == 0) return true;
    const uint32_t fresh = CurrentKey();
    if (fresh == key_) return true;
    const uint32_t from = wtable_[0], to = wtable_[n_ > 1 ? n_ : 1];
    std::vector<uint8_t> bytes(to - from);
    uint32_t got = static_cast<uint32_t>(bytes.size());
    if (!bytes.empty() && (!IOHandler::Read(bytes.data(), from, &got) || got != bytes.size())) return false;
    for (uint32_t i = 0; i < n_; ++i) {
      uint8_t* sector = bytes.data() + (wtable_[i] - from);
      const size_t length = (wtable_[n_ > 1 ? i + 1 : 1] - wtable_[i]) & ~size_t{3};
      TesselDecipher(key_ + i, sector, length);
      TesselEncipherBlock(fresh + i, sector, length);
    }
    key_ = fresh;
    return bytes.empty() || IOHandler::Write(bytes.data(), from, static_cast<uint32_t>(bytes.size()));
  }

  bool CompressSectors(uint32_t first, uint32_t k, const uint8_t* src) {
    if (encipher_ && !Place()) return false;
    if (k >= kParallelSectors) return CompressSectorsInParallel(first, k, src);
    uint64_t capacity = 0;
    for (uint32_t j = 0; j < k; ++j) capacity += LengthOf(first + j);
    uint8_t inlineOut[4096];
    std::vector<uint8_t> heap;
    uint8_t* out = inlineOut;
    if (capacity > sizeof inlineOut) {
      heap.resize(capacity);
      out = heap.data();
    }
    uint64_t used = 0;
    for (uint32_t j = 0; j < k; ++j) {
      const uint32_t i = first + j;
      const uint32_t length = LengthOf(i);
      size_t stored = static_cast<size_t>(capacity - used);
      bool needsChecksum = false;
      if (!Corvane::System_GrComp::Compress(out + used, stored, needsChecksum, src, length, methods_.size(),
                                            methods_.data()))
        return false;
      if (needsChecksum && n_ > 1 && (fileUnit_->entry.blockFlags & kBlockSectorChecksums)) {
        if (sums_.empty()) sums_.assign(n_, 0);
        uint32_t sum = static_cast<uint32_t>(adler32(0, out + used, static_cast<uInt>(stored)));
        sums_[i] = sum ? sum : 0xFFFFFFFFu;
      }
      if (encipher_) EncipherSector(out + used, stored, i);
      if (n_ > 1) {
        wtable_[i + 1] = wtable_[i] + static_cast<uint32_t>(stored);
      } else {
        wtable_[1] = static_cast<uint32_t>(stored);
      }
      used += stored;
      src += length;
    }
    return WriteRawAt(out, wtable_[first], used);
  }

  // Many sectors at once (a large write, the listfile of a big archive): each
  // sector is compressed, summed and enciphered on its own into room of its
  // own length, which is all a sector may take, then the results are packed
  // in order. The stored bytes are those of one sector after the other.
  bool CompressSectorsInParallel(uint32_t first, uint32_t k, const uint8_t* src) {
    if (encipher_ && !keyed_) {
      key_ = CurrentKey();
      keyed_ = true;
    }
    std::vector<uint64_t> at(size_t{k} + 1, 0);
    for (uint32_t j = 0; j < k; ++j) at[j + 1] = at[j] + LengthOf(first + j);
    std::vector<uint8_t> out(at[k]);
    std::vector<uint32_t> stored(k, 0), sums(k, 0);
    std::vector<uint8_t> summed(k, 0), done(k, 0);
    const bool wantSums = n_ > 1 && (fileUnit_->entry.blockFlags & kBlockSectorChecksums);
    ParallelRanges(k, kParallelSectors / 2, [&](size_t begin, size_t end) {
      for (size_t j = begin; j < end; ++j) {
        const uint32_t i = first + static_cast<uint32_t>(j);
        const size_t length = static_cast<size_t>(at[j + 1] - at[j]);
        size_t produced = length;
        bool needsChecksum = false;
        if (!Corvane::System_GrComp::Compress(out.data() + at[j], produced, needsChecksum, src + at[j], length,
                                              methods_.size(), methods_.data()))
          return;  // the remaining sectors of this range stay undone
        if (needsChecksum && wantSums) {
          const uint32_t sum = static_cast<uint32_t>(adler32(0, out.data() + at[j], static_cast<uInt>(produced)));
          sums[j] = sum ? sum : 0xFFFFFFFFu;
          summed[j] = 1;
        }
        if (encipher_) TesselEncipherBlock(key_ + i, out.data() + at[j], produced & ~size_t{3});
        stored[j] = static_cast<uint32_t>(produced);
        done[j] = 1;
      }
    });
    uint64_t used = 0;
    for (uint32_t j = 0; j < k; ++j) {
      if (!done[j]) return false;
      const uint32_t i = first + j;
      if (summed[j]) {
        if (sums_.empty()) sums_.assign(n_, 0);
        sums_[i] = sums[j];
      }
      if (used != at[j]) std::memmove(out.data() + used, out.data() + at[j], stored[j]);
      if (n_ > 1) {
        wtable_[i + 1] = wtable_[i] + stored[j];
      } else {
        wtable_[1] = stored[j];
      }
      used += stored[j];
    }
    return WriteRawAt(out.data(), wtable_[first], used);
  }

  // Gives the file its place at the data end on its first need.
  bool Place() {
    if (base_ >= 0) return true;
    if (!Owner()) return false;
    // The whole worst-case room is claimed at once, so a second writer of
    // the same archive (on any thread) is placed behind it.
    claimed_ = Bound();
    base_ = static_cast<int64_t>(ArchiveClaimSpace(Owner(), claimed_));
    fileUnit_->entry.dataPosition = static_cast<uint64_t>(base_);
    holdsClaim_ = true;
    return true;
  }

  bool WriteRawAt(const void* buffer, uint64_t position, uint64_t count) {
    if (!Place()) return false;
    // Claimed room and an in-place file's old room bound the write; a unit
    // pointed elsewhere (a compressor) writes where it was pointed.
    if (((holdsClaim_ || claimed_ > 0) && position + count > claimed_) || count > 0xFFFFFFFFu) return false;
    return IOHandler::Write(buffer, position, static_cast<uint32_t>(count));
  }

  void Release() {
    if (holdsClaim_) {
      ArchiveAdjustDataEnd(Owner(), static_cast<uint64_t>(base_), claimed_, finishedStored_);
      holdsClaim_ = false;
    }
  }

  bool Finish() {
    finished_ = true;
    TesselFileEntry& e = fileUnit_->entry;
    if (e.fileSize == 0) {
      // An empty file has no sectors and so no sector table; its flags are
      // those a file created empty gets.
      e.dataPosition = 0;
      e.storedSize = 0;
      e.blockFlags &= ~kBlockSingleUnit;
      if (e.blockFlags & kBlockCompressed) e.blockFlags |= kBlockSectorChecksums;
      finishedStored_ = 0;
      Release();
      Store(Owner(), fileUnit_);
      finishOk_ = true;
      Finished(Owner(), fileUnit_, true);
      return true;
    }
    bool ok = Rekey();
    if (ok && n_ > 1) {
      if (!sums_.empty()) {
        std::vector<uint8_t> words(size_t{n_} * 4);
        for (uint32_t i = 0; i < n_; ++i) StoreLE32(&words[4 * size_t{i}], sums_[i]);
        std::vector<uint8_t> packed(words.size());
        size_t length = packed.size();
        bool unused = false;
        const Corvane::CompressionMethod sparse{0x20, 0};
        ok = Corvane::System_GrComp::Compress(packed.data(), length, unused, words.data(), words.size(), 1, &sparse) &&
             WriteRawAt(packed.data(), wtable_[n_], length);
        if (ok) wtable_[n_ + 1] = wtable_[n_] + static_cast<uint32_t>(length);
      } else {
        wtable_[n_ + 1] = wtable_[n_];
      }
      if (ok) {
        std::vector<uint8_t> raw(size_t{n_ + 2} * 4);
        for (uint32_t i = 0; i < n_ + 2; ++i) StoreLE32(&raw[4 * size_t{i}], wtable_[i]);
        if (encipher_) TesselEncipherBlock(CurrentKey() - 1, raw.data(), raw.size());
        ok = WriteRawAt(raw.data(), 0, raw.size());
      }
      e.storedSize = wtable_[n_ + 1];
    } else {
      e.storedSize = wtable_[1];
    }
    finishedStored_ = e.storedSize;
    Release();
    if (!ok) {
      StoreFailed(Owner(), fileUnit_);
      finishOk_ = false;
      return false;
    }
    Store(Owner(), fileUnit_);
    finishOk_ = true;
    Finished(Owner(), fileUnit_, true);
    return true;
  }

  ArchiveRecord* Owner() const { return fileUnit_->ownerArchive; }
  std::vector<Corvane::CompressionMethod> methods_;
  uint32_t ss_;
  uint64_t headerPosition_;
  bool encipher_;
  bool keyed_ = false;
  uint32_t key_ = 0;  // the key the written sectors are enciphered under
  uint64_t cursor_ = 0;
  uint32_t n_ = 0;
  std::vector<uint32_t> wtable_;
  std::vector<uint32_t> sums_;
  std::vector<uint8_t> pending_;
  uint64_t claimed_ = 0;
  uint64_t finishedStored_ = 0;
  bool holdsClaim_ = false;
  bool finished_ = false;
  bool finishOk_ = false;
  bool failed_ = false;
};

class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
 public:
  using SectorReadWriteHandler::SectorReadWriteHandler;

  // A rewrite finishes inside its one Write; a refused or missing one leaves
  // the stored file as it was.
  bool Flush() override { return !finished_ || finishOk_; }

  bool Write(const void* buffer, uint64_t p, uint32_t c) override {
    TesselFileEntry& e = fileUnit_->entry;
    if (p != 0 || c > e.fileSize || !InPlaceAllowed(Owner(), base_, e.storedSize)) return false;
    const uint64_t oldStored = e.storedSize;
    e.fileSize = c;
    keyed_ = false;  // the key follows the new size
    Begin();
    // Compress into memory first: nothing is written unless all of it fits
    // where the old data lay.
    const auto* src = static_cast<const uint8_t*>(buffer);
    std::vector<uint8_t> out(std::max<uint64_t>(Bound(), 1));
    uint64_t used = n_ > 1 ? wtable_[0] : 0;
    for (uint32_t i = 0; i < n_; ++i) {
      const uint32_t length = LengthOf(i);
      size_t stored = length;
      bool needsChecksum = false;
      if (!Corvane::System_GrComp::Compress(out.data() + used, stored, needsChecksum, src, length, methods_.size(),
                                            methods_.data()))
        return false;
      if (needsChecksum && n_ > 1 && (e.blockFlags & kBlockSectorChecksums)) {
        if (sums_.empty()) sums_.assign(n_, 0);
        uint32_t sum = static_cast<uint32_t>(adler32(0, out.data() + used, static_cast<uInt>(stored)));
        sums_[i] = sum ? sum : 0xFFFFFFFFu;
      }
      if (encipher_) EncipherSector(out.data() + used, stored, i);
      if (n_ > 1)
        wtable_[i + 1] = wtable_[i] + static_cast<uint32_t>(stored);
      else
        wtable_[1] = static_cast<uint32_t>(stored);
      used += stored;
      src += length;
    }
    const uint64_t sumsRoom = sums_.empty() ? 0 : uint64_t{n_} * 4;
    if (used + sumsRoom > oldStored) return false;
    claimed_ = oldStored;
    const uint64_t dataStart = n_ > 1 ? wtable_[0] : 0;
    if (used > dataStart &&
        !IOHandler::Write(out.data() + dataStart, dataStart, static_cast<uint32_t>(used - dataStart)))
      return false;
    cursor_ = c;
    SetContentSums(Owner(), e, buffer, c);
    return Finish();
  }
};

IOHandler* CreateWriteHandler(IOUnit* unit, IOUnit* source, ArchiveRecord* owner, uint32_t openFlags, bool compressed) {
  if (!owner) return nullptr;
  const bool writable = (openFlags & 0x4) && (owner->openFlags & kArchiveOpenWrite);
  IOHandler* h = nullptr;
  if (openFlags & 0x200) {
    if (compressed)
      h = new SectorInPlaceReadWriteHandler(unit, source, owner);
    else
      h = new TesselInPlaceReadWriteHandler(unit, source, owner);
  } else if (writable && unit->entry.dataPosition == kDataEndUnset) {
    // Sequential writers only write new files: an existing file's bytes are
    // never overwritten by a writer that may need more room than they had.
    if (compressed)
      h = new SectorReadWriteHandler(unit, source, owner);
    else
      h = new TesselReadWriteHandler(unit, source, owner);
  }
  if (h) unit->readFunction = CallRead;
  return h;
}

}  // namespace System_Tessel
