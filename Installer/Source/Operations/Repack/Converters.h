#pragma once
// What a `repack` does with its inputs: copy a file as it is ("raw"), decode
// Ogg audio to WAV ("ogg"), apply patches ("patch", "copypatch"), copy the
// stored bytes between archives ("tqxcopy"), or write an empty file
// ("emptyfile") or a deletion marker ("deletemarker"). The five that produce
// data hand their work to a job chain and return at once (kind 1); the
// other two write on the install thread after the jobs finished (kind 2).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Repack/JobChains.h"
#include "Repack/RepackRecords.h"

class Converter {
 public:
  static constexpr uint32_t kProducesData = 1;
  static constexpr uint32_t kWritesDirectly = 2;

  virtual ~Converter() = default;
  virtual InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                                 const RepackContext& context) = 0;
  virtual uint32_t GetKind() const = 0;
  // Output bytes per input byte, and the relative time per input byte.
  virtual float GetDiskSpaceFactor() const { return 1.0f; }
  virtual float GetDurationFactor() const { return 1.0f; }
  virtual bool AcceptsInputCount(uint32_t count) const { return count == 1; }

  // The converter of a `type` value; null for an unknown name.
  static std::unique_ptr<Converter> Create(std::string_view type);

  // Asks the streaming layer for the stored bytes of an input on channel 0
  // before the install needs them.
  static InstallerStatus Preload(std::string_view path, const FileVariantSelector& view, const InputSearch& search);

  // The hand-off of the data converters: find input 0, let the chain build
  // its jobs, and wait while the backlog is full.
  static InstallerStatus RepackWithChain(ChainBuilder builder, const RepackInputs& inputs, const RepackOutput& output,
                                         const RepackContext& context);
  // One buffer as one output through the target (aborted when it fails).
  static InstallerStatus WriteBuffer(RepackTarget& target, const std::vector<uint8_t>& buffer, std::string_view name,
                                     std::string_view sourceName, std::string_view options);
};

class PassthroughConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                         const RepackContext& context) override {
    return RepackWithChain(&BuildPassthroughChain, inputs, output, context);
  }
  uint32_t GetKind() const override { return kProducesData; }
};

class TesselCopyConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                         const RepackContext& context) override {
    return RepackWithChain(&BuildTesselCopyChain, inputs, output, context);
  }
  uint32_t GetKind() const override { return kProducesData; }
  float GetDurationFactor() const override { return 0.2f; }
};

class OggConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                         const RepackContext& context) override {
    return RepackWithChain(&BuildOggChain, inputs, output, context);
  }
  uint32_t GetKind() const override { return kProducesData; }
  float GetDiskSpaceFactor() const override { return 1.9f; }
  float GetDurationFactor() const override { return 18.0f; }
};

class PatchConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                         const RepackContext& context) override {
    return RepackWithChain(&BuildPatchChain, inputs, output, context);
  }
  uint32_t GetKind() const override { return kProducesData; }
  float GetDurationFactor() const override { return 1.5f; }
  bool AcceptsInputCount(uint32_t count) const override { return count >= 2; }
};

class CopyPatchConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                         const RepackContext& context) override {
    return RepackWithChain(&BuildCopyPatchChain, inputs, output, context);
  }
  uint32_t GetKind() const override { return kProducesData; }
};

class EmptyFileConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output, const RepackContext& context) override;
  uint32_t GetKind() const override { return kWritesDirectly; }
  bool AcceptsInputCount(uint32_t count) const override { return count == 0; }
};

class DeleteMarkerConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output, const RepackContext& context) override;
  uint32_t GetKind() const override { return kWritesDirectly; }
  bool AcceptsInputCount(uint32_t count) const override { return count == 0; }
};
