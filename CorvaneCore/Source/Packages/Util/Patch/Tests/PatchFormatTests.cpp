// Parsing and applying legacy and v2 patches, the run unpacker and the
// BSDiff bounds.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "Corvane/Sys/Hash.h"
#include "TestSupport/Bsdiff/Bsdiff.h"
#include "Util/Patch/Patch.h"

using namespace Corvane::Patch;
using TestSupport::Bsdiff::Bytes;
using TestSupport::Bsdiff::Difference;

namespace {

// Takes the characters as they are, without a terminator, so "COPY" gives exactly four bytes.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Overwrites four bytes in place, low byte first: 0x8000000C at offset 8 leaves 0C 00 00 80 in
// bytes 8 to 11. The buffer must already reach at + 4, because nothing here grows it.
void PutU32At(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void AppendU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The length is written as given and is not derived from the content, so a case can state one that
// disagrees with its bytes. An honest length counts the 8 bytes of tag and length too: 32 digest
// bytes make an MD5_ chunk of 40.
void AppendChunk(Bytes& b, const char* tag, uint32_t length, const Bytes& content) {
  b.insert(b.end(), tag, tag + 4);
  AppendU32(b, length);
  b.insert(b.end(), content.begin(), content.end());
}

Corvane::Md5Digest Md5Of(const Bytes& b) {
  Corvane::Md5Digest d;
  Corvane::Md5Compute(&d, b.data(), b.size());
  return d;
}
uint32_t CrcOf(const Bytes& b) { return Corvane::Crc32(b.data(), b.size(), 0); }

// The reader does not own patch bytes held in memory: keep every parsed copy alive.
std::unique_ptr<Patch> Parse(const Bytes& data, std::string* error) {
  // Growing a deque at its end leaves references to its elements valid, and nothing is removed, so
  // the pointer given to the reader stays good until the program ends.
  static std::deque<Bytes> kept;
  const Bytes& copy = kept.emplace_back(data);
  return std::unique_ptr<Patch>(Patch::Create(new PatchReader(copy.data(), static_cast<uint32_t>(copy.size())), error));
}

// Source "ABCDEFGH", target "ABCdEFGHxy": one triple (8 add, 2 extra).
const Bytes kSource = B("ABCDEFGH");
const Bytes kTarget = B("ABCdEFGHxy");
// A zero difference copies the source byte. Only index 3 changes: 'D' is 0x44, the difference is
// 0x20, and the sum 0x64 is 'd'. The two extra bytes then complete the 10 of the target.
Bytes SmallBsDiff() {
  Difference d;
  d.targetSize = 10;
  d.control = {{8, 2, 0}};
  d.difference = Bytes(8, 0);
  d.difference[3] = static_cast<uint8_t>('d' - 'D');
  d.extra = B("xy");
  Bytes out;
  EXPECT_TRUE(TestSupport::Bsdiff::WriteContainer(d, &out));
  return out;
}

// ---------------------------------------------------------------- parsing

struct ParseCase {
  // Shown through SCOPED_TRACE when a check fails, since the table runs as a single test.
  const char* name;
  Bytes data;
  const char* error;   // null: parses
  const char* format;  // "legacy" / "v2patch" when it parses
};

// Builds a legacy patch without payload, then overwrites its first three bytes: the header size as
// a low-first 16-bit value, then the version. The flag goes in through the builder.
Bytes LegacyHeader(uint16_t headerSize, uint8_t version, uint8_t flag) {
  Bytes b = TestSupport::Bsdiff::LegacyPatch(flag, 0, 0, 0, {});
  b[0] = static_cast<uint8_t>(headerSize);
  b[1] = static_cast<uint8_t>(headerSize >> 8);
  b[2] = version;
  return b;
}

// For parse cases, where the sizes 1 and 2 and the empty digests do not matter.
Bytes V2(uint32_t type, const Bytes& data) { return TestSupport::Bsdiff::V2Patch(type, 1, 2, {}, {}, data); }

std::vector<ParseCase> ParseCases() {
  std::vector<ParseCase> cases;
  // The accepted flags are single bits, one for each transform type.
  for (uint8_t flag : {1, 2, 4, 16, 32}) cases.push_back({"legacy flag", LegacyHeader(24, 4, flag), nullptr, "legacy"});
  cases.push_back({"empty", {}, "Failed to read old-style header - too short?", nullptr});
  // One byte short of the 24-byte legacy header.
  cases.push_back({"23 bytes", Bytes(23, 0x18), "Failed to read old-style header - too short?", nullptr});
  cases.push_back({"header size 25", LegacyHeader(25, 4, 1), "Old style patch - header size mismatch", nullptr});
  // 280 is 0x0118, whose low byte equals that of 24, so this case fails only if both bytes of the
  // size are compared.
  cases.push_back(
      {"header size 24+256", LegacyHeader(24 + 256, 4, 1), "Old style patch - header size mismatch", nullptr});
  // Version 3 with a bad flag as well: only the version is reported.
  cases.push_back({"version 3", LegacyHeader(24, 3, 3), "Old style patch - version mismatch", nullptr});
  // Zero selects no type, 3 and 255 combine several bits, and 8 and 64 are single bits without a
  // transform.
  for (uint8_t flag : {0, 3, 8, 64, 255})
    cases.push_back(
        {"bad flag", LegacyHeader(24, 4, flag), "Old style patch - Invalid flag for transform type", nullptr});

  cases.push_back({"v2", V2(kTransformBsdp, B("data")), nullptr, "v2patch"});
  {
    Bytes b;  // MD5_ before PTCH: the MD5 search starts at PTCH
    // 40 is the 8-byte chunk header plus two 16-byte digests.
    AppendChunk(b, "MD5_", 40, Bytes(32, 1));
    AppendChunk(b, "PTCH", 16, Bytes(8, 0));
    // 12 is the smallest complete XFRM chunk: tag, length and the four-byte transform type, with
    // no data behind it.
    AppendChunk(b, "XFRM", 12, B("COPY"));
    cases.push_back({"MD5_ PTCH XFRM", b, "New style patch - couldn't find MD5 chunk", nullptr});
  }
  {
    // The walk steps over XFRM to reach MD5_, and the transform search then goes on from there, so
    // an XFRM placed earlier is not found.
    Bytes b;
    AppendChunk(b, "PTCH", 16, Bytes(8, 0));
    AppendChunk(b, "XFRM", 12, B("COPY"));
    AppendChunk(b, "MD5_", 40, Bytes(32, 1));
    cases.push_back({"PTCH XFRM MD5_", b, "New style patch - couldn't find transform chunk", nullptr});
  }
  {
    // The MD5 chunk is found and ends exactly at the end of the data, which leaves nothing for the
    // transform search.
    Bytes b;
    AppendChunk(b, "PTCH", 16, Bytes(8, 0));
    AppendChunk(b, "MD5_", 40, Bytes(32, 1));
    cases.push_back({"no XFRM", b, "New style patch - couldn't find transform chunk", nullptr});
  }
  {
    Bytes b;  // a zero length stops the walk
    AppendChunk(b, "PTCH", 16, Bytes(8, 0));
    AppendChunk(b, "JUNK", 0, {});
    AppendChunk(b, "MD5_", 40, Bytes(32, 1));
    AppendChunk(b, "XFRM", 12, B("COPY"));
    cases.push_back({"zero-length chunk", b, "New style patch - couldn't find MD5 chunk", nullptr});
  }
  {
    Bytes b;                                  // other chunks are stepped over by their length
    AppendChunk(b, "PTCH", 99, Bytes(8, 0));  // PTCH always steps 16
    // 13 is the 8-byte chunk header plus 5 content bytes, so the step lands on MD5_. The whole
    // patch is 16 + 13 + 40 + 12 = 81 bytes; stepping by the 99 stated in PTCH would have left it.
    AppendChunk(b, "JUNK", 13, Bytes(5, 7));
    AppendChunk(b, "MD5_", 40, Bytes(32, 1));
    AppendChunk(b, "XFRM", 12, B("COPY"));
    cases.push_back({"skipped chunk", b, nullptr, "v2patch"});
  }
  {
    Bytes b;  // the MD5 chunk's digests pass the end
    AppendChunk(b, "PTCH", 16, Bytes(8, 0));
    // MD5_ starts at 16 and claims to end at 56, but the data stops at 44. The walk runs out
    // before the digests are looked at, so the error names the transform chunk.
    AppendChunk(b, "MD5_", 40, Bytes(20, 1));
    cases.push_back({"short MD5_", b, "New style patch - couldn't find transform chunk", nullptr});
    Bytes c;  // a short MD5_ length leads the walk to XFRM, but the digests pass the end
    AppendChunk(c, "PTCH", 16, Bytes(8, 0));
    // Length 8 moves the walk from 16 to 24, where XFRM really is. The digests would fill bytes 24
    // to 55, but the patch has only 36 bytes.
    AppendChunk(c, "MD5_", 8, {});
    AppendChunk(c, "XFRM", 12, B("COPY"));
    cases.push_back({"cut MD5_", c, "New style patch - MD5 chunk is cut short", nullptr});
  }
  {
    Bytes b;  // MD5 chunk of 40 bytes, XFRM header found but its data passes the end
    AppendChunk(b, "PTCH", 16, Bytes(8, 0));
    AppendChunk(b, "MD5_", 40, Bytes(32, 1));
    // XFRM starts at 56 and claims to end at 156, while the patch has 68 bytes.
    AppendChunk(b, "XFRM", 100, B("BSDP"));
    cases.push_back({"XFRM past end", b, "New style patch - transform chunk is cut short", nullptr});
    Bytes c;
    AppendChunk(c, "PTCH", 16, Bytes(8, 0));
    AppendChunk(c, "MD5_", 40, Bytes(32, 1));
    // Length 8 is less than the 12 bytes of the chunk's own header, so taking the header off would
    // give a negative data size.
    AppendChunk(c, "XFRM", 8, B("BSDP"));
    cases.push_back({"XFRM shorter than its header", c, "New style patch - transform chunk is cut short", nullptr});
  }
  {
    Bytes b;  // PTCH is the last 8 bytes: its 16 are not there
    AppendChunk(b, "MD5_", 40, Bytes(32, 1));
    AppendChunk(b, "XFRM", 12, B("COPY"));
    // PTCH starts at 52 and needs bytes up to 68, but the patch ends at 60.
    AppendChunk(b, "PTCH", 16, {});
    cases.push_back({"cut PTCH", b, "New style patch - couldn't find MD5 chunk", nullptr});
  }
  {
    Bytes b;  // 23 bytes holding a PTCH chunk are read as v2
    AppendChunk(b, "PTCH", 16, Bytes(8, 0));
    // After the 16 bytes of PTCH, 7 are left, too few for another chunk header. The error text
    // shows that the v2 form is recognised before the legacy length check could refuse the data.
    b.resize(23, 0);
    cases.push_back({"23 bytes with PTCH", b, "New style patch - couldn't find MD5 chunk", nullptr});
  }
  return cases;
}

TEST(PatchParse, Table) {
  for (const ParseCase& c : ParseCases()) {
    SCOPED_TRACE(c.name);
    // A successful parse has to clear this text, which the check for an empty error below relies
    // on.
    std::string error = "stale";
    std::unique_ptr<Patch> p = Parse(c.data, &error);
    if (c.error == nullptr) {
      // Fatal, because the next line uses the pointer; the remaining cases are then not run.
      ASSERT_NE(p, nullptr) << error;
      EXPECT_STREQ(p->GetName(), c.format);
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(PatchParse, Accessors) {
  // Flag 4 must come back as kTransformBsd0, so both formats report the same type values. The
  // parse also runs without an error string, which is allowed.
  Bytes legacy = TestSupport::Bsdiff::LegacyPatch(4, 0x11223344, 5, 6, B("xyz"));
  std::unique_ptr<Patch> p = Parse(legacy, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetTransformType(), kTransformBsd0);
  EXPECT_EQ(p->GetSourceSize(), 5u);
  EXPECT_EQ(p->GetTargetSize(), 6u);
  // The payload follows the 24-byte legacy header directly.
  EXPECT_EQ(p->GetTransformOffset(), 24u);
  uint32_t size = 0;
  const uint8_t* data = p->GetTransformData(&size);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(data, "xyz", 3), 0);

  Bytes v2 = TestSupport::Bsdiff::V2Patch(kTransformCoup, 7, 8, {}, {}, B("abcd"));
  p = Parse(v2, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetTransformType(), kTransformCoup);
  EXPECT_EQ(p->GetSourceSize(), 7u);
  EXPECT_EQ(p->GetTargetSize(), 8u);
  // 16 bytes of PTCH, 40 of MD5_ and the 12-byte XFRM header put the data at offset 68.
  EXPECT_EQ(p->GetTransformOffset(), 16u + 40u + 12u);
  data = p->GetTransformData(&size);
  ASSERT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(data, "abcd", 4), 0);
}

// A stream-backed reader pulls only what the parser touches.
class CountingStream : public IStream {
 public:
  // Keeps a reference, so the bytes must outlive the stream.
  explicit CountingStream(const Bytes& data) : data_(data) {}
  uint64_t GetSize() override { return data_.size(); }
  bool Read(uint64_t position, void* buffer, uint32_t count) override {
    ++reads;
    if (position + count > data_.size()) return false;
    std::memcpy(buffer, data_.data() + position, count);
    return true;
  }
  // Counts calls, including those refused for passing the end.
  int reads = 0;

 private:
  const Bytes& data_;
};

TEST(PatchParse, StreamReaderPullsOnDemand) {
  Bytes payload(5000, 'q');
  Bytes v2 = TestSupport::Bsdiff::V2Patch(kTransformCopy, 1, 1, {}, {}, payload);
  // Kept as raw pointers so that the test can still look at the reader and the stream after the
  // parse. v2 is declared before the patch and so is destroyed after it.
  auto* stream = new CountingStream(v2);
  auto* reader = new PatchReader(stream, static_cast<uint32_t>(v2.size()));
  std::string error;
  std::unique_ptr<Patch> p(Patch::Create(reader, &error));
  ASSERT_NE(p, nullptr) << error;
  // XFRM is the last chunk, so having its bytes means having the whole patch.
  EXPECT_EQ(reader->Available(), v2.size());  // the XFRM chunk's bytes are made available
  EXPECT_GT(stream->reads, 0);
  // A range one byte past the end is refused and not shortened.
  EXPECT_FALSE(reader->Ensure(0, v2.size() + 1));
}

// ---------------------------------------------------------------- applying

struct ApplyCase {
  const char* name;
  Bytes patch;
  Bytes source;
  // The target size passed to Apply, which in some cases differs from the size the patch states.
  uint64_t capacity;
  bool ok;
  Bytes expected;  // when ok
};

// Makes a BSD0 payload: a four-byte word for the unpacked length, low byte first, then the packed
// runs. The word is a parameter so that cases can give a wrong one.
Bytes Packed(uint32_t word, const Bytes& data) {
  Bytes out;
  AppendU32(out, word);
  Bytes runs = TestSupport::Bsdiff::PackRuns(data);
  out.insert(out.end(), runs.begin(), runs.end());
  return out;
}

std::vector<ApplyCase> ApplyCases() {
  using TestSupport::Bsdiff::LegacyPatch;
  using TestSupport::Bsdiff::V2Patch;
  const Bytes bs = SmallBsDiff();
  // Legacy patches carry a CRC of the source and refuse any other source, as the bad CRC and bad
  // size cases show.
  const uint32_t crc = CrcOf(kSource);
  const Bytes payload = B("new contents");
  std::vector<ApplyCase> c;
  c.push_back({"legacy COPY", LegacyPatch(1, crc, 8, 12, payload), kSource, 12, true, payload});
  c.push_back({"legacy CPOG", LegacyPatch(16, crc, 8, 12, payload), kSource, 12, true, payload});
  // The CRC of no bytes is 0 and the size is 0, so an empty source passes the check.
  c.push_back({"legacy COPY of an empty source", LegacyPatch(1, 0, 0, 12, payload), {}, 12, true, payload});
  c.push_back({"legacy COPY bad CRC", LegacyPatch(1, crc ^ 1, 8, 12, payload), kSource, 12, false, {}});
  c.push_back({"legacy COPY bad source size", LegacyPatch(1, crc, 9, 12, payload), kSource, 12, false, {}});
  c.push_back({"legacy COPY small target", LegacyPatch(1, crc, 8, 12, payload), kSource, 11, false, {}});
  // The payload has 12 bytes, but the patch promises 13. It is refused although the capacity fits
  // the promise.
  c.push_back({"legacy COPY payload short of its target", LegacyPatch(1, crc, 8, 13, payload), kSource, 13, false, {}});
  // The stated target of 4 fits the capacity of 8, but the payload has 12 bytes. Comparing the
  // stated size alone would let the copy run past the buffer.
  c.push_back({"legacy COPY payload past capacity", LegacyPatch(1, crc, 8, 4, payload), kSource, 8, false, {}});
  // Type COUP parses but cannot be applied, in either format.
  c.push_back({"legacy COUP", LegacyPatch(32, crc, 8, 12, payload), kSource, 12, false, {}});
  c.push_back({"legacy BSDP", LegacyPatch(2, crc, 8, 10, bs), kSource, 10, true, kTarget});
  // The size inside the BSDiff container must equal the capacity, so a buffer with room to spare
  // is refused as well.
  c.push_back({"legacy BSDP larger capacity", LegacyPatch(2, crc, 8, 10, bs), kSource, 11, false, {}});
  // In the legacy form the word counts the 24-byte header along with the unpacked container, so 24
  // is added here.
  c.push_back({"legacy BSD0", LegacyPatch(4, crc, 8, 10, Packed(static_cast<uint32_t>(bs.size() + 24), bs)), kSource,
               10, true, kTarget});
  // Taking 24 from 23 would wrap to a huge unsigned length.
  c.push_back({"legacy BSD0 word below 24", LegacyPatch(4, crc, 8, 10, Packed(23, bs)), kSource, 10, false, {}});
  c.push_back({"legacy BSD0 without word", LegacyPatch(4, crc, 8, 10, B("ab")), kSource, 10, false, {}});
  // The word is read as 24 more than the container, so unpacking stops 24 bytes early and the
  // shortened container fails.
  c.push_back({"legacy BSD0 length unpacked without 24",
               LegacyPatch(4, crc, 8, 10, Packed(static_cast<uint32_t>(bs.size()), bs)),
               kSource,
               10,
               false,
               {}});

  const Corvane::Md5Digest sm = Md5Of(kSource);
  const Corvane::Md5Digest tm = Md5Of(kTarget);
  c.push_back({"v2 BSDP", V2Patch(kTransformBsdp, 8, 10, sm, tm, bs), kSource, 10, true, kTarget});
  // In the v2 form the word is the plain container size, without the 24 of the legacy form.
  c.push_back({"v2 BSD0", V2Patch(kTransformBsd0, 8, 10, sm, tm, Packed(static_cast<uint32_t>(bs.size()), bs)), kSource,
               10, true, kTarget});
  c.push_back(
      {"v2 BSD0 huge word", V2Patch(kTransformBsd0, 8, 10, sm, tm, Packed(0xFFFFFFF0u, bs)), kSource, 10, false, {}});
  // One packed byte gives at most 128 bytes, a zero run at full length. Packed(0, bs).size() - 4
  // is the number of packed bytes, so the word is one more than they could ever produce.
  c.push_back(
      {"v2 BSD0 word past what runs can give",
       V2Patch(kTransformBsd0, 8, 10, sm, tm, Packed(static_cast<uint32_t>(128 * (Packed(0, bs).size() - 4) + 1), bs)),
       kSource,
       10,
       false,
       {}});
  {
    Bytes cut = Packed(static_cast<uint32_t>(bs.size()), bs);
    cut.pop_back();  // the last literal run loses a byte
    c.push_back({"v2 BSD0 cut literal run", V2Patch(kTransformBsd0, 8, 10, sm, tm, cut), kSource, 10, false, {}});
  }
  // Sizes and digests are not checked by the v2 apply.
  c.push_back({"v2 BSDP ignores digests", V2Patch(kTransformBsdp, 1, 1, {}, {}, bs), kSource, 10, true, kTarget});
  // Unlike the legacy COPY, which writes the payload, this one gives back the source, and the
  // payload here is different text to show it.
  c.push_back({"v2 COPY", V2Patch(kTransformCopy, 8, 8, sm, sm, payload), kSource, 8, true, kSource});
  // The v2 COPY needs a capacity equal to the source size; one more byte is refused.
  c.push_back({"v2 COPY other capacity", V2Patch(kTransformCopy, 8, 8, sm, sm, payload), kSource, 9, false, {}});
  c.push_back({"v2 COUP", V2Patch(kTransformCoup, 8, 8, sm, sm, payload), kSource, 8, false, {}});
  c.push_back({"v2 CPOG", V2Patch(kTransformCpog, 8, 12, sm, sm, payload), kSource, 12, false, {}});
  // An unknown type still parses, as the table test asserts for every case, and is refused when
  // applied.
  c.push_back({"v2 unknown type", V2Patch(0x12345678, 8, 12, sm, sm, payload), kSource, 12, false, {}});
  return c;
}

TEST(PatchApply, Table) {
  for (const ApplyCase& c : ApplyCases()) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::unique_ptr<Patch> p = Parse(c.patch, &error);
    ASSERT_NE(p, nullptr) << error;
    // One byte more than the capacity, filled with 0xEE as a guard. The mask bounds the
    // allocation, so indexing by capacity below needs capacities of at most 0xFFFFF.
    Bytes out(static_cast<size_t>(c.capacity & 0xFFFFF) + 1, 0xEE);
    // An empty source goes in as a null pointer with size 0.
    EXPECT_EQ(p->Apply(c.source.empty() ? nullptr : c.source.data(), c.source.size(), out.data(), c.capacity), c.ok);
    if (c.ok) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + c.expected.size()), c.expected);
      EXPECT_EQ(out[c.capacity], 0xEE);  // nothing written past the capacity
    }
    // The hook gives the same answer.
    Bytes hookOut(static_cast<size_t>(c.capacity & 0xFFFFF) + 1, 0);
    // The hook takes the raw patch and parses it again, with the target before the source in its
    // arguments.
    EXPECT_EQ(PatchHook(c.patch.data(), c.patch.size(), hookOut.data(), c.capacity,
                        c.source.empty() ? nullptr : c.source.data(), c.source.size(), 0),
              c.ok);
  }
}

