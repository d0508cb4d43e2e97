/*
 * Reads and writes the bytes of a file kept inside an archive through a second, source unit, with
 * positions counted from a base offset in it. The base class passes requests straight on, the next
 * one allows only full raw reads and refuses writes, and the last one deciphers, checks and
 * unpacks sectors on top of those raw reads. A sector handler needs its sector table before it can
 * deliver data, and loads it on demand.
 */
#pragma once
// IO handlers of archived files: how a file's bytes are reached through the
// archive's own unit. The read-write handlers derive from these.

#include <cstdint>
#include <memory>
#include <vector>

#include "Tessel/IO/IOUnit.h"

namespace System_Tessel {

class IOHandler {
 public:
  IOHandler(IOUnit* fileUnit, IOUnit* source, int64_t base);
  virtual ~IOHandler();
  virtual bool Read(void* buffer, uint64_t position, uint32_t* count);
  virtual bool FirstRead(void* buffer, uint64_t position, uint32_t* count) { return Read(buffer, position, count); }
  virtual bool Write(const void* buffer, uint64_t position, uint32_t count);
  virtual bool Flush() { return true; }
  virtual uint64_t ClampCount(uint64_t count, IOUnit* unit, uint64_t position);
  virtual void SetBase();
  virtual bool Grow() { return true; }

  void SetSource(IOUnit* source, int64_t base);
  IOUnit* FileUnit() const { return fileUnit_; }

 protected:
  // No reference is taken, so the unit must outlive the handler.
  IOUnit* fileUnit_;
  IOUnitHandle source_{};  // holds one reference
  int64_t base_;
};

class TesselReadHandler : public IOHandler {
 public:
  using IOHandler::IOHandler;
  bool Read(void* buffer, uint64_t position, uint32_t* count) override;
  bool Write(const void*, uint64_t, uint32_t) override { return false; }
  uint64_t ClampCount(uint64_t count, IOUnit* unit, uint64_t position) override;
  virtual bool ReadRawAt(void* buffer, uint64_t position, uint32_t count);
};

class SectorReadHandler : public TesselReadHandler {
 public:
  SectorReadHandler(IOUnit* fileUnit, IOUnit* source, int64_t base, uint32_t sectorSize, uint64_t headerPosition);
  bool Read(void* buffer, uint64_t position, uint32_t* count) override;
  bool FirstRead(void* buffer, uint64_t position, uint32_t* count) override;
  // Callers ask in unpacked bytes, so the limit is the file size again and not the parent's stored
  // size.
  uint64_t ClampCount(uint64_t count, IOUnit* unit, uint64_t position) override {
    return IOHandler::ClampCount(count, unit, position);
  }
  bool NeedsTable() const { return !tableLoaded_; }
  bool LoadSectorTable();

 protected:
  using Step = bool (SectorReadHandler::*)(const uint8_t* source, uint8_t* destination, uint32_t stored,
                                           uint32_t unpacked, uint32_t sector);
  bool StepPlain(const uint8_t* s, uint8_t* d, uint32_t stored, uint32_t unpacked, uint32_t sector);
  bool StepDecipher(const uint8_t* s, uint8_t* d, uint32_t stored, uint32_t unpacked, uint32_t sector);
  bool StepCheck(const uint8_t* s, uint8_t* d, uint32_t stored, uint32_t unpacked, uint32_t sector);
  bool StepDecipherCheck(const uint8_t* s, uint8_t* d, uint32_t stored, uint32_t unpacked, uint32_t sector);
  bool Decompress(const uint8_t* s, uint8_t* d, uint32_t stored, uint32_t unpacked);
  bool Check(const uint8_t* s, uint32_t stored, uint32_t sector);
  bool SpanRead(uint8_t* buffer, uint64_t position, uint32_t count);
  bool LoadCachedSector(uint32_t sector);
  uint32_t SectorLength(uint32_t sector) const;

  uint32_t sectorSize_;
  uint32_t fileKey_ = 0;
  // Offsets from the start of the file's stored data: sector i runs from table_[i] to table_[i +
  // 1], so n sectors need n + 1 words.
  std::vector<uint32_t> table_;
  // One word per sector, or empty when the file has none.
  std::vector<uint32_t> checksums_;
  uint32_t firstSector_ = 0, lastSector_ = 0;
  uint32_t sectorCount_ = 0;
  std::unique_ptr<uint8_t[]> sectorBuffer_;
  // Sector held in sectorBuffer_, or -1 for none; 64 bits wide so that -1 cannot match a sector
  // number.
  int64_t cachedSector_ = -1;
  Step step_;
  bool implodedStorage_ = false;
  bool enciphered_ = false;
  bool tableLoaded_ = false;
};

}  // namespace System_Tessel
