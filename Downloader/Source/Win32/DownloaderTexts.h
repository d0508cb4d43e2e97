#pragma once
// The downloader's own translated texts, apart from the installer's symbol
// tables: 232 keys with a text in each of 15 languages, one language chosen
// for the whole process from the user's default language. Texts are kept
// in the system's ANSI code page (characters it cannot hold become "?").
//
//   std::string name = GetDownloaderText("HTTPDirectDownload");

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t kDownloaderLanguageCount = 15;
// The languages in the order of the built-in rows.
extern const char* const kDownloaderLanguages[kDownloaderLanguageCount];

class DownloaderTexts {
 public:
  static DownloaderTexts& Instance();

  // The key's text in the selected language; "{key}" when it has none.
  std::string Lookup(std::string_view key) const;
  // Chooses the language by the user's default language identifier (exact
  // values only; any other gives enUS).
  void SelectLanguage();
  const std::string& LanguageCode() const { return code_; }

  // The keys in the order of the built-in rows.
  const std::vector<std::string>& Keys() const { return keys_; }
  // One language's text of a key ("" when absent), for checks over the table.
  std::string TextIn(size_t language, std::string_view key) const;

  // The four-character code of a language identifier.
  static const char* LanguageCodeOf(uint16_t langId);

 private:
  DownloaderTexts();
  ~DownloaderTexts();

  std::map<std::string, std::string, std::less<>> maps_[kDownloaderLanguageCount];
  size_t selected_ = 0;
  std::string code_ = "enUS";
  std::vector<std::string> keys_;
};

std::string GetDownloaderText(std::string_view key);

// UTF-8 to the ANSI code page, "?" for what it cannot hold.
std::string DownloaderAnsiText(std::string_view utf8);
