#pragma once
// The repack elements of the install script: `repack_into` (OpenRepackTarget
// at its start, CloseRepackTarget at its end), which names where the outputs
// go, and `repack` (Repack), which writes one output from up to eight inputs
// through a converter.

#include <expat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Engine/FileOperation.h"
#include "Operations/ConflictSettings.h"
#include "Repack/Converters.h"
#include "Repack/RepackRecords.h"

class RepackTarget;

class OpenRepackTarget : public FileOperation {
 public:
  enum Type : uint32_t { kNone = 0, kArchive = 1, kFiles = 2, kForks = 3 };

  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Preflight() override { return InternalExecute(); }
  InstallerStatus Preload() override { return InternalExecute(); }
  InstallerStatus Execute() override { return InternalExecute(); }
  InstallerStatus Postflight() override { return InternalExecute(); }

  InstallerStatus SetRepackType(const char* value);
  uint32_t GetRepackType() const { return type_; }
  const std::string& GetContainer() const { return container_; }
  const std::string& GetOptions() const { return options_; }
  const UninstallInfo& GetUninstallInfo() const { return uninstall_; }
  const ConflictResolution& GetConflictResolution() const { return conflict_; }
  // Set by the list's check: this block opens inside another one.
  void SetNested(bool nested) { nested_ = nested; }

 private:
  // Makes this phase's target and makes it current; without paths (the disk
  // space phase) an archive target is made for its factors alone.
  InstallerStatus InternalExecute(bool withPaths = true);

  ConflictResolution conflict_;
  UninstallInfo uninstall_;
  uint32_t type_ = kNone;
  std::string container_;
  std::string options_;
  bool nested_ = false;
};

class CloseRepackTarget : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override { return Close(); }
  InstallerStatus Preflight() override { return Close(); }
  InstallerStatus Preload() override { return Close(); }
  InstallerStatus Execute() override { return Close(); }
  InstallerStatus Postflight() override { return Close(); }

 private:
  InstallerStatus Close();
};

class Repack : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Preflight() override;
  InstallerStatus Preload() override;
  // The jobs report their own progress; a repack is no step of its own.
  void BeginProgressSegment(bool& pushed) override { pushed = false; }
  void CountExecutedOperation() override {}
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;
  uint32_t GetFlags() override;

  InstallerStatus SetConverterTo(std::unique_ptr<Converter> converter);
  void SetPathAndChannelForInput(uint32_t index, uint32_t channel, const char* value);
  void SetMD5ForInput(uint32_t index, const char* value);
  InstallerStatus SetSize(const char* value);

  const RepackInputs& GetInputs() const { return inputs_; }
  const std::string& GetTo() const { return to_; }
  const std::string& GetOptions() const { return options_; }
  const Converter* GetConverter() const { return converter_.get(); }
  uint32_t GetSize() const { return size_; }
  bool IsSizeEstimate() const { return estimate_; }

 private:
  static InstallerStatus NoTarget(const char* method);

  RepackInputs inputs_;
  std::string to_;
  std::string options_;
  std::unique_ptr<Converter> converter_;
  uint32_t size_ = 0xFFFFFFFF;
  bool estimate_ = false;
};
