/*
 * Finds, for each installed code that the patch touches, which installed archive holds the source
 * of a patch record, and stores that archive's name and size in the record. The code list is
 * worked out once and cached for the process. For each code the data archives are opened first,
 * then the patch archives, with a resolving pass after each step. Files of patch archives that the
 * patch rebuilds are then added to the map, unless it already has them. The archives of one code
 * are closed before the next code starts.
 */
#include "Patching/SourceDiscovery.h"

#include <strings.h>

#include <vector>

#include "Corvane/Sys/Path.h"
#include "Engine/InstallLocation.h"
#include "Engine/LocalizedText.h"
#include "Engine/TQXArchive.h"
#include "Engine/TextUtil.h"
#include "Patching/InstalledProduct.h"
#include "Patching/PatchListFiles.h"
#include "Patching/ProductLayout.h"
#include "Tessel/GrFile.h"

namespace {

// The row index is added to these bases, so data row 3 opens at 10003 and patch row 3 at 20003.
// The two ranges stay apart while the data table has fewer than 10000 rows.
constexpr int32_t kDataArchivePriority = 10000;
constexpr int32_t kPatchArchivePriority = 20000;
constexpr uint32_t kCarryOverEnumFlags = GRFILE_ENUM_RECURSIVE | GRFILE_ENUM_FILES | GRFILE_ENUM_DELETED;
constexpr uint32_t kHugeSize = 0xFFFFFFFFu;

// Fits a 64-bit size into the record's 32 bits: a negative size becomes 0, and 5368709120 bytes (5
// GiB) becomes 0xFFFFFFFF instead of wrapping to 1073741824.
uint32_t ClampedSize(GrFileHandle file) {
  const int64_t size = GrFileGetFileSize64(file);
  if (size < 0) return 0;
  return size >= int64_t{kHugeSize} ? kHugeSize : static_cast<uint32_t>(size);
}

// The archives one code's discovery opened, closed on every way out.
class OpenedArchives {
 public:
  struct Entry {
    uint32_t handle;
    bool superseded;  // the patch rebuilds it
  };

  ~OpenedArchives() {
    for (const Entry& e : data_) GrFileCloseArchive(e.handle);
    for (const Entry& e : patches_) GrFileCloseArchive(e.handle);
  }

  // Opens the archive and names it by its relative path through the
  // archive's context; false when it does not open.
  bool Open(const std::string& installPath, const std::string& relative, int32_t priority, uint32_t* handle) {
    TQXArchive archive;
    if (archive.Open(installPath + relative, priority, 0).IsError()) return false;
    *handle = archive.Detach();
    GrFileSetArchiveContext(*handle, StringPool::Instance().InternId(relative));
    return true;
  }
  void AddData(uint32_t handle) { data_.push_back({handle, false}); }
  void AddPatch(uint32_t handle, bool superseded) { patches_.push_back({handle, superseded}); }
  const std::vector<Entry>& Patches() const { return patches_; }

 private:
  std::vector<Entry> data_;
  std::vector<Entry> patches_;
};

bool RowApplies(uint32_t generation, uint32_t minGeneration, uint32_t maxGeneration) {
  return generation >= minGeneration && generation <= maxGeneration;
}

// The installed archive's relative name when the archive was opened by
// discovery, else null.
const char* DiscoveredArchiveName(GrFileHandle file) {
  const uint32_t holder = GrFileGetFileArchiveHandle(file);
  if (holder == 0) return nullptr;
  return StringPool::Instance().TextOfId(GrFileGetArchiveContext(holder));
}

// Adds to the map the files of one superseded patch archive that have no record for this code yet.
// Because the caller goes from newest to oldest, the first archive to name a file decides its
// record, and older copies are skipped.
InstallerStatus CarryOver(const OpenedArchives::Entry& patch, std::string_view code, PatchFileMap& map) {
  const char* archiveName = StringPool::Instance().TextOfId(GrFileGetArchiveContext(patch.handle));
  TQXEnumerator enumerator;
  InstallerStatus status = enumerator.Open(patch.handle, "", kCarryOverEnumFlags);
  if (status.IsError()) return status;
  for (;;) {
    std::string name;
    bool deleted = false;
    status.Merge(enumerator.Enumerate(name, deleted));
    if (status.IsError()) return status;
    // An empty name marks the end of the enumeration, not a file.
    if (name.empty()) break;
    if (FindFileRecord(map, name, code) != map.end()) continue;
    // Installed archives are outside input too: their names become targets.
    if (!IsContainedPatchName(name)) return RefusedName(GetArchiveDisplayName(patch.handle), 0, name);
    // A deletion marker gets a record too; without it, an older archive walked later could bring
    // the file back.
    if (deleted) {
      map.emplace(ToNativePath(name), MakeDeletedRecord(code));
      continue;
    }
    TQXFile file;
    InstallerStatus opened = file.OpenDefaultView(name, patch.handle);
    if (opened.IsError()) return opened;
    const uint32_t size = ClampedSize(file.GetHandle());
    map.emplace(ToNativePath(name), MakeCarriedOverRecord(archiveName, size, code));
  }
  return status;
}

}  // namespace

