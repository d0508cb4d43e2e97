/*
 * Writes repacked outputs into one archive, which is opened on first need at the staged path the
 * conflict manager returns, while messages name the final path. ConflictCheck registers that path
 * for the current pass, and GetTQXArchive later asks for it with the same pass number and archive
 * path. Open, OpenCompressor and DoTQXCopy obtain the archive through GetTQXArchive; Write, Close
 * and Abort then work on the handle that Open gave out. ReleaseTarget waits for the jobs, then
 * either discards the archive or flushes and closes it, and deletes the object. The archive_
 * handle ties this together: zero means nothing is open, so there is nothing to finish or discard.
 */
#include <algorithm>
#include <cstring>
#include <memory>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Path.h"
#include "Corvane/Sys/String.h"
#include "Engine/CommandLine.h"
#include "Engine/InstallerEngine.h"
#include "Engine/LocalizedText.h"
#include "Engine/TQXArchive.h"
#include "Engine/TextUtil.h"
#include "Engine/UiServices.h"
#include "Operations/ConflictManager.h"
#include "Repack/RepackTarget.h"
#include "Tessel/IO/IOUnit.h"

using System_Tessel::IOUnit;
using System_Tessel::IOUnitHandle;

namespace {

constexpr uint32_t kOpenFlags = 0xC4;
constexpr uint32_t kOpenFlagsUnverified = 0x04;
constexpr int32_t kTargetPriority = 2000;
constexpr uint32_t kOpenExistingFlags = 0x10;
constexpr uint32_t kWriteFlagKept = 1;
constexpr uint32_t kWriteFlagFull = 5;
constexpr uint32_t kCompressorFlag = 4;

// The option counts as set when its text is not empty; the value itself is not looked at.
bool IsNondestructive() { return !GetOption(CommandLine::kNondestructive).empty(); }
// A nondestructive run implies an unverified one, so that option alone also selects
// kOpenFlagsUnverified in GetTQXArchive.
bool IsUnverified() { return IsNondestructive() || !GetOption(CommandLine::kNoVerify).empty(); }

// Stored as they are: already compressed media and nested archives.
bool IsStoredAsIs(std::string_view name) {
  // FindExtension needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string n(name);
  const char* extension = Corvane::Path::FindExtension(n.c_str());
  // Extensions are compared without their dot and without regard to case, so "Intro.BIK" matches
  // "bik".
  for (const char* e : {"tqx", "avi", "zip", "mp3", "smk", "bik"})
    if (Corvane::String::EqualNoCase(extension, e)) return true;
  return false;
}

// A handle without a name gives an empty string instead of building a std::string from null; Abort
// relies on this to skip its delete.
std::string FileNameOfHandle(GrFileHandle handle) {
  const char* name = IOUnit::GetName(handle);
  return name ? name : "";
}

}  // namespace

// Opens nothing: a target that gets no output keeps archive_ at zero, and its release returns
// success without touching a file.
TQXTarget::TQXTarget(std::string_view archivePath, const ConflictResolution& conflict, const UninstallInfo& uninstall)
    : RepackTarget(conflict, uninstall), archivePath_(archivePath) {}

TQXTarget::~TQXTarget() {
  // A target dropped without its release (never in a run) leaves nothing
  // half-finished behind.
  if (archive_) GrFileDiscardArchive(archive_);
}

// Used for messages only; the archive itself is given the bare name.
std::string TQXTarget::EntryText(std::string_view name) const {
  return ToNativePath(archivePath_ + " : " + std::string(name));
}

InstallerStatus TQXTarget::ConflictCheck() {
  InstallerState& state = InstallerState::Instance();
  // The archive as a whole is one staged file; its contents are not registered.
  return ConflictManager::Instance().RegisterFile(state.GetPassNumber(), "", archivePath_, GetUninstallInfo(),
                                                  GetConflictResolution(), false);
}

// The compress flag is only ever added here. With flags 0x1, "a.txt" yields 0x201 and "intro.bik"
// stays 0x1; a caller that already set the flag keeps it for both.
uint32_t TQXTarget::GetFileFlags(std::string_view name, uint32_t flags) {
  return IsStoredAsIs(name) ? flags : flags | kCompressFlag;
}

