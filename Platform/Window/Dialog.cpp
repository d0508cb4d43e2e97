// Dialogs: creation from templates, the default dialog procedure, modal
// loops, the dialog keys.

#include "Platform/Window/Dialog.h"

#include <algorithm>
#include <cmath>

#include "Dialogs.h"
#include "GraphicsBridge.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Window.h"
#include "WindowSystem.h"

namespace Platform::Window {

using namespace Internal;

namespace Internal {

// Builds dialog windows from templates, runs them modally or modeless, and gives their keyboard
// keys meaning. Both kinds go through Create, which attaches a DialogState to the window, stores
// the caller's procedure in DWLP_DLGPROC, makes the controls and sends WM_INITDIALOG. A modal run
// then pumps messages through HandleDialogMessage until EndDialog marks the shared state as ended.
// DefaultDialogProcedure calls the stored procedure first and handles what that one declines,
// including focus, the default button and the font. The focus memory in DialogState links these
// parts: it is written at creation, deactivation and hiding, and read back when the dialog regains
// focus.
DialogState* DialogStateOf(HWND dialog) {
  Lock lock = Acquire();
  WindowRecord* w = FindAny(dialog);
  return w ? dynamic_cast<DialogState*>(w->dialog.get()) : nullptr;
}

// A doubled "&&" is a literal ampersand, so both characters are skipped. In "A && &b" the pair is
// passed over and the next "&" yields 'B'. A "&" at the very end has no key after it, and the loop
// bound leaves it out. Only a to z are folded to upper case; other characters come back as they
// are.
char16_t MnemonicOf(const std::u16string& text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != u'&') continue;
    if (text[i + 1] == u'&') {
      ++i;
      continue;
    }
    char16_t c = text[i + 1];
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  }
  return 0;
}

}  // namespace Internal

