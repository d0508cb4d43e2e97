/*
 * Registers the installed game with Games Explorer, writes its play and support shortcuts, and
 * opens the firewall for one of its programs. Script elements become operations in the static
 * Create methods, and the later phases act on them. The identifier travels through InstallerState:
 * the registration element stores it while the script is parsed, and each task copies it in its
 * constructor, so the registration has to come before its tasks in the script. The same order
 * matters in Postflight, where the registration empties the old task folders before the tasks look
 * for free indices.
 */
#include "GamesExplorer/GamesExplorerOperations.h"

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Path.h"
#include "Engine/AttributeParser.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Operations/ConflictManager.h"
#include "Operations/ScriptLocations.h"
#include "Operations/WindowsUtilities.h"
#include "Platform/Firewall/Firewall.h"
#include "Platform/GamesExplorer/GamesExplorer.h"
#include "Platform/Shell/Folders.h"
#include "Platform/ShellLink/ShellLink.h"

namespace {

namespace GE = Platform::GamesExplorer;

// Compared with the byte length of a UTF-8 string, whereas kMaxFirewallText counts UTF-16 units
// after conversion.
constexpr size_t kMaxProgramPath = 259;
constexpr size_t kMaxFirewallText = 259;

// The identifier as its folders name it ("{...}", upper case), or none when
// it is not a GUID: a text from the script never becomes a folder name.
std::optional<std::string> IdentifierFolder(std::string_view identifier) {
  // The folder name is formatted back from the parsed value, so text such as ".." yields none and
  // different spellings of one GUID lead to the same folder.
  GE::Guid id;
  if (!GE::ParseGuid(identifier, &id)) return std::nullopt;
  return GE::FormatGuid(id);
}

// A task's folder: an identifier that is not a GUID converts to the zero
// GUID, as the registration's does.
std::string TaskIdentifierFolder(std::string_view identifier) {
  return IdentifierFolder(identifier).value_or(GE::FormatGuid(GE::Guid{}));
}

// At most `units` UTF-16 units, cut between characters.
std::string CutToUtf16Units(std::string_view text, size_t units) {
  std::u16string wide = Utf8ToWide(text);
  if (wide.size() <= units) return std::string(text);
  size_t cut = units;
  // A high surrogate just before the cut would lose its partner, so the cut moves back one unit.
  // With units = 259 and a pair at indices 258 and 259, the result keeps 258 units and drops the
  // whole character.
  if (cut > 0 && wide[cut - 1] >= 0xD800 && wide[cut - 1] < 0xDC00) --cut;
  wide.resize(cut);
  return WideToUtf8(wide);
}

// The ".." test looks anywhere in the name, so "a..b" is refused as well as "..". An empty name
// passes.
bool HoldsSeparatorOrParent(std::string_view name) {
  return name.find_first_of("\\/:") != std::string_view::npos || name.find("..") != std::string_view::npos;
}

}  // namespace

// --- Helpers ------------------------------------------------------------------------

std::optional<std::string> GetGameTasksFolder(bool allUsers) {
  return Platform::Shell::GetKnownFolderPath(
      allUsers ? Platform::Shell::kFolderIdPublicGameTasks : Platform::Shell::kFolderIdGameTasks, false);
}

// The closing backslash lets CreateTaskIn append the shortcut's file name directly: kind
// "PlayTasks" with index 0 ends in "\PlayTasks\0\".
std::string BuildGameTaskFolder(std::string_view root, std::string_view identifier, std::string_view kind,
                                uint32_t index) {
  return StringPrintf("%s\\%s\\%s\\%d\\", root, identifier, kind, index);
}

bool CreateTaskShortcut(std::string_view target, std::string_view shortcut, const std::string* workingFolder,
                        const std::string* arguments) {
  Platform::ShellLink::Link link;
  link.target = target;
  // A null pointer leaves the link's own default in place, while a pointer to an empty string
  // assigns the empty text.
  if (arguments) link.arguments = *arguments;
  if (workingFolder) link.workingDirectory = *workingFolder;
  return Platform::ShellLink::Save(shortcut, link);
}

