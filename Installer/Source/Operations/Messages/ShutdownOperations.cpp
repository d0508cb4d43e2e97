#include "Messages/ShutdownOperations.h"

#include "Engine/AttributeParser.h"
#include "Engine/CommandLine.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Operations/ConflictManager.h"

// --- LaunchOnShutdown -------------------------------------------------------------

InstallerStatus LaunchOnShutdown::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<LaunchOnShutdown> kParser({
      {"path", [](LaunchOnShutdown& op, const char* value) { return SetTextAttribute(op.path_, value); }},
  });
  auto* operation = new LaunchOnShutdown;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus LaunchOnShutdown::Validate() {
  if (path_.empty()) return LocalizedError("Path not specified. {ContactTechSupport} (LaunchOnShutdown::Validate)");
  // Only a program the install put below its folder may be started.
  std::string program;
  InstallerStatus confined = ConflictManager::Confine(InstallerState::Instance().GetTargetPath(), path_, program);
  if (confined.IsError()) return confined;
  skip_ = !GetOption(CommandLine::kSkipPostLaunch).empty();
  return InstallerStatus::Success();
}

InstallerStatus LaunchOnShutdown::Postflight() {
  if (skip_) return InstallerStatus::Success();
  std::string program;
  InstallerStatus confined = ConflictManager::Confine(InstallerState::Instance().GetTargetPath(), path_, program);
  if (confined.IsError()) return confined;
  SetLaunchOnShutdown(program);
  return InstallerStatus::Success();
}

// --- PadInstallSize ------------------------------------------------------------------

InstallerStatus PadInstallSize::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<PadInstallSize> kParser({
      {"megabytes",
       [](PadInstallSize& op, const char* value) {
         op.megabytes_ = static_cast<uint32_t>(ParseAttributeNumber(Symbols::Instance().Expand(value)));
         return InstallerStatus::Success();
       }},
  });
  auto* operation = new PadInstallSize;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus PadInstallSize::Validate() {
  if (megabytes_ > kMaxMegabytes)
    return LocalizedError(
        "Amount of padding is unspecified or too large. {ContactTechSupport} (PadInstallSize::Validate)");
  return InstallerStatus::Success();
}

InstallerStatus PadInstallSize::CalculateDiskSpaceAndInstallDuration() {
  SetDiskBytes(megabytes_ << 20);
  SetWeight(0);
  return InstallerStatus::Success();
}
