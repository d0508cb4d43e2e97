/*
 * Exercises the core allocator from three sides: global new and delete, the public Memory calls,
 * and layer stacks built or pushed by hand. Single-threaded checks compare reported sizes,
 * alignment and fill bytes, while the fatal paths run in death-test child processes because they
 * end the process. Later tests push kTrackLayer onto the process-wide stack; its hooks record
 * blocks in the shared g_tracked table, which ResetTracked has to empty before such a test starts.
 * The stress threads write their own number into the blocks they own, so lost or shared memory
 * shows up as a wrong byte and is counted.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/Allocator_STL.h"
#include "Corvane/Sys/InlineBuffer.h"
#include "Corvane/Sys/Memory.h"
#include "Corvane/Sys/Module.h"
#include "Memory/StackedAllocator.h"

namespace Memory = Corvane::Memory;

namespace {

bool Aligned16(const void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

// With n equal to 0 nothing is read and the answer is true, which the zero-size cases further down
// rely on.
bool AllBytes(const void* p, size_t n, uint8_t value) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != value) return false;
  }
  return true;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros when the address or thread sanitizer is on. HeapRefusalIsFatal reads
// the constant and skips itself, since the sanitizer runtimes need far more address space than its
// limit leaves.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

TEST(GlobalNew, ArrayNewIsServedByTheCoreAllocator) {
  char* p = new char[37];
  // The size reported is the number of bytes asked for, not a rounded one: 37 stays 37.
  EXPECT_EQ(Memory::GetSize(p), 37u);
  delete[] p;
  auto* s = new std::string(100, 'x');
  EXPECT_EQ(Memory::GetSize(s), sizeof(std::string));
  // A hundred characters and the terminator make 101, so the string's buffer comes from the same
  // allocator as the string object.
  EXPECT_EQ(Memory::GetSize(s->data()), 101u);
  delete s;
}

TEST(GlobalNew, EveryBlockIs16ByteAligned) {
  // The sizes sit on both sides of round values (15, 16, 17 and 4095, 4096, 4097) and include 0,
  // for which new must still return a pointer that can be deleted.
  for (size_t n : {0, 1, 2, 7, 8, 15, 16, 17, 24, 31, 33, 100, 255, 4095, 4096, 4097, 65537, 1 << 20}) {
    char* a = new char[n];
    // One element more than n keeps b[n] inside the array, even when n is 0.
    long double* b = new long double[n + 1];
    EXPECT_TRUE(Aligned16(a)) << n;
    EXPECT_TRUE(Aligned16(b)) << n;
    EXPECT_EQ(Memory::GetSize(a), n);
    b[n] = 1.5L;  // UBSan checks the alignment of this store
    delete[] a;
    delete[] b;
  }
  std::vector<std::string> strings;
  for (int i = 0; i < 200; ++i) strings.emplace_back(static_cast<size_t>(i), 'a');
  for (const auto& s : strings) {
    // In libstdc++ a string of up to 15 characters lives inside the string object, so a block of
    // its own exists only above that.
    if (s.capacity() > 15) {
      EXPECT_TRUE(Aligned16(s.data()));
    }
  }
}

namespace {
struct alignas(64) Line {
  char bytes[64];
};
// sizeof(Page) is 4096 and not 100, because the size of a type is rounded up to a multiple of its
// alignment. GetSize therefore has to report 4096, and the memset in the test covers the padding
// too.
struct alignas(4096) Page {
  char bytes[100];
};
}  // namespace

// An alignment above the default one makes the compiler call the std::align_val_t forms of new and
// delete, so these expressions reach other operators than plain char arrays do.
TEST(GlobalNew, OverAlignedNewKeepsItsAlignmentAndSize) {
  auto* line = new Line;
  auto* lines = new Line[3];
  auto* page = new Page;
  auto* nothrowPage = new (std::nothrow) Page;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(line) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(lines) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(nothrowPage) % 4096, 0u);
  EXPECT_EQ(Memory::GetSize(line), sizeof(Line));
  EXPECT_EQ(Memory::GetSize(page), sizeof(Page));
  std::memset(page, 0x5A, sizeof(Page));
  delete line;
  delete[] lines;
  delete page;
  delete nothrowPage;

  std::vector<Line> v(10);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % 64, 0u);
  // Here the alignment has to come from Allocator_STL, because the vector gets its storage from
  // its allocator argument instead of std::allocator.
  std::vector<Line, Corvane::Allocator_STL<Line>> w(5);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w.data()) % 64, 0u);
}

TEST(GlobalNew, EveryOperatorFormPairs) {
  using A = std::align_val_t;
  struct Case {
    const char* name;
    void* (*make)();
    // Must match the form used by make; the sized rows pass the same 40 bytes that were requested.
    void (*drop)(void*);
    // The alignment the address must have, which can exceed the one asked for: the last row asks
    // for 8 and still expects 16.
    size_t alignment;
  };
  // Lambdas without captures convert to plain function pointers, so a row can spell out the exact
  // operator call it wants.
  const Case cases[] = {
      {"plain", [] { return ::operator new(40); }, [](void* p) { ::operator delete(p); }, 16},
      {"array", [] { return ::operator new[](40); }, [](void* p) { ::operator delete[](p); }, 16},
      {"sized", [] { return ::operator new(40); }, [](void* p) { ::operator delete(p, 40); }, 16},
      {"sized array", [] { return ::operator new[](40); }, [](void* p) { ::operator delete[](p, 40); }, 16},
      {"nothrow", [] { return ::operator new(40, std::nothrow); }, [](void* p) { ::operator delete(p, std::nothrow); },
       16},
      {"nothrow array", [] { return ::operator new[](40, std::nothrow); },
       [](void* p) { ::operator delete[](p, std::nothrow); }, 16},
      {"aligned", [] { return ::operator new (40, A{128}); }, [](void* p) { ::operator delete (p, A{128}); }, 128},
      {"aligned array", [] { return ::operator new[](40, A{256}); }, [](void* p) { ::operator delete[](p, A{256}); },
       256},
      {"aligned nothrow", [] { return ::operator new (40, A{32}, std::nothrow); },
       [](void* p) { ::operator delete (p, A{32}, std::nothrow); }, 32},
      {"aligned nothrow array", [] { return ::operator new[](40, A{32}, std::nothrow); },
       [](void* p) { ::operator delete[](p, A{32}, std::nothrow); }, 32},
      {"sized aligned", [] { return ::operator new (40, A{64}); }, [](void* p) { ::operator delete (p, 40, A{64}); },
       64},
      {"sized aligned array", [] { return ::operator new[](40, A{64}); },
       [](void* p) { ::operator delete[](p, 40, A{64}); }, 64},
      {"small alignment", [] { return ::operator new (40, A{8}); }, [](void* p) { ::operator delete (p, A{8}); }, 16},
  };
  for (const Case& c : cases) {
    void* p = c.make();
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.name;
    EXPECT_EQ(Memory::GetSize(p), 40u) << c.name;
    // Touches the full 40 bytes, so a block that is too short can be noticed by a sanitizer or by
    // the heap.
    std::memset(p, 0xA5, 40);
    c.drop(p);
  }
  ::operator delete(nullptr);
  ::operator delete[](nullptr);
  ::operator delete (nullptr, A{64});
}

TEST(Memory, ZeroByteBlocksAreDistinct) {
  void* a = Memory::AllocateUntagged(0);
  // The first block is still held here. Had it been freed already, the heap could hand out the
  // same address again and the comparison would prove nothing.
  void* b = Memory::AllocateUntagged(0);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(Memory::GetSize(a), 0u);
  Memory::FreeUntagged(a);
  Memory::FreeUntagged(b);
}

TEST(Memory, ZeroFillAndReallocate) {
  auto* p = static_cast<uint8_t*>(Memory::AllocateUntagged(300, Memory::kZeroFill));
  EXPECT_TRUE(AllBytes(p, 300, 0));
  // Values from 256 on wrap, so byte 256 holds 0 and byte 299 holds 43; the checks below cast in
  // the same way.
  for (int i = 0; i < 300; ++i) p[i] = static_cast<uint8_t>(i);
  // Growing from 300 to 100000 bytes must keep the first 300, and kZeroFill must clear the 99700
  // bytes behind them.
  p = static_cast<uint8_t*>(Memory::Reallocate(p, 100000, Memory::kZeroFill, "test", 1, ""));
  EXPECT_EQ(Memory::GetSize(p), 100000u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(p[i], static_cast<uint8_t>(i));
  EXPECT_TRUE(AllBytes(p + 300, 100000 - 300, 0));
  p = static_cast<uint8_t*>(Memory::Reallocate(p, 10, 0, "test", 2, ""));
  EXPECT_EQ(Memory::GetSize(p), 10u);
  EXPECT_TRUE(Aligned16(p));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(p[i], static_cast<uint8_t>(i));
  // Resizing to 0 is not a free: a live block of size 0 comes back and still has to be returned.
  p = static_cast<uint8_t*>(Memory::Reallocate(p, 0, 0, "test", 3, ""));
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(Memory::GetSize(p), 0u);
  Memory::FreeUntagged(p);

  // A null old block turns the call into an allocation, and kZeroFill then covers the whole block.
  void* fresh = Memory::Reallocate(nullptr, 64, Memory::kZeroFill, "test", 4, "");
  EXPECT_EQ(Memory::GetSize(fresh), 64u);
  EXPECT_TRUE(AllBytes(fresh, 64, 0));
  Memory::FreeUntagged(fresh);
}

// A resize does not carry a larger alignment over. The block starts on a 512-byte boundary, and
// afterwards just the ordinary 16 bytes are required, together with the contents.
TEST(Memory, ReallocateMovesOverAlignedBlocksIntoOrdinaryOnes) {
  auto* p = static_cast<uint8_t*>(Memory::AllocateAligned(100, 512, 0, "test", 1, ""));
  ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 512, 0u);
  // The values run from 1 to 100, so no copied byte can be mistaken for the zero fill of the tail.
  for (int i = 0; i < 100; ++i) p[i] = static_cast<uint8_t>(i + 1);
  p = static_cast<uint8_t*>(Memory::Reallocate(p, 200, Memory::kZeroFill, "test", 2, ""));
  EXPECT_TRUE(Aligned16(p));
  EXPECT_EQ(Memory::GetSize(p), 200u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], static_cast<uint8_t>(i + 1));
  EXPECT_TRUE(AllBytes(p + 100, 100, 0));
  Memory::FreeUntagged(p);
}

TEST(Memory, DebugFillMarksNewBlocksAndGrownTails) {
  auto* p = static_cast<uint8_t*>(Memory::AllocateUntagged(50, Memory::kDebugFill));
  EXPECT_TRUE(AllBytes(p, 50, 0xDD));
  std::memset(p, 1, 50);
  // Of the 80 bytes, 0 to 49 keep their value 1 and 50 to 79 are new and get 0xDD.
  p = static_cast<uint8_t*>(Memory::Reallocate(p, 80, Memory::kDebugFill, "test", 1, ""));
  EXPECT_TRUE(AllBytes(p, 50, 1));
  EXPECT_TRUE(AllBytes(p + 50, 30, 0xDD));
  Memory::FreeUntagged(p, Memory::kDebugFill);
}

TEST(Memory, NullAndThunkFrees) {
  Memory::FreeUntagged(nullptr);
  Memory::Free(nullptr, Memory::kDebugFill, "test", 1, "");
  Memory::CFree(nullptr, "test", 1);
  // FreeThunk reports success as a bool, for a real block and for null alike.
  EXPECT_TRUE(Memory::FreeThunk(Memory::AllocateUntagged(8)));
  EXPECT_TRUE(Memory::FreeThunk(nullptr));
}

TEST(Memory, RuntimeLibraryShapes) {
  void* m = Memory::CMalloc(33, "test", 1);
  EXPECT_EQ(Memory::GetSize(m), 33u);
  // Count times element size gives the block size, 7 x 9 = 63, and the block arrives zeroed
  // without a flag.
  auto* c = static_cast<uint8_t*>(Memory::CCalloc(7, 9, "test", 2));
  EXPECT_EQ(Memory::GetSize(c), 63u);
  EXPECT_TRUE(AllBytes(c, 63, 0));
  std::memset(m, 7, 33);
  m = Memory::CRealloc(m, 1000, 3);
  EXPECT_TRUE(AllBytes(m, 33, 7));
  EXPECT_EQ(Memory::GetSize(m), 1000u);
  Memory::CFree(m, "test", 4);
  Memory::CFree(c, "test", 5);
}

namespace {
// Counts constructors that ran to their end; the throw in Tagged comes before the increment.
int g_constructed = 0;
struct Tagged {
  explicit Tagged(bool fail) : value(42) {
    if (fail) throw std::runtime_error("constructor failed");
    ++g_constructed;
  }
  int value;
  char pad[60];
};
}  // namespace

TEST(Memory, TaggedNewAndTheDeleteThatRunsWhenTheConstructorThrows) {
  g_constructed = 0;
  // The block is released by an ordinary delete below, so the tagged form must draw from the same
  // allocator as global new.
  Tagged* t = CORVANE_TAGGED_NEW("DOWNLOAD_ITEM") Tagged(false);
  EXPECT_EQ(t->value, 42);
  EXPECT_EQ(Memory::GetSize(t), sizeof(Tagged));
  delete t;
  // The block of a throwing constructor is returned through TaggedDelete; a
  // leak would show under the leak checker.
  EXPECT_THROW((void)(CORVANE_TAGGED_NEW("DOWNLOAD_ITEM") Tagged(true)), std::runtime_error);
  // Still 1: the second object threw before it could be counted.
  EXPECT_EQ(g_constructed, 1);
  void* raw = Corvane::TaggedNew(24, Memory::kZeroFill, "test", 7, "RAW");
  EXPECT_TRUE(AllBytes(raw, 24, 0));
  Corvane::TaggedDelete(raw, 0, "test", 8, "RAW");
}

TEST(Memory, ContainersUseTheCoreAllocator) {
  std::vector<int, Corvane::Allocator_STL<int>> v;
  for (int i = 0; i < 1000; ++i) v.push_back(i);
  // The vector asks for its capacity, which growth usually leaves above the 1000 elements in use,
  // so the size is compared with capacity() and not with size().
  EXPECT_EQ(Memory::GetSize(v.data()), v.capacity() * sizeof(int));
  // A map allocates tree nodes and not pairs, so this also goes through the allocator rebound to
  // another type.
  std::map<int, std::string, std::less<int>, Corvane::Allocator_STL<std::pair<const int, std::string>>> m;
  for (int i = 0; i < 100; ++i) m[i] = std::to_string(i);
  EXPECT_EQ(m[57], "57");
}

// The steps pin down where the storage lives: 100 and 4096 bytes stay inline, 5000 goes to the
// heap. Contents up to the smaller of the old and new sizes must survive each move.
TEST(InlineBuffer, GrowsToTheHeapAndShrinksBackInline) {
  Corvane::InlineBuffer b;
  b.Resize(100);
  EXPECT_TRUE(b.IsInline());
  for (int i = 0; i < 100; ++i) b.Data()[i] = static_cast<uint8_t>(i);
  b.Resize(5000);
  EXPECT_FALSE(b.IsInline());
  EXPECT_EQ(b.Size(), 5000u);
  EXPECT_EQ(Memory::GetSize(b.Data()), 5000u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(b.Data()[i], static_cast<uint8_t>(i));
  b.Data()[4999] = 9;
  // A heap to heap resize. Byte 4999, the last one of the old size, is checked as well as the
  // start, so a copy that is cut short is noticed.
  b.Resize(8000);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(b.Data()[i], static_cast<uint8_t>(i));
  EXPECT_EQ(b.Data()[4999], 9);
  // Going back inline has to copy the 10 remaining bytes out of the heap block before that block
  // is given up.
  b.Resize(10);
  EXPECT_TRUE(b.IsInline());
  EXPECT_EQ(b.Size(), 10u);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(b.Data()[i], static_cast<uint8_t>(i));
  b.Resize(4096);
  EXPECT_TRUE(b.IsInline());
}

// ---------------------------------------------------------------------------
// The layer machinery, on a private stack whose heap keeps freed blocks so the
// free fill can be seen.

namespace {
// Grows through global new, hence on the process-wide stack, so recording a pointer does not
// re-enter the private stack being tested.
std::vector<void*> g_kept;
// Stands in for the heap's free slot. It records the pointer and reports success without releasing
// anything, so the bytes stay readable; oldSize is -1 because this layer does not know the size.
bool KeepFree(Memory::AllocatorLayer*, Memory::AllocatorRequest* r) {
  g_kept.push_back(r->pointer);
  r->oldSize = -1;
  return true;
}
}  // namespace

TEST(AllocatorLayers, PushFillsEmptySlotsFromBeneath) {
  using namespace Memory;
  // Top to bottom the records are lock, debug fill, size header, heap, the reverse of the order in
  // which they are pushed.
  AllocatorLayer* top = BuildDefaultStack();
  AllocatorLayer* fill = top->next;
  AllocatorLayer* header = fill->next;
  AllocatorLayer* heap = header->next;
  EXPECT_EQ(top->identity, &kLockLayer);
  EXPECT_EQ(fill->identity, &kDebugFillLayer);
  EXPECT_EQ(heap->next, nullptr);
  // An inherited slot is the same function pointer as the one beneath. GetSize reaches the debug
  // fill layer from the size header, while Shutdown comes up from the heap through both.
  EXPECT_EQ(fill->slots[SlotOf(kOpGetSize)], header->slots[SlotOf(kOpGetSize)]);
  EXPECT_EQ(fill->slots[SlotOf(kOpShutdown)], heap->slots[SlotOf(kOpShutdown)]);
  EXPECT_EQ(header->slots[SlotOf(kOpShutdown)], heap->slots[SlotOf(kOpShutdown)]);

  AllocatorRequest r;
  r.op = kOpAllocate;
  r.size = 24;
  ASSERT_TRUE(Dispatch(top, &r));
  void* block = r.pointer;
  AllocatorRequest g;
  g.op = kOpGetSize;
  g.pointer = block;
  ASSERT_TRUE(Dispatch(top, &g));
  EXPECT_EQ(g.size, 24u);
  AllocatorRequest f;
  f.op = kOpFree;
  f.pointer = block;
  ASSERT_TRUE(Dispatch(top, &f));
  // The size header knows the size, so the free reports 24 and not the -1 meaning unknown.
  EXPECT_EQ(f.oldSize, 24);
  AllocatorRequest bad;
  // (28 - 8) / 4 is slot 5, one past the last of the five slots, so Dispatch refuses it before
  // indexing the array.
  bad.op = 28;
  EXPECT_FALSE(Dispatch(top, &bad));
  AllocatorRequest s;
  s.op = kOpShutdown;
  EXPECT_TRUE(Dispatch(top, &s));
  // Shutdown leaves the layer records in place; they are returned separately, and the stack must
  // not be used afterwards.
  ReleaseStack(top);
}

TEST(AllocatorLayers, DebugFillMarksFreedBlocks) {
  using namespace Memory;
  AllocatorLayer heap = kHeapLayer;
  // Has to be replaced before the push, because PushLayer copies the template and later changes to
  // this local would not reach the stack.
  heap.slots[SlotOf(kOpFree)] = &KeepFree;
  AllocatorLayer* top = PushLayer(nullptr, heap);
  top = PushLayer(top, kSizeHeaderLayer);
  top = PushLayer(top, kDebugFillLayer);
  AllocatorRequest r;
  r.op = kOpAllocate;
  r.size = 40;
  r.flags = kZeroFill;
  ASSERT_TRUE(Dispatch(top, &r));
  EXPECT_TRUE(AllBytes(r.pointer, 40, 0));
  AllocatorRequest f;
  f.op = kOpFree;
  f.pointer = r.pointer;
  f.flags = kDebugFill;
  ASSERT_TRUE(Dispatch(top, &f));
  ASSERT_EQ(g_kept.size(), 1u);
  // Reading the block after its free works here because KeepFree held on to it. The address comes
  // from r, the one the caller was given.
  EXPECT_TRUE(AllBytes(r.pointer, 40, 0xBB));
  // g_kept[0] is the pointer as the heap layer received it, which is what std::free needs. It may
  // differ from r.pointer, since the size header layer sits between the two.
  std::free(g_kept[0]);
  g_kept.clear();
  ReleaseStack(top);
}

TEST(AllocatorModule, MemoryIsRegisteredWithItsDependency) {
  uint16_t memory = 0;
  uint16_t debug = 0;
  ASSERT_TRUE(Corvane::Using::FindId("Corvane::Memory", &memory));
  ASSERT_TRUE(Corvane::Using::FindId("Corvane::Debug", &debug));
  // A null id pointer asks just whether the name is registered.
  ASSERT_TRUE(Corvane::Using::FindId("Corvane::AllocatorStacks", nullptr));
  const auto* m = Corvane::Using::Global().Record(memory);
  // The registration, the second static use, the stack builder and the
  // allocator stacks module hold it.
  EXPECT_GE(m->useCount, 4);
  EXPECT_EQ(m->dependencyCount, 1u);
  EXPECT_GE(Corvane::Using::Global().Record(debug)->useCount, 1);
  EXPECT_FALSE(Corvane::Using::Global().IsShutDown(memory));
}

// ---------------------------------------------------------------------------
// Fatal paths.

class MemoryDeathTest : public testing::Test {
 protected:
  // In this style the child process runs the test binary afresh up to the death statement instead
  // of continuing from a bare fork, which matters in a program that also starts threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MemoryDeathTest, TooLargeRequestsStopTheProcess) {
  // The limit is exclusive: a request of exactly kMaxRequest is already refused.
  EXPECT_DEATH((void)Memory::AllocateUntagged(Memory::kMaxRequest), "malloc cannot allocate a block this big");
  EXPECT_DEATH((void)Memory::AllocateUntagged(0xFFFFFFFFu), "malloc cannot allocate a block this big");
  EXPECT_DEATH((void)Memory::AllocateUntagged(UINT64_MAX), "malloc cannot allocate a block this big");
  // The size alone is 100 below the limit, but with an alignment of 4096 the request must be
  // refused too.
  EXPECT_DEATH((void)Memory::AllocateAligned(Memory::kMaxRequest - 100, 4096, 0, "t", 1, ""),
               "malloc cannot allocate a block this big");
  // SIZE_MAX / 2 times 4 does not fit in 64 bits, and the call must end with the size message
  // instead of returning a small block.
  EXPECT_DEATH((void)Memory::CCalloc(SIZE_MAX / 2, 4, "t", 1), "malloc cannot allocate a block this big");
  // The volatile size and the store through p keep the compiler from working out the size
  // beforehand or dropping the allocation.
  EXPECT_DEATH(
      {
        volatile size_t huge = size_t{1} << 40;
        char* p = new char[huge];
        p[0] = 1;
      },
      "malloc cannot allocate a block this big");
  // A resize over the limit has a message of its own, so the two paths can be told apart.
  EXPECT_DEATH(
      {
        void* p = Memory::AllocateUntagged(8);
        (void)Memory::Reallocate(p, Memory::kMaxRequest, 0, "t", 1, "");
      },
      "realloc cannot allocate a block this big");
}

TEST_F(MemoryDeathTest, AfterShutdownFreeIsIgnoredAndAllocationIsFatal) {
  // Neither free may stop the process, though the second repeats the first. The text is written
  // with a raw write, which needs no allocation after Shutdown, and abort then supplies the death
  // that the macro requires; had a free died earlier, the text would be absent.
  EXPECT_DEATH(
      {
        void* p = Memory::AllocateUntagged(8);
        Memory::Shutdown();
        Memory::FreeUntagged(p);
        Memory::FreeUntagged(p);
        ssize_t n = ::write(2, "free ignored\n", 13);
        (void)n;
        std::abort();
      },
      "free ignored");
  // The remaining three blocks show that allocation, resize and size query have no quiet fallback
  // after Shutdown; they stop with three different messages.
  EXPECT_DEATH(
      {
        Memory::Shutdown();
        (void)Memory::AllocateUntagged(8);
      },
      "allocation failed");
  EXPECT_DEATH(
      {
        void* p = Memory::AllocateUntagged(8);
        Memory::Shutdown();
        (void)Memory::Reallocate(p, 16, 0, "t", 1, "");
      },
      "reallocation failed");
  EXPECT_DEATH(
      {
        void* p = Memory::AllocateUntagged(8);
        Memory::Shutdown();
        (void)Memory::GetSize(p);
      },
      "get size failed");
}

TEST_F(MemoryDeathTest, HeapRefusalIsFatal) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit breaks the sanitizer runtime";
  // 0xF0000000 bytes are 3.75 GiB. That passes the size check, as the different message shows, but
  // cannot fit into 2 GiB of address space, so the heap itself refuses.
  EXPECT_DEATH(
      {
        rlimit limit;  // 2 GiB of address space
        limit.rlim_cur = limit.rlim_max = size_t{1} << 31;
        setrlimit(RLIMIT_AS, &limit);
        (void)Memory::AllocateUntagged(0xF0000000u);
      },
      "allocation failed");
}

// ---------------------------------------------------------------------------
// Concurrency.

TEST(AllocatorThreads, EightThreadsAllocateResizeAndFree) {
  // Threads count mismatches here, and the main thread checks the sum once they have joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      // Seeding with the thread number gives a thread the same sequence of operations in each run;
      // just the interleaving varies.
      std::mt19937 rng(t);
      std::vector<std::pair<uint8_t*, uint32_t>> live;
      for (int i = 0; i < 4000; ++i) {
        // 0 and 1 allocate, 2 resizes and 3 frees. Allocations are twice as frequent as frees, so
        // the set of live blocks tends to grow.
        uint32_t op = rng() % 4;
        if (op < 2 || live.empty()) {
          uint32_t n = rng() % 2000;
          auto* p = static_cast<uint8_t*>(Memory::AllocateUntagged(n));
          std::memset(p, t, n);
          live.emplace_back(p, n);
        } else if (op == 2) {
          size_t k = rng() % live.size();
          auto [p, n] = live[k];
          if (Memory::GetSize(p) != n || !AllBytes(p, n, static_cast<uint8_t>(t))) ++bad;
          uint32_t m = rng() % 3000;
          p = static_cast<uint8_t*>(Memory::Reallocate(p, m, 0, "t", 1, ""));
          // Rewrites the whole block, because bytes gained by growing have no defined value
          // without a fill flag and would fail the next check.
          std::memset(p, t, m);
          live[k] = {p, m};
        } else {
          size_t k = rng() % live.size();
          auto [p, n] = live[k];
          if (!AllBytes(p, n, static_cast<uint8_t>(t))) ++bad;
          // An extra small array is made and dropped between the check and the free, mixing the
          // global operators with the direct calls.
          delete[] reinterpret_cast<char*>(new char[n % 64]);
          Memory::FreeUntagged(p, (i & 1) ? Memory::kDebugFill : 0);
          // The last entry fills the gap, so removal takes constant time; the order of live blocks
          // does not matter.
          live[k] = live.back();
          live.pop_back();
        }
      }
      for (auto& [p, n] : live) Memory::FreeUntagged(p);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---------------------------------------------------------------------------
// Layers pushed on the process-wide stack.

namespace {

// A layer that keeps the set of blocks it made (an open-addressing table of
// atomics: it must not allocate) and counts what it saw. Freed entries leave
// a tombstone that a later insert takes again, so the table never fills
// however long the test runs.
struct TrackedBlocks {
  // A power of two, so probing can wrap with a mask: index 262143 plus 1 becomes 0.
  static constexpr size_t kSlots = size_t{1} << 18;
  // Cannot be mistaken for a block, since block addresses are multiples of 16.
  static inline void* const kTombstone = reinterpret_cast<void*>(1);
  std::atomic<void*> slots[kSlots] = {};
  // strangers counts blocks handed back that the table did not hold; overflows counts inserts that
  // found no place.
  std::atomic<uint64_t> made{0}, freed{0}, strangers{0}, overflows{0};

  // The low four bits of an aligned address are zero and are dropped. After the multiplication the
  // top 64 - 46 = 18 bits remain, exactly the index range of kSlots.
  static size_t Home(void* p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 46; }
  void Insert(void* p) {
    for (size_t i = Home(p), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
      void* seen = slots[i].load();
      // A failed exchange reloads seen, so a spurious failure tries the same slot again, while a
      // slot just taken by another thread ends the loop and probing moves on.
      while (seen == nullptr || seen == kTombstone) {
        if (slots[i].compare_exchange_weak(seen, p)) return;
      }
    }
    ++overflows;
  }
  // Needs a non-null p, as null would match an empty slot. Meeting an empty slot ends the search
  // because Insert does not probe past one, and tombstones keep longer chains unbroken.
  bool Remove(void* p) {
    for (size_t i = Home(p), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
      void* expected = p;
      // The strong form is required: after a spurious failure expected would still equal p, and
      // the loop would walk past the very entry it looks for.
      if (slots[i].compare_exchange_strong(expected, kTombstone)) return true;
      if (expected == nullptr) return false;
    }
    return false;
  }
  // Exact only while no other thread changes the table, so the tests call it after their blocks
  // are freed.
  size_t Live() const {
    size_t n = 0;
    for (const auto& s : slots) {
      void* p = s.load();
      n += p != nullptr && p != kTombstone;
    }
    return n;
  }
};

TrackedBlocks* g_tracked = new TrackedBlocks;  // never destroyed: the layer outlives the test

bool TrackAllocate(Memory::AllocatorLayer* layer, Memory::AllocatorRequest* r) {
  // Forwards first, because the address is not known until the layers beneath have served the
  // request.
  if (!Memory::Forward(layer, r)) return false;
  g_tracked->Insert(r->pointer);
  ++g_tracked->made;
  return true;
}
bool TrackFree(Memory::AllocatorLayer* layer, Memory::AllocatorRequest* r) {
  // The entry is removed before the forward. Once the block is released, another thread may
  // receive the same address and insert it.
  if (!g_tracked->Remove(r->pointer)) ++g_tracked->strangers;
  ++g_tracked->freed;
  return Memory::Forward(layer, r);
}
bool TrackReallocate(Memory::AllocatorLayer* layer, Memory::AllocatorRequest* r) {
  // Saved because the same field carries the new block on return. A resize moves the table entry
  // but leaves made and freed alone, so those two still balance at the end.
  void* old = r->pointer;
  if (old != nullptr && !g_tracked->Remove(old)) ++g_tracked->strangers;
  if (!Memory::Forward(layer, r)) return false;
  g_tracked->Insert(r->pointer);
  return true;
}
// The null slots are GetSize and Shutdown, which the push fills from the layer beneath.
const Memory::AllocatorLayer kTrackLayer = {
    &kTrackLayer, nullptr, {&TrackAllocate, nullptr, &TrackFree, &TrackReallocate, nullptr}};

// Storing null also clears tombstones. It must run while no block of the tracking layer is live,
// or the later free of that block would count as a stranger.
void ResetTracked() {
  for (auto& slot : g_tracked->slots) slot.store(nullptr);
  g_tracked->made = 0;
  g_tracked->freed = 0;
  g_tracked->strangers = 0;
  g_tracked->overflows = 0;
}

}  // namespace

// A pushed layer sees the blocks made while it was on top, before and after
// its pop, and no others; the default stack's blocks never reach it.
TEST(AllocatorLayers, PushedLayerServesTheBlocksItMade) {
  ResetTracked();
  void* before = Memory::AllocateUntagged(40);
  ASSERT_EQ(Memory::CurrentStackNumber(), 0u);
  Memory::AllocatorLayer* layer = Memory::PushProcessLayer(kTrackLayer);
  const uint32_t pushed = Memory::CurrentStackNumber();
  EXPECT_NE(pushed, 0u);
  auto* mine = static_cast<uint8_t*>(Memory::AllocateUntagged(100, Memory::kZeroFill));
  EXPECT_EQ(Memory::StackNumberOf(mine), pushed);
  EXPECT_EQ(Memory::StackNumberOf(before), 0u);
  EXPECT_TRUE(AllBytes(mine, 100, 0));
  EXPECT_EQ(Memory::GetSize(mine), 100u);
  Memory::FreeUntagged(before);  // made by the default stack: not seen
  EXPECT_EQ(g_tracked->freed.load(), 0u);

  // Only the top comes off.
  Memory::AllocatorLayer* second = Memory::PushProcessLayer(kTrackLayer);
  EXPECT_FALSE(Memory::PopProcessLayer(layer));
  EXPECT_TRUE(Memory::PopProcessLayer(second));
  // Popping brings back the earlier stack under its earlier number, not a newly numbered one.
  EXPECT_EQ(Memory::CurrentStackNumber(), pushed);
  EXPECT_TRUE(Memory::PopProcessLayer(layer));
  EXPECT_EQ(Memory::CurrentStackNumber(), 0u);
  // A layer that has already been popped is no longer the top, so popping it again changes
  // nothing.
  EXPECT_FALSE(Memory::PopProcessLayer(layer));

  void* after = Memory::AllocateUntagged(10);
  EXPECT_EQ(Memory::StackNumberOf(after), 0u);
  std::memset(mine, 7, 100);
  mine = static_cast<uint8_t*>(Memory::Reallocate(mine, 5000, Memory::kZeroFill, "t", 1, ""));
  EXPECT_EQ(Memory::StackNumberOf(mine), pushed);  // resized by the stack that made it
  EXPECT_TRUE(AllBytes(mine, 100, 7));
  EXPECT_TRUE(AllBytes(mine + 100, 4900, 0));
  Memory::FreeUntagged(mine);
  Memory::FreeUntagged(after);
  // One each: the resize was not counted, and before and after belong to the default stack.
  EXPECT_EQ(g_tracked->made.load(), 1u);
  EXPECT_EQ(g_tracked->freed.load(), 1u);
  EXPECT_EQ(g_tracked->strangers.load(), 0u);
  EXPECT_EQ(g_tracked->Live(), 0u);
}

// The default stack's work done by the public calls themselves and the walk
// through its layers make and take the same blocks.
TEST(AllocatorLayers, ShortCutAndWalkShareTheirBlocks) {
  for (uint32_t size : {0u, 1u, 16u, 4095u, 70000u}) {
    // Blocks change flags between calls. This one is made without debug fill, then resized and
    // freed with it; the other goes from debug fill to zero fill to none.
    void* shortCut = Memory::AllocateUntagged(size);
    void* walked = Memory::AllocateUntagged(size, Memory::kDebugFill);
    EXPECT_TRUE(AllBytes(walked, size, 0xDD));
    EXPECT_EQ(Memory::GetSize(shortCut), size);
    EXPECT_EQ(Memory::GetSize(walked), size);
    std::memset(shortCut, 3, size);
    // Growing by 9 gives size 0 a first tail and takes 4095 past a page, to 4104.
    shortCut = Memory::Reallocate(shortCut, size + 9, Memory::kDebugFill, "t", 1, "");
    EXPECT_TRUE(AllBytes(shortCut, size, 3));
    EXPECT_TRUE(AllBytes(static_cast<uint8_t*>(shortCut) + size, 9, 0xDD));
    walked = Memory::Reallocate(walked, size + 9, Memory::kZeroFill, "t", 2, "");
    EXPECT_TRUE(AllBytes(static_cast<uint8_t*>(walked) + size, 9, 0));
    Memory::FreeUntagged(shortCut, Memory::kDebugFill);
    Memory::FreeUntagged(walked);
  }
}

// One thread pushes and pops a layer again and again while eight threads
// allocate, resize and free blocks that live across the changes: every block
// keeps its bytes and is freed by the stack that made it.
TEST(AllocatorLayersThreads, PushAndPopWhileEightThreadsAllocate) {
  ResetTracked();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<uint64_t> layerBlocks{0}, defaultBlocks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &stop, &bad, &layerBlocks, &defaultBlocks] {
      std::mt19937 rng(100 + t);
      std::vector<std::pair<uint8_t*, uint32_t>> live;
      const auto check = [&](uint8_t* p, uint32_t n) {
        if (Memory::GetSize(p) != n || !AllBytes(p, n, static_cast<uint8_t>(t))) ++bad;
      };
      // Runs for at least 20000 steps and then until stop is set, so the threads are still busy
      // during the last push and pop.
      for (int i = 0; i < 20000 || !stop.load(); ++i) {
        // 0 to 3 allocate (0 through new[], 1 with zero fill), 4 and 5 resize, 6 and 7 free, 7
        // with debug fill.
        const uint32_t op = rng() % 8;
        if (op < 4 || live.empty()) {
          const uint32_t n = rng() % 600;
          auto* p = static_cast<uint8_t*>(op == 0 ? static_cast<void*>(new char[n])
                                                  : Memory::AllocateUntagged(n, op == 1 ? Memory::kZeroFill : 0));
          (Memory::StackNumberOf(p) == 0 ? defaultBlocks : layerBlocks)++;
          std::memset(p, t, n);
          live.emplace_back(p, n);
        } else if (op < 6) {
          const size_t k = rng() % live.size();
          check(live[k].first, live[k].second);
          const uint32_t m = rng() % 900;
          auto* p = static_cast<uint8_t*>(Memory::Reallocate(live[k].first, m, 0, "t", 1, ""));
          std::memset(p, t, m);
          live[k] = {p, m};
        } else {
          const size_t k = rng() % live.size();
          check(live[k].first, live[k].second);
          Memory::FreeUntagged(live[k].first, op == 7 ? Memory::kDebugFill : 0);
          live[k] = live.back();
          live.pop_back();
        }
        // Allocation is twice as likely as a free, so the list is cut by 100 once it passes 300.
        // This bounds memory and the load on the tracking table.
        if (live.size() > 300) {
          for (size_t j = 0; j < 100; ++j) {
            check(live[j].first, live[j].second);
            Memory::FreeUntagged(live[j].first);
          }
          live.erase(live.begin(), live.begin() + 100);
        }
      }
      // What is left must go back before the thread ends, or the final Live() count could not be
      // 0.
      for (auto& [p, n] : live) {
        check(p, n);
        Memory::FreeUntagged(p);
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    Memory::AllocatorLayer* layer = Memory::PushProcessLayer(kTrackLayer);
    std::this_thread::yield();
    // Must succeed, since this thread alone pushes and nothing can have been put on top in
    // between.
    ASSERT_TRUE(Memory::PopProcessLayer(layer)) << round;
    std::this_thread::yield();
  }
  // Set after the last round, so no stack change can follow the end of the load.
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(Memory::CurrentStackNumber(), 0u);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(g_tracked->overflows.load(), 0u);
  EXPECT_EQ(g_tracked->strangers.load(), 0u);  // no block the layer did not make
  EXPECT_EQ(g_tracked->Live(), 0u);            // every block it made came back to it
  EXPECT_EQ(g_tracked->made.load(), g_tracked->freed.load());
  EXPECT_GT(defaultBlocks.load(), 0u);
  // Under load the changes may all fall between allocations; what must hold
  // is the accounting above, whatever the interleaving.
  EXPECT_EQ(layerBlocks.load() > 0, g_tracked->made.load() > 0);
}

// A fork while other threads are inside the allocator leaves the child with a
// usable allocator.
TEST(AllocatorFork, ChildCanAllocateWhileParentThreadsAllocate) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stop] {
      while (!stop.load()) delete[] new char[100];
    });
  }
  for (int i = 0; i < 20; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child stuck on a lock held by a thread that does not exist after the fork would hang
      // forever. The alarm kills it after 10 seconds, and the parent sees a signal instead of an
      // exit.
      alarm(10);
      for (int k = 0; k < 100; ++k) delete[] new char[1000];
      // Leaves without running exit handlers or static destructors, which belong to the parent's
      // test run.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << i;
  }
  stop = true;
  for (auto& th : threads) th.join();
}
