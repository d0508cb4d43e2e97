/*
 * Runs the install itself on its own thread. InstallThread opens the progress window, calls
 * Install, then reports the outcome, undoes a failed install, shows the collected messages and
 * posts OnInstallComplete to the UI thread. Install takes the operation list through preflight,
 * preload (when streaming), execute and postflight, and resolves the staged changes before
 * postflight. Its false return is what triggers the undo, and the shared status list tells the
 * user why.
 */
#include <string>
#include <vector>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Engine/CommandLine.h"
#include "Engine/InstallLocation.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerJobController.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/Program.h"
#include "Engine/ProgramServices.h"
#include "Engine/ProgressStack.h"
#include "Engine/StagedChanges.h"
#include "Engine/StartupValues.h"
#include "Engine/StringPrintf.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Engine/UiServices.h"
#include "Platform/Launch/Launch.h"
#include "Platform/Resources/VersionInfo.h"
#include "Streaming/Control/StreamingControl.h"

namespace {

// 40 MiB (40 * 1024 * 1024 bytes).
constexpr uint64_t kSpaceForCleanUp = 41943040;

void CompleteOnUiThread(void*) { InstallerEngine::Instance().OnInstallComplete(); }

std::string BuildNumberText() { return std::to_string(Platform::Resources::GetProgramVersion().build); }

void RemoveLeftovers(const std::string& folder) {
  // An empty name must not reach the deletion, where it would name no definite folder.
  if (folder.empty()) return;
  for (const char* extension : {"temp", "Temporary", "Trash"}) DeleteFilesWithExtension(folder, extension);
}

}  // namespace

// The progress ranges are a start and a width, and follow on from each other: 0.01, 0.01, 0.96,
// 0.01 and 0.01 add up to 1. Each Push needs its Pop on every way out, or later updates would land
// in the wrong range.
bool InstallerEngine::Install(std::vector<InstallerStatus>& list) {
  ProgressStack& progress = ProgressStack::Instance();
  const bool streaming = IsStreamingActive();
  UiServices& ui = GetUiServices();

  progress.Push(0.0f, 0.01f);
  const bool preflight = operations_.Preflight(list);
  progress.Pop();
  if (!preflight) return false;

  progress.Push(0.01f, 0.01f);
  if (streaming) {
    // The pause is not undone here, not even on failure: InstallThread resumes the download after
    // Install returns, whatever the result.
    GetProgramServices().PauseInstallerDataDownload();
    Corvane::Streaming::SetBandwidth(0, 1000);
    if (!operations_.Preload(list)) {
      progress.Pop();
      return false;
    }
    Corvane::Streaming::SetBackgroundActive(true, false);
    Corvane::Streaming::SetBandwidth(5000, 1000);
  }
  progress.Pop();

  progress.Push(0.02f, 0.96f);
  InstallerJobController& jobs = InstallerState::Instance().GetJobController();
  jobs.CreateWorkerPools();
  // The pools run their backlog down between the drain's pumps, which a busy
  // machine spaces far apart.
  jobs.SetThreadsTakeReadyJobs(true);
  jobs.SetBacklogLimits(50, 200);
  const bool executed = operations_.Execute(list);
  progress.Pop();
  if (!executed) return false;

  if (CommandLine::Instance().IsGiven(CommandLine::kNondestructive)) {
    // The operations have run by now, but returning false makes InstallThread undo them. The stop
    // request, with no error in the list, makes it count as stopped rather than failed, so no
    // repair is offered.
    SetStopRequested(true);
    list.push_back(InstallerStatus::Cancel(
        "Installation completed successfully in non-destructive mode. All changes have been undone."));
    return false;
  }

  ui.DisableCancel();
  // From here a lost hidden link no longer closes the window. Each exit below has to clear the
  // flag again.
  SetFinishing(true);

  progress.Push(0.98f, 0.01f);
  if (!GetStagedChanges().ResolveConflicts(list)) {
    SetFinishing(false);
    progress.Pop();
    return false;
  }
  progress.Update(0.5f);
  GetStagedChanges().WriteInstallLog();
  progress.Update(1.0f);
  progress.Pop();

  progress.Push(0.99f, 0.01f);
  if (!operations_.Postflight(list)) {
    const InstallerStatus warning = LocalizedWarning("{FilesMayBeLeftBehind} (InstallerEngine::Install)");
    list.push_back(warning);
    // Logged as well as listed; InstallThread flushes the log after the undo.
    InstallLog::Instance().AddStatus(warning);
    SetFinishing(false);
    progress.Pop();
    return false;
  }

  const std::string original = Symbols::Instance().Expand("{OriginalInstallPath}");
  // An unexpanded reference names no folder.
  if (original.find('{') == std::string::npos) RemoveLeftovers(original);
  const std::string& location = InstallerState::Instance().GetInstallLocation();
  // Compared without case, so "C:\Game" and "c:\game" are not cleaned twice.
  if (ToUpper(location) != ToUpper(original)) RemoveLeftovers(location);

  progress.Pop();
  // Comes after the Pop, so it completes the outer range and not just the last hundredth.
  progress.Update(1.0f);
  SetFinishing(false);
  return true;
}

