// The head and tail of the generated install script and its smaller
// sections: opening the patch archives, removing left-over temporary files,
// the patch notes, the backup rebuild, the post-patch actions and the delete
// list.

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Engine/InstallMedia.h"
#include "Engine/LocalizedText.h"
#include "Engine/SymbolTable.h"
#include "Engine/TQXArchive.h"
#include "Engine/TextUtil.h"
#include "Generator/GeneratorText.h"
#include "Patching/PatchListFiles.h"
#include "Patching/ProductLayout.h"
#include "Patching/ScriptGenerator.h"
#include "Tessel/GrFile.h"

using namespace GeneratorText;

namespace {

// The archive library's built-in strong key with the signer's text.
constexpr const char* kDefaultSignatureKey =
#include "Generator/DefaultSignatureKey.inc"
    ;

// Holds the one process-wide override of the signature key. An empty value means no override, so
// passing an empty text to SetPatchSignatureKey brings the built-in key back.
std::string& KeySetting() {
  static std::string key;
  return key;
}

std::string Attr(std::string_view text) { return XmlEscape(text); }

// Left-over walk state.
struct LeftoverWalk {
  std::string root;                  // with a trailing separator
  std::vector<std::string> files;    // relative paths, native
  std::vector<std::string> folders;  // relative paths of sub-folders, with a trailing separator
};

// Callback for EnumerateDirectory; entry->context is the LeftoverWalk that WalkLeftovers passes
// in. It only sorts names into files and folders and returns true for skipped entries as well.
bool CollectEntry(const Corvane::DirectoryEntry* entry) {
  auto* walk = static_cast<LeftoverWalk*>(entry->context);
  const std::string_view name = entry->name;
  // Recorded as sub-folders, these two would send the walk back into the same folder or its parent
  // until the depth ran out.
  if (name == "." || name == "..") return true;
  if (entry->isDirectory)
    walk->folders.emplace_back(std::string(name) + "\\");
  else
    walk->files.emplace_back(name);
  return true;
}

bool IsHex8(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// For "X.Trash" or "X.<8 hex digits>.Trash" the name X of the file it stands
// in for; "" for any other name.
std::string TrashOwner(std::string_view name) {
  if (!EqualsIgnoringCase(Extension(name), "Trash")) return {};
  // Drops the six characters of ".Trash", so "a.dll.Trash" leaves "a.dll".
  std::string_view stem = name.substr(0, name.size() - 6);
  const size_t dot = stem.rfind('.');
  // "game.exe.0012ABCD.Trash" has the stem "game.exe.0012ABCD"; its last part is eight hex digits,
  // so the owner is "game.exe". For "game.exe.Trash" the last part is "exe", so the stem stays
  // whole.
  if (dot != std::string_view::npos && IsHex8(stem.substr(dot + 1))) stem = stem.substr(0, dot);
  return std::string(stem);
}

// Writes the delete lines of one folder, then calls itself for each sub-folder with one level
// less. The relative path is empty at the root and otherwise ends in a backslash, so names can be
// appended directly. The depth limit also ends a walk through folders that loop back on
// themselves.
void WalkLeftovers(Lines& out, const std::string& folder, const std::string& relative, int depth) {
  if (depth <= 0) return;
  LeftoverWalk walk;
  const std::string here = folder + relative;
  Corvane::File::EnumerateDirectory(here.c_str(), &walk, CollectEntry, false);
  // The set puts the names in a fixed order, so the script doesn't depend on the order in which
  // the file system lists them.
  std::set<std::string> names(walk.files.begin(), walk.files.end());
  for (const std::string& name : names) {
    const std::string_view ext = Extension(name);
    if (!EqualsIgnoringCase(ext, "Temporary") && !EqualsIgnoringCase(ext, "Trash")) continue;
    const std::string full = here + name;
    Corvane::FileInfo info{};
    if (!Corvane::File::GetInfo(full.c_str(), &info)) continue;
    const std::string owner = TrashOwner(name);
    // The owner is looked for in the same folder as the trash file. A ".Temporary" file has no
    // owner name, so this test never keeps it.
    if (!owner.empty() && Corvane::File::GetPathType((here + owner).c_str()) == Corvane::kPathMissing) {
      // A killed install moved the only copy of the file aside: keep it.
      out("   <!-- kept " + CommentText(relative + name) + ": " + CommentText(owner) + " is missing -->");
      continue;
    }
    // The trailing comment shows the low 32 bits of the size: a file of 4 GiB plus 10 bytes shows
    // 10.
    out("   <delete path=\"" + Attr(full) + "\" /><!--  " +
        std::to_string(static_cast<uint32_t>(static_cast<uint64_t>(info.size))) + " -->");
  }
  std::set<std::string> folders(walk.folders.begin(), walk.folders.end());
  for (const std::string& sub : folders) WalkLeftovers(out, folder, relative + sub, depth - 1);
}

}  // namespace

std::string GetPatchSignatureKey() { return KeySetting().empty() ? std::string(kDefaultSignatureKey) : KeySetting(); }
// Takes effect only if set before WriteScriptHeaderAt, which copies the key into the script.
void SetPatchSignatureKey(std::string_view key) { KeySetting() = key; }

// Escapes the text for XML and then breaks up double dashes. Each search resumes where the last
// replacement was made, which no longer matches: "----" becomes "-~--" and then "-~-~".
std::string CommentText(std::string_view text) {
  std::string out = XmlEscape(text);
  // A comment may hold no "--" and may not end in "-".
  for (size_t at = out.find("--"); at != std::string::npos; at = out.find("--", at)) out.replace(at, 2, "-~");
  if (!out.empty() && out.back() == '-') out += '~';
  return out;
}

InstallerStatus WriteScriptHeader(LineWriter& writer, const PatchSettings& settings) {
  std::string folder = GetTempDataFolder();
  if (folder.empty())
    return InstallerStatus::ErrorText("There is no temporary folder for the install script. (WriteScriptHeader)");
  // The script name is appended directly, so the folder must end in a separator.
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  const std::string path = folder + kPatchScriptName;
  // The folder is this run's own: a script there is an earlier pass's.
  if (Corvane::File::GetPathType(path.c_str()) == Corvane::kPathFile) Corvane::File::Delete(path.c_str());
  return WriteScriptHeaderAt(writer, path, settings);
}

// Creates the file and opens the "install" element, which WriteScriptFooter closes. The other
// sections must be written between these two calls.
InstallerStatus WriteScriptHeaderAt(LineWriter& writer, std::string_view path, const PatchSettings& settings) {
  const InstallerStatus created = writer.Create(path);
  if (created.IsError()) return created;
  Lines out(writer);
  // Carries a status from Create that is not an error into the result, which would otherwise lose
  // it.
  out.Merge(created);
  out("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  out("<install>");
  out("");
  out(kRule2);
  out("  <!-- Setup -->");
  out(kRule2);
  out("  <pad_install_size megabytes=\"50\" />");
  out("  <log message=\"" + Attr(settings.patchVersion) + "\" />");
  // Later archive elements refer to this symbol as "{PublicKey}", so it must be defined before
  // WriteOpenPatchArchives writes them.
  out("  <replace symbol=\"PublicKey\" with=\"" + Attr(GetPatchSignatureKey()) + "\" />");
  return out.Status();
}

// The count must be the one WriteOpenPatchArchives added up, since that function leaves its
// elements open: two partial archives and one patch archive need three closing tags here.
InstallerStatus WriteScriptFooter(LineWriter& writer, uint32_t openArchiveCount) {
  Lines out(writer);
  for (uint32_t i = 0; i < openArchiveCount; ++i) out("  </archive>");
  out("");
  out("</install>");
  // Close reports through a status of its own; merging it makes a failure at closing part of the
  // result. Nothing can be written to the script after this.
  InstallerStatus closed;
  writer.Close(closed);
  out.Merge(closed);
  return out.Status();
}

// Opens the archive elements nested in one another and leaves them open, so that later sections
// lie inside them. The count is added to, not reset, so the caller must give it a starting value.
InstallerStatus WriteOpenPatchArchives(LineWriter& writer, const std::vector<uint32_t>& patchArchives,
                                       uint32_t& openArchiveCount) {
  Lines out(writer);
  out("");
  out(kRule2);
  out("  <!-- Patching -->");
  out(kRule2);
  out("  <!-- Open patch archives -->");
  // Without a patch archive there is no folder to search, so partial archives are not looked for
  // either.
  if (patchArchives.empty()) return out.Status();
  // Partial archives lie in the folder of the first patch archive.
  std::string first = GetArchiveDisplayName(patchArchives.front());
  for (char& c : first)
    if (c == '/') c = '\\';
  // "data\x.TQX" gives the folder "data\"; a name without a separator gives an empty folder.
  const size_t slash = first.rfind('\\');
  const std::string folder = slash == std::string::npos ? std::string() : first.substr(0, slash + 1);
  // Numbers run from 1 to the first gap: with partial archives 1, 2 and 4 on disk, only 1 and 2
  // are opened.
  for (int32_t n = 1;; ++n) {
    const std::string partial = folder + GetPartialArchiveName(n);
    if (Corvane::File::GetPathType(partial.c_str()) != Corvane::kPathFile) break;
    ++openArchiveCount;
    out("  <archive origin=\"root\" channel=\"1\" path=\"" + Attr(partial) + "\" signature=\"{PublicKey}\">");
  }
  for (uint32_t archive : patchArchives) {
    std::string name = GetArchiveDisplayName(archive);
    for (char& c : name)
      if (c == '/') c = '\\';
    ++openArchiveCount;
    out("  <archive origin=\"root\" channel=\"1\" path=\"" + Attr(name) + "\" signature=\"{PublicKey}\">");
  }
  return out.Status();
}

// A folder that doesn't exist counts as success and writes nothing.
InstallerStatus WriteLeftoverTempFileDeletes(LineWriter& writer, std::string_view folder) {
  std::string root(folder);
  if (!Corvane::File::IsDirectory(root.c_str())) return InstallerStatus::Success();
  if (root.back() != '\\') root += '\\';
  Lines out(writer);
  out("  <!-- deleting left-over temporary files -->");
  out("  <target location=\"root\">");
  // A depth of 15 covers the root and 14 levels of folders below it.
  WalkLeftovers(out, root, "", 15);
  out("  </target>");
  return out.Status();
}

// Entries already in the list are written in the same block, ahead of the notes. The list is
// handed back empty.
InstallerStatus WritePatchNotes(LineWriter& writer, std::string_view folder, std::vector<DiskFileEntry>& entries) {
  for (const char* name : {"Patch.html", "Patch.txt"}) {
    TQXFile file;
    // Either notes file may be absent; one that can't be opened or measured is left out without an
    // error.
    if (file.OpenDefaultView(name, 0).IsError()) continue;
    uint32_t size = 0;
    if (file.GetFileSize(size).IsError()) continue;
    DiskFileEntry entry;
    entry.sourceName = name;
    entry.targetPath = std::string(folder) + name;
    entry.size = size;
    entries.push_back(std::move(entry));
  }
  Lines out(writer);
  out("    <!-- patch notes -->");
  out("    <repack_into type=\"file\" conflict=\"replace\">");
  for (const DiskFileEntry& e : entries)
    out("     <nonfatal><repack input0_channel1=\"" + Attr(e.sourceName) + "\" to=\"" + Attr(e.targetPath) +
        "\" size=\"" + std::to_string(e.size) + "\" /></nonfatal>");
  out("    </repack_into>");
  // Keeps a caller that goes on using the list from writing these entries twice.
  entries.clear();
  return out.Status();
}

bool MakeProgressText(std::string& lastExtension, std::string_view extension, std::string_view archiveName,
                      std::string& text, bool migrating) {
  // Files of one kind in a row share a single message. On false, the text is left untouched.
  if (EqualsIgnoringCase(extension, lastExtension)) return false;
  lastExtension = extension;
  std::string upper(extension);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "dll" looks up "MeaningOfExtensionDLL"; an extension without a defined text falls back to the
  // general one.
  std::string key = "MeaningOfExtension" + upper;
  if (!InstallerLocalization::Instance().IsDefined(key)) key = "UnknownExtension";
  const std::string meaning = LocalizedText("{" + key + "}");
  const std::string file(FileNamePart(archiveName));
  // The result is already escaped, so callers must write it without Attr.
  text = XmlEscape(LocalizedText(migrating ? "{Migrating%sInto%s}" : "{Installing%sInto%s}", meaning, file));
  return true;
}

InstallerStatus WriteBackupRebuild(LineWriter& writer, const InstalledCodes& planCodes, std::string_view installPath,
                                   ScriptWorkLists& lists) {
  Lines out(writer);
  out("");
  out(kRule4);
  out("    <!-- Update (rebuild) backup.TQX archives -->");
  out(kRule4);
  if (PatchValues::Instance().ignoreBackupArchives) return out.Status();
  // The codes fill the slots from the front, so the first empty slot ends the list.
  for (size_t slot = 0; slot < kPlanSlots && !planCodes.slots[slot].IsEmpty(); ++slot) {
    const std::string_view code = planCodes.slots[slot].View();
    if (!IsBaseCode(code)) continue;
    const std::string backup = GetBackupArchiveOfCode(code);
    // This ends the whole section, not just this slot.
    if (backup.empty()) break;
    // The three line lists are shared by all slots. When all are empty there is nothing to
    // rebuild, even if the slot has copies.
    if (lists.backupLines[0].empty() && lists.backupLines[1].empty() && lists.backupLines[2].empty()) continue;
    // The start value matches no real extension, so the first file of each backup archive gets a
    // message.
    std::string last = "<none>";
    // A "base" line goes into the backup of every base code, any other line only into that of its
    // own code.
    auto belongs = [&](const BackupLine& l) { return l.code.View() == "base" || l.code.View() == code; };
    auto progress = [&](std::string_view path) {
      std::string text;
      if (MakeProgressText(last, Extension(path), backup, text, true))
        out("     <progress message=\"" + text + "\" />");
    };
    out("    <!-- updating backup.TQX -->");
    out("    <repack_into type=\"tqx\" options=\"type_and_creator/D!tqDNM!\" conflict=\"replace\" container=\"" +
        Attr(backup) + "\">");
    bool list1 = false;
    for (const BackupLine& l : lists.backupLines[0]) list1 = list1 || belongs(l);
    // The old backup is opened only if it was found and something will be read from it.
    if ((!lists.backupCopies[slot].empty() || list1) && lists.foundInBackup[slot]) {
      out("     <archive origin=\"root\" channel=\"0\" path=\"" + Attr(std::string(installPath) + backup) + "\">");
      for (const auto& [path, line] : lists.backupCopies[slot]) {
        progress(path);
        out(line);
      }
      for (const BackupLine& l : lists.backupLines[0]) {
        if (!belongs(l)) continue;
        progress(l.path);
        out(l.line);
      }
      out("     </archive>");
    }
    if (!lists.backupLines[1].empty()) {
      out("     <archive origin=\"root\" channel=\"0\" path=\"" +
          Attr(std::string(installPath) + GetBaseArchiveOfCode(code)) + "\">");
      for (const BackupLine& l : lists.backupLines[1]) {
        if (!belongs(l)) continue;
        progress(l.path);
        out(l.line);
      }
      out("     </archive>");
    }
    // These lines stand directly in the repack block, with no channel 0 archive opened for them.
    for (const BackupLine& l : lists.backupLines[2]) {
      if (!belongs(l)) continue;
      progress(l.path);
      out(l.line);
    }
    out("    </repack_into>");
  }
  return out.Status();
}

InstallerStatus WritePostPatchActions(LineWriter& writer, const PatchSettings& settings) {
  Lines out(writer);
  const PatchValues& values = PatchValues::Instance();
  out("");
  out(kRule3);
  out("   <!-- Post-patch actions -->");
  out(kRule3);
  if (!values.isToolsPatch && !values.targetVersionText.empty())
    out("<update_add_remove_programs_version product=\"" +
        Attr(InstallerProductData::Instance().Expand("{AddRemoveProgramsKey}")) + "\" version=\"" +
        Attr(values.targetVersionText) + "\" />");
  if (!settings.launcher.empty()) out("    <launch_on_shutdown path=\"" + Attr(settings.launcher) + "\" />");
  return out.Status();
}

// Returns HTML, so the product and version texts are escaped before the span tags go around them.
// A tools patch shows only the target version; otherwise versions 1.0 and 1.1 read as "(1.0 -
// 1.1)".
std::string FormatInstallLogTitle() {
  const PatchValues& values = PatchValues::Instance();
  const std::string product = XmlEscape(InstallerProductData::Instance().Expand("{ProductName}"));
  if (values.isToolsPatch)
    return product + " Tools (<span class=\"ver\">" + XmlEscape(values.targetVersionText) + "</span>)";
  return product + " (<span class=\"ver\">" + XmlEscape(values.sourceVersionText) + "</span> - <span class=\"ver\">" +
         XmlEscape(values.targetVersionText) + "</span>)";
}

// The entry type is decided by what lies on this disk while the script is generated. The install
// path must end in a separator, because entries are appended to it directly.
InstallerStatus WriteDeleteSections(LineWriter& writer, std::string_view installPath) {
  Lines out(writer);
  out("");
  out(kRule2);
  out("  <!-- Remove hard disk files -->");
  out(kRule2);
  std::set<std::string> names;
  // The data may carry no delete list; one that is there must read.
  uint32_t holder = 0;
  if (GrFileLocateFile(0, "delete.lst", 0, &holder) != 0) out.Merge(ReadDeleteList(names));
  if (out.Failed()) return out.Status();
  out("  <!-- handle delete list -->");
  out("  <target location=\"user\">");
  for (const std::string& line : names) {
    std::string_view entry = line;
    bool forced = false;
    // "F:Data\Old" becomes the entry "Data\Old" with forced set, which lets a folder be deleted
    // with its contents.
    if (entry.size() >= 2 && entry[0] == 'F' && entry[1] == ':') {
      entry.remove_prefix(2);
      forced = true;
    }
    const std::string onDisk = std::string(installPath) + std::string(entry);
    // A link is removed as itself, never as the folder it points at.
    const uint32_t type = Corvane::File::IsSymbolicLink(onDisk.c_str()) ? uint32_t{Corvane::kPathFile}
                                                                        : Corvane::File::GetPathType(onDisk.c_str());
    switch (type) {
      case Corvane::kPathFile:
        out("   <delete type=\"file\" path=\"" + Attr(entry) + "\" />");
        break;
      case Corvane::kPathDirectory:
        // A Mac ".app" bundle is a folder on disk, so it is removed with its contents even without
        // the "F:" mark.
        if (forced || EqualsIgnoringCase(Extension(entry), "app"))
          out("   <delete type=\"recursive_folder\" path=\"" + Attr(entry) + "\" />");
        else
          out("   <delete type=\"folder\" path=\"" + Attr(entry) + "\" optional=\"1\" />");
        break;
      // An entry that is missing from the disk gets no delete line.
      default:
        break;
    }
  }
  out("  </target>");
  return out.Status();
}
