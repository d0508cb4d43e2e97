/*
 * Runs the modeless progress dialog, in a plain resizable form or a skinned one. A single object
 * holds the window handle, the page and the state of the one button, which is Cancel at first and
 * OK after WaitForOk, by swapping the function that buttonAction_ points to. Show sets pageShown_
 * and skinned_ before it creates the dialog, because DialogProc and Initialize already read them
 * during creation. The window can end through Close or by being destroyed from outside, and both
 * ways must unembed the browser page just once. Progress and status text also go to the engine,
 * with or without a window.
 */
#include "UI/Progress/ProgressWindow.h"

#include <cmath>
#include <iterator>

#include "Corvane/Sys/Event.h"
#include "Corvane/Sys/File.h"
#include "Engine/InstallerEngine.h"
#include "Engine/StartupValues.h"
#include "Engine/StringPrintf.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Engine/UiServices.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Window.h"
#include "UI/Browser/BrowserHost.h"
#include "UI/Dialogs/AnchorLayout.h"
#include "UI/Dialogs/DialogUtilities.h"
#include "UI/Main/InstallerApp.h"
#include "UI/Main/InstallerWindow.h"

namespace W = Platform::Window;

namespace {

// The single-precision value of 0.499999: a fraction of exactly n.5 percent
// stays at n.
constexpr double kPercentRounding = 0.4999989867210388;

// Not owned here. Null means that no skin is registered, so each use loads it anew and checks it.
std::atomic<SkinnedProgressDialog*> g_skinned{nullptr};

W::DialogTemplate PlainTemplate() {
  W::DialogTemplate t;
  t.style = W::WS_POPUP | W::WS_CAPTION | W::WS_SYSMENU | W::WS_THICKFRAME | W::WS_MINIMIZEBOX | W::WS_MAXIMIZEBOX |
            W::DS_CENTER | W::DS_SETFONT;
  t.cx = 344;
  t.cy = 241;
  t.fontFace = u"MS Shell Dlg";
  t.pointSize = 8;
  const uint32_t shown = W::WS_VISIBLE;
  t.items = {
      W::DialogItemTemplate{W::kStaticClass, u"", kProgressPageId, shown, 0, 7, 7, 329, 192},
      W::DialogItemTemplate{W::kStaticClass, u"", kProgressStatusId, shown | W::SS_NOPREFIX, 0, 7, 205, 329, 8},
      W::DialogItemTemplate{W::kProgressClass, u"", kProgressBarId, shown, 0, 7, 221, 245, 12},
      W::DialogItemTemplate{W::kButtonClass, u"&Cancel", kProgressButtonId, shown | W::WS_TABSTOP, 0, 260, 220, 76, 14},
  };
  return t;
}

// The page, status and button ids match the plain template, so the shared code need not ask which
// dialog it has. The bar id names a static here, while the progress control has its own id and
// starts without WS_VISIBLE.
W::DialogTemplate SkinnedTemplate() {
  W::DialogTemplate t;
  t.style = W::WS_POPUP | W::WS_SYSMENU | W::DS_CENTER | W::DS_SETFONT;
  t.cx = 344;
  t.cy = 274;
  t.fontFace = u"MS Shell Dlg";
  t.pointSize = 8;
  const uint32_t shown = W::WS_VISIBLE;
  t.items = {
      W::DialogItemTemplate{W::kStaticClass, u"", kProgressPageId, shown, 0, 7, 7, 329, 192},
      W::DialogItemTemplate{W::kStaticClass, u"", kProgressStatusId, shown | W::SS_NOPREFIX, 0, 7, 205, 260, 8},
      W::DialogItemTemplate{W::kStaticClass, u"Static", kProgressBarId, shown, 0, 279, 203, 37, 12},
      W::DialogItemTemplate{W::kProgressClass, u"", kProgressHiddenBarId, 0, 0, 7, 221, 245, 12},
      W::DialogItemTemplate{W::kButtonClass, u"&Cancel", kProgressButtonId, shown | W::WS_TABSTOP, 0, 260, 253, 76, 14},
  };
  return t;
}

// Static objects register both templates, so Show can name a dialog by its id alone.
const W::DialogTemplateRegistration g_plainTemplate(kProgressDialogId, PlainTemplate());
const W::DialogTemplateRegistration g_skinnedTemplate(kSkinnedProgressDialogId, SkinnedTemplate());

// The plain dialog's layout: the page grows with the window, the rest keeps
// to the bottom, the button to the bottom right.
const AnchorEntry kAnchors[] = {
    {kProgressPageId, 0, kAnchorWidth | kAnchorHeight},
    {kProgressButtonId, 0, kAnchorLeftGap | kAnchorTopGap},
    {kProgressStatusId, 0, kAnchorWidth | kAnchorTopGap},
    {kProgressBarId, 0, kAnchorWidth | kAnchorTopGap},
};

// Keeps the later casts to int32_t in range; converting a NaN or an oversized double to an integer
// is undefined.
float Clamped(float fraction) {
  if (!(fraction >= 0.0f)) return 0.0f;  // NaN too
  return fraction > 1.0f ? 1.0f : fraction;
}

bool DefaultHidden() { return IsHiddenMode(); }
uint32_t DefaultLoggingFlags() { return InstallerEngine::Instance().GetLoggingFlags(); }
// Sends only over a link that exists and is connected; otherwise the call does nothing.
void DefaultSendFinished() {
  InstallerEngine& engine = InstallerEngine::Instance();
  HiddenModeLink* link = engine.GetHiddenModeLink();
  if (link && engine.IsHiddenLinkConnected()) link->SendFinished();
}

W::HINSTANCE ProgramInstance() {
  W::HINSTANCE instance = InstallerApp::Instance().GetInstance();
  return instance ? instance : W::GetProgramInstance();
}

}  // namespace

