/*
 * Lets a test script what each operation does in each phase and then read back what the loop did.
 * A RecordingOp writes to the shared Journal, notes the progress state, runs the test's action and
 * returns the test's result. FunctionJob and SubmitJob put work on the installer's job controller,
 * and RecordingUi collects progress and cancel-button calls. PhaseTest ties these to the
 * process-wide singletons and resets them around each test, since what one test leaves there would
 * reach the next.
 */
#pragma once
// Recording operations and a fixture that puts the process-wide engine,
// state, progress stack and install log back to the start of a pass.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/Jobs.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/ProgressStack.h"
#include "Engine/SymbolTable.h"
#include "Engine/UiServices.h"

using Phase = OperationList::Phase;

class Journal {
 public:
  void Add(std::string line) {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// One operation whose every phase answers what the test says and writes
// "<name> <phase>" to the journal.
class RecordingOp : public FileOperation {
 public:
  RecordingOp(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}

  // A phase without an entry answers success.
  std::map<Phase, InstallerStatus> results;
  std::map<Phase, std::function<void()>> actions;
  uint32_t flags = kWaitBeforeExecute;
  // Progress depth seen inside each call.
  std::map<Phase, size_t> depthSeen;
  // Read after the loop has moved the cursor, so in phases with a segment it shows the end of the
  // operation's own range, not its start.
  std::map<Phase, float> cursorSeen;

  InstallerStatus Validate() override { return Call(Phase::kValidate); }
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override {
    return Call(Phase::kCalculateDiskSpaceAndInstallDuration);
  }
  InstallerStatus ConflictCheck() override { return Call(Phase::kConflictCheck); }
  InstallerStatus Preflight() override { return Call(Phase::kPreflight); }
  InstallerStatus Preload() override { return Call(Phase::kPreload); }
  InstallerStatus Execute() override { return Call(Phase::kExecute); }
  InstallerStatus Postflight() override { return Call(Phase::kPostflight); }
  uint32_t GetFlags() override { return flags; }

  const std::string& Name() const { return name_; }

 private:
  // The journal line comes first, so a call is on record even if its action fails an assertion.
  // The result is looked up after the action, which may therefore still change it.
  InstallerStatus Call(Phase phase) {
    journal_.Add(name_ + " " + OperationList::PhaseName(phase));
    depthSeen[phase] = ProgressStack::Instance().GetDepth();
    cursorSeen[phase] = ProgressStack::Instance().GetCursor();
    auto action = actions.find(phase);
    if (action != actions.end()) action->second();
    auto result = results.find(phase);
    return result == results.end() ? InstallerStatus::Success() : result->second;
  }

  std::string name_;
  Journal& journal_;
};

// A job of the installer's pools running a function.
class FunctionJob : public Corvane::Jobs::Job {
 public:
  // The body's return value becomes the job's result; an error text has to be reported separately
  // through the job data.
  FunctionJob(uint32_t type, std::function<bool()> body) : Job(0), type_(type), body_(std::move(body)) {}
  bool Execute() override { return body_(); }
  uint32_t GetType() const override { return type_; }

 private:
  uint32_t type_;
  std::function<bool()> body_;
};

inline bool SubmitJob(uint32_t type, std::function<bool()> body) {
  Corvane::Jobs::RefPtr<Corvane::Jobs::Job> job(new FunctionJob(type, std::move(body)));
  return InstallerState::Instance().GetJobController().SubmitIfReady(job.Get());
}

// Waits for a condition with a generous bound; false when it never came.
inline bool WaitUntil(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The list is locked and the counter is atomic, so calls may arrive from job threads while the
// test reads.
class RecordingUi : public UiServices {
 public:
  void SetProgress(float fraction, float, std::string_view) override {
    std::lock_guard<std::mutex> hold(lock);
    progress.push_back(fraction);
  }
  void DisableCancel() override { disableCancelCalls++; }
  std::vector<float> Progress() {
    std::lock_guard<std::mutex> hold(lock);
    return progress;
  }
  std::mutex lock;
  std::vector<float> progress;
  std::atomic<int> disableCancelCalls{0};
};

class PhaseTest : public testing::Test {
 protected:
  void SetUp() override {
    InstallerLocalization& texts = InstallerLocalization::Instance();
    texts.Clear();
    // Fixed texts for the keys the loop and the log use, so tests can compare whole log lines such
    // as "Warning: w".
    texts.SetLoaded("InstallCanceled", "Installation canceled.");
    texts.SetLoaded("InstallationHalted", "Installation halted.");
    texts.SetLoaded("Warning", "Warning");
    texts.SetLoaded("Error", "Error");
    RegisterUiServices(&ui_);
    // The reset comes before the pools are created, so that the jobs start from a fresh pass.
    ResetPass();
    InstallerState::Instance().GetJobController().CreateWorkerPools();
  }
  void TearDown() override {
    // Jobs may still refer to the test's objects, so they are waited for before anything is reset.
    // The UI is unregistered because ui_ ends with the fixture.
    InstallerEngine::Instance().WaitForJobs(false);
    ResetPass();
    InstallerEngine::Instance().SetStreamingQuery(nullptr);
    RegisterUiServices(nullptr);
    InstallerLocalization::Instance().Clear();
  }
  // Also called between the cases of one test, because SetUp runs only once for them.
  static void ResetPass() {
    InstallerEngine& engine = InstallerEngine::Instance();
    engine.GetOperationList().Clear();
    engine.ClearPassFlags();
    // Stop requests are ignored while finishing is set, so it must not leak into the next test.
    engine.SetFinishing(false);
    InstallerState& state = InstallerState::Instance();
    // Some tests open a nonfatal block and leave it open; the loop below closes blocks until none
    // is left.
    state.ResetForPass();
    while (state.IsNonfatal()) state.EndNonfatal();
    ProgressStack::Instance().Reset();
    InstallLog::Instance().Clear();
  }

  // The list keeps the operation. The returned pointer is good only until the next ResetPass,
  // which clears the list.
  RecordingOp* Add(const std::string& name) {
    auto* op = new RecordingOp(name, journal_);
    List().Append(op);
    return op;
  }
  OperationList& List() { return InstallerEngine::Instance().GetOperationList(); }
  // Splits the entry at each CR LF, so "Warning: w\r\nError: e\r\n" gives two lines. Text after
  // the last line end is not returned.
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    const std::string entry = InstallLog::Instance().GetEntry();
    size_t start = 0;
    for (size_t end; (end = entry.find("\r\n", start)) != std::string::npos; start = end + 2)
      lines.push_back(entry.substr(start, end - start));
    return lines;
  }

  Journal journal_;
  RecordingUi ui_;
};
