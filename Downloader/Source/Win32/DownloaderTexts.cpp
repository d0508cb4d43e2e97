/*
 * Turns the built-in rows into one map per language, converting each text from UTF-8 to the ANSI
 * code page once, and answers lookups from the selected map. A single shared object holds them all
 * and is built during static initialization. Selecting a language only changes an index, so
 * nothing is rebuilt. The rows, the language list and the maps must keep the same order.
 */
#include "Win32/DownloaderTexts.h"

#include <cstring>

#include "Corvane/Sys/Module.h"
#include "Corvane/Sys/String.h"
#include "Platform/Locale/Locale.h"

extern const char kDownloaderTextRows[];
extern const size_t kDownloaderTextRowsSize;

const char* const kDownloaderLanguages[kDownloaderLanguageCount] = {"enUS", "csCZ", "deDE", "enGB", "esES",
                                                                    "esMX", "frFR", "itIT", "jaJP", "koKR",
                                                                    "plPL", "ptBR", "ruRU", "zhCN", "zhTW"};

namespace {

constexpr const char* kModule = "Corvane::Using::GlobalUse";

// An unknown code gives index 0, so enUS has to stay first in the list.
size_t LanguageIndex(const char* code) {
  for (size_t i = 0; i < kDownloaderLanguageCount; ++i)
    if (std::strcmp(kDownloaderLanguages[i], code) == 0) return i;
  return 0;
}

// Decodes one UTF-8 sequence; malformed bytes give U+FFFD, one byte each.
char32_t NextCodePoint(std::string_view text, size_t* pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(*pos);
  // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte
  // matches no pattern and gives 0.
  size_t length = first < 0x80 ? 1 : (first >> 5) == 6 ? 2 : (first >> 4) == 14 ? 3 : (first >> 3) == 30 ? 4 : 0;
  if (length == 0 || *pos + length > text.size()) {
    ++*pos;
    return 0xFFFD;
  }
  // Strips the length bits from the lead byte: for 0xC3 0xA9, 0xC3 & 0x1F is 3, and (3 << 6) |
  // 0x29 gives 0xE9.
  char32_t value = length == 1 ? first : first & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(*pos + i) & 0xC0) != 0x80) {
      // Steps over the lead byte only, so the byte that broke the sequence is decoded afresh and a
      // plain letter there survives.
      ++*pos;
      return 0xFFFD;
    }
    value = (value << 6) | (byte(*pos + i) & 0x3F);
  }
  *pos += length;
  return value;
}

// Texts are built before the program's entry: the table must exist by then.
[[maybe_unused]] const bool g_built = (DownloaderTexts::Instance(), true);

}  // namespace

std::string DownloaderAnsiText(std::string_view utf8) {
  std::string out;
  size_t pos = 0;
  while (pos < utf8.size()) {
    const char32_t cp = NextCodePoint(utf8, &pos);
    // The conversion takes one UTF-16 unit, so code points from 0x10000 up go straight to "?". Its
    // result 0 means no equivalent, which is why a real zero is handled apart.
    const uint8_t ansi = cp < 0x10000 ? Corvane::String::UnitToAnsi(static_cast<char16_t>(cp)) : 0;
    out += cp == 0 ? '\0' : ansi ? static_cast<char>(ansi) : '?';
  }
  return out;
}

// Compares the whole identifier, not just its primary language: 1034, another Spanish one, gets
// enUS rather than esES.
const char* DownloaderTexts::LanguageCodeOf(uint16_t langId) {
  switch (langId) {
    case 1042:
      return "koKR";
    case 2057:
      return "enGB";
    case 3082:
      return "esES";
    case 2058:
      return "esMX";
    case 1036:
      return "frFR";
    case 1031:
      return "deDE";
    case 2052:
      return "zhCN";
    case 1028:
      return "zhTW";
    case 1049:
      return "ruRU";
    case 1029:
      return "csCZ";
    case 1040:
      return "itIT";
    case 1041:
      return "jaJP";
    case 1045:
      return "plPL";
    case 1046:
      return "ptBR";
    default:
      return "enUS";
  }
}

DownloaderTexts& DownloaderTexts::Instance() {
  static DownloaderTexts texts;
  return texts;
}

DownloaderTexts::DownloaderTexts() {
  Corvane::Using::Acquire(kModule);
  SelectLanguage();
  const char* row = kDownloaderTextRows;
  const char* const end = kDownloaderTextRows + kDownloaderTextRowsSize;
  // Each row is a key followed by one text per language, all zero-terminated; an empty key ends
  // the table. A row short of a text would shift every later one, since the next key would be read
  // as a text.
  while (row < end && *row != '\0') {
    const std::string key = row;
    row += key.size() + 1;
    keys_.push_back(key);
    for (size_t language = 0; language < kDownloaderLanguageCount && row < end; ++language) {
      const std::string text = row;
      row += text.size() + 1;
      maps_[language][key] = DownloaderAnsiText(text);
    }
  }
}

DownloaderTexts::~DownloaderTexts() {
  for (auto& map : maps_) map.clear();
  Corvane::Using::Release(kModule);
}

void DownloaderTexts::SelectLanguage() {
  code_ = LanguageCodeOf(Platform::Locale::GetUserDefaultLangID());
  selected_ = LanguageIndex(code_.c_str());
}

std::string DownloaderTexts::Lookup(std::string_view key) const {
  const auto& map = maps_[selected_];
  auto it = map.find(key);
  // Only an absent key gives the braces; a key whose text is empty returns the empty text.
  if (it == map.end()) return "{" + std::string(key) + "}";
  return it->second;
}

std::string DownloaderTexts::TextIn(size_t language, std::string_view key) const {
  if (language >= kDownloaderLanguageCount) return {};
  auto it = maps_[language].find(key);
  return it == maps_[language].end() ? std::string() : it->second;
}

std::string GetDownloaderText(std::string_view key) { return DownloaderTexts::Instance().Lookup(key); }
