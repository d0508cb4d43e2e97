#pragma once
// Thread-local storage slots whose values are destroyed when a thread ends.
//
// Values are destroyed exactly once per thread: the value is cleared before
// its destructor is called. Threads started by Thread::Create run the
// destructors before they report themselves finished; every other thread
// (the main thread excepted, see Thread::Shutdown) has them run by the
// pthread key machinery when it exits.

#include <atomic>
#include <cstdint>

namespace Corvane {

using TlsDestructor = void (*)(void*);
using TlsFactory = void* (*)(void*);

// Caller-owned, usually static. Zero-filled means "not allocated yet".
struct ThreadLocalSlot {
  std::atomic<uint32_t> invertedIndex{0};  // ~pthread key
  std::atomic<TlsDestructor> destructor{nullptr};
};

namespace ThreadLocal {

constexpr int kMaxSlots = 128;

// Allocates the OS slot once (an allocated slot keeps it) and stores the
// destructor; false when the OS (or the 128-entry slot table) has no slot.
bool AllocateSlot(ThreadLocalSlot& slot, TlsDestructor destructor);
bool IsAllocated(const ThreadLocalSlot& slot);
void* GetValue(const ThreadLocalSlot& slot);  // null when not allocated
void SetValue(ThreadLocalSlot& slot, void* value);
// The thread's value; made with factory(argument) on first use in a thread.
// Null when no slot can be had (the factory is then not called).
void* GetOrCreate(ThreadLocalSlot& slot, TlsFactory factory, void* argument, TlsDestructor destructor);
// Destroys and clears every destructor-bearing value of the calling thread,
// in slot-table order (repeated while destructors store new values).
void RunDestructors();
// Nothing is left to wait for: foreign threads' values are destroyed by the
// exiting thread itself. Kept as the module's shutdown operation.
void Shutdown();

}  // namespace ThreadLocal
}  // namespace Corvane
