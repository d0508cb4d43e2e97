// The fixture install failed or cancelled at every operation of every phase
// up to the put into place, and killed with SIGKILL at chosen changes: the
// install folder and the machine's stores stay as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>

#include "Conflicts/Tests/PathFaults.h"
#include "Corvane/Sys/File.h"
#include "Operations/StagingFiles.h"
#include "TestSupport/FileLayers/FileLayers.h"
#include "Uninstall/Tests/FixtureInstall.h"

// The list from which the child's environment is copied. POSIX leaves it to the program to declare
// it.
extern char** environ;

namespace {

using ScriptTest::Phase;

// The fixture script with a probe after every operation line, ids 1, 2, ...
std::string ScriptWithProbes(int* count) {
  std::string script;
  std::string text = FixtureTest::FixtureScript();
  int id = 0;
  size_t start = 0;
  // Takes the lines that end in a newline; text after the last newline would be dropped.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    script += line + "\n";
    // An operation ends on a line with "/>" or, for a block, on the closing repack_into line, so
    // the probe comes after the whole operation.
    const bool operation = line.find("/>") != std::string::npos || line.find("</repack_into>") != std::string::npos;
    // These lines can also end in "/>", but they get no probe of their own.
    if (operation && line.find("<repack type") == std::string::npos)
      script += "<flunk id=\"" + std::to_string(++id) + "\"/>\n";
  }
  *count = id;
  return script;
}

// "Velmora.exe.Trash" or "Velmora.exe.%08x.Trash", in any case.
bool IsTrashName(std::string name) {
  // The cast to unsigned char matters, because tolower is undefined for negative values other than
  // EOF.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string stem = "velmora.exe.", end = "trash";
  // The size check keeps the stem and the ending from overlapping, so the length of the middle
  // below cannot wrap around. The shortest name that passes has 12 + 5 = 17 characters.
  if (name.rfind(stem, 0) != 0 || name.size() < stem.size() + end.size()) return false;
  if (name.compare(name.size() - end.size(), end.size(), end) != 0) return false;
  const std::string middle = name.substr(stem.size(), name.size() - stem.size() - end.size());
  if (middle.empty()) return true;
  if (middle.size() != 9 || middle.back() != '.') return false;
  // Nine characters ending in a dot, with the first one that is no hex digit at index 8, means
  // eight hex digits before the dot: "0012abcd." passes and "12abcd.." has the wrong length.
  return middle.find_first_not_of("0123456789abcdef") == 8;
}

// Adds the install log and a program to be replaced to the fixture install, for the tests that
// fail, cancel or kill it.
class FaultInjection : public FixtureTest::FixtureInstall {
 protected:
  void SetUp() override {
    FixtureInstall::SetUp();
    InstallerProductData::Instance().SetLoaded("LogFileName", "Install");
    // An original the install replaces.
    std::filesystem::create_directories(HostD("D:\\Games\\X\\"));
    // The text is what tells the original from the program the install puts under the same name.
    TestSupport::WriteHostFile(HostD("D:\\Games\\X\\Velmora.exe"), "the old program");
  }
};

TEST_F(FaultInjection, FailureOrCancelAtAnyOperationLeavesEverythingAsItWas) {
  int probes = 0;
  const std::string script = ScriptWithProbes(&probes);
  // Guards the search for operations: if the script's layout changed and few lines matched, the
  // loops below would pass while testing little.
  ASSERT_GT(probes, 15);
  ScriptTest::ProbeRegistry::Install("Flunk");
  // Taken once, so each run is compared with the state before the first one and small leftovers
  // cannot add up unseen.
  const std::map<std::string, std::string> before = Snapshot();
  const Phase phases[] = {Phase::kValidate,      Phase::kCalculateDiskSpaceAndInstallDuration,
                          Phase::kConflictCheck, Phase::kPreflight,
                          Phase::kPreload,       Phase::kExecute};
  int runs = 0;
  for (int id = 1; id <= probes; ++id) {
    for (Phase phase : phases) {
      for (bool cancel : {false, true}) {
        SCOPED_TRACE("probe " + std::to_string(id) + " phase " + std::to_string(static_cast<int>(phase)) +
                     (cancel ? " cancel" : " error"));
        // Removes the answer of the previous round, which would otherwise stop the run at its own
        // probe.
        ScriptTest::ProbeRegistry::Instance().Clear();
        ScriptTest::ProbeRegistry::Instance().Answers(std::to_string(id))[phase] =
            cancel ? InstallerStatus::Cancel("stopped") : InstallerStatus::Error("injected");
        const ScriptTest::RunResult run = Run(script);
        ++runs;
        // ASSERT and not EXPECT, since the next run would start from a machine that is no longer
        // as it was.
        ASSERT_FALSE(run.Succeeded()) << run;
        ASSERT_EQ(Snapshot(), before) << run;
      }
    }
  }
  // Six phases, each with an error and a cancel, make 12 runs for a probe; 16 probes would make
  // 192.
  EXPECT_EQ(runs, probes * 12);
}

