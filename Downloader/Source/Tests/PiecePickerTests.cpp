// The piece picker: the choice rules as a table of scenarios, and long runs
// of random operations checked after each one against a plain model.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "PiecePicker.h"
#include "Random.h"

namespace {

// Every piece not complete sits in the bucket of its count at its position.
::testing::AssertionResult Consistent(const PiecePicker& p) {
  // The loop below can't notice a piece that sits in no bucket, so the sizes are summed and
  // compared with the number of incomplete pieces. A duplicate fails inside the loop, because a
  // piece has one count and one position and can't match two slots.
  size_t inBuckets = 0;
  for (size_t b = 0; b < p.Buckets().size(); ++b) {
    const auto& bucket = p.Buckets()[b];
    inBuckets += bucket.size();
    for (size_t i = 0; i < bucket.size(); ++i) {
      const int32_t piece = bucket[i];
      if (p.PeerCount(piece) != static_cast<int32_t>(b) || p.Position(piece) != static_cast<int32_t>(i)) {
        return ::testing::AssertionFailure() << "piece " << piece << " in bucket " << b << " at " << i << " has count "
                                             << p.PeerCount(piece) << " and position " << p.Position(piece);
      }
    }
  }
  if (inBuckets != static_cast<size_t>(p.PieceCount() - p.PiecesComplete())) {
    return ::testing::AssertionFailure() << inBuckets << " pieces in buckets, " << p.PiecesComplete() << " complete";
  }
  return ::testing::AssertionSuccess();
}

auto Everything = [](int32_t) { return true; };

// The name becomes the suffix of the gtest case, so it must be unique in the table and hold only
// letters, digits and underscores.
struct Scenario {
  const char* name;
  std::function<void()> run;
};

class PiecePickerRules : public ::testing::TestWithParam<Scenario> {
 protected:
  // Reseeding the shared generator before each scenario keeps its outcome independent of the
  // scenarios that ran earlier.
  void SetUp() override { DownloaderRandom::Instance().Seed(20261219); }
};

TEST_P(PiecePickerRules, Hold) { GetParam().run(); }

// Only builds the table, at test registration; each lambda runs later, from the test body and
// after SetUp has seeded.
std::vector<Scenario> Scenarios() {
  return {
      {"ScrambledOrderBeforeTheCutoffEvenWhenRarerExist",
       [] {
         PiecePicker p(10, 4);
         for (int32_t i = 0; i < 10; ++i) {
           // Piece i gets i + 1 haves, so rarest first would answer 0 whatever the scrambled order
           // is.
           for (int32_t k = 0; k <= i; ++k) p.GotHave(i);  // piece 0 the rarest
         }
         const auto& order = p.Scrambled();
         EXPECT_EQ(std::set<int32_t>(order.begin(), order.end()).size(), 10u);
         EXPECT_EQ(p.Next(Everything, false), order[0]);
         const int32_t skip = order[0];
         EXPECT_EQ(p.Next([&](int32_t i) { return i != skip; }, false), order[1]);
         EXPECT_EQ(p.Next([](int32_t) { return false; }, false), -1);
         // The priority list is not consulted in this phase.
         p.AddPriority(order[9]);
         // order[9] is now on the flushed list, yet the answer below stays order[0].
         p.FlushPriority();
         EXPECT_EQ(p.Next(Everything, false), order[0]);
       }},
      {"TwoStartedPiecesWithTheLowestCountShareTheChoice",
       [] {
         PiecePicker p(8, 0);
         // Pieces 2 and 5 end with count 1 and piece 6 with count 2. Cutoff 0 rules out the
         // scrambled phase from the start.
         for (int32_t i : {2, 5, 6, 6}) p.GotHave(i);
         p.Requested(2, false);
         p.Requested(5, false);
         p.Requested(6, false);  // count 2: never chosen while 2 and 5 are wanted
         std::map<int32_t, int> seen;
         // An even split gives about 1000 each with a standard deviation near 22, so the bound of
         // 850 leaves ample room for chance.
         for (int n = 0; n < 2000; ++n) ++seen[p.Next(Everything, false)];
         // Has to come before the two lookups below, as operator[] would insert a missing piece
         // and raise the size.
         EXPECT_EQ(seen.size(), 2u);
         EXPECT_GT(seen[2], 850);
         EXPECT_GT(seen[5], 850);
       }},
      {"RejectedStartedPiecesFallThroughToTheLaterRules",
       [] {
         PiecePicker p(6, 0);
         p.GotHave(1);
         p.GotHave(4);
         p.GotHave(4);
         p.Requested(4, false);
         // Piece 1 is rarer, with count 1 against 2, but a started piece goes first.
         EXPECT_EQ(p.Next(Everything, false), 4);
         EXPECT_EQ(p.Next([](int32_t i) { return i != 4; }, false), 1);  // rarest first
       }},
      {"SeedStartedListServesPeersThatHaveEverything",
       [] {
         PiecePicker p(6, 0);
         for (int32_t i = 0; i < 6; ++i) p.GotHave(i);
         p.Requested(3, false);
         p.Requested(5, true);
         // With the flag set only the seed-started list is looked at, so 3 can't be chosen
         // although its count equals that of 5.
         EXPECT_EQ(p.Next(Everything, true), 5);
         EXPECT_EQ(p.Next(Everything, false) == 3 || p.Next(Everything, false) == 5, true);
         EXPECT_EQ(p.Started(), (std::vector<int32_t>{3, 5}));
         EXPECT_EQ(p.SeedStarted(), (std::vector<int32_t>{5}));
         p.Requested(5, true);
         EXPECT_EQ(p.SeedStarted(), (std::vector<int32_t>{5}));
         // Completion has to take the piece off both lists, or Next could offer it again.
         p.Complete(5);
         EXPECT_EQ(p.Started(), (std::vector<int32_t>{3}));
         EXPECT_TRUE(p.SeedStarted().empty());
       }},
      {"PiecesNoPeerHasAreNeverRarestFirst",
       [] {
         PiecePicker p(5, 0);
         EXPECT_EQ(p.Next(Everything, false), -1);
         p.GotHave(3);
         p.GotHave(2);
         p.GotHave(2);
         EXPECT_EQ(p.Next(Everything, false), 3);
         // Count 1 drops to 0, which takes 3 out of the choice and leaves 2 with its count of 2.
         p.LostHave(3);
         EXPECT_EQ(p.Next(Everything, false), 2);
       }},
      {"RejectedPriorityListIsSkippedUntilNewPiecesAreFlushed",
       [] {
         PiecePicker p(6, 0);
         for (int32_t i = 0; i < 6; ++i) p.GotHave(i);
         p.GotHave(4);
         // An empty list has nothing to offer, so the flag starts out set.
         EXPECT_TRUE(p.PriorityExhausted());
         p.AddPriority(4);
         p.FlushPriority();
         EXPECT_FALSE(p.PriorityExhausted());
         EXPECT_EQ(p.Next(Everything, false), 4);  // though 4 is the most common
         // The peer rejects the only listed piece. That sets the flag, and the answer comes from
         // rarest first.
         EXPECT_NE(p.Next([](int32_t i) { return i != 4; }, false), 4);
         EXPECT_TRUE(p.PriorityExhausted());
         // Piece 4 has count 2 and the others 1, so only the priority list could have produced it.
         EXPECT_NE(p.Next(Everything, false), 4);  // skipped now
         p.FlushPriority();                        // nothing pending
         EXPECT_TRUE(p.PriorityExhausted());
         p.AddPriority(4);  // already listed: the flush still clears the flag
         p.FlushPriority();
         EXPECT_EQ(p.PriorityList(), (std::vector<int32_t>{4}));
         EXPECT_EQ(p.Next(Everything, false), 4);
       }},
      {"PriorityQueuedTwiceOnceAndNewestFirstPerFlush",
       [] {
         PiecePicker p(10, 0);
         p.AddPriority(5);
         p.AddPriority(5);
         EXPECT_EQ(p.PendingPriority(), (std::vector<int32_t>{5}));
         p.AddPriority(1);
         p.AddPriority(2);
         // The flush walks the pending pieces backwards: 5, 1, 2 becomes 2, 1, 5.
         p.FlushPriority();
         EXPECT_EQ(p.PriorityList(), (std::vector<int32_t>{2, 1, 5}));
         EXPECT_TRUE(p.PendingPriority().empty());
         p.AddPriority(2);
         p.AddPriority(7);
         // Pieces from an earlier flush keep their places. Walking back over 2, 7 appends 7 and
         // finds 2 already listed.
         p.FlushPriority();
         EXPECT_EQ(p.PriorityList(), (std::vector<int32_t>{2, 1, 5, 7}));
       }},
      {"CompletePriorityPiecesAreNotAnswered",
       [] {
         PiecePicker p(4, 0);
         for (int32_t i = 0; i < 4; ++i) p.GotHave(i);
         p.AddPriority(2);
         p.AddPriority(3);
         // The list is now 3, 2, so completing 3 makes its first entry unusable and the scan has
         // to go on to 2.
         p.FlushPriority();
         p.Complete(3);
         EXPECT_EQ(p.Next(Everything, false), 2);
       }},
      {"GotHaveThenLostHaveKeepsTheCount",
       [] {
         PiecePicker p(50, 0);
         // Fifty haves over seven pieces give piece 0 a count of 8, pieces 1 to 6 a count of 7 and
         // the rest 0.
         for (int32_t i = 0; i < 50; ++i) p.GotHave(i % 7);
         const int32_t before = p.PeerCount(3);
         p.GotHave(3);
         EXPECT_EQ(p.PeerCount(3), before + 1);
         p.LostHave(3);
         EXPECT_EQ(p.PeerCount(3), before);
         p.LostHave(40);  // count 0 stays 0
         EXPECT_EQ(p.PeerCount(40), 0);
         EXPECT_TRUE(Consistent(p));
       }},
      {"CompleteCountsOnceAndAmICompleteAtTheLastFirstCompletion",
       [] {
         // The cutoff exceeds the piece count, so this picker stays in the scrambled phase even
         // with all three pieces complete.
         PiecePicker p(3, 4);
         p.Complete(1);
         p.Complete(1);
         EXPECT_EQ(p.PiecesComplete(), 1);
         EXPECT_EQ(p.PeerCount(1), -1);
         p.Complete(0);
         EXPECT_FALSE(p.AmIComplete());
         p.Complete(2);
         EXPECT_TRUE(p.AmIComplete());
         EXPECT_TRUE(Consistent(p));
         EXPECT_EQ(p.Next(Everything, false), -1);  // scrambled phase: all complete
       }},
      {"UncompletePutsThePieceAboveEveryOther",
       [] {
         PiecePicker p(5, 0);
         p.GotHave(0);
         p.GotHave(0);
         p.GotHave(1);
         p.Complete(3);
         // The highest count so far is 2, so the returning piece opens bucket 3 and is alone
         // there.
         p.Uncomplete(3);
         EXPECT_EQ(p.PiecesComplete(), 0);
         EXPECT_EQ(p.PeerCount(3), 3);
         EXPECT_EQ(p.Buckets().back(), (std::vector<int32_t>{3}));
         p.Uncomplete(3);  // not complete: ignored
         EXPECT_EQ(p.PeerCount(3), 3);
         EXPECT_TRUE(Consistent(p));
       }},
      {"BumpMakesThePieceTheLastChoiceAmongItsEquals",
       [] {
         PiecePicker p(5, 0);
         for (int32_t i = 0; i < 5; ++i) p.GotHave(i);
         // A copy, since Bump reorders the bucket itself. With a, b, c, d, e the bump of b must
         // give a, c, d, e, b.
         const std::vector<int32_t> before = p.Buckets()[1];
         p.Bump(before[1]);
         std::vector<int32_t> expected = before;
         expected.erase(expected.begin() + 1);
         expected.push_back(before[1]);
         EXPECT_EQ(p.Buckets()[1], expected);
         EXPECT_TRUE(Consistent(p));
         EXPECT_EQ(p.Next(Everything, false), expected[0]);
       }},
      {"IndexesOutsideTheDownloadAreIgnored",
       [] {
         PiecePicker p(4, 0);
         // Covers just below the range, the first index past its end, one far beyond and the
         // lowest int32_t.
         for (int32_t bad : {-1, 4, 100, INT32_MIN}) {
           p.GotHave(bad);
           p.LostHave(bad);
           p.Requested(bad, true);
           p.Complete(bad);
           p.Uncomplete(bad);
           p.Bump(bad);
           p.AddPriority(bad);
         }
         p.FlushPriority();
         EXPECT_TRUE(p.Started().empty());
         EXPECT_TRUE(p.PriorityList().empty());
         EXPECT_EQ(p.PiecesComplete(), 0);
         // Only the bucket for count 0 exists, so no ignored GotHave opened another.
         EXPECT_EQ(p.Buckets().size(), 1u);
         EXPECT_TRUE(Consistent(p));
       }},
      {"EmptyDownload",
       [] {
         PiecePicker p(0, 4);
         // Zero complete of zero pieces already counts as complete.
         EXPECT_TRUE(p.AmIComplete());
         EXPECT_EQ(p.Next(Everything, false), -1);
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, PiecePickerRules, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// --- Random operations against a model -----------------------------------------------------------

struct Model {
  explicit Model(int32_t n, int32_t cutoff) : count(static_cast<size_t>(n), 0), pieces(n), cutoff(cutoff) {}
  std::vector<int32_t> count;  // -1 complete
  int32_t pieces;
  int32_t cutoff;
  int32_t complete = 0;
  // One more than the highest count reached. It never shrinks: LostHave lowers a count but leaves
  // the emptied bucket in place.
  size_t buckets = 1;
  // Compared element by element with the picker's lists, so the order of insertion matters as well
  // as the contents.
  std::vector<int32_t> started, seedStarted, priority, pending;
  bool exhausted = true;

  bool Valid(int32_t i) const { return i >= 0 && i < pieces; }
  // Indexes without a range check, so callers test Valid first.
  bool Done(int32_t i) const { return count[static_cast<size_t>(i)] < 0; }
  static void AddOnce(std::vector<int32_t>& list, int32_t i) {
    if (std::find(list.begin(), list.end(), i) == list.end()) list.push_back(i);
  }
  void GotHave(int32_t i) {
    if (!Valid(i) || Done(i)) return;
    // A piece in the last bucket needs a new one above it: with one bucket and count 0, the result
    // is two buckets and count 1.
    if (count[static_cast<size_t>(i)] == static_cast<int32_t>(buckets) - 1) ++buckets;
    ++count[static_cast<size_t>(i)];
  }
};

struct RunCase {
  uint32_t seed;
  int32_t pieces;
  int32_t cutoff;
  int operations;
};

class PiecePickerModel : public ::testing::TestWithParam<RunCase> {};

// Applies each random operation to the picker and the model, then compares their whole visible
// state, so a divergence is reported at the step that caused it. For Next, the model works out
// which rule applies and which answers that rule permits.
TEST_P(PiecePickerModel, AgreesAfterEveryOperation) {
  const RunCase& rc = GetParam();
  // Both generators are seeded from the case, the shared one before the picker exists, so a
  // failing run can be repeated. The operations draw from their own generator and don't disturb
  // the shared one.
  DownloaderRandom::Instance().Seed(rc.seed);
  std::mt19937 ops(rc.seed * 7919u);
  PiecePicker p(rc.pieces, rc.cutoff);
  Model m(rc.pieces, rc.cutoff);
  // The model can't predict the shuffle, so it adopts the picker's order once that has been
  // checked to be a permutation of all indexes.
  const std::vector<int32_t> scrambled = p.Scrambled();
  std::vector<int32_t> sorted = scrambled;
  std::sort(sorted.begin(), sorted.end());
  for (int32_t i = 0; i < rc.pieces; ++i) ASSERT_EQ(sorted[static_cast<size_t>(i)], i);

  auto index = [&]() -> int32_t {
    // Two draws in a hundred leave the range, on either side, so every operation that takes an
    // index also meets invalid ones.
    const uint32_t r = ops() % 100;
    if (r == 0) return -1;
    if (r == 1) return rc.pieces + static_cast<int32_t>(ops() % 3);
    return static_cast<int32_t>(ops() % static_cast<uint32_t>(rc.pieces));
  };
  std::map<std::string, int> answered;
  for (int step = 0; step < rc.operations; ++step) {
    const uint32_t op = ops() % 100;
    const int32_t i = index();
    std::string what;
    if (op < 30) {
      what = "GotHave";
      p.GotHave(i);
      m.GotHave(i);
    } else if (op < 48) {
      what = "LostHave";
      p.LostHave(i);
      // A count of 0 stays 0, because going lower would turn it into the mark for a complete
      // piece.
      if (m.Valid(i) && !m.Done(i) && m.count[static_cast<size_t>(i)] > 0) --m.count[static_cast<size_t>(i)];
    } else if (op < 58) {
      what = "Requested";
      const bool seed = ops() % 3 == 0;
      p.Requested(i, seed);
      if (m.Valid(i) && !m.Done(i)) {
        Model::AddOnce(m.started, i);
        if (seed) Model::AddOnce(m.seedStarted, i);
      }
    } else if (op < 65) {
      what = "Complete";
      p.Complete(i);
      if (m.Valid(i) && !m.Done(i)) {
        // The priority and pending lists keep the piece; the scan in Next passes over complete
        // entries instead.
        m.count[static_cast<size_t>(i)] = -1;
        ++m.complete;
        std::erase(m.started, i);
        std::erase(m.seedStarted, i);
      }
    } else if (op < 68) {
      what = "Uncomplete";
      p.Uncomplete(i);
      if (m.Valid(i) && m.Done(i)) {
        // Taking the highest existing count first makes GotHave open a new bucket: with three
        // buckets the count becomes 2, then 3. It also lifts the -1, without which GotHave would
        // ignore the piece.
        m.count[static_cast<size_t>(i)] = static_cast<int32_t>(m.buckets) - 1;
        m.GotHave(i);
        --m.complete;
      }
    } else if (op < 72) {
      what = "Bump";
      const bool applies = m.Valid(i) && !m.Done(i);
      std::vector<int32_t> expected;
      if (applies) {
        // The model keeps no order within a bucket, so the expected order is derived from the
        // picker's own bucket before the call.
        expected = p.Buckets()[static_cast<size_t>(m.count[static_cast<size_t>(i)])];
        std::erase(expected, i);
        expected.push_back(i);
      }
      p.Bump(i);
      if (applies) {
        ASSERT_EQ(p.Buckets()[static_cast<size_t>(m.count[static_cast<size_t>(i)])], expected);
      }
    } else if (op < 80) {
      what = "AddPriority";
      p.AddPriority(i);
      // Complete pieces may be queued too; only the range is checked.
      if (m.Valid(i)) Model::AddOnce(m.pending, i);
    } else if (op < 83) {
      what = "FlushPriority";
      p.FlushPriority();
      if (!m.pending.empty()) {
        for (auto it = m.pending.rbegin(); it != m.pending.rend(); ++it) Model::AddOnce(m.priority, *it);
        m.pending.clear();
        // Cleared by any nonempty flush, even one that adds nothing new to the list.
        m.exhausted = false;
      }
    } else {
      what = "Next";
      // A random peer: each piece wanted with the same chance.
      const uint32_t density = 1 + ops() % 100;
      std::vector<uint8_t> wants(static_cast<size_t>(rc.pieces));
      for (auto& w : wants) w = ops() % 100 < density;
      auto wanted = [&](int32_t piece) { return wants[static_cast<size_t>(piece)] != 0; };
      const bool seed = ops() % 4 == 0;
      // Copied before the call, so the expected answer rests on the state Next started from.
      const auto bucketsBefore = p.Buckets();
      const int32_t got = p.Next(wanted, seed);

      // What the rule in force allows.
      std::vector<int32_t> best;
      int32_t bestCount = 0x40000000;
      // Collects all wanted started pieces sharing the lowest count: counts 3, 1, 1 leave the last
      // two in best. Pieces with count 0 qualify here, unlike under rarest first.
      for (int32_t s : seed ? m.seedStarted : m.started) {
        if (!wanted(s)) continue;
        const int32_t c = m.count[static_cast<size_t>(s)];
        if (c < bestCount) {
          best.clear();
          bestCount = c;
        }
        if (c == bestCount) best.push_back(s);
      }
      std::string rule;
      int32_t expect = -1;
      if (!best.empty()) {
        rule = "started";
        // Ties are broken at random, so any member of best is accepted.
        ASSERT_TRUE(std::find(best.begin(), best.end(), got) != best.end()) << "step " << step << " got " << got;
      } else if (m.complete < m.cutoff) {
        rule = "scrambled";
        // If nothing matches, the expected answer stays -1; this phase doesn't fall through to the
        // priority or rarest rules.
        for (int32_t s : scrambled) {
          if (!m.Done(s) && wanted(s)) {
            expect = s;
            break;
          }
        }
        ASSERT_EQ(got, expect) << "step " << step;
      } else {
        bool found = false;
        if (!m.exhausted) {
          for (int32_t s : m.priority) {
            if (!m.Done(s) && wanted(s)) {
              expect = s;
              found = true;
              rule = "priority";
              break;
            }
          }
          // Recorded in the model as well, since the flag is compared after the step and later
          // calls skip the list until a flush.
          if (!found) m.exhausted = true;
        }
        if (!found) {
          rule = "rarest";
          // Starts at 1 because no peer has the pieces in bucket 0. Within a bucket the earliest
          // wanted piece wins, which is the order Bump changes.
          for (size_t b = 1; b < bucketsBefore.size() && expect < 0; ++b) {
            for (int32_t s : bucketsBefore[b]) {
              if (wanted(s)) {
                expect = s;
                break;
              }
            }
          }
          // The lowest count among wanted pieces some peer has.
          int32_t lowest = 0x40000000;
          // Finds the lowest count from the model alone, as a check on the answer read from the
          // picker's buckets.
          for (int32_t s = 0; s < rc.pieces; ++s) {
            const int32_t c = m.count[static_cast<size_t>(s)];
            if (c >= 1 && wanted(s)) lowest = std::min(lowest, c);
          }
          if (expect >= 0) {
            ASSERT_EQ(m.count[static_cast<size_t>(expect)], lowest) << "step " << step;
          }
        }
        ASSERT_EQ(got, expect) << "step " << step << " by the " << rule << " rule";
      }
      // Calls that found no piece are tallied under a separate key, so they don't satisfy the
      // final check that each rule gave an answer.
      ++answered[rule + (got < 0 ? " none" : "")];
    }
    // Adds the operation's name to any failure reported in the rest of this step.
    SCOPED_TRACE(what);
    ASSERT_EQ(p.PiecesComplete(), m.complete) << "step " << step;
    ASSERT_EQ(p.Buckets().size(), m.buckets) << "step " << step;
    ASSERT_EQ(p.Started(), m.started) << "step " << step;
    ASSERT_EQ(p.SeedStarted(), m.seedStarted) << "step " << step;
    ASSERT_EQ(p.PriorityList(), m.priority) << "step " << step;
    ASSERT_EQ(p.PendingPriority(), m.pending) << "step " << step;
    ASSERT_EQ(p.PriorityExhausted(), m.exhausted) << "step " << step;
    for (int32_t s = 0; s < rc.pieces; ++s) ASSERT_EQ(p.PeerCount(s), m.count[static_cast<size_t>(s)]) << s;
    ASSERT_TRUE(Consistent(p)) << "step " << step;
    ASSERT_EQ(p.AmIComplete(), m.complete == rc.pieces);
  }
  // Every rule had its turn.
  for (const char* rule : {"started", "scrambled", "priority", "rarest"}) {
    EXPECT_GT(answered[rule], 0) << rule;
  }
}

// Complete is drawn 7 times in 100 and Uncomplete 3, which balances near 70 percent complete. For
// 64 pieces that is about 45, so cutoff 44 keeps crossing between phases, while cutoff 4 is soon
// passed and 120 of 300 lies well below the balance.
INSTANTIATE_TEST_SUITE_P(Runs, PiecePickerModel,
                         ::testing::Values(RunCase{1, 64, 4, 40000}, RunCase{2, 64, 44, 40000},
                                           RunCase{3, 300, 120, 20000}),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                           return "Seed" + std::to_string(info.param.seed) + "Pieces" +
                                  std::to_string(info.param.pieces) + "Cutoff" + std::to_string(info.param.cutoff);
                         });

}  // namespace