PlanCodesState& PlanCodesState::Instance() {
  // Allocated once and not deleted, so the state stays usable until the process ends.
  static PlanCodesState* state = new PlanCodesState;
  return *state;
}

void PlanCodesState::Reset() {
  known = false;
  codes.Clear();
  status = InstallerStatus();
}

// Gives the installed codes that at least one record of the map uses, in installed order. The
// first call's path and map decide the answer; later calls return the cached list whatever they
// pass, until Reset is called.
InstallerStatus FindPatchLanguages(std::string_view installPath, const PatchFileMap& map, InstalledCodes& planCodes) {
  PlanCodesState& state = PlanCodesState::Instance();
  if (!state.known) {
    // Set before the lookup, so a failure is cached as well and is returned again without another
    // try.
    state.known = true;
    state.codes.Clear();
    InstalledCodes installed;
    state.status = GetInstalledCodes(installPath, installed);
    if (!state.status.IsError()) {
      const size_t count = installed.Count();
      for (size_t i = 0; i < count; ++i) {
        const PatchCode& code = installed.slots[i];
        bool used = false;
        for (const auto& [key, record] : map) {
          if (record.code.EqualsIgnoringCase(code.View())) {
            used = true;
            break;
          }
        }
        if (used) state.codes.Append(code.View());
      }
    }
  }
  planCodes = state.codes;
  return state.status;
}

InstallerStatus FindSourceFiles(std::string_view installPath, PatchFileMap& map, const PatchSettings& settings) {
  InstalledCodes codes;
  InstallerStatus status = FindPatchLanguages(installPath, map, codes);
  if (status.IsError()) return status;
  const size_t count = codes.Count();
  for (size_t i = 0; i < count; ++i) {
    // Codes share one map, so records filled in for earlier codes remain when a later code fails.
    status.Merge(FindSourceFilesForCode(codes.slots[i].View(), installPath, map, settings));
    if (status.IsError()) return status;
  }
  return status;
}

