// The notification area: recorded calls with every field, the icons kept,
// refused calls, and callback codes delivered to the icon's window.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/Shell/Tray.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"

namespace Platform::Shell {
namespace {

using namespace Platform::Window;

// The window procedure is a plain function and cannot reach the fixture, so the callbacks it
// receives gather here as pairs of icon id and code.
std::vector<std::pair<WPARAM, LPARAM>> g_callbacks;

LRESULT TrayOwner(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_APP + 4) g_callbacks.emplace_back(wParam, lParam);
  return DefaultWindowProcedure(window, message, wParam, lParam);
}

// Gives each test a live owner window, which NotifyIcon demands. The tray state is shared by the
// whole process, so it is cleared both before and after a test.
class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetTray();
    WNDCLASSEXW c;
    c.lpfnWndProc = TrayOwner;
    c.lpszClassName = u"TestTrayOwner";
    RegisterClass(c);
    owner_ = CreateWindow(0, u"TestTrayOwner", u"", WS_POPUP, 0, 0, 10, 10, HWND{}, 0, HINSTANCE{}, nullptr);
    g_callbacks.clear();
  }
  void TearDown() override {
    DestroyWindow(owner_);
    ResetTray();
  }
  static void Put(char16_t* to, size_t room, const std::u16string& text) {
    // One unit is kept back for the terminator: with room for 64, at most 63 are copied.
    const size_t n = std::min(text.size(), room - 1);
    std::memcpy(to, text.data(), n * sizeof(char16_t));
    to[n] = 0;
  }
  NOTIFYICONDATAW Notice() {
    NOTIFYICONDATAW d;
    d.hWnd = owner_;
    d.uID = 0;
    // NIF_TIP is left out although szTip is filled, so the recorded call carries the tip while the
    // icon kept from it does not.
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_INFO;
    d.uCallbackMessage = WM_APP + 4;
    d.hIcon = HICON{0x5A5A};
    Put(d.szTip, 128, u"Product");
    Put(d.szInfoTitle, 64, u"Product");
    Put(d.szInfo, 256, u"The installation is complete.");
    d.uTimeoutOrVersion = 30000;
    d.dwInfoFlags = NIIF_INFO;
    return d;
  }
  // DeliverTrayEvent only posts, so TrayOwner sees nothing until the queue is drained here.
  void Pump() {
    MSG m;
    while (PeekMessage(&m, HWND{}, 0, 0, PM_REMOVE)) DispatchMessage(m);
  }
  HWND owner_;
};

TEST_F(Tray, RecordsAddSetVersionAndDeleteWithEveryField) {
  ASSERT_TRUE(NotifyIcon(NIM_ADD, Notice()));
  NOTIFYICONDATAW version = Notice();
  version.uTimeoutOrVersion = NOTIFYICON_VERSION;
  ASSERT_TRUE(NotifyIcon(NIM_SETVERSION, version));
  auto icons = GetTrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  // The version shares its field with the balloon time-out, so the 30000 from the add has been
  // replaced by 3.
  EXPECT_EQ(icons[0].uTimeoutOrVersion, NOTIFYICON_VERSION);
  // Only the window is set: deletion finds the icon by window and id, and the default id 0 is the
  // one Notice() uses.
  NOTIFYICONDATAW remove;
  remove.hWnd = owner_;
  ASSERT_TRUE(NotifyIcon(NIM_DELETE, remove));
  EXPECT_TRUE(GetTrayIcons().empty());
  auto calls = GetTrayCalls();
  ASSERT_EQ(calls.size(), 3u);
  // The record holds its own copy of each call, so the time-out still reads 30000 here although
  // the icon's field was changed later.
  const NOTIFYICONDATAW& add = calls[0].data;
  EXPECT_EQ(calls[0].message, NIM_ADD);
  EXPECT_TRUE(calls[0].accepted);
  EXPECT_EQ(add.cbSize, 936u);
  EXPECT_EQ(add.hWnd, owner_);
  EXPECT_EQ(add.uID, 0u);
  EXPECT_EQ(add.uFlags, NIF_MESSAGE | NIF_ICON | NIF_INFO);
  EXPECT_EQ(add.uCallbackMessage, WM_APP + 4);
  EXPECT_EQ(add.hIcon, HICON{0x5A5A});
  EXPECT_EQ(std::u16string(add.szTip), u"Product");
  EXPECT_EQ(std::u16string(add.szInfoTitle), u"Product");
  EXPECT_EQ(std::u16string(add.szInfo), u"The installation is complete.");
  EXPECT_EQ(add.uTimeoutOrVersion, 30000u);
  EXPECT_EQ(add.dwInfoFlags, NIIF_INFO);
  EXPECT_EQ(calls[1].message, NIM_SETVERSION);
  EXPECT_EQ(calls[1].data.uTimeoutOrVersion, 3u);
  EXPECT_EQ(calls[2].message, NIM_DELETE);
}

