// The installer program run in child processes of this test program, with
// the operations of the demo script watched: a stop or an error at every
// operation, a failing write, the non-destructive mode and kills at chosen
// file changes of a re-install. Each run starts from a copy of one data
// root; what a failed run leaves must be what was there.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/FileStack.h"
#include "Demo/DemoGame.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallMedia.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerStatus.h"
#include "Engine/LocalizedText.h"
#include "Engine/Program.h"
#include "Engine/TextUtil.h"
#include "Engine/UiServices.h"
#include "Platform/Config.h"
#include "Platform/Drives/Drives.h"
#include "Platform/Media/Media.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "Program/InstallerMain.h"
#include "ProgramRun.h"
#include "TestSupport/Audio/Audio.h"
#include "TestSupport/FileLayers/FileLayers.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tools.h"
#include "TestSupport/X11/Xvfb.h"
#include "UI/Main/InstallerApp.h"
#include "UI/Main/InstallerWindow.h"
#include "UI/Main/PromptService.h"
#include "UI/Prompts/DiscPrompt.h"

namespace {

namespace fs = std::filesystem;

// --- The child ------------------------------------------------------------------------------

// What the child is asked to do, from its environment.
struct ChildOrders {
  std::string phase;  // "preflight", "execute", "postflight": stop at `at` there
  int stopAt = -1;
  int errorAt = -1;  // an ERROR from this operation's Execute
  int faultAt = -1;  // the first write from this operation's Execute on fails
  uint64_t killAt = 0;
  bool redistributable = false;  // a run-time redistributable in the temporary folder
  int answer = 0;                // the button pressed in the repair offer
  std::string report;            // file for the operation count and the changes made
  long long freeSpace = -1;      // what every free-space question answers
  std::string pressTitle;        // a message with this localization key as its title ...
  int press = 0;                 // ... is answered with this button
  std::string record;            // file for the messages and prompts shown
  std::string discFolder;        // the disc that arrives while the disc prompt is open
  std::string discLabel;
  bool discAnswered = false;     // the disc prompt gets the disc, or Cancel when no folder is named
  bool closeKeptWindow = false;  // once the pass waits for the user: check the main window, then close it

  static ChildOrders FromEnvironment() {
    ChildOrders orders;
    auto number = [](const char* name) {
      const char* v = std::getenv(name);
      return v ? std::atoll(v) : -1;
    };
    if (const char* phase = std::getenv("DEMO_CHILD_PHASE")) orders.phase = phase;
    orders.stopAt = static_cast<int>(number("DEMO_CHILD_STOP"));
    orders.errorAt = static_cast<int>(number("DEMO_CHILD_ERROR"));
    orders.faultAt = static_cast<int>(number("DEMO_CHILD_FAULT"));
    const long long kill = number("DEMO_CHILD_KILL");
    orders.killAt = kill > 0 ? static_cast<uint64_t>(kill) : 0;
    orders.redistributable = number("DEMO_CHILD_REDIST") == 1;
    orders.answer = static_cast<int>(number("DEMO_CHILD_ANSWER"));
    if (const char* report = std::getenv("DEMO_CHILD_REPORT")) orders.report = report;
    orders.freeSpace = number("DEMO_CHILD_FREE");
    if (const char* press = std::getenv("DEMO_CHILD_PRESS")) {
      const std::string text = press;
      const size_t equals = text.find('=');
      orders.pressTitle = text.substr(0, equals);
      orders.press = equals == std::string::npos ? 0 : std::atoi(text.c_str() + equals + 1);
    }
    if (const char* record = std::getenv("DEMO_CHILD_RECORD")) orders.record = record;
    if (const char* disc = std::getenv("DEMO_CHILD_DISC")) {
      orders.discAnswered = true;
      const std::string text = disc;
      const size_t bar = text.find('|');
      orders.discFolder = text.substr(0, bar);
      if (bar != std::string::npos) orders.discLabel = text.substr(bar + 1);
    }
    orders.closeKeptWindow = number("DEMO_CHILD_KEEP") == 1;
    return orders;
  }
};

ChildOrders g_orders;
std::atomic<int> g_created{0};
TestSupport::FaultFileLayer* g_faults = nullptr;

// One line into the record the test reads.
void Record(const std::string& line) {
  static std::mutex lock;
  if (g_orders.record.empty()) return;
  std::lock_guard<std::mutex> hold(lock);
  std::ofstream(g_orders.record, std::ios::app) << line << "\n";
}

// Answers every free-space question with the ordered number of bytes, as a
// volume that full would.
class FreeSpaceLayer : public TestSupport::ScopedFileLayer {
 public:
  explicit FreeSpaceLayer(uint64_t bytes) : ScopedFileLayer(&kTemplate), bytes_(bytes) {}

  static const Corvane::FileStackLayer kTemplate;

 private:
  static bool Slot(Corvane::FileStackLayer* layer, Corvane::FileRequest* request) {
    auto* self = static_cast<FreeSpaceLayer*>(Owner(layer));
    if (self && request->operation == Corvane::kFileOpGetFreeSpace) {
      request->position = static_cast<int64_t>(self->bytes_);
      return true;
    }
    return Corvane::FileStack::PassThrough(layer, request);
  }
  static constexpr Corvane::FileStackLayer MakeTemplate() {
    Corvane::FileStackLayer layer{};
    layer.identity = &kTemplate;
    for (auto& slot : layer.slots) slot = &Slot;
    return layer;
  }