// Takes effect at the next window creation, since Show settles skinned_ there for the whole life
// of the window.
void RegisterSkinnedProgressDialog(SkinnedProgressDialog* dialog) { g_skinned.store(dialog); }

// The object is never deleted, so threads and static destructors that run late can still use it.
ProgressWindow& ProgressWindow::Instance() {
  static ProgressWindow* window = new ProgressWindow();
  return *window;
}

void RegisterProgressWindow() { RegisterProgressWindowService(&ProgressWindow::Instance()); }

W::HWND GetProgressOrMainWindow() {
  W::HWND window = GetProgressWindowService().GetWindow();
  return window ? window : InstallerApp::Instance().GetMainWindow();
}

// A hook left empty falls back to the engine's own answer, so passing {} restores the normal
// behaviour.
void ProgressWindow::SetHiddenMode(ProgressHiddenMode hooks) { hidden_ = std::move(hooks); }

bool ProgressWindow::HiddenMode() const { return hidden_.isHidden ? hidden_.isHidden() : DefaultHidden(); }

// True when the window should stay hidden: hidden mode is on and the logging flags don't ask for
// the progress window.
bool ProgressWindow::HiddenCommandApplies() const {
  const uint32_t flags = hidden_.loggingFlags ? hidden_.loggingFlags() : DefaultLoggingFlags();
  return HiddenMode() && !(flags & kLoggingShowsProgressWindow);
}

W::HWND ProgressWindow::GetWindow() { return W::HWND{window_.load()}; }

int32_t ProgressWindow::PercentOf(float fraction) {
  return static_cast<int32_t>(static_cast<double>(Clamped(fraction)) * 100.0 + kPercentRounding);
}

// Truncates, so the bar reaches its full range only at a fraction of 1.
int32_t ProgressWindow::BarPositionOf(float fraction) {
  return static_cast<int32_t>(static_cast<double>(Clamped(fraction)) * kProgressBarRange);
}

// Takes foreground and focus only when showing, so a hidden window doesn't pull the keyboard away
// from the user.
void ProgressWindow::ShowWithCommand(W::HWND window, int32_t command) {
  W::ShowWindow(window, command);
  if (command == W::SW_SHOW) {
    W::SetForegroundWindow(window);
    W::SetFocus(window);
  }
}

