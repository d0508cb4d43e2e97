/*
 * Writes repack outputs as plain files on disk, or as one fork of a Macintosh file. Names are
 * first confined to the target folder and then mapped by the conflict manager to a staged path,
 * and that is the file written. A target holds a single open file, so the order is Open, Write as
 * often as needed, then Close or Abort, before the next Open. The count of written bytes starts
 * again at each Open. ReleaseTarget ends the life of the object.
 */
#include <atomic>
#include <memory>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Path.h"
#include "Corvane/Sys/String.h"
#include "Corvane/Sys/Thread.h"
#include "Engine/InstallerEngine.h"
#include "Engine/LocalizedText.h"
#include "Engine/TextUtil.h"
#include "Engine/UiServices.h"
#include "Operations/ConflictManager.h"
#include "Repack/RepackTarget.h"

namespace {

void DefaultSleep(uint32_t milliseconds) { Corvane::Thread::Sleep(milliseconds); }
// Atomic because the function can be exchanged while a preflight on another thread is waiting; the
// wait loop loads it anew for each pause.
std::atomic<FileTarget::SleepFunction> g_sleep{&DefaultSleep};

// The first character ends up in the highest byte: "TEXT" gives 0x54455854. The cast to uint8_t
// matters, as a negative char would otherwise spread its sign over the bytes already packed.
uint32_t PackCode(std::string_view four) {
  uint32_t code = 0;
  for (char c : four) code = (code << 8) | static_cast<uint8_t>(c);
  return code;
}

// Builds the number byte by byte, so the address needs no alignment and the byte order of the
// machine does not matter: 01 02 00 00 gives 513.
uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Rounded up to whole 4096-byte clusters, in 32-bit arithmetic.
uint32_t RoundToCluster(uint32_t bytes) { return (bytes + 4095u) & ~4095u; }

}  // namespace

// --- FileTarget -------------------------------------------------------------------

FileTarget::FileTarget(const ConflictResolution& conflict, const UninstallInfo& uninstall)
    : RepackTarget(conflict, uninstall) {}

FileTarget::~FileTarget() = default;

// Null brings back the real sleep.
void FileTarget::SetSleepFunction(SleepFunction sleep) { g_sleep.store(sleep ? sleep : &DefaultSleep); }

// Space is counted in whole clusters: 1 byte counts as 4096, 4097 bytes count as 8192, and an
// empty file counts as 0.
void FileTarget::AddConsumed(uint32_t bytes) { InstallerState::Instance().AddConsumedBytes(RoundToCluster(bytes)); }

// `full` is the final path below the target folder, `staged` the one to write in this pass. A name
// that Confine refuses never reaches the conflict manager.
InstallerStatus FileTarget::StagedPathOf(std::string_view name, std::string& full, std::string& staged) {
  InstallerState& state = InstallerState::Instance();
  InstallerStatus status = ConflictManager::Confine(state.GetTargetPath(), name, full);
  if (status.IsError()) return status;
  return ConflictManager::Instance().GetPath(state.GetPassNumber(), state.GetTargetPath(), name, staged);
}

InstallerStatus FileTarget::ConflictCheckFile(std::string_view name) {
  InstallerState& state = InstallerState::Instance();
  return ConflictManager::Instance().RegisterFile(state.GetPassNumber(), state.GetTargetPath(), name,
                                                  GetUninstallInfo(), GetConflictResolution(), false);
}

InstallerStatus FileTarget::Open(std::string_view name, std::string_view, uint32_t, std::string_view options, uint32_t,
                                 GrFileHandle& handle) {
  handle = nullptr;
  std::string full, staged;
  InstallerStatus status = StagedPathOf(name, full, staged);
  if (status.IsError()) return status;
  // Going on is allowed with a mere message; from a warning upward the handle stays null.
  status.Merge(file_.Open(staged));
  if (status.GetSeverity() > InstallerStatus::kMessage) return status;
  WalkOptions(options, [&](std::string_view key, std::string_view value) {
    // The value is two codes of four characters in a row: "TEXTttxt" sets type "TEXT" and creator
    // "ttxt". A value of another length is ignored.
    if (key == "type_and_creator" && value.size() == 8)
      status.Merge(file_.SetTypeAndCreator(PackCode(value.substr(0, 4)), PackCode(value.substr(4, 4))));
  });
  bytesWritten_ = 0;
  handle = file_.GetHandle();
  return status;
}

InstallerStatus FileTarget::Write(GrFileHandle, const void* bytes, uint32_t count) {
  InstallerStatus status = file_.Overwrite(count, bytes);
  bytesWritten_ += count;
  return status;
}

InstallerStatus FileTarget::Close(GrFileHandle) {
  AddConsumed(bytesWritten_);
  return file_.Close();
}

InstallerStatus FileTarget::Abort(GrFileHandle) {
  // Lets a caller abort after an Open that failed. An aborted output adds nothing to the consumed
  // bytes.
  if (!file_.IsOpen()) return InstallerStatus::Success();
  // The staged output stays, empty: the conflict manager owns it.
  InstallerStatus status = file_.Resize(0);
  file_.Close(status);
  return status;
}

