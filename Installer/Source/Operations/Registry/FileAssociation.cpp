#include "Registry/FileAssociation.h"

#include "Engine/AttributeParser.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/TextUtil.h"
#include "Operations/ConflictManager.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Shell/Notices.h"

namespace {

namespace Reg = Platform::Registry;

bool IsNameCharacter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '+' || c == '.' || c >= 0x80;
}

bool IsExtension(std::string_view text) {
  if (text.size() < 2 || text[0] != '.') return false;
  for (unsigned char c : text.substr(1))
    if (!IsNameCharacter(c)) return false;
  return true;
}

bool IsIconIndex(std::string_view text) {
  if (text.empty()) return true;  // no index given: the value ends in ","
  if (text[0] == '-') text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

void WriteClassesRootDefault(std::string_view key, std::string_view value) {
  if (Reg::CreateKey(Reg::Hive::ClassesRoot, key) != Reg::kSuccess) return;
  const std::string bytes = Reg::Utf16Bytes(value);
  Reg::SetValue(Reg::Hive::ClassesRoot, key, "", Reg::kTypeString, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

RegisterFileAssociation::RegisterFileAssociation() {
  const InstallerState::AssociationDefaults& defaults = InstallerState::Instance().GetAssociationDefaults();
  extension_ = defaults.extension;
  fileType_ = defaults.fileType;
  executable_ = defaults.executable;
  iconIndex_ = defaults.iconIndex;
}

InstallerStatus RegisterFileAssociation::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<RegisterFileAssociation> kParser({
      {"extension", [](RegisterFileAssociation& op, const char* v) { return SetTextAttribute(op.extension_, v); }},
      {"file_type", [](RegisterFileAssociation& op, const char* v) { return SetTextAttribute(op.fileType_, v); }},
      {"executable", [](RegisterFileAssociation& op, const char* v) { return SetTextAttribute(op.executable_, v); }},
      {"icon_index", [](RegisterFileAssociation& op, const char* v) { return SetTextAttribute(op.iconIndex_, v); }},
  });
  auto* operation = new RegisterFileAssociation;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

std::string RegisterFileAssociation::ProgramPath() const {
  // The separators stay as the script wrote them.
  return InstallerState::Instance().GetTargetPath() + executable_;
}

std::string RegisterFileAssociation::ProgramName(std::string_view program) {
  const size_t cut = program.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? program : program.substr(cut + 1));
}

InstallerStatus RegisterFileAssociation::Validate() {
  if (!IsExtension(extension_))
    return LocalizedError(
        "File extension \"%s\" is not valid. {ContactTechSupport} (RegisterFileAssociation::Validate)", extension_);
  if (fileType_.empty() || fileType_.find_first_of("\\/\"") != std::string::npos)
    return LocalizedError("File type \"%s\" is not valid. {ContactTechSupport} (RegisterFileAssociation::Validate)",
                          fileType_);
  if (!IsIconIndex(iconIndex_))
    return LocalizedError("Icon index \"%s\" is not a number. {ContactTechSupport} (RegisterFileAssociation::Validate)",
                          iconIndex_);
  if (executable_.empty() || executable_.find('"') != std::string::npos)
    return LocalizedError("Program \"%s\" is not valid. {ContactTechSupport} (RegisterFileAssociation::Validate)",
                          executable_);
  std::string confined;
  InstallerStatus inside = ConflictManager::Confine(InstallerState::Instance().GetTargetPath(), executable_, confined);
  if (inside.IsError()) return inside;
  return InstallerStatus::Success();
}

InstallerStatus RegisterFileAssociation::Execute() {
  // Recorded here so the uninstall data written at the end of Execute lists
  // it; the keys follow in Postflight.
  InstallerState::Instance().AddUninstallRecord("<remove_file_association extension=\"" + XmlEscape(extension_) +
                                                "\" file_type=\"" + XmlEscape(fileType_) + "\" executable=\"" +
                                                XmlEscape(ProgramName(ProgramPath())) + "\" />");
  return InstallerStatus::Success();
}

InstallerStatus RegisterFileAssociation::Postflight() {
  const std::string program = ProgramPath();
  const std::string command = "\"" + program + "\" \"%1\"";
  WriteClassesRootDefault(extension_, fileType_);
  WriteClassesRootDefault(fileType_ + "\\shell\\open\\command", command);
  WriteClassesRootDefault(fileType_ + "\\DefaultIcon", "\"" + program + "\"," + iconIndex_);
  WriteClassesRootDefault("Applications\\" + ProgramName(program) + "\\shell\\open\\command", command);
  Platform::Shell::NotifyChange(Platform::Shell::kNoticeAssociationsChanged, 0);
  return InstallerStatus::Success();
}
