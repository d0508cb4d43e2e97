/*
 * Turns a repack request into a work order of linked jobs and assigns it to the job controller.
 * The usual chain reads the input, expands it if it is compressed, converts or patches it,
 * compresses it for the target and writes it, with each job fed by the one before. A Chain carries
 * the merged status through the building; once that is worse than a message, the remaining adders
 * do nothing and Assign refuses. Patching takes two orders, because the first patch's bytes must
 * be in memory before it is known whether the old file is needed. A builder's status covers
 * building and assigning; failures while jobs run are reported by the jobs.
 */
#include "Repack/JobChains.h"

#include <mutex>

#include "Corvane/Sys/WorkOrder.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/TextUtil.h"
#include "Repack/InstallerJobs.h"
#include "Repack/PatchApply.h"
#include "Repack/RepackTarget.h"

using Corvane::Jobs::JobSlotArray;
using Corvane::Jobs::RefPtr;
using Corvane::Jobs::WorkOrder;

namespace {

constexpr uint32_t kRawOpen = GRFILE_FILE_RAW;  // reads give the stored bytes

// A function-local static is created on first use, so the lock and the observer do not depend on
// the order in which globals are initialized.
std::mutex& ObserverLock() {
  static std::mutex lock;
  return lock;
}
WorkOrderObserver& Observer() {
  static WorkOrderObserver observer;
  return observer;
}

InstallerStatus InstallFailed() { return LocalizedError("{InstallFailed} {ContactTechSupport}"); }

// One work order being built: the jobs so far, the job whose output the next
// job takes, and the merged status of the steps.
class Chain {
 public:
  explicit Chain(uint32_t line) : order_(WorkOrder::Create()), line_(line) {}
  // Also runs on early returns, so an order that was never assigned is still destroyed.
  ~Chain() { WorkOrder::Destroy(order_); }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // A message lets the building continue; a warning already stops it.
  bool Going() const { return status_.GetSeverity() <= InstallerStatus::kMessage; }
  void Merge(InstallerStatus status) { status_.Merge(std::move(status)); }
  const InstallerStatus& Status() const { return status_; }
  uint32_t Line() const { return line_; }
  int32_t Previous() const { return previous_; }
  void SetPrevious(int32_t index) { previous_ = index; }

  // Adds the job (its fixed inputs already set); links the previous producer
  // to `slot` unless it is negative. The new job becomes the previous one.
  int32_t Add(InstallerJob* job, int32_t slot) {
    // Holds a reference while the order takes the job, so a job that the order refuses is released
    // on return.
    RefPtr<InstallerJob> hold(job);
    const int32_t index = WorkOrder::AddJob(order_, job);
    if (index < 0) {
      Fail("Failed to connect jobs");
      return -1;
    }
    // previous_ still names the earlier producer here and must change only after the link is made;
    // otherwise the job would be connected to itself.
    if (slot >= 0 && !Connect(previous_, index, slot)) return -1;
    previous_ = index;
    return index;
  }
  bool Connect(int32_t producer, int32_t consumer, int32_t slot) {
    if (WorkOrder::Connect(order_, producer, consumer, slot)) return true;
    Fail("Failed to connect jobs");
    return false;
  }
  // Assigns when every step went through; the controller holds what it took.
  bool Assign(InstallerJobController& controller, bool logRefusal = true) {
    // The gate for the whole chain: adders skip their work silently after a failure, so the order
    // may lack jobs and must not be handed over.
    if (!Going()) return false;
    // Collected before the order is handed over, since from then on the controller decides what
    // happens to it.
    std::vector<uint32_t> types;
    for (int32_t i = 0; i < order_->GetJobCount(); ++i) types.push_back(order_->PeekJob(i)->GetType());
    if (!controller.AssignWorkOrder(order_)) {
      if (logRefusal) WriteInstallerErrorsLog("Failed to assign work order");
      status_ = InstallFailed();
      return false;
    }
    // The observer runs with the lock held, so it must not call SetWorkOrderObserver: the mutex is
    // not recursive.
    std::lock_guard<std::mutex> hold(ObserverLock());
    if (Observer()) Observer()(types);
    return true;
  }

