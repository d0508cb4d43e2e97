/*
 * Turns patch bytes into the new content of one file. The bytes are opened as a patch object; if
 * that yields none they are copied out unchanged, otherwise the transform type decides between
 * applying a difference to the old content, decoding an Ogg payload and copying a payload. The
 * output buffer is sized before it is written. PatchNeedsSource opens the bytes the same way, so
 * its answer and the later apply agree on what counts as a patch.
 */
#include "Repack/PatchApply.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Engine/LocalizedText.h"
#include "Engine/OggDecompress.h"
#include "Engine/StringPrintf.h"
#include "Repack/InstallerJobs.h"
#include "Util/Patch/Patch.h"

namespace {

using Corvane::Patch::Patch;

// Null stands both for missing or empty bytes, which never reach the library, and for bytes the
// library does not open.
std::unique_ptr<Patch> OpenPatch(const void* bytes, uint32_t size) {
  return std::unique_ptr<Patch>(bytes && size ? Corvane::Patch::ApplyPatchBuffer(bytes, size) : nullptr);
}

std::string Failure(std::string_view name, std::string_view detail) {
  return LocalizedText("{ErrorApplyingPatch%s} ", std::string(name)) + std::string(detail) +
         LocalizedText(" {ContactTechSupport} (REDuvoru::PTCApply)");
}

}  // namespace

InstallerStatus PTCApply(std::string_view name, const void* patchBytes, uint32_t patchSize, ManagedBuffer& output,
                         const void* source, uint32_t sourceSize) {
  std::unique_ptr<Patch> patch = OpenPatch(patchBytes, patchSize);
  if (!patch) {
    // No patch of a known format: the bytes are the new file.
    if (!output.Resize(patchSize))
      return InstallerStatus::Error(Failure(name, StringPrintf("(Patch data of %u bytes does not fit.)", patchSize)));
    if (patchSize) std::memcpy(output.Data(), patchBytes, patchSize);
    return InstallerStatus::Success();
  }
  const uint32_t targetSize = patch->GetTargetSize();
  // Emptied before the size test, so a target size of 0 succeeds with an empty output whatever the
  // transform type is.
  output.Resize(0);
  if (targetSize == 0) return InstallerStatus::Success();
  if (!output.Resize(targetSize))
    return InstallerStatus::Error(Failure(name, StringPrintf("(Target size of %u bytes cannot be held.)", targetSize)));
  const uint32_t type = patch->GetTransformType();
  switch (type) {
    case Corvane::Patch::kTransformBsd0:
    case Corvane::Patch::kTransformBsdp:
    case Corvane::Patch::kTransformCoup: {
      std::string verifyText;
      // The order matters: Apply runs only on a source that passed verification, and verifyText
      // carries the reason into the error otherwise.
      if (patch->VerifySource(source, sourceSize, &verifyText) &&
          patch->Apply(source, sourceSize, output.Data(), output.Size()))
        return InstallerStatus::Success();
      return InstallerStatus::Error(Failure(name, verifyText + "(PTCApply_BSDiff failed.)"));
    }
    case Corvane::Patch::kTransformCpog: {
      uint32_t payloadSize = 0;
      const uint8_t* payload = patch->GetTransformData(&payloadSize);
      std::vector<uint8_t> wav;
      InstallerStatus status = InstallerDecompressOgg(payload, payload ? payloadSize : 0, wav);
      if (status.IsError()) return status;
      // The decoded length replaces the target size here, so the output ends up exactly as long as
      // the audio.
      if (!output.Resize(wav.size()))
        return InstallerStatus::Error(
            Failure(name, StringPrintf("(Decoded audio of %u bytes cannot be held.)", uint32_t(wav.size()))));
      if (!wav.empty()) std::memcpy(output.Data(), wav.data(), wav.size());
      return status;
    }
    case Corvane::Patch::kTransformCopy: {
      uint32_t payloadSize = 0;
      const uint8_t* payload = patch->GetTransformData(&payloadSize);
      // A payload shorter than the target would be read past its end.
      if (!payload || payloadSize < targetSize)
        return InstallerStatus::Error(
            Failure(name, StringPrintf("(Copy data of %u bytes is shorter than the target of %u bytes.)",
                                       payload ? payloadSize : 0u, targetSize)));
      // Extra payload is ignored: with 120 payload bytes and a target of 100, the first 100 are
      // copied.
      std::memcpy(output.Data(), payload, targetSize);
      return InstallerStatus::Success();
    }
    default:
      return InstallerStatus::Error(
          Failure(name, StringPrintf("(Unknown patch type: %d.)", static_cast<int32_t>(type))));
  }
}

bool PatchNeedsSource(const void* patchBytes, uint32_t patchSize) {
  std::unique_ptr<Patch> patch = OpenPatch(patchBytes, patchSize);
  if (!patch) return false;
  const uint32_t type = patch->GetTransformType();
  // An unknown type also answers true; PTCApply is what rejects it.
  return type != Corvane::Patch::kTransformCopy && type != Corvane::Patch::kTransformCpog;
}