// The lock is held for the whole opening, so a second thread waits and then takes the finished
// handle. A failure returns before archive_ is set, which means the caller gets zero and the next
// call tries the opening again from the start.
InstallerStatus TQXTarget::GetTQXArchive(uint32_t& archive) {
  Corvane::ScopedLock hold(openLock_);
  if (archive_) {
    archive = archive_;
    return InstallerStatus::Success();
  }
  archive = 0;
  InstallerState& state = InstallerState::Instance();
  std::string staged;
  InstallerStatus status = ConflictManager::Instance().GetPath(state.GetPassNumber(), "", archivePath_, staged);
  if (status.IsError()) return status;
  // The file is opened by its staged path, but errors show the final one, which is the name a user
  // knows.
  const std::string native = ToNativePath(archivePath_);

  IOUnitHandle* unit = nullptr;
  if (!System_Tessel::OpenArchiveIOUnit(staged.c_str(), IsUnverified() ? kOpenFlagsUnverified : kOpenFlags,
                                        staged.c_str(), 0, &unit) ||
      !unit) {
    IOUnitHandle::Free(unit);
    return LocalizedError("{CouldntOpenFile%s} {ContactTechSupport} (TQXTarget::Open/IOUnit)", native);
  }
  // A negative size signals failure; the error code is fetched before the unit is freed, as
  // freeing could replace it.
  const int64_t size = GrFileGetFileSize(unit);
  if (size < 0) {
    const uint32_t error = Corvane::ErrorContext::GetLastError();
    IOUnitHandle::Free(unit);
    return LocalizedError("{Error%dGettingSizeOf%s} {ContactTechSupport} (TQXTarget::Open)", error, native);
  }
  // Baseline for ReportConsumedDiskSpace, taken before anything is written so that only growth is
  // charged.
  sizeAtOpen_ = size;
  uint32_t opened = 0;
  bool ok;
  // An empty staged file has no archive in it yet and must be initialized; a file with content is
  // opened as an existing archive, so its present files stay available.
  if (size == 0) {
    TesselCreateInfo settings;
    settings.sectorSize = 16384;
    settings.reserved = 0;
    settings.compressTables = 0;
    ok = InitializeNewArchive(unit, staged.c_str(), kTargetPriority, 0, &opened, &settings);
  } else {
    ok = GrFileOpenArchiveFromFile(unit, staged.c_str(), kTargetPriority, kOpenExistingFlags, &opened);
  }
  // The archive holds its own reference to the unit.
  IOUnitHandle::Free(unit);
  if (!ok || opened == 0)
    return LocalizedError("{CouldntOpenFile%s} {ContactTechSupport} (TQXTarget::Open/GrFile)", native);
  // The write flag and initial data are set before archive_ is published, so no output can be
  // created in an archive that is not yet configured.
  if (IsNondestructive()) {
    GrFileSetArchiveWriteFlag(opened, kWriteFlagKept);
    GrFileSetArchiveInitialData(opened, 0, nullptr);
  } else {
    GrFileSetArchiveWriteFlag(opened, kWriteFlagFull);
    const Corvane::CompressionMethod initial{2, 2};
    GrFileSetArchiveInitialData(opened, 1, &initial);
  }
  // Published last, once every step has succeeded; from here on the release or the destructor has
  // to dispose of the handle.
  archive_ = opened;
  archive = opened;
  return InstallerStatus::Success();
}

// Makes sure the archive is open, applies the options, then creates the entry with its full size
// given in advance. The handle stays null unless creation succeeds. A message of lower severity
// from the opening is carried along in the returned status.
InstallerStatus TQXTarget::Open(std::string_view name, std::string_view, uint32_t size, std::string_view options,
                                uint32_t flags, GrFileHandle& handle) {
  handle = nullptr;
  uint32_t archive = 0;
  InstallerStatus status = GetTQXArchive(archive);
  // Example for a write job on "a.txt": 0x400 becomes 0x401 here, GetFileFlags makes it 0x601, and
  // the write job mask below takes the compress flag off again, leaving 0x401.
  flags |= 1;
  if (status.GetSeverity() <= InstallerStatus::kMessage) {
    flags = GetFileFlags(name, flags);
    WalkOptions(options, [&](std::string_view key, std::string_view value) {
      // Delete markers go in before the entry is created. The value is a slice of the options
      // text, so it is copied to get a terminated string.
      if (key == "delete_marker") GrFileCreateDeleteMarker(archive, std::string(value).c_str());
    });
  }
  if (name.empty())
    return LocalizedError("{CouldntOpenFile%s} {ContactTechSupport} (TQXTarget::Open/path)", "<unknown>");
  // The write jobs' bytes come in an entry's stored form, whose entry they copy
  // onto the output: the output must take them as they are, without a sector
  // writer of its own or sums over the stored bytes.
  if (flags & kWriteJobFlag) flags &= ~(kCompressFlag | 0x100u | 0x01000000u | 0x04000000u);
  const std::string n(name);
  GrFileHandle created = nullptr;
  if (!GrFileCreateFile(archive, n.c_str(), size, flags, &created) || !created) {
    // A handle returned along with a failure is closed here, because the caller only sees null and
    // could not close it.
    if (created) GrFileCloseFile(created);
    status.Merge(LocalizedError("{Error%dOpening%s} {ContactTechSupport} (TQXTarget::Write/GrFileCreateFile)",
                                GrFileGetLastError() & 0xFFFF, EntryText(name)));
    return status;
  }
  handle = created;
  return status;
}