 private:
  void Fail(const char* line) {
    WriteInstallerErrorsLog(line);
    // Replaces the status instead of merging into it, so the caller sees the general failure text
    // while the detail goes to the errors log.
    status_ = InstallFailed();
  }

  WorkOrder* order_;
  uint32_t line_;
  // Negative means that no job has been added yet.
  int32_t previous_ = -1;
  InstallerStatus status_;
};

// --- opening ---------------------------------------------------------------------

// The input's file, opened for its stored bytes, in a new job data.
RefPtr<HGrFileJobData> OpenSource(Chain& chain, const std::string& name, const FileVariantSelector& view,
                                  uint32_t& archive) {
  // Created before the open, so the handle has an owner whatever status the open gives.
  RefPtr<HGrFileJobData> data(new HGrFileJobData);
  GrFileHandle handle = nullptr;
  chain.Merge(TQXFile::OpenFromArchive(name, &view, archive, kRawOpen, handle));
  data->Set(handle);
  return data;
}

InstallerStatus SizeOf(GrFileHandle handle, uint32_t& size) {
  const int64_t bytes = handle ? GrFileGetFileSize(handle) : -1;
  const char* name = System_Tessel::IOUnit::GetNameOrEmpty(handle);
  if (bytes < 0)
    return LocalizedError("{Error%dGettingSizeOf%s} (TQXFile::GetFileSize)", GrFileGetLastError() & 0xFFFF,
                          ToNativePath(name));
  // 4294967295 passes and 4294967296 is refused. ManagedBuffer's own limit is slightly lower,
  // 4294967279, so a size in between passes here and is refused when a job asks for the buffer.
  if (bytes >= (int64_t{1} << 32))
    return LocalizedError("{File%sIsOver4GB} (TQXFile::GetCompressedFileSize)", ToNativePath(name));
  size = static_cast<uint32_t>(bytes);
  return InstallerStatus::Success();
}

// --- adders -------------------------------------------------------------------------

void AddReadJob(Chain& chain, HGrFileJobData* source) {
  if (!chain.Going()) return;
  auto* job = new ReadJob(chain.Line());
  // The read has no producer in front of it, hence no slot to link; its only input is the open
  // handle.
  JobSlotArray::Assign(job, 0, source);
  chain.Add(job, -1);
}

void AddDecompressJob(Chain& chain, const std::string& name, const FileVariantSelector& view, uint32_t archive) {
  if (!chain.Going()) return;
  // Expanding needs a second handle. The one used for reading was opened raw and returns stored
  // bytes, while this one, opened without that flag, returns expanded content. DecompressJob also
  // redirects its handle to memory and closes it, which the read job's handle must not suffer. The
  // archive comes by value, so this open leaves the caller's number unchanged.
  RefPtr<HGrFileJobData> data(new HGrFileJobData);
  GrFileHandle handle = nullptr;
  InstallerStatus status = TQXFile::OpenFromArchive(name, &view, archive, 0, handle);
  data->Set(handle);
  chain.Merge(status);
  if (!chain.Going()) return;
  auto* job = new DecompressJob(chain.Line());
  JobSlotArray::Assign(job, 0, data.Get());
  chain.Add(job, 1);
}

void AddCompressJob(Chain& chain, RepackTarget& target, uint32_t size, uint32_t flags) {
  // For a target that cannot compress, no job is added and the chain goes on; the write job then
  // takes the output of the step before.
  if (!chain.Going() || !target.CanCompress()) return;
  GrFileHandle handle = nullptr;
  InstallerStatus status = target.OpenCompressor(size, flags, handle);
  RefPtr<HGrFileJobData> data(new HGrFileJobData);
  // The handle is given an owner before the status is looked at, so it is closed on the early
  // return as well.
  data->Set(handle);
  chain.Merge(status);
  if (!chain.Going()) return;
  auto* job = new CompressJob(chain.Line());
  JobSlotArray::Assign(job, 0, data.Get());
  chain.Add(job, 1);
}

void AddOggToWavJob(Chain& chain) {
  if (chain.Going()) chain.Add(new OggVorbisToWavJob(chain.Line()), 0);
}

void AddPatchJob(Chain& chain, const std::string& name) {
  if (!chain.Going()) return;
  auto* job = new PatchJob(chain.Line());
  // Slot 0 gets an empty buffer because this chain has no old content: its one input is the patch
  // itself, which arrives through slot 1.
  RefPtr<ManagedBuffer> noSource(new ManagedBuffer);
  RefPtr<PatchJobParams> params(new PatchJobParams);
  params->name = name;
  JobSlotArray::Assign(job, 0, noSource.Get());
  JobSlotArray::Assign(job, 2, params.Get());
  chain.Add(job, 1);
}

void AddBlockEntryJob(Chain& chain, HGrFileJobData* source) {
  if (!chain.Going()) return;
  auto* job = new BlockEntryJob(chain.Line());
  JobSlotArray::Assign(job, 0, source);
  chain.Add(job, 1);
}

void AddWriteJob(Chain& chain, const RepackOutput& output, const std::string& sourcePath, float weight) {
  if (!chain.Going()) return;
  auto* job = new WriteJob(chain.Line(), output.to, sourcePath, output.options, weight);
  // Starts without an output handle; WriteJob fills that in when it opens the target.
  RefPtr<RepackTargetData> data(new RepackTargetData);
  data->target = output.target;
  JobSlotArray::Assign(job, 0, data.Get());
  chain.Add(job, 1);
}

// read -> [dcmp] of one input; true while the chain goes on.
bool AddInputReads(Chain& chain, const std::string& name, const FileVariantSelector& view, uint32_t& archive,
                   RefPtr<HGrFileJobData>* sourceOut = nullptr) {
  // On success the chain's previous job is the one that yields expanded bytes: the decompress job
  // for a compressed entry, otherwise the read job. Callers take it from Previous().
  RefPtr<HGrFileJobData> source = OpenSource(chain, name, view, archive);
  if (!chain.Going()) return false;
  AddReadJob(chain, source.Get());
  if (GrFileIsCompressed(source->Get())) AddDecompressJob(chain, name, view, archive);
  if (sourceOut) *sourceOut = source;
  return chain.Going();
}

// The chain of one input through an optional middle step.
enum class Middle { kNone, kOgg, kCopyPatch };

InstallerStatus BuildSimpleChain(Middle middle, uint32_t& foundArchive, uint32_t outputFlags,
                                 InstallerJobController& controller, const RepackInputs& inputs,
                                 const RepackOutput& output, const RepackContext& context) {
  // The order of the adders is the order of the links: read, decompress if needed, the middle
  // step, compress, write. None of them checks for a failure of the one before, because each tests
  // Going() itself.
  Chain chain(context.fileListLine);
  RefPtr<HGrFileJobData> source = OpenSource(chain, inputs.names[0], inputs.views[0], foundArchive);
  uint32_t size = 0;
  // Taken while building, so a file of 4 GB or more is refused before any job is queued.
  if (chain.Going()) chain.Merge(SizeOf(source->Get(), size));
  AddReadJob(chain, source.Get());
  if (chain.Going() && GrFileIsCompressed(source->Get()))
    AddDecompressJob(chain, inputs.names[0], inputs.views[0], foundArchive);
  uint32_t compressSize = size;
  uint32_t compressFlags = outputFlags;
  if (middle == Middle::kOgg) {
    AddOggToWavJob(chain);
    // The WAV image is always stored compressed in an archive.
    compressSize = 1;
    // The size of 1 is a placeholder, as the WAV length is not known until the job has run;
    // CompressJob sets the real size before it compresses.
    compressFlags |= RepackTarget::kCompressFlag;
  } else if (middle == Middle::kCopyPatch) {
    AddPatchJob(chain, inputs.names[0]);
  }
  if (output.target) AddCompressJob(chain, *output.target, compressSize, compressFlags);
  AddWriteJob(chain, output, inputs.names[0], context.weight);
  chain.Assign(controller);
  return chain.Status();
}

}  // namespace

void SetWorkOrderObserver(WorkOrderObserver observer) {
  // Waits for a notification in progress, so the observer is not replaced while it is being
  // called.
  std::lock_guard<std::mutex> hold(ObserverLock());
  Observer() = std::move(observer);
}

InstallerStatus BuildPassthroughChain(uint32_t& foundArchive, uint32_t outputFlags, InstallerJobController& controller,
                                      const RepackInputs& inputs, const RepackOutput& output,
                                      const RepackContext& context) {
  return BuildSimpleChain(Middle::kNone, foundArchive, outputFlags, controller, inputs, output, context);
}

InstallerStatus BuildOggChain(uint32_t& foundArchive, uint32_t outputFlags, InstallerJobController& controller,
                              const RepackInputs& inputs, const RepackOutput& output, const RepackContext& context) {
  return BuildSimpleChain(Middle::kOgg, foundArchive, outputFlags, controller, inputs, output, context);
}

InstallerStatus BuildCopyPatchChain(uint32_t& foundArchive, uint32_t outputFlags, InstallerJobController& controller,
                                    const RepackInputs& inputs, const RepackOutput& output,
                                    const RepackContext& context) {
  return BuildSimpleChain(Middle::kCopyPatch, foundArchive, outputFlags, controller, inputs, output, context);
}

InstallerStatus BuildTesselCopyChain(uint32_t& foundArchive, uint32_t outputFlags, InstallerJobController& controller,
                                     const RepackInputs& inputs, const RepackOutput& output,
                                     const RepackContext& context) {
  Chain chain(context.fileListLine);
  // Searches with a copy, so that the fallback below starts from the caller's original archive
  // number and not from what this open made of it.
  uint32_t sourceArchive = foundArchive;
  RefPtr<HGrFileJobData> source = OpenSource(chain, inputs.names[0], inputs.views[0], sourceArchive);
  if (!chain.Going()) return chain.Status();
  uint32_t targetArchive = 0;
  // The conditions are checked in order: a target must exist and give its archive before the
  // library is asked whether the entry can be copied as stored.
  const bool fast = output.target && !output.target->GetTQXArchive(targetArchive).IsError() &&
                    System_Tessel::CanCopyFileFast(source->Get(), targetArchive, outputFlags, 0);
  // Nothing has been added to this chain yet, so it can be dropped; the ordinary chain opens the
  // input again for itself.
  if (!fast) return BuildPassthroughChain(foundArchive, outputFlags, controller, inputs, output, context);
  foundArchive = sourceArchive;
  AddReadJob(chain, source.Get());
  // The read and block entry jobs share one handle: the first takes the stored bytes through it,
  // the second the entry's unit. No decompress job is added, even for a compressed entry.
  AddBlockEntryJob(chain, source.Get());
  AddWriteJob(chain, output, inputs.names[0], context.weight);
  chain.Assign(controller);
  return chain.Status();
}

InstallerStatus BuildPatchChain(uint32_t& foundArchive, uint32_t, InstallerJobController& controller,
                                const RepackInputs& inputs, const RepackOutput& output, const RepackContext& context) {
  // Input 0 is the old file, so the search starts at 1. With names at 0, 2 and 5, patchIndex
  // becomes 2 and the set-up job handles 5 later. Zero means no patch was named, and the call
  // succeeds without an order.
  uint32_t patchIndex = 0;
  for (uint32_t i = 1; i < RepackInputs::kCount && patchIndex == 0; ++i)
    if (!inputs.names[i].empty()) patchIndex = i;
  if (patchIndex == 0) return InstallerStatus::Success();

  Chain chain(context.fileListLine);
  RefPtr<PatchSetupData> setup(new PatchSetupData);
  // Copies what the set-up job needs, since it runs later and cannot rely on the caller's inputs.
  // PatchSetupData has room for eight, so kCount must not exceed that.
  for (uint32_t i = 0; i < RepackInputs::kCount; ++i) {
    setup->inputs[i].name = inputs.names[i];
    setup->inputs[i].channel = inputs.channels[i];
    setup->inputs[i].view = inputs.views[i];
    // The read thread finds the inputs in what the script has open now.
    if (!inputs.names[i].empty()) setup->searches[i] = InputSearch::OfChannel(inputs.channels[i]);
  }
  setup->patchIndex = patchIndex;
  setup->target = output.target;
  setup->to = output.to;
  setup->options = output.options;
  setup->weight = context.weight;

  uint32_t archive = 0;
  std::string name;
  chain.Merge(LocateRepackInput(inputs.names[patchIndex], inputs.views[patchIndex], setup->searches[patchIndex],
                                archive, name));
  // Only the first patch is read in this order; the old file and the later patches wait for the
  // second.
  if (chain.Going()) AddInputReads(chain, name, inputs.views[patchIndex], archive);
  if (chain.Going()) {
    auto* job = new PatchSetupJob(chain.Line());
    JobSlotArray::Assign(job, 1, setup.Get());
    chain.Add(job, 0);
  }
  chain.Assign(controller);
  foundArchive = archive;
  return chain.Status();
}

