/*
 * Presents a list of status records to the user and returns 1 or 2 for the button chosen.
 * MessageDialog::Run decides the route: a log file when an error log path was given, no dialog for
 * a bare cancel, otherwise ShowStatusDialog, which sends the text over the hidden-mode link or
 * runs a modal dialog. One slot names the dialog shown now, and a newer one asks it to close
 * first. Close may arrive before, during or after the window's life, so each dialog guards
 * window_, closeAsked_ and ended_ with its own lock.
 */
#include "UI/Messages/MessageDialog.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "Engine/CommandLine.h"
#include "Engine/InstallerEngine.h"
#include "Engine/LineTools.h"
#include "Engine/LocalizedText.h"
#include "Engine/StartupValues.h"
#include "Engine/StringPrintf.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Messages/SeverityPictures.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Objects.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Window.h"
#include "UI/Dialogs/AnchorLayout.h"
#include "UI/Dialogs/DialogUtilities.h"
#include "UI/Main/InstallerApp.h"
#include "UI/Messages/RichEditPicture.h"

namespace W = Platform::Window;

namespace {

// ---- Skin ---------------------------------------------------------------------------

std::atomic<SkinnedMessageDialog*> g_skin{nullptr};

// ---- The slot naming the dialog shown now ---------------------------------------------

class DialogSlot {
 public:
  // Created on first use and not deleted, so it still exists while static objects are being
  // destroyed at exit.
  static DialogSlot& Instance() {
    static DialogSlot* slot = new DialogSlot();
    return *slot;
  }
  // The dialog shown now (if any) is asked to close; then the slot names
  // this one.
  void Enter(MessageDialog* dialog) {
    Corvane::ScopedLock hold(lock_);
    // Close takes the dialog's own lock while the slot's lock is held. Code that holds a dialog's
    // lock must therefore not call into the slot, or the two could block each other. Close posts a
    // message or sets a flag, so the newcomer does not wait for the old dialog to end.
    if (shown_) shown_->Close();
    shown_ = dialog;
  }
  // Cleared only while it still names this dialog: a later caller's entry
  // stays.
  void Leave(MessageDialog* dialog) {
    // Shares the lock with Enter and CloseShown, so once this returns no other thread is still
    // using the pointer and the dialog object may be destroyed.
    Corvane::ScopedLock hold(lock_);
    if (shown_ == dialog) shown_ = nullptr;
  }
  void CloseShown() {
    Corvane::ScopedLock hold(lock_);
    if (shown_) shown_->Close();
  }
  bool IsOpen() {
    Corvane::ScopedLock hold(lock_);
    return shown_ != nullptr;
  }

