#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Engine/LocalizedText.h"

namespace {

class LocalizedTextTest : public testing::Test {
 protected:
  void SetUp() override { InstallerLocalization::Instance().Clear(); }
  void TearDown() override { InstallerLocalization::Instance().Clear(); }
  static void Define(const char* name, std::string value) { InstallerLocalization::Instance().SetLoaded(name, value); }
};

// Translators' values fed to a call that passes (path text, error number 5).
// None of them may read what the call did not pass.
TEST_F(LocalizedTextTest, HostileLocalizationValues) {
  struct Row {
    const char* value;
    const char* expected;
  };
  const Row rows[] = {
      {"Could not open %s (error %d).", "Could not open C:\\a.txt (error 5)."},
      {"Fehler %2$d beim \xC3\x96"
       "ffnen von %1$s",
       "Fehler 5 beim \xC3\x96"
       "ffnen von C:\\a.txt"},
      {"%d %s", "%d %s"},               // wrong kinds: written out, nothing read
      {"%s %s %s", "C:\\a.txt %s %s"},  // the second wants a text, the third is missing
      {"%n%s", "%n%s"},                 // %n never writes; it still takes its place
      {"%s%n", "C:\\a.txt%n"},
      {"%1$s %9$s", "C:\\a.txt %9$s"},  // no ninth argument
      {"%0$s", "%0$s"},
      {"%*d|%s", "%*d|%s"},  // the star and %d take both places: %s has none
      {"%.*s", "%.*s"},
      {"%1$*2$d", "%1$*2$d"},
      {"%2$s", "%2$s"},  // the number is no text
      {"%1$s and again %1$s", "C:\\a.txt and again C:\\a.txt"},
      {"100%% of %s", "100% of C:\\a.txt"},
      {"%q %y %", "%q %y %"},
      {"%lld %hd", "%lld 5"},  // length modifiers do not change what is read
      {"%1$-12s|%2$05d|%2$x|%2$#o|%2$+d", "C:\\a.txt    |00005|5|05|+5"},
      {"%1$.4s", "C:\\a"},
      {"%1$p", nullptr},  // an address: checked below
      {"%2$f", "%2$f"},   // an integer is no floating-point number
      {"%2$c%2$C", "\x05\x05"},
      {"{Nested}", "{Nested}"},  // values are expanded once only
  };
  for (const Row& r : rows) {
    Define("Hostile%s%d", r.value);
    const std::string out = LocalizedText("{Hostile%s%d}", "C:\\a.txt", 5);
    if (r.expected) {
      EXPECT_EQ(out, r.expected) << "value: " << r.value;
    } else {
      EXPECT_EQ(out.size(), 16u) << out;
    }
  }
}

TEST_F(LocalizedTextTest, TenThousandConversionsReadOnlyWhatWasPassed) {
  std::string value;
  for (int i = 0; i < 10000; ++i) value += "%s";
  Define("Many", value);
  const std::string out = LocalizedText("{Many}", "one");
  EXPECT_EQ(out.size(), 4095u);
  EXPECT_EQ(out.substr(0, 7), "one%s%s");
  std::string positional;
  for (int i = 1; i <= 10000; ++i) positional += "%" + std::to_string(i) + "$d";
  Define("Numbered", positional);
  const std::string numbered = LocalizedText("{Numbered}", 1, 2);
  EXPECT_EQ(numbered.substr(0, 8), "12%3$d%4");
  EXPECT_EQ(numbered.size(), 4095u);
}

TEST_F(LocalizedTextTest, ReorderingValue) {
  Define("Copied%d%s", "%2$s ... %1$d");
  EXPECT_EQ(LocalizedText("{Copied%d%s}", 12, "files"), "files ... 12");
  Define("Copied%d%s", "%2$s: %1$d, %1$05d, %2$s");
  EXPECT_EQ(LocalizedText("{Copied%d%s}", -12, "files"), "files: -12, -0012, files");
}

TEST_F(LocalizedTextTest, ArgumentsAreNeverExpanded) {
  Define("X", "expanded");
  Define("Open%s", "Open %s now");
  EXPECT_EQ(LocalizedText("{Open%s}", "{X}"), "Open {X} now");
  EXPECT_EQ(LocalizedText("{X} %s", "{X}"), "expanded {X}");
}

TEST_F(LocalizedTextTest, UnknownReferencesShowInAngleBrackets) {
  EXPECT_EQ(LocalizedText("{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)", "C:\\x"),
            "<CouldntOpenFileC:\\x> <ContactTechSupport> (InstallerFile::Open)");
}

TEST_F(LocalizedTextTest, CutsAt4095WithoutSplittingACharacter) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Row {
    size_t asciiBefore;
    size_t expectedSize;
  };
  // The euro sign at 4093-4095, 4094-4096 and 4095-4097, and fully inside.
  const Row rows[] = {{4092, 4095}, {4093, 4093}, {4094, 4094}, {4091, 4095}};
  for (const Row& r : rows) {
    Define("Long", std::string(r.asciiBefore, 'a') + euro + std::string(100, 'b'));
    const std::string out = LocalizedText("{Long}");
    EXPECT_EQ(out.size(), r.expectedSize) << r.asciiBefore;
    EXPECT_LE(out.size(), 4095u);
    if (out.size() > r.asciiBefore) {
      EXPECT_EQ(out.substr(r.asciiBefore, 3), euro);
    }
  }
  Define("Long", std::string(9000, 'q'));
  EXPECT_EQ(LocalizedText("{Long}"), std::string(4095, 'q'));
  // A long argument is cut the same way.
  EXPECT_EQ(StringPrintf("%s", std::string(4094, 'a') + euro).size(), 4094u);
  // Two-byte and four-byte sequences across the cut.
  EXPECT_EQ(StringPrintf("%s", std::string(4094, 'a') + "\xC3\xA9").size(), 4094u);
  EXPECT_EQ(StringPrintf("%s", std::string(4093, 'a') + "\xF0\x9F\x98\x80").size(), 4093u);
  EXPECT_EQ(StringPrintf("%s", std::string(4091, 'a') + "\xF0\x9F\x98\x80").size(), 4095u);
  // Malformed continuation bytes are cut at the limit itself.
  EXPECT_EQ(StringPrintf("%s", std::string(5000, '\x80')).size(), 4095u);
}

