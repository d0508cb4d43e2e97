/*
 * Takes an install from the request to the start of its thread, and finishes it on the way back.
 * StartInstall sets the run-time conditions, loads the script, checks for conflicts, stages the
 * objects, prepares the patch notes and then starts InstallThread. Once the conditions are set,
 * each way out leads to OnInstallComplete: directly when the start ends early, or posted by
 * InstallThread when it is done. OnInstallComplete undoes a failed install, handles the restart
 * prompt and resets the state for another pass. The installing flag keeps a second start out while
 * one is running.
 */
#include <string>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/DataArchiveSearch.h"
#include "Engine/FileListParser.h"
#include "Engine/HiddenModeClient.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallMedia.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/Program.h"
#include "Engine/ProgramServices.h"
#include "Engine/StagedChanges.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Engine/SystemServices.h"
#include "Engine/TQXArchive.h"
#include "Engine/TextUtil.h"
#include "Engine/UiServices.h"
#include "Platform/Launch/Launch.h"

namespace {

bool HasError(const std::vector<InstallerStatus>& list) {
  for (const InstallerStatus& status : list)
    if (status.GetSeverity() == InstallerStatus::kError) return true;
  return false;
}

// The open flags of an installer data archive: the one appended to the
// program file is found by its last header.
uint32_t DataArchiveFlags(uint32_t kind) {
  // A kind with a location of its own is a separate file. Otherwise the internal archive is
  // compared with the program file, ignoring case, and only a match gets the flags for an appended
  // archive.
  if (!GetInstallerDataLocation(kind).empty()) return kDataArchiveFlags;
  const std::string internal = Symbols::Instance().Expand("{InternalArchive}");
  return ToUpper(internal) == ToUpper(GetBootstrapExe()) ? kAppendedArchiveFlags : kDataArchiveFlags;
}

InstallerStatus OpenDataArchive(TQXArchive& archive, uint32_t kind) {
  return OpenInstallerDataArchive(archive, kind, DataArchiveFlags(kind));
}

const std::string& InstallerFileListPath() {
  // Worked out on the first call and kept: a symbol defined or changed later has no effect on the
  // path.
  static const std::string path = [] {
    Symbols& symbols = Symbols::Instance();
    if (symbols.IsDefined("InstallerFileListPath")) return symbols.Expand("{InstallerFileListPath}");
    return std::string("InstallCD\\InstallerFileList\\InstallerFileList.xml");
  }();
  return path;
}

// The patch notes page: "Notes.html" from the notes folder, else the data
// archive's "patch.html". False when the install start must end (CANCEL).
bool PreparePatchNotes(InstallerEngine& engine) {
  engine.SetNotesPage("");
  const InstallerStatus extracted =
      ExtractFromInstallerDataArchive("InstallCD\\Notes\\", true, kInstallerData, DataArchiveFlags(kInstallerData));
  if (extracted.GetSeverity() == InstallerStatus::kCancel) return false;
  // A failed extraction is not fatal: the page stays empty and the data archive is tried next.
  // Only a CANCEL ends the start.
  if (!extracted.IsError()) {
    InstallerStatus located;
    std::string notes = LocateInstallerFile("Notes.html", located, false);
    if (!notes.empty() && Corvane::File::IsFile(notes.c_str())) engine.SetNotesPage(notes);
  }
  if (!engine.GetNotesPage().empty()) return true;

  TQXArchive archive;
  const InstallerStatus opened = OpenDataArchive(archive, kInstallerData);
  if (opened.GetSeverity() == InstallerStatus::kCancel) return false;
  if (opened.IsError()) return true;
  std::vector<uint8_t> bytes;
  const InstallerStatus read = ReadArchivedFile("patch.html", archive.GetHandle(), bytes);
  archive.Close();
  if (read.GetSeverity() == InstallerStatus::kCancel) return false;
  // Missing notes do not stop an install, so this returns true with no page set.
  if (read.IsError()) return true;
  const std::string page = GetTempDataFolder() + "patch.html";
  InstallerFile file;
  InstallerStatus written = file.Create(page);
  if (!written.IsError()) written = file.Overwrite(static_cast<uint32_t>(bytes.size()), bytes.data());
  // Close runs even after a failed write, and its status is merged in before the test, so the page
  // is set only when the whole file was written.
  written.Merge(file.Close());
  if (!written.IsError()) engine.SetNotesPage(page);
  return true;
}

}  // namespace

void InstallerEngine::CloseOnLinkLoss() {
  // Install sets this flag once the changes are being made final; from then until it is cleared, a
  // lost link does not close the window.
  if (IsFinishing()) return;
  GetUiServices().CloseMainWindow();
}

