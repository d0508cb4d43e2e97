/*
 * Gathers the text of the root element in a buffer and hands it to the symbol table in one piece
 * when that element ends. Expat may split a line over several CharacterData calls, so no line is
 * read before EndBlock.
 */
#include "Engine/SymbolTableParser.h"

#include "Engine/LineTools.h"
#include "Engine/StringPrintf.h"

SymbolTableBlockParser::SymbolTableBlockParser(SymbolTable* table) : table_(table) { buffer_.reserve(kReserve); }

void SymbolTableBlockParser::Append(const char* text, size_t length) {
  // Text outside a block, such as line breaks around the root, is dropped.
  if (inside_ && text && length) buffer_.append(text, length);
}

InstallerStatus SymbolTableBlockParser::EndBlock() {
  InstallerStatus status;
  if (table_) {
    LineReader reader;
    reader.Attach(buffer_.data(), buffer_.size());
    status = table_->ReadTable(reader);
  }
  // Done even when ReadTable fails, so the next block starts empty.
  buffer_.clear();
  inside_ = false;
  return status;
}

SymbolTableParser::SymbolTableParser(SymbolTable& table, std::string_view rootElement, bool replace)
    : SymbolTableBlockParser(&table), target_(table), root_(rootElement), replace_(replace) {}

InstallerStatus SymbolTableParser::Begin() {
  // Happens before any text is parsed: a load that fails later leaves the table without its old
  // entries.
  if (replace_) target_.Clear();
  SetTable(&target_);
  return InstallerStatus::Success();
}

InstallerStatus SymbolTableParser::StartElement(const XML_Char* name, const XML_Char**) {
  if (root_ == name) {
    BeginBlock();
    return InstallerStatus::Success();
  }
  return InstallerStatus::Error(StringPrintf("Unknown element \"%s\"! (SymbolTableParser::StartElement)", name));
}

InstallerStatus SymbolTableParser::CharacterData(const XML_Char* text, int length) {
  if (length > 0) Append(text, static_cast<size_t>(length));
  return InstallerStatus::Success();
}

InstallerStatus SymbolTableParser::EndElement(const XML_Char* name) {
  if (root_ == name) return EndBlock();
  return InstallerStatus::Error(StringPrintf("Unknown element \"%s\"! (SymbolTableParser::EndElement)", name));
}

InstallerStatus SymbolTableParser::End() { return InstallerStatus::Success(); }
