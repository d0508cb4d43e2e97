#pragma once
// Nested pieces of work mapped onto one overall fraction for the progress
// bar. The install is [0, 1]; each phase pushes its range, each operation a
// sub-range in proportion to its weight, a write job a sub-range of that.
// Whoever works reports a fraction of its own range; the user interface is
// told only once the overall value has moved on by 0.001 or more, and never
// backwards until a reset.
//
//   ProgressScope phase(0.02f, 0.96f);    // the Execute phase
//   ProgressStack::Instance().Update(0.5f);  // the bar shows 50.1%
//
// The arithmetic is in 32-bit floats, as the ranges are stored.

#include <cstddef>
#include <vector>

#include "Corvane/Sys/Mutex.h"

class ProgressStack {
 public:
  static ProgressStack& Instance();

  ProgressStack();
  ProgressStack(const ProgressStack&) = delete;
  ProgressStack& operator=(const ProgressStack&) = delete;

  // Only the bottom range {0, 1}; last reported and the cursor 0.
  void Reset();
  // A sub-range of the top range, then Update(0).
  void Push(float start, float length);
  // Nothing on an empty stack.
  void Pop();
  // Reports the position inside the top range.
  void Update(float fraction);

  void SetCursor(float value);
  float GetCursor() const;

  float GetLastReported() const;
  size_t GetDepth() const;

 private:
  struct Range {
    float start;
    float length;
  };

  // Users take turns (the install thread, a write job); the lock makes
  // that safe without relying on the turns.
  mutable Corvane::Mutex lock_;
  std::vector<Range> ranges_;
  float lastReported_ = 0;
  float cursor_ = 0;
};

// Pushes a range for its scope, so the range is popped on every way out.
class ProgressScope {
 public:
  ProgressScope(float start, float length, ProgressStack& stack = ProgressStack::Instance()) : stack_(stack) {
    stack_.Push(start, length);
  }
  ~ProgressScope() { stack_.Pop(); }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  ProgressStack& stack_;
};