// The calls land in the record as 0 wrong size, 1 change without an icon, 2 removal without an
// icon, 3 accepted add, 4 double add and 5 gone window.
TEST_F(Tray, RefusesWrongSizesDoublesMissingIconsAndGoneWindows) {
  NOTIFYICONDATAW wrong = Notice();
  wrong.cbSize = 152;
  EXPECT_FALSE(NotifyIcon(NIM_ADD, wrong));
  EXPECT_FALSE(NotifyIcon(NIM_MODIFY, Notice()));
  EXPECT_FALSE(NotifyIcon(NIM_DELETE, Notice()));
  ASSERT_TRUE(NotifyIcon(NIM_ADD, Notice()));
  EXPECT_FALSE(NotifyIcon(NIM_ADD, Notice()));
  NOTIFYICONDATAW gone = Notice();
  // No icon exists for this window either, so the refusal can come only from the window check and
  // not from the check for doubles.
  gone.hWnd = HWND{0x7FFFFFF0};
  EXPECT_FALSE(NotifyIcon(NIM_ADD, gone));
  auto calls = GetTrayCalls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_FALSE(calls[0].accepted);
  EXPECT_TRUE(calls[3].accepted);
  EXPECT_FALSE(calls[4].accepted);
  EXPECT_EQ(GetTrayIcons().size(), 1u);
}

TEST_F(Tray, TextsAreCutToTheirRoomAndModifyKeepsWhatItDoesNotName) {
  NOTIFYICONDATAW d = Notice();
  d.uFlags |= NIF_TIP;                                      // without it the tip is not taken, as the shell does
  // All 128 units are filled; NotifyIcon overwrites the last with a terminator in its own copy,
  // which leaves 127.
  std::fill(std::begin(d.szTip), std::end(d.szTip), u'x');  // no terminator
  ASSERT_TRUE(NotifyIcon(NIM_ADD, d));
  EXPECT_EQ(std::u16string(GetTrayIcons()[0].szTip).size(), 127u);
  NOTIFYICONDATAW tip;
  tip.hWnd = owner_;
  // The balloon texts and the icon handle are unset in this record. Without their flags they must
  // not replace what the icon already holds.
  tip.uFlags = NIF_TIP;
  Put(tip.szTip, 128, u"New tip");
  ASSERT_TRUE(NotifyIcon(NIM_MODIFY, tip));
  auto icon = GetTrayIcons()[0];
  EXPECT_EQ(std::u16string(icon.szTip), u"New tip");
  EXPECT_EQ(std::u16string(icon.szInfo), u"The installation is complete.");
  EXPECT_EQ(icon.hIcon, HICON{0x5A5A});
}

TEST_F(Tray, CallbackCodesReachTheIconsWindow) {
  EXPECT_FALSE(DeliverTrayEvent(owner_, 0, NIN_BALLOONTIMEOUT));  // no icon yet
  ASSERT_TRUE(NotifyIcon(NIM_ADD, Notice()));
  EXPECT_TRUE(DeliverTrayEvent(owner_, 0, NIN_BALLOONTIMEOUT));
  EXPECT_TRUE(DeliverTrayEvent(owner_, 0, NIN_BALLOONUSERCLICK));
  // No icon has id 1, so nothing is posted and only the two earlier codes arrive, in posting
  // order.
  EXPECT_FALSE(DeliverTrayEvent(owner_, 1, NIN_BALLOONUSERCLICK));
  Pump();
  EXPECT_EQ(g_callbacks, (std::vector<std::pair<WPARAM, LPARAM>>{{0, 0x404}, {0, 0x405}}));
}

}  // namespace
}  // namespace Platform::Shell
