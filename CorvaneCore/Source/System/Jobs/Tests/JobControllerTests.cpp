/*
 * Exercises a JobController with real worker threads, from idle pumps and pool mapping to
 * cancelling, destruction and large random loads. A typical test builds a work order, assigns it,
 * destroys the order at once and then pumps with Update or Drain, which hands outputs on and
 * starts ready jobs. Jobs report through atomics, a thread-safe queue or records that outlive
 * them, so results can be read after the controller has let the jobs go. Held jobs pin a thread at
 * a known point, which makes pending counts exact and not a matter of timing.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "Corvane/Sys/JobController.h"
#include "JobTestSupport.h"
#include "TestSupport/TempDir.h"

using namespace JobTest;
using Corvane::Thread::Sleep;

namespace {

constexpr uint32_t kRead = MakeJobType("read");
constexpr uint32_t kDeflate = MakeJobType("cmpr");
constexpr uint32_t kInflate = MakeJobType("dcmp");
constexpr uint32_t kWrite = MakeJobType("writ");

// A job that waits until it is let go; tells when it started and returned.
struct Hold {
  std::atomic<int> entered{0};
  std::atomic<int> release{0};
  std::atomic<int> returned{0};
};

// The job keeps a reference to h, so h must outlive the job's run. The output is set before the
// job returns, because a success without output would skip the consumer.
FnJob* HeldJob(uint32_t type, Hold& h) {
  return new FnJob(type, 0, [&h](FnJob& self) {
    h.entered.store(1);
    while (!h.release.load()) Sleep(1);
    self.Output("held");
    h.returned.store(1);
    return true;
  });
}

// producer -> consumer, both returned with a reference the caller owns.
WorkOrder* Pair(FnJob* producer, FnJob* consumer) {
  WorkOrder* o = WorkOrder::Create();
  WorkOrder::AddJob(o, producer);
  WorkOrder::AddJob(o, consumer);
  // Both jobs are the first two in a fresh order, so their indexes are 0 and 1. The consumer needs
  // at least one input for slot 0 to exist.
  EXPECT_TRUE(WorkOrder::Connect(o, 0, 1, 0));
  return o;
}

// The default of one input suits a consumer; pass 0 for a first job, since an input that is
// neither filled nor linked makes the order invalid.
FnJob* Plain(uint32_t type, int32_t inputs = 1) {
  return new FnJob(type, inputs, [](FnJob& self) {
    self.Output("x");
    return true;
  });
}

// Polls in steps of one millisecond, so a flag that stays zero fails the test after about a minute
// and does not hang it.
void WaitFor(const std::atomic<int>& flag) {
  for (int i = 0; i < 60000 && !flag.load(); ++i) Sleep(1);
  ASSERT_TRUE(flag.load());
}

TEST(JobControllerThreads, UpdateWithoutPoolsOrWorkIsIdle) {
  JobController c;
  EXPECT_FALSE(c.Update());
  EXPECT_EQ(c.GetPendingCount(0), 0);
  WorkOrder* o = Pair(Plain(kRead, 0), Plain(kWrite));
  EXPECT_FALSE(c.AssignWorkOrder(o));  // no pool would run it
  // Assigned or refused, the order object itself remains the caller's to destroy.
  WorkOrder::Destroy(o);
  c.AddWorkerPool(1);
  EXPECT_FALSE(c.Update());
}

TEST(JobControllerThreads, UnmappedTypeRunsOnPoolZeroOneJobPerThread) {
  JobController c;
  EXPECT_EQ(c.AddWorkerPool(1), 0);
  EXPECT_EQ(c.AddWorkerPool(2), 1);
  c.MapJobType(kWrite, 1);
  c.MapJobType(kDeflate, 7);  // no such pool: pool 0
  EXPECT_EQ(c.GetPoolIndexForType(kRead), 0);
  EXPECT_EQ(c.GetPoolIndexForType(kDeflate), 0);
  EXPECT_EQ(c.GetPoolIndexForType(kWrite), 1);

  Hold h;
  // These references keep the first jobs alive after the controller drops them, so their execution
  // counts can still be read at the end.
  std::vector<RefPtr<FnJob>> firsts;
  firsts.emplace_back(HeldJob(kRead, h));
  // No mapping exists for this type, so both jobs join the held one on pool 0, which has a single
  // thread.
  for (int i = 0; i < 2; ++i) firsts.emplace_back(Plain(MakeJobType("zzzz"), 0));
  for (auto& f : firsts) {
    WorkOrder* o = Pair(f.Get(), Plain(kWrite));
    ASSERT_TRUE(c.AssignWorkOrder(o));
    WorkOrder::Destroy(o);
  }
  // The three consumers are not counted here: they wait for input and their type maps to pool 1.
  EXPECT_EQ(c.GetPendingCount(0), 3);
  EXPECT_TRUE(c.Update());  // one thread: one job started
  WaitFor(h.entered);
  EXPECT_EQ(c.GetPendingCount(0), 2);
  // Repeated pumps must not start a second job on the occupied thread: 3 ready jobs less the 1
  // running leaves 2 however often Update is called.
  for (int i = 0; i < 20; ++i) c.Update();
  EXPECT_EQ(c.GetPendingCount(0), 2);  // the thread is still busy
  h.release.store(1);
  ASSERT_TRUE(Drain(c));
  for (auto& f : firsts) EXPECT_EQ(f->executions.load(), 1);
  EXPECT_EQ(c.GetPendingCount(0), 0);
}

// Once allowed, a thread that finishes takes the next ready job of its pool
// itself: a backlog runs down without the owner's pumps. Outputs still move on only in
// Update, so the consumers wait for it.
TEST(JobControllerThreads, AFinishedThreadTakesTheNextReadyJobWithoutAPump) {
  JobController c;
  c.SetThreadsTakeReadyJobs(true);
  c.AddWorkerPool(1);
  // The writers get a thread of their own, so a consumer that stays unexecuted later on cannot be
  // explained by a busy reader.
  const int32_t writer = c.AddWorkerPool(1);
  c.MapJobType(kWrite, writer);
  Hold h;
  std::vector<RefPtr<FnJob>> firsts, seconds;
  firsts.emplace_back(HeldJob(kRead, h));
  for (int i = 0; i < 5; ++i) firsts.emplace_back(Plain(kRead, 0));
  for (auto& f : firsts) {
    seconds.emplace_back(Plain(kWrite));
    WorkOrder* o = Pair(f.Get(), seconds.back().Get());
    ASSERT_TRUE(c.AssignWorkOrder(o));
    WorkOrder::Destroy(o);
  }
  EXPECT_TRUE(c.Update());  // the one reader starts the held job
  WaitFor(h.entered);
  // Six first jobs were assigned and one is running, which leaves five.
  EXPECT_EQ(c.GetPendingCount(0), 5);
  h.release.store(1);
  // Reads the counters without calling Update; a pump here would start jobs itself and hide
  // whether the thread took them.
  auto allRead = [&] {
    for (auto& f : firsts)
      if (f->executions.load() != 1) return false;
    return true;
  };
  for (int i = 0; i < 60000 && !allRead(); ++i) Sleep(1);
  ASSERT_TRUE(allRead()) << "the backlog waited for a pump";
  EXPECT_EQ(c.GetPendingCount(0), 0);
  // No pump has run since the held job was let go, so no output has reached a consumer yet.
  for (auto& w : seconds) EXPECT_EQ(w->executions.load(), 0) << "a consumer ran before its input was handed on";
  ASSERT_TRUE(Drain(c));
  for (auto& w : seconds) EXPECT_EQ(w->executions.load(), 1);
}

// A controller destroyed while its pool has a backlog and a running job
// waits for that job; the thread that finishes it needs the controller's lock
// to take more work and must not find it held by the destruction.
TEST(JobControllerThreads, DestroyingTheControllerWithABacklogWaitsAndEnds) {
  // The hold, the job references and the thread handle are declared outside the inner block
  // because they are used during and after the controller's destruction at its closing brace.
  Hold h;
  std::vector<RefPtr<FnJob>> firsts;
  firsts.emplace_back(HeldJob(kRead, h));
  for (int i = 0; i < 3; ++i) firsts.emplace_back(Plain(kRead, 0));
  std::thread letGo;
  {
    JobController c;
    c.AddWorkerPool(1);
    c.SetThreadsTakeReadyJobs(true);
    for (auto& f : firsts) {
      WorkOrder* o = Pair(f.Get(), Plain(kWrite));
      ASSERT_TRUE(c.AssignWorkOrder(o));
      WorkOrder::Destroy(o);
    }
    EXPECT_TRUE(c.Update());
    WaitFor(h.entered);
    // Let go while the destruction is (most likely) under way.
    letGo = std::thread([&] {
      Sleep(20);
      h.release.store(1);
    });
  }
  letGo.join();
  EXPECT_EQ(h.returned.load(), 1);
  // A backlog job may have run or been dropped, depending on when the destruction stopped the
  // thread; either count is accepted, but not a second run.
  for (auto& f : firsts) EXPECT_LE(f->executions.load(), 1);
}

// ---- read -> deflate -> inflate -> write over real files ----

struct Owner {
  // The text is a message when a read fails and the target path when a write ends.
  struct Status {
    uint32_t type;
    bool ok;
    std::string text;
  };
  // Pushed to by jobs on pool threads and popped by the test's thread, hence the locking queue.
  Corvane::Util::ThreadSafeQueue<Status> statuses;
};

// A status is pushed only on failure, so in a good run the queue holds nothing but write results.
// The path is copied into the job, while the owner is held by reference and must outlive it.
FnJob* ReadJob(Owner& owner, std::string path) {
  return new FnJob(kRead, 0, [&owner, path](FnJob& self) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
      owner.statuses.Push({kRead, false, "cannot open " + path});
      return false;
    }
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
    self.Output(std::move(bytes));
    return true;
  });
}

FnJob* DeflateJob() {
  return new FnJob(kDeflate, 1, [](FnJob& self) {
    const std::string& in = self.Input(0)->bytes;
    // compressBound gives the worst case for this input, so the buffer cannot be too small.
    // compress2 then overwrites size with the length used, and the resize below cuts the rest off.
    uLongf size = compressBound(in.size());
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()), in.size(),
                  6) != Z_OK)
      return false;
    out.resize(size);
    auto* data = new BytesData(std::move(out));
    // A zlib stream does not carry its unpacked length, so it travels beside the bytes for the
    // inflate step to size its buffer. Output() cannot set it, which is why the data object is
    // built by hand.
    data->rawSize = in.size();
    self.SetOutput(data);
    return true;
  });
}

FnJob* InflateJob() {
  return new FnJob(kInflate, 1, [](FnJob& self) {
    BytesData* in = self.Input(0);
    uLongf size = in->rawSize;
    std::string out(size, '\0');
    // uncompress can succeed with fewer bytes than the buffer holds, so the length it writes back
    // is compared as well.
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in->bytes.data()),
                   in->bytes.size()) != Z_OK ||
        size != in->rawSize)
      return false;
    self.Output(std::move(out));
    return true;
  });
}

FnJob* WriteJob(Owner& owner, std::string path) {
  return new FnJob(kWrite, 1, [&owner, path](FnJob& self) {
    FILE* f = fopen(path.c_str(), "wb");
    const std::string& bytes = self.Input(0)->bytes;
    bool ok = f && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression so that the file is closed even after a short write;
    // its result counts because buffered bytes may fail to reach the disk only then.
    if (f) ok = fclose(f) == 0 && ok;
    owner.statuses.Push({kWrite, ok, path});
    return ok;
  });
}

// The installer's layout: one reader, shared compression threads, one writer.
void InstallerPools(JobController& c) {
  // Must be called on a controller without pools: reads are mapped to the literal index 0, which
  // is this pool only if it is the first one added.
  c.AddWorkerPool(1);
  // Two processors are left for the reader and the writer, with a floor of one thread: 8
  // processors give 6 threads, 2 give max(1, 0) = 1.
  int32_t shared = c.AddWorkerPool(std::max(1, Corvane::Thread::GetProcessorCount() - 2));
  int32_t writer = c.AddWorkerPool(1);
  c.MapJobType(kRead, 0);
  c.MapJobType(kDeflate, shared);
  c.MapJobType(kInflate, shared);
  c.MapJobType(kWrite, writer);
}

// Links the four jobs as 0 -> 1 -> 2 -> 3, each through slot 0. Pass keep to inspect the jobs
// after the run; with null, the order and later the controller hold the references.
WorkOrder* FileChain(Owner& owner, const std::string& from, const std::string& to, std::vector<RefPtr<FnJob>>* keep) {
  FnJob* jobs[4] = {ReadJob(owner, from), DeflateJob(), InflateJob(), WriteJob(owner, to)};
  WorkOrder* o = WorkOrder::Create();
  for (FnJob* j : jobs) {
    WorkOrder::AddJob(o, j);
    if (keep) keep->emplace_back(j);
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(WorkOrder::Connect(o, i, i + 1, 0));
  return o;
}

// The same seed gives the same bytes. Repeated words compress well, while a random byte after
// about one block in four brings in values that are not text. The last block may overshoot, so the
// string is cut to the exact size.
std::string Sample(int seed, size_t size) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size);
  while (s.size() < size) {
    s += "block " + std::to_string(rng() % 1000) + " ";
    if (rng() % 4 == 0) s.push_back(static_cast<char>(rng()));
  }
  s.resize(size);
  return s;
}

TEST(JobChainThreads, FilesSurviveReadDeflateInflateWrite) {
  TestSupport::TempDir dir;
  Owner owner;
  JobController c;
  InstallerPools(c);
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i) {
    // Sizes grow from 65536 bytes, exactly one read buffer, to 65536 + 11 * 7919 = 152645, so the
    // read loop is tested with one and with several rounds.
    dir.WriteFile("in/" + std::to_string(i), Sample(i, 64 * 1024 + i * 7919));
    WorkOrder* o = FileChain(owner, dir.Join("in/" + std::to_string(i)), dir.Join("out" + std::to_string(i)), nullptr);
    ASSERT_TRUE(c.AssignWorkOrder(o));
    WorkOrder::Destroy(o);  // the controller keeps the jobs alive
  }
  ASSERT_TRUE(Drain(c));
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(dir.ReadFile("out" + std::to_string(i)), dir.ReadFile("in/" + std::to_string(i))) << i;
  Owner::Status s;
  int written = 0;
  while (owner.statuses.TryPop(s)) written += s.ok && s.type == kWrite;
  EXPECT_EQ(written, kFiles);
  // The controller is still in scope, so zero means that it released the finished chains by itself
  // and not merely in its destructor.
  EXPECT_EQ(g_liveJobs.load(), 0);
  EXPECT_EQ(g_liveData.load(), 0);
}

TEST(JobChainThreads, FailingReadSkipsTheRestAndReachesTheOwner) {
  TestSupport::TempDir dir;
  Owner owner;
  JobController c;
  InstallerPools(c);
  std::vector<RefPtr<FnJob>> jobs;
  WorkOrder* o = FileChain(owner, dir.Join("missing"), dir.Join("out"), &jobs);
  ASSERT_TRUE(c.AssignWorkOrder(o));
  WorkOrder::Destroy(o);
  ASSERT_TRUE(Drain(c));
  EXPECT_EQ(jobs[0]->executions.load(), 1);
  EXPECT_FALSE(jobs[0]->Succeeded());
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(jobs[i]->executions.load(), 0) << i;
    EXPECT_FALSE(jobs[i]->Succeeded()) << i;
    EXPECT_TRUE(jobs[i]->IsSkipped()) << i;
    // A skipped job does get something in its slot: a bare JobData, which is not null but fails
    // the cast to BytesData.
    ASSERT_NE(jobs[i]->GetInput(0), nullptr);
    EXPECT_EQ(jobs[i]->Input(0), nullptr) << "an empty data object, not a payload";
  }
  Owner::Status s;
  ASSERT_TRUE(owner.statuses.TryPop(s));
  EXPECT_EQ(s.type, kRead);
  EXPECT_FALSE(s.ok);
  // The failed read is the one status: a skipped writer does not execute, so it neither reports
  // nor creates the output file.
  EXPECT_FALSE(owner.statuses.TryPop(s));
  FILE* f = fopen(dir.Join("out").c_str(), "rb");
  EXPECT_EQ(f, nullptr);
  if (f) fclose(f);
}

// ---- cancel ----

std::atomic<int> g_sleeps{0};
// Counts before it sleeps, so a waiter is noticed as soon as its wait begins. The sleep is a fifth
// of the request, 10 ms becoming 2 and anything under 5 becoming 0.
void CountingSleep(uint32_t ms) {
  g_sleeps.fetch_add(1);
  Sleep(ms / 5);
}

TEST(JobControllerThreads, CancelWaitsForLongExecuteAndClearResumes) {
  int jobsBefore = g_liveJobs.load();
  JobController c;
  c.AddWorkerPool(1);
  c.SetSleepFunction(CountingSleep);
  Hold h;
  RefPtr<FnJob> longJob(HeldJob(kRead, h));
  RefPtr<FnJob> afterLong(Plain(kWrite));
  WorkOrder* o = Pair(longJob.Get(), afterLong.Get());
  ASSERT_TRUE(c.AssignWorkOrder(o));
  WorkOrder::Destroy(o);
  // Holds the queued producers alone; their consumers stay alive through the link from the
  // producer.
  std::vector<RefPtr<FnJob>> queued;
  for (int i = 0; i < 5; ++i) {
    queued.emplace_back(Plain(kRead, 0));
    o = Pair(queued.back().Get(), Plain(kWrite));
    ASSERT_TRUE(c.AssignWorkOrder(o));
    WorkOrder::Destroy(o);
  }
  c.Update();
  WaitFor(h.entered);
  EXPECT_EQ(c.GetPendingCount(0), 5);

  // The job ends only once the cancel is seen waiting for it: by progress,
  // not by the clock.
  g_sleeps = 0;
  std::thread letGo([&] {
    while (g_sleeps.load() == 0) Sleep(1);
    h.release.store(1);
  });
  c.CancelAndWait();
  EXPECT_EQ(h.returned.load(), 1) << "CancelAndWait returned while Execute ran";
  EXPECT_GT(g_sleeps.load(), 0);
  letGo.join();

  // Nothing that can never run is reported.
  EXPECT_EQ(c.GetPendingCount(0), 0);
  EXPECT_FALSE(c.Update());
  EXPECT_EQ(afterLong->executions.load(), 0);
  for (auto& q : queued) EXPECT_EQ(q->executions.load(), 0);
  // The queued chains live only through the references this test holds.
  EXPECT_EQ(g_liveJobs.load(), jobsBefore + 2 + 5 + 5);
  // Dropping the five producers releases their five consumers too, so ten jobs go and the long job
  // and its consumer remain.
  queued.clear();
  EXPECT_EQ(g_liveJobs.load(), jobsBefore + 2);

  // A cancelled controller refuses new work; cleared, it runs it.
  RefPtr<FnJob> fresh(Plain(kRead, 0));
  o = Pair(fresh.Get(), Plain(kWrite));
  EXPECT_FALSE(c.AssignWorkOrder(o));
  // The job has no inputs and so is ready; the cancel alone makes this fail.
  EXPECT_FALSE(c.SubmitIfReady(fresh.Get()));
  c.ClearCancelFlags();
  // The very order that was refused is accepted now, so a refusal must leave the order and its
  // jobs fit to be assigned again.
  ASSERT_TRUE(c.AssignWorkOrder(o));
  WorkOrder::Destroy(o);
  ASSERT_TRUE(Drain(c));
  EXPECT_EQ(fresh->executions.load(), 1);
}

TEST(JobControllerThreads, DestroyingTheControllerWaitsForRunningJobs) {
  Hold h;
  RefPtr<FnJob> job(HeldJob(kRead, h));
  {
    JobController c;
    c.AddWorkerPool(1);
    WorkOrder* o = Pair(job.Get(), Plain(kWrite));
    ASSERT_TRUE(c.AssignWorkOrder(o));
    WorkOrder::Destroy(o);
    c.Update();
    WaitFor(h.entered);
    std::thread letGo([&] {
      Sleep(50);
      h.release.store(1);
    });
    letGo.detach();
  }
  EXPECT_EQ(h.returned.load(), 1);
}

// ---- many random work orders with injected failures ----

struct Rec {
  // Results live here and not in the job, because the test keeps no reference to its random jobs
  // and they are gone by the time it checks.
  std::atomic<int> executions{0};
  std::atomic<int> destroyed{0};
  bool fail = false;           // Execute returns false
  bool noOutput = false;       // Execute succeeds without output
  std::vector<int> producers;  // Rec indexes, by input slot
  uint32_t value = 0;
  bool endedSkipped = false;
  bool endedSucceeded = false;
  bool inputsRight = true;
};

class RandomJob : public Job {
 public:
  RandomJob(std::vector<std::unique_ptr<Rec>>& recs, int self, uint32_t type, int32_t inputs)
      : Job(inputs), recs_(recs), self_(self), type_(type) {}
  // The skipped and succeeded states are final only now, so they are copied out at the last
  // moment. The counter also shows a job that was destroyed twice or not at all.
  ~RandomJob() override {
    Rec& r = *recs_[self_];
    r.endedSkipped = IsSkipped();
    r.endedSucceeded = Succeeded();
    r.destroyed.fetch_add(1);
  }
  bool Execute() override {
    Rec& r = *recs_[self_];
    r.executions.fetch_add(1);
    uint32_t v = r.value;
    for (size_t s = 0; s < r.producers.size(); ++s) {
      // A bare JobData fails this cast and marks the inputs wrong: a job that executes must have
      // received real data, carrying its producer's value in rawSize.
      auto* in = dynamic_cast<BytesData*>(GetInput(static_cast<int32_t>(s)));
      if (!in || in->rawSize != recs_[r.producers[s]]->value) r.inputsRight = false;
      if (in) v ^= static_cast<uint32_t>(in->rawSize);
    }
    if (r.fail) return false;
    if (!r.noOutput) {
      auto* out = new BytesData;
      out->rawSize = r.value;
      SetOutput(out);
    }
    return true;
  }
  uint32_t GetType() const override { return type_; }

 private:
  std::vector<std::unique_ptr<Rec>>& recs_;
  int self_;
  uint32_t type_;
};

void TenThousandRandomOrders(bool threadsTakeReady) {
  constexpr int kOrders = 10000;
  const uint32_t types[] = {kRead, kDeflate, kInflate, kWrite, MakeJobType("zzzz")};
  std::mt19937 rng(20261219);
  std::vector<std::unique_ptr<Rec>> recs;
  // Running jobs index this vector while the owner appends to it, so it must not reallocate. The
  // largest order has 3 + 4 = 7 jobs, which fits within the 8 reserved for each.
  recs.reserve(kOrders * 8);
  int dataBefore = g_liveData.load();

  JobController c;
  InstallerPools(c);
  c.SetThreadsTakeReadyJobs(threadsTakeReady);
  int assigned = 0;
  auto makeOrder = [&]() {
    WorkOrder* o = WorkOrder::Create();
    auto add = [&](int32_t inputs) {
      int id = static_cast<int>(recs.size());
      recs.push_back(std::make_unique<Rec>());
      Rec& r = *recs.back();
      r.value = rng();
      // About 5 percent of the jobs fail and some 2 percent of the others succeed without output;
      // both kinds cause the consumer to be skipped.
      r.fail = rng() % 100 < 5;
      r.noOutput = !r.fail && rng() % 100 < 2;
      WorkOrder::AddJob(o, new RandomJob(recs, id, types[rng() % 5], inputs));
      return id;
    };
    std::vector<int> ids;  // order index -> rec id
    int base = static_cast<int>(recs.size());
    bool fanIn = rng() % 10 < 3;
    // Two numberings meet here: Connect takes positions within the order, producers holds indexes
    // into recs. With 40 records present, the ids are 40, 41 and 42, while the links are 0 -> 2
    // and 1 -> 2.
    if (fanIn) {
      ids.push_back(add(0));
      ids.push_back(add(0));
      ids.push_back(add(2));
      recs[ids[2]]->producers = {ids[0], ids[1]};
      EXPECT_TRUE(WorkOrder::Connect(o, 0, 2, 0));
      EXPECT_TRUE(WorkOrder::Connect(o, 1, 2, 1));
    } else {
      ids.push_back(add(0));
    }
    // At least one job follows the head, because a job in no link makes an order invalid.
    int length = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < length; ++i) {
      int prev = static_cast<int>(ids.size()) - 1;
      ids.push_back(add(1));
      recs[ids.back()]->producers = {ids[prev]};
      EXPECT_TRUE(WorkOrder::Connect(o, prev, prev + 1, 0));
    }
    (void)base;
    // From here on pool threads may read the records, so the flags, values and producers must be
    // complete before this call.
    EXPECT_TRUE(c.AssignWorkOrder(o));
    WorkOrder::Destroy(o);
    ++assigned;
  };

  // The installer's pacing: add while at most 200 are pending, drain to 50.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  // The time limit makes a stalled controller fail the count check below and not loop without end.
  while (assigned < kOrders && std::chrono::steady_clock::now() < end) {
    while (assigned < kOrders && c.GetPendingCount(0) + c.GetPendingCount(1) + c.GetPendingCount(2) <= 200) makeOrder();
    while (c.Update() && c.GetPendingCount(0) + c.GetPendingCount(1) + c.GetPendingCount(2) > 50)
      std::this_thread::yield();
  }
  ASSERT_EQ(assigned, kOrders);
  ASSERT_TRUE(Drain(c, 120));

  // Expected outcome, producers first (they have lower ids).
  std::vector<bool> spoilt(recs.size(), false);  // its consumer is skipped
  int skipped = 0, ran = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    Rec& r = *recs[i];
    bool skip = false;
    for (int p : r.producers) skip = skip || spoilt[p];
    ASSERT_EQ(r.destroyed.load(), 1) << i;
    ASSERT_EQ(r.executions.load(), skip ? 0 : 1) << i;
    ASSERT_EQ(r.endedSkipped, skip) << i;
    ASSERT_EQ(r.endedSucceeded, !skip && !r.fail) << i;
    ASSERT_TRUE(r.inputsRight) << i;
    // If the first job of a chain of three fails, the second is skipped, and being skipped it
    // spoils the third. A job without output still counts as succeeded, yet its consumer is
    // skipped as well.
    spoilt[i] = skip || r.fail || r.noOutput;
    skipped += skip;
    ran += !skip;
  }
  // Guards against a generator that hardly tests anything. An order averages 1.6 head jobs and 2.5
  // chained ones, about 41000 jobs in total, so both bounds leave ample room.
  EXPECT_GT(skipped, 1000);
  EXPECT_GT(ran, 20000);
  EXPECT_EQ(g_liveData.load(), dataBefore);
}

TEST(JobControllerThreads, TenThousandRandomOrdersEveryJobRunsOnceOrIsSkipped) { TenThousandRandomOrders(false); }

TEST(JobControllerThreads, TenThousandRandomOrdersWhileThreadsTakeReadyJobs) { TenThousandRandomOrders(true); }

}  // namespace
