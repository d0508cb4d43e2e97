/*
 * Checks how ProgressStack maps fractions through nested ranges and when it reports to the bar.
 * The fixture registers a recording UI, so each report the stack sends lands in vectors the tests
 * can inspect. Expected values are built with the same 32-bit steps as the stack, which is why
 * many comparisons are exact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "Engine/ProgressStack.h"
#include "Engine/UiServices.h"

namespace {

// Keeps the three arguments of each report at the same index of three vectors, so one report can
// be checked as a whole.
class RecordingUi : public UiServices {
 public:
  void SetProgress(float fraction, float second, std::string_view caption) override {
    std::lock_guard<std::mutex> hold(lock);
    reports.push_back(fraction);
    seconds.push_back(second);
    captions.emplace_back(caption);
  }
  std::vector<float> Reports() {
    std::lock_guard<std::mutex> hold(lock);
    return reports;
  }
  std::mutex lock;
  std::vector<float> reports;
  std::vector<float> seconds;
  std::vector<std::string> captions;
};

class ProgressStackTest : public testing::Test {
 protected:
  void SetUp() override { RegisterUiServices(&ui_); }
  // ui_ dies with the fixture, so the registration must not outlast the test.
  void TearDown() override { RegisterUiServices(nullptr); }
  RecordingUi ui_;
  ProgressStack stack_;
};

// The sums as the stack forms them: 32-bit products, then 32-bit sums.
float Mapped(float start, float length, float fraction) {
  // The named float keeps the product a separate 32-bit step, matching the stack's own order of
  // rounding.
  const float product = length * fraction;
  return product + start;
}

TEST_F(ProgressStackTest, PushReportsTheStartAndUpdateTheMappedValuePlusAStep) {
  // Push itself reports: the range starts at 0.02, a move of more than 0.001 from 0, so 0.021 is
  // sent. Update(0.5) then maps to 0.02 + 0.48 = 0.5 and sends 0.501, while 0.5 is what the stack
  // remembers.
  stack_.Push(0.02f, 0.96f);
  stack_.Update(0.5f);
  const float value = Mapped(0.02f, 0.96f, 0.5f);
  ASSERT_EQ(ui_.reports.size(), 2u);
  EXPECT_EQ(ui_.reports[0], 0.02f + 0.001f);
  EXPECT_EQ(ui_.reports[1], value + 0.001f);
  EXPECT_NEAR(ui_.reports[1], 0.501f, 1e-6);
  EXPECT_EQ(stack_.GetLastReported(), value);
  EXPECT_EQ(ui_.seconds[1], 0.0f);
  EXPECT_EQ(ui_.captions[1], "");
}

TEST_F(ProgressStackTest, TheEndOfTheBottomRangeReportsExactlyOne) {
  // The added step would give 1.001; the cap brings it back to 1.
  stack_.Update(1.0f);
  ASSERT_EQ(ui_.reports.size(), 1u);
  EXPECT_EQ(ui_.reports[0], 1.0f);
  EXPECT_EQ(stack_.GetLastReported(), 1.0f);
}

TEST_F(ProgressStackTest, SmallMovesReportOnceTheirSumReachesAStep) {
  stack_.Update(0.0004f);
  stack_.Update(0.0008f);
  EXPECT_TRUE(ui_.reports.empty());
  // The two smaller updates left the last reported value at 0, so this move counts as 0.0012 and
  // passes the step.
  stack_.Update(0.0012f);
  ASSERT_EQ(ui_.reports.size(), 1u);
  EXPECT_EQ(ui_.reports[0], 0.0012f + 0.001f);
  // Measured from the value last reported, not from the value sent.
  stack_.Update(0.0012f + 0.0009f);
  EXPECT_EQ(ui_.reports.size(), 1u);
  // The move is 0.0011 from the remembered 0.0012. Measured from the 0.0022 sent to the bar it
  // would be about 0.0001 and stay silent.
  stack_.Update(0.0012f + 0.0011f);
  EXPECT_EQ(ui_.reports.size(), 2u);
}

TEST_F(ProgressStackTest, TheBarNeverMovesBackwardsUntilAReset) {
  stack_.Update(0.5f);
  stack_.Update(0.2f);
  // Ahead of 0.5, but by only 0.0005, so it is held back like the step backwards before it.
  stack_.Update(0.5005f);
  EXPECT_EQ(ui_.reports.size(), 1u);
  stack_.Reset();
  EXPECT_EQ(stack_.GetLastReported(), 0.0f);
  EXPECT_EQ(stack_.GetCursor(), 0.0f);
  EXPECT_EQ(stack_.GetDepth(), 1u);
  stack_.Update(0.2f);
  ASSERT_EQ(ui_.reports.size(), 2u);
  EXPECT_EQ(ui_.reports[1], 0.2f + 0.001f);
}

TEST_F(ProgressStackTest, NestedRangesMultiplyIn32Bits) {
  // The five phases of an install, an operation inside Execute, a write job
  // inside the operation.
  struct Case {
    float phaseStart, phaseLength, opStart, opLength, fraction;
  };
  // The sixth case ends just under the step: the operation starts at 0.97904 and is 0.00096 long,
  // so its end at 0.98 is not reported. The last has no length, so its update does not move at
  // all.
  const Case cases[] = {
      {0.0f, 0.01f, 0.0f, 1.0f, 1.0f},  {0.01f, 0.01f, 0.25f, 0.5f, 0.5f}, {0.02f, 0.96f, 0.1f, 0.3f, 0.7f},
      {0.98f, 0.01f, 0.0f, 1.0f, 0.5f}, {0.99f, 0.01f, 0.5f, 0.5f, 1.0f},  {0.02f, 0.96f, 0.999f, 0.001f, 1.0f},
      {0.02f, 0.96f, 0.0f, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    // A fresh stack for each case, so the last reported value starts from 0 again.
    ProgressStack stack;
    stack.Push(c.phaseStart, c.phaseLength);
    stack.Push(c.opStart, c.opLength);
    // Taken after both pushes, since they may report and move the remembered value themselves.
    const float before = stack.GetLastReported();
    stack.Update(c.fraction);
    const float opFrom = c.phaseStart + c.phaseLength * c.opStart;
    const float opLength = c.phaseLength * c.opLength;
    const float value = Mapped(opFrom, opLength, c.fraction);
    if (static_cast<double>(value - before) >= static_cast<double>(0.001f))
      EXPECT_EQ(stack.GetLastReported(), value) << c.phaseStart << " " << c.opStart << " " << c.fraction;
    else
      EXPECT_EQ(stack.GetLastReported(), before) << c.phaseStart << " " << c.opStart << " " << c.fraction;
    stack.Pop();
    stack.Pop();
    EXPECT_EQ(stack.GetDepth(), 1u);
  }
  // The fifth case maps to the very end, where the added step would pass 1 without the cap.
  for (float r : ui_.Reports()) EXPECT_LE(r, 1.0f);
}

TEST_F(ProgressStackTest, PopOnAnEmptyStackDoesNothing) {
  // The first Pop removes the bottom range that Reset put there, so the depth can reach 0.
  stack_.Pop();
  EXPECT_EQ(stack_.GetDepth(), 0u);
  stack_.Pop();
  EXPECT_EQ(stack_.GetDepth(), 0u);
  stack_.Update(0.5f);  // reads as the whole install
  ASSERT_EQ(ui_.reports.size(), 1u);
  EXPECT_EQ(ui_.reports[0], 0.501f);
}

TEST_F(ProgressStackTest, NotANumberNeverReports) {
  stack_.Update(std::numeric_limits<float>::quiet_NaN());
  // The NaN start makes the new range's start NaN, so the ordinary 0.5 below maps to NaN as well
  // and stays silent.
  stack_.Push(std::numeric_limits<float>::quiet_NaN(), 1.0f);
  stack_.Update(0.5f);
  EXPECT_TRUE(ui_.reports.empty());
  EXPECT_EQ(stack_.GetLastReported(), 0.0f);
}

TEST_F(ProgressStackTest, ScopesPopOnEveryWayOut) {
  auto work = [this](bool leaveEarly) {
    // The scope is given this stack explicitly, so the depth checked is that of the fixture's
    // stack.
    ProgressScope phase(0.02f, 0.96f, stack_);
    EXPECT_EQ(stack_.GetDepth(), 2u);
    if (leaveEarly) return;
    ProgressScope operation(0.5f, 0.5f, stack_);
    EXPECT_EQ(stack_.GetDepth(), 3u);
  };
  work(true);
  EXPECT_EQ(stack_.GetDepth(), 1u);
  work(false);
  EXPECT_EQ(stack_.GetDepth(), 1u);
}

TEST_F(ProgressStackTest, TheCursorIsTheCallersOwn) {
  stack_.SetCursor(0.25f);
  // Push and Pop touch only the ranges; the cursor changes through SetCursor and Reset.
  stack_.Push(0.5f, 0.5f);
  EXPECT_EQ(stack_.GetCursor(), 0.25f);
  stack_.Pop();
  EXPECT_EQ(stack_.GetCursor(), 0.25f);
}

}  // namespace