int32_t AddFirewallApplication(std::string_view programPath, std::string_view name) {
  // The texts are checked before the firewall is asked, so a missing text gives the argument error
  // even when the firewall is unreachable. ProgramPath relies on this: it returns an empty path
  // for one that is too long.
  if (programPath.empty() || name.empty()) return Platform::Firewall::kErrorInvalidArgument;
  if (!Platform::Firewall::IsReachable()) return Platform::Firewall::kErrorFail;
  return Platform::Firewall::AddApplication({std::string(programPath), std::string(name), true});
}

// --- RegisterInGamesExplorer -----------------------------------------------------------

InstallerStatus RegisterInGamesExplorer::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<RegisterInGamesExplorer> kParser({
      // Held by the state while the script is read: the tasks after this
      // element take it when they are made.
      {"guid",
       [](RegisterInGamesExplorer&, const char* v) {
         // Expanded and stored during parsing, not in a later phase, because the task constructors
         // read it as soon as their own elements are parsed.
         InstallerState::Instance().SetGamesExplorerId(Symbols::Instance().Expand(v));
         return InstallerStatus::Success();
       }},
      {"executable", [](RegisterInGamesExplorer& op, const char* v) { return SetTextAttribute(op.executable_, v); }},
  });
  auto* operation = new RegisterInGamesExplorer;
  // Set before the attributes are parsed, so the caller holds the new operation even when parsing
  // returns an error.
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

// Nothing is checked here; the phase is used to leave the uninstall record. The identifier goes in
// as the script gave it, GUID or not, and is escaped because it sits inside a quoted attribute.
InstallerStatus RegisterInGamesExplorer::Validate() {
  if (!IsWindowsVistaOrLater()) return InstallerStatus::Success();
  InstallerState::Instance().AddUninstallRecord("<unregister_game_explorer guid=\"" +
                                                XmlEscape(InstallerState::Instance().GetGamesExplorerId()) + "\" />");
  return InstallerStatus::Success();
}

void RegisterInGamesExplorer::ClearTasks(std::string_view identifier) {
  const std::optional<std::string> folder = IdentifierFolder(identifier);
  if (!folder) return;
  for (bool allUsers : {false, true}) {
    const std::optional<std::string> root = GetGameTasksFolder(allUsers);
    // An empty root would turn the path below into one that starts at a volume's root, and a whole
    // tree is removed there.
    if (!root || root->empty()) continue;
    const std::string tree = *root + "\\" + *folder;
    if (Corvane::File::IsDirectory(tree.c_str())) Corvane::File::RemoveDirectoryTree(tree.c_str());
  }
}

InstallerStatus RegisterInGamesExplorer::Postflight() {
  if (!IsWindowsVistaOrLater()) return InstallerStatus::Success();
  InstallerState& state = InstallerState::Instance();
  const std::string& identifier = state.GetGamesExplorerId();
  std::string program = Corvane::Path::Join(state.GetInstallLocation(), executable_);
  // A path over the limit is passed on as an empty program; the registration is still attempted.
  if (program.size() > kMaxProgramPath) program.clear();
  GE::Guid id;
  GE::ParseGuid(identifier, &id);
  // UpdateGame is tried only when AddGame fails, as the fallback for a game that cannot be added
  // anew. The log line appears only when both return a negative result, and the install goes on
  // either way.
  if (GE::AddGame(program, state.GetInstallLocation(), GE::kScopeAllUsers, id) < 0 && GE::UpdateGame(id) < 0)
    InstallLog::Instance().Write(LocalizedText("{Win32_UnableToAdd%sToGamesExplorer}",
                                               InstallerProductData::Instance().Expand("{DisplayProductName}")));
  // Runs whether or not the registration succeeded, so that tasks following in this phase count
  // from index 0 again instead of piling up behind those of an earlier install.
  ClearTasks(identifier);
  return InstallerStatus::Success();
}

