#pragma once
// Runs install scripts written by a test through the engine's parser and
// phase loops with the real operations and the real conflict manager, on a
// temporary data root (drive C:). The installer's own folder is
// C:\Installer\, the install location C:\Games\Velmora\.
//
//   class MyTest : public ScriptTest::ScriptFixture {};
//   TEST_F(MyTest, X) {
//     const ScriptTest::RunResult run = Run(R"(<install>...</install>)");
//     EXPECT_TRUE(run.Succeeded()) << run;
//   }
//
// Test classes replace single operation classes with probes after SetUp
// (OperationFactories::Instance().Register("Repack", ...)).

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/FileListParser.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/ProgressStack.h"
#include "Engine/StagedChanges.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Engine/UiServices.h"
#include "Operations/ConflictManager.h"
#include "Operations/EngineServices.h"
#include "Operations/InstallOperations.h"
#include "TestSupport/TempDir.h"

namespace ScriptTest {

using Phase = OperationList::Phase;

// The user interface as the operations see it: the insert-disc prompt
// answers from a list, status lines are recorded.
class RecordingUi : public UiServices {
 public:
  struct MediaRequest {
    std::string label, file, title;
  };
  struct StatusLine {
    std::string text, format;
    uint32_t flag;
  };

  std::string RequestMedia(std::string_view label, std::string_view file, std::string_view title) override {
    std::lock_guard<std::mutex> hold(lock_);
    mediaRequests_.push_back({std::string(label), std::string(file), std::string(title)});
    if (mediaAnswers_.empty()) return std::string();
    std::string answer = mediaAnswers_.front();
    mediaAnswers_.erase(mediaAnswers_.begin());
    return answer;
  }
  void SetStatusText(std::string_view text, std::string_view format, uint32_t flag) override {
    std::lock_guard<std::mutex> hold(lock_);
    statusLines_.push_back({std::string(text), std::string(format), flag});
  }

  void AnswerMedia(std::string path) {
    std::lock_guard<std::mutex> hold(lock_);
    mediaAnswers_.push_back(std::move(path));
  }
  std::vector<MediaRequest> MediaRequests() {
    std::lock_guard<std::mutex> hold(lock_);
    return mediaRequests_;
  }
  std::vector<StatusLine> StatusLines() {
    std::lock_guard<std::mutex> hold(lock_);
    return statusLines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> mediaAnswers_;
  std::vector<MediaRequest> mediaRequests_;
  std::vector<StatusLine> statusLines_;
};

// What a run of a script came to.
struct RunResult {
  InstallerStatus load;
  // The phase that returned false, "put into place" when the staged changes
  // failed, "" when everything went through.
  std::string failedPhase;
  std::vector<InstallerStatus> recorded;
  // The install log's lines of this run.
  std::vector<std::string> log;
  bool Succeeded() const { return !load.IsError() && failedPhase.empty(); }
  bool Recorded(int32_t severity, std::string_view message) const {
    for (const InstallerStatus& s : recorded)
      if (s.GetSeverity() == severity && s.GetMessage() == message) return true;
    return false;
  }
  bool Logged(std::string_view line) const {
    for (const std::string& l : log)
      if (l == line) return true;
    return false;
  }
};

inline std::ostream& operator<<(std::ostream& out, const RunResult& run) {
  out << "load " << run.load.LogName() << " \"" << run.load.GetMessage() << "\", failed phase \"" << run.failedPhase
      << "\"";
  for (const InstallerStatus& s : run.recorded) out << "\n  recorded " << s.LogName() << " " << s.GetMessage();
  for (const std::string& l : run.log) out << "\n  log " << l;
  return out;
}

struct RunOptions {
  // Preload runs only while streaming runs; scripts that test it ask.
  bool preload = true;
  // Stop after this phase (the later ones and the put into place are left
  // out); nothing stops early by default.
  bool stopAfter = false;
  Phase lastPhase = Phase::kPostflight;
  // Called between the phases with the phase that just ended.
  std::function<void(Phase)> between;

  static RunOptions WithoutPreload() {
    RunOptions options;
    options.preload = false;
    return options;
  }
  static RunOptions StopAfter(Phase phase) {
    RunOptions options;
    options.stopAfter = true;
    options.lastPhase = phase;
    return options;
  }
  RunOptions& Between(std::function<void(Phase)> call) {
    between = std::move(call);
    return *this;
  }
};

class ScriptFixture : public ::testing::Test {
 protected:
  static constexpr const char* kInstallLocation = "C:\\Games\\Velmora\\";
  static constexpr const char* kInstallerFolder = "C:\\Installer\\";

