#pragma once
// The addresses of the maker's servers, grouped by region, and a few special
// address ranges: the peer address filter tells servers and special hosts
// from other peers with them. Addresses are IPv4 in network byte order, as a
// socket address holds them.
//
//   RegionTable::Instance().Build();              // once, at initialisation
//   bool refused = IsPeerFilteredBy(config, peer.address);
//
// Host names, fixed blocks and the special range are configuration values
// (RegionSettings); the defaults name no real host: ".invalid" names and
// documentation and benchmarking address ranges.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Corvane/Sys/Mutex.h"

struct SessionConfig;

// Three fixed octets and a run of last octets from 125.
struct RegionBlock {
  std::string region;  // "NA", "EU", "KR", "CN", "TW", "DR"
  std::string slot;    // "1" to "9", "A"
  uint8_t a = 0, b = 0, c = 0;
  uint32_t count = 8;
};

struct RegionLookup {
  std::string region;
  std::string host;  // the region's version server
  std::string key;   // slot key of the looked-up addresses ("123", ...)
  std::vector<std::string> fallbackSlots;
};

struct SpecialRange {
  uint32_t base = 0;  // network byte order; 0 ends the list
  uint32_t exponent = 0;
};

struct RegionSettings {
  std::vector<RegionLookup> lookups;  // in lookup order
  std::vector<RegionBlock> blocks;    // every fixed block, by region and slot
  // Added at the first filter question: (region, slot) pairs of blocks.
  std::vector<std::pair<std::string, std::string>> extras;
  SpecialRange special[4];

  // The built-in configuration.
  static const RegionSettings& Default();
};

class RegionTable {
 public:
  explicit RegionTable(const RegionSettings& settings = RegionSettings::Default());
  static RegionTable& Instance();

  // Looks each region's host up through the core resolver (at most 30
  // addresses); a failed lookup is logged in "Logs/Downloader.log" and its
  // fixed blocks stand in. Runs once per object.
  void Build();
  bool IsServerAddress(uint32_t address);
  bool IsSpecialAddress(uint32_t address) const;

  bool Built() const;
  // A copy of region -> slot key -> addresses.
  std::map<std::string, std::map<std::string, std::vector<uint32_t>>> Regions();

 private:
  void AddBlock(const std::string& region, const std::string& slot);

  RegionSettings settings_;
  mutable Corvane::Mutex lock_;  // guards regions_ and the flags
  std::map<std::string, std::map<std::string, std::vector<uint32_t>>> regions_;
  bool built_ = false;
  bool extrasAdded_ = false;
};

// The process-wide special ranges.
bool IsSpecialAddress(uint32_t address);

// The peer filter over the configuration's four switches, in their order;
// true refuses the connection.
bool IsPeerFilteredBy(const SessionConfig& config, uint32_t address, RegionTable& table);
bool IsPeerFilteredBy(const SessionConfig& config, uint32_t address);

// a.b.c.d in network byte order.
uint32_t AddressOf(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