  uint64_t bytes_;
};

constinit const Corvane::FileStackLayer FreeSpaceLayer::kTemplate = FreeSpaceLayer::MakeTemplate();

// Stands in front of one operation of the script and does what the orders
// say when its turn comes.
class WatchedOperation : public FileOperation {
 public:
  WatchedOperation(FileOperation* inner, int index) : inner_(inner), index_(index) {}

  InstallerStatus Validate() override { return inner_->Validate(); }
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override {
    InstallerStatus status = inner_->CalculateDiskSpaceAndInstallDuration();
    SetWeight(inner_->GetWeight());
    SetDiskBytes(inner_->GetDiskBytes());
    return status;
  }
  InstallerStatus ConflictCheck() override { return inner_->ConflictCheck(); }
  InstallerStatus Preflight() override {
    Turn("preflight");
    return inner_->Preflight();
  }
  InstallerStatus Preload() override { return inner_->Preload(); }
  void BeginProgressSegment(bool& pushed) override {
    inner_->SetWeight(GetWeight());
    inner_->BeginProgressSegment(pushed);
  }
  void CountExecutedOperation() override { inner_->CountExecutedOperation(); }
  InstallerStatus Execute() override {
    Turn("execute");
    if (index_ == g_orders.errorAt) return InstallerStatus::Error("Operation " + std::to_string(index_) + " failed.");
    if (index_ == g_orders.faultAt && g_faults) g_faults->FailNthWrite(1);
    return inner_->Execute();
  }
  InstallerStatus Postflight() override {
    Turn("postflight");
    return inner_->Postflight();
  }
  uint32_t GetFlags() override { return inner_->GetFlags(); }

 private:
  void Turn(const char* phase) {
    if (index_ == g_orders.stopAt && g_orders.phase == phase) InstallerEngine::Instance().RequestStop();
  }