TEST(PatchApply, HookRefusesUnparseableData) {
  // Without a PTCH chunk this is read as legacy, where the header size 0x5555 is not 24.
  Bytes junk(64, 0x55);
  Bytes out(10);
  EXPECT_FALSE(PatchHook(junk.data(), junk.size(), out.data(), out.size(), kSource.data(), 8, 0));
  EXPECT_EQ(ApplyPatchBuffer(junk.data(), junk.size()), nullptr);
}

TEST(PatchVerify, CrcAndMd5Messages) {
  std::unique_ptr<Patch> legacy = Parse(TestSupport::Bsdiff::LegacyPatch(1, 0x01020304, 8, 1, B("x")), nullptr);
  std::string error;
  EXPECT_FALSE(legacy->VerifySource(kSource.data(), kSource.size(), &error));
  char expect[96];
  // The CRC is printed in lower-case hex padded to eight digits, while the MD5 message below uses
  // upper case.
  std::snprintf(expect, sizeof expect, "(CRC mismatch: expected 0x01020304, actual 0x%08x.)", CrcOf(kSource));
  EXPECT_EQ(error, expect);
  legacy = Parse(TestSupport::Bsdiff::LegacyPatch(1, CrcOf(kSource), 8, 1, B("x")), nullptr);
  EXPECT_TRUE(legacy->VerifySource(kSource.data(), kSource.size(), &error));
  legacy = Parse(TestSupport::Bsdiff::LegacyPatch(1, 0, 8, 1, B("x")), nullptr);
  EXPECT_TRUE(legacy->VerifySource(nullptr, 0, &error));  // CRC 0 for no data

  Corvane::Md5Digest expected;
  // The bytes run from 0xA0 to 0xAF, so the message also shows that they are printed in storage
  // order.
  for (int i = 0; i < 16; ++i) expected.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  std::unique_ptr<Patch> v2 = Parse(TestSupport::Bsdiff::V2Patch(kTransformCopy, 8, 8, expected, {}, {}), nullptr);
  error.clear();
  EXPECT_FALSE(v2->VerifySource(nullptr, 0, &error));
  // MD5 of no bytes: d41d8cd98f00b204e9800998ecf8427e.
  EXPECT_EQ(error,
            "(MD5 mismatch: expected 0xA0A1A2A3A4A5A6A7A8A9AAABACADAEAF, actual "
            "0xD41D8CD98F00B204E9800998ECF8427E.)");
  v2 = Parse(TestSupport::Bsdiff::V2Patch(kTransformCopy, 8, 8, Md5Of(kSource), {}, {}), nullptr);
  // The error string is optional for verifying too.
  EXPECT_TRUE(v2->VerifySource(kSource.data(), kSource.size(), nullptr));
}