// Retries of a failed move pass no real time.
class QuickClock : public RetryClock {
 public:
  uint32_t Milliseconds() override { return now; }
  // Time moves on by exactly what was slept, so a wait measured on this clock comes to its end at
  // once.
  void Sleep(uint32_t milliseconds) override { now += milliseconds; }
  uint32_t now = 0;
};

// Without the install log, which is optional: its failed move is held back
// and the install goes through.
class MoveFaults : public FixtureTest::FixtureInstall {
 protected:
  void SetUp() override {
    FixtureInstall::SetUp();
    std::filesystem::create_directories(HostD("D:\\Games\\X\\"));
    TestSupport::WriteHostFile(HostD("D:\\Games\\X\\Velmora.exe"), "the old program");
  }
};

// Fails the first move, then the second, and so on, until a number is reached that the install
// does not get to.
TEST_F(MoveFaults, AMoveIntoPlaceThatFailsForGoodLeavesEverythingAsItWas) {
  QuickClock clock;
  // The staging files are shared by the process and are handed the address of a local object, so
  // the clock is taken back at the end of the test.
  StagingFiles::Instance().SetClock(&clock);
  const std::map<std::string, std::string> before = Snapshot();
  uint32_t failed = 0;
  // The bound of 200 only keeps the loop finite; it is left by the break once a fault no longer
  // fires.
  for (uint32_t n = 1; n < 200; ++n) {
    SCOPED_TRACE("move " + std::to_string(n));
    std::optional<ConflictTest::PathFaultLayer> faults;
    ScriptTest::RunOptions options;
    options.Between([&](Phase phase) {
      // The fault layer is made when the hook reports the execute phase, so n counts moves from
      // there and not those of earlier phases.
      if (phase == Phase::kExecute) faults.emplace().Fail(ConflictTest::FaultKind::kMove, n);
    });
    const ScriptTest::RunResult run = Run(FixtureTest::FixtureScript(), options);
    // Has to be read before the reset below, which destroys the layer and its count. The reset in
    // turn comes before the snapshot, so that no fault is in force while it is taken.
    const bool fired = faults && faults->Fired() > 0;
    faults.reset();
    if (!fired) {
      // Past the last move: the install went through.
      EXPECT_TRUE(run.Succeeded()) << run;
      break;
    }
    ASSERT_EQ(run.failedPhase, "put into place") << run;
    ASSERT_EQ(Snapshot(), before) << run;
    ++failed;
  }
  StagingFiles::Instance().SetClock(nullptr);
  // Without this the test would also pass if the very first fault did not fire.
  EXPECT_GT(failed, 10u);
}

// Run by the test below in a child process, which it kills at a change.
TEST_F(FaultInjection, DISABLED_ChildInstallsUntilKilled) {
  const char* report = std::getenv("CORVANE_FIXTURE_CHILD_REPORT");
  const char* killAt = std::getenv("CORVANE_FIXTURE_CHILD_KILL_AT");
  // Started without the two variables, for example by hand with the disabled tests turned on, this
  // does nothing.
  if (!report || !killAt) GTEST_SKIP();
  // The stream is a temporary, so it is closed and written out at the end of this statement.
  // SIGKILL gives no later chance to do so, and the parent needs both paths.
  std::ofstream(report) << root_.HostRoot() << "\n" << drive_.Path() << "\n";
  TestSupport::KillFileLayer kill;
  kill.KillAtChange(static_cast<uint32_t>(std::strtoul(killAt, nullptr, 10)));
  Run(FixtureTest::FixtureScript());
}

