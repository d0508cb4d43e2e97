#include "Registry/AddRemovePrograms.h"

#include "Engine/AttributeParser.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Operations/ScriptLocations.h"
#include "Operations/SettingsRegistry.h"
#include "Platform/Registry/Registry.h"

const char kUninstallEntriesKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const char kArpCacheKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache";

namespace {

namespace Reg = Platform::Registry;

void SetText(std::string_view key, std::string_view name, std::string_view text) {
  const std::string bytes = Reg::Utf16Bytes(text);
  Reg::SetValue(Reg::Hive::LocalMachine, key, name, Reg::kTypeString, bytes.data(),
                static_cast<uint32_t>(bytes.size()));
}

std::string EntryKey(std::string_view name) { return std::string(kUninstallEntriesKey) + "\\" + std::string(name); }

}  // namespace

// --- The entry ----------------------------------------------------------------------

bool CreateUninstallRegistryEntry(std::string_view name, std::string_view iconPath, std::string_view uninstallerPath,
                                  std::string_view installLocation, std::string_view version) {
  // Every Windows machine has the parent key; the machine state may start
  // without it.
  if (Reg::CreateKey(Reg::Hive::LocalMachine, kUninstallEntriesKey) != Reg::kSuccess) return false;
  const std::string key = EntryKey(name);
  // The security text goes only on keys made now: an entry that exists
  // keeps what it had.
  if (Reg::CreateKey(Reg::Hive::LocalMachine, key, SettingsRegistry::kNewKeySecurity) != Reg::kSuccess) return false;
  SetText(key, "DisplayIcon", iconPath);
  SetText(key, "DisplayName", name);
  SetText(key, "UninstallString", uninstallerPath);
  SetText(key, "Publisher", "Corvane Entertainment");
  SetText(key, "InstallLocation", installLocation);
  SetText(key, "InstallSource", installLocation);
  SetText(key, "DisplayVersion", version);
  DropArpCache(name);
  return true;
}

void WriteAddRemoveProgramsEntry(InstallerStatus& status, std::string_view name, std::string_view iconPath,
                                 std::string_view uninstallerPath, std::string_view installLocation,
                                 std::string_view version) {
  status = CreateUninstallRegistryEntry(name, iconPath, uninstallerPath, installLocation, version)
               ? InstallerStatus::Success()
               : LocalizedWarning("{Win32_CouldNotCreateAddRemoveProgramsEntry%s}", name);
}

bool SetUninstallEntryDisplayVersion(std::string_view name, std::string_view version) {
  const std::string key = EntryKey(name);
  if (Reg::OpenKey(Reg::Hive::LocalMachine, key) != Reg::kSuccess) return false;
  SetText(key, "DisplayVersion", version);
  DropArpCache(name);
  return true;
}

void WriteAddRemoveProgramsVersion(InstallerStatus& status, std::string_view name, std::string_view version) {
  if (!SetUninstallEntryDisplayVersion(name, version))
    InstallLog::Instance().Write(LocalizedText("{Win32_CouldNotCreateAddRemoveProgramsEntry%s}", name));
  status = InstallerStatus::Success();
}

void DropArpCache(std::string_view name) {
  const std::string key = std::string(kArpCacheKey) + "\\" + std::string(name);
  Reg::DeleteKey(Reg::Hive::LocalMachine, key);
  Reg::DeleteKey(Reg::Hive::CurrentUser, key);
}

// --- CreateAddRemoveProgramsEntry --------------------------------------------------------

InstallerStatus CreateAddRemoveProgramsEntry::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<CreateAddRemoveProgramsEntry> kParser({
      {"product",
       [](CreateAddRemoveProgramsEntry& op, const char* v) {
         op.product_ = InstallerProductData::Instance().Expand(v);
         return InstallerStatus::Success();
       }},
      {"icon_path", [](CreateAddRemoveProgramsEntry& op, const char* v) { return SetTextAttribute(op.iconPath_, v); }},
      {"uninstaller_path",
       [](CreateAddRemoveProgramsEntry& op, const char* v) { return SetTextAttribute(op.uninstallerPath_, v); }},
  });
  auto* operation = new CreateAddRemoveProgramsEntry;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus CreateAddRemoveProgramsEntry::Validate() {
  if (product_.empty())
    return LocalizedError(
        "Product name left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)");
  if (iconPath_.empty())
    return LocalizedError(
        "Path to icon file left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)");
  if (uninstallerPath_.empty())
    return LocalizedError(
        "Path to uninstaller left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)");
  InstallerState::Instance().AddUninstallRecord("<uninstall_add_remove_programs product=\"" + XmlEscape(product_) +
                                                "\" />");
  return InstallerStatus::Success();
}

InstallerStatus CreateAddRemoveProgramsEntry::CalculateDiskSpaceAndInstallDuration() {
  SetWeight(32768.0f);
  SetDiskBytes(1024);
  return InstallerStatus::Success();
}

InstallerStatus CreateAddRemoveProgramsEntry::Postflight() {
  PageLocalization& pages = PageLocalization::Instance();
  const std::string version =
      pages.IsDefined("DisplayedInstallerVersion") ? pages.Expand("{DisplayedInstallerVersion}") : std::string();
  const std::string& target = InstallerState::Instance().GetTargetPath();
  // The uninstaller lives beside the uninstall data, in the installed
  // product's folder (the install location on a fresh install).
  InstallerStatus status;
  WriteAddRemoveProgramsEntry(status, product_, target + iconPath_, GetUninstallFolder() + uninstallerPath_, target,
                              version);
  return status;
}

// --- UpdateAddRemoveProgramsVersion ---------------------------------------------------------

InstallerStatus UpdateAddRemoveProgramsVersion::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<UpdateAddRemoveProgramsVersion> kParser({
      {"product", [](UpdateAddRemoveProgramsVersion& op, const char* v) { return SetTextAttribute(op.product_, v); }},
      {"version", [](UpdateAddRemoveProgramsVersion& op, const char* v) { return SetTextAttribute(op.version_, v); }},
  });
  auto* operation = new UpdateAddRemoveProgramsVersion;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus UpdateAddRemoveProgramsVersion::Postflight() {
  InstallerStatus status;
  WriteAddRemoveProgramsVersion(status, product_, version_);
  return status;
}
