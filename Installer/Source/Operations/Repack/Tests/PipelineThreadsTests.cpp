// The pipeline with its worker threads: a full shared pool, the backlog wait,
// the error log's path built once, a program in use holding up its output.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Log.h"
#include "Corvane/Sys/WorkOrder.h"
#include "Repack/Converters.h"
#include "Repack/InstallerJobs.h"
#include "Repack/RepackTarget.h"
#include "Repack/Tests/RepackFixture.h"

namespace {

using namespace RepackTest;

// Drives the installer's shared job controller with real worker threads and checks results that
// depend on their timing: many repacks at once, a full backlog, a path built by racing threads, an
// order refused by cancelled pools, and output held up by a running program. The controller and
// the state are singletons, so each fixture puts back the hooks it installs before the base class
// tears down. Timing is steered by replacing the sleep functions: each poll or sleep of the
// waiting code becomes a step at which the test releases a job, ends the program or requests a
// stop.
class RepackPipelineThreads : public RepackScript {
 protected:
  void TearDown() override {
    InstallerJobController& jobs = InstallerState::Instance().GetJobController();
    // The backlog test installs a poll function that refers to a gate on its own stack. That gate
    // is gone by now, so the function must be replaced before anything in the base teardown can
    // poll.
    jobs.SetPollSleepFunction([](uint32_t ms) { Corvane::Thread::Sleep(ms); });
    jobs.SetThreadsTakeReadyJobs(false);
    RepackScript::TearDown();
  }
};

TEST_F(RepackPipelineThreads, ManyFilesThroughEveryPoolThread) {
  // The pools were made in SetUp with this machine's cores; a fresh
  // controller would take the injected count, so the test asks for what the
  // shared pool has.
  InstallerJobController& jobs = InstallerState::Instance().GetJobController();
  ASSERT_TRUE(jobs.ArePoolsCreated());
  // As the install program runs them: threads take the next ready job.
  jobs.SetThreadsTakeReadyJobs(true);
  std::mt19937 rng(41);
  std::vector<TestSupport::Tqx::BuildFile> files;
  std::string body;
  // Each file goes into the archive and to disk, so 300 files make 600 repacks. Sizes run from
  // 1000 to 40999 bytes, and every fifth name has the other extension.
  for (int i = 0; i < 300; ++i) {
    const std::string name = "f" + std::to_string(i) + (i % 5 == 0 ? ".bik" : ".txt");
    files.push_back({name, Bytes(rng, 1000 + rng() % 40000, i % 2 == 0), i % 3 != 0});
    body += "<repack from=\"" + name + "\" size=\"" + std::to_string(files.back().data.size()) + "\"/>";
  }
  PutArchive("src.tqx", files);
  const RunResult run =
      Run("<install><archive origin=\"installer\" path=\"src.tqx\" channel=\"0\"><target location=\"user\">"
          "<repack_into type=\"tqx\" container=\"all.tqx\">" +
          body + "</repack_into><repack_into type=\"file\">" + body + "</repack_into></target></archive></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  const uint32_t archive = OpenInstalledArchive("all.tqx");
  ASSERT_NE(archive, 0u);
  // With jobs finishing in no fixed order, comparing each file by name shows that no output got
  // the bytes of another.
  for (const auto& f : files) {
    EXPECT_TRUE(ReadArchived(archive, f.name).content == f.data) << f.name;
    EXPECT_TRUE(Installed(f.name) == f.data) << f.name;
  }
  GrFileCloseArchive(archive);
}

// A write-pool job that holds until the test lets it go, and the job its
// output goes to (a job is accepted only as part of a link).
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  // How many held jobs may still finish; read and changed only under the lock.
  int permits = 0;
  void Give(int n) {
    {
      std::lock_guard<std::mutex> hold(lock);
      permits += n;
    }
    // The lock is released first, so woken threads do not run straight into it. All waiters are
    // woken because one call may hand out many permits; those that find none left go back to
    // waiting.
    changed.notify_all();
  }
};

class HeldJob : public Corvane::Jobs::Job {
 public:
  explicit HeldJob(Gate* gate) : Job(0), gate_(gate) {}
  bool Execute() override {
    std::unique_lock<std::mutex> hold(gate_->lock);
    // The predicate also covers permits given before the job started to wait, and spurious
    // wakeups. Taking the permit under the same lock means that one permit lets exactly one job
    // finish.
    gate_->changed.wait(hold, [&] { return gate_->permits > 0; });
    --gate_->permits;
    return true;
  }
  uint32_t GetType() const override { return InstallerJobController::kWrite; }