  std::unique_ptr<FileOperation> inner_;
  int index_;
};

// The disc arrives once the disc prompt is on the screen: the prompt's
// window is found among the UI thread's windows by its text.
void InsertDiscWhenPromptShows(uint32_t uiThread) {
  namespace W = Platform::Window;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  W::HWND prompt{};
  while (!prompt && std::chrono::steady_clock::now() < until) {
    W::EnumerateThreadWindows(uiThread, [&](W::HWND window) {
      if (W::IsWindowVisible(window) && !W::GetDialogItemText(window, kDiscPromptTextId).empty()) prompt = window;
      return !prompt;
    });
    if (!prompt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!prompt) return Record("disc prompt window never seen");
  Record("disc prompt window: " + WideToUtf8(W::GetWindowText(prompt)) + " | " +
         WideToUtf8(W::GetDialogItemText(prompt, kDiscPromptTextId)));
  if (g_orders.discFolder.empty()) {
    Record("cancel clicked");
    W::PostMessage(prompt, W::WM_COMMAND, 1005, 0);
    return;
  }
  Platform::Drives::InsertDisc('E', g_orders.discFolder, g_orders.discLabel);
  Platform::Media::GetMediaProvider().Poll();
}

// Answers the messages as the orders say, like a user who clicks, and
// records what was shown; the rest goes to the program's own prompts.
class AnsweringPrompts : public PromptService {
 public:
  explicit AnsweringPrompts(PromptService* prompts) : prompts_(prompts) {}
  int ShowMessage(const std::vector<InstallerStatus>& statuses, std::string_view title, std::string_view first,
                  std::string_view second, uint32_t value1, uint32_t value2) override {
    Record("message: " + std::string(title));
    for (const InstallerStatus& status : statuses)
      Record(std::string("  ") + status.LogName() + ": " + status.GetMessage());
    int answer = 0;
    if (second == "Repair" && g_orders.answer > 0) answer = g_orders.answer;
    if (!g_orders.pressTitle.empty() && title == LocalizedText("{" + g_orders.pressTitle + "}"))
      answer = g_orders.press;
    if (answer == 0) answer = prompts_->ShowMessage(statuses, title, first, second, value1, value2);
    Record("  pressed: " + std::string(answer == 1 ? first : second));
    return answer;
  }
  void ShowDiscPrompt(Platform::Window::HINSTANCE instance, Platform::Window::HWND owner,
                      MediaRequest& request) override {
    Record(std::string("disc prompt: ") + request.volumeLabel + " " + request.checkFile + " " + request.discTitle);
    Record(std::string("  on the UI thread: ") + (InstallerWindow::IsUiThread() ? "yes" : "no"));
    Record(std::string("  install running: ") + (InstallerEngine::Instance().IsInstalling() ? "yes" : "no"));
    std::thread inserter;
    if (g_orders.discAnswered)
      inserter = std::thread(&InsertDiscWhenPromptShows, Platform::Window::GetCurrentThreadId());
    prompts_->ShowDiscPrompt(instance, owner, request);
    if (inserter.joinable()) inserter.join();
    Record(std::string("  found: ") + request.result);
  }
  void CloseMessageDialog() override { prompts_->CloseMessageDialog(); }

 private:
  PromptService* prompts_;
};

// The classes of the demo script.
constexpr const char* kWatchedClasses[] = {"BeginInstall",
                                           "OpenPass",
                                           "OpenArchive",
                                           "CloseArchive",
                                           "OpenTargetPath",
                                           "CloseTargetPath",
                                           "ProgressMessage",
                                           "CreateFolder",
                                           "OpenRepackTarget",
                                           "CloseRepackTarget",
                                           "Repack",
                                           "CreateRegistryKey",
                                           "CreateAddRemoveProgramsEntry",
                                           "WindowsFirewallAddApp",
                                           "LaunchOnShutdown",
                                           "CreateShortcut",
                                           "CreateUninstallData",
                                           "UpdateUninstallData",
                                           "FinishInstall"};
constexpr size_t kWatchedCount = sizeof kWatchedClasses / sizeof kWatchedClasses[0];
OperationFactory g_innerFactories[kWatchedCount];

// Once the pass's message loop runs (a call handed to the UI thread runs
// only there), records whether the main window stayed and whether an
// install began, then closes the window as a user would end the program.
void CloseKeptMainWindow() {
  UiServices& ui = GetUiServices();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ui.GetMainWindow() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!ui.GetMainWindow()) return Record("no main window");
  ui.RunOnUiThread(
      [](void*) {
        InstallerEngine& engine = InstallerEngine::Instance();
        Record(std::string("main window kept: ") +
               (Platform::Window::IsWindow(InstallerApp::Instance().GetMainWindow()) ? "yes" : "no"));
        Record(std::string("install running: ") + (engine.IsInstalling() ? "yes" : "no"));
        Record("operations loaded: " + std::to_string(engine.GetOperationList().Size()));
      },
      nullptr, true);
  ui.CloseMainWindow();
}

template <size_t I>
InstallerStatus WatchedFactory(FileOperation*& out, const XML_Char** attributes) {
  FileOperation* inner = nullptr;
  InstallerStatus status = g_innerFactories[I](inner, attributes);
  out = inner ? new WatchedOperation(inner, g_created++) : nullptr;
  return status;
}

template <size_t... I>
void WatchAll(std::index_sequence<I...>) {
  OperationFactories& factories = OperationFactories::Instance();
  ((g_innerFactories[I] = factories.Find(kWatchedClasses[I]),
    g_innerFactories[I] ? factories.Register(kWatchedClasses[I], &WatchedFactory<I>) : void()),
   ...);
}

// Only started by the tests below, with its orders in the environment.
TEST(InstallerChild, Run) {
  const char* root = std::getenv("DEMO_CHILD_ROOT");
  if (!root) GTEST_SKIP() << "run by the in-process tests only";
  g_orders = ChildOrders::FromEnvironment();
  Platform::Config::SetDataRoot(root);
  std::unique_ptr<TestSupport::KillFileLayer> kill;
  if (g_orders.killAt) {
    kill = std::make_unique<TestSupport::KillFileLayer>();
    kill->KillAtChange(g_orders.killAt);
  }
  auto counting = std::make_unique<TestSupport::KillFileLayer>();
  TestSupport::FaultFileLayer faults;
  g_faults = &faults;
  PrepareInstallerProcess();
  RegisterInstallerLayers();
  WatchAll(std::make_index_sequence<kWatchedCount>());
  std::unique_ptr<FreeSpaceLayer> freeSpace;
  if (g_orders.freeSpace >= 0) freeSpace = std::make_unique<FreeSpaceLayer>(static_cast<uint64_t>(g_orders.freeSpace));
  // The provider learns the drives as they are, so that a disc inserted
  // later arrives.
  Platform::Media::GetMediaProvider().Poll();
  std::thread keeper;
  if (g_orders.closeKeptWindow) keeper = std::thread(&CloseKeptMainWindow);
  static AnsweringPrompts* prompts = new AnsweringPrompts(&GetPromptService());
  RegisterPromptService(prompts);
  if (g_orders.redistributable)
    std::ofstream(Platform::Paths::ToHostPath(GetTempDataFolder() + "vcredist_x86.exe").value_or("")) << "MZ";
  InstallerProgram::Instance().SetProgramFile(
      Platform::Paths::FromHostPath(std::string(root) + "/Media/" + Demo::kSetupName));
  std::vector<std::string> arguments{"installer"};
  if (const char* extra = std::getenv("DEMO_CHILD_ARGS")) {
    std::istringstream in(extra);
    std::string argument;
    while (std::getline(in, argument)) arguments.push_back(argument);
  }
  std::vector<const char*> argv;
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  const int code = RunInstaller(static_cast<int>(argv.size()), argv.data());
  if (keeper.joinable()) keeper.join();
  if (!g_orders.report.empty())
    std::ofstream(g_orders.report) << g_created.load() << " " << counting->Changes() << "\n";
  std::fflush(nullptr);
  _exit(code);
}

// --- The tests ------------------------------------------------------------------------------

std::string ReadFile(const std::string& path) {
  std::string bytes;
  Demo::ReadHostFile(path, &bytes);
  return bytes;
}

// Every file and folder below the root with its bytes; what the installer
// writes on purpose whatever the outcome is left out (the install log, the
// message log, the job error log, the stores' lock files).
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string().substr(root.size());
    const std::string name = entry.path().filename().string();
    if (name == "InstallLog.html" || name == "errors.log" || name == "InstallerErrors.log" || name.ends_with(".lock"))
      continue;
    files[path] = entry.is_symlink() ? "<link>" : entry.is_directory() ? "<folder>" : ReadFile(entry.path().string());
    // The folder grants are requests recorded one per line: asking again
    // for a grant a folder has changes nothing.
    if (name == "folder-access.txt") {
      std::set<std::string> grants;
      std::istringstream in(files[path]);
      for (std::string line; std::getline(in, line);) grants.insert(line);
      files[path].clear();
      for (const std::string& line : grants) files[path] += line + "\n";
    }
  }
  return files;
}

