/*
 * Checks how SettingsRegistry reads, writes and deletes values in the user's and the machine's
 * hive. Most tests prepare a store directly through the registry layer, call the class, and then
 * inspect the keys, the hive file text or the last error. The flags word steers it all: bit 1
 * keeps reads and deletes out of the machine's hive, bit 2 picks the online root instead of the
 * maker root, and bit 4 keeps reads and deletes out of the user's hive and sends writes to the
 * machine's. Every store lives in its own ScopedDataRoot, so no case sees another's keys.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "Corvane/Sys/ErrorContext.h"
#include "Operations/SettingsRegistry.h"
#include "Platform/Registry/Registry.h"
#include "Platform/StateFiles/StateFiles.h"
#include "TestSupport/TempDir.h"

namespace Reg = Platform::Registry;
using Reg::Hive;

namespace {

const std::string kMaker = "Software\\Corvane Entertainment\\";
const std::string kOnline = "Software\\Linkhall\\";

std::string Hex(const std::string& bytes) {
  return Platform::StateFiles::ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

uint32_t LastError() { return Corvane::ErrorContext::GetLastError(); }

// Stores a text without going through SettingsRegistry, so a read test does not depend on its
// writer. The helper returns void because the ASSERT macros need that.
void PutText(Hive hive, const std::string& path, const std::string& name, const std::string& text) {
  ASSERT_EQ(Reg::CreateKey(hive, path), 0u);
  const std::string bytes = Reg::Utf16Bytes(text);
  ASSERT_EQ(Reg::SetValue(hive, path, name, Reg::kTypeString, bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
}

// Takes the type and the bytes as they are, which allows values SaveString would not write: binary
// data, odd byte counts, embedded nulls.
void PutRaw(Hive hive, const std::string& path, const std::string& name, uint32_t type, const std::string& bytes) {
  ASSERT_EQ(Reg::CreateKey(hive, path), 0u);
  ASSERT_EQ(Reg::SetValue(hive, path, name, type, bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
}

// The "value" line of a value as the hive file holds it, after the name.
std::string StoredLine(Hive hive, const std::string& name) {
  const std::string text = TestSupport::ReadHostFile(Reg::HiveFilePath(hive));
  const std::string start = "\n  value \"" + name + "\" ";
  // The line break and indent in the pattern tie the match to the start of a line. The first match
  // in the whole hive file wins, whatever its key, so the name must be unique within the hive.
  const size_t at = text.find(start);
  if (at == std::string::npos) return "";
  const size_t from = at + start.size();
  return text.substr(from, text.find('\n', from) - from);
}

std::string LoadText(std::string_view key, std::string_view name, uint32_t flags, size_t capacity = 260) {
  // The '#' filling makes it visible when LoadString returns true without writing. A failure comes
  // back as text such as "<false 2>", so one comparison covers both the result and the error code.
  std::string buffer(capacity + 1, '#');
  if (!SettingsRegistry::LoadString(key, name, flags, buffer.data(), capacity))
    return "<false " + std::to_string(LastError()) + ">";
  return buffer.substr(0, std::strlen(buffer.c_str()));
}

}  // namespace

// Reads over flags 0-7 with the value in both hives, in the user's only or
// in the machine's only.
TEST(SettingsRegistry, ReadOrderOverEveryFlagWord) {
  enum Where { Both, UserOnly, MachineOnly };
  for (uint32_t flags = 0; flags < 8; ++flags) {
    for (Where where : {Both, UserOnly, MachineOnly}) {
      TestSupport::ScopedDataRoot root;
      const std::string key = ((flags & 2) ? kOnline : kMaker) + "Game";
      if (where != MachineOnly) PutText(Hive::CurrentUser, key, "Where", "user");
      if (where != UserOnly) PutText(Hive::LocalMachine, key, "Where", "machine");
      // The other root holds a decoy that must never be read.
      PutText(Hive::CurrentUser, ((flags & 2) ? kMaker : kOnline) + "Game", "Where", "other root");

      std::string expected;
      // Flags 5 sets both bits and leaves no hive to read, which gives 1011. With flags 4 and the
      // value only in the user's hive, the machine's hive is searched in vain, which gives 2.
      const bool userHive = !(flags & 4);
      const bool machineHive = !(flags & 1);
      // The user's hive comes first, so with both values present and flags 0 the answer is "user".
      if (userHive && where != MachineOnly) {
        expected = "user";
      } else if (machineHive && where != UserOnly) {
        expected = "machine";
      } else if (!userHive && !machineHive) {
        expected = "<false 1011>";
      } else {
        expected = "<false 2>";
      }
      EXPECT_EQ(LoadText("Game", "Where", flags), expected) << "flags " << flags << " where " << where;
      // Bits above the three are ignored.
      EXPECT_EQ(LoadText("Game", "Where", flags | 0xFFF8), expected) << "flags " << flags << " where " << where;
    }
  }
}

TEST(SettingsRegistry, WritesGoToTheHiveAndRootTheFlagsChoose) {
  for (uint32_t flags = 0; flags < 8; ++flags) {
    TestSupport::ScopedDataRoot root;
    ASSERT_TRUE(SettingsRegistry::SaveNumber("Velmora II\\Patch", "Build", flags, 1234, false)) << flags;
    ASSERT_TRUE(SettingsRegistry::SaveString("Velmora II\\Patch", "Name", flags, "x", false)) << flags;
    // Only bit 4 chooses the hive of a write. Bit 1 has no say here, so flags 5, which fails every
    // read, still writes to the machine's hive.
    const Hive hive = (flags & 4) ? Hive::LocalMachine : Hive::CurrentUser;
    const Hive other = (flags & 4) ? Hive::CurrentUser : Hive::LocalMachine;
    const std::string path = ((flags & 2) ? kOnline : kMaker) + "Velmora II\\Patch";
    auto v = Reg::ReadValue(hive, path, "Build");
    ASSERT_TRUE(v) << flags;
    EXPECT_EQ(v->type, Reg::kTypeDword);
    // 1234 is 0x04D2, stored low byte first. The explicit length keeps the two null bytes in the
    // expected string.
    EXPECT_EQ(v->data, std::string("\xD2\x04\x00\x00", 4));
    EXPECT_EQ(Reg::OpenKey(other, path), Reg::kErrorFileNotFound) << flags;
    // The root that was not chosen must stay untouched in the written hive as well.
    EXPECT_EQ(Reg::OpenKey(hive, ((flags & 2) ? kMaker : kOnline) + "Velmora II"), Reg::kErrorFileNotFound);
  }
}

TEST(SettingsRegistry, FlagsFiveFailEveryReadWith1011AndEveryDeleteWithZero) {
  TestSupport::ScopedDataRoot root;
  PutText(Hive::CurrentUser, kMaker + "K", "V", "user");
  PutText(Hive::LocalMachine, kMaker + "K", "V", "machine");
  const std::string userBefore = TestSupport::ReadHostFile(Reg::HiveFilePath(Hive::CurrentUser));
  const std::string machineBefore = TestSupport::ReadHostFile(Reg::HiveFilePath(Hive::LocalMachine));
  uint32_t number = 77;
  // A code that none of the calls should return is set first, so the 1011 and the 0 below must
  // come from the call itself and not from an earlier one.
  Corvane::ErrorContext::SetLastError(55);
  EXPECT_FALSE(SettingsRegistry::LoadNumber("K", "V", 5, &number));
  EXPECT_EQ(LastError(), 1011u);
  // A failed read leaves the caller's variable alone.
  EXPECT_EQ(number, 77u);
  EXPECT_EQ(LoadText("K", "V", 5), "<false 1011>");
  Corvane::ErrorContext::SetLastError(55);
  EXPECT_FALSE(SettingsRegistry::DeleteValue("K", "V", 5));
  EXPECT_EQ(LastError(), 0u);
  Corvane::ErrorContext::SetLastError(55);
  EXPECT_FALSE(SettingsRegistry::DeleteKey("K", 5));
  EXPECT_EQ(LastError(), 0u);
  // Comparing the complete hive files shows that the failed calls changed nothing anywhere, not
  // just that the value survived.
  EXPECT_EQ(TestSupport::ReadHostFile(Reg::HiveFilePath(Hive::CurrentUser)), userBefore);
  EXPECT_EQ(TestSupport::ReadHostFile(Reg::HiveFilePath(Hive::LocalMachine)), machineBefore);
}

TEST(SettingsRegistry, NumbersFromTextAndTextFromNumbers) {
  TestSupport::ScopedDataRoot root;
  // The expected numbers follow strtoul with base 0: 0x means hexadecimal, a leading 0 octal,
  // leading blanks are skipped and reading stops at the first character that does not fit. So
  // "010" is 8, "089" ends after its 0 because 8 is no octal digit, and "0xg" yields just the 0.
  // "-1" wraps to 0xFFFFFFFF and a number that is too large is held at that same value.
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 8},
      {"12ab", 12},
      {"0", 0},
      {"", 0},
      {"abc", 0},
      {"  42", 42},
      {"089", 0},
      {"0x", 0},
      {"0xg", 0},
      {"+7", 7},
      {"-1", 0xFFFFFFFFu},
      {"4294967295", 0xFFFFFFFFu},
      {"99999999999", 0xFFFFFFFFu},
      {"7\xC3\xA9", 7},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SettingsRegistry::SaveString("Numbers", "N", 0, c.text, false));
    // Several cases expect 0, so the start value must differ from it to show that the output was
    // really written.
    uint32_t value = 0xDEADBEEF;
    ASSERT_TRUE(SettingsRegistry::LoadNumber("Numbers", "N", 0, &value)) << c.text;
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
  }
  // The number is above 2147483647, so treating it as signed would turn the text negative.
  ASSERT_TRUE(SettingsRegistry::SaveNumber("Numbers", "D", 0, 4000000000u, false));
  EXPECT_EQ(LoadText("Numbers", "D", 0), "4000000000");
  // The capacity includes the terminator: 5 bytes leave room for four digits.
  EXPECT_EQ(LoadText("Numbers", "D", 0, 5), "4000");
  uint32_t value = 0;
  ASSERT_TRUE(SettingsRegistry::LoadNumber("Numbers", "D", 0, &value));
  EXPECT_EQ(value, 4000000000u);
  // Other types: true, and the output stays as it was.
  PutRaw(Hive::CurrentUser, kMaker + "Numbers", "B", Reg::kTypeBinary, "\x01\x02");
  value = 5;
  EXPECT_TRUE(SettingsRegistry::LoadNumber("Numbers", "B", 0, &value));
  EXPECT_EQ(value, 5u);
  char buffer[8] = "keep";
  EXPECT_TRUE(SettingsRegistry::LoadString("Numbers", "B", 0, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "keep");
  // A value larger than the read buffer is an error of the registry; the
  // last hive tried gives the code.
  PutRaw(Hive::CurrentUser, kMaker + "Numbers", "Long", Reg::kTypeString, std::string(300, '1'));
  EXPECT_FALSE(SettingsRegistry::LoadNumber("Numbers", "Long", 1, &value));
  EXPECT_EQ(LastError(), Reg::kErrorMoreData);
  // With flags 0 the read goes on to the machine's hive, which has no such value, and that code
  // replaces the one from the user's hive.
  EXPECT_FALSE(SettingsRegistry::LoadNumber("Numbers", "Long", 0, &value));
  EXPECT_EQ(LastError(), Reg::kErrorFileNotFound);
}

TEST(SettingsRegistry, TextsAreUtf16WithoutTerminatorAndReadBackCut) {
  TestSupport::ScopedDataRoot root;
  ASSERT_TRUE(SettingsRegistry::SaveString("Texts", "Path", 0, "C:\\Games\\Velmora II", false));
  ASSERT_TRUE(SettingsRegistry::SaveString("Texts", "Accents", 0, "caf\xC3\xA9", false));
  ASSERT_TRUE(SettingsRegistry::SaveString("Texts", "Wide", 0, "\xF0\x9F\x8E\xAE", false));
  ASSERT_TRUE(SettingsRegistry::SaveString("Texts", "Empty", 0, "", false));
  // Byte counts as the store file holds them: two per UTF-16 unit, no terminator.
  EXPECT_EQ(StoredLine(Hive::CurrentUser, "Path"), "sz 38 " + Hex(Reg::Utf16Bytes("C:\\Games\\Velmora II")));
  // Four UTF-16 units make 8 bytes, and the first byte, 'c', is 63 in hex, hence the 6.
  EXPECT_EQ(StoredLine(Hive::CurrentUser, "Accents").substr(0, 6), "sz 8 6");
  // This character lies outside the basic plane and takes a surrogate pair: two units, 4 bytes.
  EXPECT_EQ(StoredLine(Hive::CurrentUser, "Wide").substr(0, 5), "sz 4 ");
  EXPECT_EQ(StoredLine(Hive::CurrentUser, "Empty"), "sz 0");
  EXPECT_EQ(LoadText("Texts", "Empty", 0), "");
  EXPECT_EQ(LoadText("Texts", "Path", 0), "C:\\Games\\Velmora II");
  // Cut to the capacity between characters, always terminated.
  EXPECT_EQ(LoadText("Texts", "Accents", 0, 6), "caf\xC3\xA9");
  // After "caf" and the terminator one byte is left, but the accented letter needs two, so it is
  // dropped whole instead of being split.
  EXPECT_EQ(LoadText("Texts", "Accents", 0, 5), "caf");
  // The character alone fills 4 bytes in UTF-8, which leaves no place for the terminator, so the
  // result is empty.
  EXPECT_EQ(LoadText("Texts", "Wide", 0, 4), "");
  EXPECT_EQ(LoadText("Texts", "Path", 0, 1), "");
  char untouched[2] = {'x', 'y'};
  // With capacity 0 not even a terminator may be written, yet the call still reports success.
  EXPECT_TRUE(SettingsRegistry::LoadString("Texts", "Path", 0, untouched, 0));
  EXPECT_EQ(untouched[0], 'x');
  // Another writer's REG_SZ: an odd last byte is ignored, text ends at a null unit.
  PutRaw(Hive::CurrentUser, kMaker + "Texts", "Odd", Reg::kTypeString, std::string("A\0B\0C", 5));
  // The five bytes hold the units A and B and half of a third one, which is discarded.
  EXPECT_EQ(LoadText("Texts", "Odd", 0), "AB");
  PutRaw(Hive::CurrentUser, kMaker + "Texts", "Nul", Reg::kTypeString, std::string("A\0\0\0B\0", 6));
  EXPECT_EQ(LoadText("Texts", "Nul", 0), "A");
}

TEST(SettingsRegistry, KeyPathsOfAtMost259CharactersWork) {
  TestSupport::ScopedDataRoot root;
  // The limit counts the root too: the maker root has 31 characters, which leaves 228 for the key
  // given by the caller.
  const std::string fits(SettingsRegistry::kMaxKeyPath - kMaker.size(), 'k');
  const std::string tooLong = fits + "k";
  ASSERT_EQ(kMaker.size() + fits.size(), 259u);
  ASSERT_TRUE(SettingsRegistry::SaveNumber(fits, "V", 0, 1, false));
  uint32_t value = 0;
  EXPECT_TRUE(SettingsRegistry::LoadNumber(fits, "V", 0, &value));
  EXPECT_EQ(value, 1u);
  // Put the 260-character key (and the cut one it would become) in place by
  // hand: the call must neither read, write nor delete anything.
  PutRaw(Hive::CurrentUser, kMaker + tooLong, "V", Reg::kTypeDword, std::string("\x09\0\0\0", 4));
  const std::string before = TestSupport::ReadHostFile(Reg::HiveFilePath(Hive::CurrentUser));
  // All four calls must refuse the long key with 87. Shortening it instead would reach the
  // 259-character key, which exists and holds a value.
  EXPECT_FALSE(SettingsRegistry::SaveNumber(tooLong, "V", 0, 2, false));
  EXPECT_EQ(LastError(), 87u);
  value = 0;
  EXPECT_FALSE(SettingsRegistry::LoadNumber(tooLong, "V", 0, &value));
  EXPECT_EQ(LastError(), 87u);
  EXPECT_EQ(value, 0u);
  EXPECT_FALSE(SettingsRegistry::DeleteValue(tooLong, "V", 0));
  EXPECT_EQ(LastError(), 87u);
  EXPECT_FALSE(SettingsRegistry::DeleteKey(tooLong, 0));
  EXPECT_EQ(LastError(), 87u);
  EXPECT_EQ(TestSupport::ReadHostFile(Reg::HiveFilePath(Hive::CurrentUser)), before);
}

TEST(SettingsRegistry, NewKeysRecordTheUsersSecurityExistingKeysKeepTheirs) {
  TestSupport::ScopedDataRoot root;
  ASSERT_TRUE(SettingsRegistry::SaveNumber("Old", "V", 4, 1, false));
  // The key already exists from the line above, so asking for the security now must not add it;
  // the record read below is still empty.
  ASSERT_TRUE(SettingsRegistry::SaveNumber("Old", "W", 4, 2, true));
  ASSERT_TRUE(SettingsRegistry::SaveString("New\\Deeper", "V", 4, "x", true));
  std::string security;
  ASSERT_EQ(Reg::GetKeySecurity(Hive::LocalMachine, kMaker + "Old", &security), 0u);
  EXPECT_EQ(security, "");
  ASSERT_EQ(Reg::GetKeySecurity(Hive::LocalMachine, kMaker + "New\\Deeper", &security), 0u);
  EXPECT_EQ(security, SettingsRegistry::kNewKeySecurity);
  // The literal text is compared as well, so a changed constant does not pass merely by agreeing
  // with itself.
  EXPECT_EQ(security,
            "D:(A;OICI;KA;;;BU)(A;ID;KA;;;BA)(A;CIIOID;GA;;;BA)(A;ID;KA;;;SY)(A;CIIOID;GA;;;SY)(A;CIIOID;GA;;;CO)");
}

TEST(SettingsRegistry, DeleteKeyTriesEachAllowedHive) {
  TestSupport::ScopedDataRoot root;
  PutText(Hive::LocalMachine, kMaker + "OnlyMachine", "V", "x");
  PutText(Hive::CurrentUser, kMaker + "Parent\\Child", "V", "x");
  // The user's hive has no such key, but success in the machine's hive is enough for the call to
  // return true.
  EXPECT_TRUE(SettingsRegistry::DeleteKey("OnlyMachine", 0));
  EXPECT_EQ(Reg::OpenKey(Hive::LocalMachine, kMaker + "OnlyMachine"), Reg::kErrorFileNotFound);
  // A key with a subkey is not deleted. Flag 1 limits the call to the user's hive, so its access
  // error is the one left to read.
  EXPECT_FALSE(SettingsRegistry::DeleteKey("Parent", 1));
  EXPECT_EQ(LastError(), Reg::kErrorAccessDenied);
  EXPECT_FALSE(SettingsRegistry::DeleteKey("Missing", 0));
  EXPECT_EQ(LastError(), Reg::kErrorFileNotFound);
  EXPECT_FALSE(SettingsRegistry::DeleteKey("Parent", 4));  // the machine's hive only: not there
  EXPECT_EQ(LastError(), Reg::kErrorFileNotFound);
  EXPECT_EQ(Reg::OpenKey(Hive::CurrentUser, kMaker + "Parent\\Child"), 0u);
}

// DeleteValue on prepared stores: which keys the walk removes.
TEST(SettingsRegistry, DeleteValueRemovesTheKeysThatBecameEmpty) {
  // Each case is set up identically in both hives, and one DeleteValue call must clean both. From
  // the key upwards, a key goes once it has neither values nor subkeys, and the walk ends below
  // Software. In the first case "V" leaves Patch empty, then Velmora II, then the maker root, so
  // all three disappear.
  struct Case {
    const char* what;
    uint32_t flags;
    std::vector<std::pair<std::string, std::string>> before;  // key path, value name ("" for a bare key)
    std::string key;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  } cases[] = {
      {"up to and including the maker root",
       0,
       {{"Software\\Other", "x"}, {kMaker + "Velmora II\\Patch", "V"}},
       "Velmora II\\Patch",
       {kMaker + "Velmora II\\Patch", kMaker + "Velmora II", "Software\\Corvane Entertainment"},
       {"Software", "Software\\Other"}},
      {"an empty Software key survives",
       0,
       {{kMaker + "Velmora II", "V"}},
       "Velmora II",
       {kMaker + "Velmora II", "Software\\Corvane Entertainment"},
       {"Software"}},
      {"a value of a parent stops the walk",
       0,
       {{kMaker + "Velmora II", "Other"}, {kMaker + "Velmora II\\Patch", "V"}},
       "Velmora II\\Patch",
       {kMaker + "Velmora II\\Patch"},
       {kMaker + "Velmora II", "Software\\Corvane Entertainment"}},
      {"a sibling subkey stops the walk",
       0,
       {{kMaker + "Velmora II\\Patch", "V"}, {kMaker + "Velmora II\\Locale", ""}},
       "Velmora II\\Patch",
       {kMaker + "Velmora II\\Patch"},
       {kMaker + "Velmora II\\Locale", kMaker + "Velmora II"}},
      {"another value of the key itself keeps it",
       0,
       {{kMaker + "Velmora II", "V"}, {kMaker + "Velmora II", "W"}},
       "Velmora II",
       {},
       {kMaker + "Velmora II"}},
      {"the online-service root",
       2,
       {{kOnline + "Downloader", "V"}},
       "Downloader",
       {kOnline + "Downloader", "Software\\Linkhall"},
       {"Software"}},
      {"a value directly under the root",
       0,
       {{"Software\\Corvane Entertainment", "V"}},
       "",
       {"Software\\Corvane Entertainment"},
       {"Software"}},
  };
  for (const auto& c : cases) {
    TestSupport::ScopedDataRoot root;
    for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
      for (const auto& [path, value] : c.before) {
        // A bare key holds no value but still counts as a subkey of its parent, which is what the
        // sibling case relies on.
        if (value.empty()) {
          ASSERT_EQ(Reg::CreateKey(hive, path), 0u);
        } else {
          PutText(hive, path, value, "x");
        }
      }
    }
    ASSERT_TRUE(SettingsRegistry::DeleteValue(c.key, "V", c.flags)) << c.what;
    for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
      // OpenKey must report exactly "not found", so another kind of failure does not count as a
      // removed key.
      for (const auto& g : c.gone) EXPECT_EQ(Reg::OpenKey(hive, g), Reg::kErrorFileNotFound) << c.what << ": " << g;
      for (const auto& k : c.kept) EXPECT_EQ(Reg::OpenKey(hive, k), 0u) << c.what << ": " << k;
    }
  }
}

TEST(SettingsRegistry, DeleteValueInOneHiveIsEnough) {
  TestSupport::ScopedDataRoot root;
  PutText(Hive::LocalMachine, kMaker + "Game", "V", "x");
  PutText(Hive::CurrentUser, kMaker + "Game", "W", "x");
  // The user's hive has the key but no "V", so only the machine's half succeeds. There the key is
  // left empty and goes, while "W" keeps the user's key.
  EXPECT_TRUE(SettingsRegistry::DeleteValue("Game", "V", 0));
  EXPECT_EQ(Reg::OpenKey(Hive::LocalMachine, kMaker + "Game"), Reg::kErrorFileNotFound);
  EXPECT_EQ(Reg::OpenKey(Hive::CurrentUser, kMaker + "Game"), 0u);
  EXPECT_FALSE(SettingsRegistry::DeleteValue("Game", "V", 0));  // gone from both: the user's code
  EXPECT_EQ(LastError(), Reg::kErrorFileNotFound);
  EXPECT_FALSE(SettingsRegistry::DeleteValue("Game", "W", 4));  // the user's value, machine hive only
  EXPECT_EQ(LastError(), Reg::kErrorFileNotFound);
  // "W" was the last value, so the walk takes Game and the maker root with it and leaves Software.
  EXPECT_TRUE(SettingsRegistry::DeleteValue("Game", "W", 1));
  EXPECT_EQ(Reg::OpenKey(Hive::CurrentUser, "Software\\Corvane Entertainment"), Reg::kErrorFileNotFound);
  EXPECT_EQ(Reg::OpenKey(Hive::CurrentUser, "Software"), 0u);
}
