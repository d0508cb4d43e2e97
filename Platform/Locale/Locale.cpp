/*
 * Turns a locale name into a language identifier and decides which identifier the process answers
 * with. GetUserDefaultLangID takes the override if one is set; otherwise it reads the environment
 * afresh on each call and passes the name to LangIdFromLocaleName, which searches kTable.
 * ScopedUserLanguage swaps the override, the only state that changes here, so nested guards must
 * end in reverse order.
 */
#include "Platform/Locale/Locale.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace Platform::Locale {
namespace {

// -1: no test answer.
std::atomic<int32_t> g_override{-1};

struct Territory {
  const char* language;
  const char* territory;  // null: the language without a known territory
  uint16_t id;
};

// Language and territory to identifier; the first row of a language is its
// answer for an unknown or missing territory.
constexpr Territory kTable[] = {
    {"en", "US", 0x0409}, {"en", "GB", 0x0809}, {"en", "AU", 0x0C09}, {"en", "CA", 0x1009}, {"en", "NZ", 0x1409},
    {"en", "IE", 0x1809}, {"de", "DE", 0x0407}, {"de", "CH", 0x0807}, {"de", "AT", 0x0C07}, {"fr", "FR", 0x040C},
    {"fr", "BE", 0x080C}, {"fr", "CA", 0x0C0C}, {"fr", "CH", 0x100C}, {"es", "ES", 0x0C0A}, {"es", "MX", 0x080A},
    {"it", "IT", 0x0410}, {"it", "CH", 0x0810}, {"ja", "JP", 0x0411}, {"ko", "KR", 0x0412}, {"zh", "TW", 0x0404},
    {"zh", "CN", 0x0804}, {"zh", "HK", 0x0C04}, {"zh", "SG", 0x1004}, {"ru", "RU", 0x0419}, {"pl", "PL", 0x0415},
    {"pt", "BR", 0x0416}, {"pt", "PT", 0x0816}, {"nl", "NL", 0x0413}, {"sv", "SE", 0x041D}, {"da", "DK", 0x0406},
    {"fi", "FI", 0x040B}, {"nb", "NO", 0x0414}, {"cs", "CZ", 0x0405}, {"hu", "HU", 0x040E}, {"tr", "TR", 0x041F},
    {"el", "GR", 0x0408},
};

// Changes ASCII letters only, so the result does not depend on the C locale as tolower's would.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The result points into the environment, so use it before that variable is set or unset again.
const char* FirstSetVariable() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return nullptr;
}

}  // namespace

uint16_t LangIdFromLocaleName(std::string_view name) {
  // Drop ".codeset" and "@modifier".
  const size_t end = name.find_first_of(".@");
  if (end != std::string_view::npos) name = name.substr(0, end);
  const size_t cut = name.find_first_of("_-");
  // Without a separator cut is npos, and substr then takes the whole name.
  const std::string language = Lower(name.substr(0, cut));
  const std::string territory = cut == std::string_view::npos ? std::string() : Upper(name.substr(cut + 1));
  const Territory* first = nullptr;
  for (const Territory& row : kTable) {
    if (language != row.language) continue;
    // Kept while the search goes on for the territory: "de_XX" matches no territory and ends with
    // the DE row, 0x0407.
    if (!first) first = &row;
    if (territory == row.territory) return row.id;
  }
  return first ? first->id : kLangEnglishUS;
}

uint16_t GetUserDefaultLangID() {
  const int32_t fixed = g_override.load();
  // Every 16-bit identifier is non-negative in an int32_t, so -1 cannot collide with one, and even
  // 0 can be fixed as an answer.
  if (fixed >= 0) return static_cast<uint16_t>(fixed);
  const char* locale = FirstSetVariable();
  return locale ? LangIdFromLocaleName(locale) : kLangEnglishUS;
}

ScopedUserLanguage::ScopedUserLanguage(uint16_t langId) : previous_(g_override.exchange(langId)) {}
ScopedUserLanguage::~ScopedUserLanguage() { g_override.store(previous_); }

}  // namespace Platform::Locale