std::vector<std::string> Differences(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : before) {
    auto it = after.find(path);
    if (it == after.end())
      out.push_back("gone: " + path);
    else if (it->second != bytes)
      out.push_back("changed: " + path);
  }
  for (const auto& [path, bytes] : after)
    if (!before.count(path)) out.push_back("new: " + path);
  return out;
}

// Whether the file holds what a complete install put there: the same bytes,
// or for the game archive the same entries (an archive's own tables differ
// from one write to the next).
bool SameInstalledFile(const std::string& path, const std::string& bytes, const std::string& name) {
  if (name != Demo::kGameArchive) return ReadFile(path) == bytes;
  for (const std::string& entry : Demo::GameArchiveNames()) {
    std::string a;
    if (!Demo::ReadArchiveFile(path, entry, &a)) return false;
  }
  return fs::exists(path);
}

class InProcessInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestSupport::HasTool("oggenc") || !TestSupport::HasTool("oggdec")) GTEST_SKIP() << "oggenc missing";
    ogg_ = TestSupport::Audio::OggEncode(dir_, "theme", TestSupport::Audio::ToneWav(2, 22050, 30000));
    ASSERT_FALSE(ogg_.empty());
    base_ = dir_.Join("base");
    fs::create_directories(base_ + "/Media");
  }

  std::string Installer() const {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    return std::string(bin ? bin : CORVANE_BIN_DIR_DEFAULT) + "/installer";
  }

  // The base data root: the first version installed, the second version's
  // media in C:\Media.
  void MakeBase() {
    std::string error;
    ASSERT_TRUE(Demo::MakeMedia(Installer(), base_ + "/Media", ogg_, Demo::Layout::kAppended, &error, 1)) << error;
    ASSERT_EQ(RunChild(base_, {}), 0) << ReadFile(dir_.Join("child.log"));
    ASSERT_TRUE(Demo::MakeMedia(Installer(), base_ + "/Media", ogg_, Demo::Layout::kAppended, &error, 2)) << error;
    fs::remove(base_ + "/.machine-state/launches.txt");
  }

  // A copy of the base data root for one run.
  std::string Fresh() {
    const std::string root = dir_.Join("run" + std::to_string(++runs_));
    fs::remove_all(root);
    fs::copy(base_, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return root;
  }

  int RunChild(const std::string& root, const std::vector<std::string>& orders,
               const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> env{"DEMO_CHILD_ROOT=" + root, "DEMO_CHILD_REPORT=" + dir_.Join("report.txt"),
                                 "DEMO_CHILD_RECORD=" + dir_.Join("record.txt")};
    fs::remove(dir_.Join("record.txt"));
    env.insert(env.end(), orders.begin(), orders.end());
    std::string args;
    for (const std::string& a : arguments) args += a + "\n";
    if (!args.empty()) env.push_back("DEMO_CHILD_ARGS=" + args);
    DemoTest::ChildProcess child =
        DemoTest::StartProgram(fs::read_symlink("/proc/self/exe").string(), {"--gtest_filter=InstallerChild.Run"}, env,
                               dir_.Join("child.log"));
    return DemoTest::WaitForProgram(child);
  }

  // A data root that holds only media made with the options.
  std::string MediaRoot(const Demo::MediaOptions& options) {
    const std::string root = dir_.Join("media" + std::to_string(++runs_));
    fs::create_directories(root + "/Media");
    std::string error;
    EXPECT_TRUE(Demo::MakeMedia(Installer(), root + "/Media", ogg_, Demo::Layout::kAppended, options, &error)) << error;
    return root;
  }

  // What the last run showed: its messages and prompts.
  std::string Shown() { return ReadFile(dir_.Join("record.txt")); }

  // The operations and the file changes of the last run.
  std::pair<int, uint64_t> Report() {
    std::istringstream in(ReadFile(dir_.Join("report.txt")));
    int operations = 0;
    uint64_t changes = 0;
    in >> operations >> changes;
    return {operations, changes};
  }

  TestSupport::TempDir dir_;
  std::string ogg_;
  std::string base_;
  int runs_ = 0;
};

