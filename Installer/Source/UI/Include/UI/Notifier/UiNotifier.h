#pragma once
// The engine's calls into the progress window, from any thread. Each call
// has a worker half, which copies its arguments into a heap record and hands
// the record with the UI half to the UI thread (InstallerWindow::
// RunOnUiThread), and a UI half, which acts on the progress window and frees
// the record. ShowProgressWindow and CloseProgressWindow are sent (the window
// exists, or is gone, when they return); DisableCancel, SetProgress and
// SetStatusText are posted, so updates from one thread take effect in the
// order they were made; WaitForOk is posted and then waits for OK.
//
//   UiNotifier::SetStatusText(fileName, "{Installing%s}", 0);
//   UiNotifier::SetProgress(0.25f, 0.0f, "");
//
// A record whose hand-over the main window refuses (no main window yet, or
// its thread is gone) is freed by the worker half, and WaitForOk then
// returns at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/InstallerStatus.h"

// The record of SetProgress. The caption and the second value travel with it
// but are never shown: the title's caption is the installer state's.
struct ProgressUpdate {
  char* caption = nullptr;  // heap copy, UTF-8
  float fraction = 0;
  float second = 0;
};

// The record of SetStatusText.
struct StatusTextUpdate {
  uint8_t flag = 0;        // the caller's; not read by the UI half
  char* text = nullptr;    // heap copy, UTF-8
  char* format = nullptr;  // heap copy, UTF-8, possibly empty
};

class UiNotifier {
 public:
  // --- Worker halves (any thread but WaitForOk's: never the UI thread) ----------
  // Sent: shows the progress window with the page.
  static void ShowProgressWindow(std::string_view page);
  // Sent.
  static void CloseProgressWindow();
  // Posted: greys out the Cancel button.
  static void DisableCancel();
  // Posted: the bar moves only for a fraction above 0 (so 0, negative values
  // and NaN change nothing).
  static void SetProgress(float fraction, float second, std::string_view caption);
  // Posted: an empty format shows the text as it is; otherwise the format
  // (a localization key such as "{Installing%s}") is localized and filled
  // with the text as its one argument.
  static void SetStatusText(std::string_view text, std::string_view format, uint8_t flag);
  // Posted, then blocks until OK is pressed (at once in hidden processing
  // mode, or when the UI thread cannot be reached).
  static void WaitForOk();

  // The message dialog (any thread; see PromptService).
  static int ShowMessage(const std::vector<InstallerStatus>& statuses, std::string_view title,
                         std::string_view firstButton, std::string_view secondButton, uint32_t value1 = 0,
                         uint32_t value2 = 0);
  static int ShowStatus(const InstallerStatus& status, std::string_view title, std::string_view firstButton,
                        std::string_view secondButton, uint32_t value1 = 0, uint32_t value2 = 0);

  // --- UI halves (UI thread; each frees what its worker half allocated) ----------
  static void OnShowProgressWindow(void* pageCopy);
  static void OnCloseProgressWindow(void* unused);
  static void OnDisableCancel(void* unused);
  static void OnWaitForOk(void* okEvent);
  static void OnSetProgress(void* progressUpdate);
  static void OnSetStatusText(void* statusTextUpdate);
};

// For engine code on the UI thread as well as the UI halves: the status line
// (UTF-8, shown as UTF-16) and the bar with a caption.
void UpdateProgressStatus(std::string_view text);
void UpdateProgressBar(float fraction, std::string_view caption);

// The caption the progress window's title shows after the product title: the
// installer state's progress caption (patch planning sets the version text
// of the patch it plans); empty by default.
std::string GetProgressCaption();

// The streaming layer's transfer figures: total T = first + second, done
// D = third + second. The text is D, then " / " T " - ", then the rate, each
// in B, KB, MB or GB by size.
std::string FormatTransferText(uint64_t first, uint64_t second, uint64_t third, uint32_t rate);
// The progress hook of streaming: SetProgress with fraction -1 (so nothing of
// it reaches the window), D / T as the second value and the text as the
// caption.
void FormatTransferProgress(uint64_t first, uint64_t second, uint64_t third, uint32_t rate);
