/*
 * Checks which addresses the region table counts as a server's or as special, and how the peer
 * filter uses both answers. Build looks up one host for each region: a found host gives its
 * addresses under its own slot, a failed one leaves fixed slots and a log line. The first
 * IsServerAddress call adds further blocks, so the order of calls shows in what Regions returns. A
 * scoped resolver replaces the process-wide one, so the answers come from the test and not from
 * the network.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Corvane/Sys/Socket.h"
#include "Network/RegionTable.h"
#include "SessionConfig.h"
#include "Tests/LogFixture.h"

namespace {

// Answers only the names it was given; every other lookup fails.
class ScopedResolver {
 public:
  // The function handed over keeps this object's address, so the object must stay in place and
  // outlive the lookups made through it. The addresses are written only when the name is known.
  explicit ScopedResolver(std::map<std::string, std::vector<uint32_t>> answers) : answers_(std::move(answers)) {
    Corvane::Net::SetResolver([this](const std::string& name, std::vector<uint32_t>& addresses) {
      asked_.push_back(name);
      auto it = answers_.find(name);
      if (it == answers_.end()) return false;
      addresses = it->second;
      return true;
    });
  }
  // An empty function takes the resolver back; otherwise later lookups would call into a destroyed
  // object.
  ~ScopedResolver() { Corvane::Net::SetResolver({}); }
  // Holds the names that failed as well, so its size counts the questions asked.
  const std::vector<std::string>& Asked() const { return asked_; }

 private:
  std::map<std::string, std::vector<uint32_t>> answers_;
  std::vector<std::string> asked_;
};

// Reduces the slots to their keys, so that a test can compare which slots exist without naming the
// addresses in them.
std::set<std::string> SlotsOf(const std::map<std::string, std::vector<uint32_t>>& slots) {
  std::set<std::string> keys;
  for (const auto& [key, list] : slots) keys.insert(key);
  return keys;
}

TEST(RegionTable, FailedLookupsGiveTheFixedSlotsAndALineEach) {
  ScopedLogFolder logs;
  ScopedResolver resolver({});
  RegionTable table;
  table.Build();
  table.Build();  // once only
  // Five questions, one for each lookup in the settings; a second round would have made ten.
  EXPECT_EQ(resolver.Asked().size(), 5u);
  auto regions = table.Regions();
  EXPECT_EQ(SlotsOf(regions["NA"]), (std::set<std::string>{"1", "2", "3"}));
  EXPECT_EQ(SlotsOf(regions["EU"]), (std::set<std::string>{"1", "3"}));
  EXPECT_EQ(SlotsOf(regions["KR"]), (std::set<std::string>{"1", "2"}));
  EXPECT_EQ(SlotsOf(regions["CN"]), (std::set<std::string>{"1", "2", "3"}));
  EXPECT_EQ(SlotsOf(regions["TW"]), (std::set<std::string>{"2"}));
  // This region has no entry until the first address question, because it comes only from the
  // further blocks.
  EXPECT_EQ(regions.count("DR"), 0u);
  for (const auto& [region, slots] : regions)
    for (const auto& [slot, list] : slots) EXPECT_EQ(list.size(), 8u) << region << slot;
  const std::vector<std::string> lines = logs.Lines("Logs/Downloader.log");
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "User's computer cannot find IP address for " + RegionSettings::Default().lookups[i].host +
                            ".  User's Internet connection may not be working.");
  // The first question adds the further blocks: both DR blocks of 72.
  const RegionBlock& dr = RegionSettings::Default().blocks.back();
  // A block of 72 that starts at 125 ends at 125 + 71 = 196, so 197 is the first address outside
  // it.
  EXPECT_TRUE(table.IsServerAddress(AddressOf(dr.a, dr.b, dr.c, 125 + 71)));
  EXPECT_FALSE(table.IsServerAddress(AddressOf(dr.a, dr.b, dr.c, 125 + 72)));
  // Read again, since the earlier variable is a copy taken before the further blocks were added.
  regions = table.Regions();
  EXPECT_EQ(SlotsOf(regions["DR"]), (std::set<std::string>{"1", "2"}));
  EXPECT_EQ(regions["DR"]["1"].size(), 72u);
  EXPECT_EQ(SlotsOf(regions["CN"]), (std::set<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "A"}));
  EXPECT_EQ(SlotsOf(regions["EU"]), (std::set<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
}

// A lookup that succeeds replaces the fixed slots: this region has only slot 13 and not 1 and 3,
// which it gets when the lookup fails.
TEST(RegionTable, FoundAddressesStandUnderTheRowKeyInTheirOrder) {
  ScopedLogFolder logs;
  const uint32_t first = AddressOf(203, 0, 113, 7), second = AddressOf(203, 0, 113, 3);
  ScopedResolver resolver({{"eu.version.corvane.invalid", {first, second}}});
  RegionTable table;
  table.Build();
  auto regions = table.Regions();
  EXPECT_EQ(SlotsOf(regions["EU"]), (std::set<std::string>{"13"}));
  // The core resolver sorts and shuffles: both are there, nothing else.
  EXPECT_EQ((std::set<uint32_t>(regions["EU"]["13"].begin(), regions["EU"]["13"].end())),
            (std::set<uint32_t>{first, second}));
  // Five lookups less the one that was answered.
  EXPECT_EQ(logs.Lines("Logs/Downloader.log").size(), 4u);
  EXPECT_TRUE(table.IsServerAddress(first));
  EXPECT_FALSE(table.IsServerAddress(AddressOf(127, 0, 0, 1)));
}

TEST(RegionTable, SpecialRangeHoldsSixtyFourAddresses) {
  const uint32_t base = RegionSettings::Default().special[0].base;
  // Addresses are kept in network byte order, so they are turned into host order before adding and
  // back for the question; adding to the raw value could change the wrong byte.
  const uint32_t hostBase = ntohl(base);
  EXPECT_TRUE(IsSpecialAddress(base));
  EXPECT_TRUE(IsSpecialAddress(htonl(hostBase + 63)));
  EXPECT_FALSE(IsSpecialAddress(htonl(hostBase + 64)));
  EXPECT_FALSE(IsSpecialAddress(htonl(hostBase - 1)));
  // The range's own end at the top of the address space does not wrap.
  RegionSettings top = RegionSettings::Default();
  top.special[0] = {AddressOf(255, 255, 255, 192), 6};
  top.special[1] = {AddressOf(1, 0, 0, 0), 32};  // everything from 1.0.0.0 on
  RegionTable table(top);
  EXPECT_TRUE(table.IsSpecialAddress(AddressOf(255, 255, 255, 255)));
  EXPECT_TRUE(table.IsSpecialAddress(AddressOf(1, 2, 3, 4)));
  EXPECT_FALSE(table.IsSpecialAddress(AddressOf(0, 255, 255, 255)));
  // A base of 0 ends the list: later entries count for nothing.
  top.special[0] = {0, 6};
  RegionTable ended(top);
  EXPECT_FALSE(ended.IsSpecialAddress(AddressOf(1, 2, 3, 4)));
}

// The first four values are the switches. The last three are the expected refusals for a server
// address, for loopback, which is neither server nor special, and for a special address.
struct FilterCase {
  const char* name;
  bool server, other, special, nonSpecial;
  bool serverRefused, otherRefused, specialRefused;
};

class PeerFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(PeerFilter, SwitchesRefuseTheirAddresses) {
  ScopedLogFolder logs;
  // One host resolves, which gives the table a known server address; the other regions fall back
  // to their fixed slots.
  ScopedResolver resolver({{"us.version.corvane.invalid", {AddressOf(203, 0, 113, 10)}}});
  RegionTable table;
  table.Build();
  SessionConfig config;
  config.filterServerAddresses = GetParam().server;
  config.filterOtherAddresses = GetParam().other;
  config.filterSpecialAddresses = GetParam().special;
  config.filterNonSpecialAddresses = GetParam().nonSpecial;
  EXPECT_EQ(IsPeerFilteredBy(config, AddressOf(203, 0, 113, 10), table), GetParam().serverRefused);
  EXPECT_EQ(IsPeerFilteredBy(config, AddressOf(127, 0, 0, 1), table), GetParam().otherRefused);
  EXPECT_EQ(IsPeerFilteredBy(config, RegionSettings::Default().special[0].base, table), GetParam().specialRefused);
}

// A peer is refused as soon as one switch matches it. With the last pair on, the server falls to
// the non-special switch, the special address to the one for others because it is not in the
// server table, and loopback to both.
INSTANTIATE_TEST_SUITE_P(Switches, PeerFilter,
                         testing::Values(FilterCase{"None", false, false, false, false, false, false, false},
                                         FilterCase{"Servers", true, false, false, false, true, false, false},
                                         FilterCase{"Others", false, true, false, false, false, true, true},
                                         FilterCase{"Special", false, false, true, false, false, false, true},
                                         FilterCase{"NonSpecial", false, false, false, true, true, true, false},
                                         FilterCase{"OthersAndNonSpecial", false, true, false, true, true, true, true}),
                         [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

}  // namespace