// One kind of failure at every operation of the script. The operations are
// dealt over a few tests (every third one each), so that each test stays well
// within its time under the sanitizers on a busy machine.
enum class Failure { kStopInPreflight, kStopInExecute, kErrorInExecute, kNonDestructive };
constexpr int kOperationSlices = 3;

struct FailureAt {
  Failure failure;
  int slice;  // the operations k with k % kOperationSlices == slice
};

std::string FailureName(Failure failure) {
  switch (failure) {
    case Failure::kStopInPreflight:
      return "StopInPreflight";
    case Failure::kStopInExecute:
      return "StopInExecute";
    case Failure::kErrorInExecute:
      return "ErrorInExecute";
    default:
      return "NonDestructive";
  }
}

std::vector<FailureAt> AllFailures() {
  std::vector<FailureAt> all;
  for (Failure f : {Failure::kStopInPreflight, Failure::kStopInExecute, Failure::kErrorInExecute})
    for (int slice = 0; slice < kOperationSlices; ++slice) all.push_back({f, slice});
  all.push_back({Failure::kNonDestructive, 0});
  return all;
}

class EveryOperation : public InProcessInstall, public ::testing::WithParamInterface<FailureAt> {};

TEST_P(EveryOperation, LeavesTheMachineAsItWas) {
  MakeBase();
  // A full re-install: how many operations the script has.
  const std::string full = Fresh();
  ASSERT_EQ(RunChild(full, {}), 0) << ReadFile(dir_.Join("child.log"));
  const int operations = Report().first;
  ASSERT_GT(operations, 10);
  fs::remove_all(full);

  const auto before = Snapshot(base_);
  auto expectUnchanged = [&](const std::vector<std::string>& orders, const std::string& what,
                             const std::vector<std::string>& arguments = {}) {
    const std::string root = Fresh();
    const int code = RunChild(root, orders, arguments);
    EXPECT_EQ(code, 1) << what << "\n" << ReadFile(dir_.Join("child.log"));
    EXPECT_EQ(Differences(before, Snapshot(root)), std::vector<std::string>()) << what;
    fs::remove_all(root);
  };
  const Failure failure = GetParam().failure;
  if (failure == Failure::kNonDestructive)
    return expectUnchanged({}, "non-destructive mode", {"--nondestructive", "1"});
  for (int k = GetParam().slice; k < operations; k += kOperationSlices) {
    const std::string at = std::to_string(k);
    switch (failure) {
      case Failure::kStopInPreflight:
        expectUnchanged({"DEMO_CHILD_PHASE=preflight", "DEMO_CHILD_STOP=" + at}, "stop in Preflight at " + at);
        break;
      case Failure::kStopInExecute:
        expectUnchanged({"DEMO_CHILD_PHASE=execute", "DEMO_CHILD_STOP=" + at}, "stop in Execute at " + at);
        break;
      case Failure::kErrorInExecute:
        expectUnchanged({"DEMO_CHILD_ERROR=" + at}, "error in Execute at " + at);
        break;
      case Failure::kNonDestructive:
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, EveryOperation, ::testing::ValuesIn(AllFailures()), [](const auto& info) {
  const FailureAt& at = info.param;
  if (at.failure == Failure::kNonDestructive) return FailureName(at.failure);
  return FailureName(at.failure) + "_EveryThirdFrom" + std::to_string(at.slice);
});

class AFailingWrite : public InProcessInstall, public ::testing::WithParamInterface<int> {};

TEST_P(AFailingWrite, OfAnyOperationLeavesTheMachineAsItWas) {
  MakeBase();
  const std::string full = Fresh();
  ASSERT_EQ(RunChild(full, {}), 0);
  const int operations = Report().first;
  fs::remove_all(full);
  const auto before = Snapshot(base_);
  for (int k = GetParam(); k < operations; k += kOperationSlices) {
    const std::string root = Fresh();
    const int code = RunChild(root, {"DEMO_CHILD_FAULT=" + std::to_string(k)});
    // An operation that writes nothing after its turn installs everything.
    if (code == 0) {
      fs::remove_all(root);
      continue;
    }
    EXPECT_EQ(code, 1) << k;
    EXPECT_EQ(Differences(before, Snapshot(root)), std::vector<std::string>()) << "write failing at " << k;
    fs::remove_all(root);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, AFailingWrite, ::testing::Range(0, kOperationSlices),
                         [](const auto& info) { return "EveryThirdFrom" + std::to_string(info.param); });

TEST_F(InProcessInstall, AStopInPostflightIsTooLateAndTheInstallCompletes) {
  MakeBase();
  const std::string root = Fresh();
  EXPECT_EQ(RunChild(root, {"DEMO_CHILD_PHASE=postflight", "DEMO_CHILD_STOP=3"}), 0)
      << ReadFile(dir_.Join("child.log"));
  EXPECT_EQ(ReadFile(root + "/Program Files/Corvane/Velmora II/Readme.txt"), Demo::ContentFiles(ogg_, 2)[1].data);
}

TEST_F(InProcessInstall, KilledReinstallKeepsEveryOriginalAtItsNameOrItsTrashName) {
  MakeBase();
  const std::string full = Fresh();
  ASSERT_EQ(RunChild(full, {}), 0);
  const uint64_t changes = Report().second;
  ASSERT_GT(changes, 20u);

  const std::string folder = "/Program Files/Corvane/Velmora II/";
  auto filesOf = [&](const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root + folder))
      if (entry.is_regular_file() && entry.path().filename() != "InstallLog.html")
        files[entry.path().string().substr(root.size() + folder.size())] = ReadFile(entry.path().string());
    return files;
  };
  const std::map<std::string, std::string> originals = filesOf(base_);
  const std::map<std::string, std::string> installed = filesOf(full);
  fs::remove_all(full);
  ASSERT_GE(originals.size(), 5u);

  constexpr uint64_t kPoints = 12;
  for (uint64_t i = 0; i < kPoints; ++i) {
    const uint64_t at = 1 + i * (changes - 1) / (kPoints - 1);
    const std::string root = Fresh();
    const int code = RunChild(root, {"DEMO_CHILD_KILL=" + std::to_string(at)});
    EXPECT_EQ(code, 128 + SIGKILL) << "change " << at;
    // Every original is at its name, or moved aside under a trash name, or
    // the put into place replaced it (the new install then is whole).
    std::vector<std::string> lost;
    for (const auto& [name, bytes] : originals) {
      const std::string path = root + folder + name;
      if (ReadFile(path) == bytes) continue;
      bool inTrash = false;
      const fs::path parent = fs::path(path).parent_path();
      const std::string stem = fs::path(path).filename().string();
      if (fs::exists(parent))
        for (const auto& entry : fs::directory_iterator(parent)) {
          const std::string other = entry.path().filename().string();
          if (other.rfind(stem + ".", 0) == 0 && other.ends_with(".Trash") && ReadFile(entry.path().string()) == bytes)
            inTrash = true;
        }
      if (!inTrash) lost.push_back(name);
    }
    if (!lost.empty()) {
      // Only a put into place that went through may have let an original go.
      std::string names;
      for (const std::string& name : lost) names += " " + name;
      for (const auto& [name, bytes] : installed)
        EXPECT_TRUE(SameInstalledFile(root + folder + name, bytes, name))
            << "change " << at << ": " << name << " is not the new one; originals gone:" << names;
    }
    // A new install over whatever the kill left completes and sweeps it.
    EXPECT_EQ(RunChild(root, {}), 0) << "after change " << at << "\n" << ReadFile(dir_.Join("child.log"));
    for (const auto& entry : fs::recursive_directory_iterator(root + folder)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".Trash") || name.ends_with(".temp")) << "change " << at << ": " << name;
    }
    EXPECT_EQ(ReadFile(root + folder + "Readme.txt"), Demo::ContentFiles(ogg_, 2)[1].data);
    fs::remove_all(root);
  }
}

