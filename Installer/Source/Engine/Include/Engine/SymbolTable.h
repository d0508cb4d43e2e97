#pragma once
// Symbol tables: names mapped to texts, and the expansion of every "{Name}"
// in a text through one table. Each table class differs only in what it
// yields for a name it does not hold.
//
// A table keeps the current values and, apart, the values loaded from data
// files, so the symbols an install script makes can be dropped again
// (RestoreLoaded). Tables carry no lock: writers must not run while another
// thread expands through the same table.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Sys/Module.h"
#include "Engine/FnvHashMap.h"
#include "Engine/InstallerStatus.h"

class LineReader;
class LineWriter;

using SymbolMap = FnvHashMap<std::string>;

class SymbolTable : public Corvane::Using::ScopedUse {
 public:
  SymbolTable();
  virtual ~SymbolTable();
  SymbolTable(const SymbolTable&) = delete;
  SymbolTable& operator=(const SymbolTable&) = delete;

  // What stands for a name the current map does not hold: the reference
  // unchanged.
  virtual std::string DefaultValue(std::string_view name) const;

  bool IsDefined(std::string_view name) const { return current_.Find(name) != nullptr; }
  // The current value, or null when the name is not defined.
  const std::string* Lookup(std::string_view name) const { return current_.Find(name); }

  // One left-to-right pass: every "{Name}" becomes the current value of Name
  // or DefaultValue(Name). An inserted value is never scanned again, so
  // braces inside values stay as they are; an unmatched "{" and everything
  // after it stays too.
  std::string Expand(std::string_view text) const;

  // Current map only (symbols of the script, run-time values).
  void Set(std::string_view name, std::string_view value);
  // Current and loaded maps (values read from data files, fixed values).
  void SetLoaded(std::string_view name, std::string_view value);
  // The current map becomes a copy of the loaded one.
  void RestoreLoaded();
  // Empties both maps.
  void Clear();

  // Reads "name value" lines of a data file's table block: the value is the
  // rest of the line after the blanks behind the name (trailing blanks
  // kept); lines with no name or a name starting with "#" are skipped; a
  // name read twice keeps its first value and gives a WARNING that quotes it.
  InstallerStatus ReadTable(LineReader& reader);
  // One "name value" line per current entry, both escaped for XML, the
  // name padded to 49 columns.
  InstallerStatus WriteEntries(LineWriter& writer) const;
  // The line WriteEntries writes for one entry (without the line end).
  static std::string FormatEntryLine(std::string_view name, std::string_view value);

  const SymbolMap& Current() const { return current_; }
  const SymbolMap& Loaded() const { return loaded_; }

 private:
  SymbolMap current_;
  SymbolMap loaded_;
};

// Localized texts: an unknown name shows as "<Name>".
class LocalizationTable : public SymbolTable {
 public:
  std::string DefaultValue(std::string_view name) const override;
};

// "Localization.xml": the table behind LocalizedText.
class InstallerLocalization : public LocalizationTable {
 public:
  static InstallerLocalization& Instance();
};

// "PageLocalization.xml": texts of the web pages.
class PageLocalization : public LocalizationTable {
 public:
  static PageLocalization& Instance();
};

// "PageVisuals.xml": page metrics.
class PageVisuals : public LocalizationTable {
 public:
  static PageVisuals& Instance();
};

// "ProductVariant.xml" and "ProductData.xml": an unknown name is empty, but
// "DisplayProductName" always names the updater.
class InstallerProductData : public SymbolTable {
 public:
  std::string DefaultValue(std::string_view name) const override;
  static InstallerProductData& Instance();
};

// Product definitions: ProductCode, LocCode, patchLocale.
class InstallerProductDefs : public SymbolTable {
 public:
  static InstallerProductDefs& Instance();
};

// The install script's symbols.
class Symbols : public SymbolTable {
 public:
  static Symbols& Instance();
};

// The web dialog's description, with one UTF-8 and one UTF-16 text besides
// the table.
class WebDialog : public SymbolTable {
 public:
  static WebDialog& Instance();

  const std::string& GetText() const { return text_; }
  void SetText(std::string text) { text_ = std::move(text); }
  const std::u16string& GetWideText() const { return wideText_; }
  void SetWideText(std::u16string text) { wideText_ = std::move(text); }

 private:
  std::string text_;
  std::u16string wideText_;
};

// The product's title: "{OverrideTitle}" of the product data when defined,
// else "{DisplayProductName}".
std::string GetProductTitle();
