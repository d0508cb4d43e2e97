/*
 * Checks the installed DirectX version against the script's minimum and, when it is too old, takes
 * the user through prompt, disk space check, licence and setup. Validate does this work and
 * Execute just returns the status Validate stored. Control runs from Validate through
 * RunDirectXSetupDialog, which supplies the parent window, to PromptAndInstallDirectX, which makes
 * the library calls in a fixed order. Results come back through the status and restart references,
 * and a wanted restart ends up as two run-time conditions. The streaming query is shared by all
 * operations and can be replaced.
 */
#include "DirectX/InstallDirectX.h"

#include <atomic>
#include <cstdio>

#include "Corvane/Sys/File.h"
#include "Engine/AttributeParser.h"
#include "Engine/Conditions.h"
#include "Engine/DataArchiveSearch.h"
#include "Engine/InstallLocation.h"
#include "Engine/LocalizedText.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Engine/UiServices.h"
#include "Operations/WindowsUtilities.h"
#include "Platform/DirectX/DirectXSetup.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Window.h"
#include "Streaming/Control/StreamingControl.h"

namespace W = Platform::Window;

namespace {

// Reported as both version and revision when the library gives no answer. It is greater than a
// real minimum such as 9, so the comparison in PromptAndInstallDirectX ends in success without a
// prompt.
constexpr uint32_t kUpToDate = 0x7FFFFFFF;
constexpr int32_t kEulaAccepted = 6;  // IDYES
// Neither 0 nor 1, so a missing setup call ends in the error branch of PromptAndInstallDirectX.
constexpr int32_t kSetupExportMissing = -9;

W::DialogTemplate PromptTemplate() {
  W::DialogTemplate t;
  t.style = W::WS_POPUP | W::WS_CAPTION | W::WS_SYSMENU | W::DS_MODALFRAME | W::DS_SETFONT;
  t.cx = 260;
  t.cy = 96;
  t.fontFace = u"MS Shell Dlg";
  t.pointSize = 8;
  const uint32_t button = W::WS_VISIBLE | W::WS_TABSTOP | W::BS_PUSHBUTTON;
  t.items = {
      {u"Static", u"", kDirectXPromptText, W::WS_VISIBLE | W::SS_LEFT, 0, 8, 8, 244, 40},
      {u"Button", u"", kDirectXInstallButton, button | W::BS_DEFPUSHBUTTON, 0, 8, 54, 244, 12},
      {u"Button", u"", kDirectXContinueButton, button, 0, 8, 68, 244, 12},
      {u"Button", u"", kDirectXCancelButton, button, 0, 8, 82, 244, 12},
  };
  return t;
}

// Registered during static initialization, so that RunModalDialog can find the template by its
// number later on.
const W::DialogTemplateRegistration kPromptRegistration(kDirectXPromptDialog, PromptTemplate());

std::string LibraryPath(const std::string& folder) { return folder + "dsetup.dll"; }

bool StreamingRuns() { return Corvane::Streaming::IsInitialized(); }

// Atomic because the pointer can be replaced by SetStreamingQuery while another thread is in
// Validate.
std::atomic<InstallDirectX::StreamingQuery> g_streamingQuery{&StreamingRuns};

}  // namespace

// --- The setup library ---------------------------------------------------------------

std::string GetDirectXFolder() {
  // The folder name is appended without a separator, so the bootstrap path has to end in a
  // backslash.
  const std::string bootstrap = StartupValues::Instance().GetBootstrapPath();
  const std::string here = StringPrintf("%sDirectX\\dxsetup.exe", bootstrap);
  if (Corvane::File::IsFile(here.c_str())) return bootstrap + "DirectX\\";
  // Any drive whose volume has a name.
  const std::string drive = FindMediaVolume("", "DirectX\\dxsetup.exe");
  return drive.empty() ? std::string() : drive + "DirectX\\";
}

// Both outputs are set even when the library has no answer, so callers can compare them without
// looking at the result.
int32_t CallDirectXSetupGetVersion(uint32_t* version, uint32_t* revision) {
  const std::optional<int32_t> result =
      Platform::DirectX::GetVersion(LibraryPath(GetDirectXFolder()), version, revision);
  if (result) return *result;
  *version = kUpToDate;
  *revision = kUpToDate;
  return 1;
}

int32_t CallDirectXSetupShowEULA(uint32_t parentWindow) {
  // 0 differs from kEulaAccepted, so a library without the licence call counts as a refusal and
  // the install is cancelled.
  return Platform::DirectX::ShowEula(LibraryPath(GetDirectXFolder()), parentWindow).value_or(0);
}