TEST(PatchRuns, UnpackCutsAtFullOutputAndZeroFillsTheRest) {
  // A control byte with the top bit set is followed by its low bits plus one literal bytes;
  // without it, that many plus one zeros are written. So 0x82 takes three literals, 0x01 gives two
  // zeros and 0x80 takes one literal.
  const Bytes runs = {0x82, 'a', 'b', 'c', 0x01, 0x80, 'z'};
  // The fourth byte takes the first zero of the run. The rest of the run and the 'z' are dropped,
  // and this still counts as success.
  Bytes out(4, 0xEE);
  ASSERT_TRUE(UnpackRuns(runs.data(), runs.size(), out.data(), out.size()));
  EXPECT_EQ(out, (Bytes{'a', 'b', 'c', 0}));
  // The runs give 3 + 2 + 1 = 6 bytes. The four behind them keep their old 0xEE, so a caller who
  // needs them cleared must do it beforehand.
  Bytes big(10, 0xEE);
  ASSERT_TRUE(UnpackRuns(runs.data(), runs.size(), big.data(), big.size()));
  EXPECT_EQ(big, (Bytes{'a', 'b', 'c', 0, 0, 'z', 0xEE, 0xEE, 0xEE, 0xEE}));
  // 0x85 promises six literals and one is there. The output has room for six, so it is the short
  // input that fails.
  const Bytes cut = {0x85, 'a'};
  EXPECT_FALSE(UnpackRuns(cut.data(), cut.size(), big.data(), big.size()));
  // The packer round-trips through the unpacker.
  Bytes data(1000);
  // Mixes long zero runs with literals. i * 7 is also zero in its low byte at 256 and 768, which
  // lie in the literal stretches, so lone zeros are covered too.
  for (size_t i = 0; i < data.size(); ++i) data[i] = (i % 97 < 40) ? 0 : static_cast<uint8_t>(i * 7);
  const Bytes packed = TestSupport::Bsdiff::PackRuns(data);
  Bytes back(data.size());
  ASSERT_TRUE(UnpackRuns(packed.data(), packed.size(), back.data(), back.size()));
  EXPECT_EQ(back, data);
}

