/*
 * Checks the font record that CreateDialogFont produces and the way SetGulimFontOnChild gives one
 * font to the windows below a dialog. For the second check MakeDialog builds dialogs from a
 * recorder window class, whose procedure appends each WM_SETFONT to g_fontMessages, so the test
 * reads the messages themselves. That list is shared by both dialogs, so it is cleared once they
 * exist and before the enumeration starts; otherwise font messages from their creation would be
 * counted too.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "Operations/DialogFont.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Window.h"

using namespace Platform::Window;
namespace Graphics = Platform::Graphics;

namespace {

struct FontMessage {
  HWND window;
  WPARAM font;
  LPARAM redraw;
};
std::vector<FontMessage> g_fontMessages;

LRESULT RecordFonts(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_SETFONT) g_fontMessages.push_back({window, wParam, lParam});
  return DefaultWindowProcedure(window, message, wParam, lParam);
}

constexpr char16_t kRecorder[] = u"FontRecorder";

void EnsureRecorderClass() {
  WNDCLASSEXW existing;
  // The class stays registered after the first dialog, so the second MakeDialog call finds it here
  // and leaves.
  if (GetClassInfo(HINSTANCE{}, kRecorder, &existing)) return;
  WNDCLASSEXW c;
  c.lpfnWndProc = RecordFonts;
  c.lpszClassName = kRecorder;
  RegisterClass(c);
}

// A result of 0 tells the dialog manager that the message was not handled, so its default handling
// applies.
intptr_t DialogProcedure(HWND, uint32_t, WPARAM, LPARAM) { return 0; }

// A dialog with three recording controls, one of which has a child of its own.
HWND MakeDialog(std::vector<HWND>* controls) {
  EnsureRecorderClass();
  DialogTemplate t;
  t.cx = 200;
  t.cy = 100;
  t.title = u"Test";
  for (int i = 0; i < 3; ++i) {
    DialogItemTemplate item;
    item.className = kRecorder;
    item.id = 100 + i;
    item.x = static_cast<int16_t>(10 * i);
    item.cx = 10;
    item.cy = 10;
    t.items.push_back(item);
  }
  HWND dialog = CreateModelessDialog(t, HWND{}, DialogProcedure, 0);
  for (int i = 0; i < 3; ++i) controls->push_back(GetDialogItem(dialog, 100 + i));
  // The parent is the second control, not the dialog, so this window is reached only if the
  // enumeration goes below the first level. It becomes entry 3 of the list.
  controls->push_back(
      CreateWindow(0, kRecorder, u"inner", WS_CHILD, 0, 0, 5, 5, (*controls)[1], 7, HINSTANCE{}, nullptr));
  return dialog;
}

}  // namespace

TEST(DialogFont, TheFontRecordAsAsked) {
  const Graphics::HFONT font = CreateDialogFont(u"Batang", 9, Graphics::NONANTIALIASED_QUALITY);
  ASSERT_TRUE(font);
  Graphics::LOGFONTW record;
  ASSERT_TRUE(Graphics::GetObject(font, &record));
  // The size goes in unconverted: 9 becomes -9, and a negative lfHeight asks for character height
  // rather than cell height.
  EXPECT_EQ(record.lfHeight, -9);
  EXPECT_EQ(record.lfWidth, 0);
  EXPECT_EQ(record.lfWeight, 0);
  EXPECT_EQ(record.lfItalic, 0);
  EXPECT_EQ(record.lfCharSet, Graphics::DEFAULT_CHARSET);
  EXPECT_EQ(record.lfQuality, Graphics::NONANTIALIASED_QUALITY);
  EXPECT_EQ(std::u16string(record.lfFaceName), u"Batang");
  Graphics::DeleteObject(font);
  // A longer face name keeps its first 31 characters.
  const Graphics::HFONT longName = CreateDialogFont(std::u16string(40, u'F'), 12, 4);
  ASSERT_TRUE(Graphics::GetObject(longName, &record));
  EXPECT_EQ(std::u16string(record.lfFaceName), std::u16string(31, u'F'));
  Graphics::DeleteObject(longName);
}

TEST(DialogFont, GulimGoesToEveryChildOfADialogAsOneFont) {
  std::vector<HWND> first, second;
  HWND a = MakeDialog(&first);
  HWND b = MakeDialog(&second);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ASSERT_EQ(first.size(), 4u);
  for (HWND control : first) ASSERT_TRUE(control);
  for (HWND control : second) ASSERT_TRUE(control);
  g_fontMessages.clear();
  // The two calls pass different parameters, 12345 and 0, yet the same font is expected from both.
  ASSERT_TRUE(EnumerateChildWindows(a, SetGulimFontOnChild, 12345));
  ASSERT_TRUE(EnumerateChildWindows(b, SetGulimFontOnChild, 0));
  // Four windows per dialog make 8 messages. Together with the count of 1 per window below, this
  // rules out messages to other windows.
  ASSERT_EQ(g_fontMessages.size(), first.size() + second.size());
  std::map<HWND, int> seen;
  for (const auto& m : g_fontMessages) {
    ++seen[m.window];
    EXPECT_EQ(m.font, g_fontMessages.front().font);  // made once
    EXPECT_EQ(m.redraw, 1);
  }
  for (const auto& list : {first, second}) {
    for (HWND control : list) EXPECT_EQ(seen[control], 1);
  }
  Graphics::LOGFONTW record;
  ASSERT_TRUE(Graphics::GetObject(Graphics::HFONT{static_cast<uint32_t>(g_fontMessages.front().font)}, &record));
  EXPECT_EQ(std::u16string(record.lfFaceName), u"Gulim");
  EXPECT_EQ(record.lfHeight, -12);
  EXPECT_EQ(record.lfQuality, Graphics::ANTIALIASED_QUALITY);
  EXPECT_EQ(record.lfCharSet, Graphics::DEFAULT_CHARSET);
  DestroyWindow(a);
  DestroyWindow(b);
}
