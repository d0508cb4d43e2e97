/*
 * Drives the registry store through its public calls and checks it from three sides: values read
 * back through the same calls, the text of the hive file on disk, and hand-written text given
 * straight to the hive parser. Tests that touch the store first build a ScopedDataRoot, because
 * hive paths resolve under it and one test's keys must stay out of another's. Small helpers turn
 * numbers and text into the raw bytes SetValue takes. The later tests write to one hive from
 * several threads or forked processes, some killed partway, and check that no change is lost or
 * half saved.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "HiveData.h"
#include "Platform/Config.h"
#include "Platform/Registry/Registry.h"
#include "Platform/StateFiles/StateFiles.h"
#include "TestSupport/TempDir.h"

using namespace Platform::Registry;

namespace {

constexpr Hive kUser = Hive::CurrentUser;
constexpr Hive kMachine = Hive::LocalMachine;

// The bytes are laid out low byte first by shifting, so the stored data is the same on any host
// byte order: 20211 is 0x4EF3 and becomes F3 4E 00 00.
uint32_t SetDword(Hive hive, std::string_view path, std::string_view name, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return SetValue(hive, path, name, kTypeDword, bytes, 4);
}

uint32_t SetText(Hive hive, std::string_view path, std::string_view name, std::string_view text) {
  // The text is stored without a terminator, so the size is two bytes per UTF-16 unit and an empty
  // text gives a value of size 0.
  const std::string bytes = Utf16Bytes(text);
  return SetValue(hive, path, name, kTypeString, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// The many-change tests are about processes and threads, not power cuts.
struct NoFlushToDisk {
  // The setting belongs to the process, so children forked while this object lives inherit it. The
  // destructor turns flushing on whatever it was before, so an inner instance that ends would also
  // turn it on for an outer one.
  NoFlushToDisk() { Platform::StateFiles::SetFlushToDisk(false); }
  ~NoFlushToDisk() { Platform::StateFiles::SetFlushToDisk(true); }
};

// Reads the hive file itself instead of asking the store, so a comparison sees what another
// process would find on disk. The result of the read is dropped; a failed read shows up in the
// comparison made with the text.
std::string HiveText(Hive hive) {
  std::string text;
  Platform::StateFiles::ReadWhole(HiveFilePath(hive), &text, 1u << 26);
  return text;
}

std::string GoldenFile(const std::string& name) {
  // The environment variable wins over the path built in at compile time, which lets a test
  // program run against a source tree that lies elsewhere.
  if (const char* root = std::getenv("CORVANE_SOURCE_DIR")) {
    return std::string(root) + "/Platform/Registry/Tests/Golden/" + name;
  }
  return std::string(CORVANE_TEST_SOURCE_DIR) + "/Platform/Registry/Tests/Golden/" + name;
}

}  // namespace

TEST(RegistryStore, KeysValuesAndCounts) {
  TestSupport::ScopedDataRoot root;
  bool created = false;
  // One call makes the whole chain of missing parents, which the opens below rely on. Both creates
  // answer kSuccess, so only the flag tells a new key from an existing one.
  ASSERT_EQ(CreateKey(kUser, "Software\\Corvane Entertainment\\Velmora II", "", &created), kSuccess);
  EXPECT_TRUE(created);
  ASSERT_EQ(CreateKey(kUser, "Software\\Corvane Entertainment\\Velmora II", "", &created), kSuccess);
  EXPECT_FALSE(created);
  EXPECT_EQ(OpenKey(kUser, "Software\\Corvane Entertainment"), kSuccess);
  // The empty path names the root of the hive, which opens without having been created.
  EXPECT_EQ(OpenKey(kUser, ""), kSuccess);

  const std::string k = "Software\\Corvane Entertainment\\Velmora II";
  EXPECT_EQ(SetText(kUser, k, "Path", "C:\\Games"), kSuccess);
  EXPECT_EQ(SetDword(kUser, k, "Build", 20211), kSuccess);
  // Zero bytes at both ends and bytes above 0x7F would expose any step that treats the data as a C
  // string or as text.
  const uint8_t blob[] = {0, 1, 0xFE, 0xFF, 0};
  EXPECT_EQ(SetValue(kUser, k, "Blob", kTypeBinary, blob, sizeof blob), kSuccess);

  uint32_t type = 0, size = 0;
  char buffer[64] = {};
  ASSERT_EQ(QueryValue(kUser, k, "Path", &type, buffer, sizeof buffer, &size), kSuccess);
  EXPECT_EQ(type, kTypeString);
  EXPECT_EQ(size, 16u);  // eight UTF-16 units, no terminator
  EXPECT_EQ(std::string(buffer, size), Utf16Bytes("C:\\Games"));
  ASSERT_EQ(QueryValue(kUser, k, "Build", &type, buffer, sizeof buffer, &size), kSuccess);
  EXPECT_EQ(type, kTypeDword);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::string(buffer, 4), std::string("\xF3\x4E\x00\x00", 4));
  auto b = ReadValue(kUser, k, "Blob");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, kTypeBinary);
  EXPECT_EQ(b->data, std::string(reinterpret_cast<const char*>(blob), sizeof blob));

  KeyInfo info;
  ASSERT_EQ(QueryKeyInfo(kUser, k, &info), kSuccess);
  EXPECT_EQ(info.subkeys, 0u);
  EXPECT_EQ(info.values, 3u);
  // Only direct children count: Software has the one subkey Corvane Entertainment, although
  // another key lies below that.
  ASSERT_EQ(QueryKeyInfo(kUser, "Software", &info), kSuccess);
  EXPECT_EQ(info.subkeys, 1u);
  EXPECT_EQ(info.values, 0u);

  std::vector<std::string> names;
  ASSERT_EQ(EnumerateValues(kUser, k, &names), kSuccess);
  EXPECT_EQ(names, (std::vector<std::string>{"Path", "Build", "Blob"}));  // creation order
  // "beta" is made before "Alpha", so creation order would show. Plain byte order would show too,
  // since it puts "beta" after "Velmora II".
  CreateKey(kUser, "Software\\Corvane Entertainment\\beta");
  CreateKey(kUser, "Software\\Corvane Entertainment\\Alpha");
  // The vector still holds the three value names from above, so the exact match also proves that
  // the list is replaced and not appended to.
  ASSERT_EQ(EnumerateSubkeys(kUser, "Software\\Corvane Entertainment", &names), kSuccess);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Velmora II"}));  // case-blind order

  EXPECT_EQ(DeleteValue(kUser, k, "Blob"), kSuccess);
  EXPECT_FALSE(ReadValue(kUser, k, "Blob"));
  EXPECT_EQ(DeleteKey(kUser, k), kSuccess);  // its values go with it
  EXPECT_EQ(OpenKey(kUser, k), kErrorFileNotFound);
}

TEST(RegistryStore, NamesAreCaseBlindAndKeepTheirCreationCase) {
  TestSupport::ScopedDataRoot root;
  ASSERT_EQ(CreateKey(kUser, "Software\\Corvane Entertainment\\Velmora II"), kSuccess);
  bool created = true;
  // The first three names match existing keys in spite of their case, so only Sub is new. The path
  // read back therefore mixes the case of the first call with that of the second.
  ASSERT_EQ(CreateKey(kUser, "SOFTWARE\\corvane entertainment\\VELMORA ii\\Sub", "", &created), kSuccess);
  EXPECT_TRUE(created);
  std::string path;
  ASSERT_EQ(GetKeyPath(kUser, "software\\CORVANE ENTERTAINMENT\\velmora II\\SUB", &path), kSuccess);
  EXPECT_EQ(path, "Software\\Corvane Entertainment\\Velmora II\\Sub");

  ASSERT_EQ(SetDword(kUser, "Software\\Corvane Entertainment\\Velmora II", "InstallState", 1), kSuccess);
  // This overwrites the value set one line up: the data becomes 2, while the list keeps a single
  // name, spelled as it was first set.
  ASSERT_EQ(SetDword(kUser, "software\\corvane entertainment\\velmora ii", "INSTALLSTATE", 2), kSuccess);
  std::vector<std::string> names;
  EnumerateValues(kUser, "Software\\Corvane Entertainment\\Velmora II", &names);
  EXPECT_EQ(names, std::vector<std::string>{"InstallState"});
  auto v = ReadValue(kUser, "SOFTWARE\\CORVANE ENTERTAINMENT\\VELMORA II", "installstate");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->data, std::string("\x02\x00\x00\x00", 4));
  // Only ASCII letters fold.
  ASSERT_EQ(CreateKey(kUser, "Software\\\xC3\xA9t\xC3\xA9"), kSuccess);
  // The bytes C3 89 and C3 A9 are the capital and small form of one accented letter and stay
  // different, while the T between them folds, as the next line shows.
  EXPECT_EQ(OpenKey(kUser, "Software\\\xC3\x89T\xC3\x89"), kErrorFileNotFound);
  EXPECT_EQ(OpenKey(kUser, "Software\\\xC3\xA9T\xC3\xA9"), kSuccess);
}

TEST(RegistryStore, ErrorNumbers) {
  TestSupport::ScopedDataRoot root;
  ASSERT_EQ(CreateKey(kUser, "A\\B\\C"), kSuccess);
  ASSERT_EQ(SetDword(kUser, "A\\B", "V", 7), kSuccess);
  // One byte past the limit and exactly at it, so that a check off by one in either direction
  // fails a case.
  const std::string longName(kMaxKeyName + 1, 'n');
  const std::string maxName(kMaxKeyName, 'n');
  // One byte less than the four a dword needs.
  char small[3];
  uint32_t size = 0, type = 0;
  // The calls run while the array is being filled, in the order listed, so a case sees the changes
  // of those before it. The temporary strings of the large values live until their call has
  // returned. Nothing is compared until the loop below.
  struct Case {
    const char* what;
    uint32_t got;
    uint32_t expected;
  } cases[] = {
      {"open a missing key", OpenKey(kUser, "A\\X"), kErrorFileNotFound},
      {"open below a missing key", OpenKey(kUser, "X\\Y"), kErrorFileNotFound},
      {"query a missing value", QueryValue(kUser, "A\\B", "W", &type, nullptr, 0, &size), kErrorFileNotFound},
      {"query a value of a missing key", QueryValue(kUser, "A\\X", "V", &type, nullptr, 0, &size), kErrorFileNotFound},
      {"query into a short buffer", QueryValue(kUser, "A\\B", "V", &type, small, sizeof small, &size), kErrorMoreData},
      {"set a value of a missing key", SetDword(kUser, "A\\X", "V", 1), kErrorFileNotFound},
      {"delete a missing value", DeleteValue(kUser, "A\\B", "W"), kErrorFileNotFound},
      {"delete a missing key", DeleteKey(kUser, "A\\X"), kErrorFileNotFound},
      {"delete a key with a subkey", DeleteKey(kUser, "A\\B"), kErrorAccessDenied},
      {"delete the hive root", DeleteKey(kUser, ""), kErrorAccessDenied},
      {"a leading separator", OpenKey(kUser, "\\A"), kErrorInvalidParameter},
      {"an empty name inside", CreateKey(kUser, "A\\\\B"), kErrorInvalidParameter},
      {"a name over 255 bytes", CreateKey(kUser, "A\\" + longName), kErrorInvalidParameter},
      {"a name of 255 bytes", CreateKey(kUser, "A\\" + maxName), kSuccess},
      {"one trailing separator", OpenKey(kUser, "A\\B\\"), kSuccess},
      {"a value over 1 MiB",
       SetValue(kUser, "A", "Big", kTypeBinary, std::string(kMaxValueSize + 1, 'x').data(), kMaxValueSize + 1),
       kErrorInvalidParameter},
      {"a value of 1 MiB",
       SetValue(kUser, "A", "Big", kTypeBinary, std::string(kMaxValueSize, 'x').data(), kMaxValueSize), kSuccess},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  // A short buffer still learns the size and gets nothing.
  EXPECT_EQ(size, 4u);
  // Both variables were last written by the short-buffer case, since no later case passes them.
  // They start at 0, so these values must come from that query.
  EXPECT_EQ(type, kTypeDword);
  // The key with a subkey survived the refused delete.
  EXPECT_EQ(OpenKey(kUser, "A\\B\\C"), kSuccess);
  std::string deep;
  // The first name gets no separator, because a leading one is refused for its own sake and would
  // hide the depth check. Three names would give "k\k\k"; here there is one more than kMaxDepth.
  for (size_t i = 0; i < kMaxDepth + 1; ++i) deep += (i ? "\\k" : "k");
  EXPECT_EQ(CreateKey(kMachine, deep), kErrorInvalidParameter);
}

TEST(RegistryStore, CreationSecurityIsRecordedOnNewKeysOnly) {
  TestSupport::ScopedDataRoot root;
  const std::string sddl = "D:(A;OICI;KA;;;BU)(A;ID;KA;;;BA)";
  ASSERT_EQ(CreateKey(kMachine, "Software\\Corvane Entertainment"), kSuccess);
  // This call makes two keys, Velmora II and Patch, and both must record the text. Their parent
  // already exists and must keep its empty one.
  ASSERT_EQ(CreateKey(kMachine, "Software\\Corvane Entertainment\\Velmora II\\Patch", sddl), kSuccess);
  std::string security;
  ASSERT_EQ(GetKeySecurity(kMachine, "Software\\Corvane Entertainment", &security), kSuccess);
  EXPECT_EQ(security, "");
  ASSERT_EQ(GetKeySecurity(kMachine, "Software\\Corvane Entertainment\\Velmora II", &security), kSuccess);
  EXPECT_EQ(security, sddl);
  ASSERT_EQ(GetKeySecurity(kMachine, "Software\\Corvane Entertainment\\Velmora II\\Patch", &security), kSuccess);
  EXPECT_EQ(security, sddl);
  // Opening an existing key with another text changes nothing.
  ASSERT_EQ(CreateKey(kMachine, "Software\\Corvane Entertainment\\Velmora II\\Patch", "D:(A;;KA;;;WD)"), kSuccess);
  ASSERT_EQ(GetKeySecurity(kMachine, "Software\\Corvane Entertainment\\Velmora II\\Patch", &security), kSuccess);
  EXPECT_EQ(security, sddl);
}

TEST(RegistryStore, HivesAreSeparateFilesUnderTheMachineStateRoot) {
  TestSupport::ScopedDataRoot root;
  EXPECT_EQ(HiveFilePath(kUser), root.HostRoot() + "/.machine-state/registry/HKEY_CURRENT_USER.reg");
  ASSERT_EQ(CreateKey(kUser, "Software\\X"), kSuccess);
  ASSERT_EQ(SetDword(kUser, "Software\\X", "V", 1), kSuccess);
  // Looking into the other hives must find nothing and must also leave no file behind, which the
  // check on the machine hive's file confirms.
  EXPECT_EQ(OpenKey(kMachine, "Software\\X"), kErrorFileNotFound);
  EXPECT_EQ(OpenKey(Hive::ClassesRoot, "Software\\X"), kErrorFileNotFound);
  EXPECT_TRUE(std::filesystem::exists(HiveFilePath(kUser)));
  EXPECT_FALSE(std::filesystem::exists(HiveFilePath(kMachine)));
  {
    // Another data root is another machine.
    TestSupport::ScopedDataRoot other;
    // The outer root's hive has already been used by this process, so this fails if anything
    // remembered from it could answer for the new root.
    EXPECT_EQ(OpenKey(kUser, "Software\\X"), kErrorFileNotFound);
  }
}

TEST(RegistryStore, ScriptedChangesGiveTheGoldenFile) {
  TestSupport::ScopedDataRoot root;
  // The script leaves keys, values and names that strain the file format, mixed with overwrites
  // and deletes, so that the final text depends on the changes and not just on the last call.
  const std::string game = "Software\\Corvane Entertainment\\Velmora II";
  ASSERT_EQ(CreateKey(kUser, game, "D:(A;OICI;KA;;;BU)"), kSuccess);
  ASSERT_EQ(SetText(kUser, game, "InstallPath", "C:\\Program Files\\Velmora II"), kSuccess);
  ASSERT_EQ(SetDword(kUser, game, "Logging", 0x100), kSuccess);
  const uint8_t blob[] = {0x00, 0x01, 0x7F, 0xFF};
  ASSERT_EQ(SetValue(kUser, game, "Blob", kTypeBinary, blob, sizeof blob), kSuccess);
  // A value may have an empty name and empty data, unlike a key, whose name must not be empty.
  ASSERT_EQ(SetText(kUser, game, "", ""), kSuccess);
  ASSERT_EQ(CreateKey(kUser, "Software\\Linkhall\\Downloader"), kSuccess);
  // The quote, backslash and tab in the value name all need care in a quoted line. A backslash is
  // allowed here because a value name is not split into a path.
  ASSERT_EQ(SetText(kUser, "Software\\Linkhall\\Downloader", "Say \"hi\"\\\tthere", "caf\xC3\xA9"), kSuccess);
  ASSERT_EQ(CreateKey(kUser, "Software\\Corvane Entertainment\\alpha"), kSuccess);
  ASSERT_EQ(SetText(kUser, "SOFTWARE\\CORVANE ENTERTAINMENT\\VELMORA II", "installpath", "D:\\Velmora II"), kSuccess);
  ASSERT_EQ(DeleteValue(kUser, game, "BLOB"), kSuccess);
  // Temp is made, filled and deleted again, so the golden text also covers a key that has come and
  // gone.
  ASSERT_EQ(CreateKey(kUser, game + "\\Temp"), kSuccess);
  ASSERT_EQ(SetDword(kUser, game + "\\Temp", "Gone", 1), kSuccess);
  ASSERT_EQ(DeleteKey(kUser, game + "\\Temp"), kSuccess);
  // The empty path puts the value on the hive root, and the type is given as a bare number instead
  // of one of the named constants.
  ASSERT_EQ(SetValue(kUser, "", "RootValue", 42, "\x01", 1), kSuccess);
  ASSERT_EQ(SetText(kUser, "Software\\Linkhall\\Downloader", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x8E\xAE"), kSuccess);

  const std::string golden = TestSupport::ReadHostFile(GoldenFile("HKEY_CURRENT_USER.reg"));
  // The whole text is compared, so a change to the order, escaping or spacing of the writer needs
  // a matching change to the golden file.
  EXPECT_EQ(HiveText(kUser), golden);
}

TEST(RegistryStore, AFileChangedBehindTheProcessIsReadAfresh) {
  TestSupport::ScopedDataRoot root;
  ASSERT_EQ(CreateKey(kUser, "Software\\X"), kSuccess);
  ASSERT_EQ(SetDword(kUser, "Software\\X", "V", 1), kSuccess);
  ASSERT_EQ(ReadValue(kUser, "Software\\X", "V")->data, std::string("\x01\0\0\0", 4));
  // Another writer leaves a file of the same size with one byte changed.
  std::string text = HiveText(kUser);
  // The dword 1 is written as the hex digits 01000000. Changing the first two digits makes it 2
  // and keeps the length, so the file size alone cannot reveal the change.
  const size_t at = text.find("01000000");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 2, "02");
  TestSupport::WriteHostFile(HiveFilePath(kUser), text);
  EXPECT_EQ(ReadValue(kUser, "Software\\X", "V")->data, std::string("\x02\0\0\0", 4));
  // The save for W has to start from the changed file. Had it started from the tree read earlier,
  // it would have put V back to 1.
  ASSERT_EQ(SetDword(kUser, "Software\\X", "W", 3), kSuccess);
  EXPECT_EQ(ReadValue(kUser, "Software\\X", "V")->data, std::string("\x02\0\0\0", 4));
  // And a file that disappears is an empty hive again.
  std::filesystem::remove(HiveFilePath(kUser));
  // The expected error is the one for a missing key, not for an unreadable file, since a hive
  // without a file counts as empty.
  EXPECT_EQ(OpenKey(kUser, "Software\\X"), kErrorFileNotFound);
}

TEST(RegistryStore, ACorruptHiveIsReportedAndNeverOverwritten) {
  TestSupport::ScopedDataRoot root;
  ASSERT_EQ(CreateKey(kUser, "Software\\X"), kSuccess);
  // The value line announces four bytes and gives two, and the closing "end" line is absent.
  const std::string garbage = "corvane-registry 1 \"HKEY_CURRENT_USER\"\nkey \"Software\"\nvalue \"V\" dword 4 0100\n";
  TestSupport::WriteHostFile(HiveFilePath(kUser), garbage);
  EXPECT_EQ(OpenKey(kUser, "Software"), kErrorCorrupt);
  // A change has to parse the present file before it can save a new one. The parse error must stop
  // it there, so the file is still the same byte for byte afterwards.
  EXPECT_EQ(CreateKey(kUser, "Software\\Y"), kErrorCorrupt);
  EXPECT_EQ(SetDword(kUser, "Software", "W", 1), kErrorCorrupt);
  EXPECT_EQ(DeleteKey(kUser, "Software\\X"), kErrorCorrupt);
  EXPECT_EQ(TestSupport::ReadHostFile(HiveFilePath(kUser)), garbage);
  // A hive file that cannot be read at all.
  std::filesystem::remove(HiveFilePath(kMachine));
  // A folder in place of the file makes the path exist without being readable. Even the root then
  // fails to open, while a missing file would give an empty hive.
  std::filesystem::create_directories(HiveFilePath(kMachine));
  EXPECT_EQ(OpenKey(kMachine, ""), kErrorCantRead);
}

TEST(RegistryStore, Utf16BytesRoundTrip) {
  struct Case {
    std::string utf8;
    // Results are low byte first and built with explicit lengths, because they can hold zero
    // bytes. U+1F3AE shows the surrogate pair: less 0x10000 it is 0xF3AE, whose upper bits give
    // D83C and lower ten bits DFAE, stored as 3C D8 AE DF.
    std::string utf16;
  } cases[] = {
      {"", ""},
      {"A", std::string("A\0", 2)},
      {"\xC3\xA9", std::string("\xE9\x00", 2)},
      {"\xE2\x82\xAC", std::string("\xAC\x20", 2)},
      {"\xF0\x9F\x8E\xAE", std::string("\x3C\xD8\xAE\xDF", 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16Bytes(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf8FromUtf16Bytes(c.utf16), c.utf8) << c.utf8;
  }
  // Malformed input becomes U+FFFD, one replacement per bad byte.
  EXPECT_EQ(Utf16Bytes("\xC3"), std::string("\xFD\xFF", 2));
  EXPECT_EQ(Utf16Bytes("\xC0\xAF"), std::string("\xFD\xFF\xFD\xFF", 4));      // overlong '/'
  EXPECT_EQ(Utf8FromUtf16Bytes(std::string("\x00\xD8", 2)), "\xEF\xBF\xBD");  // lone surrogate
}

TEST(HiveFile, RefusesMalformedFiles) {
  // A good first line, ending in a newline, so that the cases built on it fail because of what
  // follows it.
  const std::string head = "corvane-registry 1 \"HKEY_CURRENT_USER\"\n";
  // Some cases rest on limits or folding: "A" and "a" are the same key, 1048577 is one byte over 1
  // MiB, and 99999999999 does not fit in 32 bits.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no end", head},
      {"no final newline", head + "end"},
      {"wrong hive", "corvane-registry 1 \"HKEY_LOCAL_MACHINE\"\nend\n"},
      {"wrong version", "corvane-registry 2 \"HKEY_CURRENT_USER\"\nend\n"},
      {"text after end", head + "end\nkey \"A\"\n"},
      {"missing parent", head + "key \"A\" \"B\"\nend\n"},
      {"duplicate key", head + "key \"A\"\nkey \"a\"\nend\n"},
      {"backslash in a key name", head + "key \"A\\\\B\"\nend\n"},
      {"empty key name", head + "key \"\"\nend\n"},
      {"duplicate value", head + "key \"A\"\n  value \"v\" dword 0\n  value \"V\" dword 0\nend\n"},
      {"short data", head + "key \"A\"\n  value \"v\" dword 4 010000\nend\n"},
      {"long data", head + "key \"A\"\n  value \"v\" dword 1 0100\nend\n"},
      {"bad hex", head + "key \"A\"\n  value \"v\" binary 1 zz\nend\n"},
      {"oversized value", head + "key \"A\"\n  value \"v\" binary 1048577 00\nend\n"},
      {"huge size", head + "key \"A\"\n  value \"v\" binary 99999999999 00\nend\n"},
      {"unknown type word", head + "key \"A\"\n  value \"v\" text 0\nend\n"},
      {"bad escape", head + "key \"A\\q\"\nend\n"},
      {"raw control byte", head + "key \"A\x01\"\nend\n"},
      {"unterminated quote", head + "key \"A\nend\n"},
      {"security twice", head + "key \"A\"\n  security \"x\"\n  security \"y\"\nend\n"},
      {"security on the root", head + "  security \"x\"\nend\n"},
      {"root after keys", head + "key \"A\"\nkey\n  value \"v\" dword 0\nend\n"},
      {"unknown line", head + "keys \"A\"\nend\n"},
  };
  for (const auto& c : cases) {
    HiveData data;
    EXPECT_FALSE(data.Parse(c.text, Hive::CurrentUser)) << c.what;
    // A failed parse must not leave a partial tree. In the duplicate key case, for example, the
    // first key was well formed and still must not be there.
    EXPECT_TRUE(data.Root().subkeys.empty()) << c.what;
  }
  HiveData ok;
  // The counterpart to the refusals: a parser that refused everything would pass the loop above.
  // It also fixes that comments, blank lines and numeric types are accepted.
  EXPECT_TRUE(ok.Parse(head + "# comment\n\nkey \"A\"\n  value \"v\" 42 2 00ff\nend\n", Hive::CurrentUser));
  ASSERT_NE(ok.Root().FindSubkey("a"), nullptr);
  EXPECT_EQ(ok.Root().FindSubkey("a")->FindValue("V")->type, 42u);
}

TEST(RegistryStoreThreads, FourThreadsLoseNoValue) {
  NoFlushToDisk fast;
  TestSupport::ScopedDataRoot root;
  ASSERT_EQ(CreateKey(kUser, "Software\\Shared"), kSuccess);
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop goes on changing its variable while
    // the thread runs.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Names differ by thread and round, so no write replaces another. If two saves started
        // from the same old state, a name would be missing at the end.
        EXPECT_EQ(SetDword(kUser, "Software\\Shared", "t" + std::to_string(t) + "-" + std::to_string(i), i), kSuccess);
        uint32_t size = 0;
        // This thread wrote its "-0" value in its first round, so it must be found from then on.
        // With a null buffer the call only asks for the size and succeeds, where a short buffer
        // would give kErrorMoreData.
        EXPECT_EQ(QueryValue(kUser, "Software\\Shared", "t" + std::to_string(t) + "-0", nullptr, nullptr, 0, &size),
                  kSuccess);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> names;
  ASSERT_EQ(EnumerateValues(kUser, "Software\\Shared", &names), kSuccess);
  // 4 threads of 150 values make 600 names.
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kEach));
}

namespace {

// The changes each crash child makes, in order; each is one save.
uint32_t ApplyChange(int step) {
  const std::string key = "Software\\Corvane Entertainment\\Crash";
  // The steps work in groups of five and must run in order from 0, since later ones need what
  // earlier ones made. Step 6 creates Sub6, step 7 writes 207 characters into it, step 8 deletes
  // it and step 9 deletes the Counter set by step 5.
  switch (step % 5) {
    case 0:
      return SetDword(kUser, key, "Counter", static_cast<uint32_t>(step));
    case 1:
      return CreateKey(kUser, key + "\\Sub" + std::to_string(step));
    case 2:
      return SetText(kUser, key + "\\Sub" + std::to_string(step - 1), "Text", std::string(200 + step, 'x'));
    case 3:
      return DeleteKey(kUser, key + "\\Sub" + std::to_string(step - 2));
    default:
      return DeleteValue(kUser, key, "Counter");
  }
}

// Saves are counted from 1, so -1 matches none until a child picks its save.
int g_killAtSave = -1;
Platform::StateFiles::ReplaceStage g_killStage;
int g_saves = 0;

void KillHook(Platform::StateFiles::ReplaceStage stage, const std::string&) {
  // Counting happens at the first stage and before the comparison, so all stages of one save see
  // the same number.
  if (stage == Platform::StateFiles::ReplaceStage::TempOpened) ++g_saves;
  // SIGKILL cannot be caught, so no destructor or cleanup runs and the files stay as they were at
  // this stage.
  if (g_saves == g_killAtSave && stage == g_killStage) raise(SIGKILL);
}

}  // namespace

// Children end by SIGKILL while they save: at a chosen stage of a chosen save
// (the store's own seam), or when the parent has seen a chosen number of
// changes done. The hive left behind always parses and equals the state
// before or after the change under way.
TEST(RegistryStore, ProcessesKilledDuringSavesLeaveAWholeStore) {
  NoFlushToDisk fast;
  constexpr int kChanges = 12;
  std::vector<std::string> expected;  // the hive text after 0..kChanges changes
  {
    TestSupport::ScopedDataRoot reference;
    ASSERT_EQ(CreateKey(kUser, "Software\\Corvane Entertainment\\Crash"), kSuccess);
    ASSERT_EQ(SetDword(kUser, "Software\\Corvane Entertainment\\Crash", "Start", 1), kSuccess);
    // Entry 0 is the state before any change, so entry n is the text after n changes and the list
    // ends up with 13 entries.
    expected.push_back(HiveText(kUser));
    for (int step = 0; step < kChanges; ++step) {
      ASSERT_EQ(ApplyChange(step), kSuccess) << step;
      expected.push_back(HiveText(kUser));
    }
  }
  TestSupport::ScopedDataRoot root;
  ASSERT_EQ(CreateKey(kUser, "Software"), kSuccess);  // makes the folders
  // The seed is fixed, so the same saves and stages are drawn on every run and a failing child
  // number can be repeated.
  std::mt19937 random(29);
  const Platform::StateFiles::ReplaceStage stages[] = {
      Platform::StateFiles::ReplaceStage::TempOpened, Platform::StateFiles::ReplaceStage::HalfWritten,
      Platform::StateFiles::ReplaceStage::Written, Platform::StateFiles::ReplaceStage::Renamed};
  std::set<size_t> statesSeen;
  for (int child = 0; child < 200; ++child) {
    // Every child starts from the same state. Only the hive file is rewritten, so later children
    // also run beside whatever a killed save left in the folder.
    TestSupport::WriteHostFile(HiveFilePath(kUser), expected[0]);
    const bool bySeam = child % 2 == 0;
    const int killAt = static_cast<int>(random() % kChanges) + 1;  // the save of change killAt
    const auto stage = stages[random() % 4];
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(progress[0]);
      if (bySeam) {
        // Set after the fork, so the hook and its counters act in this child alone and the
        // parent's own store calls stay unaffected.
        g_killAtSave = killAt;
        g_killStage = stage;
        Platform::StateFiles::SetReplaceHook(KillHook);
      }
      for (int step = 0; step < kChanges; ++step) {
        // The child leaves by _exit, so it neither goes on with the parent's tests nor destroys
        // the data root they share. The codes tell the failures apart in the parent's message.
        if (ApplyChange(step) != kSuccess) _exit(3);
        // One byte is sent after a change has returned. Bytes in the pipe outlive the child, so
        // the parent can count the finished changes after the kill.
        if (write(progress[1], "+", 1) != 1) _exit(4);
      }
      if (bySeam) _exit(5);  // the seam did not fire
      pause();               // wait for the parent's signal
      _exit(0);
    }
    // While the parent held its own write end open, the last read loop would not see the end of
    // the pipe and would wait forever.
    close(progress[1]);
    size_t done = 0;
    char c;
    // A kill in save 4 leaves three finished changes.
    const size_t killAfter = static_cast<size_t>(killAt - 1);
    if (!bySeam) {
      while (done < killAfter && read(progress[0], &c, 1) == 1) ++done;
      // The child has not been waiting, so it may have done more changes by now. The loop that
      // follows counts the bytes still in the pipe and ends when the child is gone.
      kill(pid, SIGKILL);
    }
    while (read(progress[0], &c, 1) == 1) ++done;
    close(progress[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child " << child << " status " << status;
    // Opening a key makes the store parse the file left behind, which must not be reported as
    // corrupt.
    ASSERT_EQ(OpenKey(kUser, "Software"), kSuccess) << "child " << child;
    const std::string text = HiveText(kUser);
    if (bySeam) {
      ASSERT_EQ(done, killAfter) << "child " << child;
      // Once the rename is done the new file is in place, although the call did not return. Killed
      // in save 4, the store holds state 4 after Renamed and state 3 after the other stages.
      const size_t state = stage == Platform::StateFiles::ReplaceStage::Renamed ? done + 1 : done;
      ASSERT_EQ(text, expected[state]) << "child " << child;
      statesSeen.insert(state);
    } else {
      // The signal may land after a save and before its byte is sent, so the file may be one
      // change ahead of the count. With all 12 done there is no later entry to compare with.
      ASSERT_TRUE(text == expected[done] || (done < expected.size() - 1 && text == expected[done + 1]))
          << "child " << child << " done " << done;
    }
  }
  // Guards the test itself: the drawn kills must reach more than five different states.
  EXPECT_GT(statesSeen.size(), 5u);
}

TEST(RegistryStore, TwoProcessesWritingAThousandValuesEachLoseNone) {
  NoFlushToDisk fast;
  TestSupport::ScopedDataRoot root;
  ASSERT_EQ(CreateKey(kMachine, "Software\\Corvane Entertainment\\Shared"), kSuccess);
  constexpr int kEach = 1000;
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    // The child only writes and exits with a code. Checks made with the test macros would be
    // recorded in its own copy of the test and not reach the parent.
    if (pids[p] == 0) {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
        if (SetDword(kMachine, "Software\\Corvane Entertainment\\Shared", name, static_cast<uint32_t>(i)) != kSuccess)
          _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> names;
  ASSERT_EQ(EnumerateValues(kMachine, "Software\\Corvane Entertainment\\Shared", &names), kSuccess);
  // The set drops repeated names, so 2000 entries mean 2000 different values and not some listed
  // twice.
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), 2u * kEach);
  for (int p = 0; p < 2; ++p) {
    // A step of 97 samples 11 values per process, from 0 to 970.
    for (int i = 0; i < kEach; i += 97) {
      auto v = ReadValue(kMachine, "Software\\Corvane Entertainment\\Shared",
                         "p" + std::to_string(p) + "-" + std::to_string(i));
      ASSERT_TRUE(v);
      // Only the low byte is compared: 970 is 0x3CA, so its first byte must be 0xCA.
      EXPECT_EQ(static_cast<uint8_t>(v->data[0]), static_cast<uint8_t>(i));
    }
  }
}