// ---------------------------------------------------------------- BSDiff bounds

class MemoryStream : public IStream {
 public:
  explicit MemoryStream(const Bytes& data) : data_(data) {}
  uint64_t GetSize() override { return data_.size(); }
  bool Read(uint64_t position, void* buffer, uint32_t count) override {
    // The position is tested first, so the subtraction cannot wrap; position + count is not
    // formed, as it could overflow.
    if (position > data_.size() || count > data_.size() - position) return false;
    std::memcpy(buffer, data_.data() + position, count);
    return true;
  }

 private:
  const Bytes& data_;
};

struct BoundCase {
  const char* name;
  Bytes patch;
  uint64_t capacity;
  bool ok;
  Bytes expected;
};

Bytes Container(const Difference& d) {
  Bytes out;
  EXPECT_TRUE(TestSupport::Bsdiff::WriteContainer(d, &out));
  return out;
}

// A fresh valid patch for kSource and kTarget. The cases change one part of it and adjust the
// others where needed, so that only the bound under test fails.
Difference Baseline() {
  Difference d;
  d.targetSize = 10;
  d.control = {{8, 2, 0}};
  d.difference = Bytes(8, 0);
  d.difference[3] = static_cast<uint8_t>('d' - 'D');
  d.extra = B("xy");
  return d;
}

