#include "Registry/RegistryOperations.h"

#include "Engine/AttributeParser.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Operations/SettingsRegistry.h"

// --- CreateRegistryKey ------------------------------------------------------------

InstallerStatus CreateRegistryKey::Create(FileOperation*& out, const XML_Char** attributes) {
  // The last of string, dword, target_path and target_alias decides the kind.
  static const AttributeParser<CreateRegistryKey> kParser({
      {"key_name", [](CreateRegistryKey& op, const char* v) { return SetTextAttribute(op.keyName_, v); }},
      {"value_name", [](CreateRegistryKey& op, const char* v) { return SetTextAttribute(op.valueName_, v); }},
      {"where", &CreateRegistryKey::SetRegistryDestination},
      {"string",
       [](CreateRegistryKey& op, const char* v) {
         op.kind_ = kString;
         return SetTextAttribute(op.text_, v);
       }},
      {"dword",
       [](CreateRegistryKey& op, const char* v) {
         op.kind_ = kNumber;
         return SetNumberAttribute(op.number_, v);
       }},
      {"target_path",
       [](CreateRegistryKey& op, const char* v) {
         op.kind_ = kTargetPath;
         return SetTextAttribute(op.text_, v);
       }},
      {"target_alias",
       [](CreateRegistryKey& op, const char* v) {
         op.kind_ = kTargetAlias;
         return SetTextAttribute(op.text_, v);
       }},
  });
  auto* operation = new CreateRegistryKey;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus CreateRegistryKey::SetRegistryDestination(const char* value) {
  const std::string where = Symbols::Instance().Expand(value);
  if (where == "user") {
    flags_ = SettingsRegistry::kUserOnly;
  } else if (where == "machine") {
    flags_ = SettingsRegistry::kMachineWide;
  } else if (where == "linkhall") {
    flags_ = SettingsRegistry::kOnlineServiceRoot;
  } else {
    return LocalizedError(
        "Unknown registry key destination \"%s\"! {ContactTechSupport} (CreateRegistryKey::SetRegistryDestination)",
        where);
  }
  return InstallerStatus::Success();
}

InstallerStatus CreateRegistryKey::Validate() {
  if (flags_ == 0)
    return LocalizedError("Registry key flags left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)");
  if (kind_ == kNone)
    return LocalizedError("Registry key type left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)");
  if (keyName_.empty())
    return LocalizedError("Registry key name left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)");
  if (valueName_.empty())
    return LocalizedError("Registry value name left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)");
  // Recorded before anything is written, so the uninstall data can undo a
  // write that happens.
  InstallerState::Instance().AddUninstallRecord("<remove_registry_key key=\"" + XmlEscape(keyName_) + "\" value=\"" +
                                                XmlEscape(valueName_) + "\" flags=\"" + std::to_string(flags_) +
                                                "\" />");
  return InstallerStatus::Success();
}

InstallerStatus CreateRegistryKey::CalculateDiskSpaceAndInstallDuration() {
  SetWeight(1024.0f);
  SetDiskBytes(256);
  return InstallerStatus::Success();
}

InstallerStatus CreateRegistryKey::Postflight() {
  bool saved = true;
  switch (kind_) {
    case kString:
      saved = SettingsRegistry::SaveString(keyName_, valueName_, flags_, text_, true);
      break;
    case kNumber:
      saved = SettingsRegistry::SaveNumber(keyName_, valueName_, flags_, static_cast<uint32_t>(number_), true);
      break;
    case kTargetPath:
    case kTargetAlias:
      saved = SettingsRegistry::SaveString(keyName_, valueName_, flags_,
                                           ToNativePath(InstallerState::Instance().GetTargetPath() + text_), true);
      break;
    default:
      return InstallerStatus::Success();
  }
  if (!saved)
    return LocalizedWarning("{CouldntCreateRegistryKey%s%s} (CreateRegistryKey::Postflight)", keyName_, valueName_);
  return InstallerStatus::Success();
}

// --- RemoveRegistryKey ------------------------------------------------------------

InstallerStatus RemoveRegistryKey::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<RemoveRegistryKey> kParser({
      {"key", [](RemoveRegistryKey& op, const char* v) { return SetTextAttribute(op.key_, v); }},
      {"value", [](RemoveRegistryKey& op, const char* v) { return SetTextAttribute(op.value_, v); }},
      {"flags", [](RemoveRegistryKey& op, const char* v) { return SetNumberAttribute(op.flags_, v); }},
      {"optional", [](RemoveRegistryKey& op, const char* v) { return SetFlagAttribute(op.optional_, v); }},
  });
  auto* operation = new RemoveRegistryKey;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus RemoveRegistryKey::Validate() {
  if (flags_ == 0)
    return LocalizedError("Registry key flags left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)");
  if (key_.empty())
    return LocalizedError("Registry key name left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)");
  if (value_.empty())
    return LocalizedError("Registry value name left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)");
  return InstallerStatus::Success();
}

InstallerStatus RemoveRegistryKey::Postflight() {
  if (SettingsRegistry::DeleteValue(key_, value_, static_cast<uint32_t>(flags_)) || optional_)
    return InstallerStatus::Success();
  return LocalizedWarning("{ErrorRemovingRegistryKey%s%s}", key_, value_);
}