// --- Tasks ------------------------------------------------------------------------------

GamesExplorerTask::GamesExplorerTask() : identifier_(InstallerState::Instance().GetGamesExplorerId()) {}

std::string GamesExplorerTask::ExpandTaskText(const char* value) {
  std::string text = Symbols::Instance().Expand(value);
  // Unchanged text means the symbols knew nothing to replace, so the product data gets its turn;
  // plain text like "Velmora.exe" takes this path too. A symbol that expands to nothing differs
  // from the value, skips the product data and goes straight to the page texts.
  if (text == value) text = InstallerProductData::Instance().Expand(value);
  if (text.empty()) text = PageLocalization::Instance().Expand(value);
  return text;
}

// The name was already expanded in Create, so this checks the final text, including whatever a
// symbol brought in.
InstallerStatus GamesExplorerTask::Validate() {
  // The name becomes the shortcut's file name inside the task folder.
  if (HoldsSeparatorOrParent(name_))
    return LocalizedError("Task name \"%s\" is not a file name. {ContactTechSupport} (GamesExplorerTask::Validate)",
                          name_);
  return InstallerStatus::Success();
}

InstallerStatus GamesExplorerTask::Postflight() {
  if (!IsWindowsVistaOrLater()) return InstallerStatus::Success();
  return CreateTask();
}

// Both roots are searched although a task is written to only one. With index 0 taken under the
// user's root and 1 under the common one, the answer is 2; a gap is reused, so 0 and 2 give 1. The
// index is not reserved: it counts as taken only once its folder exists, which is why CreateTaskIn
// creates the folder right after asking.
uint32_t GamesExplorerTask::NextTaskIndex(std::string_view kind) const {
  const std::string folder = TaskIdentifierFolder(identifier_);
  const std::optional<std::string> user = GetGameTasksFolder(false), common = GetGameTasksFolder(true);
  for (uint32_t index = 0;; ++index) {
    bool taken = false;
    for (const std::optional<std::string>& root : {user, common}) {
      // A root that is not available holds nothing; with neither available the answer is 0.
      if (!root) continue;
      const std::string path = StringPrintf("%s\\%s\\%s\\%d", *root, folder, kind, index);
      taken = taken || Corvane::File::IsDirectory(path.c_str());
    }
    if (!taken) return index;
  }
}

bool GamesExplorerTask::CreateTaskIn(std::string_view kind, std::string_view target, const std::string* workingFolder,
                                     const std::string* arguments) const {
  const std::optional<std::string> root = GetGameTasksFolder(allUsers_);
  // Without a root there is nowhere to put the task, and this also covers systems that have no
  // such folder.
  if (!root || root->empty()) return false;
  const std::string folder = BuildGameTaskFolder(*root, TaskIdentifierFolder(identifier_), kind, NextTaskIndex(kind));
  if (!Corvane::File::IsDirectory(folder.c_str()) && !Corvane::File::CreateDirectory(folder.c_str(), true, false))
    return false;
  return CreateTaskShortcut(target, StringPrintf("%s%s.lnk", folder, name_), workingFolder, arguments);
}

InstallerStatus GamesExplorerPlayTask::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<GamesExplorerPlayTask> kParser({
      {"name",
       [](GamesExplorerPlayTask& op, const char* v) {
         op.name_ = ExpandTaskText(v);
         return InstallerStatus::Success();
       }},
      {"file",
       [](GamesExplorerPlayTask& op, const char* v) {
         op.file_ = ExpandTaskText(v);
         return InstallerStatus::Success();
       }},
      {"args", [](GamesExplorerPlayTask& op, const char* v) { return SetTextAttribute(op.args_, v); }},
      {"working_dir", [](GamesExplorerPlayTask& op, const char* v) { return SetTextAttribute(op.workingDir_, v); }},
      {"all_users", [](GamesExplorerPlayTask& op, const char* v) { return SetFlagAttribute(op.allUsers_, v); }},
  });
  // The constructor takes the identifier at this moment, so a registration element read later does
  // not change this task.
  auto* operation = new GamesExplorerPlayTask;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus GamesExplorerPlayTask::CreateTask() {
  std::string target = InstallerState::Instance().GetTargetPath();
  if (target.empty() || target.back() != '\\') target.push_back('\\');
  target += file_;
  // Without working_dir the shortcut starts in the target path exactly as the state returns it,
  // not in the version given a trailing backslash above.
  const std::string working = workingDir_.empty() ? InstallerState::Instance().GetTargetPath() : workingDir_;
  CreateTaskIn("PlayTasks", target, &working, &args_);
  return InstallerStatus::Success();
}

