#pragma once
// What the engine, the install operations and patch planning ask of the
// user interface: the main window and its message loop, calls handed to the
// UI thread, the progress window, the message dialog, the insert-disc,
// restart and tray prompts, and the skin archive.
//
// The user interface registers its implementation at start
// (RegisterUiServices); tests register recording ones. With none
// registered, notifications are dropped, RequestMedia answers "" (the user
// cancelled), dialogs answer their first button, routines for the UI thread
// run at once on the calling thread, and nothing waits.
//
//   int button = GetUiServices().ShowStatus(status, title, "{OK}", "", 0, 0);
//
// Texts are UTF-8. Unless a call says otherwise it may come from any
// thread; the implementation hands the work to the UI thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Engine/StringPrintf.h"
#include "Engine/TextUtil.h"

namespace Corvane {
class Event;
}

// A window of the window layer (its 32-bit handle value; 0 for none).
using UiWindow = uint32_t;
// A routine run on the UI thread with its argument.
using UiRoutine = void (*)(void* argument);

class UiServices {
 public:
  virtual ~UiServices() = default;

  // --- Dialog set-up (dialog procedures, on the UI thread) -----------------
  // First call of every dialog procedure; acts on WM_INITDIALOG only: the
  // Korean dialog font on Windows 9x, then the installer's big and small
  // icons.
  virtual void ApplyDialogFontAndIcons(UiWindow dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);
  // Centres the window (no resize) on the reference, or on the desktop work
  // area when the reference is 0 or minimised.
  virtual void CenterWindow(UiWindow window, UiWindow reference);

  // --- Main window -----------------------------------------------------------
  // Creates the main window once; false when it cannot.
  virtual bool CreateMainWindow();
  // Runs until WM_QUIT, offering each message to the modeless dialogs first.
  virtual void RunMessageLoop();
  // Posts (wait false) or sends (wait true) the routine to the UI thread.
  // False when the UI thread cannot be reached: the routine did not run and
  // what the argument holds is still the caller's.
  virtual bool RunOnUiThread(UiRoutine routine, void* argument, bool wait);
  // Posts WM_CLOSE to the main window (the end of an install, of the in-place
  // patch worker, or of the link to a controlling process).
  virtual void CloseMainWindow();
  // The main window; 0 before it is created.
  virtual UiWindow GetMainWindow();
  // Yes/No box titled "{Win32_RestartRequired}"; Yes restarts Windows.
  virtual void PromptForRestart(std::string_view text);
  // From a worker thread: the insert-disc prompt for the disc with that
  // volume label holding the file; the root of the drive where it was
  // found, "" when the user cancelled.
  virtual std::string RequestMedia(std::string_view volumeLabel, std::string_view fileName,
                                   std::string_view promptTitle);
  // A balloon notice, shown only while the installer is not in front.
  virtual void ShowTrayNotice(std::string_view title, std::string_view text);
  // The format of LocalizedTextW expanded through the UI's own table.
  virtual std::string ExpandUiText(std::string_view format);
  // The progress window while it is open, else the main window: the parent
  // of prompts such as the DirectX one.
  virtual UiWindow GetDialogParent();
  virtual uintptr_t GetProgramInstance();

  // --- Progress window and message dialog, on the UI thread ----------------
  // toggle: hide a visible window, show a hidden one (the controlling
  // process asks); without: bring it up.
  virtual void ActivateProgressWindow(bool toggle = false);
  virtual void ShowProgressPage(std::string_view page);
  // Turns the button into OK; the event is signalled when it is pressed.
  virtual void WaitForOkWithEvent(Corvane::Event& pressed);
  virtual void CloseProgressPage();
  virtual void EnableCancel(bool enable);
  virtual void CloseMessageDialog();

  // --- Skin archive ----------------------------------------------------------
  virtual void SetSkinArchiveName(std::string_view name);
  // Opens it once, inside the parent archive under the folder, or from disk
  // when the parent is 0; true when it is open.
  virtual bool OpenSkinArchive(uint32_t parentArchive, std::string_view folder);

  // --- Streaming figures for the progress window ----------------------------
  virtual void OnStreamingProgress(uint64_t requested, uint64_t present, uint64_t received, uint32_t throughput);

  // --- Notifications from any thread -----------------------------------------
  // Synchronous.
  virtual void CloseProgressWindow();
  // Asynchronous: greys out the progress window's Cancel button.
  virtual void DisableCancel();
  // Asynchronous: progress bar and percentage title; the caption (may be
  // empty) joins the window title. In hidden mode also sent to the
  // controlling process.
  virtual void SetProgress(float fraction, float second, std::string_view caption);
  // Asynchronous: the status line. A format such as "{Installing%s}" is
  // localized and filled with the text first; an empty text clears the line.
  virtual void SetStatusText(std::string_view text, std::string_view format = {}, uint32_t flag = 0);
  // The message dialog (an open one is closed first); every message is
  // appended to the message log named by option `errors`. A list holding
  // only one CANCEL with an empty message is not shown. secondButton empty:
  // one button. Blocks until the dialog closes; the pressed button, 1 for
  // the first and 2 for the second.
  virtual int ShowMessage(const std::vector<InstallerStatus>& statuses, std::string_view title,
                          std::string_view firstButton, std::string_view secondButton, uint32_t value1 = 0,
                          uint32_t value2 = 0);
  // Synchronous: shows the progress window with that page.
  virtual void ShowProgressWindow(std::string_view page);
  // ShowMessage with one record.
  virtual int ShowStatus(const InstallerStatus& status, std::string_view title, std::string_view firstButton,
                         std::string_view secondButton, uint32_t value1 = 0, uint32_t value2 = 0);
  // Turns the button into OK and blocks until it is pressed (at once in
  // hidden mode).
  virtual void WaitForOk();
};

// Null restores the built-in answers. The object must outlive its use.
void RegisterUiServices(UiServices* services);
UiServices& GetUiServices();

// The format expanded through the UI's table and formatted, as UTF-16 (at
// most 4095 units): the texts of prompts drawn by wide window calls.
template <class... Args>
std::u16string LocalizedTextW(std::string_view format, const Args&... args) {
  return Utf8ToWide(StringPrintf(GetUiServices().ExpandUiText(format), args...));
}
