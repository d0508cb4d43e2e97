#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Engine/StringPrintf.h"

namespace {

using S = InstallerStatus;

S Make(int32_t severity, const std::string& text) {
  switch (severity) {
    case S::kSuccess:
      return S::Success();
    case S::kMessage:
      return S::Message(text);
    case S::kWarning:
      return S::Warning(text);
    case S::kError:
      return S::Error(text);
    default:
      return S::Cancel(text);
  }
}

TEST(InstallerStatus, NamedConstructorsLogNamesAndIsError) {
  struct Row {
    S status;
    int32_t severity;
    const char* logName;
    bool isError;
  };
  const Row rows[] = {
      {S(), S::kSuccess, "SUCCESS", false},
      {S::Success(), S::kSuccess, "SUCCESS", false},
      {S::Message("m"), S::kMessage, "MESSAGE", false},
      {S::Warning("w"), S::kWarning, "WARNING", false},
      {S::Error("e"), S::kError, "  ERROR", true},
      {S::ErrorText("e"), S::kError, "  ERROR", true},
      {S::ErrorText(nullptr), S::kError, "  ERROR", true},
      {S::Cancel("c"), S::kCancel, " CANCEL", true},
      {S::CancelText("c"), S::kCancel, " CANCEL", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.logName);
    EXPECT_EQ(r.status.GetSeverity(), r.severity);
    EXPECT_STREQ(r.status.LogName(), r.logName);
    EXPECT_EQ(std::string(r.status.LogName()).size(), 7u);
    EXPECT_EQ(r.status.IsError(), r.isError);
  }
  EXPECT_TRUE(S().GetMessage().empty());
  EXPECT_TRUE(S::ErrorText(nullptr).GetMessage().empty());
}

// Every pair of severities: the later record wins when it is at least as bad.
TEST(InstallerStatus, MergeTableOfEverySeverityPair) {
  for (int32_t a = 0; a < S::kSeverityCount; ++a) {
    for (int32_t b = 0; b < S::kSeverityCount; ++b) {
      S merged = Make(a, "first");
      merged.Merge(Make(b, "second"));
      const bool replaced = b >= a;
      SCOPED_TRACE(testing::Message() << a << " then " << b);
      EXPECT_EQ(merged.GetSeverity(), replaced ? b : a);
      EXPECT_EQ(merged, replaced ? Make(b, "second") : Make(a, "first"));
    }
  }
}

TEST(InstallerStatus, MergedListYieldsTheLastOfTheWorst) {
  struct Case {
    std::vector<S> list;
    S expected;
  };
  const Case cases[] = {
      {{S::Warning("a"), S::Warning("b")}, S::Warning("b")},
      {{S::Error("e"), S::Warning("w")}, S::Error("e")},
      {{S::Message("m1"), S::Error("e1"), S::Message("m2"), S::Error("e2"), S::Warning("w")}, S::Error("e2")},
      {{S::Cancel("c"), S::Error("e")}, S::Cancel("c")},
      {{}, S()},
  };
  for (const Case& c : cases) {
    S result;
    for (const S& s : c.list) result.Merge(s);
    EXPECT_EQ(result, c.expected);
  }
}

TEST(InstallerStatus, MergeByMoveKeepsTheRule) {
  S result = S::Error("kept");
  S weaker = S::Warning("dropped");
  result.Merge(std::move(weaker));
  EXPECT_EQ(result, S::Error("kept"));
  result.Merge(S::Cancel("stop"));
  EXPECT_EQ(result, S::Cancel("stop"));
}

TEST(InstallerStatus, CopiesAreIndependentValues) {
  S a = S::Warning("one");
  S b = a;
  b.Merge(S::Error("two"));
  EXPECT_EQ(a, S::Warning("one"));
  EXPECT_EQ(b, S::Error("two"));
}

TEST(StringPrintf, CutsFiveThousandCharactersTo4095) {
  const std::string long5000(5000, 'x');
  EXPECT_EQ(StringPrintf("%s", long5000), std::string(4095, 'x'));
  EXPECT_EQ(StringPrintf(std::string(5000, 'y')), std::string(4095, 'y'));
  EXPECT_EQ(StringPrintf("%s", std::string(4095, 'z')).size(), 4095u);
}

TEST(InstallerStatusQueue, TryPopOnEmptyLeavesTheRecord) {
  InstallerStatusQueue queue;
  S out = S::Warning("untouched");
  EXPECT_FALSE(queue.TryPop(out));
  EXPECT_EQ(out, S::Warning("untouched"));
  queue.Push(S::Error("x"));
  EXPECT_TRUE(queue.TryPop(out));
  EXPECT_EQ(out, S::Error("x"));
  EXPECT_FALSE(queue.Pop());
}

// Eight producers and one consumer draining while they push: every record
// arrives exactly once, and each producer's records in its own order.
TEST(InstallerStatusQueueThreads, EightProducersOneConsumerLoseNothing) {
  constexpr int kProducers = 8;
  constexpr int kEach = 5000;
  InstallerStatusQueue queue;
  std::atomic<int> running{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) queue.Push(S::Warning(StringPrintf("%d/%d", p, i)));
      running.fetch_sub(1);
    });
  }
  std::vector<int> next(kProducers, 0);
  std::set<std::string> seen;
  int received = 0;
  S merged;
  for (;;) {
    const bool done = running.load() == 0;
    S item;
    bool any = false;
    while (queue.TryPop(item)) {
      any = true;
      int p = -1, i = -1;
      ASSERT_EQ(std::sscanf(item.GetMessage().c_str(), "%d/%d", &p, &i), 2);
      ASSERT_GE(p, 0);
      ASSERT_LT(p, kProducers);
      EXPECT_EQ(i, next[p]) << "producer " << p << " out of order";
      next[p] = i + 1;
      EXPECT_TRUE(seen.insert(item.GetMessage()).second);
      merged.Merge(item);
      ++received;
    }
    if (done && !any) break;
    if (!any) std::this_thread::yield();
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kEach);
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(merged.GetSeverity(), S::kWarning);
}

}  // namespace
