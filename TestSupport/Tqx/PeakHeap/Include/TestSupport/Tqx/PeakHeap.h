#pragma once
// The most heap memory one thread holds at a time while it is measured:
// every malloc, calloc, realloc, aligned allocation and free of the process
// ends in the run-time heap (the core allocator's bottom layer), and the
// test binary that uses this replaces those functions to count the calling
// thread's bytes. Under a sanitizer, which owns the heap, nothing is counted.
//
//   TestSupport::PeakHeap::Start(uint64_t{1} << 30);  // refuse any request above 1 GiB
//   ... open and read a hostile archive ...
//   uint64_t peak = TestSupport::PeakHeap::Stop();

#include <cstdint>

namespace TestSupport::PeakHeap {

bool Available();
// Counting on this thread from zero. A request above `ceiling` while counting
// is refused (the core allocator then ends the process), so a runaway
// allocation fails the test instead of the machine.
void Start(uint64_t ceiling);
// Stops counting; the highest number of bytes held above the start.
uint64_t Stop();

}  // namespace TestSupport::PeakHeap