InstallerStatus FindSourceFilesForCode(std::string_view code, std::string_view installPath, PatchFileMap& map,
                                       const PatchSettings& settings) {
  const std::string install(installPath);
  const uint32_t generation = FindExistingGameData(installPath);
  const std::vector<ArchiveTableEntry>& table = GetArchiveTable(installPath, LeadingNumber(settings.sourceBaseBuild));
  OpenedArchives opened;

  for (size_t i = 0; i < table.size(); ++i) {
    const ArchiveTableEntry& row = table[i];
    if (!RowApplies(generation, row.minGeneration, row.maxGeneration)) continue;
    if (!IsEntryForCode(row.perLocale, row.onlineService, code)) continue;
    const std::string relative = ExpandArchivePattern(row.pattern, code, settings.destBaseBuild);
    uint32_t handle = 0;
    // A missing optional archive is passed over; a missing required one ends discovery with an
    // error that shows just the file name.
    if (opened.Open(install, relative, kDataArchivePriority + static_cast<int32_t>(i), &handle)) {
      opened.AddData(handle);
    } else if (row.required) {
      return LocalizedError("{CouldntOpenFile%s} {ContactTechSupport}",
                            std::string(Corvane::Path::FindFileName(relative.c_str())));
    }
  }

  // Pass 0 takes the records marked revert. It must run before the patch archives are opened, so
  // that those records resolve against the data archives.
  ResolveInstalledSources(map, code, 0, installPath);

  const PatchValues& values = PatchValues::Instance();
  if (!settings.universal && !values.isToolsPatch) {
    const PatchArchiveTableEntry* rows = ProductLayout::PatchArchiveTable();
    for (size_t r = 0; r < ProductLayout::kPatchArchiveTableSize; ++r) {
      const PatchArchiveTableEntry& row = rows[r];
      // The sign is tested before the cast, since -1 would turn into 4294967295. A negative
      // maximum counts as 0.
      if (row.minGeneration < 0 || !RowApplies(generation, static_cast<uint32_t>(row.minGeneration),
                                               static_cast<uint32_t>(std::max(row.maxGeneration, 0))))
        continue;
      if (!IsEntryForCode(row.perLocale, row.onlineService, code)) continue;
      const int32_t priority = kPatchArchivePriority + static_cast<int32_t>(r);
      uint32_t handle = 0;
      // Patch index 0 replaces the unnumbered archive and, through the test in the loop below, the
      // numbered ones too. With index 2, archives 3 and up are superseded, while the unnumbered
      // one and number 2 are kept.
      if (opened.Open(install, ExpandArchivePattern(row.pattern, code, settings.sourceBaseBuild), priority, &handle))
        opened.AddPatch(handle, settings.patchIndex == 0);
      if (row.numberedPattern[0] == 0) continue;
      // Numbering starts at 2 because the unnumbered pattern stands for the first patch. A gap
      // doesn't end the loop: number 4 is still tried when 3 is missing.
      for (int32_t n = 2; n <= ProductLayout::kHighestPatchIndex; ++n) {
        const std::string numbered = ReplaceAll(row.numberedPattern, "%d", std::to_string(n));
        if (opened.Open(install, ExpandArchivePattern(numbered, code, settings.sourceBaseBuild), priority, &handle))
          opened.AddPatch(handle, n >= settings.patchIndex + 1);
      }
    }
  }

  // Pass 1 takes the remaining records, now with the patch archives open as well. It also runs for
  // universal and tools patches, for which no patch archive was opened.
  ResolveInstalledSources(map, code, 1, installPath);

  // Newest first; the walk ends at the first archive the patch keeps.
  const std::vector<OpenedArchives::Entry>& patches = opened.Patches();
  for (auto it = patches.rbegin(); it != patches.rend() && it->superseded; ++it) {
    InstallerStatus status = CarryOver(*it, code, map);
    if (status.IsError()) return status;
  }
  return InstallerStatus::Success();
}

// Looks up the source of each unresolved record that isn't on disk, for the given pass and code;
// an empty code takes records of all codes. A record whose file isn't found stays unresolved and
// is no error.
InstallerStatus ResolveInstalledSources(PatchFileMap& map, std::string_view code, int pass,
                                        std::string_view installPath) {
  for (auto& [key, record] : map) {
    if (record.resolved || record.onDisk) continue;
    if (record.revert != (pass == 0)) continue;
    if (!code.empty() && record.code.View() != code) continue;

    GrFileHandle file = nullptr;
    if (!record.subfolder.empty()) {
      // A record with a subfolder is tried by its map key first, then by its target name inside
      // the open archive which that subfolder names.
      if (GrFileOpenFile(0, key.c_str(), 0, &file) && file) {
        record.foundByKey = true;
      } else {
        const std::string archivePath = std::string(installPath) + StripTrailingSeparators(record.subfolder);
        const uint32_t archive = FindOpenArchiveByName(archivePath.c_str());
        if (archive == 0 || !GrFileOpenFile(archive, record.targetName.c_str(), 0, &file)) file = nullptr;
      }
    } else if (!GrFileOpenFile(0, record.targetName.c_str(), 0, &file)) {
      file = nullptr;
    }
    if (!file) continue;

    if (const char* archiveName = DiscoveredArchiveName(file)) {
      record.sourceArchiveName = archiveName;
      // The size can only grow here, so a larger value already in the record is kept.
      record.size = std::max(record.size, ClampedSize(file));
      record.resolved = true;
    }
    GrFileCloseFile(file);
  }
  return InstallerStatus::Success();
}
