#pragma once
// What every benchmark program shares (its main is in this library):
//
//   const TestSupport::Bench::Description kAbout(
//       "Core allocator against malloc/free, 1 and 8 threads");
//   const TestSupport::Bench::Ratio kRatios[] = {{"BM_OperatorNew", "BM_Malloc", "<= 1.3"}};
//   ... Fixture& f = TestSupport::Bench::Owned<Fixture>(); ...
//
// The description is the first line of the output and of --help. After the
// run, each ratio is printed for every pair of runs named measured<S> and
// reference<S> (S: the arguments and thread counts both share): the time per
// iteration of the first over that of the second. Owned fixtures are made on
// first use and destroyed, newest first, when the benchmarks have run, so
// their files leave the temporary folder with them.

#include <functional>
#include <memory>

namespace TestSupport::Bench {

class Description {
 public:
  explicit Description(const char* text);
};

class Ratio {
 public:
  // goal: shown beside the ratio ("<= 1.3"); "" for none.
  Ratio(const char* measured, const char* reference, const char* goal = "");
};

// Runs `release` when the benchmarks have run (or at exit, whichever comes
// first), after every release registered later.
void OwnUntilEnd(std::function<void()> release);

template <class T>
T& Owned() {
  static T* object = [] {
    auto* made = new T();
    OwnUntilEnd([made] { delete made; });
    return made;
  }();
  return *object;
}

}  // namespace TestSupport::Bench
