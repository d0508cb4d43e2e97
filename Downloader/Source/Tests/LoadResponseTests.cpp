/*
 * Tests the parsing of torrent metainfo, its loading from a file, the expansion of direct download
 * addresses and the decoding of compact peer lists. The parser cases build bencoded text from a
 * Meta, a valid fixture in which a case changes some entries, and compare the ResponseInfo that
 * comes back, or the refusal that is logged. The mktorrent cases write pseudo-random content, let
 * the tool describe it, and compare the loaded record with hashes worked out separately by python3
 * and aria2c. Tests that read the log set up a ScopedLogFolder first and flush core log 0 before
 * they look at the lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Bencode.h"
#include "Corvane/Sys/Log.h"
#include "LoadResponse.h"
#include "LogFixture.h"
#include "Platform/Config.h"
#include "Programs.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tools.h"

using Bencode::Dict;
using Bencode::Int;
using Bencode::List;
using Bencode::Str;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Filler of the right size for "pieces": 20 bytes for each piece, with the count rounded up, so
// 100000 bytes in pieces of 32768 give 4 digests. They are not real hashes, which is enough here
// because the parser is given no content to check them against. A piece length of 0 or less gives
// an empty text instead of a division by zero.
std::string Digests(int64_t total, int64_t pieceLength) {
  const int64_t count = pieceLength > 0 ? (total + pieceLength - 1) / pieceLength : 0;
  std::string pieces;
  for (int64_t i = 0; i < count; ++i) pieces += std::string(20, static_cast<char>('A' + i % 26));
  return pieces;
}

// Replaces the value in place when the key is there and otherwise appends it at the end, so a new
// key can land out of sorted order. The value must already be bencoded.
void Set(Entries& entries, const std::string& key, const std::string& value) {
  for (auto& e : entries) {
    if (e.first == key) {
      e.second = value;
      return;
    }
  }
  entries.emplace_back(key, value);
}

// Does nothing when the key is absent.
void Erase(Entries& entries, const std::string& key) {
  entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; }),
                entries.end());
}

// A metainfo text kept as its top-level and info entries, so a case can change
// one of them.
struct Meta {
  Entries top = {{"announce", Str("http://127.0.0.1:6969/announce")}};
  Entries info;
  std::string InfoBytes() const { return Dict(info); }
  // Bencoded dictionaries keep their keys sorted, so the top level is sorted here, after "info"
  // joins it, and cases may list their top entries in any order. The info entries go out through
  // InfoBytes in the order they are stored, which keeps InfoBytes equal to the part of the text
  // that the info hash covers.
  std::string Bytes() const {
    Entries all = top;
    all.emplace_back("info", InfoBytes());
    std::sort(all.begin(), all.end());
    return Dict(all);
  }
};

// A valid torrent of one file: three full pieces of 32768 bytes and a last one of 1696. The
// refusal cases start from it and break one thing, so its own values have to stay acceptable.
Meta SingleFile() {
  Meta m;
  m.info = {{"length", Int(100000)},
            {"name", Str("game.bin")},
            {"piece length", Int(32768)},
            {"pieces", Str(Digests(100000, 32768))}};
  return m;
}

// Encodes the components as they are given, bad ones included, so that refusal cases can use it
// too.
std::string FileEntry(int64_t length, const std::vector<std::string>& path) {
  std::vector<std::string> components;
  for (const std::string& c : path) components.push_back(Str(c));
  return Dict({{"length", Int(length)}, {"path", List(components)}});
}

// The total sets nothing but the number of digests, so a case that changes the file lengths passes
// a matching total or expects to be refused for another reason. The default 70000 bytes need 3
// pieces.
Meta MultiFile(const std::vector<std::string>& files = {FileEntry(40000, {"Data", "a.bin"}),
                                                        FileEntry(30000, {"b.bin"})},
               int64_t total = 70000) {
  Meta m;
  m.info = {{"files", List(files)},
            {"name", Str("Game")},
            {"piece length", Int(32768)},
            {"pieces", Str(Digests(total, 32768))}};
  return m;
}

bool Parse(const std::string& bytes, ResponseInfo* record) { return ParseResponse(bytes.data(), bytes.size(), record); }

TEST(ParseResponse, SingleFile) {
  const Meta m = SingleFile();
  ResponseInfo r;
  ASSERT_TRUE(Parse(m.Bytes(), &r));
  EXPECT_EQ(r.announce, "http://127.0.0.1:6969/announce");
  EXPECT_EQ(r.name, "game.bin");
  EXPECT_EQ(r.totalLength, 100000);
  EXPECT_EQ(r.pieceLength, 32768);
  EXPECT_EQ(r.chunkLength, 32768);  // absent: the piece length
  // 100000 / 32768 is a little over 3, and the partial piece counts as one.
  EXPECT_EQ(r.pieceCount, 4u);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].path, "game.bin");
  EXPECT_EQ(r.files[0].length, 100000);
  // Neither key is in the text, so both keep -1, which sets "absent" apart from a stored 0.
  EXPECT_EQ(r.choosePath, -1);
  EXPECT_EQ(r.autolaunch, -1);
  // The hash is the SHA-1 of the info dictionary's bytes as they stand in the text.
  EXPECT_EQ(r.infoHash, Sha1OfText(m.InfoBytes()));
  EXPECT_EQ(EncodeInfoDictionary(r), m.InfoBytes());
}

TEST(ParseResponse, SeveralFilesJoinTheirPathsAndEncodeFilesFirst) {
  const Meta m = MultiFile();
  ResponseInfo r;
  ASSERT_TRUE(Parse(m.Bytes(), &r));
  // The total is filled from the single-file "length" key. With a "files" list it stays 0, and the
  // sizes are in the file entries.
  EXPECT_EQ(r.totalLength, 0);
  ASSERT_EQ(r.files.size(), 2u);
  // Path components are joined with a backslash, whatever the host's own separator is.
  EXPECT_EQ(r.files[0].path, "Data\\a.bin");
  EXPECT_EQ(r.files[0].length, 40000);
  EXPECT_EQ(r.files[1].path, "b.bin");
  EXPECT_EQ(r.pieceCount, 3u);
  const std::string encoded = EncodeInfoDictionary(r);
  // "d" opens the dictionary and "5:files" is its first key, ahead of "name" in sorted order.
  EXPECT_EQ(encoded.substr(0, 8), "d5:files");
  EXPECT_EQ(encoded, m.InfoBytes());
}

// The fixture with every extra key, a "server list" with elements to skip,
// "chunk length" at the top and inside "info", and values of the wrong type.
Meta ExtraKeys() {
  Meta m = MultiFile({FileEntry(40000, {"Data", "a.bin"}), FileEntry(30000, {".hidden_file__", "x"})});
  // Two of the six "server list" elements are usable, the first and the last. The others lack
  // "end", are not a dictionary, hold text in "begin" or hold a number in "url".
  m.top = {
      {"announce", Str("http://tracker.invalid/announce|http://backup.invalid/announce")},
      {"creation date", Int(0x1'2345'6789)},
      {"show eula", Str("yes")},
      {"choose path", Dict({})},
      {"launch target", Str("Game.exe")},
      {"done label", Str("Done")},
      {"download label", Str("Downloading")},
      {"direct download", Str("http://10.0.0.[1-2]/data|http://mirror.invalid/x")},
      {"download type", Int(2)},
      {"server list",
       List({Dict({{"begin", Int(0)}, {"end", Int(5)}, {"url", Str("http://s1.invalid/p")}}),
             Dict({{"begin", Int(1)}, {"url", Str("http://no-end.invalid/")}}), Int(5),
             Dict({{"begin", Str("x")}, {"end", Int(1)}, {"url", Str("http://bad-begin.invalid/")}}),
             Dict({{"begin", Int(2)}, {"end", Int(-1)}, {"url", Int(3)}}),
             Dict({{"begin", Int(0x1'0000'0002)}, {"end", Int(-1)}, {"url", Str("http://s2.invalid:8080/a/b")}})})},
      {"notes url", Int(5)},
      {"locale", Str("enUS")},
      {"autolaunch", Str("soon")},
      {"disable p2p", Int(1)},
      {"ignore root", Int(7)},
      {"alignment length", Int(4096)},
      {"chunk length", Int(65536)},
  };
  // Set appends this key behind "pieces", so the sort below is needed to bring it to its place
  // before "files".
  Set(m.info, "chunk length", Int(999));
  std::sort(m.info.begin(), m.info.end());
  return m;
}

TEST(ParseResponse, EveryExtraKey) {
  const Meta m = ExtraKeys();
  ResponseInfo r;
  ASSERT_TRUE(Parse(m.Bytes(), &r));
  EXPECT_EQ(r.announce, "http://tracker.invalid/announce|http://backup.invalid/announce");
  EXPECT_EQ(r.creationDate, 0x2345'6789u);  // low 32 bits
  EXPECT_EQ(r.showEula, 0u);                // a string where a number belongs
  EXPECT_EQ(r.choosePath, 0);               // present, wrong type: 0, not -1
  EXPECT_EQ(r.autolaunch, 0);
  EXPECT_EQ(r.notesUrl, "");
  EXPECT_EQ(r.launchTarget, "Game.exe");
  EXPECT_EQ(r.doneLabel, "Done");
  EXPECT_EQ(r.downloadLabel, "Downloading");
  EXPECT_EQ(r.locale, "enUS");
  EXPECT_EQ(r.downloadType, 2u);
  // Flags are read as zero or not zero: "disable p2p" is 1 and "ignore root" is 7, and both come
  // out true.
  EXPECT_TRUE(r.disableP2p);
  EXPECT_TRUE(r.ignoreRoot);
  EXPECT_EQ(r.alignmentLength, 4096);
  EXPECT_EQ(r.chunkLength, 65536);  // the top-level one
  EXPECT_EQ(r.directDownload, "http://10.0.0.[1-2]/data|http://mirror.invalid/x");
  // Three servers come from "direct download", where the range [1-2] gives two addresses and the
  // mirror one, and two from "server list". The direct ones stand first.
  ASSERT_EQ(r.servers.size(), 5u);
  const char* urls[] = {"http://10.0.0.1/data", "http://10.0.0.2/data", "http://mirror.invalid/x",
                        "http://s1.invalid/p", "http://s2.invalid:8080/a/b"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r.servers[i].url, urls[i]);
  EXPECT_EQ(r.servers[0].scheme, "http://");
  EXPECT_EQ(r.servers[0].host, "10.0.0.1");
  // The slash between host and path belongs to neither part.
  EXPECT_EQ(r.servers[0].path, "data");
  // A direct download address has no range of its own, so it gets begin 0 and end -1.
  EXPECT_EQ(r.servers[0].begin, 0u);
  EXPECT_EQ(r.servers[0].end, -1);
  EXPECT_EQ(r.servers[3].begin, 0u);
  EXPECT_EQ(r.servers[3].end, 5);
  // The port stays part of the host text.
  EXPECT_EQ(r.servers[4].host, "s2.invalid:8080");
  EXPECT_EQ(r.servers[4].path, "a/b");
  // The stored 0x100000002 does not fit in 32 bits, and its low half is 2.
  EXPECT_EQ(r.servers[4].begin, 2u);
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.files[1].path, ".hidden_file__\\x");
  // The extra info key counts for the hash peers use, not for the re-encoding.
  EXPECT_EQ(r.infoHash, Sha1OfText(m.InfoBytes()));
  EXPECT_NE(EncodeInfoDictionary(r), m.InfoBytes());
}

TEST(ParseResponse, MissingKeysLeaveTheFieldsAndFailureLeavesTheRecord) {
  ScopedLogFolder folder;
  ResponseInfo r;
  // Values that differ from the defaults, so the test can tell a field left alone from one set
  // back to its default.
  r.launchTarget = "kept";
  r.choosePath = 3;
  ASSERT_TRUE(Parse(SingleFile().Bytes(), &r));
  EXPECT_EQ(r.launchTarget, "kept");
  EXPECT_EQ(r.choosePath, 3);
  const ResponseInfo before = r;
  // Well-formed bencoding with a new "announce" but no "info". The refusal must not let the
  // announce value that was already readable slip into the record.
  EXPECT_FALSE(Parse("d8:announce3:newe", &r));
  EXPECT_EQ(r.announce, before.announce);
  EXPECT_EQ(r.files.size(), before.files.size());
}

// One text the parser must refuse. The name becomes part of the test's name, so it has to be
// unique and made of letters, digits or underscores.
struct RefusalCase {
  const char* name;
  std::string bytes;
  const char* line;  // part of the log line
};
// Test logs show the case by its name, not as bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Most cases start from a fixture that parses and change as little as they can, so that the
// refusal comes from the rule under test. Where one change would also upset the piece count,
// "pieces" is adjusted with it, because otherwise a different check could answer first.
std::vector<RefusalCase> RefusalCases() {
  std::vector<RefusalCase> cases;
  // Hands the caller a fresh single-file Meta to change and returns the finished text.
  auto single = [](auto change) {
    Meta m = SingleFile();
    change(m);
    return m.Bytes();
  };
  auto multi = [](const std::vector<std::string>& files, int64_t total = 70000) {
    return MultiFile(files, total).Bytes();
  };
  // Names that would be empty, point to a folder, hold a separator or begin with a drive. A letter
  // and a colon at the very start are what count as a drive: "C:game" is refused, while
  // AcceptsTheLimits has "ab:c" accepted.
  for (const auto& [label, name] : std::vector<std::pair<const char*, std::string>>{{"NameEmpty", ""},
                                                                                    {"NameDot", "."},
                                                                                    {"NameDotDot", ".."},
                                                                                    {"NameSlash", "a/b"},
                                                                                    {"NameBackslash", "a\\b"},
                                                                                    {"NameDrive", "C:game"},
                                                                                    {"NameLowerDrive", "d:"}}) {
    cases.push_back({label, single([&](Meta& m) { Set(m.info, "name", Str(name)); }), "bad name in \"name\""});
  }
  // A missing name and one of the wrong type give the same line as an empty one.
  cases.push_back({"NameMissing", single([](Meta& m) { Erase(m.info, "name"); }), "bad name in \"name\""});
  cases.push_back({"NameNotText", single([](Meta& m) { Set(m.info, "name", Int(4)); }), "bad name in \"name\""});
  for (const auto& [label, component] : std::vector<std::pair<const char*, std::string>>{{"PathEmpty", ""},
                                                                                         {"PathDot", "."},
                                                                                         {"PathDotDot", ".."},
                                                                                         {"PathSlash", "x/y"},
                                                                                         {"PathBackslash", "x\\y"},
                                                                                         {"PathDrive", "D:"}}) {
    // The bad component stands behind a good one, so checking the first component alone would not
    // be enough.
    cases.push_back(
        {label, multi({FileEntry(40000, {"Data", component}), FileEntry(30000, {"b.bin"})}), "bad name in \"path\""});
  }
  cases.push_back({"PathComponentNotText", multi({Dict({{"length", Int(70000)}, {"path", List({Int(1)})}})}),
                   "component that is not a string"});
  cases.push_back({"PathNotList", multi({Dict({{"length", Int(70000)}, {"path", Str("a")}})}), "without a \"path\""});
  // A list element that is no dictionary is reported like an entry that has no path.
  cases.push_back({"FileNotDictionary", multi({Int(70000)}), "without a \"path\""});
  cases.push_back({"PathListEmpty", multi({FileEntry(70000, {})}), "an empty \"path\""});
  // "length" goes out as "files" comes in, so the text describes one layout and not both.
  cases.push_back({"FilesNotList", single([](Meta& m) {
                     Erase(m.info, "length");
                     Set(m.info, "files", Str("x"));
                   }),
                   "\"files\" is not a list"});
  // Both entries join to Data\a.bin once case is ignored, and on a file system that ignores case
  // the second would overwrite the first.
  cases.push_back({"SameNameCaseBlind",
                   multi({FileEntry(40000, {"Data", "A.bin"}), FileEntry(30000, {"data", "a.BIN"})}),
                   "two files named"});
  // Four digests and one stray byte make 81 bytes.
  cases.push_back({"PiecesNotMultipleOf20",
                   single([](Meta& m) { Set(m.info, "pieces", Str(Digests(100000, 32768) + "x")); }),
                   "not a multiple of 20"});
  // A length of 0 must be caught before the piece count is worked out, since that divides by it.
  cases.push_back({"PieceLengthZero", single([](Meta& m) {
                     Set(m.info, "piece length", Int(0));
                     Set(m.info, "pieces", Str(""));
                   }),
                   "outside 1 to 134217728"});
  cases.push_back({"PieceLengthNegative", single([](Meta& m) { Set(m.info, "piece length", Int(-32768)); }),
                   "outside 1 to 134217728"});
  // The limit is 128 << 20 = 134217728, and this is one more. AcceptsTheLimits covers the limit
  // itself.
  cases.push_back({"PieceLengthAbove128MiB",
                   single([](Meta& m) { Set(m.info, "piece length", Int((int64_t{128} << 20) + 1)); }),
                   "outside 1 to 134217728"});
  cases.push_back({"ChunkLengthNegative", single([](Meta& m) { Set(m.top, "chunk length", Int(-1)); }),
                   "\"chunk length\" -1 is negative"});
  // -1 and 70001 add up to 70000, so the sum and the piece count look right and the sign of the
  // single entry is what gives it away.
  cases.push_back({"FileLengthNegative", multi({FileEntry(-1, {"a"}), FileEntry(70001, {"b"})}), "negative length"});
  // INT64_MAX + 1 cannot be held in a signed 64-bit sum, so the overflow has to be noticed before
  // the addition.
  cases.push_back({"LengthsOverflow", multi({FileEntry(INT64_MAX, {"a"}), FileEntry(1, {"b"})}), "beyond 64 bits"});
  // No bytes and no digests agree with each other, so the piece count would not catch this one.
  cases.push_back({"NoBytes", single([](Meta& m) {
                     Set(m.info, "length", Int(0));
                     Set(m.info, "pieces", Str(""));
                   }),
                   "holds no bytes"});
  // A torrent with neither "length" nor "files" ends at the same line as one of length 0.
  cases.push_back({"NoLength", single([](Meta& m) {
                     Erase(m.info, "length");
                     Set(m.info, "pieces", Str(""));
                   }),
                   "holds no bytes"});
  // 65536 / 32768 gives 2 digests where 100000 bytes need 4.
  cases.push_back({"TooFewPieces", single([](Meta& m) { Set(m.info, "pieces", Str(Digests(65536, 32768))); }),
                   "need 4 pieces, \"pieces\" holds 2"});
  // 200000 / 32768 is just over 6, so 7 digests are written. Surplus digests are refused as well
  // as missing ones.
  cases.push_back({"TooManyPieces", single([](Meta& m) { Set(m.info, "pieces", Str(Digests(200000, 32768))); }),
                   "need 4 pieces, \"pieces\" holds 7"});
  // A valid bencoded integer, so the type of the outermost value is what is wrong.
  cases.push_back({"TopNotDictionary", "i1e", "not a bencoded dictionary"});
  // The first 60 bytes end before the outer dictionary is closed.
  cases.push_back({"Truncated", SingleFile().Bytes().substr(0, 60), "not a bencoded dictionary"});
  cases.push_back({"NoInfo", Dict({{"announce", Str("x")}}), "no \"info\" dictionary"});
  cases.push_back({"InfoNotDictionary", Dict({{"info", List({})}}), "no \"info\" dictionary"});
  return cases;
}

class ParseRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(ParseRefusal, FalseWithItsLine) {
  ScopedLogFolder folder;
  ResponseInfo r;
  EXPECT_FALSE(Parse(GetParam().bytes, &r));
  // Writes out what the log still holds, so that the file is complete when it is read.
  Corvane::Log::Flush(0);
  const std::vector<std::string> lines = folder.Lines("Logs/Downloader.log");
  // A refusal logs exactly one line, so a second check must not report again after the first has
  // failed.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("response file refused: "));
  EXPECT_THAT(lines[0], HasSubstr(GetParam().line));
  // The record is still as it was constructed, with no file from a partly read text.
  EXPECT_TRUE(r.files.empty());
}

// Uses the case's name in place of a running number, so a failure says which rule broke.
INSTANTIATE_TEST_SUITE_P(Table, ParseRefusal, testing::ValuesIn(RefusalCases()),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(ParseResponse, AcceptsTheLimits) {
  Meta m = SingleFile();
  // The largest piece length allowed. One piece then covers the whole file, so a single digest is
  // right.
  Set(m.info, "piece length", Int(int64_t{128} << 20));
  Set(m.info, "pieces", Str(Digests(100000, int64_t{128} << 20)));
  ResponseInfo r;
  EXPECT_TRUE(Parse(m.Bytes(), &r));
  m = SingleFile();
  // The smallest torrent: one byte in one piece of one byte.
  Set(m.info, "length", Int(1));
  Set(m.info, "piece length", Int(1));
  Set(m.info, "pieces", Str(Digests(1, 1)));
  // A chunk length of 0 is not an error. It counts as absent, so the piece length, here 1, takes
  // its place.
  Set(m.top, "chunk length", Int(0));
  EXPECT_TRUE(Parse(m.Bytes(), &r));
  EXPECT_EQ(r.chunkLength, 1);
  // Names that only look odd.
  EXPECT_TRUE(
      Parse(MultiFile({FileEntry(40000, {"..x", "ab:c"}), FileEntry(30000, {"x.hidden_file__y"})}).Bytes(), &r));
  EXPECT_EQ(r.files[0].path, "..x\\ab:c");
}

TEST(LoadResponse, ReadsAFileAndRefusesOversizedOnes) {
  ScopedLogFolder folder;
  TestSupport::TempDir dir;
  const std::string good = dir.WriteFile("good.torrent", SingleFile().Bytes());
  ResponseInfo r;
  // Unlike ParseResponse, LoadResponse starts by clearing the record, so an old value must not
  // survive even a failed call.
  r.name = "stale";
  ASSERT_TRUE(LoadResponse(Platform::Paths::FromHostPath(good).c_str(), &r));
  EXPECT_EQ(r.name, "game.bin");
  EXPECT_FALSE(LoadResponse("", &r));
  EXPECT_TRUE(r.name.empty());  // reset first
  EXPECT_FALSE(LoadResponse(nullptr, &r));
  EXPECT_FALSE(LoadResponse(Platform::Paths::FromHostPath(dir.Join("missing.torrent")).c_str(), &r));

  // Sparse files: the size alone decides, nothing is read.
  const std::string big = dir.Join("big.torrent");
  const std::string limit = dir.Join("limit.torrent");
  // truncate lengthens the empty file to 64 MiB and 1 byte without writing any data, which makes
  // it one byte too large.
  ASSERT_EQ(truncate(dir.WriteFile("big.torrent", "").c_str(), (off_t{64} << 20) + 1), 0);
  // Exactly at the limit, so it passes the size check and reaches the parser, which finds a zero
  // byte where the "d" of a dictionary belongs.
  ASSERT_EQ(truncate(dir.WriteFile("limit.torrent", "").c_str(), off_t{64} << 20), 0);
  EXPECT_FALSE(LoadResponse(Platform::Paths::FromHostPath(big).c_str(), &r));
  EXPECT_FALSE(LoadResponse(Platform::Paths::FromHostPath(limit).c_str(), &r));
  Corvane::Log::Flush(0);
  const std::vector<std::string> lines = folder.Lines("Logs/Downloader.log");
  // The two lines belong to the two large files. The empty, null and missing paths before them
  // returned false without a line in this log.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("holds 67108865 bytes, more than 67108864"));
  EXPECT_THAT(lines[1], HasSubstr("not a bencoded dictionary"));
}

// --- Metainfo made by mktorrent ------------------------------------------------

const char kInfoHashScript[] =
    "import hashlib, sys\n"
    "d = open(sys.argv[1], 'rb').read()\n"
    "def skip(i):\n"
    "    c = d[i:i+1]\n"
    "    if c == b'i': return d.index(b'e', i) + 1\n"
    "    if c in (b'l', b'd'):\n"
    "        i += 1\n"
    "        while d[i:i+1] != b'e': i = skip(i)\n"
    "        return i + 1\n"
    "    colon = d.index(b':', i)\n"
    "    return colon + 1 + int(d[i:colon])\n"
    "i = 1\n"
    "while d[i:i+1] != b'e':\n"
    "    key_end = skip(i)\n"
    "    key = d[d.index(b':', i) + 1:key_end]\n"
    "    value_end = skip(key_end)\n"
    "    if key == b'info':\n"
    "        sys.stdout.write(hashlib.sha1(d[key_end:value_end]).hexdigest() + ' ' + d[key_end:value_end].hex())\n"
    "    i = value_end\n";

// One torrent and what the outside tools say about it, which serves as the reference for the
// loader.
struct MadeTorrent {
  std::string path;        // host path of the .torrent
  std::string rawInfo;     // the info dictionary's bytes, from python3
  std::string pythonHash;  // lower-case hex
  std::string aria2Hash;
};

// Runs the loader on torrents it had no part in making. A test first creates content, then calls
// Make to describe it and Load to read the result.
class MktorrentMetainfo : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so a machine without these
    // tools reports a skip and not a failure.
    for (const char* tool : {"mktorrent", "python3", "aria2c"}) {
      if (!TestSupport::HasTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    dir_.WriteFile("hash.py", kInfoHashScript);
  }

  // Writes pseudo-random bytes and returns them for PieceDigests. Files get different bytes, so
  // reading them in the wrong order would change the digests.
  std::string Content(const std::string& relative, size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng_());
    dir_.WriteFile(relative, bytes);
    return bytes;
  }

  // The .torrent is put beside the target and not inside it, so it cannot become part of a folder
  // it describes. The checks are EXPECT and not ASSERT because ASSERT needs a function that
  // returns void.
  MadeTorrent Make(const std::string& target, const std::vector<std::string>& extra) {
    MadeTorrent made;
    made.path = dir_.Join(target + ".torrent");
    // "-l 15" asks for pieces of 2^15 = 32768 bytes, the size PieceDigests works with, so the two
    // have to change together.
    std::vector<std::string> args = {"mktorrent", "-a", "http://127.0.0.1:6969/announce", "-l", "15", "-o", made.path};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir_.Join(target));
    EXPECT_EQ(RunProgram(args).exitCode, 0);
    const ProgramResult python = RunProgram({"python3", dir_.Join("hash.py"), made.path});
    EXPECT_EQ(python.exitCode, 0);
    // The script prints the hash, a space and then the info dictionary as hex.
    const size_t space = python.output.find(' ');
    made.pythonHash = python.output.substr(0, space);
    const std::string hex = python.output.substr(space + 1);
    // Two hex digits make one byte, so "64" becomes "d".
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      made.rawInfo += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    const ProgramResult aria = RunProgram({"aria2c", "-S", made.path});
    EXPECT_EQ(aria.exitCode, 0);
    const size_t at = aria.output.find("Info Hash: ");
    // The label is 11 characters long and a SHA-1 takes 40 hex digits. Without the label the hash
    // stays empty and the comparison in the test fails.
    if (at != std::string::npos) made.aria2Hash = aria.output.substr(at + 11, 40);
    return made;
  }

  // Expects the contents of the files joined in torrent order, because pieces run across file
  // borders. The last slice may be short: 100000 bytes give three of 32768 and one of 1696.
  static std::string PieceDigests(const std::string& content) {
    std::string pieces;
    for (size_t at = 0; at < content.size(); at += 32768) {
      const std::string piece = content.substr(at, 32768);
      const Sha1Bytes d = Sha1OfText(piece);
      pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    return pieces;
  }

  static ResponseInfo Load(const MadeTorrent& made) {
    ResponseInfo r;
    EXPECT_TRUE(LoadResponse(Platform::Paths::FromHostPath(made.path).c_str(), &r));
    return r;
  }

  // Python's hexdigest is lower case, so the digest is brought to the same form before comparing.
  static std::string Lower(const Sha1Bytes& d) { return ToLowerCopy(HexText(d.data(), 20)); }

  TestSupport::TempDir dir_;
  // A fixed seed gives the same content on every run, so a failure can be repeated.
  std::mt19937 rng_{45};
};

TEST_F(MktorrentMetainfo, OneFile) {
  const std::string content = Content("one.bin", 100000);
  const MadeTorrent made = Make("one.bin", {});
  const ResponseInfo r = Load(made);
  EXPECT_EQ(r.announce, "http://127.0.0.1:6969/announce");
  EXPECT_EQ(r.name, "one.bin");
  EXPECT_EQ(r.totalLength, 100000);
  EXPECT_EQ(r.pieceLength, 32768);
  EXPECT_EQ(r.pieceCount, 4u);
  EXPECT_EQ(r.pieces, PieceDigests(content));
  EXPECT_GT(r.creationDate, 0u);
  EXPECT_EQ(Lower(r.infoHash), made.pythonHash);
  EXPECT_EQ(Lower(r.infoHash), made.aria2Hash);
  // With just the known keys in "info", re-encoding the record must reproduce the tool's bytes
  // exactly.
  EXPECT_EQ(EncodeInfoDictionary(r), made.rawInfo);
}

TEST_F(MktorrentMetainfo, FolderWithASubfolder) {
  const std::string a = Content("folder/a.bin", 50000);
  const std::string b = Content("folder/sub/b.bin", 70000);
  // A one-byte file at the end makes 120001 bytes in all, and the fourth piece holds the end of
  // b.bin and this byte.
  const std::string c = Content("folder/sub/c.txt", 1);
  const MadeTorrent made = Make("folder", {});
  const ResponseInfo r = Load(made);
  EXPECT_EQ(r.name, "folder");
  EXPECT_EQ(r.totalLength, 0);
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(r.files[0].path, "a.bin");
  EXPECT_EQ(r.files[1].path, "sub\\b.bin");
  EXPECT_EQ(r.files[2].path, "sub\\c.txt");
  EXPECT_EQ(r.files[2].length, 1);
  EXPECT_EQ(r.pieces, PieceDigests(a + b + c));
  EXPECT_EQ(Lower(r.infoHash), made.pythonHash);
  EXPECT_EQ(Lower(r.infoHash), made.aria2Hash);
  EXPECT_EQ(EncodeInfoDictionary(r), made.rawInfo);
}

TEST_F(MktorrentMetainfo, PrivateWithSourceHashesTheFilesOwnBytes) {
  Content("folder/a.bin", 50000);
  Content("folder/sub/b.bin", 70000);
  const MadeTorrent made = Make("folder", {"-p", "-s", "CorvaneTest"});
  const ResponseInfo r = Load(made);
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(Lower(r.infoHash), made.pythonHash);
  EXPECT_EQ(Lower(r.infoHash), made.aria2Hash);
  // "private" and "source" are not among the four keys re-encoded.
  EXPECT_NE(EncodeInfoDictionary(r), made.rawInfo);
  // Hashing the re-encoded dictionary would give another torrent's identity, which is why the hash
  // has to come from the file's own bytes.
  EXPECT_NE(Sha1OfText(EncodeInfoDictionary(r)), r.infoHash);
}

// --- Direct download and compact peers -----------------------------------------

TEST(ExpandDirectDownload, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"http://10.0.0.[1-3,7]/data",
       {"http://10.0.0.1/data", "http://10.0.0.2/data", "http://10.0.0.3/data", "http://10.0.0.7/data"}},
      {"http://a.b/x|http://1.2.3.[5-4]/y", {"http://a.b/x"}},
      {"http://dl.b/[1-2]/y", {"http://dl.b/[1-2]/y"}},
      {"ftp://1.2.3.[1-2]/y", {"ftp://1.2.3.[1-2]/y"}},
      {"http://1.2.3.[1-2]", {"http://1.2.3.[1-2]"}},          // no "/" after the range
      {"http://1.2.3.[1-2/x]/y", {"http://1.2.3.[1-2/x]/y"}},  // "]" after the "/"
      {"http://1.2.3.[9]/y", {"http://1.2.3.9/y"}},
      {"http://1.2.x.[1-2]/y", {"http://1.2.x.[1-2]/y"}},                      // a letter before the "["
      {"http://1.2.3.[1-2]tail/y", {"http://1.2.3.1/y", "http://1.2.3.2/y"}},  // text after "]" dropped
      {"http://1.2.3.[1-2-3]/y", {"http://1.2.3.1/y"}},                        // three numbers: the start alone
      {"plain|http://x", {"plain", "http://x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandDirectDownload(c.text), c.want) << c.text;
}

TEST(ExpandDirectDownload, AtMost1024Addresses) {
  ScopedLogFolder folder;
  // The upper bound is far beyond what could be built in memory, so expansion has to stop at the
  // limit: 0 to 1023.
  const std::vector<std::string> huge = ExpandDirectDownload("http://1.2.3.[0-4000000000]/x");
  ASSERT_EQ(huge.size(), 1024u);
  EXPECT_EQ(huge.front(), "http://1.2.3.0/x");
  EXPECT_EQ(huge.back(), "http://1.2.3.1023/x");
  // The limit covers the whole text and not one part. The first range gives 1000 addresses, the
  // second the remaining 24, 0 to 23, and the third part is left out.
  const std::vector<std::string> parts = ExpandDirectDownload("http://1.[0-999]/x|http://2.[0-999]/x|http://3/");
  ASSERT_EQ(parts.size(), 1024u);
  EXPECT_EQ(parts.back(), "http://2.23/x");
  // Exactly 1024 addresses lose nothing, so this call adds no line to the two checked below.
  EXPECT_EQ(ExpandDirectDownload("http://1.[1-1024]/x").size(), 1024u);
  Corvane::Log::Flush(0);
  const std::vector<std::string> lines = folder.Lines("Logs/Downloader.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("only the first 1024 addresses of \"http://1.2.3.[0-4000000000]/x\""));
}

TEST(ParseCompactPeers, SixBytesAPeer) {
  // Four address bytes and a port with its high byte first: 0x1A, 0xE1 is 26 * 256 + 225 = 6881.
  const uint8_t twelve[] = {192, 168, 1, 2, 0x1A, 0xE1, 10, 0, 0, 255, 0xFF, 0xFF};
  // New peers are added behind those already in the list.
  std::vector<PeerEntry> peers = {{"kept", 1, "id"}};
  ASSERT_TRUE(ParseCompactPeers(twelve, 12, &peers));
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[1].address, "192.168.1.2");
  EXPECT_EQ(peers[1].port, 6881);
  EXPECT_EQ(peers[1].peerId, "");
  EXPECT_EQ(peers[2].address, "10.0.0.255");
  EXPECT_EQ(peers[2].port, 65535);
  // 7 bytes are not a multiple of 6. The call fails as a whole, and not even the complete first
  // peer is added.
  EXPECT_FALSE(ParseCompactPeers(twelve, 7, &peers));
  EXPECT_EQ(peers.size(), 3u);
  // No bytes are a valid, empty list.
  EXPECT_TRUE(ParseCompactPeers(twelve, 0, &peers));
  EXPECT_EQ(peers.size(), 3u);
}

}  // namespace