// Waits until the file to be replaced is no longer a running program. It asks for the type under
// pass 0; where nothing exists there is nothing to wait for.
InstallerStatus FileTarget::PreflightFile(std::string_view name) {
  InstallerState& state = InstallerState::Instance();
  std::string full;
  InstallerStatus status = ConflictManager::Confine(state.GetTargetPath(), name, full);
  if (status.IsError()) return status;
  uint32_t type = ConflictManager::kTypeNone;
  status = ConflictManager::Instance().GetOriginalType(0, state.GetTargetPath(), name, type);
  if (status.IsError()) return status;
  if (type == ConflictManager::kTypeNone) return InstallerStatus::Success();
  InstallerEngine& engine = InstallerEngine::Instance();
  UiServices& ui = GetUiServices();
  bool waited = false;
  while (Corvane::Process::IsExecutableInUse(full.c_str())) {
    waited = true;
    // The line blinks once a second while the program runs.
    ui.SetStatusText(LocalizedText("{WaitingForFileClose}"));
    g_sleep.load()(500);
    ui.SetStatusText("");
    g_sleep.load()(500);
    // The stop request is looked at once per blink, so a cancel can take about a second to be
    // noticed.
    if (engine.IsStopRequested()) return LocalizedCancel("{FilesMustBeClosed}");
  }
  // Puts the normal status line back, but just when the loop has overwritten it.
  if (waited) ui.SetStatusText(LocalizedText("{PreparingToInstall}"));
  return InstallerStatus::Success();
}

InstallerStatus FileTarget::ReleaseTarget() {
  // Takes ownership of the object itself, which is deleted on return. It must therefore have been
  // created with new, and a caller must not touch it afterwards.
  std::unique_ptr<FileTarget> self(this);
  if (InstallerEngine::Instance().IsStopRequested()) file_.Release();
  return InstallerStatus::Success();
}

// --- ForkTarget -------------------------------------------------------------------

ForkTarget::ForkTarget(const ConflictResolution& conflict, const UninstallInfo& uninstall)
    : FileTarget(conflict, uninstall) {}

// The fork comes from the start of the file name, without regard to case: "Data/DF.Game" opens the
// data fork and "Data/rf.Game" the resource fork.
InstallerStatus ForkTarget::Open(std::string_view name, std::string_view, uint32_t size, std::string_view, uint32_t,
                                 GrFileHandle& handle) {
  handle = nullptr;
  byteCount_ = size;
  std::string full, staged;
  InstallerStatus status = StagedPathOf(name, full, staged);
  if (status.IsError()) return status;
  // The view need not end in a zero, which the path functions need, so the name is copied.
  const std::string n(name);
  const char* fileName = Corvane::Path::FindFileName(n.c_str());
  const bool data = Corvane::String::EqualNoCaseN(fileName, "DF.", 3);
  const bool resource = Corvane::String::EqualNoCaseN(fileName, "RF.", 3);
  // A name cannot start with both prefixes, so equal flags mean that neither was found.
  if (data == resource)
    return LocalizedError(
        "Couldn't identify destination fork of \"%s\"; the destination filename wasn't prefixed with either \"DF.\" "
        "or \"RF.\" {ContactTechSupport} (ForkTarget::Open)",
        ToNativePath(name));
  if (data) {
    fork_ = kDataFork;
    status.Merge(file_.Open(staged));
  } else {
    fork_ = kResourceFork;
    status.Merge(file_.OpenRF(staged));
  }
  bytesWritten_ = 0;
  handle = file_.GetHandle();
  return status;
}

// Looks for a trailer in the last kTrailerSize bytes of a block: the magic number at offset 0,
// flags at 8, type at 12 and creator at 16. When there is none, `trailer` is left unset and must
// not be read.
bool ForkTarget::ReadTrailer(const uint8_t* bytes, uint32_t count, Trailer& trailer) {
  if (!bytes || count < kTrailerSize) return false;
  const uint8_t* t = bytes + (count - kTrailerSize);
  if (LoadLE32(t) != kTrailerMagic) return false;
  trailer.flags = LoadLE32(t + 8);
  trailer.type = LoadLE32(t + 12);
  trailer.creator = LoadLE32(t + 16);
  return true;
}

InstallerStatus ForkTarget::Write(GrFileHandle, const void* bytes, uint32_t count) {
  InstallerStatus status;
  Trailer trailer;
  // The trailer is sought at the end of each data fork block, so it is recognized only when one
  // call delivers it whole. Resource fork blocks are written as they come.
  if (fork_ == kDataFork && ReadTrailer(static_cast<const uint8_t*>(bytes), count, trailer)) {
    // Bit 1 drops the trailer from the output; without it those bytes are written as data, even if
    // the other bits are used. A block that is nothing but a trailer leaves a count of 0.
    if (trailer.flags & 1) count -= kTrailerSize;
    if (trailer.flags & 2) {
      status.Merge(file_.SetTypeAndCreator(trailer.type, trailer.creator));
      if (status.IsError()) return status;
    }
    if (trailer.flags & 8) {
      // The Finder flags sit in the upper half of the flags word: 0x0400000B has bits 1, 2 and 8
      // set and passes on 0x0400.
      status.Merge(file_.SetFinderFlags(static_cast<uint16_t>(trailer.flags >> 16)));
      if (status.IsError()) return status;
    }
  }
  status.Merge(file_.Overwrite(count, bytes));
  bytesWritten_ += count;
  return status;
}

InstallerStatus ForkTarget::Close(GrFileHandle) {
  // Counts the size given to Open and not the bytes written, so a dropped trailer is still
  // included.
  AddConsumed(byteCount_);
  // A dropped trailer leaves the output shorter than the size it was opened
  // (and laid out) for.
  InstallerStatus status;
  uint32_t size = 0;
  // The file is only ever shortened: opened for 1000 bytes with 980 written, it is cut to 980. If
  // the size cannot be read, it stays as it is, and it is closed in either case.
  if (file_.IsOpen() && !file_.GetFileSize(size).IsError() && size > bytesWritten_)
    status = file_.Resize(bytesWritten_);
  file_.Close(status);
  return status;
}
