// The message dialog on a real X server: the presenter shows it, and the
// user's key and click come from xdotool through the server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Engine/CommandLine.h"
#include "Engine/SymbolTable.h"
#include "MessageTestSupport.h"
#include "Platform/Presenter/Presenter.h"
#include "TestSupport/InstallerUi/UiTest.h"
#include "TestSupport/Tools.h"
#include "TestSupport/X11/Xvfb.h"
#include "UI/Messages/MessageDialog.h"
#include "UI/Prompts/InstallerPrompts.h"

namespace W = Platform::Window;
using namespace MessageTests;

namespace {

class MessageDialogScreenThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    TestSupport::InstallerUi::ClearInstallerState();
    InstallerProductData::Instance().SetLoaded("DisplayProductName", "Velmora II");
    SetOption(CommandLine::kErrors, "");
    SetOption(CommandLine::kHiddenProcessing, "0");
  }
  void TearDown() override { TestSupport::InstallerUi::ClearInstallerState(); }
  TestSupport::ScopedDataRoot root_;
};

TEST_F(MessageDialogScreenThreads, XdotoolsReturnAndClickAnswerTheDialog) {
  if (!TestSupport::HasTool("Xvfb") || !TestSupport::HasTool("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
  TestSupport::X11::Xvfb server(1024, 768);
  if (!server.Running()) GTEST_SKIP() << "Xvfb did not start";
  ASSERT_TRUE(Platform::Presenter::StartPresenter(server.Display()));

  struct Case {
    const char* name;
    bool click;  // else Return
    int expected;
  };
  for (const Case& c : {Case{"Return", false, 1}, Case{"ClickOnTheSecondButton", true, 2}}) {
    SCOPED_TRACE(c.name);
    Caller caller({InstallerStatus::Error("The file could not be read.")}, "Sorry", "OK", "Repair", 1);
    const W::HWND dialog = caller.WaitForDialog();
    ASSERT_TRUE(dialog);
    // By progress: the dialog's X window exists and the server has it.
    ASSERT_TRUE(
        WaitUntil([&] { return Platform::Presenter::SyncPresenter() && Platform::Presenter::XWindowOf(dialog); }));
    if (c.click) {
      const W::POINT centre = CentreOf(W::GetDialogItem(dialog, kSecondButtonId));
      ASSERT_EQ(server.Run({"xdotool", "mousemove", "--sync", std::to_string(centre.x), std::to_string(centre.y)}), 0);
      ASSERT_EQ(server.Run({"xdotool", "click", "1"}), 0);
    } else {
      // As a user does: a click on the caption makes the dialog the
      // foreground window, and the key goes to the window under the pointer
      // (no window manager moves the server's focus).
      W::RECT frame;
      ASSERT_TRUE(W::GetWindowRect(dialog, &frame));
      ASSERT_EQ(server.Run({"xdotool", "mousemove", "--sync", std::to_string((frame.left + frame.right) / 2),
                            std::to_string(frame.top + 8)}),
                0);
      ASSERT_EQ(server.Run({"xdotool", "click", "1"}), 0);
      ASSERT_TRUE(WaitUntil([&] { return Platform::Presenter::SyncPresenter() && W::GetForegroundWindow() == dialog; }));
      std::string said;
      ASSERT_EQ(server.Run({"xdotool", "key", "Return"}, &said), 0) << said;
    }
    EXPECT_EQ(caller.Answer(), c.expected);
  }
  Platform::Presenter::StopPresenter();
}

}  // namespace
