/*
 * Counts the heap bytes of the measuring thread by replacing the process's allocation functions
 * with wrappers around glibc's __libc_ entry points. The allocating wrappers ask Refused first and
 * book the result through Took; free books through Gave before it releases. Start and Stop only
 * reset and switch thread-local state, so threads that don't measure allocate uncounted and
 * unrefused. Under a sanitizer the wrappers are left out and the counters stay at zero.
 */
#include "TestSupport/Tqx/PeakHeap.h"

#include <malloc.h>

#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_PEAK_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CORVANE_PEAK_HEAP 0
#endif
#endif
#ifndef CORVANE_PEAK_HEAP
#define CORVANE_PEAK_HEAP 1
#endif

namespace TestSupport::PeakHeap {
namespace {
thread_local bool t_counting = false;
// Signed, because freeing a block taken before Start can lower it below zero.
thread_local int64_t t_live = 0;
thread_local int64_t t_peak = 0;
thread_local uint64_t t_ceiling = 0;

[[maybe_unused]] bool Refused(size_t n) { return t_counting && n > t_ceiling; }
[[maybe_unused]] void Took(void* p) {
  if (!t_counting || !p) return;
  // The usable size is booked, not the requested one, so Gave can subtract the same amount without
  // a record of requests.
  t_live += static_cast<int64_t>(malloc_usable_size(p));
  if (t_live > t_peak) t_peak = t_live;
}
[[maybe_unused]] void Gave(void* p) {
  if (t_counting && p) t_live -= static_cast<int64_t>(malloc_usable_size(p));
}
}  // namespace

bool Available() { return CORVANE_PEAK_HEAP != 0; }

void Start(uint64_t ceiling) {
  t_live = t_peak = 0;
  t_ceiling = ceiling;
  t_counting = true;
}

uint64_t Stop() {
  t_counting = false;
  return t_peak > 0 ? static_cast<uint64_t>(t_peak) : 0;
}

}  // namespace TestSupport::PeakHeap

#if CORVANE_PEAK_HEAP
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
  using namespace TestSupport::PeakHeap;
  if (Refused(n)) return nullptr;
  void* p = __libc_malloc(n);
  Took(p);
  return p;
}
void* calloc(size_t c, size_t n) {
  using namespace TestSupport::PeakHeap;
  // The product must not wrap, or a huge request would slip under the ceiling.
  if (n != 0 && c > SIZE_MAX / n) return nullptr;
  if (Refused(c * n)) return nullptr;
  void* p = __libc_calloc(c, n);
  Took(p);
  return p;
}
void* realloc(void* old, size_t n) {
  using namespace TestSupport::PeakHeap;
  if (Refused(n)) return nullptr;
  // The old block's size must be read while the block is still valid.
  Gave(old);
  void* p = __libc_realloc(old, n);
  // A failed realloc leaves the old block alive, so it is booked again; with n of 0, a null result
  // means that it was freed.
  Took(p ? p : (n ? old : nullptr));
  return p;
}
void free(void* p) {
  TestSupport::PeakHeap::Gave(p);
  __libc_free(p);
}
void* memalign(size_t alignment, size_t n) {
  using namespace TestSupport::PeakHeap;
  if (Refused(n)) return nullptr;
  void* p = __libc_memalign(alignment, n);
  Took(p);
  return p;
}
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif
