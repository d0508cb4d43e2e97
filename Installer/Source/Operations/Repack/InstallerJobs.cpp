/*
 * Runs the steps that carry one archived file through memory into a repack target, together with
 * the retry rule and the error log behind them. A step takes its inputs by slot, fills a new
 * ManagedBuffer or reuses the incoming one, and passes it on with SetOutput; WriteJob ends the
 * line and sets no output. Whether a buffer carries an IO unit decides how WriteJob treats it:
 * with a unit the bytes go out as a stored entry, without one as plain content. Expanding and
 * compressing redirect an archive handle to a memory buffer, so the order in which handles, units
 * and buffers are released matters.
 */
#include "Repack/InstallerJobs.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Log.h"
#include "Corvane/Sys/Path.h"
#include "Corvane/Sys/Time.h"
#include "Engine/DataArchiveSearch.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/ProgressStack.h"
#include "Engine/StringPrintf.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Engine/UiServices.h"
#include "OggConverter/OggConverter.h"
#include "Operations/WindowsUtilities.h"
#include "Repack/PatchApply.h"
#include "Repack/RepackTarget.h"
#include "Streaming/Control/StreamingControl.h"
#include "Tessel/IO/IOUnit.h"

using System_Tessel::IOUnit;
using System_Tessel::IOUnitHandle;

namespace {

// CompressJob clears both bits, 0x01000200 together, when it falls back to storing the plain
// bytes.
constexpr uint32_t kCompressedBit = 0x200;
constexpr uint32_t kSingleUnitBit = 0x01000000;

uint32_t LastCoreError() { return Corvane::ErrorContext::GetLastError(); }

// GetName may give null, which a std::string cannot be built from, so a nameless unit becomes an
// empty string in the error texts.
std::string UnitName(GrFileHandle handle) {
  const char* name = IOUnit::GetName(handle);
  return name ? name : "";
}

// Without an archive behind the handle the zeroed buffer is returned as it is, which gives an
// empty path.
std::string ArchivePathOf(GrFileHandle handle) {
  char path[Corvane::kFilePathBufferSize] = {};
  const uint32_t archive = GrFileGetFileArchiveHandle(handle);
  if (archive) GrFileGetArchiveName(archive, path, sizeof path);
  return path;
}

// "{File%sIsOver4GB}": a size the pipeline's 32-bit buffers cannot hold.
InstallerStatus TooLarge(GrFileHandle handle, const char* method) {
  return LocalizedError(std::string("{File%sIsOver4GB} {ContactTechSupport} (") + method + ")",
                        ToNativePath(UnitName(handle)));
}

int64_t DefaultClock() { return Corvane::Time::GetSeconds(); }
// Atomic so that SetClock and ShouldRetry can be used from different threads at the same time.
std::atomic<ReadRetryPolicy::Clock> g_clock{&DefaultClock};

}  // namespace

// --- job data --------------------------------------------------------------------

HGrFileJobData::~HGrFileJobData() { Close(); }

// Must not be given the handle it already holds: the old one is closed first, and a closed handle
// would then be kept.
void HGrFileJobData::Set(GrFileHandle handle) {
  Close();
  handle_ = handle;
}

// Clearing the handle makes a second call do nothing, so DecompressJob can close early and the
// destructor still run.
void HGrFileJobData::Close() {
  if (handle_) GrFileCloseFile(handle_);
  handle_ = nullptr;
}

// The body runs before memory_ is destroyed, so the unit is released while the bytes it may point
// at still exist.
ManagedBuffer::~ManagedBuffer() {
  if (unit_) IOUnitHandle::Free(unit_);
  unit_ = nullptr;
}

// The limit keeps the 32-bit cast in Size() exact: 0xFFFFFFEF is accepted, 0xFFFFFFF0 is refused
// before any memory is asked for.
bool ManagedBuffer::Resize(uint64_t size) {
  if (size > kMaxSize) return false;
  if (size > memory_.Capacity()) {
    // The buffer's own growth ends the process when memory runs out; a size
    // from an archive entry or a patch must be refused instead.
    void* probe = std::malloc(static_cast<size_t>(size));
    if (!probe) return false;
    std::free(probe);
  }
  memory_.Resize(size);
  return true;
}

void ManagedBuffer::SetIOUnit(GrFileHandle file) {
  if (unit_) IOUnitHandle::Free(unit_);
  unit_ = IOUnit::CopyRef(file);
}

// --- InstallerJob -----------------------------------------------------------------

InstallerJob::InstallerJob(int32_t inputCount, uint32_t fileListLine)
    : Job(inputCount),
      report_(InstallerState::Instance().GetJobController().GetJobData()),
      fileListLine_(fileListLine) {}

InstallerJob::~InstallerJob() = default;

void InstallerJob::ReportStatus(const InstallerStatus& status) {
  InstallerStatus copy = status;
  const char* kind = status.GetSeverity() < InstallerStatus::kError ? "warning" : "error";
  // A MESSAGE never outranks the WARNING or ERROR reported: the queue gets the
  // status as it was.
  copy.Merge(InstallerStatus::Message(
      StringPrintf("This %s occurred while executing line %u of the file list.", kind, fileListLine_)));
  report_->ReportStatus(std::move(copy));
}

// --- retries ------------------------------------------------------------------------

void ReadRetryPolicy::SetClock(Clock clock) { g_clock.store(clock ? clock : &DefaultClock); }

// ReadJob calls this before each read, the first included, so attempts_ counts the read about to
// start. Call 1 passes without any check. Call 2 follows the first failure; unless a stop was
// requested, it logs that failure and starts the time window. Later calls pass only through the
// media prompt.
bool ReadRetryPolicy::ShouldRetry(const InstallerStatus& last, bool mediaPromptAllowed, bool& mediaChanged) {
  ++attempts_;
  if (attempts_ == 1) return true;
  InstallerEngine& engine = InstallerEngine::Instance();
  if (attempts_ == 2) {
    if (engine.IsStopRequested()) return false;
    InstallLog::Instance().Write(StringPrintf("Error encountered. Retrying: %s", last.GetMessage()));
    // The window counts from the first retry, so a slow first read does not use it up.
    firstRetry_ = g_clock.load()();
    return true;
  }
  // Call 50 skips both the stop check and the time limit; calls 3 to 49, and those after 50, are
  // bound by them.
  if (attempts_ == 50) return PromptForInstallerMedia(mediaPromptAllowed, mediaChanged);
  // With firstRetry_ at 1000, a failure at 1060 gives 60 and may still prompt, while one at 1061
  // gives 61 and ends the retries.
  if (!engine.IsStopRequested() && g_clock.load()() - firstRetry_ < 61)
    return PromptForInstallerMedia(mediaPromptAllowed, mediaChanged);
  return false;
}

// A false result ends the caller's retries. mediaChanged is set only when the disc was supplied
// and is never cleared here; the caller has to do that once it has acted on it.
bool PromptForInstallerMedia(bool allowed, bool& mediaChanged) {
  InstallerProductData& data = InstallerProductData::Instance();
  if (!allowed || !data.IsDefined("Win32_InstallerData")) return false;
  const std::string value = data.Expand("{Win32_InstallerData}");
  const std::string file = GetField(value, ':', 0);
  const std::string label = GetField(value, ':', 1);
  const std::string path = GetField(value, ':', 2);
  // A disc that is in its drive is not what failed.
  if (!FindMediaVolume(label, path).empty()) return false;
  if (GetUiServices().RequestMedia(label, path, file).empty()) return false;
  mediaChanged = true;
  return true;
}

// --- error log ------------------------------------------------------------------------

const char* GetInstallerErrorsLogPath() {
  // Initialization of a function-local static is synchronized, so the lambda runs once even if
  // several threads ask together. A path of 260 characters is kept; one of 261 becomes an empty
  // string, which WriteInstallerErrorsLog takes to mean that nothing is logged.
  static const std::string* path = [] {
    std::string folder = GetCommonAppDataFolderPath();
    for (const char* part : {"Corvane", "InstallerErrors", "InstallerErrors.log"})
      folder = Corvane::Path::Join(folder, part);
    // The process keeps it: the write thread may log during exit.
    return new std::string(folder.size() <= 260 ? folder : std::string());
  }();
  return path->c_str();
}

void WriteInstallerErrorsLog(const char* line) {
  const char* path = GetInstallerErrorsLogPath();
  if (*path) Corvane::Log::Printf(0, path, "%s\n", line);
}

// --- read -------------------------------------------------------------------------------

bool ReadJob::Execute() {
  auto* source = static_cast<HGrFileJobData*>(GetInput(0));
  GrFileHandle handle = source ? source->Get() : nullptr;
  const uint64_t stored = GrFileGetCompressedSize(handle);
  Corvane::Jobs::RefPtr<ManagedBuffer> buffer(new ManagedBuffer);
  if (!handle || stored == ~uint64_t{0}) {
    ReportStatus(LocalizedError("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (ReadJob::Execute)",
                                GRFILE_ERROR_INVALID_HANDLE, ToNativePath(UnitName(handle)), ""));
    return false;
  }
  // Sized for the stored form: an entry of 400 stored bytes that expands to 1000 takes 400 here,
  // and DecompressJob allocates the 1000.
  if (!buffer->Resize(stored)) {
    ReportStatus(TooLarge(handle, "ReadJob::Execute"));
    return false;
  }
  ReadRetryPolicy policy;
  InstallerStatus last;
  bool mediaChanged = false;
  // While streaming is initialized no disc is asked for, so a failing read gets at most two
  // attempts.
  const bool streaming = Corvane::Streaming::IsInitialized();
  for (;;) {
    // The first pass cannot stop here, since the first call returns true, so last has been filled
    // by the time it is reported. It holds the latest failure only: several failed attempts still
    // give one report.
    if (!policy.ShouldRetry(last, !streaming, mediaChanged)) {
      ReportStatus(last);
      return false;
    }
    if (mediaChanged) {
      // A new disc needs the archive's IO reset before the next read. Clearing the flag keeps a
      // later pass from resetting again without another disc.
      GrFileResetArchiveIO(GrFileGetFileArchiveHandle(handle));
      mediaChanged = false;
    }
    // Every attempt reads the whole stored form from its start.
    GrFileSetFilePointer(handle, 0, nullptr, 0);
    if (GrFileReadFile(handle, buffer->Data(), buffer->Size(), nullptr)) {
      SetOutput(buffer.Get());
      return true;
    }
    const std::string archive = ArchivePathOf(handle);
    last = LocalizedError("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (ReadJob::Execute)", LastCoreError(),
                          ToNativePath(UnitName(handle)), GetVolumeRoot(archive));
  }
}

// --- decompress ---------------------------------------------------------------------------

bool DecompressJob::Execute() {
  auto* file = static_cast<HGrFileJobData*>(GetInput(0));
  auto* stored = static_cast<ManagedBuffer*>(GetInput(1));
  GrFileHandle handle = file ? file->Get() : nullptr;
  IOUnitHandle* memory = nullptr;
  // Points the handle at the stored bytes in memory, so that reading from the handle expands them
  // without going back to the archive.
  bool ok = handle && stored && System_Tessel::OpenMemoryIOUnit(&memory, &stored->Memory()) && memory &&
            GrFileSetFileIOUnit(handle, memory, 0, 0);
  IOUnitHandle::Free(memory);
  // Here -1 stands for any failed step so far; it keeps the size checks below from passing and
  // leads to the single report at the end.
  const int64_t size = ok ? IOUnit::QuerySize(handle) : -1;
  Corvane::Jobs::RefPtr<ManagedBuffer> output(new ManagedBuffer);
  if (ok && size >= 0 && static_cast<uint64_t>(size) > ManagedBuffer::kMaxSize) {
    ReportStatus(TooLarge(handle, "DecompressJob::Execute"));
    file->Close();
    return false;
  }
  ok = ok && size >= 0 && output->Resize(static_cast<uint64_t>(size));
  if (ok) {
    uint32_t got = 0;
    // A short read is a failure: with 900 of 1000 bytes delivered, the last 100 would otherwise be
    // passed on as zeros.
    ok = GrFileReadFile(handle, output->Data(), output->Size(), &got) && got == output->Size();
  }
  // Read before the close, because the name is reached through the handle and the error text needs
  // it afterwards.
  const std::string name = UnitName(handle);
  // The handle reads from the stored bytes: it goes before they do.
  if (file) file->Close();
  if (ok) {
    SetOutput(output.Get());
    return true;
  }
  ReportStatus(LocalizedError("{MediaError%dReading%sonDisk%s} : DecompressJob::Execute()", LastCoreError(),
                              ToNativePath(name), GetVolumeRoot(name)));
  return false;
}

// --- compress ------------------------------------------------------------------------------

bool CompressJob::Execute() {
  auto* compressor = static_cast<HGrFileJobData*>(GetInput(0));
  auto* plain = static_cast<ManagedBuffer*>(GetInput(1));
  GrFileHandle handle = compressor ? compressor->Get() : nullptr;
  const std::string name = UnitName(handle);
  Corvane::Jobs::RefPtr<ManagedBuffer> output(new ManagedBuffer);
  // The chain may have opened the compressor with a placeholder size, so the real one is set here,
  // before the handle is asked how much room the output needs.
  bool ok = handle && plain && GrFileSetFileSize(handle, plain->Size(), 0);
  const int64_t bound = ok ? IOUnit::QuerySize(handle) : -1;
  ok = ok && bound >= 0 && output->Resize(static_cast<uint64_t>(bound));
  IOUnitHandle* memory = nullptr;
  if (ok) {
    // The output takes its own reference to the unit, so the entry is still there for WriteJob
    // after the compressor handle is closed.
    output->SetIOUnit(handle);
    ok = System_Tessel::OpenMemoryIOUnit(&memory, &output->Memory()) && memory &&
         GrFileSetFileIOUnit(handle, memory, 0, 0);
  }
  IOUnitHandle::Free(memory);
  ok = ok && GrFileWriteFile(handle, plain->Data(), plain->Size());
  // Done after a failed step as well, because output is released when this method returns without
  // passing it on.
  if (handle) {
    // The unit lives on with the bytes; it must not keep pointing at a
    // buffer that may go before it.
    IOUnitHandle* parking = nullptr;
    if (System_Tessel::OpenMemoryIOUnit(&parking, nullptr) && parking) GrFileSetFileIOUnit(handle, parking, 0, 0);
    IOUnitHandle::Free(parking);
  }
  if (!ok) {
    ReportStatus(LocalizedError("{MediaError%dReading%sonDisk%s} : CompressJob::Execute", LastCoreError(),
                                ToNativePath(name), GetVolumeRoot(name)));
    return false;
  }
  // Bound by reference: the changes made further down must reach the unit that the plain buffer is
  // given, not a copy.
  System_Tessel::TesselFileEntry& entry = handle->unit->entry;
  const int64_t storedSize = IOUnit::GetFileSize(handle);
  if (storedSize < 0) {
    // No stored size: nothing says how many of the buffer's bytes are the file.
    ReportStatus(LocalizedError("{MediaError%dReading%sonDisk%s} : CompressJob::Execute", LastCoreError(),
                                ToNativePath(name), GetVolumeRoot(name)));
    return false;
  }
  // Equal sizes keep the compressor's result. For 1000 plain bytes, a stored size of 1000 trims
  // the output and passes it on; 1001 falls through to the plain bytes.
  if (static_cast<uint64_t>(storedSize) <= plain->Size()) {
    output->Resize(static_cast<uint64_t>(storedSize));
    SetOutput(output.Get());
    return true;
  }
  // Compression did not help: the plain bytes are stored as they are.
  entry.blockFlags &= ~(kCompressedBit | kSingleUnitBit);
  entry.storedSize = plain->Size();
  entry.fileSize = plain->Size();
  // The unit marks the plain buffer as a stored form, so WriteJob copies the entry adjusted above
  // instead of only setting a size.
  plain->SetIOUnit(handle);
  SetOutput(plain);
  return true;
}

// --- patch, Ogg, block entry ------------------------------------------------------------------

bool PatchJob::Execute() {
  auto* source = static_cast<ManagedBuffer*>(GetInput(0));
  auto* patch = static_cast<ManagedBuffer*>(GetInput(1));
  auto* params = static_cast<PatchJobParams*>(GetInput(2));
  // A patch without old content still needs a source buffer; the chain builders pass an empty one,
  // not null.
  if (!source || !patch || !params) return false;
  Corvane::Jobs::RefPtr<ManagedBuffer> output(new ManagedBuffer);
  InstallerStatus status =
      PTCApply(params->name, patch->Data(), patch->Size(), *output, source->Data(), source->Size());
  // Only an error stops the job. A lesser status is not reported, and the patched bytes are passed
  // on.
  if (status.IsError()) {
    ReportStatus(status);
    return false;
  }
  SetOutput(output.Get());
  return true;
}

bool OggVorbisToWavJob::Execute() {
  auto* ogg = static_cast<ManagedBuffer*>(GetInput(0));
  std::vector<uint8_t> wav;
  bool ok = ogg && ogg_to_wav(ogg->Data(), ogg->Size(), wav);
  Corvane::Jobs::RefPtr<ManagedBuffer> output(new ManagedBuffer);
  ok = ok && output->Resize(wav.size());
  if (!ok) {
    ReportStatus(LocalizedError("Couldn't decompress Ogg data. {ContactTechSupport} (InstallerDecompressOgg)"));
    return false;
  }
  // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!wav.empty()) std::memcpy(output->Data(), wav.data(), wav.size());
  SetOutput(output.Get());
  return true;
}

bool BlockEntryJob::Execute() {
  auto* source = static_cast<HGrFileJobData*>(GetInput(0));
  auto* stored = static_cast<ManagedBuffer*>(GetInput(1));
  if (!source || !stored) return false;
  // The bytes stay as they were read; adding the source's unit is what makes WriteJob copy the
  // entry along with them.
  stored->SetIOUnit(source->Get());
  SetOutput(stored);
  return true;
}

// --- write ----------------------------------------------------------------------------------------

bool WriteJob::Execute() {
  auto* out = static_cast<RepackTargetData*>(GetInput(0));
  auto* bytes = static_cast<ManagedBuffer*>(GetInput(1));
  if (!out || !bytes || !out->target) return false;
  RepackTarget& target = *out->target;
  InstallerStatus status =
      target.Open(to_, sourcePath_, bytes->Size(), options_, RepackTarget::kWriteJobFlag, out->handle);
  // Anything above a message fails the job, so a warning from the target stops the write too.
  if (status.GetSeverity() > InstallerStatus::kMessage) {
    ReportStatus(status);
    return false;
  }
  // Plain content needs just its size. Stored bytes need the entry information of their unit,
  // which says how they are to be read back.
  if (!bytes->GetIOUnit())
    GrFileSetFileSize(out->handle, bytes->Size(), 0);
  else
    GrFileCopyEntryInfo(out->handle, bytes->GetIOUnit());

  // With the cursor at 0.25 and a weight of 0.5, the cursor is set to 0.75. A weight of zero
  // leaves both progress and status text alone. This comes before the bytes are written, so a
  // write that fails has already moved the progress.
  if (weight_ > 0) {
    ProgressStack& progress = ProgressStack::Instance();
    const float cursor = progress.GetCursor();
    progress.Push(cursor, weight_);
    progress.SetCursor(cursor + weight_);
    progress.Update(1.0f);
    if (!to_.empty()) GetUiServices().SetStatusText(Corvane::Path::FindFileName(to_.c_str()), "{Installing%s}");
    progress.Pop();
  }

  InstallerStatus written = target.Write(out->handle, bytes->Data(), bytes->Size());
  if (written.GetSeverity() > InstallerStatus::kMessage) {
    // A partly written output never reaches the target as if it were whole.
    written.Merge(target.Abort(out->handle));
    // Cleared once the target is done with the handle, so the shared job data does not keep
    // offering it.
    out->handle = nullptr;
    ReportStatus(written);
    return false;
  }
  InstallerStatus closed = target.Close(out->handle);
  out->handle = nullptr;
  // Success needs both steps: if all bytes were written but closing fails, the merged status fails
  // the job.
  written.Merge(closed);
  if (written.GetSeverity() > InstallerStatus::kMessage) {
    ReportStatus(written);
    return false;
  }
  return true;
}