 private:
  // Not owned: the gate has to outlive the jobs that wait on it.
  Gate* gate_;
};

class SinkJob : public Corvane::Jobs::Job {
 public:
  SinkJob() : Job(1) {}
  bool Execute() override { return true; }
  // Reports the read type, so it does not queue up among the held write jobs.
  uint32_t GetType() const override { return InstallerJobController::kRead; }
};

// A chain builder that adds no work, so a change in the pending count around the repack comes from
// its waiting alone.
InstallerStatus NoChain(uint32_t&, uint32_t, InstallerJobController&, const RepackInputs&, const RepackOutput&,
                        const RepackContext&) {
  return InstallerStatus::Success();
}

TEST_F(RepackPipelineThreads, AFullBacklogMakesTheNextRepackWaitToTheLowMark) {
  InstallerJobController& jobs = InstallerState::Instance().GetJobController();
  Gate gate;
  // Each poll of the drain lets one held job finish.
  jobs.SetPollSleepFunction([&gate](uint32_t) {
    gate.Give(1);
    std::this_thread::yield();
  });
  // Each order needs both jobs, as a job is accepted only as part of a link. The held ones cannot
  // finish without a permit, so the backlog builds up past the high mark, which the assertions
  // below confirm.
  for (int i = 0; i < 240; ++i) {
    Corvane::Jobs::WorkOrder* order = Corvane::Jobs::WorkOrder::Create();
    const int32_t held = Corvane::Jobs::WorkOrder::AddJob(order, new HeldJob(&gate));
    const int32_t sink = Corvane::Jobs::WorkOrder::AddJob(order, new SinkJob);
    ASSERT_TRUE(Corvane::Jobs::WorkOrder::Connect(order, held, sink, 0));
    ASSERT_TRUE(jobs.AssignWorkOrder(order));
    // The jobs go on after the order is destroyed; it is needed only until it has been assigned.
    Corvane::Jobs::WorkOrder::Destroy(order);
  }
  jobs.Update();
  ASSERT_GT(jobs.GetPendingCount(), InstallerJobController::kInstallHighMark);
  ASSERT_TRUE(jobs.IsBacklogFull());

  InstallerState& state = InstallerState::Instance();
  state.SetPassNumber(1);
  state.SetSourcePath(kInstallLocation);
  FileTarget target(ConflictResolution(), UninstallInfo::Normal());
  RepackInputs inputs;
  inputs.names[0] = "a.dat";
  EXPECT_EQ(Converter::RepackWithChain(&NoChain, inputs, {&target, "a.dat", ""}, {}), InstallerStatus::Success());
  // The drain starts at most one held job per pump, so it stops right at the mark.
  EXPECT_EQ(jobs.GetPendingCount(), InstallerJobController::kInstallLowMark);
  // With room in the backlog the next repack goes on at once.
  const int32_t before = jobs.GetPendingCount();
  EXPECT_EQ(Converter::RepackWithChain(&NoChain, inputs, {&target, "a.dat", ""}, {}), InstallerStatus::Success());
  EXPECT_EQ(jobs.GetPendingCount(), before);
  // More permits than the 240 held jobs can use. The wait below has to finish before the test
  // ends, since the jobs point to the local gate.
  gate.Give(1000);
  EXPECT_EQ(InstallerEngine::Instance().WaitForJobs(false), InstallerStatus::Success());
}

TEST_F(RepackPipelineThreads, TheErrorLogPathIsBuiltOnce) {
  std::vector<const char*> seen(16, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      // Each thread counts itself in and spins until all 16 have done so, which makes the first
      // calls fall as close together as possible.
      ready.fetch_add(1);
      while (ready.load() < static_cast<int>(seen.size())) std::this_thread::yield();
      // Each thread writes only its own element of a vector that is already at full size, so no
      // lock is needed.
      seen[i] = GetInstallerErrorsLogPath();
    });
  for (std::thread& t : threads) t.join();
  // This compares pointers and not text: all threads must get the same storage.
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
  const std::string path = seen[0];
  EXPECT_NE(path.find("\\Corvane\\InstallerErrors\\InstallerErrors.log"), std::string::npos) << path;
}

TEST_F(RepackPipelineThreads, ARefusedOrderIsLoggedAndFailsTheBuild) {
  PutArchive("src.tqx", {{"a.txt", "abc"}});
  uint32_t archive = 0;
  ASSERT_TRUE(GrFileOpenArchive(Host(std::string(kInstallerFolder) + "src.tqx").c_str(), 0, 0, &archive));
  InstallerJobController& jobs = InstallerState::Instance().GetJobController();
  jobs.CancelAndWait();  // a cancelled pool takes no work
  FileTarget target(ConflictResolution(), UninstallInfo::Normal());
  RepackInputs inputs;
  inputs.names[0] = "a.txt";
  uint32_t found = archive;
  EXPECT_EQ(BuildPassthroughChain(found, 1, jobs, inputs, {&target, "a.txt", ""}, {}),
            InstallerStatus::Error("Installation failed. (support)"));

  // A patch set-up job whose order is refused reports it instead of passing
  // for a patched file.
  Corvane::Jobs::RefPtr<PatchSetupJob> setup(new PatchSetupJob(0));
  Corvane::Jobs::RefPtr<ManagedBuffer> patch(new ManagedBuffer);
  Corvane::Jobs::RefPtr<PatchSetupData> data(new PatchSetupData);
  data->inputs[0].name = "a.txt";
  data->inputs[1].name = "p";
  data->patchIndex = 1;
  data->target = &target;
  data->to = "a.txt";
  ASSERT_TRUE(patch->Resize(3));
  // These three bytes are no patch and so count as the new file itself. The set-up job needs no
  // source for them and goes on to assign its order, which the cancelled pools refuse.
  std::memcpy(patch->Data(), "new", 3);
  Corvane::Jobs::JobSlotArray::Assign(setup.Get(), 0, patch.Get());
  Corvane::Jobs::JobSlotArray::Assign(setup.Get(), 1, data.Get());
  EXPECT_FALSE(setup->Execute());
  InstallerStatus reported;
  // Besides returning false, the job has to queue the status, or the failure would reach no one.
  ASSERT_TRUE(InstallerState::Instance().GetStatusQueue().TryPop(reported));
  EXPECT_EQ(reported, InstallerStatus::Error("Installation failed. (support)"));

  // Makes the pools take work again after the cancel above.
  jobs.CreateWorkerPools();
  GrFileCloseArchive(archive);
  // The log file is read from disk next, so pending lines have to be written out first.
  Corvane::Log::Flush(0);
  const std::string log = TestSupport::ReadHostFile(Host(GetInstallerErrorsLogPath()));
  EXPECT_NE(log.find("Failed to assign work order"), std::string::npos) << log;
}

// --- a program in use ----------------------------------------------------------------

std::atomic<int> gSleeps{0};
// The running child, or 0 once it has been ended and reaped. These are globals because the sleep
// hook is a plain function and cannot carry state.
std::atomic<pid_t> gProgram{0};
// The number of the sleep at which the program is killed. Counting starts at 1, so 0 means never.
std::atomic<int> gEndAt{0};
std::atomic<int> gStopAt{0};

