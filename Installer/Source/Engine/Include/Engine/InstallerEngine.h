#pragma once
// The one engine object: it owns the operation list and carries the flags
// that the user interface, the phase loops, the installer jobs and the
// hidden-mode link test (stop requested, install running, install
// succeeded, finishing, message dialog open). The flags are written by one
// thread and read by others, so they are atomics.
//
//   InstallerEngine& engine = InstallerEngine::Instance();
//   if (engine.IsStopRequested()) return LocalizedCancel("{InstallCanceled}");
//   InstallerStatus status = engine.WaitForJobs(false);

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Engine/OperationList.h"

// The link to a controlling process in hidden processing mode.
class HiddenModeLink {
 public:
  virtual ~HiddenModeLink() = default;
  virtual void SendProgress(uint32_t value, uint32_t scale) = 0;
  virtual void SendStatusText(std::string_view text) = 0;
  // A message for the controlling process to show: the text with its kind
  // (1 error, 2 other, 3 stopped) and whether the second button offered a
  // repair. Links that know no kinds send the text alone.
  virtual void SendStatusMessage(std::string_view text, uint32_t kind, bool repair) {
    (void)kind;
    (void)repair;
    SendStatusText(text);
  }
  // The end of a successful install; true when the controlling process
  // acknowledged it.
  virtual bool SendFinished() { return false; }
};

class InstallerEngine {
 public:
  static InstallerEngine& Instance();

  InstallerEngine();
  ~InstallerEngine();
  InstallerEngine(const InstallerEngine&) = delete;
  InstallerEngine& operator=(const InstallerEngine&) = delete;

  OperationList& GetOperationList() { return operations_; }

  // Unless finishing: greys out the progress window's Cancel button
  // (asynchronous) and sets stop requested.
  void RequestStop();
  bool IsStopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
  // Sets or clears the flag alone (a completed non-destructive install, the
  // pass reset).
  void SetStopRequested(bool on) { stopRequested_.store(on, std::memory_order_release); }

  // Set for the lifetime of the install thread.
  bool IsInstalling() const { return installRunning_.load(std::memory_order_acquire); }
  void SetInstalling(bool on) { installRunning_.store(on, std::memory_order_release); }
  // From the end of Execute to the end of Postflight: stops are ignored.
  bool IsFinishing() const { return finishing_.load(std::memory_order_acquire); }
  void SetFinishing(bool on) { finishing_.store(on, std::memory_order_release); }
  bool IsMessageDialogOpen() const { return messageDialogOpen_.load(std::memory_order_acquire); }
  void SetMessageDialogOpen(bool on) { messageDialogOpen_.store(on, std::memory_order_release); }
  bool GetInstallSucceeded() const { return installSucceeded_.load(std::memory_order_acquire); }
  void SetInstallSucceeded(bool on) { installSucceeded_.store(on, std::memory_order_release); }
  // The pass reset: stop requested, message dialog open and install
  // succeeded cleared.
  void ClearPassFlags();

  // The patch notes page of the progress window; empty when there is none.
  const std::string& GetNotesPage() const { return notesPage_; }
  void SetNotesPage(std::string_view path) { notesPage_ = path; }

  // The hidden-mode link, owned; reports go to it while it is connected.
  void SetHiddenModeLink(std::unique_ptr<HiddenModeLink> link);
  HiddenModeLink* GetHiddenModeLink() const { return hiddenLink_.get(); }
  void SetHiddenLinkConnected(bool on) { hiddenLinkConnected_.store(on, std::memory_order_release); }
  bool IsHiddenLinkConnected() const { return hiddenLinkConnected_.load(std::memory_order_acquire); }
  // Nothing while no link is connected.
  void ReportProgress(uint32_t done, uint32_t total);
  void ReportStatusText(std::string_view text);

  // --- The program's install run (on the UI thread unless said otherwise) ----------
  // Unless finishing: closes the main window (the controlling process asked,
  // or its link was lost).
  void CloseOnLinkLoss();
  // The number "Logging" of the user's downloader settings, read once.
  uint32_t GetLoggingFlags();
  // Connects the link to the controlling process when hidden; true when
  // not hidden or when the hello was answered.
  bool ConnectHiddenLink(bool hidden, uint16_t port);
  // Reads and checks the install script, runs the conflict check and starts
  // the install thread; every failure ends in OnInstallComplete.
  void StartInstall(std::string_view conditions);
  // The install script into the operation list, Validate and the disk space
  // phase.
  InstallerStatus LoadScript();
  // After an install or a failed start: the undo of a failure, the restart
  // offer, the shell notice, the finished message, the main window closed.
  void OnInstallComplete();
  // The install thread's phases with their progress ranges; true when the
  // install succeeded.
  bool Install(std::vector<InstallerStatus>& list);
  // Everything a pass leaves behind.
  void ResetPass();

  // The drain loop over the installer state's job controller, stopping for
  // this engine's stop flag.
  InstallerStatus WaitForJobs(bool untilBacklogLow);
  // Cancels the jobs, waits for them and empties the status queue.
  void CancelJobs();

  // Whether streaming runs (a stop then reads "{InstallationHalted}"); the
  // streaming service by default, replaceable for tests.
  bool IsStreamingActive() const;
  void SetStreamingQuery(std::function<bool()> query);

 private:
  OperationList operations_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> messageDialogOpen_{false};
  std::atomic<bool> installRunning_{false};
  std::string notesPage_;
  std::atomic<bool> installSucceeded_{false};
  std::atomic<bool> finishing_{false};
  std::unique_ptr<HiddenModeLink> hiddenLink_;
  std::atomic<bool> hiddenLinkConnected_{false};
  std::function<bool()> streamingQuery_;
  std::atomic<uint32_t> loggingFlags_{0xFFFFFFFFu};
};
