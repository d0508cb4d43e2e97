#include "Engine/ProgressStack.h"

#include <algorithm>

#include "Engine/UiServices.h"

namespace {

// The least move worth a report, as a 32-bit float compared in double.
constexpr double kReportStep = static_cast<double>(0.001f);

}  // namespace

ProgressStack& ProgressStack::Instance() {
  static ProgressStack* stack = new ProgressStack;
  return *stack;
}

ProgressStack::ProgressStack() { Reset(); }

void ProgressStack::Reset() {
  Corvane::ScopedLock hold(lock_);
  ranges_.clear();
  ranges_.push_back({0.0f, 1.0f});
  lastReported_ = 0.0f;
  cursor_ = 0.0f;
}

void ProgressStack::Push(float start, float length) {
  {
    Corvane::ScopedLock hold(lock_);
    const Range top = ranges_.empty() ? Range{0.0f, 1.0f} : ranges_.back();
    // Each product is rounded to 32 bits before the addition (this file is
    // built without floating-point contraction).
    const float offset = top.length * start;
    const float scaled = top.length * length;
    ranges_.push_back({top.start + offset, scaled});
  }
  Update(0.0f);
}

void ProgressStack::Pop() {
  Corvane::ScopedLock hold(lock_);
  if (!ranges_.empty()) ranges_.pop_back();
}

void ProgressStack::Update(float fraction) {
  Corvane::ScopedLock hold(lock_);
  const Range top = ranges_.empty() ? Range{0.0f, 1.0f} : ranges_.back();
  const float scaled = top.length * fraction;
  const float value = scaled + top.start;
  const float moved = value - lastReported_;
  // A NaN never compares true, so it never reports.
  if (!(static_cast<double>(moved) >= kReportStep)) return;
  const float shown = std::min(value + 0.001f, 1.0f);
  lastReported_ = value;
  // Under the lock, so two threads' reports reach the bar in order.
  GetUiServices().SetProgress(shown, 0.0f, "");
}

void ProgressStack::SetCursor(float value) {
  Corvane::ScopedLock hold(lock_);
  cursor_ = value;
}

float ProgressStack::GetCursor() const {
  Corvane::ScopedLock hold(lock_);
  return cursor_;
}

float ProgressStack::GetLastReported() const {
  Corvane::ScopedLock hold(lock_);
  return lastReported_;
}

size_t ProgressStack::GetDepth() const {
  Corvane::ScopedLock hold(lock_);
  return ranges_.size();
}