void CountingSleep(uint32_t) {
  // The old value plus one is the number of this call. The function returns at once without
  // sleeping, so the waits under test take no real time.
  const int n = gSleeps.fetch_add(1) + 1;
  if (n == gEndAt.load() && gProgram.load() > 0) {
    kill(gProgram.load(), SIGKILL);
    // Reaping makes sure the process is gone before the waiting code looks again. Clearing the id
    // afterwards keeps the teardown from signalling a process that no longer belongs to the test.
    waitpid(gProgram.load(), nullptr, 0);
    gProgram.store(0);
  }
  if (n == gStopAt.load()) InstallerEngine::Instance().SetStopRequested(true);
}

class RepackPreflight : public RepackScript {
 protected:
  void SetUp() override {
    RepackScript::SetUp();
    gSleeps = 0;
    gEndAt = 0;
    gStopAt = 0;
    FileTarget::SetSleepFunction(&CountingSleep);
    InstallerState& state = InstallerState::Instance();
    state.SetPassNumber(1);
    state.SetTargetPath(kInstallLocation);
    const std::string host = Host(std::string(kInstallLocation) + "x.exe");
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::filesystem::copy_file("/bin/sleep", host);
    // The child runs a copy of sleep from the install location, which makes that file an
    // executable in use. The parent then waits at most about ten seconds, 5000 rounds of 2 ms, for
    // it to show up as such.
    const pid_t pid = fork();
    if (pid == 0) {
      execl(host.c_str(), host.c_str(), "60", static_cast<char*>(nullptr));
      // Reached only if the exec failed. Leaving this way skips the exit handlers and stream
      // buffers copied from the test process.
      _exit(127);
    }
    gProgram = pid;
    // Until the program runs from its new name.
    for (int i = 0; i < 5000 && !Corvane::Process::IsExecutableInUse("C:\\Games\\Velmora\\x.exe"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void TearDown() override {
    // A test that ended the program itself has already set the id to 0.
    if (gProgram.load() > 0) {
      kill(gProgram.load(), SIGKILL);
      waitpid(gProgram.load(), nullptr, 0);
      gProgram = 0;
    }
    FileTarget::SetSleepFunction(nullptr);
    RepackScript::TearDown();
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& line : ui_.StatusLines()) out.push_back(line.text);
    return out;
  }
};

TEST_F(RepackPreflight, WaitsWithABlinkingLineUntilTheProgramEnds) {
  ASSERT_TRUE(Corvane::Process::IsExecutableInUse("C:\\Games\\Velmora\\x.exe"));
  EXPECT_FALSE(Corvane::Process::IsExecutableInUse("C:\\Games\\Velmora\\y.exe"));
  // The line blinks with one sleep for the text and one for the blank, so the fourth sleep ends
  // the second blink. The program dies there, and the next look lets the preflight go on to its
  // closing line.
  gEndAt = 4;
  FileTarget target(ConflictResolution(), UninstallInfo::Normal());
  EXPECT_EQ(target.PreflightFile("x.exe"), InstallerStatus::Success());
  EXPECT_EQ(gSleeps.load(), 4);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Waiting for a program to close.", "", "Waiting for a program to close.",
                                               "", "Preparing to install."}));
  // An output that was not there before the install never waits.
  EXPECT_EQ(target.PreflightFile("new.exe"), InstallerStatus::Success());
  EXPECT_EQ(gSleeps.load(), 4);
}

TEST_F(RepackPreflight, AStopEndsTheWaitWithACancel) {
  // The third sleep belongs to the text half of the second blink. The blank half still runs, which
  // makes four sleeps in all.
  gStopAt = 3;
  FileTarget target(ConflictResolution(), UninstallInfo::Normal());
  EXPECT_EQ(target.PreflightFile("x.exe"), InstallerStatus::Cancel("Files must be closed."));
  EXPECT_EQ(gSleeps.load(), 4) << "the blink ends before the stop is seen";
  // The program is still running at this point, so success here comes from the kind of target and
  // not from a free file.
  ForkTarget forks(ConflictResolution(), UninstallInfo::Normal());
  EXPECT_EQ(forks.PreflightFile("x.exe"), InstallerStatus::Success()) << "forks never wait";
}

}  // namespace
