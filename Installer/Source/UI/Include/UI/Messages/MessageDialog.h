#pragma once
// The message dialog: the status records the engine has to show (an error,
// the warnings at the end of an install, the result with an offer to
// repair), each with its severity picture, and one or two buttons. It runs
// modally, without an owner, on the thread that asks (often the install
// thread). With option `errors` the records go to the message log instead,
// and in hidden processing mode to the controlling process.
//
//   int answer = MessageDialog::Run(statuses, "Sorry, a problem occurred:", "{OK}", "{RepairButton}", 1);
//
// Each call shows its own dialog record (texts, list, window). One slot
// names the record shown now: a second caller closes that dialog first (it
// answers as its close box would) and then shows its own, and a caller
// clears the slot only while it still names its own record, so two threads
// never overwrite each other's texts or flags.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Sys/Mutex.h"
#include "Engine/InstallerStatus.h"
#include "Platform/Window/Types.h"

// Dialog templates and controls.
inline constexpr int32_t kMessageDialogId = 106;
inline constexpr int32_t kSkinnedMessageDialogId = 108;
inline constexpr int32_t kFirstButtonId = 1004;
inline constexpr int32_t kSecondButtonId = 1005;
inline constexpr int32_t kMessageHeadingId = 1026;
inline constexpr int32_t kMessageTextId = 1032;
inline constexpr int32_t kSkinScrollBarPlaceId = 1100;

// Severity pictures: message (and every severity below WARNING), warning,
// error; the skinned set is drawn for the black background.
inline constexpr int32_t kMessageBitmapId = 120;
inline constexpr int32_t kWarningBitmapId = 121;
inline constexpr int32_t kErrorBitmapId = 122;
inline constexpr int32_t kSkinnedMessageBitmapId = 170;
inline constexpr int32_t kSkinnedWarningBitmapId = 171;
inline constexpr int32_t kSkinnedErrorBitmapId = 172;

// The skinned look of the message dialog (dialog 108), which the skin part
// implements and registers; tests register a recording one. Called on the
// dialog's thread.
class SkinnedMessageDialog {
 public:
  virtual ~SkinnedMessageDialog() = default;
  // WM_INITDIALOG, once the texts are in: take the window over. The button
  // texts choose the buttons' pictures.
  virtual void Attach(Platform::Window::HWND dialog, std::u16string_view firstButton,
                      std::u16string_view secondButton) = 0;
  // WM_DESTROY.
  virtual void Detach(Platform::Window::HWND dialog) = 0;
};
// Null removes it. The object must outlive its use.
void RegisterSkinnedMessageDialog(SkinnedMessageDialog* skin);
SkinnedMessageDialog* GetSkinnedMessageDialog();

class MessageDialog {
 public:
  MessageDialog() = default;
  MessageDialog(const MessageDialog&) = delete;
  MessageDialog& operator=(const MessageDialog&) = delete;

  // What the engine calls, from any thread: the message log with option
  // `errors` (the default answer comes back), nothing for a lone CANCEL
  // without a message and without a second button (1), otherwise the open
  // dialog is closed and ShowStatusDialog runs. 1 or 2.
  static int Run(const std::vector<InstallerStatus>& statuses, std::string_view heading, std::string_view firstButton,
                 std::string_view secondButton, uint32_t defaultAnswer);

  // Stores the texts (UTF-16; no second text: one button) and the list, then
  // runs dialog 108 when the skin archive is open, else 106, modally on the
  // calling thread without an owner. 1 or 2 (1 when no dialog could be made).
  int Show(Platform::Window::HINSTANCE instance, std::string_view heading, const std::vector<InstallerStatus>& statuses,
           std::string_view firstButton, std::string_view secondButton);
  // Posts WM_CLOSE to the dialog while it is open; asked before the dialog
  // has its window, it closes as soon as it gets one; after its end, nothing.
  void Close();
  // The dialog's window while it is open.
  Platform::Window::HWND GetWindow() const;
  bool IsSkinned() const { return skinned_; }

  static intptr_t DialogProc(Platform::Window::HWND dialog, uint32_t message, Platform::Window::WPARAM wParam,
                             Platform::Window::LPARAM lParam);

 private:
  intptr_t OnInitDialog(Platform::Window::HWND dialog);
  void End(Platform::Window::HWND dialog, intptr_t result);

  std::u16string firstButton_;
  std::u16string secondButton_;
  std::u16string heading_;
  std::vector<InstallerStatus> statuses_;
  bool skinned_ = false;

  mutable Corvane::Mutex lock_;  // window_, closeAsked_, ended_
  Platform::Window::HWND window_;
  bool closeAsked_ = false;
  bool ended_ = false;
};

// The hidden-mode report or the dialog. In hidden processing mode: the
// heading, "||", each non-empty message with "\n"; kind 3 when a stop was
// requested, else 1 when a record with a message is an ERROR or CANCEL,
// else 2; repair when the second text is the localized "{RepairButton}";
// sent over the hidden-mode link (when connected), answer 1.
int ShowStatusDialog(const std::vector<InstallerStatus>& statuses, std::string_view heading,
                     std::string_view firstButton, std::string_view secondButton);

// Closes the dialog shown now, if any (any thread).
void CloseOpenMessageDialog();
// Whether a dialog is shown now.
bool IsMessageDialogOpen();

// ---- Message log ------------------------------------------------------------------

// Appends one block to the message log (the file is made when it is
// missing): an empty line, "====  Message Log <local time>  ====", one
// "<severity>: <message>" line per record, and "CLICKED: <button>" with the
// first text for a default answer of 1, else the second. False when the file
// can be neither opened nor made (nothing is written).
bool WriteMessageLog(std::string_view path, const std::vector<InstallerStatus>& statuses, std::string_view firstButton,
                     std::string_view secondButton, uint32_t defaultAnswer);
// "Thu Dec 17 02:40:37 2026": English names, the day right-aligned in two.
std::string FormatMessageLogTime(const std::tm& local);
// The wall clock of the log's header; null restores the system clock.
void SetMessageLogClock(std::function<std::time_t()> clock);

// ---- Severity pictures --------------------------------------------------------------

// The picture of a severity from the process-wide cache: ERROR, WARNING,
// everything else; each slot loaded once (under a lock) from the skinned set
// when the skin archive is open at that time. None when it cannot be loaded.
// The cache owns the bitmaps.
Platform::Window::HBITMAP GetSeverityBitmap(int32_t severity);
// Deletes the cached bitmaps; the next call loads again (tests, exit).
void ResetSeverityBitmaps();
// The resource tables' dialogs 106 and 108 and pictures 120-122, 170-172
// (registered once; every entry point above calls it).
void RegisterMessageResources();