bool PatchSetupJob::Execute() {
  auto* patch = static_cast<ManagedBuffer*>(GetInput(0));
  auto* setup = static_cast<PatchSetupData*>(GetInput(1));
  if (!patch || !setup || !setup->target) return false;
  Chain chain(GetFileListLine());
  const PatchSetupData::Input* in = setup->inputs;

  // The old content, unless the patch carries the whole new file.
  int32_t sourceProducer = -1;
  // Decided from the patch bytes themselves. If they do not need the old file, it is neither
  // located nor read, and sourceProducer stays negative.
  if (PatchNeedsSource(patch->Data(), patch->Size())) {
    uint32_t archive = 0;
    std::string name;
    chain.Merge(LocateRepackInput(in[0].name, in[0].view, setup->searches[0], archive, name));
    if (chain.Going() && AddInputReads(chain, name, in[0].view, archive)) sourceProducer = chain.Previous();
  }

  int32_t lastPatch = -1;
  if (chain.Going()) {
    auto* job = new PatchJob(GetFileListLine());
    RefPtr<PatchJobParams> params(new PatchJobParams);
    params->name = in[setup->patchIndex].name;
    // The patch bytes came out of the first order, so no job here produces them; they go in as a
    // fixed input instead of a link.
    JobSlotArray::Assign(job, 1, patch);
    JobSlotArray::Assign(job, 2, params.Get());
    if (sourceProducer < 0) {
      RefPtr<ManagedBuffer> noSource(new ManagedBuffer);
      JobSlotArray::Assign(job, 0, noSource.Get());
      lastPatch = chain.Add(job, -1);
    } else {
      // Slot 0 is linked to the previous job, which at this point is the one that yields the old
      // content.
      lastPatch = chain.Add(job, 0);
    }
  }

  // Later patches apply one after the other, in input order.
  for (uint32_t k = setup->patchIndex + 1; k < RepackInputs::kCount && chain.Going(); ++k) {
    if (in[k].name.empty()) continue;
    uint32_t archive = 0;
    std::string name;
    chain.Merge(LocateRepackInput(in[k].name, in[k].view, setup->searches[k], archive, name));
    if (!chain.Going() || !AddInputReads(chain, name, in[k].view, archive)) break;
    // Must be noted before the patch job is added, because Add makes that job the previous one.
    const int32_t patchBytes = chain.Previous();
    auto* job = new PatchJob(GetFileListLine());
    RefPtr<PatchJobParams> params(new PatchJobParams);
    params->name = in[k].name;
    JobSlotArray::Assign(job, 2, params.Get());
    // Added without a link, as this job has two producers: the earlier patch result for slot 0 and
    // the new patch bytes for slot 1.
    const int32_t index = chain.Add(job, -1);
    if (index < 0 || !chain.Connect(lastPatch, index, 0) || !chain.Connect(patchBytes, index, 1)) break;
    lastPatch = index;
  }
  // Compression, or the write if there is none, must take the last patch's result.
  chain.SetPrevious(lastPatch);

  RepackOutput output{setup->target, setup->to, setup->options};
  // The patched size is unknown until the patches have run, so 1 stands in for it here as well.
  AddCompressJob(chain, *setup->target, 1, setup->target->GetFileFlags(setup->to, 1));
  AddWriteJob(chain, output, in[0].name, setup->weight);

  // Assign is told not to log a refusal, since the failure is reported through ReportStatus below.
  if (chain.Going() && chain.Assign(InstallerState::Instance().GetJobController(), false)) return true;
  // A build that stopped short, or an order the controller refused, must not
  // pass for a patched file.
  InstallerStatus status = chain.Status();
  // A warning also stops a chain but does not count as an error, so it is replaced by the general
  // install failure.
  if (!status.IsError()) status = InstallFailed();
  ReportStatus(status);
  return false;
}
