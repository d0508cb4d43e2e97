/*
 * Prepares one pass, from the raw arguments to loaded tables and an evaluated set of conditions,
 * and then hands the pass over. RunStartUp settles the folders first, then opens the data archive,
 * loads the XML files from it and plans a patch if there is one. The order matters: texts, checks
 * and conditions use tables filled by earlier steps. Failures that end the pass go through Fail,
 * which records the status for the exit code. HandOff acts on the options and the install path
 * that start-up left.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "Corvane/Sys/Debug.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/SystemInfo.h"
#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/DataArchiveSearch.h"
#include "Engine/InstallLocation.h"
#include "Engine/InstallMedia.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/Program.h"
#include "Engine/ProgramServices.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Engine/SymbolTableParser.h"
#include "Engine/TQXArchive.h"
#include "Engine/TextUtil.h"
#include "Engine/UiServices.h"
#include "Platform/Resources/VersionInfo.h"
#include "Streaming/Control/StreamingControl.h"
#include "Tessel/GrFile.h"

namespace {

constexpr const char* kBootstrapText = "Corvane Installer Bootstrap - ";
// The longest path the system's file calls take, terminator excluded.
constexpr size_t kMaxPathText = Corvane::kFileMaxPath - 1;

// Start-up's own failure shown with its fixed title.
void ShowStartupError(const InstallerStatus& status) {
  GetUiServices().ShowStatus(status, kStartupFailedTitle, "&OK", "", 1);
}

// A data file's result shown with the file it came from.
void ShowDataFileResult(std::string_view file, const InstallerStatus& result) {
  std::vector<InstallerStatus> list;
  list.push_back(LocalizedMessage("{ErrorReading%s}", std::string(file)));
  list.push_back(result);
  GetUiServices().ShowMessage(list, LocalizedText("{UnableToStartUp}"), LocalizedText("{OK}"), "", 1);
}

void ShowPageResult(const InstallerStatus& result) {
  GetUiServices().ShowMessage({result}, LocalizedText("{UnableToStartUp}"), LocalizedText("{OK}"), "", 1);
}

// --- Leftover bootstrap folders --------------------------------------------------------

struct SweepContext {
  std::string programFolder;
  std::vector<std::string> doomed;
};

// Only collects paths; the deleting waits until the enumeration is over, so the folder does not
// change while it is being read. It returns true for skipped entries too, which keeps the
// enumeration going.
bool CollectLeftover(const Corvane::DirectoryEntry* entry) {
  auto* context = static_cast<SweepContext*>(entry->context);
  const std::string name = entry->name;
  if (name == "." || name == ".." || name.find(kBootstrapText) == std::string::npos) return true;
  const std::string path = EnsureTrailingChar(entry->folder, '\\') + name;
  // Spares the folder the program runs from: its path is contained in programFolder. Both sides
  // are upper-cased, so a difference in case does not expose it to removal.
  if (ToUpper(context->programFolder).find(ToUpper(path)) != std::string::npos) return true;
  context->doomed.push_back(path);
  return true;
}

void SweepBootstrapLeftovers(const std::string& programFolder) {
  // Siblings are swept only when the program itself runs from a bootstrap folder; otherwise the
  // parent is an unrelated folder.
  if (programFolder.find(kBootstrapText) == std::string::npos) return;
  // The trailing backslash has to go first, or rfind would find it and the parent would be the
  // folder itself. For "C:\Temp\Corvane Installer Bootstrap - 7\" the cut falls after "Temp",
  // giving "C:\Temp" as the parent.
  const std::string own = StripTrailingChar(programFolder, '\\');
  const size_t cut = own.rfind('\\');
  if (cut == std::string::npos) return;
  const std::string parent = own.substr(0, cut);
  SweepContext context{programFolder, {}};
  Corvane::File::EnumerateDirectory(parent.c_str(), &context, &CollectLeftover, false);
  for (const std::string& path : context.doomed) {
    // A link is removed itself; what it points to is never entered.
    if (Corvane::File::IsSymbolicLink(path.c_str())) {
      Corvane::File::Delete(path.c_str());
    } else if (Corvane::File::IsDirectory(path.c_str())) {
      Corvane::File::RemoveDirectoryTree(path.c_str(), true);
    } else {
      Corvane::File::Delete(path.c_str());
    }
  }
}

// --- Helpers ----------------------------------------------------------------------------------

InstallerStatus PathTooLong(const char* option) {
  return InstallerStatus::Error(std::string("The value of the option \"") + option +
                                "\" is too long for a path. (RunStartUp)");
}

// {UIRequiredSpace}: decimal, "0x" hexadecimal or octal with a leading 0.
uint64_t ParseSpace(const std::string& text) { return static_cast<uint64_t>(std::strtoull(text.c_str(), nullptr, 0)); }

// An external file takes the place of the archive's copy; the archive handle, name and optional
// flag then play no part. The root and the replace setting apply to both sources.
InstallerStatus LoadDataFile(SymbolTable& table, std::string_view root, bool replace, const std::string& external,
                             std::string_view name, uint32_t archive, uint32_t optional) {
  SymbolTableParser parser(table, root, replace);
  if (!external.empty()) return parser.LoadXMLFromFile(external);
  return parser.LoadInstallerXML(archive, name, optional);
}

// Whether the data archive, the command line or the external command file
// carries a patch for patch planning.
bool HasPatch(uint32_t archive) {
  // The archive is searched only when neither the option nor the patch list names a patch.
  if (!GetOption(CommandLine::kExternalPatchCmd).empty() || !GetPatchList().empty()) return true;
  return FindInArchive(archive, "patch.cmd");
}

// Start-up's end: what failed (nothing for a pass that may go on).
bool Fail(const InstallerStatus& status) {
  // Returns false in all cases, so callers can end start-up in one statement. A cancel without
  // text ends the pass too, but leaves the exit code untouched.
  InstallerProgram::Instance().NoteStartupFailure(status);
  return false;
}

}  // namespace

InstallerStatus StartInstallerStreaming() {
  const std::string folder = GetBootstrapPath();
  // Plain concatenation: the bootstrap path must already end in a separator.
  const std::string manifest = folder + "Installer.mfil";
  // Streaming is optional, so a missing manifest counts as success and nothing is changed.
  if (!Corvane::File::IsFile(manifest.c_str())) return InstallerStatus::Success();
  char kept[Corvane::kFileMaxPath * 2] = {};
  // The manifest is passed by its bare name, so the working directory moves to its folder for the
  // call. Both the failing and the succeeding branch fall through to the restore below.
  Corvane::File::GetWorkingDirectory(kept, sizeof kept);
  Corvane::File::SetWorkingDirectory(folder.c_str());
  InstallerStatus result;
  if (!Corvane::Streaming::InitializeStreaming("Installer.mfil", nullptr, nullptr, folder.c_str(), false)) {
    result = InstallerStatus::Error(
        "Unable to initialize streaming. Please check your Internet connection. If this problem persists, please "
        "contact Corvane Technical Support.");
  } else {
    Corvane::Streaming::SetProgressHook(
        [](uint64_t requested, uint64_t present, uint64_t received, uint32_t throughput) {
          GetUiServices().OnStreamingProgress(requested, present, received, throughput);
        });
    const std::string metainfo = folder + "Installer.tor";
    // Tried only once streaming is up. The result of opening the download is not looked at, so it
    // cannot fail start-up.
    if (Corvane::File::IsFile(metainfo.c_str())) {
      const std::string build = std::to_string(Platform::Resources::GetProgramVersion().build);
      GetProgramServices().OpenInstallerDataDownload(metainfo, folder, build,
                                                     InstallerProductDefs::Instance().Expand("{LocCode}"));
    }
  }
  // An empty buffer means the earlier directory could not be read, and then there is nothing to go
  // back to.
  if (kept[0]) Corvane::File::SetWorkingDirectory(kept);
  return result;
}

// Returns true when the pass may go on to HandOff, false when it ends here. It runs again for each
// pass, so steps must cope with values left by the pass before.
bool RunStartUp() {
  InstallerProgram& program = InstallerProgram::Instance();
  StartupValues& values = StartupValues::Instance();

  // 1-2.
  Corvane::File::SetWorkingDirectory("C:\\");
  GrFileSetBasePath("C:\\");
  Symbols& symbols = Symbols::Instance();
  // Loaded values: they must survive the reset before every script parse.
  symbols.SetLoaded("BootstrapArchive", "<bootstrap archive is deprecated -- use internal archive>");
  symbols.SetLoaded("SiblingArchive", "<sibling archive is deprecated -- use internal archive>");

  // 3.
  CommandLine& commandLine = CommandLine::Instance();
  // The command line is parsed once per process; later passes reuse the parsed options.
  if (!commandLine.IsParsed()) {
    const std::vector<std::string> arguments = program.GetArguments();
    std::vector<const char*> argv;
    // These pointers refer into the strings of arguments, which must stay alive and unchanged
    // until Parse returns.
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    commandLine.Parse(static_cast<int>(argv.size()), argv.data());
  }

  // 4.
  const std::string programFile = program.GetProgramFile();
  const std::string programFolder = GetParentFolder(programFile);
  values.SetProgramFolder(programFolder);

  // 5. Options are taken whole: a cut path would name another folder.
  const std::string& pathOption = GetOption(CommandLine::kPath);
  if (pathOption.size() > kMaxPathText) {
    ShowStartupError(PathTooLong("path"));
    return Fail(PathTooLong("path"));
  }
  std::string bootstrapExe = programFile;
  // An option whose path type comes back as 0 is ignored without a message, and the program's own
  // file is used.
  if (!pathOption.empty() && Corvane::File::GetPathType(pathOption.c_str()) != 0) bootstrapExe = pathOption;
  values.SetBootstrapExe(bootstrapExe);
  values.SetBootstrapPath(ToNativePath(GetParentFolder(bootstrapExe)));

  // 6.
  SweepBootstrapLeftovers(programFolder);

  // 7.
  const std::string& tomes = GetOption(CommandLine::kTomes);
  if (tomes.size() > kMaxPathText) {
    ShowStartupError(PathTooLong("tomes"));
    return Fail(PathTooLong("tomes"));
  }
  // Replaces the bootstrap path set in step 5 but leaves the bootstrap program as it was.
  if (!tomes.empty()) values.SetBootstrapPath(EnsureTrailingChar(ToNativePath(tomes), '\\'));
  const std::string& destination = GetOption(CommandLine::kDestination);
  // Checked early so that a bad value stops the pass before any loading; the value itself is
  // applied in step 28.
  if (destination.size() > kMaxPathText) {
    ShowStartupError(PathTooLong("destination"));
    return Fail(PathTooLong("destination"));
  }

  // 8.
  const InstallerStatus streaming = StartInstallerStreaming();
  if (streaming.IsError()) {
    ShowStartupError(streaming);
    return Fail(streaming);
  }

  // 9. A link that cannot be made ends the pass without a message: nobody
  // would see one.
  InstallerEngine& engine = InstallerEngine::Instance();
  if (commandLine.IsHiddenProcessing()) {
    if (!engine.ConnectHiddenLink(true, commandLine.GetHiddenPort()))
      return Fail(InstallerStatus::Error("The controlling process could not be reached. (RunStartUp)"));
    values.SetHiddenMode(true);
  }

  // 10-12.
  InstallerTomeSymbolTable tome(values.GetBootstrapExe(), values.GetBootstrapPath());
  const std::string& locale = GetOption(CommandLine::kLocale);
  if (!locale.empty()) InstallerProductDefs::Instance().SetLoaded("patchLocale", locale);
  TQXArchive archive;
  std::string archivePath;
  // Fills both the archive and its path. Success is judged by IsOpen alone.
  FindDataArchive(archive, archivePath, tome);
  if (!archive.IsOpen()) {
    const InstallerStatus none = InstallerStatus::Error("There is no patch file to apply.");
    ShowStartupError(none);
    return Fail(none);
  }
  // The loads below read through this handle, so the archive must stay open until step 28 or 29.
  const uint32_t handle = archive.GetHandle();

  // 13.
  UiServices& ui = GetUiServices();
  ui.SetSkinArchiveName("SkinUpdater.tqx");
  // The locale, if given, becomes the leading folder: "deDE" gives "deDE\InstallCD\Unpack\". A
  // skin that does not open is only recorded and does not end start-up.
  values.SetSkinOpen(ui.OpenSkinArchive(
      handle, locale.empty() ? std::string("InstallCD\\Unpack\\") : locale + "\\InstallCD\\Unpack\\"));

  // 14.
  InstallerStatus result =
      LoadDataFile(InstallerLocalization::Instance(), "localization", true,
                   GetOption(CommandLine::kExternalLocalizationXml), "Localization.xml", handle, 0);
  // The localized texts come from this very table, so its failure is reported in fixed English. As
  // with the later loads, a warning is shown and start-up goes on, while an error ends the pass.
  if (result.GetSeverity() >= InstallerStatus::kWarning) {
    const InstallerStatus shown = InstallerStatus::Error("The file \"Localization.xml\" could not be loaded.");
    ShowStartupError(shown);
    if (result.IsError()) return Fail(shown);
  }

  // 15.
  InstallerProductData& productData = InstallerProductData::Instance();
  // The variant is loaded first with replace on; ProductData.xml then goes into the same table
  // with replace off.
  result = LoadDataFile(productData, "product_data", true, GetOption(CommandLine::kExternalProductVariantXml),
                        "ProductVariant.xml", handle, 1);
  if (result.GetSeverity() >= InstallerStatus::kWarning) {
    ShowDataFileResult("ProductVariant.xml", result);
    if (result.IsError()) return Fail(result);
  }

  // 16.
  result = LoadDataFile(productData, "product_data", false, GetOption(CommandLine::kExternalProductDataXml),
                        "ProductData.xml", handle, 0);
  InstallerState& state = InstallerState::Instance();
  // Set before the result is checked, so both locations are in place even when the load gave only
  // a warning.
  state.SetInstallLocation(GetDefaultInstallLocation());
  state.SetSecondaryLocation(GetProgramServices().GetPatchUserPath());
  if (result.GetSeverity() >= InstallerStatus::kWarning) {
    ShowDataFileResult("ProductData.xml", result);
    if (result.IsError()) return Fail(result);
  }

  // 17.
  if (productData.IsDefined("UIRequiredSpace")) {
    // Text that does not start with a number parses as 0, and then only a disk with no free space
    // at all is refused.
    const uint64_t required = ParseSpace(productData.Expand("{UIRequiredSpace}"));
    const std::string temp = GetTempDataFolder();
    const uint64_t free = Corvane::File::GetFreeSpace(temp.c_str());
    // Both tests must hold to refuse. Counting in units of 1 << 30: 5 free passes whatever is
    // required, 3 free passes a need of 2, and 3 free is refused for a need of 3, since equal is
    // not enough.
    if (free < (4ull << 30) && free <= required) {
      const InstallerStatus full = LocalizedError("{DiskIsTooFullFor%s}", productData.Expand("{ProductName}"));
      ui.ShowMessage({full}, LocalizedText("{UnableToStartUp}"), LocalizedText("{OK}"), "", 1);
      return Fail(full);
    }
  }

  // 18-22.
  values.SetDefenderFlag(GetProgramServices().ToggleWindowsDefender(false));
  symbols.SetLoaded("InternalArchive", archivePath);
  if (productData.IsDefined("ProductLocaleCode"))
    symbols.SetLoaded("ProductLocaleCode", productData.Expand("{ProductLocaleCode}"));
  if (productData.IsDefined("OriginalInstallPathRegistryKey")) {
    const std::string original = ReadRegistryLocation(productData.Expand("{OriginalInstallPathRegistryKey}"), 4);
    if (!original.empty()) symbols.SetLoaded("OriginalInstallPath", original);
  }
  // Being defined is enough; the value is not read.
  if (productData.IsDefined("AutostartInstall")) values.SetAutostart(true);

  // 23.
  Conditions::Instance().EvaluateSystemConditions();

  // 24.
  result = LoadDataFile(PageLocalization::Instance(), "localization", true, std::string(), "PageLocalization.xml",
                        handle, 1);
  if (result.GetSeverity() >= InstallerStatus::kWarning) {
    ShowPageResult(result);
    if (result.IsError()) return Fail(result);
  }

  // 25.
  const std::string& externalData = GetOption(CommandLine::kExternalProductDataXml);
  // Product data is loaded a second time, into the page table. Replace is on only when there is no
  // external file and the bundle state is non-zero; an external file turns it off whatever the
  // state.
  result =
      LoadDataFile(PageLocalization::Instance(), "product_data", externalData.empty() && state.GetBundleState() != 0,
                   externalData, "ProductData.xml", handle, 0);
  if (result.GetSeverity() >= InstallerStatus::kWarning) {
    ShowPageResult(result);
    if (result.IsError()) return Fail(result);
  }

  // 26-27.
  Conditions::Instance().Set(productData.Expand("{ProductLocaleCode}"), true);
  result = LoadDataFile(PageVisuals::Instance(), "metrics", true, std::string(), "PageVisuals.xml", handle, 1);
  if (result.GetSeverity() >= InstallerStatus::kWarning) {
    ShowPageResult(result);
    if (result.IsError()) return Fail(result);
  }

  // 28. Patch planning needs an installed product, so it runs only for a
  // patch: media that carry a game install it.
  if (GetOption(CommandLine::kOptOut).empty()) {
    if (HasPatch(handle)) {
      // The built-in services return an error here, so a patch ends the pass unless other services
      // are registered. The handle is needed for this call, which is why the archive closes only
      // afterwards.
      result = GetProgramServices().GeneratePatchScript(handle);
      archive.Close();
      // Tested before the severity comparison, so a cancel ends the pass without showing a
      // message.
      if (result.GetSeverity() == InstallerStatus::kCancel) return Fail(result);
      if (result.GetSeverity() >= InstallerStatus::kWarning) {
        ShowPageResult(result);
        if (result.IsError()) return Fail(result);
      }
    } else {
      archive.Close();
    }
    // A non-empty install path is what lets HandOff start the install without waiting for the
    // user.
    if (!destination.empty()) values.SetInstallPath(EnsureTrailingChar(ToNativePath(destination), '\\'));
  }

  // 29.
  archive.Close();
  return true;
}

// Picks one of three ways on: the in-place patcher when opted out, a direct install when a path or
// autostart is set, or nothing, which leaves the next move to the window's message loop.
void HandOff() {
  if (!GetOption(CommandLine::kOptOut).empty()) {
    const InstallerStatus status = GetProgramServices().StartInPlacePatcher();
    if (status.IsError()) {
      GetUiServices().ShowStatus(status, kStartupFailedTitle, "&OK", "", 1);
      // Marks an install as run and failed, which makes the exit code 1 although StartInstall was
      // never called.
      InstallerProgram::Instance().NoteInstallOutcome(false);
      GetUiServices().CloseMainWindow();
    }
    return;
  }
  if (GetInstallPath().empty() && !IsAutostart()) return;
  InstallerEngine::Instance().StartInstall(GetOption(CommandLine::kConditions));
}