InstallerStatus GamesExplorerSupportTask::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<GamesExplorerSupportTask> kParser({
      {"name",
       [](GamesExplorerSupportTask& op, const char* v) {
         op.name_ = ExpandTaskText(v);
         return InstallerStatus::Success();
       }},
      {"file",
       [](GamesExplorerSupportTask& op, const char* v) {
         op.file_ = ExpandTaskText(v);
         return InstallerStatus::Success();
       }},
      {"all_users", [](GamesExplorerSupportTask& op, const char* v) { return SetFlagAttribute(op.allUsers_, v); }},
  });
  auto* operation = new GamesExplorerSupportTask;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

// The two null pointers leave the shortcut without a working folder or arguments. The result of
// CreateTaskIn is dropped, as for play tasks, so a failed shortcut does not stop the install.
InstallerStatus GamesExplorerSupportTask::CreateTask() {
  // A document or an address: used as written.
  CreateTaskIn("SupportTasks", file_, nullptr, nullptr);
  return InstallerStatus::Success();
}

// --- WindowsFirewallAddApp -----------------------------------------------------------------

InstallerStatus WindowsFirewallAddApp::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<WindowsFirewallAddApp> kParser({
      {"display_name", [](WindowsFirewallAddApp& op, const char* v) { return SetTextAttribute(op.displayName_, v); }},
      {"executable", [](WindowsFirewallAddApp& op, const char* v) { return SetTextAttribute(op.executable_, v); }},
  });
  auto* operation = new WindowsFirewallAddApp;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus WindowsFirewallAddApp::Validate() {
  // The parser accepts an element without these attributes; their absence is reported here, before
  // anything has been changed.
  if (executable_.empty())
    return LocalizedError("Executable left unspecified. {ContactTechSupport} (WindowsFirewallAddApp::Validate)");
  if (displayName_.empty())
    return LocalizedError("Display name left unspecified. {ContactTechSupport} (WindowsFirewallAddApp::Validate)");
  // The exception lets a program accept connections: only one of this
  // install's own.
  std::string confined;
  return ConflictManager::Confine(GetUserFolder(), executable_, confined);
}

// A path that is too long becomes empty, which AddFirewallApplication answers with the argument
// error.
std::string WindowsFirewallAddApp::ProgramPath() const {
  std::string path = Corvane::Path::Join(InstallerState::Instance().GetInstallLocation(), executable_);
  return path.size() > kMaxProgramPath + 1 ? std::string() : path;
}

// The record is made before Postflight adds the exception and does not depend on whether that
// succeeds. There is no Windows version test, unlike the Games Explorer operations.
InstallerStatus WindowsFirewallAddApp::Preflight() {
  InstallerState::Instance().AddUninstallRecord("<windows_firewall_remove_app executable=\"" +
                                                XmlEscape(ProgramPath()) + "\" />");
  return InstallerStatus::Success();
}

InstallerStatus WindowsFirewallAddApp::Postflight() {
  // The returned HRESULT is dropped, so a failure here neither stops the install nor reaches the
  // log.
  AddFirewallApplication(CutToUtf16Units(ProgramPath(), kMaxFirewallText),
                         CutToUtf16Units(displayName_, kMaxFirewallText));
  return InstallerStatus::Success();
}
