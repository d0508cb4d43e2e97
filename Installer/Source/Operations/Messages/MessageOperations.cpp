/*
 * Builds the reporting operations from their script attributes. Symbols in a message are expanded
 * while the element is parsed, so the text reflects their values at that moment and not at
 * Validate or Execute. The three Message classes share one creation path and differ in the
 * severity their SetMessage stores.
 */
#include "Messages/MessageOperations.h"

#include "Engine/AttributeParser.h"
#include "Engine/SymbolTable.h"
#include "Engine/UiServices.h"

// The parser is built on the first call and serves all three classes; its handler reaches the
// right severity through the virtual SetMessage. The object goes to the caller before parsing, so
// a failed parse still leaves it reachable through out.
InstallerStatus Message::CreateInto(Message* operation, FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<Message> kParser({
      {"message", [](Message& op, const char* value) { return op.SetMessage(value); }},
  });
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus Flunk::Create(FileOperation*& out, const XML_Char** attributes) {
  return CreateInto(new Flunk, out, attributes);
}

InstallerStatus Flunk::SetMessage(const char* value) {
  // The error is stored for Validate to return; the Success below only says that the attribute was
  // accepted.
  message_ = InstallerStatus::Error(Symbols::Instance().Expand(value));
  return InstallerStatus::Success();
}

InstallerStatus Warn::Create(FileOperation*& out, const XML_Char** attributes) {
  return CreateInto(new Warn, out, attributes);
}

InstallerStatus Warn::SetMessage(const char* value) {
  message_ = InstallerStatus::Warning(Symbols::Instance().Expand(value));
  return InstallerStatus::Success();
}

namespace Installer {

InstallerStatus Log::Create(FileOperation*& out, const XML_Char** attributes) {
  return CreateInto(new Log, out, attributes);
}

InstallerStatus Log::SetMessage(const char* value) {
  message_ = InstallerStatus::Message(Symbols::Instance().Expand(value));
  return InstallerStatus::Success();
}

}  // namespace Installer

InstallerStatus ProgressMessage::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<ProgressMessage> kParser({
      {"message", [](ProgressMessage& op, const char* value) { return SetTextAttribute(op.text_, value); }},
  });
  auto* operation = new ProgressMessage;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus ProgressMessage::Execute() {
  // An empty format: the text is shown as it stands, never read as one.
  GetUiServices().SetStatusText(text_, "", 1);
  return InstallerStatus::Success();
}