// First counts the changes of a whole install, then has 24 children killed at changes drawn from
// that range and looks at what each left on disk.
TEST_F(FaultInjection, KilledAnywhereEveryOriginalIsAtItsNameOrItsTrashName) {
  uint32_t changes = 0;
  {
    // No change to kill at is set here, so the layer just counts.
    TestSupport::KillFileLayer count;
    ASSERT_TRUE(Run(FixtureTest::FixtureScript()).Succeeded());
    changes = count.Changes();
  }
  ASSERT_GT(changes, 10u);
  char exe[4096] = {};
  // readlink adds no closing zero; the zeroed buffer and the size less one provide it.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  TestSupport::TempDir reports;
  // A fixed seed, so the same count of changes gives the same points on each run.
  std::mt19937 random(20261219);
  for (int child = 0; child < 24; ++child) {
    // Gives 1 up to changes, both included: with 50 changes, a draw of 123 gives 1 + 23 = 24.
    const uint32_t killAt = 1 + random() % changes;
    SCOPED_TRACE("killed at change " + std::to_string(killAt) + " of " + std::to_string(changes));
    const std::string report = reports.Join("child" + std::to_string(child));
    std::vector<std::string> env = {"CORVANE_FIXTURE_CHILD_REPORT=" + report,
                                    "CORVANE_FIXTURE_CHILD_KILL_AT=" + std::to_string(killAt)};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    // These point into the strings of env, so env must not change until the child has been
    // started.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=FaultInjection.DISABLED_ChildInstallsUntilKilled";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe, filter.data(), disabled.data(), nullptr};
    // Sends the child's standard output to /dev/null; its standard error is left as it is.
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe, &quiet, nullptr, argv, envp.data()), 0);
    ::posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that skipped, failed early or reached the end exits by itself and is caught here, so
    // the checks below look at an install that was really cut short.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::ifstream in(report);
    std::string childRoot, childDrive;
    ASSERT_TRUE(std::getline(in, childRoot) && std::getline(in, childDrive));
    // The original program: at its name, at a trash name, or the install
    // went through every move (the uninstall data is in place).
    const std::string folder = childDrive + "/Games/X";
    // The uninstall data is the sign that the moves are done, in which case the original may be
    // gone.
    bool original = false, placed = std::filesystem::exists(folder + "/Uninstall.xml");
    if (std::filesystem::exists(folder)) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Name and content must both fit, as the new program has the same name once it is in
        // place.
        if ((name == "Velmora.exe" || IsTrashName(name)) &&
            TestSupport::ReadHostFile(entry.path().string()) == "the old program")
          original = true;
      }
    }
    EXPECT_TRUE(original || placed);
    // The stores are whole, whatever the moment.
    const std::string state = childRoot + "/.machine-state";
    for (const char* store : {"firewall.txt", "games-explorer.txt"}) {
      std::string text;
      // A store that was not yet written is no error; one that exists must parse with its own
      // parser.
      if (!std::filesystem::exists(state + "/" + store)) continue;
      text = TestSupport::ReadHostFile(state + "/" + store);
      std::vector<Platform::Firewall::AuthorizedApplication> apps;
      std::vector<Platform::GamesExplorer::Game> games;
      EXPECT_TRUE(std::string(store) == "firewall.txt" ? Platform::Firewall::ParseStore(text, &apps)
                                                       : Platform::GamesExplorer::ParseStore(text, &games))
          << store;
    }
    // The killed child ran no destructors, so its two folders are removed here.
    std::filesystem::remove_all(childRoot);
    std::filesystem::remove_all(childDrive);
    // The checks above do not stop the test, so it ends after the first child that fails one.
    if (HasFailure()) return;
  }
}

}  // namespace
