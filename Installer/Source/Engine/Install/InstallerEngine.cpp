/*
 * Keeps the state of an install pass as flags and hands the real work on: job waits and cancels go
 * to the controller held by InstallerState, progress and status text go to an optional hidden-mode
 * link. A stop is just a flag, which WaitForJobs polls while it waits.
 */
#include "Engine/InstallerEngine.h"

#include "Engine/InstallerState.h"
#include "Engine/UiServices.h"
#include "Streaming/Control/StreamingControl.h"

InstallerEngine& InstallerEngine::Instance() {
  // Never destroyed: the install thread and worker threads may outlive
  // static destruction at exit.
  static InstallerEngine* engine = new InstallerEngine;
  return *engine;
}

InstallerEngine::InstallerEngine() = default;
InstallerEngine::~InstallerEngine() = default;

void InstallerEngine::RequestStop() {
  // A stop that comes once finishing has begun is dropped, and the cancel control is left as it
  // is.
  if (IsFinishing()) return;
  GetUiServices().DisableCancel();
  SetStopRequested(true);
}

void InstallerEngine::ClearPassFlags() {
  SetStopRequested(false);
  SetMessageDialogOpen(false);
  SetInstallSucceeded(false);
}

void InstallerEngine::SetHiddenModeLink(std::unique_ptr<HiddenModeLink> link) {
  // Cleared before the swap, so nothing is sent over the new link until it is marked connected.
  SetHiddenLinkConnected(false);
  hiddenLink_ = std::move(link);
}

void InstallerEngine::ReportProgress(uint32_t done, uint32_t total) {
  if (hiddenLink_ && IsHiddenLinkConnected()) hiddenLink_->SendProgress(done, total);
}

void InstallerEngine::ReportStatusText(std::string_view text) {
  if (hiddenLink_ && IsHiddenLinkConnected()) hiddenLink_->SendStatusText(text);
}

InstallerStatus InstallerEngine::WaitForJobs(bool untilBacklogLow) {
  return InstallerState::Instance().GetJobController().WaitForJobs(untilBacklogLow,
                                                                   [this] { return IsStopRequested(); });
}

void InstallerEngine::CancelJobs() { InstallerState::Instance().GetJobController().CancelJobs(); }

bool InstallerEngine::IsStreamingActive() const {
  return streamingQuery_ ? streamingQuery_() : Corvane::Streaming::IsInitialized();
}

void InstallerEngine::SetStreamingQuery(std::function<bool()> query) { streamingQuery_ = std::move(query); }
