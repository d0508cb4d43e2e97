/*
 * Checks the error record chain and its per-thread context. A parameterised table pushes errors
 * through Report on the current thread and then compares chain length, depths, category search and
 * open-failure lookup with the expected values. Other tests call ErrorRecord::Push directly and
 * free the chains themselves, or hand them to SetChain, which takes them over. The last test runs
 * several threads to show that their contexts stay apart. Recording is a process-wide switch and
 * the chain outlives a test, so the table's fixture resets both.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/Thread.h"

using namespace Corvane;

namespace {

struct Push {
  int32_t code;
  int32_t category;
  const char* message;
};

struct ChainCase {
  const char* name;
  std::vector<Push> pushes;
  int switchOffAfter;  // pushes after this many are made with recording off; -1 = never
  size_t records;
  int32_t headDepth;
  // With records kept this is headDepth - records + 1, as in 39 - 16 + 1 = 24.
  int32_t tailDepth;
  int32_t visitCategory;
  // Number of records in visitCategory; zero also means that VisitCategory must return false.
  size_t visited;
  bool openFailure;
};
// Test logs show the case by its name, not as bytes.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

std::vector<Push> Repeat(int n, int32_t code, int32_t category) {
  std::vector<Push> v;
  for (int i = 0; i < n; ++i) v.push_back({code, category, "m"});
  return v;
}

std::vector<Push> Concat(std::vector<Push> a, const std::vector<Push>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

size_t Length(const ErrorRecord* r) {
  size_t n = 0;
  for (; r; r = r->next) ++n;
  return n;
}

const ErrorRecord* Tail(const ErrorRecord* r) {
  while (r && r->next) r = r->next;
  return r;
}

class ErrorChainTable : public ::testing::TestWithParam<ChainCase> {
 protected:
  // The context belongs to the thread and not to the test, so a chain left by an earlier test
  // would still be here.
  void SetUp() override { ErrorContext::SetChain(nullptr); }
  void TearDown() override {
    // The switch affects all threads, so a case that turned it off would silence later tests.
    ErrorContext::SetRecordingEnabled(true);
    ErrorContext::SetChain(nullptr);
  }
};

TEST_P(ErrorChainTable, ChainAfterPushes) {
  const ChainCase& c = GetParam();
  ErrorRecord* firstHead = nullptr;
  for (size_t i = 0; i < c.pushes.size(); ++i) {
    // Runs before push i, so a value of 2 records pushes 0 and 1 and drops the rest.
    if (c.switchOffAfter >= 0 && static_cast<int>(i) == c.switchOffAfter) ErrorContext::SetRecordingEnabled(false);
    ErrorContext::SetLastError(static_cast<uint32_t>(c.pushes[i].code));
    ErrorContext::Report(c.pushes[i].message, c.pushes[i].code, c.pushes[i].category);
    // Stays null until something is recorded. With recording off from the start, the check below
    // compares null with null.
    if (!firstHead) firstHead = ErrorContext::GetChain();
    // The head stays where it was once the chain exists.
    EXPECT_EQ(ErrorContext::GetChain(), firstHead);
    // The last-error word is written with recording on or off.
    EXPECT_EQ(ErrorContext::GetLastError(), static_cast<uint32_t>(c.pushes[i].code));
  }
  ErrorRecord* head = ErrorContext::GetChain();
  // Fatal, because the depth checks below read through head.
  ASSERT_EQ(Length(head), c.records);
  EXPECT_LE(Length(head), static_cast<size_t>(kErrorChainMax));
  if (c.records) {
    EXPECT_EQ(head->depth, c.headDepth);
    EXPECT_EQ(Tail(head)->depth, c.tailDepth);
    // Depths count down by one along the chain.
    for (const ErrorRecord* r = head; r->next; r = r->next) EXPECT_EQ(r->next->depth, r->depth - 1);
  }
  std::vector<ErrorRecord*> list;
  EXPECT_EQ(ErrorRecord::VisitCategory(head, c.visitCategory, list), c.visited > 0);
  EXPECT_EQ(list.size(), c.visited);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]->category, c.visitCategory);
    if (i) {
      EXPECT_LT(list[i]->depth, list[i - 1]->depth);  // newest first
    }
  }
  EXPECT_EQ(ErrorRecord::ChainHasOpenFailure(head), c.openFailure);
  EXPECT_EQ(ErrorRecord::ChainHasOpenFailureAlt(head), c.openFailure);
}

// Forty pushes get depths 0 to 39, and the newest 16 are 24 to 39. In OpenFailureDroppedWithOldest
// the open failure is the first of 17 pushes, so it has left the chain and the lookup must say no.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorChainTable,
    ::testing::Values(
        ChainCase{"Empty", {}, -1, 0, 0, 0, 21, 0, false},
        ChainCase{"OnePush", {{4, 1, "open"}}, -1, 1, 0, 0, 1, 1, true},
        ChainCase{"SixteenKeepsAll", Repeat(16, 5, 20), -1, 16, 15, 0, 20, 16, false},
        ChainCase{"SeventeenDropsOldest", Repeat(17, 5, 20), -1, 16, 16, 1, 20, 16, false},
        ChainCase{"FortyKeepsNewestSixteen", Repeat(40, 5, 21), -1, 16, 39, 24, 21, 16, false},
        ChainCase{"OpenFailureOfArchiveDoesNotCount", {{4, 4, "archive"}}, -1, 1, 0, 0, 4, 1, false},
        ChainCase{"OpenFailureDroppedWithOldest", Concat({{4, 1, "open"}}, Repeat(16, 6, 21)), -1, 16, 16, 1, 21, 16,
                  false},
        ChainCase{
            "MixedCategoriesVisit", {{5, 21, "a"}, {6, 20, "b"}, {7, 21, "c"}, {4, 1, "d"}}, -1, 4, 3, 0, 21, 2, true},
        ChainCase{"SwitchOffKeepsChain", Repeat(5, 5, 21), 2, 2, 1, 0, 21, 2, false},
        ChainCase{"SwitchOffFromStart", Repeat(3, 4, 1), 0, 0, 0, 0, 1, 0, false}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

TEST(ErrorRecord, FullTextAccumulatesNewestFirst) {
  // No context is involved here, so the test owns the chain and frees it.
  ErrorRecord* chain = ErrorRecord::Push(nullptr, 4, "first", 1);
  ASSERT_NE(chain, nullptr);
  EXPECT_STREQ(chain->fullText, "[0] err=4 text=first\n");
  // A null message is stored as an empty string, not as null.
  ErrorRecord* head = ErrorRecord::Push(chain, 5, nullptr, 20);
  EXPECT_EQ(head, chain);
  EXPECT_STREQ(head->fullText, "[1] err=5 text=\n[0] err=4 text=first\n");
  EXPECT_STREQ(head->message, "");
  EXPECT_STREQ(head->next->message, "first");
  EXPECT_EQ(head->next->next, nullptr);
  ErrorRecord::FreeChain(head);
  ErrorRecord::FreeChain(nullptr);
  // A message is text, never a format.
  ErrorRecord* pct = ErrorRecord::Push(nullptr, 1, "50% done %s %n", 4);
  EXPECT_STREQ(pct->fullText, "[0] err=1 text=50% done %s %n\n");
  ErrorRecord::FreeChain(pct);
}

TEST(ErrorRecord, FullTextIsBoundedAt4095) {
  // Two such messages already pass the limit, so from the second push on the text is cut.
  std::string big(3000, 'x');
  ErrorRecord* head = nullptr;
  for (int i = 0; i < 20; ++i) {
    ErrorRecord* r = ErrorRecord::Push(head, i, big.c_str(), 20);
    head = r;
    EXPECT_LE(strlen(head->fullText), 4095u);
  }
  // The newest entry is at the front and survives the cut; the full 4095 characters leave one byte
  // for the terminator.
  EXPECT_EQ(strncmp(head->fullText, "[19] err=19 text=xxx", 20), 0);
  EXPECT_EQ(strlen(head->fullText), 4095u);
  ErrorRecord::FreeChain(head);
}

TEST(ErrorContext, SetChainWithCurrentHeadKeepsIt) {
  ErrorContext::SetChain(nullptr);
  ErrorContext::Report("a", 8, 1);
  ErrorRecord* head = ErrorContext::GetChain();
  ErrorContext::SetChain(head);
  ASSERT_EQ(ErrorContext::GetChain(), head);
  EXPECT_STREQ(head->message, "a");  // still valid, not freed
  // Built outside the context; SetChain then takes it over, so it is not freed here directly.
  ErrorRecord* other = ErrorRecord::Push(nullptr, 9, "b", 4);
  ErrorContext::SetChain(other);  // frees the old chain (ASan would see a leak otherwise)
  EXPECT_EQ(ErrorContext::GetChain(), other);
  ErrorContext::SetChain(nullptr);
}

TEST(ErrorContextThreads, EachThreadHasItsOwnContextFreedAtExit) {
  ErrorContext::SetChain(nullptr);
  ErrorContext::SetLastError(0);
  // 30 pushes end at depth 29 with 16 records left. The bases differ per thread, so a shared
  // last-error word would show up as a wrong value.
  auto body = [](int base) {
    for (int i = 0; i < 30; ++i) {
      ErrorContext::SetLastError(static_cast<uint32_t>(base + i));
      ErrorContext::Report("worker", base + i, 21);
    }
    EXPECT_EQ(ErrorContext::GetLastError(), static_cast<uint32_t>(base + 29));
    EXPECT_EQ(ErrorContext::GetChain()->depth, 29);
    EXPECT_EQ(Length(ErrorContext::GetChain()), 16u);
  };
  // Plain std::thread threads, beside those made by Thread::Create below: the context has to work
  // for both kinds.
  std::vector<std::thread> foreign;
  for (int t = 0; t < 4; ++t) foreign.emplace_back(body, t * 100);
  ThreadRecord* own[4];
  // The threads get pointers into args, which is valid because they are joined before it goes out
  // of scope.
  struct Arg {
    int base;
  } args[4] = {{1000}, {2000}, {3000}, {4000}};
  for (int t = 0; t < 4; ++t) {
    ASSERT_TRUE(Thread::Create(
        [](void* p) -> uint32_t {
          int base = static_cast<Arg*>(p)->base;
          for (int i = 0; i < 20; ++i) ErrorContext::Report("own", base + i, 20);
          // The chain is gone once the thread ends, so its length is handed out as the thread's
          // result.
          return Length(ErrorContext::GetChain());
        },
        &args[t], &own[t], "error worker"));
  }
  for (auto& t : foreign) t.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_TRUE(Thread::Join(own[t]));
    // Read after the join, when the result is final, and before Release gives up the record.
    EXPECT_EQ(own[t]->result.load(), 16u);
    Thread::Release(own[t]);
  }
  // Nothing leaked into this thread; LSan checks that the others were freed.
  EXPECT_EQ(ErrorContext::GetChain(), nullptr);
  EXPECT_EQ(ErrorContext::GetLastError(), 0u);
}

}  // namespace
