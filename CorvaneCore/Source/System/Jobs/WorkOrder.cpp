// Work orders: building, connecting, validating and linking job graphs.

#include "Corvane/Sys/WorkOrder.h"

#include <set>

namespace Corvane::Jobs {

WorkOrder* WorkOrder::Create() { return new WorkOrder; }

// One release per entry matches the one reference AddJob took, also for a job that was added
// twice.
WorkOrder::~WorkOrder() {
  for (Job* j : jobs_) j->Release();
}

void WorkOrder::Destroy(WorkOrder* order) { delete order; }

// Returns the job's index in the order, which Connect expects, or -1 when nothing was added.
int32_t WorkOrder::AddJob(WorkOrder* order, Job* job) {
  if (!order || !job) return -1;
  job->AddRef();
  order->jobs_.push_back(job);
  return static_cast<int32_t>(order->jobs_.size()) - 1;
}

Job* WorkOrder::PeekJob(int32_t index) const { return index >= 0 && index < GetJobCount() ? jobs_[index] : nullptr; }

bool WorkOrder::Connect(WorkOrder* order, int32_t producer, int32_t consumer, int32_t slot) {
  if (!order) return false;
  int32_t n = order->GetJobCount();
  // Must precede the array access below, which is unchecked.
  if (producer < 0 || producer >= n || consumer < 0 || consumer >= n) return false;
  Job* c = order->jobs_[consumer];
  if (slot < 0 || slot >= c->GetInputCount()) return false;
  // A producer has a single output and a single consumer, so a second link from it is refused.
  if (JobLinkTable::Find(order, producer) >= 0) return false;
  if (JobLinkTable::Contains(order, consumer, slot)) return false;
  if (JobSlotArray::IsSet(slot, c)) return false;
  order->links_.push_back({producer, consumer, slot});
  return true;
}

bool WorkOrder::Validate(const WorkOrder* order) {
  if (!order) return false;
  int32_t n = order->GetJobCount();
  std::set<const Job*> distinct(order->jobs_.begin(), order->jobs_.end());
  // A set drops repeats, so a smaller size means that some job was added twice.
  if (static_cast<int32_t>(distinct.size()) != n) return false;

  std::vector<bool> produces(n, false), consumes(n, false);
  for (const JobLink& l : order->links_) {
    produces[l.producer] = true;
    consumes[l.consumer] = true;
  }
  for (int32_t i = 0; i < n; ++i) {
    const Job* job = order->jobs_[i];
    // 1. No cycle along producer -> consumer links.
    std::set<int32_t> visited;
    // Find yields at most one consumer, so the walk is a single path that ends at -1. Links 0 -> 1
    // and 1 -> 0 visit 0, 1 and then 0 again, which the set refuses.
    for (int32_t at = i; at >= 0; at = JobLinkTable::Find(order, at)) {
      if (!visited.insert(at).second) return false;
    }
    // 2. Every input slot either filled or linked.
    for (int32_t s = 0; s < job->GetInputCount(); ++s) {
      // Equal answers mean both or neither: filled and linked would clash, and with neither the
      // input would stay missing.
      if (JobSlotArray::IsSet(s, job) == JobLinkTable::Contains(order, i, s)) return false;
    }
    // A job in no link would never be submitted; one linked elsewhere before
    // would have its consumer replaced.
    if (!produces[i] && !consumes[i]) return false;
    if (job->GetConsumer()) return false;
    // A first job is submitted once, now: its inputs must be ready.
    if (!consumes[i] && !job->AreInputsReady()) return false;
  }
  return true;
}

// Makes no checks of its own, so the order must be non-null and should have passed Validate.
void WorkOrder::LinkJobs(WorkOrder* order) {
  for (const JobLink& l : order->links_) Job::SetConsumer(order->jobs_[l.producer], order->jobs_[l.consumer], l.slot);
}

// Unlike PeekJob, adds a reference that the caller must release; a bad index or a null order gives
// null.
Job* JobList::GetAt(const WorkOrder* order, int32_t index) {
  Job* j = order ? order->PeekJob(index) : nullptr;
  if (j) j->AddRef();
  return j;
}

int32_t JobLinkTable::Find(const WorkOrder* order, int32_t producer) {
  for (const JobLink& l : order->GetLinks())
    if (l.producer == producer) return l.consumer;
  return -1;
}

bool JobLinkTable::Contains(const WorkOrder* order, int32_t consumer, int32_t slot) {
  for (const JobLink& l : order->GetLinks())
    if (l.consumer == consumer && l.slot == slot) return true;
  return false;
}

}  // namespace Corvane::Jobs