TEST_F(InProcessInstall, RepairAndRedistributableAreRecordedNeverRun) {
  MakeBase();
  const std::string repair = base_ + "/Program Files/Corvane/Velmora II/Repair.exe";
  std::ofstream(repair) << "MZ repair";
  const std::string root = Fresh();
  // The third operation fails; the user presses Repair.
  EXPECT_EQ(RunChild(root, {"DEMO_CHILD_ERROR=3", "DEMO_CHILD_ANSWER=2", "DEMO_CHILD_REDIST=1"}), 1)
      << ReadFile(dir_.Join("child.log"));
  const std::string launches = ReadFile(root + "/.machine-state/launches.txt");
  EXPECT_NE(launches.find("vcredist_x86.exe\" \"/q:a /c:\\\"msiexec /i vcredist.msi /qn\\\"\" \"open\" started"),
            std::string::npos)
      << launches;
  EXPECT_NE(launches.find("Velmora II\\\\Repair.exe\" \"\" \"\" started"), std::string::npos)
      << launches << ReadFile(dir_.Join("child.log"));
  // Recorded, never run: the repair program is as it was, and the
  // temporary folder is gone.
  EXPECT_EQ(ReadFile(root + "/Program Files/Corvane/Velmora II/Repair.exe"), "MZ repair");
  for (const auto& entry : fs::recursive_directory_iterator(root))
    EXPECT_EQ(entry.path().filename().string().find("Corvane Installer Temporary Data"), std::string::npos);
}

// Paths below the root that show a half-done change or a temporary folder
// left behind.
std::vector<std::string> Leftovers(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if ((name.size() > 5 && name.ends_with(".temp")) || name.ends_with(".Trash") ||
        name.find("Corvane Installer Temporary Data") != std::string::npos)
      found.push_back(entry.path().string().substr(root.size()));
  }
  return found;
}

const char* const kInstalledReadme = "/Program Files/Corvane/Velmora II/Readme.txt";

// --- Free space at start-up -------------------------------------------------------------

struct SpaceCase {
  const char* name;
  const char* required;  // {UIRequiredSpace} as the product data writes it
  uint64_t free;         // what the volume has
  bool installs;
};