TEST_F(LocalizedTextTest, StatusForms) {
  Define("Failed%s", "%s failed");
  EXPECT_EQ(LocalizedError("{Failed%s} (A::B)", "copy"), InstallerStatus::Error("copy failed (A::B)"));
  EXPECT_EQ(LocalizedWarning("{Failed%s}", "x").GetSeverity(), InstallerStatus::kWarning);
  EXPECT_EQ(LocalizedMessage("{Failed%s}", "x").GetSeverity(), InstallerStatus::kMessage);
  EXPECT_EQ(LocalizedCancel("{Failed%s}", "x"), InstallerStatus::Cancel("x failed"));
}

TEST_F(LocalizedTextTest, FormatByteSizeTable) {
  struct Row {
    uint64_t bytes;
    bool dash;
    const char* expected;
  };
  const Row rows[] = {
      {0, true, "--"},
      {0, false, "<0.0MB>"},
      {1, true, "<0.0MB>"},
      {1500000, false, "<1.5MB>"},
      {999999999, false, "<1000.0MB>"},
      {1000000000, false, "<1.0GB>"},
      {5368709120ull, false, "<5.4GB>"},
      {UINT64_MAX, false, "<18446744073.7GB>"},
  };
  for (const Row& r : rows) EXPECT_EQ(FormatByteSize(r.bytes, r.dash), r.expected) << r.bytes;
  Define("%.1fMB", "%.1f MB");
  Define("%.1fGB", "%.1f Go");
  EXPECT_EQ(FormatByteSize(2500000, false), "2.5 MB");
  EXPECT_EQ(FormatByteSize(2500000000ull, false), "2.5 Go");
}

}  // namespace