// Creates the window or reuses the live one. A page that is empty or not a file leaves the dialog
// without its browser area.
void ProgressWindow::Show(std::string_view page) {
  const bool pageExists = !page.empty() && Corvane::File::IsFile(std::string(page).c_str());
  page_ = std::string(page);
  // Undoes an earlier EnableCancel(false) or WaitForOk. okEvent_ is left alone, so a thread still
  // waiting can be released by Close.
  buttonEnabled_ = true;
  buttonAction_ = &ProgressWindow::RequestStop;

  W::HWND window = GetWindow();
  if (window && !W::IsWindow(window)) {
    // Gone with its thread, without messages: start again.
    window_.store(0);
    window = W::HWND{};
  }
  if (!window) {
    pageShown_ = pageExists;
    // The bar is a common control.
    W::InitCommonControls();
    skinned_ = StartupValues::Instance().IsSkinOpen() && g_skinned.load() != nullptr;
    window = W::CreateModelessDialog(ProgramInstance(), skinned_ ? kSkinnedProgressDialogId : kProgressDialogId,
                                     W::HWND{}, &ProgressWindow::DialogProc, 0);
    if (!window) {
      pageShown_ = false;
      return;
    }
    window_.store(window.Value());
  } else {
    // The window keeps what it shows (and so what Close must unembed); only
    // the button goes back to Cancel, in words and in style.
    W::HWND button = W::GetDialogItem(window, kProgressButtonId);
    W::SetWindowText(button, LocalizedTextW("{Cancel}").c_str());
    // Clears the default-button bit that WaitForOk sets and keeps the other style bits; the final
    // 1 asks for a redraw.
    const W::LRESULT style = W::GetWindowValue(button, W::GWL_STYLE);
    W::SendMessage(button, W::BM_SETSTYLE, static_cast<W::WPARAM>(style & ~W::LRESULT{W::BS_DEFPUSHBUTTON}), 1);
    W::EnableWindow(button, true);
  }
  ShowWithCommand(window, HiddenCommandApplies() ? W::SW_HIDE : W::SW_SHOW);
  RegisterModelessDialog(window);
}

// The page is unembedded while its control still exists, and pageShown_ is cleared before
// DestroyWindow, whose WM_DESTROY would otherwise unembed it a second time.
void ProgressWindow::Close() {
  W::HWND window = GetWindow();
  if (!window) return;
  if (pageShown_) {
    BrowserHost::Unembed(W::GetDialogItem(window, kProgressPageId));
    pageShown_ = false;
  }
  UnregisterModelessDialog(window);
  W::DestroyWindow(window);
  window_.store(0);
  // Nobody can press OK any more: a thread still waiting goes on.
  if (okEvent_) SignalOk(*this);
}

// The flag matters besides the control state: WM_CLOSE checks it too, so the title bar can't stop
// what the disabled button can't. It is kept even without a window, until Show or WaitForOk sets
// it again.
void ProgressWindow::EnableCancel(bool enabled) {
  if (W::HWND window = GetWindow()) W::EnableWindow(W::GetDialogItem(window, kProgressButtonId), enabled);
  buttonEnabled_ = enabled;
}

// Returns at once; the waiting happens in the thread that owns the event. The pointer is only
// borrowed and must stay valid until SignalOk has used it.
void ProgressWindow::WaitForOk(Corvane::Event* okEvent) {
  buttonAction_ = &ProgressWindow::SignalOk;
  okEvent_ = okEvent;
  W::HWND window = GetWindow();
  if (!window) {
    // Nothing to press: the waiting thread goes on.
    SignalOk(*this);
    return;
  }
  W::HWND button = W::GetDialogItem(window, kProgressButtonId);
  W::SetWindowText(button, LocalizedTextW("{OK}").c_str());
  if (skinned_) {
    if (SkinnedProgressDialog* skin = g_skinned.load()) skin->ShowOkButton();
  }
  // Cancel may have been disabled earlier, and a disabled OK would leave the waiting thread stuck.
  W::EnableWindow(button, true);
  buttonEnabled_ = true;
  const W::LRESULT style = W::GetWindowValue(button, W::GWL_STYLE);
  W::SendMessage(button, W::BM_SETSTYLE, static_cast<W::WPARAM>(style | W::BS_DEFPUSHBUTTON), 1);
  W::SetFocus(button);
  if (HiddenMode()) {
    // The controlling process decides what follows; nobody presses OK here.
    if (hidden_.sendFinished) {
      hidden_.sendFinished();
    } else {
      DefaultSendFinished();
    }
    SignalOk(*this);
  }
}

