/*
 * Turns the type name of a repack into a converter and holds the work the converters share. Data
 * converters go through RepackWithChain, which finds the first input and lets a chain builder
 * queue the jobs; the empty file and the deletion marker are written directly to the target.
 * Archives are searched from the back of the list, so a later entry wins over an earlier one.
 */
#include "Repack/Converters.h"

#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/StringPrintf.h"
#include "Engine/TQXArchive.h"
#include "Engine/TextUtil.h"
#include "Repack/RepackTarget.h"
#include "Streaming/Control/StreamingControl.h"

namespace {

constexpr uint32_t kPreloadQueue = 6;

}  // namespace

std::unique_ptr<Converter> Converter::Create(std::string_view type) {
  if (type == "raw") return std::make_unique<PassthroughConverter>();
  if (type == "tqxcopy") return std::make_unique<TesselCopyConverter>();
  if (type == "ogg") return std::make_unique<OggConverter>();
  if (type == "patch") return std::make_unique<PatchConverter>();
  if (type == "copypatch") return std::make_unique<CopyPatchConverter>();
  if (type == "emptyfile") return std::make_unique<EmptyFileConverter>();
  if (type == "deletemarker") return std::make_unique<DeleteMarkerConverter>();
  return nullptr;
}

// An empty path or a search without archives is a success with nothing to do. If no archive can
// open the file, the error of the last attempt is returned.
InstallerStatus Converter::Preload(std::string_view path, const FileVariantSelector& view, const InputSearch& search) {
  InstallerStatus result;
  if (path.empty() || search.archives.empty()) return result;
  const std::string name = search.basePath + std::string(path);
  TQXFile file;
  bool found = false;
  for (auto it = search.archives.rbegin(); it != search.archives.rend() && !found; ++it) {
    if (it->archive == 0) continue;
    // Reused archives count only for a view that differs from the default one. LocateRepackInput
    // applies the same rule, so both have to change together.
    if (it->sequence == InstallerState::kReusedSequence && view == FileVariantSelector{}) continue;
    result = file.Open(name, &view, it->archive);
    found = !result.IsError();
  }
  if (!found) return result;
  if (!Corvane::Streaming::PreloadIOUnit(file.GetHandle(), kPreloadQueue, 0))
    result.Merge(LocalizedMessage("{ErrorReading%s} (Converter::Preload)",
                                  StringPrintf("%s : %s", file.GetArchiveName(), name)));
  file.Close();
  return result;
}

InstallerStatus Converter::RepackWithChain(ChainBuilder builder, const RepackInputs& inputs, const RepackOutput& output,
                                           const RepackContext& context) {
  uint32_t found = 0;
  std::string name;
  InstallerStatus status =
      LocateRepackInput(inputs.names[0], inputs.views[0], InputSearch::OfChannel(inputs.channels[0]), found, name);
  if (status.IsError()) return status;
  // The flags are read from the target under the output name, before a job can start to replace
  // that file.
  const uint32_t flags = output.target->GetFileFlags(output.to, 1);
  // The single-input chains open what the lookup found; the patch chain
  // looks each of its inputs up itself.
  RepackInputs located = inputs;
  if (builder != &BuildPatchChain) located.names[0] = name;
  InstallerJobController& controller = InstallerState::Instance().GetJobController();
  status = builder(found, flags, controller, located, output, context);
  // The wait comes after the jobs are queued: it holds back the next repack and not this one,
  // which keeps the queue from growing without limit.
  if (!status.IsError() && controller.IsBacklogFull()) status.Merge(InstallerEngine::Instance().WaitForJobs(true));
  return status;
}

// A warning is enough to abort the output. Abort also runs when Open failed, with a null handle,
// so a target must accept that.
InstallerStatus Converter::WriteBuffer(RepackTarget& target, const std::vector<uint8_t>& buffer, std::string_view name,
                                       std::string_view sourceName, std::string_view options) {
  GrFileHandle handle = nullptr;
  InstallerStatus status = target.Open(name, sourceName, static_cast<uint32_t>(buffer.size()), options, 0, handle);
  // An empty buffer skips Write, and opening and closing alone produce the empty file.
  if (!status.IsError() && !buffer.empty())
    status.Merge(target.Write(handle, buffer.data(), static_cast<uint32_t>(buffer.size())));
  if (status.GetSeverity() >= InstallerStatus::kWarning)
    status.Merge(target.Abort(handle));
  else
    status.Merge(target.Close(handle));
  return status;
}

InstallerStatus EmptyFileConverter::Repack(const RepackInputs&, const RepackOutput& output, const RepackContext&) {
  // Used only on the install thread.
  static std::vector<uint8_t> empty;
  empty.clear();
  return WriteBuffer(*output.target, empty, output.to, "", output.options);
}

InstallerStatus DeleteMarkerConverter::Repack(const RepackInputs&, const RepackOutput& output, const RepackContext&) {
  uint32_t archive = 0;
  InstallerStatus status = output.target->GetTQXArchive(archive);
  if (status.IsError()) return status;
  if (!GrFileCreateDeleteMarker(archive, output.to.c_str())) {
    // The first attempt may fail because the name is already taken in the archive, so the entry is
    // deleted and the marker tried once more. The result of the delete is not looked at, since the
    // second attempt decides.
    GrFileDeleteFile(archive, output.to.c_str(), 0);
    if (!GrFileCreateDeleteMarker(archive, output.to.c_str()))
      return LocalizedError("{ErrorWriting%s} {ContactTechSupport} (DeleteMarkerConverter::Repack)",
                            ToNativePath(GetArchiveDisplayName(archive)));
  }
  return status;
}
