#pragma once
// Jobs: reference-counted steps of data processing, chained output to input.
//
// Reference counts are atomic: jobs and data are released on pool threads as
// well as on the controller's thread.

#include <atomic>
#include <cstdint>
#include <utility>

namespace Corvane::Jobs {

// Four-character job type: the bytes, most significant first, spell the code.
constexpr uint32_t MakeJobType(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}

template <class T>
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  virtual ~RefCounted() = default;

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t GetRefCount() const { return refs_.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> refs_{0};
};

// Holds one reference.
template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(T* p) : p_(p) {  // NOLINT: implicit by design
    if (p_) p_->AddRef();
  }
  RefPtr(const RefPtr& o) : RefPtr(o.p_) {}
  RefPtr(RefPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~RefPtr() { Reset(); }
  RefPtr& operator=(const RefPtr& o) {
    RefPtr(o).Swap(*this);
    return *this;
  }
  RefPtr& operator=(RefPtr&& o) noexcept {
    RefPtr(std::move(o)).Swap(*this);
    return *this;
  }
  void Reset() {
    if (p_) {
      T* p = p_;
      p_ = nullptr;
      p->Release();
    }
  }
  // Takes over a reference the caller already holds.
  static RefPtr Adopt(T* p) {
    RefPtr r;
    r.p_ = p;
    return r;
  }
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void Swap(RefPtr& o) noexcept {
    T* t = p_;
    p_ = o.p_;
    o.p_ = t;
  }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A payload passed between jobs. A bare JobData is the empty data object a
// failed job's consumer receives.
class JobData : public RefCounted<JobData> {
 public:
  JobData() = default;
  ~JobData() override = default;
};

class Job : public RefCounted<Job> {
 public:
  static constexpr int32_t kMaxInputs = 4;

  explicit Job(int32_t inputCount);
  ~Job() override;  // releases inputs, output and consumer

  virtual bool Execute() = 0;
  virtual uint32_t GetType() const = 0;
  virtual bool AreInputsReady() const;

  int32_t GetInputCount() const { return inputCount_; }
  JobData* GetInput(int32_t slot) const;  // borrowed; null when empty or out of range
  JobData* GetOutput() const { return output_; }
  void SetOutput(JobData* data);  // takes a new reference, releases the previous
  Job* GetConsumer() const { return consumer_; }
  int32_t GetConsumerSlot() const { return consumerSlot_; }
  bool Succeeded() const { return succeeded_.load(std::memory_order_acquire) != 0; }
  bool IsSkipped() const { return skip_.load(std::memory_order_acquire) != 0; }
  void SetSucceeded(bool ok) { succeeded_.store(ok ? 1 : 0, std::memory_order_release); }
  void SetSkipped(bool skip) { skip_.store(skip ? 1 : 0, std::memory_order_release); }

  static void SetConsumer(Job* job, Job* consumer, int32_t slot);
  // The consumer with a new reference after this job's output (or an empty
  // data object and the skip flag) went into its slot; null without one.
  static Job* HandOn(Job* finished);

 private:
  friend struct JobSlotArray;
  int32_t inputCount_;
  JobData* inputs_[kMaxInputs] = {};
  JobData* output_ = nullptr;
  Job* consumer_ = nullptr;
  int32_t consumerSlot_ = 0;
  std::atomic<uint8_t> succeeded_{1};
  std::atomic<uint8_t> skip_{0};
};

struct JobSlotArray {
  // Stores data in the slot with a new reference, releasing what was there.
  static void Assign(Job* job, int32_t slot, JobData* data);
  static bool IsSet(int32_t slot, const Job* job);
};

}  // namespace Corvane::Jobs