std::vector<BoundCase> BoundCases() {
  std::vector<BoundCase> c;
  const Bytes base = Container(Baseline());
  c.push_back({"baseline", base, 10, true, kTarget});
  {
    Bytes b = base;  // the high halves of the header's lengths are not read
    // The header has three 8-byte fields at 8, 16 and 24: control length, difference length and
    // target size. These bytes are the first of their upper halves.
    b[12] = 0xFF;
    b[20] = 0x7F;
    b[28] = 0x01;
    c.push_back({"high halves ignored", b, 10, true, kTarget});
  }
  // One byte less than the 32-byte header.
  c.push_back({"31 bytes", Bytes(base.begin(), base.begin() + 31), 10, false, {}});
  {
    Bytes b = base;
    b[7] = '1';
    c.push_back({"bad magic", b, 10, false, {}});
  }
  {
    Bytes b = base;
    // The top bit of the low half makes the length negative, whatever the other bits say.
    PutU32At(b, 8, 0x80000000u | 12);
    c.push_back({"negative control length", b, 10, false, {}});
    b = base;
    PutU32At(b, 16, 0x80000000u | 8);
    c.push_back({"negative difference length", b, 10, false, {}});
    b = base;
    PutU32At(b, 24, 0x80000000u | 10);
    c.push_back({"negative target size", b, 10, false, {}});
    b = base;
    // Still positive, so this is caught by the comparison with the patch size and not by the sign.
    PutU32At(b, 8, 0x7FFFFFF0u);
    c.push_back({"control length past the end", b, 10, false, {}});
    b = base;
    PutU32At(b, 16, 0x7FFFFFFFu);
    c.push_back({"difference length past the end", b, 10, false, {}});
    b = base;
    // Behind the 32-byte header and the 12 control bytes, base.size() - 44 bytes are left; this
    // asks for one more.
    PutU32At(b, 16, static_cast<uint32_t>(base.size() - 32 - 12 + 1));
    c.push_back({"blocks one byte past the end", b, 10, false, {}});
    b = base;
    // A triple is three four-byte values, 12 bytes.
    PutU32At(b, 8, 11);  // a triple cut by the control end
    c.push_back({"triple past control end", b, 10, false, {}});
  }
  c.push_back({"capacity differs", base, 11, false, {}});
  c.push_back({"capacity smaller", base, 9, false, {}});
  {
    Difference d = Baseline();
    d.control = {{-8, 2, 0}};
    c.push_back({"negative add", Container(d), 10, false, {}});
    d.control = {{8, -2, 0}};
    c.push_back({"negative copy", Container(d), 10, false, {}});
    d = Baseline();
    // 11 is over the target of 10. Eleven difference bytes are supplied, so that the target bound
    // is the one that refuses it.
    d.control = {{11, 0, 0}};
    d.difference = Bytes(11, 0);
    d.extra.clear();
    c.push_back({"add past target", Container(d), 10, false, {}});
    d = Baseline();
    // 9 + 1 fits the target of 10, so only the 8 available difference bytes stand in the way.
    d.control = {{9, 1, 0}};  // one more difference byte than there are
    d.extra = B("y");
    c.push_back({"add past difference end", Container(d), 10, false, {}});
    d = Baseline();
    // 8 + 3 passes the target by one, with all three extra bytes present.
    d.control = {{8, 3, 0}};
    d.extra = B("xyz");
    c.push_back({"copy past target", Container(d), 10, false, {}});
    d = Baseline();
    d.extra = B("x");
    c.push_back({"copy past extra end", Container(d), 10, false, {}});
    d = Baseline();
    // The added triple would write nothing, yet the patch is refused: all three blocks must be
    // used up when the target is full.
    d.control.push_back({0, 0, 0});  // the target is complete, one triple left
    c.push_back({"control block left over", Container(d), 10, false, {}});
    d = Baseline();
    d.difference.push_back(0);
    c.push_back({"difference block left over", Container(d), 10, false, {}});
    d = Baseline();
    d.extra.push_back('!');
    c.push_back({"extra block left over", Container(d), 10, false, {}});
    d = Baseline();
    d.control = {};
    d.difference.clear();
    d.extra.clear();
    // With no triples, zero capacity is a success that writes nothing.
    d.targetSize = 0;
    c.push_back({"empty target", Container(d), 0, true, {}});
    d.control = {{0, 0, 5}};
    c.push_back({"empty target with a triple", Container(d), 0, false, {}});
  }
  {
    // Seeks before and past the source: out-of-range source bytes add nothing.
    Difference d;
    d.targetSize = 12;
    // The third value moves the source position after the add and copy of its triple. The adds
    // give 4 + 4 + 4 = 12 target bytes.
    d.control = {{4, 0, -6}, {4, 0, 9}, {4, 0, 0}};
    d.difference =
        B("\x01\x01\x01\x01"
          "\x01\x01\x01\x01"
          "\x01\x01\x01\x01");
    // old: 0..3, then old = 4-6 = -2: -2..1, then old = 2+9 = 11: 11..14 (outside)
    Bytes expected = {'B', 'C', 'D', 'E', 1, 1, 'B', 'C', 1, 1, 1, 1};
    c.push_back({"seeks around the source", Container(d), 12, true, expected});
  }
  {
    // Seek of the largest magnitudes both ways; add lengths are never negative.
    Difference d;
    d.targetSize = 2;
    // After one byte the position is 1 + 0x7FFFFFFF, which no longer fits 32 signed bits, so it
    // has to be kept in a wider type. The second byte has no source there and is just its
    // difference, 2.
    d.control = {{1, 0, 0x7FFFFFFF}, {1, 0, -0x7FFFFFFF}};
    d.difference = B("\x01\x02");
    c.push_back({"extreme seeks", Container(d), 2, true, Bytes{'A' + 1, 2}});
  }
  return c;
}