namespace {

// Pixels per 4 horizontal and per 8 vertical dialog units. They are constants, so the scale does
// not follow the font a template asks for.
constexpr int32_t kBaseX = 6;
constexpr int32_t kBaseY = 13;

// Rounds to the nearest pixel, with halves going away from zero. Horizontally, 50 units give 50 *
// 6 / 4 = 75 and -3 units give -4.5, so -5; vertically, 14 units give 22.75, so 23.
int32_t Scale(int32_t v, int32_t base, int32_t div) {
  return static_cast<int32_t>(std::lround(static_cast<double>(v) * base / div));
}

// Looks at the control's own style bits alone, so a control counts as usable while its dialog is
// still hidden.
bool Usable(HWND h) {
  const uint32_t style = GetWindowStyle(h);
  return (style & WS_VISIBLE) && !(style & WS_DISABLED);
}

// A snapshot of the direct children in sibling order, which is also the order for Tab, groups and
// mnemonics. Callers may send messages while walking it without losing their place in the sibling
// chain.
std::vector<HWND> Children(HWND dialog) {
  std::vector<HWND> out;
  for (HWND c = GetRelatedWindow(dialog, GW_CHILD); c; c = GetRelatedWindow(c, GW_HWNDNEXT)) out.push_back(c);
  return out;
}

// Check boxes, radio buttons and group boxes share the button class, so the type bits must be
// tested as well.
bool IsPushButton(HWND h) {
  if (GetClassName(h) != kButtonClass) return false;
  const uint32_t t = GetWindowStyle(h) & BS_TYPEMASK;
  return t == BS_PUSHBUTTON || t == BS_DEFPUSHBUTTON;
}

// Controls that report DLGC_HASSETSEL, such as edit fields, get their whole text selected (0 to
// -1), so typing replaces it. A null control is ignored, which lets callers pass on a failed
// search directly.
void FocusControl(HWND control) {
  if (!control) return;
  SetFocus(control);
  if (SendMessage(control, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessage(control, EM_SETSEL, 0, -1);
}

// The control the dialog's focus goes back to (lock not held).
HWND FocusTarget(HWND dialog) {
  // The remembered control may have been destroyed, hidden or disabled since it was saved, so it
  // is checked again before use. If it no longer qualifies, the first usable tab stop takes its
  // place.
  DialogState* st = DialogStateOf(dialog);
  HWND saved = st ? st->savedFocus : HWND{};
  if (saved && IsWindow(saved) && IsChild(dialog, saved) && Usable(saved)) return saved;
  return GetNextDialogTabItem(dialog, HWND{}, false);
}

// Focus outside the dialog leaves the earlier saved control in place. Activate sends the
// deactivation message before SetFocus moves the focus, so on a switch between windows the old
// control can still be read here.
void SaveFocus(HWND dialog) {
  HWND f = GetFocus();
  if (f && IsChild(dialog, f)) {
    if (DialogState* st = DialogStateOf(dialog)) st->savedFocus = f;
  }
}

void InstallState(HWND dialog, std::unique_ptr<DialogState> state) {
  Lock lock = Acquire();
  if (WindowRecord* w = FindAny(dialog)) w->dialog = std::move(state);
}

HWND Create(const DialogTemplate& tpl, HINSTANCE instance, HWND owner, DLGPROC procedure, LPARAM argument, bool modal) {
  uint32_t style = tpl.style;
  uint32_t exStyle = tpl.exStyle;
  if (style & DS_MODALFRAME) exStyle |= WS_EX_DLGMODALFRAME;
  // A control dialog is embedded in its owner, so it becomes a child window and its position stays
  // relative to that parent.
  if (style & DS_CONTROL) style = (style & ~WS_POPUP) | WS_CHILD;
  RECT r{0, 0, DialogUnitsToPixelsX(tpl.cx), DialogUnitsToPixelsY(tpl.cy)};
  AdjustWindowRect(&r, style, false, exStyle);
  int32_t x = DialogUnitsToPixelsX(tpl.x), y = DialogUnitsToPixelsY(tpl.y);
  // Template positions of a top-level dialog count from the owner's client area, so the owner's
  // client origin is added to get screen coordinates.
  if (owner && !(style & WS_CHILD)) {
    POINT o{0, 0};
    ClientToScreen(owner, &o);
    x += o.x;
    y += o.y;
  }
  // AdjustWindowRect grew the rectangle outwards from a client area at 0,0, so left and top are
  // the frame's offsets. Adding them puts the client area, not the frame, at the template
  // position: with left = -3, a client x of 100 gives a window x of 97.
  x += r.left;
  y += r.top;
  // Centring replaces the position worked out above, and DS_CENTER wins when both centring styles
  // are set.
  if (style & DS_CENTER) {
    RECT work = GetWorkArea();
    x = work.left + (work.Width() - r.Width()) / 2;
    y = work.top + (work.Height() - r.Height()) / 2;
  } else if (style & DS_CENTERMOUSE) {
    POINT c;
    GetCursorPos(&c);
    x = c.x - r.Width() / 2;
    y = c.y - r.Height() / 2;
  }
  const bool visible = (style & WS_VISIBLE) != 0;
  // Created without WS_VISIBLE, so that the controls exist and WM_INITDIALOG has run before
  // anything is shown. The flag saved in visible decides about showing at the end.
  HWND dialog = CreateWindow(exStyle, kDialogClass, tpl.title.c_str(), style & ~WS_VISIBLE, x, y, r.Width(), r.Height(),
                             owner, 0, instance, nullptr);
  if (!dialog) return HWND{};
  auto state = std::make_unique<DialogState>();
  state->modal = modal;
  if (style & DS_SETFONT) {
    state->font = MakeDialogFont(tpl.fontFace, tpl.pointSize, 400, false);
    state->ownsFont = state->font.Value() != 0;
  }
  // Copied now because the state is moved into the window record on the next line, and the control
  // loop still needs the font.
  HFONT font = state->font;
  InstallState(dialog, std::move(state));
  // Until this is set, DefaultDialogProcedure finds no procedure, so the caller's procedure does
  // not see the messages sent while the window itself is being created. It does see those sent
  // while the controls are made.
  SetWindowValue(dialog, DWLP_DLGPROC, reinterpret_cast<intptr_t>(procedure));
  for (const DialogItemTemplate& item : tpl.items) {
    const int32_t ix = DialogUnitsToPixelsX(item.x), iy = DialogUnitsToPixelsY(item.y);
    const int32_t iw = DialogUnitsToPixelsX(item.cx), ih = DialogUnitsToPixelsY(item.cy);
    HWND c =
        CreateWindow(item.exStyle | WS_EX_NOPARENTNOTIFY, item.className.c_str(), item.text.c_str(),
                     item.style | WS_CHILD, ix, iy, iw, ih, dialog, static_cast<uintptr_t>(item.id), instance, nullptr);
    if (!c) {
      // One failed control cancels the whole dialog, and destroying the dialog also removes the
      // controls already made. With DS_NOFAILCREATE the control is left out and the rest go on.
      if (!(style & DS_NOFAILCREATE)) {
        DestroyWindow(dialog);
        return HWND{};
      }
      continue;
    }
    if (font) SendMessage(c, WM_SETFONT, ToParam(font), 0);
  }
  HWND first = GetNextDialogTabItem(dialog, HWND{}, false);
  // A nonzero answer means that the procedure accepts first as the initial focus; zero means that
  // it dealt with the focus itself. The procedure may also destroy the dialog here, hence the
  // check that follows.
  LRESULT focusFirst = SendMessage(dialog, WM_INITDIALOG, ToParam(first), argument);
  if (!IsWindow(dialog)) return HWND{};
  // The choice is only remembered at this point, because the dialog may still be hidden.
  // FocusTarget hands it out once the dialog is shown or activated.
  if (focusFirst && first && IsWindow(first)) {
    if (DialogState* st = DialogStateOf(dialog)) st->savedFocus = first;
  } else if (!focusFirst) {
    // The procedure set the focus itself (or wants none): keep what it chose.
    HWND f = GetFocus();
    if (DialogState* st = DialogStateOf(dialog)) st->savedFocus = (f && IsChild(dialog, f)) ? f : HWND{};
  }
  if (visible) ShowWindow(dialog, SW_SHOWNORMAL);
  if (focusFirst && first && IsWindowVisible(dialog)) FocusControl(first);
  return dialog;
}

const DialogTemplate* TemplateOf(HINSTANCE, int32_t id) { return FindDialogTemplate(id); }

}  // namespace

uint32_t GetDialogBaseUnits() { return MakeLong(kBaseX, kBaseY); }
int32_t DialogUnitsToPixelsX(int32_t units) { return Scale(units, kBaseX, 4); }
int32_t DialogUnitsToPixelsY(int32_t units) { return Scale(units, kBaseY, 8); }

// Each edge is scaled and rounded on its own, so a width can differ from the same width scaled
// directly: left 1 and right 2 become 2 and 3, one pixel wide, while 1 unit alone gives 2 pixels.
bool MapDialogRect(HWND dialog, RECT* rect) {
  if (!rect || !IsWindow(dialog)) return false;
  rect->left = DialogUnitsToPixelsX(rect->left);
  rect->right = DialogUnitsToPixelsX(rect->right);
  rect->top = DialogUnitsToPixelsY(rect->top);
  rect->bottom = DialogUnitsToPixelsY(rect->bottom);
  return true;
}

HWND CreateModelessDialog(const DialogTemplate& dialog, HWND owner, DLGPROC procedure, LPARAM argument) {
  return Create(dialog, HINSTANCE{}, owner, procedure, argument, false);
}

HWND CreateModelessDialog(HINSTANCE instance, int32_t templateId, HWND owner, DLGPROC procedure, LPARAM argument) {
  const DialogTemplate* t = TemplateOf(instance, templateId);
  if (!t) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return HWND{};
  }
  return Create(*t, instance, owner, procedure, argument, false);
}

namespace {

// Returns -1 when the dialog cannot be created, otherwise the last result read from its state.
// That is 0 if the dialog is destroyed without EndDialog.
intptr_t RunModal(const DialogTemplate& tpl, HINSTANCE instance, HWND owner, DLGPROC procedure, LPARAM argument) {
  HWND dialog = Create(tpl, instance, owner, procedure, argument, true);
  if (!dialog) return -1;
  HWND ownerTop = owner ? GetAncestor(owner, GA_ROOT) : HWND{};
  bool reenable = false;
  // Only an owner that was enabled is disabled here and enabled again later. With nested modal
  // dialogs, an owner disabled by an outer one therefore stays disabled when the inner one closes.
  if (ownerTop && IsWindowEnabled(ownerTop)) {
    EnableWindow(ownerTop, false);
    reenable = true;
  }
  DialogState* st = DialogStateOf(dialog);
  bool endedEarly;
  {
    Lock lock = Acquire();
    // The procedure may already have called EndDialog during WM_INITDIALOG; showing and focusing
    // are then skipped here, and the loop ends on its first pass.
    endedEarly = st && st->ended;
  }
  if (st && !endedEarly) {
    ShowWindow(dialog, SW_SHOWNORMAL);
    HWND target = FocusTarget(dialog);
    // Focus already inside the dialog is left alone, since the procedure may have placed it during
    // WM_INITDIALOG.
    if (target && GetFocus() != target && !IsChild(dialog, GetFocus())) FocusControl(target);
  }
  intptr_t result = 0;
  MSG m;
  for (;;) {
    bool ended = false;
    {
      Lock lock = Acquire();
      // The state is looked up afresh on each pass, because a message handled in the previous pass
      // may have destroyed the window and its state with it.
      WindowRecord* w = FindAny(dialog);
      auto* state = w ? dynamic_cast<DialogState*>(w->dialog.get()) : nullptr;
      if (!state) break;
      ended = state->ended;
      result = state->result;
    }
    if (ended) break;
    int32_t r = GetMessage(&m, HWND{}, 0, 0);
    if (r == 0) {
      // A quit message taken by this inner loop is posted again with its exit code, so that the
      // outer message loop ends as well.
      PostQuitMessage(static_cast<int32_t>(m.wParam));
      break;
    }
    if (r < 0) break;
    if (!HandleDialogMessage(dialog, &m)) {
      TranslateMessage(m);
      DispatchMessage(m);
    }
  }
  // The owner is enabled before the dialog goes away. Activate refuses a disabled top-level
  // window, so in the other order the owner could not become active when the dialog closes.
  if (reenable && IsWindow(ownerTop)) EnableWindow(ownerTop, true);
  if (IsWindow(dialog)) DestroyWindow(dialog);
  return result;
}

}  // namespace

intptr_t RunModalDialog(const DialogTemplate& dialog, HWND owner, DLGPROC procedure, LPARAM argument) {
  return RunModal(dialog, HINSTANCE{}, owner, procedure, argument);
}

intptr_t RunModalDialog(HINSTANCE instance, int32_t templateId, HWND owner, DLGPROC procedure, LPARAM argument) {
  const DialogTemplate* t = TemplateOf(instance, templateId);
  if (!t) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return -1;
  }
  return RunModal(*t, instance, owner, procedure, argument);
}

