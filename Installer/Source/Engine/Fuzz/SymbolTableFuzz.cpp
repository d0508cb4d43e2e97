// A data file's table block read into each kind of table, then expanded and
// written back as entry lines.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Engine/LineTools.h"
#include "Engine/SymbolTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SymbolTable base;
  LocalizationTable localization;
  InstallerProductData product;
  SymbolTable* tables[] = {&base, &localization, &product};
  for (SymbolTable* table : tables) {
    LineReader reader;
    reader.Attach(data, size);
    const InstallerStatus status = table->ReadTable(reader);
    if (status.GetSeverity() != InstallerStatus::kSuccess && status.GetSeverity() != InstallerStatus::kWarning)
      std::abort();
    // The block's own text, expanded: every reference becomes a value or a
    // default, in one pass.
    const std::string expanded = table->Expand(text);
    (void)expanded;
    for (const auto& entry : table->Current().Entries()) {
      const std::string line = SymbolTable::FormatEntryLine(entry.name, entry.value);
      if (line.size() < entry.name.size() + 1) std::abort();
    }
    table->RestoreLoaded();
  }
  return 0;
}