uint32_t InstallerEngine::GetLoggingFlags() {
  uint32_t flags = loggingFlags_.load();
  // All bits set means "not loaded yet". If the load itself gives that value, 0 is stored instead,
  // so the services are asked only once.
  if (flags == 0xFFFFFFFFu) {
    flags = GetProgramServices().LoadLoggingFlags();
    if (flags == 0xFFFFFFFFu) flags = 0;
    loggingFlags_.store(flags);
  }
  return flags;
}

bool InstallerEngine::ConnectHiddenLink(bool hidden, uint16_t port) {
  if (!hidden) return true;
  // Every pass makes a new link; the previous one closes.
  SetHiddenModeLink(nullptr);
  auto client = std::make_unique<HiddenModeClient>(port);
  // The engine takes ownership in the next step; the raw pointer stays usable for the hello as
  // long as that link is not replaced. On a failed hello the link object stays in place, but the
  // connected flag is not set here.
  HiddenModeClient* raw = client.get();
  SetHiddenModeLink(std::move(client));
  // The main window of the first pass does not exist yet; this process is
  // the one that owns it.
  const UiWindow window = GetUiServices().GetMainWindow();
  const uint32_t owner = MainWindowProcessId(window ? window : ~UiWindow{0});
  if (!raw->Hello(HiddenModeClient::kHelloId, this, owner)) return false;
  SetHiddenLinkConnected(true);
  return true;
}

uint32_t RunRedistributable(void*) {
  const std::string path = GetTempDataFolder() + "vcredist_x86.exe";
  // Without the file in the temp data folder there is nothing to run, and the install goes on
  // regardless.
  if (!Corvane::File::IsFile(path.c_str())) return 0;
  Platform::Launch::Start(path, "/q:a /c:\"msiexec /i vcredist.msi /qn\"", "open");
  return 0;
}

void InstallerEngine::StartInstall(std::string_view conditions) {
  StartDetachedThread(&RunRedistributable, nullptr, "Redistributable");
  if (IsInstalling()) return;

  Conditions& set = Conditions::Instance();
  size_t start = 0;
  // Splits at commas: "A,B" sets A, then B, and ends with start at 4, past the size of 3. An empty
  // item ends the loop, so "A,,B" sets only A, and an empty string sets nothing.
  while (start <= conditions.size()) {
    size_t end = conditions.find(',', start);
    if (end == std::string_view::npos) end = conditions.size();
    if (end == start) break;
    set.SetRunTime(conditions.substr(start, end - start), true);
    start = end + 1;
  }

  UiServices& ui = GetUiServices();
  const InstallerStatus loaded = LoadScript();
  if (loaded.IsError()) {
    // A silent CANCEL was shown already (the list of a failed phase) or is
    // the user's own answer at the warning: nothing more to say.
    if (!(loaded.GetSeverity() == InstallerStatus::kCancel && loaded.GetMessage().empty()))
      ui.ShowStatus(loaded, LocalizedText("{InstallerCouldntInitialize}"), LocalizedText("{OK}"), "", 1);
    OnInstallComplete();
    return;
  }

  std::vector<InstallerStatus> list;
  GetOperationList().ConflictCheck(list);
  // Objects are staged only when the conflict check found no error. Both steps add to the same
  // list, so the tests below cover the two together.
  if (!HasError(list)) {
    if (GetSystemServices().IsWindowsVistaOrLater()) {
      InstallerStatus ignored;
      GetProgramServices().GrantUsersAccessToInstallFolders(ignored, InstallerState::Instance().GetInstallLocation());
    }
    GetStagedChanges().CreateAllObjects(list);
  }
  if (HasError(list)) {
    std::vector<InstallerStatus> errors;
    // Warnings are left out here: the failure dialog shows just the errors that ended the start.
    for (const InstallerStatus& status : list)
      if (status.GetSeverity() == InstallerStatus::kError) errors.push_back(status);
    ui.ShowMessage(errors, LocalizedText("{InstallFailed}"), LocalizedText("{OK}"), "", 1);
    OnInstallComplete();
    return;
  }
  // Only warnings and lesser entries can be left by now. Button 1 is Install; any other answer
  // ends the start.
  if (!list.empty() && ui.ShowMessage(list, LocalizedText("{ConflictWarning}"), LocalizedText("{Install}"),
                                      LocalizedText("{Cancel}"), 1) != 1) {
    OnInstallComplete();
    return;
  }

  // With kNoPatchNotes given, the notes are not even looked for, and the page keeps the value it
  // had.
  if (!CommandLine::Instance().IsGiven(CommandLine::kNoPatchNotes) && !PreparePatchNotes(*this)) {
    OnInstallComplete();
    return;
  }

  const std::string logPath = InstallLog::GetFilePath();
  if (!logPath.empty()) InstallLog::Instance().Open(logPath);

  // Set before the thread runs: a second start in between must not start
  // another.
  SetInstalling(true);
  if (!StartDetachedThread(&InstallThread, nullptr, "Install")) {
    // No thread will clear the flag now, and left set it would turn away every later start.
    SetInstalling(false);
    ui.ShowStatus(InstallerStatus::Error("The install thread could not be started. (InstallerEngine::StartInstall)"),
                  LocalizedText("{InstallerCouldntInitialize}"), LocalizedText("{OK}"), "", 1);
    OnInstallComplete();
  }
}

