#pragma once
// What an archived file's IO handlers do when a step fails: the plain handler
// gives up on every failure, the repair handler passes over sectors that do
// not decode and remembers them.

#include <cstdint>
#include <vector>

namespace System_Tessel {
struct IOUnit;
}

namespace Corvane::Tessel {

class TqxErrorHandler {
 public:
  virtual ~TqxErrorHandler() = default;
  virtual bool SectorTableUnreadable(System_Tessel::IOUnit*) { return false; }
  virtual bool ChecksumBlockBad(System_Tessel::IOUnit*) { return false; }
  virtual bool SectorFailed(uint32_t) { return false; }
  virtual bool RangeUnreadable(System_Tessel::IOUnit*, void*, uint64_t, uint32_t) { return false; }
  virtual bool ReadFailed(System_Tessel::IOUnit*, void*, uint64_t, uint32_t) { return false; }
  virtual bool WriteFailed(System_Tessel::IOUnit*, const void*, uint64_t) { return false; }
  virtual bool FailedSectors(std::vector<uint32_t>*) { return false; }
};

class TqxRepairErrorHandler : public TqxErrorHandler {
 public:
  bool SectorFailed(uint32_t sector) override {
    sectors_.push_back(sector);
    return true;
  }
  bool FailedSectors(std::vector<uint32_t>* out) override {
    *out = sectors_;
    return true;
  }

 private:
  std::vector<uint32_t> sectors_;
};

}  // namespace Corvane::Tessel
