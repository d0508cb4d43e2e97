// The archived-file layer and the read handlers: files stored as they are and
// files stored in sectors (compressed, enciphered, with sector checksums).

#include "Archive/ReadHandlers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Archive/ArchiveRecord.h"
#include "Archive/ErrorHandlers.h"
#include "Corvane/Sys/Hash.h"
#include "Format/TqxFormat.h"
#include "IO/IOStack.h"
#include "IO/IOUnitInternal.h"
#include "Tessel/Compression/Compression.h"
#include "Tessel/GrFile.h"
#include "Write/ArchiveWrite.h"

using namespace Corvane;
using Corvane::Tessel::TqxErrorHandler;

namespace System_Tessel {

// --- IOHandler ---

IOHandler::IOHandler(IOUnit* fileUnit, IOUnit* source, int64_t base) : fileUnit_(fileUnit), base_(base) {
  // CopyRef works between handles, so the bare pointer is boxed first. source_ then holds a
  // reference of its own, which the destructor gives back.
  IOUnitHandle box{source};
  IOUnit::CopyRef(&source_, &box);
}

IOHandler::~IOHandler() {
  if (source_.unit) IOUnit::Release(source_.unit);
  source_.unit = nullptr;
}

// Takes the reference on the new source before releasing the old one, so passing the source
// already held cannot drop its last reference in between.
void IOHandler::SetSource(IOUnit* source, int64_t base) {
  IOUnitHandle box{source};
  IOUnitHandle fresh{};
  IOUnit::CopyRef(&fresh, &box);
  if (source_.unit) IOUnit::Release(source_.unit);
  source_ = fresh;
  base_ = base;
}

// position counts from the start of the file's data, and base_ turns it into a position in the
// source. On success *count becomes what was really read, which may be less than asked; on failure
// it keeps its old value.
bool IOHandler::Read(void* buffer, uint64_t position, uint32_t* count) {
  uint32_t got = 0;
  if (!IOUnit::ReadAt(&source_, buffer, base_ + static_cast<int64_t>(position), *count, &got)) return false;
  *count = got;
  return true;
}

bool IOHandler::Write(const void* buffer, uint64_t position, uint32_t count) {
  return IOUnit::WriteAt(&source_, buffer, base_ + static_cast<int64_t>(position), count);
}

// Testing position first keeps size - position from wrapping. With a file size of 10000, position
// 9500 and count 1000 give 500, and position 10000 gives 0.
uint64_t IOHandler::ClampCount(uint64_t count, IOUnit* unit, uint64_t position) {
  const uint64_t size = unit->entry.fileSize;
  return position >= size ? 0 : std::min(count, size - position);
}

// Takes the position from the unit's entry, so entry.dataPosition must already hold its new value
// when this runs.
void IOHandler::SetBase() { base_ = static_cast<int64_t>(fileUnit_->entry.dataPosition); }

// --- TesselReadHandler ---

bool TesselReadHandler::Read(void* buffer, uint64_t position, uint32_t* count) {
  // *count can stay as asked, because ReadRawAt succeeds only when every byte arrived.
  return ReadRawAt(buffer, position, *count);
}

// Raw reads deliver stored bytes, so the limit is the stored size and not the unpacked size the
// base class uses.
uint64_t TesselReadHandler::ClampCount(uint64_t count, IOUnit* unit, uint64_t position) {
  const uint64_t size = unit->entry.storedSize;
  return position >= size ? 0 : std::min(count, size - position);
}

// Turns a short read into a failure, so the sector code never decodes a partly filled buffer as if
// it were whole.
bool TesselReadHandler::ReadRawAt(void* buffer, uint64_t position, uint32_t count) {
  uint32_t got = 0;
  return IOUnit::ReadAt(&source_, buffer, base_ + static_cast<int64_t>(position), count, &got) && got == count;
}

// --- SectorReadHandler ---

SectorReadHandler::SectorReadHandler(IOUnit* fileUnit, IOUnit* source, int64_t base, uint32_t sectorSize,
                                     uint64_t headerPosition)
    : TesselReadHandler(fileUnit, source, base), sectorSize_(sectorSize), step_(&SectorReadHandler::StepPlain) {
  // An empty file and a single-unit file get their layout from the entry alone, so tableLoaded_ is
  // set here and no table is read for them. Other files leave it false until the first read.
  const TesselFileEntry& e = fileUnit->entry;
  if (e.fileSize == 0) {
    tableLoaded_ = true;  // nothing to read: no sector table either
  } else if (e.blockFlags & kBlockSingleUnit) {
    // The whole file counts as one sector. The table made here spans stored bytes 0 to storedSize
    // and the sector size becomes the file size, so the sector arithmetic elsewhere works
    // unchanged.
    sectorCount_ = 1;
    table_ = {0, static_cast<uint32_t>(e.storedSize)};
    sectorSize_ = static_cast<uint32_t>(e.fileSize);
    tableLoaded_ = true;
  }
  // The key is derived from the unit's name and entry, so both must be filled in before the
  // handler is built. The position that goes into it is counted from the archive header, not from
  // the start of the source.
  if (e.blockFlags & kBlockAnyCipher) {
    enciphered_ = true;
    step_ = &SectorReadHandler::StepDecipher;
    fileKey_ = TesselFileKey(fileUnit->name, e.blockFlags, e.dataPosition - headerPosition, e.fileSize);
  }
  // Picks the decoder: exactly kBlockCompressed goes to System_GrComp::Decompress, any other
  // combination of the compression bits to the exploder.
  implodedStorage_ = (e.blockFlags & kBlockAnyCompression) != kBlockCompressed;
}

// Unpacked length of a sector; only the last may be short. With 4096-byte sectors a file of 10000
// bytes gives 4096, 4096 and 1808, while 8192 bytes leave remainder 0 and the last sector is full.
uint32_t SectorReadHandler::SectorLength(uint32_t sector) const {
  if (sector + 1 < sectorCount_) return sectorSize_;
  uint32_t rest = static_cast<uint32_t>(fileUnit_->entry.fileSize % sectorSize_);
  return rest ? rest : sectorSize_;
}

// Succeeds only if exactly the expected number of bytes came out, so a sector that decodes to less
// counts as failed.
bool SectorReadHandler::Decompress(const uint8_t* s, uint8_t* d, uint32_t stored, uint32_t unpacked) {
  size_t length = unpacked;
  if (!implodedStorage_) return System_GrComp::Decompress(d, length, s, stored) && length == unpacked;
  // On the exploder path equal lengths mean the sector was stored as it is. memmove is needed
  // because SpanRead keeps source and destination in the same buffer.
  if (stored == unpacked) {
    if (stored) std::memmove(d, s, stored);
    return true;
  }
  if (stored > unpacked) return false;
  // The exploder streams: give it a copy when source and destination overlap.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[stored]);
  std::memcpy(copy.get(), s, stored);
  return GrCompExplodeBuffer(d, length, copy.get(), stored) && length == unpacked;
}

// A sector passes when there is no checksum for it: the list is empty or its word is 0. As 0 has
// that meaning, a computed sum of 0 is compared as 0xFFFFFFFF.
bool SectorReadHandler::Check(const uint8_t* s, uint32_t stored, uint32_t sector) {
  if (sector >= checksums_.size() || checksums_[sector] == 0) return true;
  uint32_t sum = Adler32(s, stored, 0);
  if (sum == 0) sum = 0xFFFFFFFFu;
  return sum == checksums_[sector];
}

bool SectorReadHandler::StepPlain(const uint8_t* s, uint8_t* d, uint32_t stored, uint32_t unpacked, uint32_t) {
  return Decompress(s, d, stored, unpacked);
}

// Each sector has its own key, the file key plus the sector number. Only whole 32-bit words are
// enciphered: of 1001 stored bytes the last one is taken as it stands. The work is done in place,
// so the source bytes are changed.
bool SectorReadHandler::StepDecipher(const uint8_t* s, uint8_t* d, uint32_t stored, uint32_t unpacked,
                                     uint32_t sector) {
  TesselDecipher(fileKey_ + sector, const_cast<uint8_t*>(s), stored & ~3u);
  return Decompress(s, d, stored, unpacked);
}

bool SectorReadHandler::StepCheck(const uint8_t* s, uint8_t* d, uint32_t stored, uint32_t unpacked, uint32_t sector) {
  return Check(s, stored, sector) && Decompress(s, d, stored, unpacked);
}

// The checksum covers the deciphered but still compressed bytes, so the order decipher, check,
// decompress must stay.
bool SectorReadHandler::StepDecipherCheck(const uint8_t* s, uint8_t* d, uint32_t stored, uint32_t unpacked,
                                          uint32_t sector) {
  TesselDecipher(fileKey_ + sector, const_cast<uint8_t*>(s), stored & ~3u);
  return Check(s, stored, sector) && Decompress(s, d, stored, unpacked);
}

// Reads, deciphers and validates the sector table and the optional checksum block. The members are
// set only at the end, so a failed load leaves the handler as it was and can be tried again.
bool SectorReadHandler::LoadSectorTable() {
  TqxErrorHandler* errors = fileUnit_->errorHandler;
  const TesselFileEntry& e = fileUnit_->entry;
  // Rounds up: 10000 bytes in 4096-byte sectors give 9999 / 4096 + 1 = 3. A file size of 0 would
  // wrap here, which is why the constructor marks empty files as loaded.
  const uint64_t n64 = (e.fileSize - 1) / sectorSize_ + 1;
  // Every sector takes at least one stored byte behind a table of n + 1
  // words: a count the stored data cannot hold is a damaged entry.
  if ((n64 + 1) * 4 > e.storedSize || n64 > 0xFFFFFFF0u) {
    if (errors) errors->SectorTableUnreadable(fileUnit_);
    return false;
  }
  const uint32_t n = static_cast<uint32_t>(n64);
  std::vector<uint32_t> table(n + 2, 0);
  // One word more than the n + 1 offsets is read, in case the end of a checksum block follows. A
  // small file may not have that many stored bytes, so the read is capped and the rest stays zero.
  const uint64_t want = std::min<uint64_t>(uint64_t{n + 2} * 4, e.storedSize);
  std::vector<uint8_t> raw(uint64_t{n + 2} * 4, 0);
  if (!ReadRawAt(raw.data(), 0, static_cast<uint32_t>(want))) {
    if (!errors || !errors->SectorTableUnreadable(fileUnit_)) return false;
  }
  // The table uses the key just before that of sector 0.
  if (enciphered_) TesselDecipher(fileKey_ - 1, raw.data(), raw.size());
  for (uint32_t i = 0; i < n + 2; ++i) table[i] = LoadLE32(&raw[4 * uint64_t{i}]);
  // Offsets must rise strictly and stay inside the stored data; SpanRead subtracts neighbouring
  // words and relies on this.
  for (uint32_t i = 1; i <= n; ++i)
    if (table[i] <= table[i - 1] || table[i] > e.storedSize) return false;

  std::vector<uint32_t> sums;
  // The first offset is also the size of the table. For 3 sectors it is 16 with the 4 plain words
  // and at least 20 when a fifth word marks the end of a checksum block. Only then does table[n +
  // 1] mean anything.
  if (table[0] >= (n + 1) * 4 + 4) {
    const uint32_t from = table[n], to = table[n + 1];
    if (to < from || to > e.storedSize) {
      if (!errors || !errors->ChecksumBlockBad(fileUnit_)) return false;
    } else if (to > from) {
      const uint32_t length = to - from;
      // The block unpacks to one word per sector, so a stored length above n words is refused
      // before memory is allocated for it.
      bool ok = length <= uint64_t{n} * 4;
      if (ok) {
        std::vector<uint8_t> block(length);
        sums.assign(n, 0);
        size_t produced = size_t{n} * 4;
        std::vector<uint8_t> unpacked(produced);
        ok = ReadRawAt(block.data(), from, length) &&
             System_GrComp::Decompress(unpacked.data(), produced, block.data(), length) && produced == size_t{n} * 4;
        if (ok)
          for (uint32_t i = 0; i < n; ++i) sums[i] = LoadLE32(&unpacked[4 * size_t{i}]);
      }
      if (!ok) {
        // sums may already be sized or partly filled. Emptying it makes Check pass every sector if
        // the error handler lets the load go on.
        sums.clear();
        if (!errors || !errors->ChecksumBlockBad(fileUnit_)) return false;
      }
    }
  }
  table_ = std::move(table);
  checksums_ = std::move(sums);
  sectorCount_ = n;
  // Checking steps are chosen only when checksums were really loaded; otherwise the step set in
  // the constructor stays.
  if (!checksums_.empty()) step_ = enciphered_ ? &SectorReadHandler::StepDecipherCheck : &SectorReadHandler::StepCheck;
  tableLoaded_ = true;
  return true;
}

bool SectorReadHandler::FirstRead(void* buffer, uint64_t position, uint32_t* count) {
  if (!tableLoaded_ && !LoadSectorTable()) return false;
  return Read(buffer, position, count);
}

// Reads whole sectors with one raw read and unpacks them inside the caller's buffer. position must
// lie on a sector boundary, and the range must end on one or at the end of the file.
bool SectorReadHandler::SpanRead(uint8_t* buffer, uint64_t position, uint32_t count) {
  TqxErrorHandler* errors = fileUnit_->errorHandler;
  const uint32_t f = static_cast<uint32_t>(position / sectorSize_);
  const uint32_t l = static_cast<uint32_t>((position + count - 1) / sectorSize_);
  if (l >= sectorCount_ || l + 1 >= table_.size()) return false;
  firstSector_ = f;
  lastSector_ = l;
  const uint64_t stored = uint64_t{table_[l + 1]} - table_[f];
  const uint64_t unpacked = uint64_t{l - f} * sectorSize_ + SectorLength(l);
  // The packed bytes have to fit in the space of the unpacked ones, and those in the caller's
  // buffer; the staging below depends on both.
  if (table_[l + 1] < table_[f] || stored > unpacked || unpacked > count) return false;
  // The stored bytes go to the tail of the buffer and are unpacked towards its front. With 4300
  // stored and 10000 unpacked bytes they start at 5700. As long as no sector is stored longer than
  // it unpacks, the output of one sector ends at or before the input of the next.
  uint8_t* staged = buffer + (unpacked - stored);
  if (!ReadRawAt(staged, table_[f], static_cast<uint32_t>(stored))) {
    if (!errors || !errors->RangeUnreadable(fileUnit_, buffer, position, count)) return false;
  }
  const uint8_t* source = staged;
  uint8_t* destination = buffer;
  for (uint32_t i = f; i <= l; ++i) {
    const uint32_t sectorStored = table_[i + 1] - table_[i];
    const uint32_t length = SectorLength(i);
    // A damaged table could point a sector past the span's stored bytes.
    bool ok =
        source + sectorStored <= buffer + unpacked && (this->*step_)(source, destination, sectorStored, length, i);
    // If the error handler accepts the failure the span goes on, and this sector's part of the
    // buffer holds whatever the failed step left there.
    if (!ok && (!errors || !errors->SectorFailed(i))) return false;
    source += sectorStored;
    destination += length;
    // After an accepted failure the pointer could lie beyond the buffer, so it is pulled back to
    // the end.
    if (source > buffer + unpacked) source = buffer + unpacked;
  }
  return true;
}

// Keeps one unpacked sector, so that small reads within the same sector decode it only once.
bool SectorReadHandler::LoadCachedSector(uint32_t sector) {
  if (cachedSector_ == sector) return true;
  if (!sectorBuffer_) sectorBuffer_.reset(new uint8_t[std::min<uint64_t>(sectorSize_, fileUnit_->entry.fileSize)]());
  // SpanRead overwrites the buffer, so the old sector number must go first; a failed read would
  // otherwise leave damaged bytes under a valid number.
  cachedSector_ = -1;
  if (!SpanRead(sectorBuffer_.get(), uint64_t{sector} * sectorSize_, SectorLength(sector))) return false;
  cachedSector_ = sector;
  return true;
}

// Splits a request into a partial first sector, whole sectors and a partial last sector. With
// 4096-byte sectors and a file of 10000 bytes, 8000 bytes at 1000 become 3096 from cached sector
// 0, 4096 read directly, and 808 from cached sector 2.
bool SectorReadHandler::Read(void* buffer, uint64_t position, uint32_t* countInOut) {
  if (!tableLoaded_ && !LoadSectorTable()) return false;
  uint32_t count = *countInOut;
  if (count == 0) return true;
  const uint64_t fileSize = fileUnit_->entry.fileSize;
  auto* out = static_cast<uint8_t*>(buffer);
  const uint64_t end = position + count;
  // A request on sector boundaries, or one that ends with the file, is unpacked straight into the
  // caller's buffer without the cache.
  if (position % sectorSize_ == 0 && (end == fileSize || end % sectorSize_ == 0)) return SpanRead(out, position, count);

  bool ok = true;
  uint64_t p = position;
  uint32_t left = count;
  if (p % sectorSize_ != 0) {
    const uint32_t s = static_cast<uint32_t>(p / sectorSize_);
    const uint32_t offset = static_cast<uint32_t>(p % sectorSize_);
    ok = LoadCachedSector(s);
    const uint32_t n = std::min(SectorLength(s) - std::min(offset, SectorLength(s)), left);
    if (sectorBuffer_) std::memcpy(out, sectorBuffer_.get() + offset, n);
    out += n;
    p += n;
    left -= n;
    if (!ok) return false;
  }
  if (left >= sectorSize_) {
    // When the request reaches the end of the file, the short last sector belongs to the direct
    // span too. Otherwise the span is cut back to whole sectors, since SpanRead refuses one that
    // would unpack beyond count.
    uint32_t middle = (p + left == fileSize) ? left : left - left % sectorSize_;
    if (!SpanRead(out, p, middle)) return false;
    out += middle;
    p += middle;
    left -= middle;
  }
  if (left > 0) {
    const uint32_t s = static_cast<uint32_t>(p / sectorSize_);
    ok = LoadCachedSector(s);
    if (sectorBuffer_) std::memcpy(out, sectorBuffer_.get(), left);
    if (!ok) return false;
  }
  return true;
}

// --- the archived-file layer ---

namespace {

// The unit holds plain function pointers. CallRead and CallWrite forward them to the handler's
// virtual methods, and swapping the pointer lets the first read take another path.
bool CallRead(IOHandler* h, void* buffer, int64_t position, uint32_t* count) {
  return h->Read(buffer, static_cast<uint64_t>(position), count);
}

bool CallWrite(IOHandler* h, const void* buffer, int64_t position, uint32_t count) {
  return h->Write(buffer, static_cast<uint64_t>(position), count);
}

// Stands in as the read function until the sector table is loaded. The cast holds because
// ArchivedOpen installs it only together with a SectorReadHandler.
bool FirstReadLoader(IOHandler* h, void* buffer, int64_t position, uint32_t* count) {
  IOUnit* unit = h->FileUnit();
  unit->readFunction = CallRead;
  auto* sector = static_cast<SectorReadHandler*>(h);
  if (!sector->LoadSectorTable()) {
    unit->readFunction = FirstReadLoader;  // the next read tries again
    return false;
  }
  return sector->FirstRead(buffer, static_cast<uint64_t>(position), count);
}

// Uses malloc because the unit's name is released with free on open and close. A null text becomes
// an empty string.
char* CopyName(const char* text) {
  const char* t = text ? text : "";
  size_t n = std::strlen(t) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (!copy) std::abort();
  std::memcpy(copy, t, n);
  return copy;
}

// Fills the unit from the archive entry and gives it the handler, functions and error handler that
// fit the open flags.
bool ArchivedOpen(IOLayer*, IORequest* r) {
  IOUnit* unit = r->unit;
  ArchiveRecord* owner = unit->ownerArchive;
  if (!owner || !owner->fileUnit) return false;
  // With 0x10000 set the unit keeps the entry, name and archive reference it already has.
  // Otherwise all three are set here, and ArchivedClose gives the reference back.
  if (!(r->openFlags & 0x10000)) {
    if (!r->fileEntry) return false;
    unit->entry = *r->fileEntry;
    unit->blockIndex = r->blockIndex;
    unit->position = 0;
    std::free(unit->name);
    unit->name = CopyName(r->name);
    AddArchiveReference(owner);
  }
  // Flag 0x400 asks for the stored bytes as they are, so even a compressed file then gets the raw
  // handler.
  const bool compressed = (unit->entry.blockFlags & kBlockAnyCompression) && !(r->openFlags & 0x400);
  IOUnit* source = owner->fileUnit->unit;
  const auto base = static_cast<int64_t>(unit->entry.dataPosition);
  if (IOHandler* writer = CreateWriteHandler(unit, source, owner, r->openFlags, compressed)) {
    unit->handler = writer;
  } else if (compressed) {
    auto* h = new SectorReadHandler(unit, source, base, owner->sectorSize, owner->headerPosition);
    unit->handler = h;
    // Empty and single-unit files need no table and skip the loader.
    unit->readFunction = h->NeedsTable() ? FirstReadLoader : CallRead;
  } else {
    unit->handler = new TesselReadHandler(unit, source, base);
    unit->readFunction = CallRead;
  }
  unit->writeFunction = CallWrite;
  // A unit opened again may still carry an error handler from before.
  delete unit->errorHandler;
  unit->errorHandler =
      (r->openFlags & 0x800) ? new Corvane::Tessel::TqxRepairErrorHandler : new Corvane::Tessel::TqxErrorHandler;
  return true;
}

// Flushes while the name, the entry and the archive are still there, and deletes the handler
// before the archive reference goes, as the handler holds on to the archive's unit. A failed flush
// is reported, but everything is still released.
bool ArchivedClose(IOLayer*, IORequest* r) {
  IOUnit* unit = r->unit;
  bool ok = true;
  if (unit->handler) {
    ok = unit->handler->Flush();
    delete unit->handler;
    unit->handler = nullptr;
  }
  delete unit->errorHandler;
  unit->errorHandler = nullptr;
  if (unit->ownerArchive) ReleaseArchive(unit->ownerArchive);
  unit->ownerArchive = nullptr;
  std::free(unit->name);
  unit->name = nullptr;
  return ok;
}

// Clamps the request to the file, reads, and moves the unit's position behind the bytes read. A
// read at or past the end succeeds with count 0.
bool ArchivedReadAt(IOLayer*, IORequest* r) {
  IOUnit* unit = r->unit;
  if (!unit->handler || r->position < 0) return false;
  unit->position = r->position;
  const auto position = static_cast<uint64_t>(r->position);
  uint32_t count = static_cast<uint32_t>(unit->handler->ClampCount(r->count, unit, position));
  if (count == 0) {
    r->count = 0;
    return true;
  }
  if (!unit->readFunction(unit->handler, r->buffer, r->position, &count)) {
    if (unit->errorHandler) unit->errorHandler->ReadFailed(unit, r->buffer, position, r->count);
    return false;
  }
  unit->position += count;
  r->count = count;
  return true;
}

// Writes start at unit->position, which reads set and successful writes advance, so consecutive
// writes follow one another.
bool ArchivedWriteAt(IOLayer*, IORequest* r) {
  IOUnit* unit = r->unit;
  if (!unit->handler || !unit->writeFunction(unit->handler, r->buffer, unit->position, r->count)) {
    if (unit->errorHandler) unit->errorHandler->WriteFailed(unit, r->buffer, static_cast<uint64_t>(unit->position));
    return false;
  }
  unit->position += r->count;
  return true;
}

bool ArchivedFlush(IOLayer*, IORequest* r) { return r->unit->handler ? r->unit->handler->Flush() : true; }

bool ArchivedGetSize(IOLayer*, IORequest* r) {
  r->position = static_cast<int64_t>(r->unit->entry.fileSize);
  return true;
}

// Sets only the size in the entry; the handler is told when the file grows, not when it shrinks.
bool ArchivedSetSize(IOLayer*, IORequest* r) {
  IOUnit* unit = r->unit;
  if (r->position < 0) return false;
  const uint64_t old = unit->entry.fileSize;
  unit->entry.fileSize = static_cast<uint64_t>(r->position);
  if (unit->entry.fileSize > old && unit->handler) return unit->handler->Grow();
  return true;
}

// Fills the last three places of the layer's table with an operation that fails.
bool Unserved(IOLayer*, IORequest*) { return false; }

const IOLayer kArchivedLayer = {kLayerArchived,
                                nullptr,
                                {ArchivedOpen, ArchivedClose, ArchivedReadAt, ArchivedWriteAt, ArchivedFlush,
                                 ArchivedGetSize, ArchivedSetSize, Unserved, Unserved, Unserved}};

}  // namespace

// Makes the layer known to the IO stack and gives the stack its way into archive records. The
// existing hooks are fetched first, so those not set here keep their values.
void RegisterArchivedFileLayer() {
  IOStackManager::SetTemplate(kLayerArchived, &kArchivedLayer);
  IOArchiveHooks hooks = GetIOArchiveHooks();
  hooks.releaseArchive = [](ArchiveRecord* a) { ReleaseArchive(a); };
  hooks.archiveFileUnit = [](ArchiveRecord* a) { return a ? a->fileUnit : nullptr; };
  hooks.checksumFlags = [](ArchiveRecord* a) { return a ? a->checksumFlags : 0u; };
  hooks.storeEntry = [](ArchiveRecord* a, IOUnit* unit) { ArchiveStoreEntry(a, unit->blockIndex, unit); };
  hooks.setHandlerSource = [](IOHandler* h, IOUnit* source, int64_t base) {
    if (!h || !source) return false;
    h->SetSource(source, base);
    return true;
  };
  // Runs fn with a reference on the record and its lock held, so fn must not keep the unit after
  // it returns.
  hooks.withArchiveUnit = [](uint32_t handle, bool (*fn)(IOUnit*)) {
    ArchiveRecordRef ref(handle);
    if (!ref || !ref->fileUnit) return false;
    ScopedLock lock(ref->lock);
    return fn(ref->fileUnit->unit);
  };
  SetIOArchiveHooks(hooks);
}

// Returns the full number of failures even when capacity is smaller, so a call with a null out can
// size the array. A sector that fails in two separate reads is listed twice; without the repair
// handler the result is 0.
uint32_t RepairedSectors(GrFileHandle file, uint32_t* out, uint32_t capacity) {
  if (!file || !file->unit || !file->unit->errorHandler) return 0;
  std::vector<uint32_t> list;
  if (!file->unit->errorHandler->FailedSectors(&list)) return 0;
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(list.size(), capacity));
  if (out) std::copy(list.begin(), list.begin() + n, out);
  return static_cast<uint32_t>(list.size());
}

}  // namespace System_Tessel
