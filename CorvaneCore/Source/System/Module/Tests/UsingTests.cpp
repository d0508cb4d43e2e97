/*
 * Checks the module registry: use counts, dependencies between modules and the order of shutdown.
 * Most tests build a fresh Registry and give its modules routines that append a letter to the
 * shared g_log, so the string records who was shut down and when. g_log and g_calls outlive a test
 * and must be cleared before they are read. The remaining tests cover name hashing and lookup,
 * ScopedUse and the fixed table capacities.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Corvane/Sys/Module.h"

using Corvane::Using::HashName;
using Corvane::Using::Registry;
using Corvane::Using::ScopedUse;

namespace {

// Shutdown routines take no arguments, so each test module letter gets its own.
std::string g_log;
// Runs per letter, which reveals a second shutdown that a lookup of the first position in g_log
// would hide.
std::map<char, int> g_calls;
template <char C>
void Note() {
  g_log += C;
  ++g_calls[C];
}
using Routine = void (*)();
// Takes 'a' to 'h' without a range check; 'c' gives index 2.
Routine RoutineFor(char c) {
  static const Routine table[] = {&Note<'a'>, &Note<'b'>, &Note<'c'>, &Note<'d'>,
                                  &Note<'e'>, &Note<'f'>, &Note<'g'>, &Note<'h'>};
  return table[c - 'a'];
}

// Steps: "+x" acquire, "-x" release, "x>y" x uses y, "=xyz" the modules shut
// down so far (sorted). Every module gets its routine when first named.
struct Case {
  const char* name;
  std::vector<std::string> steps;
  std::string down;                 // modules shut down at the end (sorted)
  std::vector<std::string> before;  // "xy": x shut down before y
};

// In "used outlives its user", -b drops b to no uses, but a still uses it, so "=" expects nothing.
// After -a, a goes first and b follows: "ab". In "user without a use of its own", a and b are
// known just through a>b, and releasing c takes them down as well.
const Case kCases[] = {
    {"single use", {"+a", "-a"}, "a", {}},
    {"use still held", {"+a", "+a", "-a"}, "", {}},
    {"used outlives its user", {"+a", "+b", "a>b", "-b", "=", "-a"}, "ab", {"ab"}},
    {"chain", {"+a", "+b", "+c", "a>b", "b>c", "-c", "-b", "=", "-a"}, "abc", {"ab", "bc"}},
    {"chain declared backwards", {"+c", "+b", "+a", "b>c", "a>b", "-a", "=a", "-b", "=ab", "-c"}, "abc", {"ab", "bc"}},
    {"diamond",
     {"+a", "+b", "+c", "+d", "a>b", "a>c", "b>d", "c>d", "-d", "-c", "-b", "=", "-a"},
     "abcd",
     {"ab", "ac", "bd", "cd"}},
    {"two users", {"+a", "+b", "+c", "a>c", "b>c", "-c", "-a", "=a", "-b"}, "abc", {"ac", "bc"}},
    {"dependency recorded once", {"+a", "+b", "a>b", "a>b", "-b", "-a"}, "ab", {"ab"}},
    {"user without a use of its own", {"a>b", "+c", "-c"}, "abc", {"ab"}},
    {"released without a use", {"-a"}, "a", {}},
    {"below zero", {"+a", "-a", "-a", "-a"}, "a", {}},
    {"acquired again after shutdown", {"+a", "-a", "=a", "+a", "-a"}, "a", {}},
    {"new dependency of a shut-down module stays", {"+b", "+a", "-a", "+a", "a>b", "-b", "-a"}, "a", {}},
    {"independent modules", {"+a", "+b", "+c", "-b", "=b", "-c", "=bc", "-a"}, "abc", {}},
};

// Lets a step state which modules are down without fixing their order, which the before pairs
// check separately.
std::string Sorted(std::string s) {
  std::sort(s.begin(), s.end());
  return s;
}

}  // namespace

TEST(UsingRegistry, ShutdownOrderTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    g_calls.clear();
    auto r = std::make_unique<Registry>();
    std::string named;
    // Gives a module its routine on first mention. As an argument it is evaluated before the
    // registry call, so the routine is in place before a release can trigger it.
    auto name = [&](char m) {
      static const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
      if (named.find(m) == std::string::npos) {
        named += m;
        r->SetShutdownRoutine(names[m - 'a'], RoutineFor(m));
      }
      return names[m - 'a'];
    };
    for (const std::string& s : c.steps) {
      if (s[0] == '+') {
        r->Acquire(name(s[1]));
      } else if (s[0] == '-') {
        r->Release(name(s[1]));
      } else if (s[0] == '=') {
        // A bare "=" leaves an empty remainder, meaning no module may be down yet.
        EXPECT_EQ(Sorted(g_log), s.substr(1)) << "at step " << s;
      } else {
        r->AddDependency(name(s[0]), name(s[2]));
      }
    }
    EXPECT_EQ(Sorted(g_log), c.down) << "order " << g_log;
    for (const std::string& pair : c.before) {
      // The position in the log is the time of shutdown. A missing second letter would pass here
      // as npos, but the comparison with c.down has caught it by then.
      EXPECT_LT(g_log.find(pair[0]), g_log.find(pair[1])) << pair << " in " << g_log;
    }
    for (auto [m, n] : g_calls) EXPECT_EQ(n, 1) << m << " shut down more than once";
  }
}

TEST(UsingRegistry, ModulesFreedTogetherShutDownInSlotOrder) {
  g_log.clear();
  g_calls.clear();
  auto r = std::make_unique<Registry>();
  const char* names[] = {"a", "b", "c", "d", "e"};
  // Held to the end, so hub does not go down with its users.
  r->Acquire("hub");
  for (int i = 0; i < 5; ++i) {
    r->SetShutdownRoutine(names[i], RoutineFor(static_cast<char>('a' + i)));
    r->AddDependency(names[i], "hub");  // keeps them registered but unused
  }
  // None of them has a use of its own; a release of anything frees them all.
  r->Acquire("x");
  r->Release("x");
  std::vector<std::pair<uint32_t, char>> bySlot;
  // The low six bits of the hash give a slot from 0 to 63. Sorting by it gives the expected order,
  // which is not the order of registration; equal slots would fall back to the letter.
  for (int i = 0; i < 5; ++i) bySlot.emplace_back(HashName(names[i]) & 63, static_cast<char>('a' + i));
  std::sort(bySlot.begin(), bySlot.end());
  std::string expected;
  for (auto& [slot, m] : bySlot) expected += m;
  EXPECT_EQ(g_log, expected);
}

TEST(UsingRegistry, AcquireTwiceGivesOneRecordWithTwoUses) {
  auto r = std::make_unique<Registry>();
  auto* first = r->Acquire("Corvane::File");
  auto* second = r->Acquire("Corvane::File");
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->useCount, 2);
  EXPECT_STREQ(second->name, "Corvane::File");
  EXPECT_EQ(r->ModuleCount(), 1u);
}

TEST(UsingRegistry, HashStartsFromThePrime) {
  EXPECT_EQ(HashName(""), 16777619u);
  // This is the FNV-1a step from another start value: (16777619 xor 97) x 16777619, modulo 2^32,
  // is 2231570422.
  EXPECT_EQ(HashName("a"), 2231570422u);
  EXPECT_EQ(HashName("Corvane::Memory"), 0xa7fa0076u);
}

TEST(UsingRegistry, CollidingNamesStayTwoModules) {
  // Both names give the same 32-bit hash, so a lookup that compared hashes alone would merge them.
  ASSERT_EQ(HashName("m179599"), HashName("m362382"));
  auto r = std::make_unique<Registry>();
  auto* a = r->Acquire("m179599");
  auto* b = r->Acquire("m362382");
  EXPECT_NE(a, b);
  EXPECT_STREQ(a->name, "m179599");
  EXPECT_STREQ(b->name, "m362382");
  EXPECT_EQ(a->useCount, 1);
  EXPECT_EQ(b->useCount, 1);
  uint16_t id = 99;
  ASSERT_TRUE(r->FindId("m362382", &id));
  EXPECT_EQ(id, b->id);
  // Asked after the second name was added, so the collision must not hide the first record either.
  EXPECT_EQ(r->FindOrAdd("m179599"), a);
}

TEST(UsingRegistry, FindIdDoesNotRegisterAndNextModuleVisitsEach) {
  auto r = std::make_unique<Registry>();
  EXPECT_FALSE(r->FindId("missing", nullptr));
  EXPECT_EQ(r->ModuleCount(), 0u);
  const char* names[] = {"Corvane::Memory", "Corvane::Debug", "Corvane::File", "Corvane::Time", "SymbolTable"};
  for (const char* n : names) r->Acquire(n);
  std::vector<uint16_t> seen;
  uint32_t cursor = 0;
  uint16_t id = 0;
  while (r->NextModule(&cursor, &id)) seen.push_back(id);
  // Modules are visited in an order of the registry's own, so the ids are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uint16_t>{0, 1, 2, 3, 4}));
  // A finished cursor stays finished.
  EXPECT_FALSE(r->NextModule(&cursor, &id));
}

TEST(UsingRegistry, ShutdownRoutineMayReleaseOtherModules) {
  // Static because the routine is a plain function pointer, and a lambda that captured r could not
  // convert to one.
  static Registry* registry;
  auto r = std::make_unique<Registry>();
  registry = r.get();
  g_log.clear();
  g_calls.clear();
  r->Acquire("held");
  r->SetShutdownRoutine("held", RoutineFor('b'));
  r->SetShutdownRoutine("outer", [] {
    g_log += 'a';
    // Re-enters the registry while it is shutting outer down. The log "ab" shows that held goes
    // down after outer's routine has begun.
    registry->Release("held");
  });
  r->Acquire("outer");
  r->Release("outer");
  EXPECT_EQ(g_log, "ab");
  // Ids follow registration: held is 0 and outer is 1.
  EXPECT_TRUE(r->IsShutDown(1));
}

namespace {
class SymbolTableLike : public ScopedUse {
 public:
  explicit SymbolTableLike(Registry& r) : ScopedUse("SymbolTable", r) {
    // The base class has already taken its use here. A second object repeats the dependency, which
    // the registry records once.
    r.AddDependency("SymbolTable", "Corvane::Memory");
  }
};
}  // namespace

TEST(UsingRegistry, ScopedUseHoldsItsModuleForItsLifetime) {
  g_log.clear();
  g_calls.clear();
  auto r = std::make_unique<Registry>();
  r->SetShutdownRoutine("Corvane::Memory", RoutineFor('h'));
  {
    ScopedUse memoryUse("Corvane::Memory", *r);
    EXPECT_STREQ(memoryUse.ModuleName(), "Corvane::Memory");
    auto table = std::make_unique<SymbolTableLike>(*r);
    auto second = std::make_unique<SymbolTableLike>(*r);
    uint16_t id = 0;
    ASSERT_TRUE(r->FindId("SymbolTable", &id));
    EXPECT_EQ(r->Record(id)->useCount, 2);
    // Uses fall from 2 to 1 and the module stays; the next reset reaches 0 and shuts it down.
    table.reset();
    EXPECT_FALSE(r->IsShutDown(id));
    second.reset();
    EXPECT_TRUE(r->IsShutDown(id));
    EXPECT_EQ(g_log, "");  // memory is still used by memoryUse
  }
  EXPECT_EQ(g_log, "h");
}

TEST(UsingRegistryDeathTest, OverflowingATableStopsWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The loop runs to kMaxModules inclusive, one name more than fits. In the next block a name
  // takes 100 + 1 + 1 = 102 bytes, so ten fill 1020 of 1024 and the eleventh overflows.
  EXPECT_DEATH(
      {
        auto r = std::make_unique<Registry>();
        for (int i = 0; i <= Corvane::Using::kMaxModules; ++i) r->FindOrAdd(("module" + std::to_string(i)).c_str());
      },
      "too many modules");
  EXPECT_DEATH(
      {
        auto r = std::make_unique<Registry>();
        for (int i = 0; i < 11; ++i) r->FindOrAdd((std::string(100, 'n') + std::to_string(i)).c_str());
      },
      "module name pool full");
  EXPECT_DEATH(
      {
        auto r = std::make_unique<Registry>();
        std::vector<std::string> names;
        for (int i = 0; i < 12; ++i) names.push_back("m" + std::to_string(i));
        for (auto& u : names) {
          // Twelve names give 12 x 11 = 132 ordered pairs, enough to pass the dependency limit.
          for (auto& d : names) {
            if (u != d) r->AddDependency(u.c_str(), d.c_str());
          }
        }
      },
      "too many module dependencies");
}

TEST(UsingRegistry, TablesHoldTheirFullCapacity) {
  auto r = std::make_unique<Registry>();
  // 32 names of 31 bytes plus terminator fill the 1024-byte pool exactly.
  std::vector<std::string> names;
  for (int i = 0; i < Corvane::Using::kMaxModules; ++i) {
    std::string n = "module" + std::to_string(i);
    // The number stands before the padding dots, so names such as module1 and module10 stay
    // distinct at equal length.
    n.resize(31, '.');
    names.push_back(n);
    r->Acquire(names.back().c_str());
  }
  EXPECT_EQ(r->ModuleCount(), Corvane::Using::kMaxModules);
  for (auto& n : names) EXPECT_STREQ(r->FindOrAdd(n.c_str())->name, n.c_str());
  int deps = 0;
  for (int u = 0; u < 32 && deps < Corvane::Using::kMaxDependencies; ++u) {
    for (int d = 0; d < 32 && deps < Corvane::Using::kMaxDependencies; ++d) {
      // Skips a module using itself. The other pairs are distinct, so each takes a new entry, and
      // filling the table to its limit must not stop the process.
      if (u == d) continue;
      r->AddDependency(names[u].c_str(), names[d].c_str());
      ++deps;
    }
  }
  EXPECT_EQ(deps, Corvane::Using::kMaxDependencies);
}