  void SetUp() override {
    std::filesystem::create_directories(Host(kInstallerFolder));
    ResetProcessState();
    InstallerLocalization& texts = InstallerLocalization::Instance();
    for (const auto& [name, text] : Texts()) texts.SetLoaded(name, text);
    InstallerProductData::Instance().SetLoaded("DisplayProductName", "Velmora II");
    StartupValues::Instance().SetBootstrapPath(kInstallerFolder);
    InstallerState::Instance().SetInstallLocation(kInstallLocation);
    RegisterInstallOperations();
    RegisterEngineStagedChanges();
    RegisterEngineSystemServices();
    RegisterUiServices(&ui_);
    InstallerState::Instance().GetJobController().CreateWorkerPools();
  }

  void TearDown() override {
    InstallerEngine::Instance().WaitForJobs(false);
    ResetProcessState();
    RegisterUiServices(nullptr);
    OperationFactories::Instance().Clear();
  }

  // Every process-wide object the operations touch, back to its start.
  static void ResetProcessState() {
    InstallerEngine& engine = InstallerEngine::Instance();
    engine.GetOperationList().Clear();
    engine.ClearPassFlags();
    engine.SetFinishing(false);
    engine.SetStopRequested(false);
    InstallerState& state = InstallerState::Instance();
    state.ResetForPass();
    while (state.IsNonfatal()) state.EndNonfatal();
    state.SetBundleState(0);
    ConflictManager::Instance().Clear();
    ProgressStack::Instance().Reset();
    InstallLog::Instance().Clear();
    StartupValues::Instance().Reset();
    InstallerLocalization::Instance().Clear();
    InstallerProductData::Instance().Clear();
    Symbols::Instance().Clear();
    Conditions::Instance().Clear();
    for (CommandLine::Option option : {CommandLine::kWeakSignatureCheck, CommandLine::kSkipPostLaunch})
      CommandLine::Instance().OnOption(option, CommandLine::OptionName(option), "");
  }

  // The localized texts the operations use, as "<name>" with their
  // arguments, so expectations read the format they were given.
  static std::map<std::string, std::string> Texts() {
    return {
        {"ContactTechSupport", "(support)"},
        {"InstallCanceled", "Installation canceled."},
        {"InstallationHalted", "Installation halted."},
        {"InstallSuccessful", "Installation successful."},
        {"Warning", "Warning"},
        {"Error", "Error"},
        {"Installing%sTo%sOn%s", "Installing %s to %s on %s"},
        {"File%sNotFound", "File %s not found."},
        {"MediaError%dReading%sonDisk%s", "Media error %d reading %s on disk %s."},
        {"Error%dOpening%s", "Error %d opening %s."},
        {"File%sIsCorrupt", "File %s is corrupt."},
        {"TryDownloadingAgain", "Try downloading again."},
        {"RequiredFile%sMissing", "Required file %s is missing."},
        {"RequiredFolder%sMissing", "Required folder %s is missing."},
        {"ErrorDeletingFolder%s", "Error deleting folder %s."},
        {"File%sIsReadOnly", "File %s is read-only."},
        {"File%sAlreadyExists", "%s already exists."},
        {"Folder%sAlreadyExists", "Folder %s already exists."},
        {"CouldntCreateFile%s", "Couldn't create file %s."},
        {"CouldntCreateFolder%s", "Couldn't create folder %s."},
    };
  }

  // Host path of a path on drive C: ("C:\x\y" or "x\y").
  std::string Host(std::string_view path) const {
    if (path.size() >= 2 && path[1] == ':') path.remove_prefix(2);
    return root_.Host(path);
  }
  void WriteFile(std::string_view path, std::string_view content) const {
    const std::string host = Host(path);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    TestSupport::WriteHostFile(host, content);
  }
  bool Exists(std::string_view path) const {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(Host(path), error));
  }

