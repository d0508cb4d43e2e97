// Message boxes: a modal dialog laid out from its text, icon and buttons.

#include <algorithm>
#include <vector>

#include "Platform/Window/Controls.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Menu.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/TextMeasurer.h"
#include "Platform/Window/Window.h"

namespace Platform::Window {

namespace {

// Builds a dialog template with an optional icon, a text and a row of buttons, then runs it
// modally and returns the id of the button that ended it. The template carries no real positions:
// on WM_INITDIALOG the dialog procedure wraps and measures the text, places the controls, sizes
// and centres the window and sets the default button. A setup record on the caller's stack carries
// type, text and owner into the procedure. The button list is worked out from the type again at
// each stage, so template, layout and command handling agree.
struct BoxButton {
  int32_t id;
  const char16_t* text;
};

// The order is the order on screen from left to right, and also what the default button number
// counts. Plain OK and unknown types share the last case.
std::vector<BoxButton> ButtonsOf(uint32_t type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
      return {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
    case MB_ABORTRETRYIGNORE:
      return {{IDABORT, u"&Abort"}, {IDRETRY, u"&Retry"}, {IDIGNORE, u"&Ignore"}};
    case MB_YESNOCANCEL:
      return {{IDYES, u"&Yes"}, {IDNO, u"&No"}, {IDCANCEL, u"Cancel"}};
    case MB_YESNO:
      return {{IDYES, u"&Yes"}, {IDNO, u"&No"}};
    case MB_RETRYCANCEL:
      return {{IDRETRY, u"&Retry"}, {IDCANCEL, u"Cancel"}};
    default:
      return {{IDOK, u"OK"}};
  }
}

// Gives 0 when the type asks for no icon; the template then has no icon control and the layout
// keeps no room for one.
int32_t IconOf(uint32_t type) {
  switch (type & MB_ICONMASK) {
    case MB_ICONERROR:
      return IDI_ERROR;
    case MB_ICONQUESTION:
      return IDI_QUESTION;
    case MB_ICONWARNING:
      return IDI_WARNING;
    case MB_ICONINFORMATION:
      return IDI_INFORMATION;
    default:
      return 0;
  }
}

struct BoxSetup {
  uint32_t type = 0;
  std::u16string text;
  HWND owner;
};

// Lines of the text as the box shows them, wrapped at `width`.
std::vector<std::u16string> WrapLines(const std::u16string& text, int32_t width) {
  TextMeasurer& m = GetTextMeasurer();
  std::vector<std::u16string> out;
  size_t start = 0;
  // The test includes the end position, so an empty text still gives one empty line and a final
  // line break gives an empty last line.
  while (start <= text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = text.substr(start, end - start);
    // Lets both kinds of line ending through without a stray carriage return in the output.
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    while (!line.empty() && m.Width(HFONT{}, line) > width) {
      // Finds the longest start of the line that fits, but at least one character, so the loop
      // moves on even when a single character is too wide.
      size_t cut = line.size();
      while (cut > 1 && m.Width(HFONT{}, std::u16string_view(line).substr(0, cut)) > width) --cut;
      // Prefers to break at a space. If seven characters of "hello world" fit, the cut moves from
      // 7 back to the space at 5, giving "hello" and then "world". A space at position 0 is not
      // used, as it would cut nothing off.
      size_t space = line.rfind(u' ', cut);
      if (space != std::u16string::npos && space > 0) cut = space;
      out.push_back(line.substr(0, cut));
      line.erase(0, cut);
      while (!line.empty() && line.front() == u' ') line.erase(0, 1);
    }
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

intptr_t BoxProcedure(HWND dialog, uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      auto* setup = LParamToPtr<BoxSetup>(lParam);
      // Kept in the dialog so that WM_COMMAND, which does not get this parameter, can find the
      // setup.
      SetWindowValue(dialog, DWLP_USER, lParam);
      TextMeasurer& m = GetTextMeasurer();
      const int32_t line = m.Metrics(HFONT{}).tmHeight;
      const int32_t margin = 12, buttonWidth = 75, buttonHeight = 23, gap = 8;
      const int32_t icon = IconOf(setup->type);
      // 12 + 32 + 12 = 56 with an icon, 12 without.
      const int32_t textLeft = icon ? margin + 32 + margin : margin;
      const RECT work = GetWorkArea();
      // Text takes at most three fifths of the work area's width, less the margins: 1920 wide with
      // an icon gives 1152 - 56 - 12 = 1084. The floor of 120 keeps it usable on a very narrow
      // screen.
      const int32_t maxText = std::max(120, work.Width() * 3 / 5 - textLeft - margin);
      std::vector<std::u16string> lines = WrapLines(setup->text, maxText);
      int32_t textWidth = 0;
      for (auto& l : lines) textWidth = std::max(textWidth, m.Width(HFONT{}, l));
      const int32_t textHeight = static_cast<int32_t>(lines.size()) * line;
      const std::vector<BoxButton> buttons = ButtonsOf(setup->type);
      const int32_t count = static_cast<int32_t>(buttons.size());
      const int32_t rowWidth = count * buttonWidth + (count - 1) * gap;
      // The wider of text and button row decides. Three buttons need 3 * 75 + 2 * 8 = 241, so with
      // margins the box is at least 265 wide.
      const int32_t clientWidth = std::max(textLeft + textWidth + margin, rowWidth + 2 * margin);
      const int32_t contentHeight = std::max(textHeight, icon ? 32 : 0);
      const int32_t buttonsTop = margin + contentHeight + 14;
      const int32_t clientHeight = buttonsTop + buttonHeight + margin;
      if (HWND t = GetDialogItem(dialog, kMessageBoxTextId)) {
        // Text shorter than the icon is centred beside it: one line of 16 next to an icon starts
        // at 12 + (32 - 16) / 2 = 20.
        MoveWindow(t, textLeft, margin + (contentHeight - textHeight) / 2, textWidth + 1, textHeight, false);
      }
      if (HWND i = GetDialogItem(dialog, kMessageBoxIconId)) {
        MoveWindow(i, margin, margin, 32, 32, false);
        SendMessage(i, STM_SETICON, ToParam(LoadSystemIcon(icon)), 0);
      }
      int32_t x = (clientWidth - rowWidth) / 2;
      for (const BoxButton& b : buttons) {
        if (HWND h = GetDialogItem(dialog, b.id)) MoveWindow(h, x, buttonsTop, buttonWidth, buttonHeight, false);
        x += buttonWidth + gap;
      }
      // The layout is in client size; this adds the frame and caption before the window is placed.
      RECT r{0, 0, clientWidth, clientHeight};
      AdjustWindowRect(&r, GetWindowStyle(dialog), false, GetWindowExStyle(dialog));
      // Centred on the owner, or on the work area when there is no owner or it is minimized.
      RECT around = work;
      if (setup->owner && !IsIconic(setup->owner)) GetWindowRect(setup->owner, &around);
      SetWindowPosition(dialog, HWND{}, around.left + (around.Width() - r.Width()) / 2,
                        around.top + (around.Height() - r.Height()) / 2, r.Width(), r.Height(),
                        SWP_NOZORDER | SWP_NOACTIVATE);
      const bool canCancel =
          std::any_of(buttons.begin(), buttons.end(), [](const BoxButton& b) { return b.id == IDCANCEL; }) ||
          (setup->type & MB_TYPEMASK) == MB_OK;
      // A box such as Yes/No has no answer that closing could stand for, so Close is greyed. The
      // WM_SYSCOMMAND case below reads this state back.
      if (!canCancel) EnableMenuItem(GetSystemMenu(dialog, false), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
      // The default button is held as a number in the second byte of the type: MB_DEFBUTTON2 gives
      // index 1. A number beyond the last button falls back to the first.
      int32_t defaultIndex = static_cast<int32_t>((setup->type & MB_DEFMASK) >> 8);
      if (defaultIndex >= count) defaultIndex = 0;
      HWND def = GetDialogItem(dialog, buttons[static_cast<size_t>(defaultIndex)].id);
      SendMessage(dialog, DM_SETDEFID, static_cast<WPARAM>(buttons[static_cast<size_t>(defaultIndex)].id), 0);
      SetFocus(def);
      // Returning 0 tells the dialog code that the focus is already set; otherwise it would choose
      // a control itself.
      return 0;
    }
    case WM_COMMAND: {
      auto* setup = reinterpret_cast<BoxSetup*>(GetWindowValue(dialog, DWLP_USER));
      const int32_t id = LoWord(wParam);
      const std::vector<BoxButton> buttons = ButtonsOf(setup->type);
      for (const BoxButton& b : buttons) {
        // Only ids of buttons this box really has end it directly.
        if (b.id == id) {
          EndDialog(dialog, id);
          return 1;
        }
      }
      // Escape and the close box: Cancel where there is one, OK for a box
      // with OK alone, nothing for the rest.
      if (id == IDCANCEL && (setup->type & MB_TYPEMASK) == MB_OK) EndDialog(dialog, IDOK);
      return 1;
    }
    case WM_SYSCOMMAND:
      // Windows keeps the low four bits of a system command for its own use, so they are masked
      // off before comparing.
      if ((wParam & 0xFFF0) == SC_CLOSE) {
        const uint32_t state = GetMenuState(GetSystemMenu(dialog, false), SC_CLOSE, MF_BYCOMMAND);
        if (state != kMenuError && (state & MF_GRAYED)) {
          SetWindowValue(dialog, DWLP_MSGRESULT, 0);
          return 1;  // the close box is off
        }
      }
      return 0;
    default:
      (void)lParam;
      return 0;
  }
}

}  // namespace

// Returns the id of the chosen button, or 0 when the dialog fails.
int32_t ShowMessageBox(HWND owner, const char16_t* text, const char16_t* caption, uint32_t type) {
  // Can live on the stack because RunModalDialog does not return until the dialog has ended.
  BoxSetup setup;
  setup.type = type;
  setup.text = text ? text : u"";
  setup.owner = owner;
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
  if (type & MB_TOPMOST) t.exStyle |= WS_EX_TOPMOST;
  t.title = caption ? caption : u"Error";
  t.fontFace = u"MS Shell Dlg";
  t.pointSize = 8;
  // Provisional size, replaced once the text has been measured.
  t.cx = 100;
  t.cy = 50;
  if (IconOf(type)) {
    t.items.push_back(DialogItemTemplate{kStaticClass, u"", kMessageBoxIconId, WS_VISIBLE | SS_ICON, 0, 0, 0, 0, 0});
  }
  // SS_NOPREFIX shows ampersands in the text as they are instead of as underlines.
  t.items.push_back(DialogItemTemplate{kStaticClass, setup.text, kMessageBoxTextId, WS_VISIBLE | SS_LEFT | SS_NOPREFIX,
                                       0, 0, 0, 0, 0});
  bool first = true;
  // WS_GROUP on the first button alone makes the row one group for the arrow keys.
  for (const BoxButton& b : ButtonsOf(type)) {
    t.items.push_back(DialogItemTemplate{
        kButtonClass, b.text, b.id, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | (first ? WS_GROUP : 0u), 0, 0, 0, 0, 0});
    first = false;
  }
  const intptr_t r = RunModalDialog(t, owner, BoxProcedure, PtrToLParam(&setup));
  return r > 0 ? static_cast<int32_t>(r) : 0;
}

}  // namespace Platform::Window