 private:
  Corvane::Mutex lock_;
  // Not owned: it points at an object on the stack of ShowStatusDialog.
  MessageDialog* shown_ = nullptr;
};

// ---- Templates -----------------------------------------------------------------------

constexpr uint32_t kRichEditStyle =
    W::WS_VISIBLE | W::WS_VSCROLL | W::ES_MULTILINE | W::ES_READONLY | W::ES_AUTOVSCROLL;
constexpr uint32_t kButtonStyle = W::WS_VISIBLE | W::WS_TABSTOP | W::BS_PUSHBUTTON;

// Positions and sizes are in dialog units, which follow the dialog's font, and not in pixels.
W::DialogItemTemplate Item(const char16_t* cls, const char16_t* text, int32_t id, uint32_t style, int16_t x, int16_t y,
                           int16_t cx, int16_t cy, uint32_t exStyle = 0) {
  W::DialogItemTemplate item;
  item.className = cls;
  item.text = text;
  item.id = id;
  item.style = style;
  item.exStyle = exStyle;
  item.x = x;
  item.y = y;
  item.cx = cx;
  item.cy = cy;
  return item;
}

// A first text for the control; OnInitDialog replaces it with the caller's heading.
constexpr char16_t kHeadingText[] = u"Sorry, a problem occurred during installation:";

// The text box ends at 7 + 315 = 322 and the first button at 265 + 57 = 322, which leaves a margin
// of 7 in a width of 329. The second button ends at 256, 9 units left of the first.
W::DialogTemplate PlainTemplate() {
  W::DialogTemplate t;
  t.style = W::WS_POPUP | W::WS_CAPTION | W::WS_SYSMENU | W::WS_THICKFRAME | W::DS_SETFONT | W::DS_CENTER;
  t.cx = 329;
  t.cy = 160;
  // The face and size below take effect because DS_SETFONT is among the styles.
  t.fontFace = u"MS Shell Dlg";
  t.pointSize = 8;
  // The first tab stop is the first button, so the dialog's initial focus
  // lands on it.
  t.items = {
      Item(W::kStaticClass, kHeadingText, kMessageHeadingId, W::WS_VISIBLE | W::SS_LEFT, 7, 10, 303, 8),
      Item(W::kRichEditClass, u"", kMessageTextId, kRichEditStyle | W::WS_BORDER, 7, 26, 315, 108),
      Item(W::kButtonClass, u"Button1", kFirstButtonId, kButtonStyle | W::BS_DEFPUSHBUTTON, 265, 139, 57, 14),
      Item(W::kButtonClass, u"Button2", kSecondButtonId, kButtonStyle, 199, 139, 57, 14),
  };
  return t;
}

// Has neither caption nor sizing frame. The text box ends at 7 + 287 = 294, which leaves the strip
// from 303 to 314 for the skin's scroll bar.
W::DialogTemplate SkinnedTemplate() {
  W::DialogTemplate t;
  t.style = W::WS_POPUP | W::WS_SYSMENU | W::DS_SETFONT | W::DS_CENTER;
  t.cx = 330;
  t.cy = 161;
  t.fontFace = u"MS Shell Dlg";
  t.pointSize = 8;
  t.items = {
      Item(W::kStaticClass, kHeadingText, kMessageHeadingId, W::WS_VISIBLE | W::SS_LEFT, 7, 10, 303, 8),
      Item(W::kRichEditClass, u"", kMessageTextId, kRichEditStyle, 7, 26, 287, 108),
      Item(W::kButtonClass, u"Button1", kFirstButtonId, kButtonStyle | W::BS_DEFPUSHBUTTON, 266, 140, 57, 14),
      Item(W::kButtonClass, u"Button2", kSecondButtonId, kButtonStyle, 199, 140, 57, 14),
      Item(W::kStaticClass, u"Static", kSkinScrollBarPlaceId, W::WS_VISIBLE | W::SS_LEFT, 303, 26, 11, 108),
  };
  return t;
}

// The plain dialog's controls follow its size: the heading along the top,
// the text over the rest, both buttons at the bottom right.
const AnchorEntry kAnchors[] = {
    {kMessageHeadingId, 0, kAnchorWidth | kAnchorBottomGap},
    {kMessageTextId, 0, kAnchorWidth | kAnchorHeight},
    {kFirstButtonId, 0, kAnchorLeftGap | kAnchorTopGap},
    {kSecondButtonId, 0, kAnchorLeftGap | kAnchorTopGap},
};
// Lower limits handed to AnchorLayout; there is no upper limit in either direction.
constexpr int32_t kMinimumWidth = 480;
constexpr int32_t kMinimumHeight = 150;

// ---- Rich text -------------------------------------------------------------------------

void InsertText(W::HWND richEdit, const std::u16string& text) {
  // ST_SELECTION replaces the current selection rather than the whole text. With nothing selected
  // the text goes in at the caret, so successive calls append to each other.
  W::SETTEXTEX how;
  how.flags = W::ST_SELECTION;
  how.codepage = 1200;
  W::SendMessage(richEdit, W::EM_SETTEXTEX, W::PtrToLParam(&how), W::PtrToLParam(text.c_str()));
}

// Changes the colour alone. With nothing selected it applies to the text inserted next. The
// effects are zero because a set automatic-colour bit would make the control ignore crTextColor.
void SetSelectionColour(W::HWND richEdit, W::COLORREF colour) {
  W::CHARFORMAT2W format;
  format.dwMask = W::CFM_COLOR;
  format.dwEffects = 0;
  format.crTextColor = colour;
  W::SendMessage(richEdit, W::EM_SETCHARFORMAT, W::SCF_SELECTION, W::PtrToLParam(&format));
}

// At most `units` UTF-16 units, never half a surrogate pair.
std::u16string CutUtf16(std::u16string text, size_t units) {
  // With a limit of 255, if unit 254 is the first half of a surrogate pair the cut moves back to
  // 254, so the pair is dropped whole.
  if (text.size() <= units) return text;
  size_t cut = units;
  if (cut > 0 && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
  text.resize(cut);
  return text;
}

constexpr W::COLORREF kSkinTextColour = 0x00CCCCCC;
// A COLORREF keeps red in its lowest byte, so this is red 255, green 192, blue 0.
constexpr W::COLORREF kSkinHeadingColour = 0x0000C0FF;
constexpr size_t kSkinHeadingRoom = 255;

// ---- Message log ------------------------------------------------------------------------

struct LogClock {
  Corvane::Mutex lock;
  // An empty function means the system clock.
  std::function<std::time_t()> clock;
};
LogClock& GetLogClock() {
  static LogClock* clock = new LogClock();
  return *clock;
}

// The clock is called with the lock held, so SetMessageLogClock cannot replace it in the middle of
// a call.
std::time_t LogNow() {
  LogClock& c = GetLogClock();
  Corvane::ScopedLock hold(c.lock);
  return c.clock ? c.clock() : std::time(nullptr);
}

// ---- Severity pictures -----------------------------------------------------------------------

class SeverityBitmaps {
 public:
  static SeverityBitmaps& Instance() {
    static SeverityBitmaps* cache = new SeverityBitmaps();
    return *cache;
  }
  // Errors and warnings have a slot each and every other severity shares the third. A slot is
  // loaded at its first use, and the choice between plain and skinned pictures made then holds
  // until Reset.
  W::HBITMAP Get(int32_t severity) {
    const int slot = severity == InstallerStatus::kError ? 0 : severity == InstallerStatus::kWarning ? 1 : 2;
    Corvane::ScopedLock hold(lock_);
    if (!loaded_[slot]) {
      // The pictures have to be registered before the load below can find them.
      RegisterMessageResources();
      static constexpr int32_t kPlain[] = {kErrorBitmapId, kWarningBitmapId, kMessageBitmapId};
      static constexpr int32_t kSkinned[] = {kSkinnedErrorBitmapId, kSkinnedWarningBitmapId, kSkinnedMessageBitmapId};
      const bool skinned = StartupValues::Instance().IsSkinOpen();
      bitmaps_[slot] = W::LoadResourceBitmap(W::GetProgramInstance(), skinned ? kSkinned[slot] : kPlain[slot]);
      loaded_[slot] = true;
      // Registered after the drawing layer has its tables, so the bitmaps go
      // before those tables do.
      static std::once_flag atExit;
      std::call_once(atExit, [] { std::atexit(&ResetSeverityBitmaps); });
    }
    return bitmaps_[slot];
  }
  // Deletes the bitmaps and marks the slots as not loaded, so the next Get loads afresh. Handles
  // returned earlier are no longer valid after this.
  void Reset() {
    Corvane::ScopedLock hold(lock_);
    for (int slot = 0; slot < 3; ++slot) {
      if (bitmaps_[slot]) Platform::Graphics::DeleteObject(bitmaps_[slot]);
      bitmaps_[slot] = W::HBITMAP{};
      loaded_[slot] = false;
    }
  }

 private:
  Corvane::Mutex lock_;
  W::HBITMAP bitmaps_[3];
  // Kept apart from the handles: a load that gave no bitmap is remembered too and not tried again
  // for each record.
  bool loaded_[3] = {false, false, false};
};

}  // namespace

// ---- Skin ---------------------------------------------------------------------------------

void RegisterSkinnedMessageDialog(SkinnedMessageDialog* skin) { g_skin.store(skin); }
SkinnedMessageDialog* GetSkinnedMessageDialog() { return g_skin.load(); }

// ---- Resources -----------------------------------------------------------------------------

void RegisterMessageResources() {
  // Both Show and the bitmap cache come through here, possibly from different threads; the once
  // flag has the two templates registered a single time.
  static std::once_flag once;
  std::call_once(once, [] {
    W::RegisterDialogTemplate(kMessageDialogId, PlainTemplate());
    W::RegisterDialogTemplate(kSkinnedMessageDialogId, SkinnedTemplate());
  });
  // Outside the once flag, so it runs at each call.
  RegisterSeverityPictures();
}

W::HBITMAP GetSeverityBitmap(int32_t severity) { return SeverityBitmaps::Instance().Get(severity); }
// A plain function without arguments, as atexit requires.
void ResetSeverityBitmaps() { SeverityBitmaps::Instance().Reset(); }

// ---- Message log ------------------------------------------------------------------------------

std::string FormatMessageLogTime(const std::tm& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* day = t.tm_wday >= 0 && t.tm_wday < 7 ? kDays[t.tm_wday] : "???";
  const char* month = t.tm_mon >= 0 && t.tm_mon < 12 ? kMonths[t.tm_mon] : "???";
  return StringPrintf("%s %s %2d %02d:%02d:%02d %d", day, month, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                      t.tm_year + 1900);
}

// Swaps the clock under its lock; passing an empty function brings the system clock back.
void SetMessageLogClock(std::function<std::time_t()> clock) {
  LogClock& c = GetLogClock();
  Corvane::ScopedLock hold(c.lock);
  c.clock = std::move(clock);
}

// Appends one block to the log: an empty line, a time header, a line for each record and the
// answer given. It returns false if the file can be neither opened nor created, or if closing it
// reports an error.
bool WriteMessageLog(std::string_view path, const std::vector<InstallerStatus>& statuses, std::string_view firstButton,
                     std::string_view secondButton, uint32_t defaultAnswer) {
  LineWriter writer;
  // Append comes first so that earlier blocks are kept; the file is created only when that fails.
  InstallerStatus status = writer.OpenForAppend(path);
  if (status.IsError()) {
    status = writer.Create(path);
    if (status.IsError()) return false;
  }
  const std::time_t now = LogNow();
  std::tm local{};
  // The reentrant form fills a local record, so other threads asking for the time do not disturb
  // it.
  localtime_r(&now, &local);
  writer.WriteLine("");
  // Texts are joined, never used as formats: messages come from scripts,
  // archives and servers.
  writer.WriteLine("====  Message Log " + FormatMessageLogTime(local) + "  ====");
  for (const InstallerStatus& record : statuses) {
    writer.WriteLine(std::string(record.LogName()) + ": " + record.GetMessage());
  }
  // Only an answer of 1 names the first button; any other value, 0 included, is logged as the
  // second.
  writer.WriteLine("CLICKED: " + std::string(defaultAnswer == 1 ? firstButton : secondButton));
  InstallerStatus closed;
  writer.Close(closed);
  return !closed.IsError();
}

// ---- The dialog ---------------------------------------------------------------------------------

int MessageDialog::Run(const std::vector<InstallerStatus>& statuses, std::string_view heading,
                       std::string_view firstButton, std::string_view secondButton, uint32_t defaultAnswer) {
  const std::string& logPath = GetOption(CommandLine::kErrors);
  if (!logPath.empty()) {
    // Unattended: the log is the only reader, and hidden mode plays no part.
    WriteMessageLog(logPath, statuses, firstButton, secondButton, defaultAnswer);
    // The default answer is returned as it came, as though its button had been pressed.
    return static_cast<int>(defaultAnswer);
  }
  // A single cancel record without text and without a second button leaves nothing to tell or to
  // ask, so it counts as the first button and no dialog appears.
  if (statuses.size() == 1 && statuses[0].GetSeverity() == InstallerStatus::kCancel &&
      statuses[0].GetMessage().empty() && secondButton.empty()) {
    return 1;
  }
  return ShowStatusDialog(statuses, heading, firstButton, secondButton);
}

int ShowStatusDialog(const std::vector<InstallerStatus>& statuses, std::string_view heading,
                     std::string_view firstButton, std::string_view secondButton) {
  InstallerEngine& engine = InstallerEngine::Instance();
  // Without a visible interface the records become one string for the link: heading, two bars,
  // then each text with a line break. Heading H with messages a and b gives H||a, a line break, b
  // and a last line break.
  if (CommandLine::Instance().IsHiddenProcessing()) {
    std::string text(heading);
    text += "||";
    bool error = false;
    for (const InstallerStatus& record : statuses) {
      // A record without text is passed over before its severity is looked at, so it does not
      // influence the kind either.
      if (record.GetMessage().empty()) continue;
      text += record.GetMessage();
      text += "\n";
      // The comparison relies on the severities being ordered, with those above kError counting as
      // errors too.
      if (record.GetSeverity() >= InstallerStatus::kError) error = true;
    }
    // A requested stop outranks the records: 3 for a stop, otherwise 1 if a record with text was
    // an error, else 2.
    const uint32_t kind = engine.IsStopRequested() ? 3 : (error ? 1 : 2);
    // The second button is recognised as the repair button by its localized text, so the caller
    // must pass the same localized string.
    const bool repair = !secondButton.empty() && secondButton == LocalizedText("{RepairButton}");
    HiddenModeLink* link = engine.GetHiddenModeLink();
    // Sent only over a connected link. The answer is 1 either way, because nobody is there to
    // choose.
    if (link && engine.IsHiddenLinkConnected()) link->SendStatusMessage(text, kind, repair);
    return 1;
  }
  MessageDialog dialog;
  // Entered before the window exists. A Close that arrives in between is remembered in the dialog
  // and carried out when it is initialized.
  DialogSlot::Instance().Enter(&dialog);
  const int answer = dialog.Show(InstallerApp::Instance().GetInstance(), heading, statuses, firstButton, secondButton);
  // Has to come before the local dialog object is destroyed, since the slot holds its address.
  DialogSlot::Instance().Leave(&dialog);
  return answer;
}

void CloseOpenMessageDialog() { DialogSlot::Instance().CloseShown(); }
bool IsMessageDialogOpen() { return DialogSlot::Instance().IsOpen(); }

int MessageDialog::Show(W::HINSTANCE instance, std::string_view heading, const std::vector<InstallerStatus>& statuses,
                        std::string_view firstButton, std::string_view secondButton) {
  RegisterMessageResources();
  // The template contains a rich edit control, whose window class exists only after its library is
  // loaded; without it the dialog could not be created.
  W::LoadRichEditLibrary();
  // The texts are kept as members because OnInitDialog reads them later, from inside the modal
  // loop.
  heading_ = Utf8ToWide(heading);
  firstButton_ = Utf8ToWide(firstButton);
  secondButton_ = Utf8ToWide(secondButton);
  statuses_ = statuses;
  // Read once, so that the template, the drawing and the skin's Detach agree for the whole life of
  // this dialog.
  skinned_ = StartupValues::Instance().IsSkinOpen();
  {
    Corvane::ScopedLock hold(lock_);
    // closeAsked_ is left alone here, so a request already noted still closes the dialog.
    ended_ = false;
  }
  if (!instance) instance = W::GetProgramInstance();
  // Blocks until EndDialog. The object's address travels as the init parameter and reaches
  // DialogProc with WM_INITDIALOG.
  const intptr_t result = W::RunModalDialog(instance, skinned_ ? kSkinnedMessageDialogId : kMessageDialogId, W::HWND{},
                                            &MessageDialog::DialogProc, W::PtrToLParam(this));
  {
    Corvane::ScopedLock hold(lock_);
    window_ = W::HWND{};
    // From here on Close does nothing at all.
    ended_ = true;
  }
  // 1 and 2 are the two buttons. A result of 0 becomes 2 if there is a second button and 1 if not;
  // anything else becomes 1.
  if (result == 2) return 2;
  if (result == 1) return 1;
  // Ended by a quit request: the answer the close box gives.
  return result == 0 && !secondButton_.empty() ? 2 : 1;
}

// Has three cases. With a window it posts WM_CLOSE, which works from any thread and does not wait.
// Before the window exists it leaves a note for OnInitDialog. After the end it does nothing.
void MessageDialog::Close() {
  Corvane::ScopedLock hold(lock_);
  if (window_) {
    W::PostMessage(window_, W::WM_CLOSE, 0, 0);
  } else if (!ended_) {
    closeAsked_ = true;
  }
}

// The handle is a snapshot: the window may be gone by the time the caller uses it.
W::HWND MessageDialog::GetWindow() const {
  Corvane::ScopedLock hold(lock_);
  return window_;
}

void MessageDialog::End(W::HWND dialog, intptr_t result) { W::EndDialog(dialog, result); }

intptr_t MessageDialog::OnInitDialog(W::HWND dialog) {
  {
    // Publishing the window and testing closeAsked_ under one lock means that no request is lost:
    // Close either ran earlier and left the flag, or runs later and finds the window.
    Corvane::ScopedLock hold(lock_);
    window_ = dialog;
    // A caller that came while this dialog was being made asked it to close.
    if (closeAsked_) W::PostMessage(dialog, W::WM_CLOSE, 0, 0);
  }
  CenterWindow(dialog, W::HWND{});
  W::SetWindowText(dialog, Utf8ToWide(GetProductTitle()).c_str());
  W::SetDialogItemText(dialog, kMessageHeadingId, heading_.c_str());

  W::SetDialogItemText(dialog, kFirstButtonId, firstButton_.c_str());
  const W::HWND second = W::GetDialogItem(dialog, kSecondButtonId);
  if (!secondButton_.empty()) {
    W::SetDialogItemText(dialog, kSecondButtonId, secondButton_.c_str());
    W::ShowWindow(second, W::SW_SHOW);
  } else {
    W::ShowWindow(second, W::SW_HIDE);
  }

  const W::HWND text = W::GetDialogItem(dialog, kMessageTextId);
  // Starts as null, so if the control gives no interface the records are still shown, without
  // pictures.
  W::IRichEditOle* ole = nullptr;
  W::SendMessage(text, W::EM_GETOLEINTERFACE, 0, W::PtrToLParam(&ole));

  if (skinned_) {
    // A zero wParam tells the control to use the colour in lParam, here 0 for black, instead of
    // the system colour.
    W::SendMessage(text, W::EM_SETBKGNDCOLOR, 0, 0);
    W::CHARFORMAT2W format;
    // The default format is read first, so the fields written back below keep the control's values
    // where they are not changed.
    W::SendMessage(text, W::EM_GETCHARFORMAT, W::SCF_DEFAULT, W::PtrToLParam(&format));
    format.dwMask = W::CFM_SIZE | W::CFM_COLOR | W::CFM_BOLD;
    // With the automatic colour left on, the control would ignore crTextColor.
    format.dwEffects &= ~W::CFE_AUTOCOLOR;
    format.crTextColor = kSkinTextColour;
    W::SendMessage(text, W::EM_SETCHARFORMAT, W::SCF_DEFAULT, W::PtrToLParam(&format));
    SetSelectionColour(text, kSkinHeadingColour);
    // The skinned dialog shows its heading as the first line of the rich text, and the static
    // control that carried it is hidden at the end.
    const std::u16string shown = W::GetDialogItemText(dialog, kMessageHeadingId);
    InsertText(text, CutUtf16(shown, kSkinHeadingRoom) + u"\n");
    // Drops any selection, so the colour set next applies to what follows and does not recolour
    // the heading.
    W::SendMessage(text, W::EM_SETSEL, -1, -1);
    // The records below the heading line are in the text colour again.
    SetSelectionColour(text, kSkinTextColour);
  }

  for (const InstallerStatus& record : statuses_) {
    const W::HBITMAP picture = GetSeverityBitmap(record.GetSeverity());
    // A record without text adds neither a picture nor an empty line.
    if (record.GetMessage().empty()) continue;
    if (picture && ole) InsertRichEditBitmap(ole, picture);
    // The space separates the text from the picture inserted just before it, and the line break
    // puts the next record on its own line.
    InsertText(text, u" " + Utf8ToWide(record.GetMessage()) + u"\n");
  }
  // Asking for the interface gave this code a reference, which it has to release.
  if (ole) ole->Release();

  const W::HWND first = W::GetDialogItem(dialog, kFirstButtonId);
  // The style draws the button as the default one, while DM_SETDEFID is what makes Enter press it;
  // both are needed.
  W::SendMessage(first, W::BM_SETSTYLE, W::BS_DEFPUSHBUTTON, 1);
  W::SendMessage(dialog, W::DM_SETDEFID, kFirstButtonId, 0);
  W::SetFocus(first);

  if (skinned_) {
    // Attached last, when the texts, the second button's visibility and the records are in place.
    if (SkinnedMessageDialog* skin = GetSkinnedMessageDialog()) skin->Attach(dialog, firstButton_, secondButton_);
    W::ShowWindow(W::GetDialogItem(dialog, kMessageHeadingId), W::SW_HIDE);
  }
  // Lets the dialog manager set the initial focus, which falls on the first tab stop, again the
  // first button.
  return 1;
}

intptr_t MessageDialog::DialogProc(W::HWND dialog, uint32_t message, W::WPARAM wParam, W::LPARAM lParam) {
  ApplyDialogFontAndIcons(dialog, message, wParam, lParam);
  MessageDialog* self = nullptr;
  // The object arrives with WM_INITDIALOG and is stored in the window for later messages. Messages
  // sent earlier find no object and get the default handling.
  if (message == W::WM_INITDIALOG) {
    self = W::LParamToPtr<MessageDialog>(lParam);
    W::SetWindowValue(dialog, W::DWLP_USER, static_cast<intptr_t>(lParam));
  } else {
    self = reinterpret_cast<MessageDialog*>(W::GetWindowValue(dialog, W::DWLP_USER));
  }
  if (!self) return 0;
  // Only the plain dialog can be resized. The layout's result is not used, so the switch below
  // sees each message as well.
  if (!self->skinned_) {
    AnchorLayout::HandleMessage(dialog, message, wParam, lParam, kMinimumWidth, kMinimumHeight, kAnchorUnlimited,
                                kAnchorUnlimited, kAnchors, sizeof(kAnchors) / sizeof(kAnchors[0]));
  }
  switch (message) {
    case W::WM_INITDIALOG:
      return self->OnInitDialog(dialog);
    case W::WM_COMMAND: {
      const uint32_t id = static_cast<uint32_t>(wParam & 0xFFFF);
      const uint32_t code = static_cast<uint32_t>((wParam >> 16) & 0xFFFF);
      // Tested before the notification code, so that Escape counts too. It gives the same answer
      // as the close box: the second button if there is one, otherwise the first.
      if (id == static_cast<uint32_t>(W::IDCANCEL)) {
        self->End(dialog, self->secondButton_.empty() ? 1 : 2);
        return 1;
      }
      if (code == W::BN_CLICKED && id == kFirstButtonId) {
        self->End(dialog, 1);
        return 1;
      }
      if (code == W::BN_CLICKED && id == kSecondButtonId) {
        self->End(dialog, 2);
        return 1;
      }
      return 0;
    }
    case W::WM_CLOSE:
      self->End(dialog, self->secondButton_.empty() ? 1 : 2);
      return 1;
    case W::WM_DESTROY: {
      {
        // Cleared as the window goes away, so Close no longer posts to its handle. A Close between
        // this point and the end of Show just sets closeAsked_.
        Corvane::ScopedLock hold(self->lock_);
        self->window_ = W::HWND{};
      }
      if (self->skinned_) {
        // The counterpart of Attach, with the same skinned_ value that was used when the dialog
        // opened.
        if (SkinnedMessageDialog* skin = GetSkinnedMessageDialog()) skin->Detach(dialog);
      }
      return 0;
    }
    default:
      return 0;
  }
}
