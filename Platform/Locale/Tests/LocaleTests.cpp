/*
 * Checks name lookup, the order of the environment variables and the nesting of guards. The
 * environment belongs to the whole process, so the tests that call GetUserDefaultLangID first hold
 * a LocaleVariables, which clears the three variables and restores them at the end of the scope.
 * The lookup test reads no variable and needs none.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "Platform/Locale/Locale.h"

namespace {

using Platform::Locale::GetUserDefaultLangID;
using Platform::Locale::LangIdFromLocaleName;
using Platform::Locale::ScopedUserLanguage;

// Sets or clears the locale variables for a test and puts them back.
class LocaleVariables {
 public:
  LocaleVariables() {
    for (int i = 0; i < 3; ++i) {
      const char* v = getenv(kNames[i]);
      // Copied before unsetenv, which may leave v dangling. A variable that was not set leaves its
      // optional empty, which tells it apart from one set to an empty string.
      if (v) saved_[i] = v;
      unsetenv(kNames[i]);
    }
  }
  ~LocaleVariables() {
    for (int i = 0; i < 3; ++i) {
      if (saved_[i])
        setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
  }
  void Set(const char* name, const char* value) { setenv(name, value, 1); }

 private:
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::optional<std::string> saved_[3];
};

TEST(LocaleTest, NamesToIdentifiers) {
  const struct {
    const char* name;
    uint16_t id;
  } rows[] = {
      {"de_DE", 0x0407},
      {"de_DE.UTF-8", 0x0407},
      {"de_AT@euro", 0x0C07},
      {"de", 0x0407},
      {"de_XX", 0x0407},
      {"en_US.utf8", 0x0409},
      {"en_GB", 0x0809},
      {"pt_BR", 0x0416},
      {"PT-br", 0x0416},
      {"es_MX", 0x080A},
      {"es_ES", 0x0C0A},
      {"zh_TW", 0x0404},
      {"zh_CN.GB2312", 0x0804},
      {"ko_KR", 0x0412},
      {"C", 0x0409},
      {"POSIX", 0x0409},
      {"", 0x0409},
      {"xx_YY", 0x0409},
  };
  for (const auto& row : rows) EXPECT_EQ(LangIdFromLocaleName(row.name), row.id) << row.name;
}

TEST(LocaleTest, VariablesInOrder) {
  LocaleVariables vars;
  EXPECT_EQ(GetUserDefaultLangID(), 0x0409);  // none set
  // From here each variable set outranks those already set, which stay in place, so a wrong order
  // would show as an unchanged answer.
  vars.Set("LANG", "fr_FR.UTF-8");
  EXPECT_EQ(GetUserDefaultLangID(), 0x040C);
  vars.Set("LC_MESSAGES", "it_IT");
  EXPECT_EQ(GetUserDefaultLangID(), 0x0410);
  vars.Set("LC_ALL", "de_DE");
  EXPECT_EQ(GetUserDefaultLangID(), 0x0407);
  vars.Set("LC_ALL", "");  // empty counts as unset
  EXPECT_EQ(GetUserDefaultLangID(), 0x0410);
}

TEST(LocaleTest, ScopedAnswerNests) {
  LocaleVariables vars;
  vars.Set("LANG", "ja_JP");
  {
    ScopedUserLanguage german(0x0407);
    EXPECT_EQ(GetUserDefaultLangID(), 0x0407);
    {
      ScopedUserLanguage brazil(0x0416);
      EXPECT_EQ(GetUserDefaultLangID(), 0x0416);
    }
    // The inner guard must give back the outer answer; clearing the override instead would give
    // 0x0411 from LANG.
    EXPECT_EQ(GetUserDefaultLangID(), 0x0407);
  }
  EXPECT_EQ(GetUserDefaultLangID(), 0x0411);
}

}  // namespace
