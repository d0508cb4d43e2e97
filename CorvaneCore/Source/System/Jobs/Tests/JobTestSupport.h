#pragma once
// Small jobs and a pump loop shared by the job system's tests.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "Corvane/Sys/JobController.h"

namespace JobTest {

using namespace Corvane::Jobs;

inline std::atomic<int> g_liveJobs{0};
inline std::atomic<int> g_liveData{0};

struct BytesData : JobData {
  std::string bytes;
  uint64_t rawSize = 0;
  explicit BytesData(std::string b = {}) : bytes(std::move(b)) { g_liveData.fetch_add(1); }
  ~BytesData() override { g_liveData.fetch_sub(1); }
};

// A job whose Execute is a function; it counts its executions.
class FnJob : public Job {
 public:
  FnJob(uint32_t type, int32_t inputs, std::function<bool(FnJob&)> fn) : Job(inputs), type_(type), fn_(std::move(fn)) {
    g_liveJobs.fetch_add(1);
  }
  ~FnJob() override { g_liveJobs.fetch_sub(1); }
  bool Execute() override {
    executions.fetch_add(1);
    return fn_ ? fn_(*this) : true;
  }
  uint32_t GetType() const override { return type_; }
  BytesData* Input(int32_t slot) const { return dynamic_cast<BytesData*>(GetInput(slot)); }
  void Output(std::string bytes) { SetOutput(new BytesData(std::move(bytes))); }

  std::atomic<int> executions{0};

 private:
  uint32_t type_;
  std::function<bool(FnJob&)> fn_;
};

// Pumps until the controller has no work; false on a time-out.
inline bool Drain(JobController& c, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (c.Update()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace JobTest
