/*
 * Carries progress window requests from the calling thread to the UI thread. A request with text
 * copies it to the heap, because the caller's view may be gone when the handler runs, and passes
 * the copy through RunOnUiThread to a static handler. The handler calls the progress window
 * service and frees the copy; if the hand-over fails, the sender frees it, so one side owns it at
 * a time. Message prompts skip this route and go straight to the prompt service. The functions at
 * the end turn byte counts and a rate into transfer text.
 */
#include "UI/Notifier/UiNotifier.h"

#include <cstdio>
#include <cstring>

#include "Corvane/Sys/Event.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/TextUtil.h"
#include "UI/Main/InstallerWindow.h"
#include "UI/Main/ProgressWindowService.h"
#include "UI/Main/PromptService.h"

namespace {

// The caller owns the result and must release it with delete[]. The handlers read it as a C
// string, so a NUL inside the text would cut it there. An empty view skips the memcpy, as its
// data() may be null, and still gives a valid "".
char* CopyText(std::string_view text) {
  char* copy = new char[text.size() + 1];
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Used by the sender after a failed hand-over and by the handler when it is done, never by both
// for one update.
void Free(ProgressUpdate* update) {
  delete[] update->caption;
  delete update;
}

void Free(StatusTextUpdate* update) {
  delete[] update->text;
  delete[] update->format;
  delete update;
}

constexpr uint64_t kKilo = uint64_t{1} << 10;
constexpr uint64_t kMega = uint64_t{1} << 20;
constexpr uint64_t kGiga = uint64_t{1} << 30;

// One size of the transfer text; the total carries " / " before and " - "
// after it.
void AppendSize(std::string& out, uint64_t bytes, bool total) {
  char buffer[64];
  const double value = static_cast<double>(bytes);
  // The limits are strict, so a value exactly on one takes the smaller unit: 1024 bytes print as
  // "1024 B", 1536 as "1.5 KB", and exactly 1 GB as "1024 MB".
  if (bytes > kGiga) {
    std::snprintf(buffer, sizeof buffer, total ? " / %0.1f GB - " : "%0.1f GB", value / static_cast<double>(kGiga));
  } else if (bytes > 100 * kMega) {
    std::snprintf(buffer, sizeof buffer, total ? " / %3.0f MB - " : "%3.0f MB", value / static_cast<double>(kMega));
  } else if (bytes > kMega) {
    std::snprintf(buffer, sizeof buffer, total ? " / %3.1f MB - " : "%3.1f MB", value / static_cast<double>(kMega));
  } else if (bytes > 100 * kKilo) {
    std::snprintf(buffer, sizeof buffer, total ? " / %3.0f KB - " : "%3.0f KB", value / static_cast<double>(kKilo));
  } else if (bytes > kKilo) {
    std::snprintf(buffer, sizeof buffer, total ? " / %3.1f KB - " : "%3.1f KB", value / static_cast<double>(kKilo));
  } else {
    std::snprintf(buffer, sizeof buffer, total ? " / %lld B - " : "%lld B", static_cast<long long>(bytes));
  }
  out += buffer;
}

}  // namespace

void UiNotifier::ShowProgressWindow(std::string_view page) {
  char* copy = CopyText(page);
  // True means that OnShowProgressWindow now owns the copy; touching it here after that would race
  // with the UI thread.
  if (!InstallerWindow::RunOnUiThread(&OnShowProgressWindow, copy, true)) delete[] copy;
}

void UiNotifier::CloseProgressWindow() { InstallerWindow::RunOnUiThread(&OnCloseProgressWindow, nullptr, true); }

void UiNotifier::DisableCancel() { InstallerWindow::RunOnUiThread(&OnDisableCancel, nullptr, false); }

void UiNotifier::SetProgress(float fraction, float second, std::string_view caption) {
  auto* update = new ProgressUpdate{CopyText(caption), fraction, second};
  if (!InstallerWindow::RunOnUiThread(&OnSetProgress, update, false)) Free(update);
}

void UiNotifier::SetStatusText(std::string_view text, std::string_view format, uint8_t flag) {
  auto* update = new StatusTextUpdate{flag, CopyText(text), CopyText(format)};
  if (!InstallerWindow::RunOnUiThread(&OnSetStatusText, update, false)) Free(update);
}

// Blocks the caller until OK is pressed or the window signals in its place. The click is handled
// on the UI thread, so a wait made there would hold up its own release.
void UiNotifier::WaitForOk() {
  // The event lives on this stack: the wait below outlasts every use the
  // progress window makes of it.
  Corvane::Event ok;
  if (!Corvane::Event::Create(ok)) return;
  // Waits only when the handler was accepted, since otherwise nothing would ever signal the event.
  if (InstallerWindow::RunOnUiThread(&OnWaitForOk, &ok, false)) Corvane::Event::Wait(ok);
  Corvane::Event::Close(ok);
}

int UiNotifier::ShowMessage(const std::vector<InstallerStatus>& statuses, std::string_view title,
                            std::string_view firstButton, std::string_view secondButton, uint32_t value1,
                            uint32_t value2) {
  return GetPromptService().ShowMessage(statuses, title, firstButton, secondButton, value1, value2);
}

int UiNotifier::ShowStatus(const InstallerStatus& status, std::string_view title, std::string_view firstButton,
                           std::string_view secondButton, uint32_t value1, uint32_t value2) {
  return GetPromptService().ShowStatus(status, title, firstButton, secondButton, value1, value2);
}

void UiNotifier::OnShowProgressWindow(void* pageCopy) {
  char* page = static_cast<char*>(pageCopy);
  GetProgressWindowService().Show(page ? page : "");
  delete[] page;
}

void UiNotifier::OnCloseProgressWindow(void*) { GetProgressWindowService().Close(); }

void UiNotifier::OnDisableCancel(void*) { GetProgressWindowService().EnableCancel(false); }

void UiNotifier::OnWaitForOk(void* okEvent) {
  GetProgressWindowService().WaitForOk(static_cast<Corvane::Event*>(okEvent));
}

void UiNotifier::OnSetProgress(void* progressUpdate) {
  auto* update = static_cast<ProgressUpdate*>(progressUpdate);
  // The comparison is false for NaN as for 0 and below.
  if (update->fraction > 0) UpdateProgressBar(update->fraction, GetProgressCaption());
  Free(update);
}

void UiNotifier::OnSetStatusText(void* statusTextUpdate) {
  auto* update = static_cast<StatusTextUpdate*>(statusTextUpdate);
  // CopyText turns an empty format into "", so the first character can be read in either case.
  if (update->format[0] == '\0') {
    UpdateProgressStatus(update->text);
  } else {
    // The format comes from the script: the checked formatter prints any
    // conversion other than the one text argument as written.
    UpdateProgressStatus(LocalizedText(update->format, std::string_view(update->text)));
  }
  Free(update);
}

void UpdateProgressStatus(std::string_view text) { GetProgressWindowService().SetStatusText(Utf8ToWide(text)); }

void UpdateProgressBar(float fraction, std::string_view caption) {
  const std::string copy(caption);
  GetProgressWindowService().SetProgress(fraction, copy);
}

// Returns by value; in OnSetProgress the temporary lives until UpdateProgressBar returns, which
// keeps the view made from it valid.
std::string GetProgressCaption() { return InstallerState::Instance().GetProgressCaption(); }

// The second amount counts as done and as part of the total. With first 3 MB, second 1 MB, third 1
// MB and a rate of 524288, the result is "2.0 MB / 4.0 MB - 512.0 KB/s".
std::string FormatTransferText(uint64_t first, uint64_t second, uint64_t third, uint32_t rate) {
  const uint64_t total = first + second;
  const uint64_t done = third + second;
  std::string text;
  AppendSize(text, done, false);
  AppendSize(text, total, true);
  char buffer[32];
  if (rate > kMega) {
    std::snprintf(buffer, sizeof buffer, "%3.1f MB/s", static_cast<double>(rate) / static_cast<double>(kMega));
  } else if (rate > kKilo) {
    std::snprintf(buffer, sizeof buffer, "%3.1f KB/s", static_cast<double>(rate) / static_cast<double>(kKilo));
  } else {
    std::snprintf(buffer, sizeof buffer, "%u B/s", rate);
  }
  text += buffer;
  return text;
}

void FormatTransferProgress(uint64_t first, uint64_t second, uint64_t third, uint32_t rate) {
  const uint64_t total = first + second;
  const uint64_t done = third + second;
  // A total of zero gives 0 instead of the NaN of 0/0. The division is done in double and only the
  // quotient is narrowed to float.
  const float fraction = total ? static_cast<float>(static_cast<double>(done) / static_cast<double>(total)) : 0.0f;
  UiNotifier::SetProgress(-1.0f, fraction, FormatTransferText(first, second, third, rate));
}