  // The script is written to a file and read as the engine reads one.
  // Each run starts as a new install would: no stop pending, nothing
  // staged, an empty log; tables, conditions and locations stay as set.
  RunResult Run(std::string_view script, const RunOptions& options = {}) {
    RunResult run;
    InstallerEngine::Instance().ClearPassFlags();
    InstallerEngine::Instance().SetStopRequested(false);
    ConflictManager::Instance().Clear();
    InstallLog::Instance().Clear();
    ProgressStack::Instance().Reset();
    const std::string path = std::string(kInstallerFolder) + "InstallerFileList.xml";
    WriteFile(path, script);
    OperationList& list = InstallerEngine::Instance().GetOperationList();
    list.Clear();
    run.load = LoadInstallScriptFromFile(path, list);
    if (run.load.IsError()) return run;

    bool stopped = false;
    auto phase = [&](Phase p, const char* name) {
      if (stopped || !run.failedPhase.empty()) return false;
      // The disk space loop also sums the bytes and shares out the weights.
      const bool accepted = p == Phase::kCalculateDiskSpaceAndInstallDuration
                                ? list.CalculateDiskSpaceAndInstallDuration(run.recorded)
                                : list.Run(p, run.recorded);
      if (!accepted) {
        run.failedPhase = name;
        return false;
      }
      if (options.between) options.between(p);
      if (options.stopAfter && p == options.lastPhase) stopped = true;
      return !stopped;
    };
    StagedChanges& staged = GetStagedChanges();
    if (phase(Phase::kValidate, "validate") && phase(Phase::kCalculateDiskSpaceAndInstallDuration, "calculate") &&
        phase(Phase::kConflictCheck, "conflict check")) {
      if (!staged.CreateAllObjects(run.recorded)) run.failedPhase = "create";
    }
    if (phase(Phase::kPreflight, "preflight") && (!options.preload || phase(Phase::kPreload, "preload")) &&
        phase(Phase::kExecute, "execute")) {
      if (!staged.ResolveConflicts(run.recorded)) {
        run.failedPhase = "put into place";
      } else {
        staged.WriteInstallLog();
        phase(Phase::kPostflight, "postflight");
      }
    }
    if (stopped || !run.failedPhase.empty()) staged.UncreateAllObjects(run.recorded);
    const std::string entry = InstallLog::Instance().GetEntry();
    size_t start = 0;
    for (size_t end; (end = entry.find("\r\n", start)) != std::string::npos; start = end + 2)
      run.log.push_back(Unescape(entry.substr(start, end - start)));
    return run;
  }

  // The log holds its lines XML-escaped.
  static std::string Unescape(std::string line) {
    const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [entity, text] : entities)
      for (size_t at; (at = line.find(entity)) != std::string::npos;) line.replace(at, std::strlen(entity), text);
    return line;
  }

  TestSupport::ScopedDataRoot root_;
  RecordingUi ui_;
};

// A probe operation registered in place of a class this library leaves to
// others: it records, per phase, what the installer state shows it.
struct StateSeen {
  std::string source, target, base;
  int32_t pass = 0;
  int32_t nonfatalDepth = 0;
  size_t channel0 = 0, channel1 = 0;
  std::string disc;
};

class ProbeOperation : public FileOperation {
 public:
  using Seen = std::map<Phase, StateSeen>;
  // The results the probe answers, per phase.
  using Answers = std::map<Phase, InstallerStatus>;

  ProbeOperation(Seen* seen, const Answers* answers) : seen_(seen), answers_(answers) {}

  InstallerStatus Validate() override { return Look(Phase::kValidate); }
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override {
    return Look(Phase::kCalculateDiskSpaceAndInstallDuration);
  }
  InstallerStatus ConflictCheck() override { return Look(Phase::kConflictCheck); }
  InstallerStatus Preflight() override { return Look(Phase::kPreflight); }
  InstallerStatus Preload() override { return Look(Phase::kPreload); }
  InstallerStatus Execute() override { return Look(Phase::kExecute); }
  InstallerStatus Postflight() override { return Look(Phase::kPostflight); }

 private:
  InstallerStatus Look(Phase phase) {
    InstallerState& state = InstallerState::Instance();
    StateSeen& seen = (*seen_)[phase];
    seen.source = state.GetSourcePath();
    seen.target = state.GetTargetPath();
    seen.base = state.GetBasePath();
    seen.pass = state.GetPassNumber();
    seen.nonfatalDepth = state.GetNonfatalDepth();
    seen.channel0 = state.GetArchiveCount(0);
    seen.channel1 = state.GetArchiveCount(1);
    seen.disc = state.GetDiscName() + "|" + state.GetDiscTitle() + "|" + state.GetDiscCheckFile();
    auto answer = answers_->find(phase);
    return answer == answers_->end() ? InstallerStatus::Success() : answer->second;
  }

  Seen* seen_;
  const Answers* answers_;
};

// Probes are told apart by their `id` attribute; each id keeps what its
// probe saw and answers what the test set for it.
class ProbeRegistry {
 public:
  static ProbeRegistry& Instance() {
    static ProbeRegistry registry;
    return registry;
  }
  // Registers the probe factory under the class name.
  static void Install(const char* className) { OperationFactories::Instance().Register(className, &Create); }

  ProbeOperation::Seen& Seen(const std::string& id) { return seen_[id]; }
  ProbeOperation::Answers& Answers(const std::string& id) { return answers_[id]; }
  void Clear() {
    seen_.clear();
    answers_.clear();
  }

 private:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes) {
    std::string id;
    for (size_t i = 0; attributes && attributes[i]; i += 2)
      if (std::string_view(attributes[i]) == "id") id = attributes[i + 1];
    ProbeRegistry& registry = Instance();
    out = new ProbeOperation(&registry.seen_[id], &registry.answers_[id]);
    return InstallerStatus::Success();
  }

  std::map<std::string, ProbeOperation::Seen> seen_;
  std::map<std::string, ProbeOperation::Answers> answers_;
};

}  // namespace ScriptTest