int32_t CallDirectXSetup(uint32_t parentWindow, std::string_view folder, uint32_t flags) {
  return Platform::DirectX::Setup(LibraryPath(GetDirectXFolder()), parentWindow, folder, flags)
      .value_or(kSetupExportMissing);
}

// --- The prompt ------------------------------------------------------------------------

intptr_t DirectXPromptDialogProc(W::HWND dialog, uint32_t message, W::WPARAM wParam, W::LPARAM lParam) {
  UiServices& ui = GetUiServices();
  ui.ApplyDialogFontAndIcons(dialog.Value(), message, wParam, lParam);
  switch (message) {
    case W::WM_INITDIALOG: {
      const auto* argument = reinterpret_cast<const DirectXPromptArgument*>(lParam);
      // A null argument is allowed: the dialog is then centred on no parent and the version text
      // stays empty.
      ui.CenterWindow(dialog.Value(), argument ? argument->parent.Value() : 0);
      const std::string product = InstallerProductData::Instance().Expand("{DisplayProductName}");
      W::SetWindowText(dialog, Utf8ToWide(product).c_str());
      const std::string version = argument ? argument->versionString : std::string();
      W::SetDialogItemText(dialog, kDirectXPromptText,
                           LocalizedTextW("{Win32_DirectX%sRequiredFor%s}", version, product).c_str());
      W::SetDialogItemText(dialog, kDirectXInstallButton, LocalizedTextW("{Win32_YesInstallDirectX}").c_str());
      W::SetDialogItemText(dialog, kDirectXContinueButton, LocalizedTextW("{Win32_NoButContinueInstall}").c_str());
      W::SetDialogItemText(dialog, kDirectXCancelButton, LocalizedTextW("{Win32_CancelInstall}").c_str());
      return 1;
    }
    case W::WM_COMMAND:
      // The low word of wParam is the control's id; the high word carries the notification code
      // and is ignored.
      switch (W::LoWord(static_cast<uint32_t>(wParam))) {
        case kDirectXInstallButton:
          W::EndDialog(dialog, 0);
          return 1;
        case kDirectXContinueButton:
          W::EndDialog(dialog, 1);
          return 1;
        case kDirectXCancelButton:
          W::EndDialog(dialog, 2);
          return 1;
        default:
          return 0;
      }
    case W::WM_CLOSE:
      // The close box installs, like the first button.
      W::EndDialog(dialog, 0);
      return 1;
    default:
      return 0;
  }
}

// Sets status on each way out, but touches restart only when the setup asks for one, so the caller
// has to initialize it to false.
void PromptAndInstallDirectX(InstallerStatus& status, uintptr_t instance, uint32_t parentWindow, uint32_t major,
                             uint32_t minor, std::string_view versionString, bool& restart) {
  const std::string folder = GetDirectXFolder();
  if (folder.empty()) {
    status = LocalizedError("{ErrorInstallingDirectX}");
    return;
  }
  uint32_t version = 0, revision = 0;
  CallDirectXSetupGetVersion(&version, &revision);
  // The revision counts only when the major versions are equal. With a minimum of 9 and 0x1a (26),
  // an installed 9 with 0x19 (25) goes on to the prompt, while 9 with 26 or any revision of 10
  // returns here.
  if (version > major || (version == major && revision >= minor)) {
    status = InstallerStatus::Success();
    return;
  }
  // The dialog gets a pointer to this local. That works because the modal call returns only after
  // the dialog has closed.
  DirectXPromptArgument argument{W::HWND(parentWindow), std::string(versionString)};
  const intptr_t answer =
      W::RunModalDialog(W::HINSTANCE(static_cast<uint32_t>(instance)), kDirectXPromptDialog, W::HWND(parentWindow),
                        &DirectXPromptDialogProc, reinterpret_cast<W::LPARAM>(&argument));
  // 1 goes on without DirectX and counts as success, 2 cancels the installation, and 0 falls
  // through to the setup.
  if (answer == 1) {
    status = InstallerStatus::Success();
    return;
  }
  if (answer == 2) {
    status = LocalizedCancel("{InstallCanceled}");
    return;
  }
  // Checked after the prompt, so a user who declines DirectX is not stopped by a full Windows
  // volume.
  InstallerStatus space =
      CheckDiskSpace(GetWindowsFolderPath(), "{CertainDiskHas%sButNeeds%sToInstall%s}", "DirectX", kDirectXDiskSpace);
  if (space.GetSeverity() > InstallerStatus::kMessage) {
    status = space;
    return;
  }
  if (CallDirectXSetupShowEULA(parentWindow) != kEulaAccepted) {
    status = LocalizedCancel("{InstallCanceled}");
    return;
  }
  // 0 is plain success and 1 is success that needs a restart; other results, negative ones
  // included, are errors.
  switch (CallDirectXSetup(parentWindow, folder, kDirectXSetupFlags)) {
    case 0:
      status = InstallerStatus::Success();
      break;
    case 1:
      status = InstallerStatus::Success();
      restart = true;
      break;
    default:
      status = LocalizedError("{ErrorInstallingDirectX}");
  }
}