// Does not destroy the window. For a modal dialog it records the result and RunModal tears the
// window down; a modeless one is only hidden, and its creator still has to destroy it.
bool EndDialog(HWND dialog, intptr_t result) {
  DialogState* st = DialogStateOf(dialog);
  if (!st) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  bool modal;
  {
    Lock lock = Acquire();
    st->ended = true;
    st->result = result;
    modal = st->modal;
  }
  if (modal) {
    // The modal loop may be waiting in GetMessage, and this empty message wakes it so that it sees
    // the ended flag.
    PostMessage(dialog, WM_NULL, 0, 0);
  } else {
    ShowWindow(dialog, SW_HIDE);
  }
  return true;
}

LRESULT DefaultDialogProcedure(HWND dialog, uint32_t message, WPARAM wParam, LPARAM lParam) {
  auto procedure = reinterpret_cast<DLGPROC>(GetWindowValue(dialog, DWLP_DLGPROC));
  if (procedure) {
    // Cleared before each call, so a procedure that returns true without setting a result answers
    // 0 and not a value left from an earlier message.
    SetWindowValue(dialog, DWLP_MSGRESULT, 0);
    const intptr_t r = procedure(dialog, message, wParam, lParam);
    // The procedure may have destroyed the dialog, and its window values can then no longer be
    // read.
    if (!IsWindow(dialog)) return r;
    // Nonzero means handled. For the colour messages and WM_INITDIALOG the return value is itself
    // the answer, such as a brush; for the others the answer is what the procedure stored in
    // DWLP_MSGRESULT.
    if (r) {
      switch (message) {
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
        case WM_INITDIALOG:
          return r;
        default:
          return GetWindowValue(dialog, DWLP_MSGRESULT);
      }
    }
  }
  switch (message) {
    case WM_INITDIALOG:
      return 0;
    case WM_ACTIVATE:
      // The low word tells activation from deactivation, the high word whether the window is
      // minimized. A minimized dialog gets no focus, and focus already on one of its controls is
      // kept.
      if (LoWord(wParam) == WA_INACTIVE) {
        SaveFocus(dialog);
      } else if (!HiWord(wParam)) {
        HWND f = GetFocus();
        if (!f || !IsChild(dialog, f)) FocusControl(FocusTarget(dialog));
      }
      return 0;
    // The dialog window does not keep the focus itself but passes it to a control. FocusTarget
    // returns children only, so this does not come back here.
    case WM_SETFOCUS: {
      HWND target = FocusTarget(dialog);
      if (target) FocusControl(target);
      return 0;
    }
    case WM_SHOWWINDOW:
      if (!wParam) SaveFocus(dialog);
      return DefaultWindowProcedure(dialog, message, wParam, lParam);
    // Closing is turned into a Cancel command, so the procedure has one path for both. A disabled
    // Cancel button blocks closing, while a missing one does not. Nothing is destroyed here;
    // ending the dialog is left to the procedure.
    case WM_CLOSE: {
      HWND cancel = GetDialogItem(dialog, IDCANCEL);
      if (cancel && !IsWindowEnabled(cancel)) return 0;
      PostMessage(dialog, WM_COMMAND, MakeWParam(IDCANCEL, BN_CLICKED), ToParam(cancel));
      return 0;
    }
    case DM_GETDEFID: {
      DialogState* st = DialogStateOf(dialog);
      // An id set through DM_SETDEFID comes first, with 0 standing for none. Otherwise the first
      // child styled as a default push button supplies it. The high word DC_HASDEFID tells callers
      // that the low word holds a real id.
      if (st && st->defId) return MakeLong(static_cast<uint16_t>(st->defId), DC_HASDEFID);
      for (HWND c : Children(dialog)) {
        if (GetClassName(c) == kButtonClass && (GetWindowStyle(c) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
          return MakeLong(static_cast<uint16_t>(GetControlId(c)), DC_HASDEFID);
      }
      return 0;
    }
    case DM_SETDEFID: {
      DialogState* st = DialogStateOf(dialog);
      if (!st) return 0;
      const int32_t id = static_cast<int32_t>(wParam);
      // Only buttons whose look has to change get a new style. Moving the default from 1 to 5
      // restyles those two and leaves the other push buttons alone. The id is stored even if no
      // button carries it.
      for (HWND c : Children(dialog)) {
        if (!IsPushButton(c)) continue;
        const bool isDefault = GetControlId(c) == id;
        const bool hasDefault = (GetWindowStyle(c) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
        if (isDefault != hasDefault) SendMessage(c, BM_SETSTYLE, isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, 1);
      }
      st->defId = id;
      return 1;
    }
    case WM_NEXTDLGCTL: {
      // lParam selects the meaning of wParam: nonzero makes it a control handle, zero makes it a
      // direction, where 0 is forward and anything else is back.
      HWND target = lParam ? FromParam<HWND>(wParam) : GetNextDialogTabItem(dialog, GetFocus(), wParam != 0);
      FocusControl(target);
      return 0;
    }
    case WM_GETFONT: {
      DialogState* st = DialogStateOf(dialog);
      return st ? st->font.Value() : 0;
    }
    case WM_SETFONT: {
      DialogState* st = DialogStateOf(dialog);
      if (st) {
        HFONT font = FromParam<HFONT>(wParam);
        // A font made by Create belongs to the dialog and is deleted when another one replaces it.
        // The new font stays with whoever sent it, so WM_NCDESTROY will not delete it.
        if (st->ownsFont && st->font && st->font != font) DeleteFontObject(st->font);
        st->font = font;
        st->ownsFont = false;
      }
      return 0;
    }
    case WM_NCDESTROY: {
      DialogState* st = DialogStateOf(dialog);
      if (st && st->ownsFont && st->font) {
        DeleteFontObject(st->font);
        st->font = HFONT{};
        st->ownsFont = false;
      }
      return DefaultWindowProcedure(dialog, message, wParam, lParam);
    }
    default:
      return DefaultWindowProcedure(dialog, message, wParam, lParam);
  }
}

// Searches the direct children circularly for a usable one with WS_TABSTOP. A control that is null
// or not a direct child has no starting place, so the first match from the front is returned, or
// from the back when going backwards.
HWND GetNextDialogTabItem(HWND dialog, HWND control, bool previous) {
  std::vector<HWND> all = Children(dialog);
  if (all.empty()) return HWND{};
  auto candidate = [&](HWND h) { return Usable(h) && (GetWindowStyle(h) & WS_TABSTOP); };
  const int32_t n = static_cast<int32_t>(all.size());
  int32_t start = -1;
  for (int32_t i = 0; i < n; ++i)
    if (all[static_cast<size_t>(i)] == control) start = i;
  if (start < 0) {
    if (previous) {
      for (int32_t i = n - 1; i >= 0; --i)
        if (candidate(all[static_cast<size_t>(i)])) return all[static_cast<size_t>(i)];
    } else {
      for (int32_t i = 0; i < n; ++i)
        if (candidate(all[static_cast<size_t>(i)])) return all[static_cast<size_t>(i)];
    }
    return HWND{};
  }
  for (int32_t step = 1; step <= n; ++step) {
    // The remainder of a negative number is negative in C++, so n is added before the second one.
    // Going back from index 0 of 4 gives -1, then 3. Step n reaches the starting control again,
    // which can thus be its own successor.
    const int32_t i = ((previous ? start - step : start + step) % n + n) % n;
    if (candidate(all[static_cast<size_t>(i)])) return all[static_cast<size_t>(i)];
  }
  return control;
}

// A group runs from the nearest child at or before the control that has WS_GROUP up to the next
// child that has it, or to either end of the list. Movement wraps inside it: in a group at indexes
// 2 to 4, going back from 2 gives (0 + 3 - 1) % 3 = 2, so index 4.
HWND GetNextDialogGroupItem(HWND dialog, HWND control, bool previous) {
  std::vector<HWND> all = Children(dialog);
  auto it = std::find(all.begin(), all.end(), control);
  if (it == all.end()) return HWND{};
  size_t at = static_cast<size_t>(it - all.begin());
  size_t begin = at;
  while (begin > 0 && !(GetWindowStyle(all[begin]) & WS_GROUP)) --begin;
  size_t end = at + 1;
  while (end < all.size() && !(GetWindowStyle(all[end]) & WS_GROUP)) ++end;
  const size_t n = end - begin;
  for (size_t step = 1; step <= n; ++step) {
    const size_t offset = previous ? (at - begin + n - step % n) % n : (at - begin + step) % n;
    HWND h = all[begin + offset];
    if (Usable(h)) return h;
  }
  return control;
}

namespace {

// The control a mnemonic key selects: a button with that key, or the
// control after a static that carries it.
HWND ControlForMnemonic(HWND dialog, char16_t key) {
  if (key >= u'a' && key <= u'z') key = static_cast<char16_t>(key - 32);
  std::vector<HWND> all = Children(dialog);
  for (size_t i = 0; i < all.size(); ++i) {
    HWND c = all[i];
    if (!Usable(c)) continue;
    const std::u16string cls = GetClassName(c);
    // With SS_NOPREFIX a static shows "&" as plain text, so it carries no key.
    if (cls == kStaticClass && (GetWindowStyle(c) & SS_NOPREFIX)) continue;
    if (MnemonicOf(GetWindowText(c)) != key) continue;
    if (cls == kButtonClass) return c;
    // A label cannot take the focus, so its key goes to the next tab stop after it. Other classes,
    // such as an edit field whose text happens to hold "&", match nothing and the search goes on.
    if (cls == kStaticClass) return GetNextDialogTabItem(dialog, c, false);
  }
  return HWND{};
}

void ActivateMnemonic(HWND control) {
  if (GetClassName(control) == kButtonClass) {
    const uint32_t type = GetWindowStyle(control) & BS_TYPEMASK;
    // The key of a group box counts as used by the caller, but it neither moves the focus nor
    // clicks anything.
    if (type == BS_GROUPBOX) return;
    SetFocus(control);
    SendMessage(control, BM_CLICK, 0, 0);
    return;
  }
  FocusControl(control);
}

}  // namespace

// True means that the message was used up or already dispatched, and the caller must not dispatch
// it again. False means that it does not belong to this dialog or its children, and the caller has
// to translate and dispatch it, as RunModal does.
bool HandleDialogMessage(HWND dialog, MSG* message) {
  if (!message || !message->hwnd || !IsWindow(dialog)) return false;
  if (message->hwnd != dialog && !IsChild(dialog, message->hwnd)) return false;
  const HWND target = message->hwnd;
  switch (message->message) {
    case WM_KEYDOWN: {
      // The control that would receive the key is asked first, with the message attached, so it
      // can claim this one key. Each break on a claimed key leads to the normal dispatch at the
      // end.
      const LRESULT code = SendMessage(target, WM_GETDLGCODE, message->wParam, PtrToLParam(message));
      if (code & DLGC_WANTMESSAGE) break;
      switch (message->wParam) {
        case VK_TAB:
          if (code & DLGC_WANTTAB) break;
          FocusControl(GetNextDialogTabItem(dialog, GetFocus(), GetKeyState(VK_SHIFT) < 0));
          return true;
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN: {
          if (code & DLGC_WANTARROWS) break;
          const bool back = message->wParam == VK_LEFT || message->wParam == VK_UP;
          HWND next = GetNextDialogGroupItem(dialog, GetFocus(), back);
          if (next) {
            FocusControl(next);
            // In a group of automatic radio buttons the selection follows the focus, so the newly
            // focused button is clicked as well.
            if ((SendMessage(next, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON) &&
                (GetWindowStyle(next) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
              SendMessage(next, BM_CLICK, 0, 0);
          }
          return true;
        }
        case VK_RETURN: {
          HWND focus = GetFocus();
          const LRESULT focusCode = focus ? SendMessage(focus, WM_GETDLGCODE, 0, 0) : 0;
          // Enter presses the focused push button, even if another one is the default. Only when
          // the focus is elsewhere is the dialog asked for its default id.
          if (focus && IsChild(dialog, focus) && (focusCode & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) &&
              IsWindowEnabled(focus)) {
            SendMessage(dialog, WM_COMMAND, MakeWParam(static_cast<uint32_t>(GetControlId(focus)), BN_CLICKED),
                        ToParam(focus));
            return true;
          }
          const LRESULT def = SendMessage(dialog, DM_GETDEFID, 0, 0);
          if (HiWord(static_cast<uintptr_t>(def)) == DC_HASDEFID) {
            const int32_t id = LoWord(static_cast<uintptr_t>(def));
            HWND c = GetDialogItem(dialog, id);
            // A disabled default button swallows Enter. An id without a control still sends its
            // command, with a null control handle.
            if (!c || IsWindowEnabled(c)) {
              SendMessage(dialog, WM_COMMAND, MakeWParam(static_cast<uint32_t>(id), BN_CLICKED), ToParam(c));
            }
            return true;
          }
          SendMessage(dialog, WM_COMMAND, MakeWParam(IDOK, BN_CLICKED), ToParam(GetDialogItem(dialog, IDOK)));
          return true;
        }
        case VK_ESCAPE: {
          HWND cancel = GetDialogItem(dialog, IDCANCEL);
          if (cancel && !IsWindowEnabled(cancel)) return true;
          SendMessage(dialog, WM_COMMAND, MakeWParam(IDCANCEL, BN_CLICKED), ToParam(cancel));
          return true;
        }
        default:
          break;
      }
      break;
    }
    case WM_CHAR: {
      const LRESULT code = SendMessage(target, WM_GETDLGCODE, message->wParam, PtrToLParam(message));
      if (code & (DLGC_WANTCHARS | DLGC_WANTMESSAGE)) break;
      const char16_t c = static_cast<char16_t>(message->wParam);
      // The characters of Tab, Enter and Escape are dropped here, so they are not looked up as
      // mnemonics or passed to a control that did not ask for characters.
      if (c == u'\t' || c == u'\r' || c == 0x1B) return true;
      if (HWND h = ControlForMnemonic(dialog, c)) {
        ActivateMnemonic(h);
        return true;
      }
      break;
    }
    case WM_SYSCHAR: {
      // Alt with a key works whatever control has the focus, so unlike WM_CHAR the target is not
      // asked whether it wants the character.
      if (HWND h = ControlForMnemonic(dialog, static_cast<char16_t>(message->wParam))) {
        ActivateMnemonic(h);
        return true;
      }
      break;
    }
    default:
      break;
  }
  TranslateMessage(*message);
  DispatchMessage(*message);
  return true;
}

bool SetDialogItemText(HWND dialog, int32_t id, const char16_t* text) {
  HWND c = GetDialogItem(dialog, id);
  return c && SetWindowText(c, text);
}

std::u16string GetDialogItemText(HWND dialog, int32_t id) {
  HWND c = GetDialogItem(dialog, id);
  return c ? GetWindowText(c) : std::u16string();
}

LRESULT SendDialogItemMessage(HWND dialog, int32_t id, uint32_t message, WPARAM wParam, LPARAM lParam) {
  HWND c = GetDialogItem(dialog, id);
  return c ? SendMessage(c, message, wParam, lParam) : 0;
}

bool CheckDialogButton(HWND dialog, int32_t id, uint32_t state) {
  HWND c = GetDialogItem(dialog, id);
  if (!c) return false;
  SendMessage(c, BM_SETCHECK, state, 0);
  return true;
}

// A missing control gives 0, the same value as an unchecked button, so the two cannot be told
// apart.
uint32_t IsDialogButtonChecked(HWND dialog, int32_t id) {
  HWND c = GetDialogItem(dialog, id);
  return c ? static_cast<uint32_t>(SendMessage(c, BM_GETCHECK, 0, 0)) : 0;
}

}  // namespace Platform::Window