uint32_t InstallThread(void*) {
  InstallerEngine& engine = InstallerEngine::Instance();
  UiServices& ui = GetUiServices();
  ProgramServices& services = GetProgramServices();
  const CommandLine& commandLine = CommandLine::Instance();
  const bool errorsLog = commandLine.IsGiven(CommandLine::kErrors);

  engine.SetInstalling(true);
  ui.ShowProgressWindow(engine.GetNotesPage());
  ui.SetStatusText(LocalizedText("{PreparingToInstall}"));

  // Read once, so that the reporting and the clean-up after Install match what was set up before
  // it.
  const bool streaming = engine.IsStreamingActive();
  if (streaming) {
    services.PrepareInstallReport("VOZE", InstallerProductDefs::Instance().Expand("{LocCode}"), BuildNumberText());
    services.ReportInstallStage(0, 0, 0);
  }

  std::vector<InstallerStatus> list;
  const bool succeeded = engine.Install(list);
  // OnInstallComplete reads this on the UI thread, so it is set before that call is posted.
  engine.SetInstallSucceeded(succeeded);
  // The phase loops ask for a stop after every error too; the user stopped
  // the install only when no error ended it.
  bool failedWithError = false;
  for (const InstallerStatus& status : list)
    failedWithError = failedWithError || status.GetSeverity() == InstallerStatus::kError;
  const bool stoppedByUser = engine.IsStopRequested() && !failedWithError;

  if (streaming) {
    std::string pending;
    Corvane::Streaming::DescribePendingFiles(pending);
    services.ReportInstallMessage(pending);
    // Stage 2 carries the result: 0 for success, 1 for a stop by the user, 2 for a failure.
    services.ReportInstallStage(2, succeeded ? 0 : stoppedByUser ? 1 : 2, 0);
    Corvane::Streaming::SetBackgroundActive(false, false);
    Corvane::Streaming::ClearPendingRequests();
    services.ResumeInstallerDataDownload();
  }

  // The trailing backslash is removed first: "C:\Game\" gives "C:\Game\Repair.exe", with a single
  // separator.
  const std::string repair =
      StringPrintf("%s\\Repair.exe", StripTrailingChar(InstallerState::Instance().GetInstallLocation(), '\\'));
  std::string banner;
  bool repairOffered = false;
  InstallLog& log = InstallLog::Instance();
  if (succeeded) {
    banner = LocalizedText("{InstalledWithWarnings}");
    ui.ShowTrayNotice(GetProductTitle(), LocalizedText("{InstallSuccessful}"));
    if (log.HasEntries()) log.Flush();
    ui.SetStatusText(LocalizedText("{InstallSuccessful}"));
    // Keeps the progress window with its notes page open until the user has answered; without this
    // it would close right away below.
    if (!IsHiddenMode() && !engine.GetNotesPage().empty() && !errorsLog) ui.WaitForOk();
  } else {
    // Measured before the undo, so a shortage is judged on the disk as the install left it.
    const InstallerStatus space =
        CheckDiskSpace(InstallerState::Instance().GetInstallLocation(), "{DiskIsTooFullFor%s}",
                       InstallerProductData::Instance().Expand("{DisplayProductName}"), kSpaceForCleanUp);
    if (space.GetSeverity() >= InstallerStatus::kWarning) {
      list.push_back(space);
      log.AddStatus(space);
    }
    ui.SetStatusText(streaming ? LocalizedText("{StoppingInstallation}") : LocalizedText("{CleaningUp}"));
    GetStagedChanges().UncreateAllObjects(list);
    // While streaming, the banner says stopped even when an error ended the install.
    banner = !streaming && !stoppedByUser ? LocalizedText("{InstallFailed}") : LocalizedText("{InstallStopped}");
    // Tested after the undo, so the button is offered only if Repair.exe is still there.
    if (!stoppedByUser && !errorsLog && Corvane::File::IsFile(repair.c_str())) {
      list.push_back(LocalizedMessage("{ClickRepairButton}"));
      repairOffered = true;
    }
    if (log.HasEntries()) log.Flush();
  }

  ui.CloseProgressWindow();

  if (!list.empty()) {
    std::vector<Corvane::ErrorRecord*> records;
    // Download errors are kept in the error context, not in the list. They are added only when
    // there is already something to show, so they do not open a dialog by themselves.
    if (Corvane::ErrorRecord::VisitCategory(Corvane::ErrorContext::GetChain(), Corvane::kErrorCategoryRangeDownload,
                                            records))
      for (const Corvane::ErrorRecord* record : records)
        list.push_back(InstallerStatus::Error(record->message ? record->message : ""));
    const int button =
        ui.ShowMessage(list, banner, LocalizedText("{OK}"), repairOffered ? LocalizedText("{RepairButton}") : "", 1);
    // Programs of the install never run here: the recorder stands in.
    if (repairOffered && button == 2) Platform::Launch::Start(repair, "", "");
  } else if (errorsLog) {
    ui.ShowStatus(LocalizedMessage("{InstallSuccessful}"), LocalizedText("{Installer}"), LocalizedText("{OK}"), "", 1);
  }

  // Cleared before the completion is posted, so a new start that follows it is not turned away.
  engine.SetInstalling(false);
  ui.RunOnUiThread(&CompleteOnUiThread, nullptr, false);
  return 0;
}
