#pragma once
// The symbol-table data files: one root element whose text is a table block
// of "name value" lines (SymbolTable::ReadTable).
//
//   file                    root element     table
//   "Localization.xml"      "localization"   InstallerLocalization
//   "ProductVariant.xml"    "product_data"   InstallerProductData
//   "ProductData.xml"       "product_data"   InstallerProductData
//   "PageLocalization.xml"  "localization"   PageLocalization
//   "PageVisuals.xml"       "metrics"        PageVisuals
//
//   SymbolTableParser parser(InstallerLocalization::Instance(), "localization", true);
//   InstallerStatus status = parser.LoadInstallerXML(archive, "Localization.xml", 0);
//
// Any other element is an ERROR, but its text still goes into the block;
// attributes are ignored.

#include <string>
#include <string_view>

#include "Engine/SymbolTable.h"
#include "Engine/XMLParser.h"

// Collects the text of one element and reads it into a table as a block.
class SymbolTableBlockParser {
 public:
  static constexpr size_t kReserve = 4096;

  explicit SymbolTableBlockParser(SymbolTable* table = nullptr);

  void SetTable(SymbolTable* table) { table_ = table; }
  SymbolTable* GetTable() const { return table_; }

  void BeginBlock() { inside_ = true; }
  bool IsInside() const { return inside_; }
  // Appends only while inside a block.
  void Append(const char* text, size_t length);
  // Reads the collected text into the table, empties the buffer and leaves
  // the block; ReadTable's status.
  InstallerStatus EndBlock();

 private:
  SymbolTable* table_;
  bool inside_ = false;
  std::string buffer_;
};

class SymbolTableParser : public XMLParser, public SymbolTableBlockParser {
 public:
  // replace: the table is cleared when the load begins.
  SymbolTableParser(SymbolTable& table, std::string_view rootElement, bool replace);

  InstallerStatus Begin() override;
  InstallerStatus StartElement(const XML_Char* name, const XML_Char** attributes) override;
  InstallerStatus CharacterData(const XML_Char* text, int length) override;
  InstallerStatus EndElement(const XML_Char* name) override;
  InstallerStatus End() override;

 private:
  SymbolTable& target_;
  std::string root_;
  bool replace_;
};