InstallerStatus InstallerEngine::LoadScript() {
  OperationList& operations = GetOperationList();
  // A repeated pass would otherwise add its operations to those of the previous one.
  if (operations.Size() != 0) operations.Clear();

  InstallerStatus status;
  const std::string path = LocateInstallerFile("InstallerFileList.xml", status, false);
  // A loose script file wins over the one in the archive. A CANCEL while locating it skips both
  // sources and is returned below.
  if (status.GetSeverity() != InstallerStatus::kCancel) {
    if (!path.empty() && Corvane::File::IsFile(path.c_str())) {
      status = LoadInstallScriptFromFile(path, operations);
    } else {
      TQXArchive archive;
      status = OpenDataArchive(archive, kMainUIData);
      if (status.IsError()) return status;
      status = LoadInstallScriptFromArchive(archive.GetHandle(), InstallerFileListPath(), operations);
      archive.Close();
    }
  }
  if (status.IsError()) return status;

  InstallerState::Instance().ClearUninstallRecords();
  UiServices& ui = GetUiServices();
  std::vector<InstallerStatus> list;
  // Disk space and duration are worked out only for a list that passed validation. Whichever step
  // fails, its messages are shown here, and the empty CANCEL tells StartInstall not to show
  // another.
  if (!operations.Validate(list) || !operations.CalculateDiskSpaceAndInstallDuration(list)) {
    ui.ShowMessage(list, LocalizedText("{InstallerCouldntInitialize}"), LocalizedText("{OK}"), "", 1);
    return InstallerStatus::Cancel("");
  }
  // A warning from loading the script joins those of the checks, so the user answers one dialog
  // for all of them.
  if (status.GetSeverity() >= InstallerStatus::kWarning) list.push_back(status);
  if (!list.empty() && ui.ShowMessage(list, LocalizedText("{ConflictWarning}"), LocalizedText("{Install}"),
                                      LocalizedText("{Cancel}"), 1) != 1)
    return InstallerStatus::Cancel("");
  return status;
}

void InstallerEngine::OnInstallComplete() {
  const bool succeeded = GetInstallSucceeded();
  InstallerProgram::Instance().NoteInstallOutcome(succeeded);
  UiServices& ui = GetUiServices();
  // Undone in every mode: a hidden install that failed must not leave its
  // staged files behind either.
  if (!succeeded) {
    std::vector<InstallerStatus> list;
    // For a start that ended early this is the first undo. After a failed InstallThread it is the
    // second, as the thread has already undone its staged objects, and only what this call adds to
    // its own list is shown.
    GetStagedChanges().UncreateAllObjects(list);
    if (!list.empty()) ui.ShowMessage(list, LocalizedText("{InstallFailed}"), LocalizedText("{OK}"), "", 1);
  }
  Conditions& conditions = Conditions::Instance();
  conditions.SetRunTime("InstallComplete", succeeded);
  if (IsMessageDialogOpen()) ui.CloseMessageDialog();
  if (conditions.IsSet("PromptForRestart")) {
    // Cleared in both forms before the prompt, so a later pass does not ask again unless something
    // sets it anew.
    conditions.SetRunTime("PromptForRestart", false);
    conditions.Set("PromptForRestart", false);
    const std::string text = succeeded ? LocalizedText("{Win32_SuccessfulInstall%sRestartMessage}",
                                                       InstallerProductData::Instance().Expand("{DisplayProductName}"))
                                       : LocalizedText("{Win32_GenericRestartMessage}");
    ui.PromptForRestart(text);
  }
  InstallerState::Instance().ResetForPass();
  if (succeeded) {
    GetProgramServices().NotifyAssociationsChanged();
    // Only a success is announced as finished; after a failure nothing is sent here.
    if (IsHiddenMode() && hiddenLink_ && IsHiddenLinkConnected()) hiddenLink_->SendFinished();
  }
  if (!GetInstallPath().empty() || IsAutostart()) ui.CloseMainWindow();
}
