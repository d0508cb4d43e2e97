/*
 * Stores named texts and replaces each {name} in a text by its value. A table keeps two maps, the
 * values in use and the values as loaded, so RestoreLoaded can undo later Set calls. ReadTable
 * fills both maps, while WriteEntries writes only the values in use. Some table classes bring
 * their own DefaultValue for names without an entry.
 */
#include "Engine/SymbolTable.h"

#include <cstring>

#include "Engine/LineTools.h"
#include "Engine/StringPrintf.h"
#include "Engine/TextUtil.h"

namespace {

constexpr const char* kModuleName = "SymbolTable";
constexpr size_t kEntryNameColumns = 49;

}  // namespace

// --- SymbolTable -------------------------------------------------------------

SymbolTable::SymbolTable() : ScopedUse(kModuleName) { Corvane::Using::AddDependency(kModuleName, "Corvane::Memory"); }

SymbolTable::~SymbolTable() = default;

std::string SymbolTable::DefaultValue(std::string_view name) const {
  std::string text;
  text.reserve(name.size() + 2);
  text.push_back('{');
  text.append(name);
  text.push_back('}');
  return text;
}

std::string SymbolTable::Expand(std::string_view text) const {
  std::string result;
  size_t open = text.find('{');
  if (open == std::string_view::npos) return std::string(text);
  result.reserve(text.size() + 64);
  size_t done = 0;  // text before this is in the result
  while (open != std::string_view::npos) {
    const size_t close = text.find('}', open + 1);
    // An opening brace without a closing one ends the search, and the rest is copied as it stands.
    if (close == std::string_view::npos) break;
    result.append(text.data() + done, open - done);
    const std::string_view name = text.substr(open + 1, close - open - 1);
    if (const std::string* value = current_.Find(name))
      result.append(*value);
    else
      result.append(DefaultValue(name));
    // For "Hi {name}!" open is 3, close is 8 and copying resumes at 9. An inserted value is not
    // scanned again, so braces inside it stay as they are.
    done = close + 1;
    open = text.find('{', done);
  }
  result.append(text.data() + done, text.size() - done);
  return result;
}

void SymbolTable::Set(std::string_view name, std::string_view value) {
  current_.Insert(name, std::string(value), true);
}

void SymbolTable::SetLoaded(std::string_view name, std::string_view value) {
  current_.Insert(name, std::string(value), true);
  loaded_.Insert(name, std::string(value), true);
}

// The whole map is replaced, so names that were only Set disappear too.
void SymbolTable::RestoreLoaded() { current_ = loaded_; }

void SymbolTable::Clear() {
  current_.Clear();
  loaded_.Clear();
}

InstallerStatus SymbolTable::ReadTable(LineReader& reader) {
  InstallerStatus result;
  while (!reader.AtEnd()) {
    reader.SkipBlanks();
    const std::string name = reader.ReadToken();
    const std::string value = reader.ReadLine();
    // The rest of the line has been read by now, so skipping an empty name or a # line cannot
    // stall the loop.
    if (name.empty() || name[0] == '#') continue;
    // The first value wins; a repeated name adds a warning and reading goes on.
    if (IsDefined(name)) {
      result.Merge(InstallerStatus::Warning(StringPrintf(
          "A symbol table contains multiple entries with the key \"%1$s\". (SymbolTable::ReadTable)", name)));
      continue;
    }
    SetLoaded(name, value);
  }
  return result;
}

std::string SymbolTable::FormatEntryLine(std::string_view name, std::string_view value) {
  // Built directly rather than through the formatter: a value longer than a
  // formatted text must reach the file whole, not cut inside an entity.
  std::string line = XmlEscape(name);
  // A 10-character name gets 39 blanks plus the separator. Names of 49 or more keep just the
  // separator, and lengths count after escaping.
  if (line.size() < kEntryNameColumns) line.append(kEntryNameColumns - line.size(), ' ');
  line.push_back(' ');
  line.append(XmlEscape(value));
  return line;
}

InstallerStatus SymbolTable::WriteEntries(LineWriter& writer) const {
  InstallerStatus result;
  for (const SymbolMap::Entry& e : current_.Entries()) result.Merge(writer.WriteLine(FormatEntryLine(e.name, e.value)));
  return result;
}

// --- table classes -----------------------------------------------------------

std::string LocalizationTable::DefaultValue(std::string_view name) const {
  std::string text;
  text.reserve(name.size() + 2);
  text.push_back('<');
  text.append(name);
  text.push_back('>');
  return text;
}

std::string InstallerProductData::DefaultValue(std::string_view name) const {
  // Other unknown names expand to nothing, so no placeholder shows up in product texts.
  return name == "DisplayProductName" ? std::string("Corvane Updater") : std::string();
}

InstallerLocalization& InstallerLocalization::Instance() {
  // Built on first use, which makes it usable from other static initializers.
  static InstallerLocalization table;
  return table;
}

PageLocalization& PageLocalization::Instance() {
  static PageLocalization table;
  return table;
}

PageVisuals& PageVisuals::Instance() {
  static PageVisuals table;
  return table;
}

InstallerProductData& InstallerProductData::Instance() {
  static InstallerProductData table;
  return table;
}

InstallerProductDefs& InstallerProductDefs::Instance() {
  static InstallerProductDefs table;
  return table;
}

Symbols& Symbols::Instance() {
  static Symbols table;
  return table;
}

WebDialog& WebDialog::Instance() {
  static WebDialog table;
  return table;
}

std::string GetProductTitle() {
  const InstallerProductData& data = InstallerProductData::Instance();
  // The override wins when defined; otherwise the default above still gives a title when no
  // product name was loaded.
  return data.Expand(data.IsDefined("OverrideTitle") ? "{OverrideTitle}" : "{DisplayProductName}");
}