class RequiredSpace : public InProcessInstall, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(RequiredSpace, RefusesToStartOnlyWhenTheVolumeIsTooFull) {
  const SpaceCase& c = GetParam();
  Demo::MediaOptions options;
  options.productData = {{"UIRequiredSpace", c.required}};
  const std::string root = MediaRoot(options);
  const int code = RunChild(root, {"DEMO_CHILD_FREE=" + std::to_string(c.free)});
  const std::string refusal =
      "message: Velmora II Setup was unable to start up.\n"
      "    ERROR: There is not enough free disk space to install Velmora II.\n"
      "  pressed: OK\n";
  if (c.installs) {
    EXPECT_EQ(code, 0) << ReadFile(dir_.Join("child.log"));
    EXPECT_EQ(Shown().find("free disk space"), std::string::npos) << Shown();
    EXPECT_TRUE(fs::exists(root + kInstalledReadme));
  } else {
    EXPECT_EQ(code, 1) << ReadFile(dir_.Join("child.log"));
    // The refusal is all the user sees.
    EXPECT_EQ(Shown(), refusal);
    EXPECT_FALSE(fs::exists(root + "/Program Files/Corvane"));
  }
  EXPECT_EQ(Leftovers(root), std::vector<std::string>());
}

constexpr uint64_t kGiB = uint64_t{1} << 30;