// The handle must come from Open; the entry's name is looked up only when the write fails, for the
// message.
InstallerStatus TQXTarget::Write(GrFileHandle handle, const void* bytes, uint32_t count) {
  if (!GrFileWriteFile(handle, bytes, count))
    return LocalizedError("{ErrorWriting%s} {ContactTechSupport} (TQXTarget::Write/GrFileWriteFile)",
                          EntryText(FileNameOfHandle(handle)));
  return InstallerStatus::Success();
}

InstallerStatus TQXTarget::Close(GrFileHandle handle) {
  if (!handle) return InstallerStatus::Success();
  // The name has to be read while the handle is still valid, since the message is built after it
  // was freed.
  const std::string name = FileNameOfHandle(handle);
  if (!IOUnitHandle::Free(handle))
    return LocalizedError("{Error%dClosing%s} {ContactTechSupport} (TQXTarget::Close)", GrFileGetLastError() & 0xFFFF,
                          EntryText(name));
  return InstallerStatus::Success();
}

// Reports success even if freeing fails, so the error that led to the abort stays the one that
// counts. The name is fetched first and the entry is closed before it is deleted.
InstallerStatus TQXTarget::Abort(GrFileHandle handle) {
  if (!handle) return InstallerStatus::Success();
  const std::string name = FileNameOfHandle(handle);
  IOUnitHandle::Free(handle);
  // A half-written output must not stay in the archive.
  if (archive_ && !name.empty()) GrFileDeleteFile(archive_, name.c_str(), 0);
  return InstallerStatus::Success();
}

// Works like Open, but the handle belongs to no named entry, so errors name the archive. An error
// from the opening ends the call at once.
InstallerStatus TQXTarget::OpenCompressor(uint32_t size, uint32_t flags, GrFileHandle& handle) {
  handle = nullptr;
  uint32_t archive = 0;
  InstallerStatus status = GetTQXArchive(archive);
  if (status.IsError()) return status;
  GrFileHandle opened = nullptr;
  if (!GrFileOpenTesselCompressor(archive, size, flags | kCompressorFlag, &opened) || !opened) {
    if (opened) GrFileCloseFile(opened);
    return LocalizedError("{Error%dOpening%s} {ContactTechSupport} (TQXTarget::OpenCompressor)",
                          GrFileGetLastError() & 0xFFFF, ToNativePath(archivePath_));
  }
  handle = opened;
  return status;
}

// Copies a whole entry from an open source file. The compress flag is passed whatever the
// extension, unlike in Open, which asks GetFileFlags.
InstallerStatus TQXTarget::DoTQXCopy(GrFileHandle source, std::string_view name) {
  uint32_t archive = 0;
  InstallerStatus status = GetTQXArchive(archive);
  // The size query runs even if the archive could not be opened, so both problems end up in one
  // status before the return below.
  if (IOUnit::QuerySize(source) < 0)
    status.Merge(LocalizedError("{Error%dGettingSizeOf%s} (TQXFile::QuerySize)", GrFileGetLastError() & 0xFFFF,
                                ToNativePath(FileNameOfHandle(source))));
  if (status.IsError()) return status;
  const std::string n(name);
  if (GrFileCopyFile(source, archive, n.c_str(), kCompressFlag, 0)) return status;
  // Saved at once, because the lookups that build the message could change the last error. The
  // mask keeps the low 16 bits: 0x80070005 would show as 5.
  const uint32_t error = GrFileGetLastError() & 0xFFFF;
  // Read and write failures are told apart so that a bad source names the source archive and its
  // disk, while a failed write names the output.
  if (error == GRFILE_ERROR_COPY_READ_FAILED) {
    // Zero-filled, so the message shows an empty archive name if the source has no archive handle.
    char sourceArchive[Corvane::kFilePathBufferSize] = {};
    const uint32_t from = GrFileGetFileArchiveHandle(source);
    if (from) GrFileGetArchiveName(from, sourceArchive, sizeof sourceArchive);
    return LocalizedError("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (TQXTarget::DoTQXCopy)", error,
                          ToNativePath(FileNameOfHandle(source)), ToNativePath(sourceArchive),
                          GetVolumeRoot(sourceArchive));
  }
  if (error == GRFILE_ERROR_COPY_WRITE_FAILED)
    return LocalizedError("{ErrorWriting%s} {ContactTechSupport} (TQXTarget::DoTQXCopy)", EntryText(name));
  return LocalizedError("{Error%dWriting%s} {ContactTechSupport} (TQXTarget::DoTQXCopy)", error, EntryText(name));
}

