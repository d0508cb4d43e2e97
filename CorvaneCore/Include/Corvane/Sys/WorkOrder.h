#pragma once
// A work order: jobs plus links, each producer feeding one consumer slot.

#include <cstdint>
#include <vector>

#include "Corvane/Sys/Jobs.h"

namespace Corvane::Jobs {

struct JobLink {
  int32_t producer;
  int32_t consumer;
  int32_t slot;
};

class WorkOrder {
 public:
  static WorkOrder* Create();
  // The order takes a new reference; the index, or -1 for a null job.
  static int32_t AddJob(WorkOrder* order, Job* job);
  static void Destroy(WorkOrder* order);  // jobs accepted by a controller live on
  static bool Connect(WorkOrder* order, int32_t producer, int32_t consumer, int32_t slot);

  // Refused: a cycle; a slot both filled and linked, or neither; a job that
  // would never run (in no link, or a first job whose inputs are not ready);
  // a job listed twice or already linked by another order.
  static bool Validate(const WorkOrder* order);
  static void LinkJobs(WorkOrder* order);

  int32_t GetJobCount() const { return static_cast<int32_t>(jobs_.size()); }
  Job* PeekJob(int32_t index) const;  // borrowed
  const std::vector<JobLink>& GetLinks() const { return links_; }

 private:
  WorkOrder() = default;
  ~WorkOrder();
  std::vector<Job*> jobs_;
  std::vector<JobLink> links_;
};

struct JobList {
  static Job* GetAt(const WorkOrder* order, int32_t index);  // new reference or null
};

struct JobLinkTable {
  static int32_t Find(const WorkOrder* order, int32_t producer);  // consumer index or -1
  static bool Contains(const WorkOrder* order, int32_t consumer, int32_t slot);
};

}  // namespace Corvane::Jobs
