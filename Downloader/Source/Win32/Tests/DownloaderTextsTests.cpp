/*
 * Checks the downloader's text table by language index, through TextIn, and through the language
 * the user has chosen. The index tests hold each language's texts against those at index 0, US
 * English, looking for missing texts and differing printf directives. The other tests put a
 * LanguageScope on the stack, which overrides the user's language and makes the shared
 * DownloaderTexts instance choose again, and then read LanguageCode and GetDownloaderText. Because
 * that instance is shared, one scope has to end before the next language is tried.
 */
#include <gtest/gtest.h>

#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Locale/Locale.h"
#include "Win32/DownloaderTexts.h"

namespace {

// The printf directives of a text, in order ("%d", "%s", "%%", ...).
std::vector<std::string> Placeholders(const std::string& text) {
  std::vector<std::string> found;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Runs past flags, width and precision to the conversion letter, so "%5.2f" is kept whole. A
    // space counts as a flag: "50% off" yields "% o".
    size_t end = i + 1;
    while (end < text.size() && std::strchr("-+ #0123456789.", text[end])) ++end;
    // A '%' that ends the text has no conversion and is not recorded.
    if (end < text.size()) found.push_back(text.substr(i, end - i + 1));
    // Resumes after the conversion, so the second '%' of "%%" does not open another directive.
    i = end;
  }
  return found;
}

bool IsAddressKey(const std::string& key) {
  const auto endsWith = [&key](std::string_view end) {
    // The size test comes first because the subtraction would wrap for a key shorter than the
    // ending.
    return key.size() >= end.size() && key.compare(key.size() - end.size(), end.size(), end) == 0;
  };
  return endsWith("URL") || endsWith("Link");
}

// The user's language for a while, chosen again when it ends.
class LanguageScope {
 public:
  explicit LanguageScope(uint16_t id) {
    scope_.emplace(id);
    DownloaderTexts::Instance().SelectLanguage();
  }
  ~LanguageScope() {
    // Dropped by hand: the member would otherwise be destroyed only after this body, and
    // SelectLanguage would still choose under the override.
    scope_.reset();
    DownloaderTexts::Instance().SelectLanguage();
  }

 private:
  std::optional<Platform::Locale::ScopedUserLanguage> scope_;
};

TEST(DownloaderTexts, EveryKeyHasFifteenTextsWithTheSamePlaceholders) {
  const DownloaderTexts& texts = DownloaderTexts::Instance();
  const std::vector<std::string>& keys = texts.Keys();
  // Stops the test on a wrong count, so that keys[120] below stays in range.
  ASSERT_EQ(keys.size(), 232u);
  EXPECT_EQ(keys.front(), "AboutXHours");
  EXPECT_EQ(keys[120], "HTTPDirectDownload");
  EXPECT_EQ(keys.back(), "DNMTitle");
  for (const std::string& key : keys) {
    const std::string us = texts.TextIn(0, key);
    for (size_t language = 0; language < kDownloaderLanguageCount; ++language) {
      const std::string text = texts.TextIn(language, key);
      EXPECT_FALSE(text.empty()) << key << " " << kDownloaderLanguages[language];
      EXPECT_EQ(Placeholders(text), Placeholders(us)) << key << " " << kDownloaderLanguages[language];
    }
    EXPECT_EQ(texts.TextIn(1, key), us) << key;  // csCZ
    if (!IsAddressKey(key)) {
      EXPECT_EQ(texts.TextIn(3, key), us) << key;  // enGB
    }
  }
}

TEST(DownloaderTexts, TellingRowsAsWritten) {
  const std::pair<const char*, const char*> rows[] = {
      {"AboutXHours", "About %d hours"},
      {"LessThan2Minutes", "Less than 2 minutes"},
      {"Bytes", "%s bytes"},
      {"Gigabytes", "%s GB"},
      {"UnitsPerSecond", "%s/s"},
      {"Seconds", "secs"},
      {"Days", "days"},
      {"CompletedInfo", "Completed: %s of %s (%d%%)"},
      {"TransferRateInfo", "Transfer Rate: %s down, %s up"},
      {"EstimatedTimeInfo", "Estimated Time Remaining: %s"},
      {"Waiting", "Waiting..."},
      {"IOError", "IOError#"},
      {"IOError2", "An I/O error has occurred. (%d)"},
      {"NoError", "No error!?!?"},
      {"HTTPDirectDownload", "HTTP Direct Download"},
      {"Title", "Corvane Downloader"},
      {"UpdaterTitle", "Corvane Updater"},
      {"BackgroundTitle", "Corvane Background Downloader"},
      {"DNMTitle", "World of Dunmoore"},
  };
  for (const auto& [key, text] : rows) EXPECT_EQ(DownloaderTexts::Instance().TextIn(0, key), text) << key;
  EXPECT_NE(DownloaderTexts::Instance().TextIn(0, "FirewallMessage").find("ports 3724 and 6881-6999"),
            std::string::npos);
}

TEST(DownloaderTexts, LanguageComesFromTheExactIdentifier) {
  {
    // 3079 (0x0C07) shares its primary language, 0x07, with 1031 (0x0407), yet must give enUS and
    // not deDE: the whole identifier counts.
    LanguageScope austria(3079);
    EXPECT_EQ(DownloaderTexts::Instance().LanguageCode(), "enUS");
    EXPECT_EQ(GetDownloaderText("HTTPDirectDownload"), "HTTP Direct Download");
  }
  {
    LanguageScope german(1031);
    EXPECT_EQ(DownloaderTexts::Instance().LanguageCode(), "deDE");
    // The expected text for Close below is split after \xDF because a hex escape takes in every
    // hex digit that follows, and the "e" of "en" is one.
    EXPECT_EQ(GetDownloaderText("HTTPDirectDownload"), "HTTP-Direktdownload");
    // Held in the ANSI code page: "ß" is one byte there.
    EXPECT_EQ(GetDownloaderText("Close"),
              "&Schlie\xDF"
              "en");
    // An unknown key comes back in braces instead of as an empty text.
    EXPECT_EQ(GetDownloaderText("Foo"), "{Foo}");
  }
  {
    LanguageScope czech(1029);
    for (const std::string& key : DownloaderTexts::Instance().Keys())
      EXPECT_EQ(GetDownloaderText(key), DownloaderTexts::Instance().TextIn(0, key)) << key;
  }
  {
    // Japanese does not fit the ANSI code page: replacement characters.
    LanguageScope japanese(1041);
    EXPECT_EQ(GetDownloaderText("Error"), "???");
  }
  const std::pair<uint16_t, const char*> table[] = {
      {1042, "koKR"}, {2057, "enGB"}, {3082, "esES"}, {2058, "esMX"}, {1036, "frFR"}, {1031, "deDE"},
      {2052, "zhCN"}, {1028, "zhTW"}, {1049, "ruRU"}, {1029, "csCZ"}, {1040, "itIT"}, {1041, "jaJP"},
      {1045, "plPL"}, {1046, "ptBR"}, {1033, "enUS"}, {0, "enUS"},
  };
  // Compares the characters; EXPECT_EQ on two C strings would compare their pointers.
  for (const auto& [id, code] : table) EXPECT_STREQ(DownloaderTexts::LanguageCodeOf(id), code) << id;
}

}  // namespace