// Charges growth only: an archive that went from 1000 to 1500 bytes adds 500, and one that shrank
// or kept its size adds nothing.
InstallerStatus TQXTarget::ReportConsumedDiskSpace(IOUnitHandle* unit) {
  const int64_t size = GrFileGetFileSize(unit);
  if (size < 0)
    return LocalizedError("{Error%dGettingSizeOf%s} {ContactTechSupport} (TQXTarget::ReportConsumedDiskSpace)",
                          Corvane::ErrorContext::GetLastError(), ToNativePath(archivePath_));
  if (size > sizeAtOpen_) InstallerState::Instance().AddConsumedBytes(static_cast<uint64_t>(size - sizeAtOpen_));
  return InstallerStatus::Success();
}

// Must be the last call on the target, since the object is deleted on every return path, including
// the early one for an archive that was not opened.
InstallerStatus TQXTarget::ReleaseTarget() {
  std::unique_ptr<TQXTarget> self(this);
  if (!archive_) return InstallerStatus::Success();
  InstallerEngine& engine = InstallerEngine::Instance();
  // Write jobs may still hold entries of this archive, so they must end before it is discarded or
  // closed.
  InstallerStatus status = engine.WaitForJobs(false);
  const uint32_t archive = archive_;
  // Cleared so that the destructor, which runs when this method returns, does not discard the same
  // archive again.
  archive_ = 0;

  std::string name = GetArchiveDisplayName(archive);
  if (name.size() > 259) name.resize(259);
  // Cuts whatever follows the first ".tqx", such as a staging suffix: "base.tqx.temp.1" is shown
  // as "base.tqx".
  const size_t tqx = name.find(".tqx");
  if (tqx != std::string::npos) name.resize(tqx + 4);
  GetUiServices().SetStatusText(name, "{Installing%s}");

  // An archive whose files did not all arrive is never finished: a stop or a
  // failed job leaves its staged file to the conflict manager's undo.
  if (engine.IsStopRequested() || status.IsError()) {
    GrFileDiscardArchive(archive);
    return status;
  }
  const std::string native = ToNativePath(archivePath_);
  // This reference keeps the unit alive past GrFileCloseArchive, so the final size can still be
  // read; it is freed on the way out.
  IOUnitHandle* unit = nullptr;
  if (!GrFileGetArchiveIOUnit(archive, &unit) || !unit) {
    GrFileDiscardArchive(archive);
    return LocalizedError("Unable to retrieve the IOUnit for \"%s\". {ContactTechSupport} (TQXTarget::ReleaseTarget)",
                          native);
  }
  if (!GrFileFlushArchive(archive) && !status.IsError())
    status = LocalizedError("{ErrorVerifying%sonDisk%s} {ContactTechSupport}", native, GetVolumeRoot(archivePath_));
  // The archive is closed even when the flush failed, but the first error is the one reported.
  if (!GrFileCloseArchive(archive) && !status.IsError())
    status = LocalizedError("{Error%dClosing%s} {ContactTechSupport}", GrFileGetLastError() & 0xFFFF, native);
  // Measured after the close, when the archive's last bytes are written, and skipped after an
  // error or stop because that staged file will not be kept.
  if (!status.IsError() && !engine.IsStopRequested()) status.Merge(ReportConsumedDiskSpace(unit));
  IOUnitHandle::Free(unit);
  return status;
}
