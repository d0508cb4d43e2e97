// The part of the generated script that patches the files kept on disk: from
// the backup archive, from the hard drive, as copy patches and from the base
// archive. Each patched file also leaves a line for the backup rebuild, so the
// backup archive receives the patched file too.

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "Corvane/Sys/File.h"
#include "Engine/LocalizedText.h"
#include "Engine/TQXArchive.h"
#include "Engine/TextUtil.h"
#include "Generator/GeneratorText.h"
#include "Patching/ProductLayout.h"
#include "Patching/ScriptGenerator.h"
#include "Tessel/GrFile.h"

using namespace GeneratorText;

namespace {

std::string Attr(std::string_view text) { return XmlEscape(text); }
// The trailing "?" marks the size as an estimate, so 2048 is written as "2048?". The plain copy
// lines for the backup leave it off because they carry the size read from the archive.
std::string Estimate(uint32_t size) { return std::to_string(size) + "?"; }

// Keyed by code, then by backslash path, with the file size as value. The map is allocated once
// and not deleted, so it stays usable while other static objects are being destroyed at exit.
std::map<std::string, std::map<std::string, uint32_t>>& Listings() {
  static auto* listings = new std::map<std::string, std::map<std::string, uint32_t>>();
  return *listings;
}

// Listing keys are stored in this form, so "Data/a.dat" read from an archive is found again as
// "Data\a.dat".
std::string ToNative(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

struct Wrapping {
  std::string open, close, uninstall;
};
// The close tag is set together with the open tag, so callers can write both without testing the
// flag; both are empty for a file that must succeed. The uninstall attribute begins with a space
// because it is appended straight after another attribute.
Wrapping WrapFor(bool optional, bool runOnce) {
  Wrapping w;
  if (optional) {
    w.open = "<nonfatal>";
    w.close = "</nonfatal>";
  }
  if (runOnce) w.uninstall = " uninstall=\"skip\"";
  return w;
}

// A record with the code "base" matches whatever code is asked for, so in a loop over the plan
// slots it is taken by the first slot that reaches it.
bool IsBaseOr(const PatchCode& code, std::string_view k) { return code.View() == "base" || code.View() == k; }

// The record belongs to the code and lives on disk; the user folder, when it
// needs one, is checked apart.
bool MatchesOnDisk(const PatchFileRecord& r, std::string_view k) { return IsBaseOr(r.code, k) && r.onDisk; }
// A record marked keepOnDisk goes to the user folder, so without such a folder it has no target
// and does not qualify.
bool Qualifies(const PatchFileRecord& r, std::string_view k, std::string_view userPath) {
  return MatchesOnDisk(r, k) && (!r.keepOnDisk || !userPath.empty());
}

// Callers append the file name directly to the result, so both folders must already end in a
// separator.
std::string BaseFolder(const PatchFileRecord& r, std::string_view installPath, std::string_view userPath) {
  return std::string(r.keepOnDisk ? userPath : installPath);
}

// A file that gets a patch line for the backup must lose its plain copy line, or the rebuild would
// be told to write the same name twice. Erasing a path that is not listed does nothing.
void RemoveFromCopies(ScriptWorkLists& lists, std::string_view path, size_t slot, bool allSlots) {
  if (allSlots) {
    for (auto& copies : lists.backupCopies) copies.erase(std::string(path));
  } else {
    lists.backupCopies[slot].erase(std::string(path));
  }
}

// "Versions\Base<anything>\" becomes "Versions\Base<source build>\".
std::string BaseSourcePath(const std::string& path, std::string_view sourceBaseBuild) {
  static constexpr std::string_view kFolder = "Versions\\Base";
  const size_t at = path.find(kFolder);
  if (at == std::string::npos) return path;
  const size_t end = path.find('\\', at + kFolder.size());
  if (end == std::string::npos) return path;
  return path.substr(0, at) + std::string(kFolder) + std::string(sourceBaseBuild) + path.substr(end);
}

}  // namespace

// Null means no listing was made for the code, which differs from an empty listing of an archive
// that did open. The pointer stays valid while other codes are added, until ForgetBackupListings
// clears the map.
std::map<std::string, uint32_t>* FindBackupListing(std::string_view code) {
  auto it = Listings().find(std::string(code));
  return it == Listings().end() ? nullptr : &it->second;
}

void ForgetBackupListings() { Listings().clear(); }

InstallerStatus ListBackupArchiveFiles(std::string_view archivePath, std::string_view code) {
  TQXArchive archive;
  InstallerStatus status = archive.Open(archivePath, 10000, 0);
  // Returning before the listing is created keeps FindBackupListing at null for an archive that
  // does not open.
  if (status.IsError()) return status;
  // An existing listing is added to, not emptied first: a repeated path gets its new size, and
  // other old paths stay until ForgetBackupListings.
  std::map<std::string, uint32_t>& listing = Listings()[std::string(code)];
  TQXEnumerator names;
  InstallerStatus listed = names.Open(archive.GetHandle(), "", GRFILE_ENUM_RECURSIVE | GRFILE_ENUM_FILES);
  if (!listed.IsError()) {
    for (;;) {
      std::string name;
      listed = names.Next(name);
      // An empty name marks the end of the enumeration. An error also ends the loop, but is kept
      // in listed and returned after the archive is closed.
      if (listed.IsError() || name.empty()) break;
      TQXFile file;
      // A file that cannot be opened or measured is left out of the listing without failing the
      // rest, so later steps treat it as not being in the backup.
      if (file.OpenDefaultView(name, archive.GetHandle()).IsError()) continue;
      uint32_t size = 0;
      if (file.GetFileSize(size).IsError()) continue;
      listing[ToNative(name)] = size;
    }
    names.Close();
  }
  archive.Close();
  return listed.IsError() ? listed : status;
}

InstallerStatus FindHDFilesInBackupTQX(std::string_view archivePath, std::string_view code, bool& foundInBackup,
                                       OnDiskFileSet& onDisk) {
  // The status is dropped on purpose of flow: a backup that cannot be opened leaves no new
  // listing, and without one the function reports success with foundInBackup untouched. The plan
  // then goes on without this backup.
  ListBackupArchiveFiles(archivePath, code);
  const std::map<std::string, uint32_t>* listing = FindBackupListing(code);
  if (!listing) return InstallerStatus::Success();
  for (const auto& [path, size] : *listing) {
    foundInBackup = true;
    auto entry = FindOnDiskEntry(onDisk, path, code);
    // A file known only from the backup gets an entry of its own, so the step that builds the copy
    // lines from onDisk carries it into the rebuilt archive.
    if (entry == onDisk.end()) {
      OnDiskEntry fresh;
      fresh.path = path;
      fresh.code = PatchCode::FromText(code);
      entry = onDisk.insert(fresh);
    }
    entry->found = 1;
    entry->size = size;
  }
  return InstallerStatus::Success();
}

// Runs up to four passes over the map: backup archive, hard drive, copy patches, base archive. A
// record that gets its line is normally erased, so later passes and the archive sections see what
// is left; the order of the passes therefore decides which source wins. Along the way backupCopies
// and backupLines are filled for WriteBackupRebuild, which must run afterwards. On an error the
// target element is left open, so the caller must give up the script.
InstallerStatus WriteDiskFilePatchSections(LineWriter& writer, std::string_view installPath, std::string_view userPath,
                                           const InstalledCodes& planCodes, PatchFileMap& map, OnDiskFileSet& onDisk,
                                           ScriptWorkLists& lists, const PatchSettings& settings) {
  const bool ignoreBackups = PatchValues::Instance().ignoreBackupArchives;
  Lines out(writer);
  out("");
  out(GeneratorText::kRule3);
  out("   <!-- Patching to files on disk -->");
  out(GeneratorText::kRule3);
  out("   <target location=\"root\">");

  // From the backup archive.
  if (!ignoreBackups) {
    // Slots are filled from the front, so the first empty one ends the plan.
    for (size_t slot = 0; slot < kPlanSlots && !planCodes.slots[slot].IsEmpty(); ++slot) {
      const std::string code(planCodes.slots[slot].View());
      if (!IsBaseCode(code)) continue;
      const std::string backup = GetBackupArchiveOfCode(code);
      if (backup.empty() || !lists.foundInBackup[slot]) continue;
      const std::map<std::string, uint32_t>* listing = FindBackupListing(code);
      for (const OnDiskEntry& e : onDisk) {
        if (!IsBaseOr(e.code, code) || !e.found || !listing) continue;
        auto listed = listing->find(e.path);
        if (listed == listing->end()) continue;
        // Start by copying each known file of the backup unchanged. The passes below erase the
        // copy once they add a patch line that produces the same name.
        lists.backupCopies[slot][e.path] = "      <repack type=\"tqxcopy\" input0=\"" + Attr(e.path) + "\" size=\"" +
                                           std::to_string(listed->second) + "\" />";
      }
      for (auto it = map.begin(); it != map.end();) {
        PatchFileRecord& r = it->second;
        // Reverted files are patched from the base archive, so they stay in the map for the last
        // pass.
        if (!Qualifies(r, code, userPath) || r.revert) {
          ++it;
          continue;
        }
        auto entry = FindOnDiskEntry(onDisk, it->first, code);
        // The patch needs the old file as input, so a record whose file was not found in the
        // backup is left for the hard-drive pass.
        if (entry == onDisk.end() || !entry->found) {
          ++it;
          continue;
        }
        // A non-empty extra is the name the patched file gets, while the old name is still the
        // patch input. For "a.dat" with extra "b.dat", the script reads a.dat and writes b.dat.
        const std::string name = r.extra.empty() ? it->first : r.extra;
        DiskFileEntry d;
        d.sourceName = it->first;
        // Taken before r.patchFileName is prefixed below, because the writing loop puts the bundle
        // folder in front of auxName itself.
        d.auxName = r.patchFileName;
        d.targetPath = BaseFolder(r, installPath, userPath) + name;
        // The larger of the record's size and the size found in the backup: 500 and 800 give 800.
        d.size = std::max(r.size, entry->size);
        d.optional = r.optional;
        d.runOnce = r.runOnce;
        r.patchFileName = PrefixBundleFolder(r.patchFileName);
        const Wrapping w = WrapFor(r.optional, r.runOnce);
        // Group 0 holds lines whose input is the backup, group 1 the base archive and group 2 the
        // hard drive. This must come before d is moved into diskFiles, since it still reads d.
        lists.backupLines[0].push_back({planCodes.slots[slot], Attr(r.patchFileName),
                                        "      " + w.open + "<repack type=\"patch\" input0=\"" + Attr(it->first) +
                                            "\" input1=\"" + Attr(r.patchFileName) + "\" to=\"" + Attr(name) +
                                            "\" size=\"" + Estimate(d.size) + "\" />" + w.close,
                                        name});
        // A renamed result does not replace the old file in the backup, so the copy of the old
        // name is kept in that case.
        if (name == it->first) lists.backupCopies[slot].erase(it->first);
        lists.diskFiles.push_back(std::move(d));
        // This ends the life of r; name is a separate string for that reason.
        it = map.erase(it);
      }
      // The archive element is written only when there is something to patch. Its lines name the
      // input by its path inside the archive, while the target is a full disk path.
      if (!lists.diskFiles.empty()) {
        out("    <!-- patching HD files with backup-" + CommentText(code) + ".TQX -->");
        out("    <archive origin=\"root\" channel=\"0\" path=\"" + Attr(std::string(installPath) + backup) + "\">");
        for (DiskFileEntry& d : lists.diskFiles) {
          d.auxName = PrefixBundleFolder(d.auxName);
          const Wrapping w = WrapFor(d.optional, d.runOnce);
          out("     " + w.open + "<repack_into type=\"file\" conflict=\"replace\"" + w.uninstall +
              "><repack type=\"patch\" input0=\"" + Attr(d.sourceName) + "\" input1=\"" + Attr(d.auxName) + "\" to=\"" +
              Attr(d.targetPath) + "\" size=\"" + Estimate(d.size) + "\" /></repack_into>" + w.close);
        }
        out("    </archive>");
        // Emptied so that the next base code does not write these files again under its own
        // archive.
        lists.diskFiles.clear();
      }
    }
    // Write errors gather in out, so one test after the loop is enough.
    if (out.Failed()) return out.Status();
  }

  // From the hard drive.
  if (!settings.universal) {
    // Unlike the backup pass, this one covers language codes too, as the input is the installed
    // file and no archive is needed.
    for (size_t slot = 0; slot < kPlanSlots && !planCodes.slots[slot].IsEmpty(); ++slot) {
      const std::string code(planCodes.slots[slot].View());
      out("    <!-- patching HD files for " + CommentText(code) + " from the hard drive -->");
      for (auto it = map.begin(); it != map.end();) {
        PatchFileRecord& r = it->second;
        if (!MatchesOnDisk(r, code) || r.revert) {
          ++it;
          continue;
        }
        if (!Qualifies(r, code, userPath)) {
          it = map.erase(it);  // kept on disk, but no user folder to keep it in
          continue;
        }
        r.patchFileName = PrefixBundleFolder(r.patchFileName);
        const Wrapping w = WrapFor(r.optional, r.runOnce);
        const std::string target = BaseFolder(r, installPath, userPath) + it->first;
        // Input and target are the same path: the installed file is replaced by its patched form.
        out("    " + w.open + "<repack_into type=\"file\" conflict=\"replace\"" + w.uninstall +
            "><repack type=\"patch\" input0=\"" + Attr(target) + "\" input1=\"" + Attr(r.patchFileName) + "\" to=\"" +
            Attr(target) + "\" size=\"" + Estimate(r.size) + "\" /></repack_into>" + w.close);
        // The backup gets the patched file under its relative path, while the input is the full
        // disk path. Records marked noBackup are patched on disk but add no line here.
        if (!ignoreBackups && !r.noBackup) {
          lists.backupLines[2].push_back({planCodes.slots[slot], Attr(r.patchFileName),
                                          "     " + w.open + "<repack type=\"patch\" input0=\"" + Attr(target) +
                                              "\" input1=\"" + Attr(r.patchFileName) + "\" to=\"" + Attr(it->first) +
                                              "\" size=\"" + Estimate(r.size) + "\" />" + w.close,
                                          it->first});
          // For a base code the copy is dropped from every slot, since the file may be listed for
          // several codes; for another code just its own slot is touched.
          RemoveFromCopies(lists, it->first, slot, IsBaseCode(code));
        }
        it = map.erase(it);
      }
    }
    if (out.Failed()) return out.Status();
  }

  // Copy patches: files new on disk.
  bool anyCopy = false;
  // A coarse test that avoids opening the group when no candidate is left; the loop below also
  // checks the plan codes and the source archive.
  for (const auto& [path, r] : map) anyCopy = anyCopy || (r.onDisk && !r.revert);
  if (anyCopy) {
    out("    <!-- copy patching HD files -->");
    out("\t  <repack_into type=\"file\" conflict=\"replace\">");
    for (auto it = map.begin(); it != map.end();) {
      PatchFileRecord& r = it->second;
      bool planned = false;
      for (size_t slot = 0; slot < kPlanSlots && !planCodes.slots[slot].IsEmpty(); ++slot)
        planned = planned || planCodes.slots[slot] == r.code;
      if (!planned || !r.onDisk || r.revert || r.sourceArchiveName) {
        ++it;
        continue;
      }
      // A universal patch skips the hard-drive step, so the user-folder check happens here too.
      if (r.keepOnDisk && userPath.empty()) {
        ++it;
        continue;
      }
      r.patchFileName = PrefixBundleFolder(r.patchFileName);
      // A copy patch has no old file as input: the patch file on channel 1 is enough to make the
      // target.
      out("\t\t\t<repack type=\"copypatch\" input0_channel1=\"" + Attr(r.patchFileName) + "\" to=\"" +
          Attr(BaseFolder(r, installPath, userPath) + it->first) + "\" size=\"" + Estimate(r.size) + "\" />");
      it = map.erase(it);
    }
    out("\t  </repack_into>");
  }

  // From the base archive: reverted files.
  bool anyRevert = false;
  for (const auto& [path, r] : map) anyRevert = anyRevert || (r.onDisk && r.revert);
  if (anyRevert) {
    size_t lastSlot = 0;
    while (lastSlot + 1 < kPlanSlots && !planCodes.slots[lastSlot + 1].IsEmpty()) ++lastSlot;
    // Decides whether a record is dropped after its line is written. If another code comes last,
    // records stay in the map, so a later base code can use them with its own archive.
    const bool baseIsLast = planCodes.slots[lastSlot].View() == "base";
    for (size_t slot = 0; slot < kPlanSlots && !planCodes.slots[slot].IsEmpty(); ++slot) {
      const std::string code(planCodes.slots[slot].View());
      if (!IsBaseCode(code)) continue;
      const std::string name = GetBaseArchiveOfCode(code);
      // A named base archive that is missing stops the generation here, before the script could
      // refer to it.
      if (!name.empty() && !Corvane::File::IsFile((std::string(installPath) + name).c_str())) {
        out.Merge(LocalizedError("{File%sNotFound} {ContactTechSupport}", name));
        return out.Status();
      }
      out("    <!-- patching HD files from base.TQX -->");
      out("    <archive origin=\"root\" channel=\"0\" path=\"" + Attr(std::string(installPath) + name) + "\">");
      for (auto it = map.begin(); it != map.end();) {
        PatchFileRecord& r = it->second;
        if (!Qualifies(r, code, userPath)) {
          ++it;
          continue;
        }
        // Only the input path is moved to the source build's folder; the targets below keep the
        // record's own path.
        const std::string source = BaseSourcePath(it->first, settings.sourceBaseBuild);
        r.patchFileName = PrefixBundleFolder(r.patchFileName);
        const Wrapping w = WrapFor(r.optional, r.runOnce);
        out("     " + w.open + "<repack_into type=\"file\" conflict=\"replace\"" + w.uninstall +
            "><repack type=\"patch\" input0=\"" + Attr(source) + "\" input1=\"" + Attr(r.patchFileName) + "\" to=\"" +
            Attr(BaseFolder(r, installPath, userPath) + it->first) + "\" size=\"" + Estimate(r.size) +
            "\" /></repack_into>" + w.close);
        if (!ignoreBackups) {
          // The backup's copy is patched from the same source as the disk file:
          // the base archive holds the file under the source build's folder.
          lists.backupLines[1].push_back({planCodes.slots[slot], Attr(r.patchFileName),
                                          "     " + w.open + "<repack type=\"patch\" input0=\"" + Attr(source) +
                                              "\" input1=\"" + Attr(r.patchFileName) + "\" to=\"" + Attr(it->first) +
                                              "\" size=\"" + Estimate(r.size) + "\" />" + w.close,
                                          it->first});
          // Just this slot's copy goes, because the record may stay in the map and be handled
          // again for a later slot.
          lists.backupCopies[slot].erase(it->first);
        }
        if (baseIsLast)
          it = map.erase(it);
        else
          ++it;
      }
      out("    </archive>");
    }
  }
  out("   </target>");
  return out.Status();
}
