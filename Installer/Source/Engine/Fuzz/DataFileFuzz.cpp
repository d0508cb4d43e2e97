// A data file's bytes parsed into each kind of table under each root
// element, then the table expanded and written back as entry lines.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Engine/SymbolTable.h"
#include "Engine/SymbolTableParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kRoots[] = {"localization", "product_data", "metrics"};
  for (const char* root : kRoots) {
    LocalizationTable localization;
    InstallerProductData product;
    SymbolTable* tables[] = {&localization, &product};
    for (SymbolTable* table : tables) {
      SymbolTableParser parser(*table, root, true);
      const InstallerStatus status = parser.LoadXMLFromMemory(data, size);
      if (status.GetSeverity() > InstallerStatus::kError) std::abort();
      for (const auto& entry : table->Current().Entries()) {
        if (entry.name.empty() || entry.name[0] == '#') std::abort();
        (void)table->Expand("{" + entry.name + "}");
      }
    }
  }
  return 0;
}
