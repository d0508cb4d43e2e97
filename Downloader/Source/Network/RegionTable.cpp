/*
 * Builds the table of server addresses by region and answers whether a peer address is a server,
 * lies in a special range, or is refused by a session's filter switches. Build fills the map from
 * host lookups, or from fixed blocks where a lookup fails, and the first IsServerAddress call adds
 * the extra blocks. Both do so under one lock, and a flag for each step keeps it from running
 * twice. The special ranges are read from the settings without the lock, since those are set only
 * in the constructor.
 */
#include "RegionTable.h"

#include <arpa/inet.h>

#include "Corvane/Sys/Log.h"
#include "Corvane/Sys/Socket.h"
#include "DownloaderLog.h"
#include "SessionConfig.h"

namespace {

constexpr int kMaxLookupAddresses = 30;
constexpr uint8_t kFirstLastOctet = 125;

RegionSettings MakeDefault() {
  RegionSettings s;
  s.lookups = {
      {"NA", "us.version.corvane.invalid", "123", {"1", "2", "3"}},
      {"EU", "eu.version.corvane.invalid", "13", {"1", "3"}},
      {"KR", "kr.version.corvane.invalid", "12", {"1", "2"}},
      {"CN", "cn.version.corvane.invalid", "123", {"1", "2", "3"}},
      {"TW", "tw.version.corvane.invalid", "2", {"2"}},
  };
  // The blocks live in the benchmarking range 198.18.0.0/15, which holds no
  // real host; each block has a third octet of its own.
  uint8_t third = 1;
  // The counter third runs on across calls, so order fixes the addresses: NA takes 1 to 7, EU 8 to
  // 14, KR 15 and 16, CN 17 to 26, TW 27, DR 28 and 29. A block inserted earlier shifts the later
  // ones.
  auto add = [&](const char* region, std::initializer_list<const char*> slots, uint8_t b, uint32_t count) {
    for (const char* slot : slots) s.blocks.push_back({region, slot, 198, b, third++, count});
  };
  add("NA", {"1", "2", "3", "4", "5", "6", "7"}, 18, 8);
  add("EU", {"1", "2", "3", "4", "5", "6", "7"}, 18, 8);
  add("KR", {"1", "2"}, 18, 8);
  add("CN", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "A"}, 18, 8);
  add("TW", {"2"}, 18, 8);
  add("DR", {"1", "2"}, 19, 72);
  // The extras are the blocks that no lookup row lists as a fallback. DR has no lookup row, so its
  // blocks enter the table only this way.
  for (const char* slot : {"4", "5", "6", "7"}) s.extras.emplace_back("NA", slot);
  for (const char* slot : {"1", "2"}) s.extras.emplace_back("DR", slot);
  for (const char* slot : {"2", "4", "5", "6", "7"}) s.extras.emplace_back("EU", slot);
  for (const char* slot : {"4", "5", "6", "7", "8", "9", "A"}) s.extras.emplace_back("CN", slot);
  // 64 addresses of the documentation range 192.0.2.0/24.
  s.special[0] = {AddressOf(192, 0, 2, 64), 6};
  return s;
}

}  // namespace

uint32_t AddressOf(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // Each octet is widened before its shift, as a promoted signed int could not hold 192 << 24.
  return htonl((uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d);
}

const RegionSettings& RegionSettings::Default() {
  static const RegionSettings settings = MakeDefault();
  return settings;
}

RegionTable::RegionTable(const RegionSettings& settings) : settings_(settings) {}

RegionTable& RegionTable::Instance() {
  static RegionTable table;
  return table;
}

// Takes no lock itself: Build and IsServerAddress call it with lock_ held. A pair without a
// configured block adds nothing.
void RegionTable::AddBlock(const std::string& region, const std::string& slot) {
  for (const RegionBlock& block : settings_.blocks) {
    if (block.region != region || block.slot != slot) continue;
    std::vector<uint32_t>& list = regions_[region][slot];
    // Last octets stop at 255: a configured count beyond that adds no
    // address outside the block.
    for (uint32_t i = 0; i < block.count && kFirstLastOctet + i <= 255; ++i)
      list.push_back(AddressOf(block.a, block.b, block.c, static_cast<uint8_t>(kFirstLastOctet + i)));
  }
}

void RegionTable::Build() {
  Corvane::ScopedLock hold(lock_);
  if (built_) return;
  for (const RegionLookup& row : settings_.lookups) {
    Corvane::SocketAddress records[kMaxLookupAddresses];
    // Holds the array's capacity going in and the number of addresses found coming out.
    int count = kMaxLookupAddresses;
    if (Corvane::Net::GetHostAddresses(row.host.c_str(), records, &count) && count > 0) {
      std::vector<uint32_t>& list = regions_[row.region][row.key];
      for (int i = 0; i < count && i < kMaxLookupAddresses; ++i) list.push_back(records[i].address);
      continue;
    }
    Corvane::Log::Printf(0, DownloaderLogPath(),
                         "User's computer cannot find IP address for %s.  User's Internet connection may not be "
                         "working.\n",
                         row.host.c_str());
    Corvane::Log::Flush(0);
    for (const std::string& slot : row.fallbackSlots) AddBlock(row.region, slot);
  }
  built_ = true;
}

bool RegionTable::Built() const {
  Corvane::ScopedLock hold(lock_);
  return built_;
}

std::map<std::string, std::map<std::string, std::vector<uint32_t>>> RegionTable::Regions() {
  Corvane::ScopedLock hold(lock_);
  return regions_;
}

bool RegionTable::IsServerAddress(uint32_t address) {
  Corvane::ScopedLock hold(lock_);
  if (!extrasAdded_) {
    for (const auto& [region, slot] : settings_.extras) AddBlock(region, slot);
    extrasAdded_ = true;
  }
  for (const auto& [region, slots] : regions_)
    for (const auto& [slot, list] : slots)
      for (uint32_t known : list)
        if (known == address) return true;
  return false;
}

bool RegionTable::IsSpecialAddress(uint32_t address) const {
  const uint32_t value = ntohl(address);
  for (const SpecialRange& range : settings_.special) {
    if (range.base == 0) break;
    const uint64_t base = ntohl(range.base);
    const uint64_t last = base + (uint64_t{1} << (range.exponent > 32 ? 32 : range.exponent)) - 1;
    if (value >= base && value <= last) return true;
  }
  return false;
}

bool IsSpecialAddress(uint32_t address) { return RegionTable::Instance().IsSpecialAddress(address); }

bool IsPeerFilteredBy(const SessionConfig& config, uint32_t address, RegionTable& table) {
  if (config.filterServerAddresses && table.IsServerAddress(address)) return true;
  // With this switch and the one above both on, every address is refused.
  if (config.filterOtherAddresses && !table.IsServerAddress(address)) return true;
  if (config.filterSpecialAddresses && table.IsSpecialAddress(address)) return true;
  return config.filterNonSpecialAddresses && !table.IsSpecialAddress(address);
}

bool IsPeerFilteredBy(const SessionConfig& config, uint32_t address) {
  return IsPeerFilteredBy(config, address, RegionTable::Instance());
}