INSTANTIATE_TEST_SUITE_P(Volumes, RequiredSpace,
                         ::testing::Values(SpaceCase{"LessThanRequired", "1073741824", kGiB - 1, false},
                                           SpaceCase{"JustTheRequiredBytes", "1073741824", kGiB, false},
                                           SpaceCase{"OneByteMore", "1073741824", kGiB + 1, true},
                                           SpaceCase{"HexadecimalRequirement", "0x40000000", kGiB, false},
                                           SpaceCase{"OctalRequirement", "010000000000", kGiB, false},
                                           SpaceCase{"OctalRequirementMet", "010000000000", kGiB + 1, true},
                                           SpaceCase{"BelowFourGiBAndTooFull", "8589934592", 4 * kGiB - 1, false},
                                           SpaceCase{"FourGiBIsAlwaysEnough", "8589934592", 4 * kGiB, true},
                                           SpaceCase{"FiveGiBIsAlwaysEnough", "8589934592", 5 * kGiB, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The conflict warning at install start -----------------------------------------------

struct WarningCase {
  const char* name;
  const char* scriptExtra;
  const char* warning;  // the text in the list
  int press;            // 1 Install, 2 Cancel
};

class ConflictWarning : public InProcessInstall, public ::testing::WithParamInterface<WarningCase> {};

TEST_P(ConflictWarning, CancelEndsTheInstallWithNothingWrittenAndInstallGoesOn) {
  const WarningCase& c = GetParam();
  Demo::MediaOptions options;
  options.scriptExtra = c.scriptExtra;
  const std::string root = MediaRoot(options);
  const auto before = Snapshot(root);
  const int code = RunChild(root, {"DEMO_CHILD_PRESS=ConflictWarning=" + std::to_string(c.press)});
  const std::string warning = std::string("message: Please review the following before installing:\n  WARNING: ") +
                              c.warning + "\n  pressed: " + (c.press == 1 ? "Install" : "Cancel") + "\n";
  EXPECT_EQ(Shown(), warning);
  EXPECT_EQ(Leftovers(root), std::vector<std::string>());
  if (c.press == 1) {
    EXPECT_EQ(code, 0) << ReadFile(dir_.Join("child.log"));
    EXPECT_TRUE(fs::exists(root + kInstalledReadme));
    return;
  }
  // A cancelled install is not a success for a calling script.
  EXPECT_EQ(code, 1) << ReadFile(dir_.Join("child.log"));
  // What the conflict check staged is gone again; the folders every
  // machine has (Program Files, the user's temporary folder), which
  // start-up makes here, are all that is new.
  std::vector<std::string> changed = Differences(before, Snapshot(root));
  std::erase_if(changed, [](const std::string& d) {
    return d.rfind("new: /Program Files", 0) == 0 || d == "new: /Users" || d.rfind("new: /Users/", 0) == 0;
  });
  EXPECT_FALSE(fs::exists(root + "/Program Files/Corvane"));
  EXPECT_EQ(changed, std::vector<std::string>());
  EXPECT_FALSE(fs::exists(root + "/.machine-state/launches.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConflictWarning,
    ::testing::Values(
        WarningCase{"CancelAtAValidateWarning", "<warn message=\"Velmora II likes a fast disk.\"/>",
                    "Velmora II likes a fast disk.", 2},
        WarningCase{"CancelAtAConflictCheckWarning",
                    "<must_exist path=\"Missing.dat\" type=\"file\" warning=\"Missing.dat is not on the disc.\"/>",
                    "Missing.dat is not on the disc.", 2},
        WarningCase{"InstallAtAConflictCheckWarning",
                    "<must_exist path=\"Missing.dat\" type=\"file\" warning=\"Missing.dat is not on the disc.\"/>",
                    "Missing.dat is not on the disc.", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The main window without an install to start --------------------------------------------

TEST_F(InProcessInstall, WithoutAutostartTheMainWindowStaysUntilTheUserClosesIt) {
  Demo::MediaOptions options;
  options.productData = {{"AutostartInstall", Demo::kRemoveEntry}};
  const std::string root = MediaRoot(options);
  EXPECT_EQ(RunChild(root, {"DEMO_CHILD_KEEP=1"}), 0) << ReadFile(dir_.Join("child.log"));
  // Seen from inside the pass's message loop, after the hand-off.
  EXPECT_EQ(Shown(), "main window kept: yes\ninstall running: no\noperations loaded: 0\n");
  EXPECT_FALSE(fs::exists(root + "/Program Files/Corvane"));
  EXPECT_EQ(Leftovers(root), std::vector<std::string>());
}

// --- The disc prompt at install start -------------------------------------------------------

TEST_F(InProcessInstall, CancelAtTheDiscPromptEndsTheInstallStartWithoutAWord) {
  if (!TestSupport::HasTool("Xvfb")) GTEST_SKIP() << "Xvfb missing";
  TestSupport::X11::Xvfb server;
  if (!server.Running()) GTEST_SKIP() << "Xvfb did not start";
  Demo::MediaOptions options;
  options.productData = {{"Win32_MainUIData", "VM2Disc2.tqx:VELMORA_DISC2:VM2Disc2.tqx"}};
  const std::string root = MediaRoot(options);
  const int code = RunChild(root, {"DISPLAY=" + server.Display(), "DEMO_CHILD_DISC="}, {"--errors", "C:\\errors.log"});
  // The user's own Cancel: the install did not happen, and nothing tells
  // them what they know.
  EXPECT_EQ(code, 1) << ReadFile(dir_.Join("child.log"));
  EXPECT_EQ(Shown(),
            "disc prompt: VELMORA_DISC2 VM2Disc2.tqx VM2Disc2.tqx\n"
            "  on the UI thread: yes\n"
            "  install running: no\n"
            "disc prompt window:  | Please insert the disc VM2Disc2.tqx.\n"
            "cancel clicked\n"
            "  found: \n");
  EXPECT_FALSE(fs::exists(root + "/Program Files/Corvane"));
  EXPECT_EQ(Leftovers(root), std::vector<std::string>());
}

TEST_F(InProcessInstall, TheScriptOnAnotherDiscIsAskedForOnTheUiThreadAndInstalled) {
  if (!TestSupport::HasTool("Xvfb")) GTEST_SKIP() << "Xvfb missing";
  TestSupport::X11::Xvfb server;
  if (!server.Running()) GTEST_SKIP() << "Xvfb did not start";
  // The install script lies on the second disc; it makes a folder the
  // first disc's script does not.
  const std::string disc = dir_.Join("disc2");
  fs::create_directories(disc);
  std::string error;
  const std::vector<Demo::GameFile> content = Demo::ContentFiles(ogg_);
  ASSERT_TRUE(Demo::WriteArchive(disc + "/VM2Disc2.tqx",
                                 {{"InstallCD\\InstallerFileList\\InstallerFileList.xml",
                                   Demo::InstallScript(content, "<create_folder path=\"FromDisc2\"/>")}},
                                 &error))
      << error;
  Demo::MediaOptions options;
  options.productData = {{"Win32_MainUIData", "VM2Disc2.tqx:VELMORA_DISC2:VM2Disc2.tqx"}};
  const std::string root = MediaRoot(options);
  const std::string shots = dir_.Join("shots");
  fs::create_directories(shots);
  const int code = RunChild(
      root,
      {"DISPLAY=" + server.Display(), "CORVANE_SCREENSHOT_DIR=" + shots, "DEMO_CHILD_DISC=" + disc + "|VELMORA_DISC2"},
      {"--errors", "C:\\errors.log"});
  EXPECT_EQ(code, 0) << ReadFile(dir_.Join("child.log")) << Shown();
  // Asked for during the install start, on the thread of the main window:
  // the request went straight to its window procedure.
  EXPECT_EQ(Shown(),
            "disc prompt: VELMORA_DISC2 VM2Disc2.tqx VM2Disc2.tqx\n"
            "  on the UI thread: yes\n"
            "  install running: no\n"
            "disc prompt window:  | Please insert the disc VM2Disc2.tqx.\n"
            "  found: E:\\\n"
            "message: Velmora II Setup\n"
            "  MESSAGE: Velmora II was installed successfully.\n"
            "  pressed: OK\n");
  EXPECT_TRUE(fs::is_directory(root + "/Program Files/Corvane/Velmora II/FromDisc2"));
  EXPECT_TRUE(fs::exists(root + kInstalledReadme));
  EXPECT_EQ(Leftovers(root), std::vector<std::string>());
  // The prompt's picture, saved when it was shown (the first window the
  // run showed: a dialog), then the progress window's.
  std::vector<std::string> pictures;
  for (const auto& entry : fs::directory_iterator(shots)) pictures.push_back(entry.path().filename().string());
  std::sort(pictures.begin(), pictures.end());
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(pictures[0], "0001-32770-shown.png");
  if (const char* keep = std::getenv("DEMO_KEEP_PICTURES")) {
    fs::create_directories(keep);
    for (const std::string& name : pictures)
      fs::copy_file(shots + "/" + name, std::string(keep) + "/" + name, fs::copy_options::overwrite_existing);
  }
}

}  // namespace