void RunDirectXSetupDialog(InstallerStatus& status, uint32_t major, uint32_t minor, std::string_view versionString,
                           bool& restart) {
  UiServices& ui = GetUiServices();
  PromptAndInstallDirectX(status, ui.GetProgramInstance(), ui.GetDialogParent(), major, minor, versionString, restart);
}

// --- InstallDirectX ------------------------------------------------------------------------

InstallerStatus InstallDirectX::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<InstallDirectX> kParser({
      {"minimum_version",
       [](InstallDirectX& op, const char* v) {
         const std::string text = Symbols::Instance().Expand(v);
         unsigned major = 0, minor = 0;
         // Both numbers are hexadecimal: "9,1a" gives major 9 and minor 26. A missing second
         // number leaves minor at 0, and text that can't be read leaves major at 0, which Validate
         // refuses.
         std::sscanf(text.c_str(), "%x,%x", &major, &minor);
         op.major_ = major;
         op.minor_ = minor;
         return InstallerStatus::Success();
       }},
      {"version_string", [](InstallDirectX& op, const char* v) { return SetTextAttribute(op.versionString_, v); }},
      {"using_cd_title", [](InstallDirectX& op, const char* v) { return SetTextAttribute(op.cdTitle_, v); }},
      {"cd_file", [](InstallDirectX& op, const char* v) { return SetTextAttribute(op.cdFile_, v); }},
      {"cd_name", [](InstallDirectX& op, const char* v) { return SetTextAttribute(op.cdName_, v); }},
  });
  auto* operation = new InstallDirectX;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

void InstallDirectX::SetStreamingQuery(StreamingQuery query) { g_streamingQuery = query ? query : &StreamingRuns; }

InstallerStatus InstallDirectX::Validate() {
  // Clears the message of an earlier run, which Execute would otherwise return again.
  stored_ = InstallerStatus::Success();
  // Comes before the streaming test, so a script without a version fails in a streamed install
  // too.
  if (major_ == 0)
    return LocalizedError("No minimum version specified. {ContactTechSupport} (InstallDirectX::Validate)");
  // A streamed install does not install DirectX.
  if (g_streamingQuery.load()()) return InstallerStatus::Success();
  const std::string folder = StringPrintf("%sDirectX\\", StartupValues::Instance().GetBootstrapPath());
  if (!Corvane::File::IsDirectory(folder.c_str())) {
    std::string found;
    // The drives are searched before the user is asked for a disc. Without both cd_file and
    // cd_name there is nothing to look for or ask for, and the missing folder is reported straight
    // away.
    if (!cdFile_.empty() && !cdName_.empty()) {
      found = FindMediaVolume(cdTitle_, cdFile_);
      if (found.empty()) found = GetUiServices().RequestMedia(cdTitle_, cdFile_, cdName_);
    }
    // The found drive only decides whether to go on; PromptAndInstallDirectX locates the folder
    // again through GetDirectXFolder.
    if (found.empty()) {
      const int button = GetUiServices().ShowStatus(LocalizedWarning("{Folder%sNotFound}", "DirectX"),
                                                    LocalizedText("{ConflictWarning}"), LocalizedText("{Install}"),
                                                    LocalizedText("{Cancel}"), 1, 12);
      // Button 1 goes on without DirectX and any other answer cancels. Going on returns success
      // here and leaves the message for Execute, so that it is reported without failing
      // validation.
      if (button != 1) return InstallerStatus::Cancel("");
      stored_ = LocalizedMessage("{ErrorInstallingDirectX} {Folder%sNotFound}", "DirectX");
      return InstallerStatus::Success();
    }
  }
  InstallerStatus status;
  bool restart = false;
  RunDirectXSetupDialog(status, major_, minor_, versionString_, restart);
  // Set whatever the status, but restart becomes true only when the setup returned 1.
  if (restart) {
    Conditions::Instance().SetRunTime("PromptForRestart", true);
    Conditions::Instance().SetRunTime("RestartRequired", true);
  }
  return status;
}
