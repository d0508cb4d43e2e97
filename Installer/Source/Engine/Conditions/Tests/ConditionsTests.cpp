/*
 * Checks threshold parsing, the rules for system conditions and the two name sets, using a fake
 * machine whose answers are plain fields. The fixture registers that fake and clears the shared
 * product data around each of its tests, so thresholds cannot leak from one to another. The tests
 * build their own Conditions objects instead of using the shared instance. The last one runs four
 * threads against a single object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Conditions.h"
#include "Engine/SymbolTable.h"
#include "Engine/SystemServices.h"

namespace {

// The machine as a test decides it.
class FakeMachine : public SystemServices {
 public:
  bool admin = false;
  bool vista = false;
  uint64_t memory = 0;
  uint64_t clock = 0;
  bool IsUserAdmin() override { return admin; }
  bool IsWindowsVistaOrLater() override { return vista; }
  uint64_t GetPhysicalMemory() override { return memory; }
  uint64_t GetCpuFrequency() override { return clock; }
};

constexpr uint64_t kMiB = 1024 * 1024;

class ConditionsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The registry is given the address of a fixture member, so TearDown has to unregister it
    // before the fixture is destroyed.
    RegisterSystemServices(&machine_);
    InstallerProductData::Instance().Clear();
  }
  void TearDown() override {
    RegisterSystemServices(nullptr);
    InstallerProductData::Instance().Clear();
  }
  FakeMachine machine_;
};

TEST_F(ConditionsTest, SystemThresholds) {
  struct Row {
    const char* label;
    bool vista;
    // A null threshold is not loaded into the product data at all, which differs from loading "0";
    // the code under test falls through in both cases.
    const char* vistaRam;
    const char* win32Ram;
    const char* plainRam;
    uint64_t memory;
    const char* mhz;
    uint64_t clock;
    bool enoughRam;
    bool enoughCpu;
  };
  // The RAM rows sit on both sides of the threshold less 4: 1024 passes at 1020 MiB and fails at
  // 1019. In "cpu huge" the text "-1" parses to 0xFFFFFFFF, and 2^62 Hz is about 4.6 million
  // million MHz, which passes because the comparison is made in 64 bits.
  const Row rows[] = {
      // Vista's own value wins and the Win32 value is never read.
      {"vista value", true, "1024", "8192", "8192", 1020 * kMiB, "0", 0, true, true},
      {"vista value short", true, "1024", "512", "512", 1019 * kMiB, "0", 0, false, true},
      // Vista without its value, and any system before Vista.
      {"vista falls back", true, nullptr, "2048", "8192", 2044 * kMiB, "0", 0, true, true},
      {"xp ignores vista", false, "64", "2048", nullptr, 2043 * kMiB, "0", 0, false, true},
      {"plain value", false, nullptr, nullptr, "2048", 2044 * kMiB, "0", 0, true, true},
      {"plain value short", false, nullptr, "0", " 2048MB", 2043 * kMiB, "0", 0, false, true},
      // Missing everywhere: 0 - 4 wraps and never passes.
      {"no threshold", false, nullptr, nullptr, nullptr, 64 * 1024 * kMiB, "0", 0, false, true},
      {"threshold 3", false, nullptr, nullptr, "3", 64 * 1024 * kMiB, "0", 0, false, true},
      {"threshold 4", false, nullptr, nullptr, "4", 0, "0", 0, true, true},
      {"non-numeric", false, nullptr, "lots", nullptr, 64 * 1024 * kMiB, "0", 0, false, true},
      // Processor speed rounds up by 20 MHz before the comparison.
      {"cpu rounds", false, nullptr, nullptr, "4", 0, "2000", 1980000000, true, true},
      {"cpu short", false, nullptr, nullptr, "4", 0, "2000", 1979999999, true, false},
      {"cpu missing", false, nullptr, nullptr, "4", 0, nullptr, 0, true, true},
      {"cpu huge", false, nullptr, nullptr, "4", 0, "-1", uint64_t{1} << 62, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    InstallerProductData& data = InstallerProductData::Instance();
    // SetUp runs once for the whole table, so each row has to remove the symbols of the row before
    // it.
    data.Clear();
    if (row.vistaRam) data.SetLoaded("WinVista_SuggestedRAM", row.vistaRam);
    if (row.win32Ram) data.SetLoaded("Win32_SuggestedRAM", row.win32Ram);
    if (row.plainRam) data.SetLoaded("SuggestedRAM", row.plainRam);
    if (row.mhz) data.SetLoaded("Intel_SuggestedMHz", row.mhz);
    machine_.vista = row.vista;
    machine_.memory = row.memory;
    machine_.clock = row.clock;
    // A fresh object for each row, because evaluation never removes a name and an earlier
    // EnoughRAM would hide a failure.
    Conditions conditions;
    conditions.EvaluateSystemConditions();
    EXPECT_TRUE(conditions.IsSet("Win32"));
    EXPECT_FALSE(conditions.IsSet("IsAdmin"));
    EXPECT_EQ(conditions.IsSet("EnoughRAM"), row.enoughRam);
    EXPECT_EQ(conditions.IsSet("EnoughCPU"), row.enoughCpu);
  }
}

// Names are compared exactly: a change of case or a trailing space makes a different name.
TEST_F(ConditionsTest, AdministratorAndNamesByteForByte) {
  machine_.admin = true;
  Conditions conditions;
  conditions.EvaluateSystemConditions();
  EXPECT_TRUE(conditions.IsSet("IsAdmin"));
  EXPECT_FALSE(conditions.IsSet("isadmin"));
  EXPECT_FALSE(conditions.IsSet("IsAdmin "));
}

TEST_F(ConditionsTest, RunTimeSetLastsUntilThePassReset) {
  Conditions conditions;
  conditions.Set("deDE", true);
  conditions.SetRunTime("Patch", true);
  // Now "deDE" is in both sets. ClearRunTime takes away one copy, and Set with false then takes
  // away the other.
  conditions.SetRunTime("deDE", true);
  EXPECT_TRUE(conditions.IsSet("Patch"));
  conditions.ClearRunTime();
  EXPECT_FALSE(conditions.IsSet("Patch"));
  EXPECT_TRUE(conditions.IsSet("deDE"));  // still in the system set
  conditions.Set("deDE", false);
  EXPECT_FALSE(conditions.IsSet("deDE"));
  conditions.SetRunTime("X", true);
  conditions.SetRunTime("X", false);
  EXPECT_FALSE(conditions.IsSet("X"));
}

// The sign is applied by unsigned wraparound, so "-1" gives 0xFFFFFFFF. In "\t12 3" the inner
// space ends the number at 12.
TEST(ThresholdTest, LeadingNumber) {
  const struct {
    const char* text;
    uint32_t value;
  } rows[] = {{"2048", 2048}, {"  512MB", 512}, {"+7", 7}, {"-1", 0xFFFFFFFFu}, {"", 0}, {"x1", 0}, {"\t12 3", 12}};
  for (const auto& row : rows) EXPECT_EQ(ParseThreshold(row.text), row.value) << row.text;
}

// Four threads set and test their own names (even numbers in the system
// set, odd ones in the per-run set) and flip one shared name meanwhile.
TEST(ConditionsThreads, SetAndTestFromFourThreads) {
  Conditions conditions;
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Since 50 is even, i % 50 has the same parity as i. Each name therefore goes into one set
        // only, which the final loop relies on.
        const std::string name = "Thread" + std::to_string(t) + "_" + std::to_string(i % 50);
        if (i % 2)
          conditions.SetRunTime(name, true);
        else
          conditions.Set(name, true);
        // No thread removes a numbered name, so a miss here would mean that an insertion was lost
        // or not yet visible to the thread that made it.
        if (!conditions.IsSet(name)) ++misses;
        // The value flips every four rounds. Its result is not checked, because the other threads
        // change it at the same time.
        conditions.Set("Shared", (i & 4) != 0);
        (void)conditions.IsSet("Shared");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(misses.load(), 0);
  // Leaves just the even names, which were added through Set.
  conditions.ClearRunTime();
  for (int t = 0; t < 4; ++t)
    for (int n = 0; n < 50; ++n)
      EXPECT_EQ(conditions.IsSet("Thread" + std::to_string(t) + "_" + std::to_string(n)), n % 2 == 0) << t << " " << n;
}

}  // namespace
