#pragma once
// The user's default language identifier (primary language in the low 10
// bits, sub-language in the high 6), as the system's language and locale
// codes are derived from it. On this platform it comes from the process
// locale: the first of LC_ALL, LC_MESSAGES and LANG that is set and not
// empty, such as "de_DE.UTF-8" (0x0407). A locale the table does not know,
// "C", "POSIX" or none at all give US English (0x0409). Tests fix the
// answer with ScopedUserLanguage.

#include <cstdint>
#include <string_view>

namespace Platform::Locale {

constexpr uint16_t kLangEnglishUS = 0x0409;

uint16_t GetUserDefaultLangID();

// The identifier of a locale name ("de_DE", "pt_BR.UTF-8", "fr", "de_AT@euro").
uint16_t LangIdFromLocaleName(std::string_view name);

// GetUserDefaultLangID answers this for the guard's life (guards nest).
class ScopedUserLanguage {
 public:
  explicit ScopedUserLanguage(uint16_t langId);
  ~ScopedUserLanguage();
  ScopedUserLanguage(const ScopedUserLanguage&) = delete;
  ScopedUserLanguage& operator=(const ScopedUserLanguage&) = delete;

 private:
  int32_t previous_;
};

}  // namespace Platform::Locale
