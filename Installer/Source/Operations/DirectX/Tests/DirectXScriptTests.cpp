/*
 * Runs install_directx scripts against a recorded setup library and checks the outcome, the calls
 * made and the restart conditions. The fixture puts a DirectX folder beside the installer and
 * registers a UI with a preset answer, and each test then changes the library's behaviour, the
 * folder or the drives. Because the prompt is modal and blocks the script, PromptAnswer clicks it
 * from a second thread. Library behaviour, call log, run-time conditions and streaming query
 * outlive a single run, so tests reset them where a leftover would change a result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "DirectX/InstallDirectX.h"
#include "Engine/Conditions.h"
#include "Platform/Config.h"
#include "Platform/DirectX/DirectXSetup.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/FontMeasurer.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Surfaces.h"
#include "Platform/Window/Window.h"
#include "TestSupport/FileLayers/FileLayers.h"
#include "TestSupport/TempDir.h"
#include "Tests/ScriptHarness.h"

namespace {

namespace W = Platform::Window;
namespace DX = Platform::DirectX;

// The message dialog's answer for the missing folder.
class DirectXUi : public ScriptTest::RecordingUi {
 public:
  int ShowStatus(const InstallerStatus&, std::string_view, std::string_view, std::string_view, uint32_t,
                 uint32_t) override {
    return answer;
  }
  // 1 goes on without DirectX; the tests set 2 to cancel.
  int answer = 1;
};

// Posts the answer to the prompt once it is up: a button's click or the
// close box (0).
class PromptAnswer {
 public:
  // Has to be created before the script runs, since the run blocks inside the prompt. The thread
  // polls every 2 ms and gives up after 60 seconds or when the destructor sets stop_, so a prompt
  // that never comes can't hang the join.
  explicit PromptAnswer(int32_t button)
      : thread_([this, button] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!stop_ && std::chrono::steady_clock::now() < until) {
            const W::HWND dialog = W::FindWindow(W::kDialogClass, u"Velmora II");
            if (dialog) {
              // Set before the message is posted: once the click has let the script return, Seen
              // already answers true.
              seen_ = true;
              if (button == 0)
                W::PostMessage(dialog, W::WM_CLOSE, 0, 0);
              else
                W::PostMessage(dialog, W::WM_COMMAND, static_cast<W::WPARAM>(button), 0);
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~PromptAnswer() {
    stop_ = true;
    thread_.join();
  }
  bool Seen() const { return seen_; }

 private:
  // Declared before thread_, because members are initialized in this order and the thread reads
  // both flags as soon as it starts.
  std::atomic<bool> stop_{false}, seen_{false};
  std::thread thread_;
};

class DirectXScript : public ScriptTest::ScriptFixture {
 protected:
  void SetUp() override {
    ScriptFixture::SetUp();
    RegisterUiServices(&ui_);
    WriteFile("C:\\Installer\\DirectX\\dxsetup.exe", "MZ never run");
    WriteFile("C:\\Installer\\DirectX\\dsetup.dll", "MZ never run");
    InstallerLocalization& texts = InstallerLocalization::Instance();
    texts.SetLoaded("ErrorInstallingDirectX", "DirectX was not installed.");
    texts.SetLoaded("Folder%sNotFound", "Folder %s not found.");
  }
  void TearDown() override {
    DX::ResetLibraryBehaviour();
    // ui_ is a member of the fixture, so it is unregistered before it is destroyed.
    RegisterUiServices(nullptr);
    ScriptFixture::TearDown();
  }
  ScriptTest::RunResult RunDirectX() {
    return Run("<install><install_directx minimum_version=\"9,1a\" version_string=\"9.0c\"/></install>");
  }
  // A library whose version is just too old for RunDirectX's minimum, so the prompt appears. The
  // defaults accept the licence with 6 and let the setup succeed with 0.
  static DX::LibraryBehaviour Old(int32_t eula = 6, int32_t setup = 0) {
    DX::LibraryBehaviour b;
    b.hasGetVersion = true;
    b.version = 9;
    b.revision = 0x19;  // 9 with revision 25: one short of 9,1a
    b.eulaAnswer = eula;
    b.setupResult = setup;
    return b;
  }
  // Looks for the setup call itself; version and licence calls in the same log don't count.
  static bool SetupRan() {
    for (const std::string& line : DX::RecordedCalls())
      if (line.rfind("DirectXSetupW ", 0) == 0) return true;
    return false;
  }
  DirectXUi ui_;
};

TEST_F(DirectXScript, UpToDateNeedsNoPrompt) {
  // No PromptAnswer is running in this test, so a prompt would have nobody to click it.
  ASSERT_TRUE(RunDirectX().Succeeded());
  DX::LibraryBehaviour current = Old();
  // 0x1a is 26, exactly the minor number read from "9,1a": an equal revision is new enough.
  current.revision = 0x1a;
  DX::SetLibraryBehaviour(current);
  ASSERT_TRUE(RunDirectX().Succeeded());
  EXPECT_FALSE(SetupRan());
}

TEST_F(DirectXScript, ThePromptsAnswersAndTheSetupsResults) {
  struct Row {
    const char* name;
    int32_t button;  // 0 the close box
    DX::LibraryBehaviour behaviour;
    int32_t severity;
    bool setup;
    bool restart;
  };
  // Each row gives the button clicked, the library's answers and the expected outcome. A refused
  // licence (7) ends like a cancel with no setup call, while the failing setup (-9) was called, so
  // its setup column is true.
  const Row rows[] = {
      {"install", kDirectXInstallButton, Old(), InstallerStatus::kSuccess, true, false},
      {"close box", 0, Old(), InstallerStatus::kSuccess, true, false},
      {"continue", kDirectXContinueButton, Old(), InstallerStatus::kSuccess, false, false},
      {"cancel", kDirectXCancelButton, Old(), InstallerStatus::kCancel, false, false},
      {"licence refused", kDirectXInstallButton, Old(7), InstallerStatus::kCancel, false, false},
      {"restart", kDirectXInstallButton, Old(6, 1), InstallerStatus::kSuccess, true, true},
      {"setup fails", kDirectXInstallButton, Old(6, -9), InstallerStatus::kError, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DX::SetLibraryBehaviour(r.behaviour);
    // The log and the conditions last from row to row. Without this, the setup call of "close box"
    // would still be there for "continue", and the restart flags of "restart" for "setup fails".
    std::filesystem::remove(DX::CallLogPath());
    Conditions::Instance().ClearRunTime();
    ScriptTest::RunResult run;
    bool seen = false;
    {
      // Lives only in this block, so its thread is joined before the next row changes the
      // library's behaviour.
      PromptAnswer answer(r.button);
      run = RunDirectX();
      // Read inside the block, while answer still exists.
      seen = answer.Seen();
    }
    EXPECT_TRUE(seen);
    if (r.severity == InstallerStatus::kSuccess) {
      EXPECT_TRUE(run.Succeeded()) << run;
    } else {
      EXPECT_EQ(run.failedPhase, "validate") << run;
      if (r.severity == InstallerStatus::kError) {
        EXPECT_TRUE(run.Recorded(InstallerStatus::kError, "DirectX was not installed.")) << run;
      }
    }
    EXPECT_EQ(SetupRan(), r.setup);
    EXPECT_EQ(Conditions::Instance().IsSet("PromptForRestart"), r.restart);
    EXPECT_EQ(Conditions::Instance().IsSet("RestartRequired"), r.restart);
    // Nothing of the medium ran: every call is a recorded line.
    for (const std::string& line : DX::RecordedCalls())
      if (line.rfind("DirectXSetupW ", 0) == 0) {
        // kDirectXSetupFlags as the log writes it, in eight hexadecimal digits.
        EXPECT_NE(line.find("0x00010018"), std::string::npos) << line;
        EXPECT_NE(line.find("(recorded; nothing run)"), std::string::npos) << line;
      }
  }
}

TEST_F(DirectXScript, AMissingFolderAsksWhetherToGoOn) {
  // With the folder gone and no cd_file or cd_name in the script, Validate goes straight to the
  // warning, which ui_ answers with 1.
  std::filesystem::remove_all(Host("C:\\Installer\\DirectX"));
  ScriptTest::RunResult run = RunDirectX();
  ASSERT_TRUE(run.Succeeded()) << run;
  // The text is the stored message that Execute returns: both localized strings joined, with
  // "DirectX" filled in.
  bool logged = false;
  for (const std::string& line : run.log)
    logged = logged || line.find("DirectX was not installed. Folder DirectX not found.") != std::string::npos;
  EXPECT_TRUE(logged) << run;
  ui_.answer = 2;
  run = RunDirectX();
  EXPECT_EQ(run.failedPhase, "validate") << run;
  // Covers both runs, as the log isn't cleared between them: neither got as far as asking for the
  // version.
  EXPECT_TRUE(DX::RecordedCalls().empty());
}

TEST_F(DirectXScript, AStreamedInstallNeverLooksForDirectX) {
  InstallDirectX::SetStreamingQuery([] { return true; });
  std::filesystem::remove_all(Host("C:\\Installer\\DirectX"));
  // Had Validate looked for the missing folder, this answer would have cancelled the run, so
  // success shows that the streaming test came first.
  ui_.answer = 2;
  DX::SetLibraryBehaviour(Old());
  const ScriptTest::RunResult run = RunDirectX();
  // The query is shared by the whole process and TearDown doesn't restore it.
  InstallDirectX::SetStreamingQuery(nullptr);
  EXPECT_TRUE(run.Succeeded()) << run;
  EXPECT_TRUE(DX::RecordedCalls().empty());
}

TEST_F(DirectXScript, TheFolderOnADiscIsFoundThroughTheDrives) {
  std::filesystem::remove_all(Host("C:\\Installer\\DirectX"));
  TestSupport::TempDir disc;
  disc.WriteFile("DirectX/dxsetup.exe", "MZ never run");
  disc.WriteFile("DirectX/dsetup.dll", "MZ never run");
  // The label is in capitals and the script's title in small letters, so the match has to ignore
  // case.
  Platform::Config::SetDrive('E', disc.Path(), Platform::Config::DriveType::CdRom, "VELMORA1");
  DX::SetLibraryBehaviour(Old());
  ScriptTest::RunResult run;
  {
    // Continuing is enough here: that the prompt appears and the version call is logged shows the
    // disc's folder was used.
    PromptAnswer answer(kDirectXContinueButton);
    run =
        Run("<install><install_directx minimum_version=\"9,1a\" version_string=\"9.0c\" using_cd_title=\"velmora1\" "
            "cd_file=\"DirectX\\dxsetup.exe\" cd_name=\"Disc 1\"/></install>");
  }
  Platform::Config::SetDriveFolder('E', "");
  EXPECT_TRUE(run.Succeeded()) << run;
  // The disc was already in a drive, so the user wasn't asked for it.
  EXPECT_TRUE(ui_.MediaRequests().empty());
  const std::vector<std::string> calls = DX::RecordedCalls();
  ASSERT_FALSE(calls.empty());
  // The log doubles each backslash, and the C++ literal doubles them once more.
  EXPECT_NE(calls[0].find("E:\\\\DirectX\\\\dsetup.dll"), std::string::npos) << calls[0];
}

TEST_F(DirectXScript, TooLittleRoomOnTheWindowsVolumeStopsBeforeTheSetup) {
  InstallerLocalization::Instance().SetLoaded("CertainDiskHas%sButNeeds%sToInstall%s", "%s: %s free, %s needed.");
  DX::SetLibraryBehaviour(Old());
  ScriptTest::RunResult run;
  {
    // The volume answers no free bytes.
    TestSupport::FaultFileLayer faults;
    faults.FailNth(Corvane::kFileOpGetFreeSpace, 1, 5);
    // The install button is needed to get as far as the space check, which comes after the prompt.
    PromptAnswer answer(kDirectXInstallButton);
    run = RunDirectX();
  }
  EXPECT_EQ(run.failedPhase, "validate") << run;
  bool reported = false;
  for (const InstallerStatus& s : run.recorded)
    reported = reported || (s.IsError() && s.GetMessage().rfind("DirectX: ", 0) == 0);
  EXPECT_TRUE(reported) << run;
  EXPECT_FALSE(SetupRan());
}

TEST_F(DirectXScript, NoMinimumVersionIsAnError) {
  // Without the attribute major stays 0, which Validate refuses before it looks for a folder.
  const ScriptTest::RunResult run = Run("<install><install_directx version_string=\"9.0c\"/></install>");
  EXPECT_EQ(run.failedPhase, "validate");
}

// The prompt as the user sees it: its texts in place, the picture saved for
// a look (CORVANE_SCREENSHOT_DIR, else a temporary folder).
TEST_F(DirectXScript, ThePromptShowsItsTexts) {
  InstallerLocalization& texts = InstallerLocalization::Instance();
  texts.SetLoaded("Win32_DirectX%sRequiredFor%s", "DirectX %s is required for %s. Install it now?");
  texts.SetLoaded("Win32_YesInstallDirectX", "&Yes, install DirectX");
  texts.SetLoaded("Win32_NoButContinueInstall", "&No, but continue the installation");
  texts.SetLoaded("Win32_CancelInstall", "&Cancel the installation");
  // Set before the dialog is created, so that its texts are measured with real fonts for the
  // picture.
  W::UseFontTextMeasurer();
  DirectXPromptArgument argument{W::HWND{}, "9.0c"};
  // Modeless, so the test can read the controls on its own thread and needs no PromptAnswer. The
  // procedure uses the argument only while handling WM_INITDIALOG.
  const W::HWND dialog = W::CreateModelessDialog(W::GetProgramInstance(), kDirectXPromptDialog, W::HWND{},
                                                 &DirectXPromptDialogProc, reinterpret_cast<W::LPARAM>(&argument));
  ASSERT_TRUE(dialog);
  EXPECT_EQ(W::GetWindowText(dialog), u"Velmora II");
  EXPECT_EQ(W::GetDialogItemText(dialog, kDirectXPromptText),
            u"DirectX 9.0c is required for Velmora II. Install it now?");
  EXPECT_EQ(W::GetDialogItemText(dialog, kDirectXInstallButton), u"&Yes, install DirectX");
  EXPECT_EQ(W::GetDialogItemText(dialog, kDirectXContinueButton), u"&No, but continue the installation");
  EXPECT_EQ(W::GetDialogItemText(dialog, kDirectXCancelButton), u"&Cancel the installation");
  TestSupport::TempDir pictures;
  // pictures is declared outside the expression so that the temporary folder still exists when the
  // screenshot is written.
  const std::string folder = W::ScreenshotFolder().empty() ? pictures.Path() : W::ScreenshotFolder();
  W::ShowWindow(dialog, W::SW_SHOW);
  EXPECT_TRUE(W::SaveWindowScreenshot(dialog, folder + "/directx-prompt.png"));
  W::DestroyWindow(dialog);
}

}  // namespace