void ProgressWindow::SetStatusText(std::u16string_view text) {
  if (W::HWND window = GetWindow()) {
    // The view need not end in a NUL, which the window call relies on.
    const std::u16string copy(text);
    W::SetDialogItemText(window, kProgressStatusId, copy.c_str());
  }
  InstallerEngine::Instance().ReportStatusText(WideToUtf8(text));
}

void ProgressWindow::SetProgress(float fraction, std::string_view caption) {
  SetProgressOn(GetWindow(), fraction, caption);
}

// At 0.5 with the caption "Copying" the title reads "50% - ", the product title, then " -
// Copying". Without a dialog only the engine is told.
void ProgressWindow::SetProgressOn(W::HWND dialog, float fraction, std::string_view caption) {
  const int32_t percent = PercentOf(fraction);
  if (dialog) {
    W::SendDialogItemMessage(dialog, kProgressBarId, W::PBM_SETPOS, static_cast<W::WPARAM>(BarPositionOf(fraction)), 0);
    const std::string title = caption.empty() ? StringPrintf("%d%% - %s", percent, GetProductTitle())
                                              : StringPrintf("%d%% - %s - %s", percent, GetProductTitle(), caption);
    W::SetWindowText(dialog, Utf8ToWide(title).c_str());
  }
  // Reported in millionths but in whole percent steps: 50 percent becomes 500000 of 1000000.
  InstallerEngine::Instance().ReportProgress(static_cast<uint32_t>(percent) * 10000u, 1000000u);
}

// With toggle the visibility flips; without it the window returns to the state that the hidden
// mode and logging flags ask for.
void ProgressWindow::Activate(bool toggle) {
  W::HWND window = GetWindow();
  if (!window) return;
  int32_t command;
  if (toggle) {
    command = W::IsWindowVisible(window) ? W::SW_HIDE : W::SW_SHOW;
  } else {
    command = HiddenCommandApplies() ? W::SW_HIDE : W::SW_SHOW;
  }
  ShowWithCommand(window, command);
}

void ProgressWindow::RequestStop(ProgressWindow&) { InstallerEngine::Instance().RequestStop(); }

// The pointer is cleared before the signal because the woken thread may close the event and leave
// its stack frame at once. A second press then finds null and does nothing.
void ProgressWindow::SignalOk(ProgressWindow& window) {
  Corvane::Event* event = window.okEvent_;
  window.okEvent_ = nullptr;
  if (event) Corvane::Event::Signal(*event);
}

void ProgressWindow::PlaceBrowser(W::HWND dialog) {
  W::HWND page = W::GetDialogItem(dialog, kProgressPageId);
  W::RECT client;
  // A client rectangle starts at 0,0, so right and bottom are the width and height.
  if (page && W::GetClientRect(page, &client)) BrowserHost::Resize(page, client.right, client.bottom);
}