TEST(BsDiffBounds, Table) {
  for (const BoundCase& c : BoundCases()) {
    SCOPED_TRACE(c.name);
    Bytes out(static_cast<size_t>(c.capacity & 0xFFFFF) + 1, 0xEE);
    EXPECT_EQ(BsDiffApply(c.patch.data(), c.patch.size(), out.data(), c.capacity, kSource.data(), kSource.size()),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + c.capacity), c.expected);
    }
    // Checked for refused patches too: a failed apply may not write past the capacity either.
    EXPECT_EQ(out[c.capacity], 0xEE);
    // The stream version must give the same answer and bytes as the memory version, with its own
    // buffer so that no earlier result can hide a failure.
    Bytes streamed(static_cast<size_t>(c.capacity & 0xFFFFF) + 1, 0xEE);
    MemoryStream stream(c.patch);
    EXPECT_EQ(BsDiffApplyStream(&stream, c.patch.size(), streamed.data(), c.capacity, kSource.data(), kSource.size()),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(Bytes(streamed.begin(), streamed.begin() + c.capacity), c.expected);
    }
  }
}

TEST(PatchMd5, UpperCaseHex) {
  Corvane::Md5Digest d;
  // Multiples of 17 are 0x00, 0x11 up to 0xFF, so both hex digits of a byte are equal and each
  // digit appears.
  for (int i = 0; i < 16; ++i) d.bytes[i] = static_cast<uint8_t>(i * 17);
  // 32 digits and the terminator.
  char text[33];
  Md5ToHexString(d, text);
  EXPECT_STREQ(text, "00112233445566778899AABBCCDDEEFF");
}

}  // namespace
