/*
 * Checks the parts under the controller, mostly on one thread: job slots and reference counts,
 * handing an output to a consumer, the rules for connecting and validating an order, and the
 * queue. Two parameterised tables list the accepted and refused graphs, one row per rule. Leaks
 * are found by comparing the live counters with a reading taken earlier in the same test. The last
 * test runs a small order through a controller that supplies its own pools.
 */
#include <gtest/gtest.h>

#include <vector>

#include "JobTestSupport.h"

using namespace JobTest;

namespace {

constexpr uint32_t kRead = MakeJobType("read");

// Without a function, Execute returns true and sets no output. The job starts with no references,
// so the first RefPtr or work order that takes it becomes its owner.
FnJob* NewJob(int32_t inputs) { return new FnJob(kRead, inputs, nullptr); }

TEST(Jobs, TypeCodeAndInputClamp) {
  // The first letter lands in the highest byte: r, e, a, d are 0x72, 0x65, 0x61, 0x64.
  EXPECT_EQ(kRead, 0x72656164u);
  RefPtr<FnJob> j(new FnJob(kRead, 6, nullptr));
  // Six inputs were asked for; the count is cut to the maximum of four.
  EXPECT_EQ(j->GetInputCount(), 4);
  // Success is the initial state, so before a run it says nothing about the outcome.
  EXPECT_TRUE(j->Succeeded());
  EXPECT_FALSE(j->IsSkipped());
  EXPECT_EQ(j->GetRefCount(), 1);
  RefPtr<FnJob> none(new FnJob(kRead, 0, nullptr));
  // With no slots to wait for, a job counts as ready at once.
  EXPECT_TRUE(none->AreInputsReady());
  EXPECT_FALSE(j->AreInputsReady());
}

TEST(Jobs, SlotAssignReplacesAndReleases) {
  RefPtr<FnJob> j(new FnJob(kRead, 2, nullptr));
  int before = g_liveData.load();
  JobSlotArray::Assign(j.Get(), 1, new BytesData("a"));
  EXPECT_TRUE(JobSlotArray::IsSet(1, j.Get()));
  EXPECT_FALSE(JobSlotArray::IsSet(0, j.Get()));
  // Slot 2 is past the end of a job with two inputs and reads as not set.
  EXPECT_FALSE(JobSlotArray::IsSet(2, j.Get()));
  JobSlotArray::Assign(j.Get(), 1, new BytesData("b"));
  // Two objects were created, but storing the second freed the first, so the count is up by one.
  // The slot owns its data, and the job's end frees what is left.
  EXPECT_EQ(g_liveData.load(), before + 1);
  EXPECT_EQ(j->Input(1)->bytes, "b");
  j.Reset();
  EXPECT_EQ(g_liveData.load(), before);
}

TEST(Jobs, HandOnMovesOutputOrSkips) {
  RefPtr<FnJob> producer(new FnJob(kRead, 0, nullptr));
  RefPtr<FnJob> consumer(new FnJob(kRead, 1, nullptr));
  Job::SetConsumer(producer.Get(), consumer.Get(), 0);
  producer->Output("data");
  // HandOn returns the consumer with a reference that the caller owns, so it is adopted; a plain
  // RefPtr would add another and leak the job.
  RefPtr<Job> got = RefPtr<Job>::Adopt(Job::HandOn(producer.Get()));
  EXPECT_EQ(got.Get(), consumer.Get());
  // The output is moved and not shared: the producer's side is empty once the consumer has it.
  EXPECT_EQ(producer->GetOutput(), nullptr);
  EXPECT_EQ(consumer->Input(0)->bytes, "data");
  EXPECT_FALSE(consumer->IsSkipped());

  // Success without output skips the consumer like a failure.
  RefPtr<FnJob> empty(new FnJob(kRead, 0, nullptr));
  RefPtr<FnJob> next(new FnJob(kRead, 1, nullptr));
  Job::SetConsumer(empty.Get(), next.Get(), 0);
  RefPtr<Job>::Adopt(Job::HandOn(empty.Get()));
  EXPECT_TRUE(next->IsSkipped());
  ASSERT_NE(next->GetInput(0), nullptr);
  EXPECT_EQ(next->Input(0), nullptr);           // a bare JobData
  EXPECT_EQ(Job::HandOn(next.Get()), nullptr);  // no consumer
}

struct ConnectCase {
  const char* name;
  // Indexes into the order that the test body builds, followed by the input slot of the consumer.
  int32_t producer, consumer, slot;
  bool ok;
};
// Test logs show the case by its name, not as bytes.
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectTable : public ::testing::TestWithParam<ConnectCase> {};

// Each row tries one more link on the same prepared order, so a refusal comes from the row's own
// values and the setup.
TEST_P(ConnectTable, Rules) {
  // Jobs: 0 (no inputs), 1 (two inputs, slot 1 filled), 2 (one input); link 0 -> 2.0 exists.
  WorkOrder* o = WorkOrder::Create();
  WorkOrder::AddJob(o, NewJob(0));
  FnJob* one = NewJob(2);
  JobSlotArray::Assign(one, 1, new BytesData("fixed"));
  WorkOrder::AddJob(o, one);
  EXPECT_EQ(WorkOrder::AddJob(o, NewJob(1)), 2);
  // A null job is refused and takes no index, so the order still has jobs 0 to 2.
  EXPECT_EQ(WorkOrder::AddJob(o, nullptr), -1);
  ASSERT_TRUE(WorkOrder::Connect(o, 0, 2, 0));
  const ConnectCase& c = GetParam();
  size_t before = o->GetLinks().size();
  EXPECT_EQ(WorkOrder::Connect(o, c.producer, c.consumer, c.slot), c.ok);
  // A refused link must leave the table as it was.
  EXPECT_EQ(o->GetLinks().size(), before + (c.ok ? 1 : 0));
  WorkOrder::Destroy(o);
}

// Three jobs make index 3 the first one out of range, and job 1 has two inputs, so slot 2 is the
// first bad slot. Job 0 already feeds job 2, which rules out a second consumer for it and a second
// producer for slot 2.0.
INSTANTIATE_TEST_SUITE_P(Cases, ConnectTable,
                         ::testing::Values(ConnectCase{"Valid", 2, 1, 0, true},
                                           ConnectCase{"NegativeProducer", -1, 1, 0, false},
                                           ConnectCase{"ConsumerOutOfRange", 2, 3, 0, false},
                                           ConnectCase{"SlotEqualsInputCount", 2, 1, 2, false},
                                           ConnectCase{"NegativeSlot", 2, 1, -1, false},
                                           ConnectCase{"SecondConsumerOfProducer", 0, 1, 0, false},
                                           ConnectCase{"SlotAlreadyLinked", 1, 2, 0, false},
                                           ConnectCase{"SlotAlreadyFilled", 2, 1, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ValidateCase {
  const char* name;
  // The number of entries is the number of jobs; each value is that job's input count.
  std::vector<int32_t> inputs;                      // per job
  std::vector<std::pair<int32_t, int32_t>> filled;  // {job, slot}
  std::vector<JobLink> links;
  bool valid;
};
// Test logs show the case by its name, not as bytes.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class ValidateTable : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTable, Rules) {
  const ValidateCase& c = GetParam();
  WorkOrder* o = WorkOrder::Create();
  std::vector<FnJob*> jobs;
  for (int32_t n : c.inputs) {
    jobs.push_back(NewJob(n));
    WorkOrder::AddJob(o, jobs.back());
  }
  for (auto [job, slot] : c.filled) JobSlotArray::Assign(jobs[job], slot, new BytesData);
  // Every link in the table must be accepted by Connect, so that a row marked invalid is turned
  // down by Validate and not earlier.
  for (const JobLink& l : c.links) ASSERT_TRUE(WorkOrder::Connect(o, l.producer, l.consumer, l.slot)) << c.name;
  EXPECT_EQ(WorkOrder::Validate(o), c.valid);
  WorkOrder::Destroy(o);
}

// In the cycle row each link is fine alone: 1 feeds 0 and 0 feeds 1. Only the walk 0, 1, 0 shows
// that neither could start. The empty order is valid because no job breaks a rule.
INSTANTIATE_TEST_SUITE_P(Cases, ValidateTable,
                         ::testing::Values(ValidateCase{"Chain", {0, 1, 1}, {}, {{0, 1, 0}, {1, 2, 0}}, true},
                                           ValidateCase{"FanIn", {0, 0, 2}, {}, {{0, 2, 0}, {1, 2, 1}}, true},
                                           ValidateCase{"FilledFirstJob", {1, 1}, {{0, 0}}, {{0, 1, 0}}, true},
                                           ValidateCase{"Cycle", {1, 1}, {}, {{1, 0, 0}, {0, 1, 0}}, false},
                                           ValidateCase{"SlotNeitherFilledNorLinked", {0, 2}, {}, {{0, 1, 0}}, false},
                                           ValidateCase{"FirstJobInputMissing", {1, 1}, {}, {{0, 1, 0}}, false},
                                           // A job in no link would never be submitted.
                                           ValidateCase{"LoneJob", {0}, {}, {}, false},
                                           ValidateCase{"StrayJob", {0, 1, 0}, {}, {{0, 1, 0}}, false},
                                           ValidateCase{"Empty", {}, {}, {}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WorkOrder, BothFilledAndLinkedIsInvalid) {
  // Connect refuses a filled slot, so fill it after connecting.
  WorkOrder* o = WorkOrder::Create();
  FnJob* a = NewJob(0);
  FnJob* b = NewJob(1);
  WorkOrder::AddJob(o, a);
  WorkOrder::AddJob(o, b);
  ASSERT_TRUE(WorkOrder::Connect(o, 0, 1, 0));
  EXPECT_TRUE(WorkOrder::Validate(o));
  // Filling goes straight to the job and does not consult the order's links, so the conflict can
  // arise after Connect and has to be found by Validate.
  JobSlotArray::Assign(b, 0, new BytesData);
  EXPECT_FALSE(WorkOrder::Validate(o));
  WorkOrder::Destroy(o);
}

TEST(WorkOrder, SameJobTwiceIsInvalid) {
  WorkOrder* o = WorkOrder::Create();
  FnJob* a = NewJob(0);
  FnJob* b = NewJob(1);
  WorkOrder::AddJob(o, a);
  WorkOrder::AddJob(o, b);
  WorkOrder::AddJob(o, a);
  ASSERT_TRUE(WorkOrder::Connect(o, 0, 1, 0));
  // The job sits at indexes 0 and 2. Validation compares the job pointers, so the repeat is found
  // although the link itself is sound.
  EXPECT_FALSE(WorkOrder::Validate(o));
  // GetAt adds a reference for the caller, which Adopt takes over and releases.
  RefPtr<Job> got = RefPtr<Job>::Adopt(JobList::GetAt(o, 2));
  EXPECT_EQ(got.Get(), a);
  EXPECT_EQ(JobList::GetAt(o, 3), nullptr);
  EXPECT_EQ(JobList::GetAt(o, -1), nullptr);
  // The result is the consumer's index, here 1; a job that feeds no other gives -1.
  EXPECT_EQ(JobLinkTable::Find(o, 0), 1);
  EXPECT_EQ(JobLinkTable::Find(o, 1), -1);
  EXPECT_TRUE(JobLinkTable::Contains(o, 1, 0));
  WorkOrder::Destroy(o);
}

TEST(WorkOrder, DestroyReleasesEveryJob) {
  int before = g_liveJobs.load();
  WorkOrder* o = WorkOrder::Create();
  for (int i = 0; i < 5; ++i) WorkOrder::AddJob(o, NewJob(1));
  // The order holds the sole reference to these jobs, so destroying it must bring the counter
  // back.
  EXPECT_EQ(g_liveJobs.load(), before + 5);
  WorkOrder::Destroy(o);
  EXPECT_EQ(g_liveJobs.load(), before);
}

}  // namespace

namespace {

TEST(ThreadSafeQueue, PushFrontPopTryPopAndReleaseOnPop) {
  Corvane::Util::ThreadSafeQueue<int> q;
  int out = -1;
  // An empty queue answers with null or false and does not wait.
  EXPECT_EQ(q.Front(), nullptr);
  EXPECT_FALSE(q.Pop());
  EXPECT_FALSE(q.TryPop(out));
  q.Push(1);
  q.Push(2);
  ASSERT_NE(q.Front(), nullptr);
  // Front shows the oldest value and leaves it in place, so the Pop that follows removes 1 and
  // TryPop receives 2.
  EXPECT_EQ(*q.Front(), 1);
  EXPECT_TRUE(q.Pop());
  EXPECT_TRUE(q.TryPop(out));
  EXPECT_EQ(out, 2);
  EXPECT_TRUE(q.Empty());

  int before = g_liveJobs.load();
  {
    Corvane::Util::ThreadSafeQueue<RefPtr<Job>> ready;
    ready.Push(RefPtr<Job>(NewJob(0)));
    ready.Push(RefPtr<Job>(NewJob(0)));
    EXPECT_EQ(g_liveJobs.load(), before + 2);
    EXPECT_TRUE(ready.Pop());  // releases its reference
    EXPECT_EQ(g_liveJobs.load(), before + 1);
  }
  EXPECT_EQ(g_liveJobs.load(), before);  // and at destruction
}

// A controller subclass supplying pools of its own, as the installer's does.
std::atomic<int> g_runs{0};
class CountingPool : public WorkerPool {
 public:
  using WorkerPool::WorkerPool;
  // Counts attempts before the base class decides, so a start that is refused for lack of a free
  // thread is counted too.
  bool Run(Corvane::ThreadProc procedure, void* argument) override {
    g_runs.fetch_add(1);
    return WorkerPool::Run(procedure, argument);
  }
};
class DerivedController : public JobController {
 public:
  // AddWorkerPool reaches this override through the base class, which is how the counting pool
  // gets into the controller.
  WorkerPool* CreateWorkerPool(int32_t threadCount) override { return new CountingPool(threadCount); }
};

TEST(JobControllerThreads, SubclassSuppliesItsPools) {
  g_runs = 0;
  std::unique_ptr<JobController> c(new DerivedController);
  c->AddWorkerPool(2);
  WorkOrder* o = WorkOrder::Create();
  // The output is needed: without it the second job would be skipped, and a single start could not
  // satisfy the count of two below.
  FnJob* a = new FnJob(kRead, 0, [](FnJob& self) {
    self.Output("a");
    return true;
  });
  WorkOrder::AddJob(o, a);
  WorkOrder::AddJob(o, NewJob(1));
  ASSERT_TRUE(WorkOrder::Connect(o, 0, 1, 0));
  ASSERT_TRUE(c->AssignWorkOrder(o));
  WorkOrder::Destroy(o);
  ASSERT_TRUE(Drain(*c));
  EXPECT_GE(g_runs.load(), 2);  // a start is retried while no thread is free
}

}  // namespace