// Runs inside the dialog's creation, before Show has the handle, so window_ is stored first for
// calls made meanwhile.
void ProgressWindow::Initialize(W::HWND dialog) {
  window_.store(dialog.Value());
  CenterWindow(dialog, W::GetParent(dialog));
  W::SetDialogItemText(dialog, kProgressButtonId, LocalizedTextW("{Cancel}").c_str());
  if (pageShown_) {
    W::HWND page = W::GetDialogItem(dialog, kProgressPageId);
    // A failed embed falls back to the layout without a page, so this has to come before the
    // height is chosen below.
    if (BrowserHost::Embed(page) != 0) {
      pageShown_ = false;
    } else {
      // An undefined locale shows as the symbol's name in brackets.
      const InstallerProductData& product = InstallerProductData::Instance();
      const std::string locale =
          product.IsDefined("ProductLocaleCode") ? product.Expand("{ProductLocaleCode}") : "<ProductLocaleCode>";
      // The locale travels as the query: page "notes.htm" with locale "en" opens "notes.htm?en".
      BrowserHost::Navigate(page, Utf8ToWide(StringPrintf("%s?%s", page_, locale)).c_str());
    }
  }
  if (!skinned_ && !pageShown_) {
    // The anchor limits hold the client height at the fixed one: the status
    // line, bar and button move up under the empty top.
    W::RECT outer, client;
    W::GetWindowRect(dialog, &outer);
    W::GetClientRect(dialog, &client);
    // SetWindowPosition takes the outer size, so caption and borders are added back: outer 400 and
    // client 361 give a frame of 39.
    const int32_t frame = outer.Height() - client.Height();
    W::SetWindowPosition(dialog, W::HWND{}, 0, 0, outer.Width(), kProgressHeightWithoutPage + frame,
                         W::SWP_NOMOVE | W::SWP_NOZORDER);
  }
  if (skinned_) {
    if (SkinnedProgressDialog* skin = g_skinned.load()) {
      skin->SetPageShown(pageShown_);
      skin->Attach(dialog);
    }
    // WM_SIZE places the browser only in the plain dialog, so the skinned one must size it here.
    if (pageShown_) PlaceBrowser(dialog);
  }
  // The range is packed into a 16-bit word, so kProgressBarRange must not exceed 65535.
  W::SendDialogItemMessage(dialog, kProgressBarId, W::PBM_SETRANGE, 0, W::MakeLParam(0, kProgressBarRange));
  SetProgressOn(dialog, 0.0f, "");
  CenterWindowOnScreen(dialog);
}

intptr_t ProgressWindow::DialogProc(W::HWND dialog, uint32_t message, W::WPARAM wParam, W::LPARAM lParam) {
  ProgressWindow& self = Instance();
  ApplyDialogFontAndIcons(dialog, message, wParam, lParam);
  if (!self.skinned_) {
    const bool page = self.pageShown_;
    // Without a page the minimum and maximum height are equal, which lets the user change only the
    // width.
    AnchorLayout::HandleMessage(dialog, message, wParam, lParam, kProgressMinimumWidth,
                                page ? kProgressMinimumHeightWithPage : kProgressHeightWithoutPage, kAnchorUnlimited,
                                page ? kAnchorUnlimited : kProgressHeightWithoutPage, kAnchors,
                                static_cast<uint32_t>(std::size(kAnchors)));
  }
  switch (message) {
    case W::WM_INITDIALOG:
      self.Initialize(dialog);
      return 0;
    case W::WM_SIZE:
      if (!self.skinned_ && self.pageShown_) self.PlaceBrowser(dialog);
      return 0;
    case W::WM_COMMAND:
      // A high word of 0 is a button click; other notifications from the button are ignored.
      if (W::LoWord(wParam) == kProgressButtonId && W::HiWord(wParam) == 0) {
        if (!self.buttonEnabled_ || !self.buttonAction_) return 0;
        self.buttonAction_(self);
        return 1;
      }
      return 0;
    case W::WM_CLOSE:
      // In hidden mode closing only reapplies the visibility and never stops the installation.
      if (self.HiddenMode()) {
        self.Activate(false);
        return 1;
      }
      // Closing acts as the button does at that moment: a stop request while it is Cancel, the
      // release of the waiting thread once it is OK.
      if (!self.buttonEnabled_ || !self.buttonAction_) return 0;
      self.buttonAction_(self);
      return 1;
    case W::WM_DESTROY:
      if (self.skinned_) {
        if (SkinnedProgressDialog* skin = g_skinned.load()) skin->Detach();
      }
      // Destroyed without Close (its thread ended): the page goes with it.
      if (self.pageShown_) {
        BrowserHost::Unembed(W::GetDialogItem(dialog, kProgressPageId));
        self.pageShown_ = false;
      }
      return 1;
    case W::WM_NCDESTROY:
      // The comparison keeps a late message from an old window from clearing the handle of a newer
      // one.
      if (self.window_.load() == dialog.Value()) {
        UnregisterModelessDialog(dialog);
        self.window_.store(0);
      }
      return 0;
    default:
      return 0;
  }
}
