// Job base class, input slots and handing a finished job's output on.

#include "Corvane/Sys/Jobs.h"

namespace Corvane::Jobs {

// Clamped so that loops up to inputCount_ stay within inputs_; -1 becomes 0.
Job::Job(int32_t inputCount) : inputCount_(inputCount < 0 ? 0 : (inputCount > kMaxInputs ? kMaxInputs : inputCount)) {}

Job::~Job() {
  // Goes over the whole array, not just inputCount_ slots, because Assign accepts any slot below
  // kMaxInputs.
  for (JobData*& d : inputs_) {
    if (d) d->Release();
    d = nullptr;
  }
  if (output_) output_->Release();
  if (consumer_) consumer_->Release();
}

// A job with no inputs is ready at once.
bool Job::AreInputsReady() const {
  for (int32_t i = 0; i < inputCount_; ++i)
    if (!inputs_[i]) return false;
  return true;
}

JobData* Job::GetInput(int32_t slot) const { return slot >= 0 && slot < inputCount_ ? inputs_[slot] : nullptr; }

void Job::SetOutput(JobData* data) {
  // The new reference comes before the old one is released, so setting the same object again can't
  // destroy it.
  if (data) data->AddRef();
  JobData* old = output_;
  output_ = data;
  if (old) old->Release();
}

void Job::SetConsumer(Job* job, Job* consumer, int32_t slot) {
  if (!job) return;
  if (consumer) consumer->AddRef();
  Job* old = job->consumer_;
  job->consumer_ = consumer;
  job->consumerSlot_ = slot;
  if (old) old->Release();
}

// Returns the consumer with an added reference that the caller must release, or null if there is
// none.
Job* Job::HandOn(Job* finished) {
  if (!finished || !finished->consumer_) return nullptr;
  Job* consumer = finished->consumer_;
  int32_t slot = finished->consumerSlot_;
  if (finished->Succeeded() && !finished->IsSkipped() && finished->output_) {
    JobSlotArray::Assign(consumer, slot, finished->output_);
    finished->output_->Release();
    finished->output_ = nullptr;
  } else {
    // The slot is filled even on failure, so the consumer still becomes ready; being skipped, it
    // passes the skip on to its own consumer.
    JobData* empty = new JobData;
    JobSlotArray::Assign(consumer, slot, empty);
    consumer->SetSkipped(true);
  }
  consumer->AddRef();
  return consumer;
}

void JobSlotArray::Assign(Job* job, int32_t slot, JobData* data) {
  if (!job || slot < 0 || slot >= Job::kMaxInputs) return;
  if (data) data->AddRef();
  JobData* old = job->inputs_[slot];
  job->inputs_[slot] = data;
  if (old) old->Release();
}

bool JobSlotArray::IsSet(int32_t slot, const Job* job) {
  return job && slot >= 0 && slot < job->inputCount_ && job->inputs_[slot] != nullptr;
}

}  // namespace Corvane::Jobs
