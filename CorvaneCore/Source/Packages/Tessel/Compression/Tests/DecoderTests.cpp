// The decode-only formats against test-side encoders and fixed vectors.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Compression/Codecs.h"
#include "Compression/HuffmanTree.h"
#include "Compression/Tests/TestData.h"
#include "Compression/Tests/TestEncoders.h"
#include "Tessel/Compression/Compression.h"

using namespace Corvane;
using namespace CompressionTest;

namespace {

// Builds the stored form by hand, since the compressor does not write these formats.
std::vector<uint8_t> Masked(uint8_t mask, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> v(payload.size() + 1);
  v[0] = mask;
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(v.data() + 1, payload.data(), payload.size());
  return v;
}

// Goes through the public entry point, so stored must be shorter than expected for its mask to
// count. Eight guard bytes behind the room offered catch writes that go too far.
bool Decode(const std::vector<uint8_t>& stored, size_t expected, std::vector<uint8_t>& out) {
  out.assign(expected + 8, 0xCD);
  size_t length = expected;
  bool ok = System_GrComp::Decompress(out.data(), length, stored.data(), stored.size());
  for (size_t i = expected; i < out.size(); ++i) EXPECT_EQ(out[i], 0xCD);
  out.resize(ok ? length : 0);
  return ok;
}

// Splits the samples lowest byte first whatever the host's byte order: -100 is 0xFF9C and becomes
// 9C FF.
std::vector<uint8_t> SampleBytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> v;
  for (int16_t s : samples) {
    v.push_back(static_cast<uint8_t>(s & 0xFF));
    v.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
  }
  return v;
}

// ---- imploded data ----

TEST(Explode, ReferenceVector) {
  std::vector<uint8_t> in = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};
  std::vector<uint8_t> out(64);
  size_t length = out.size();
  ASSERT_TRUE(GrCompExplodeBuffer(out.data(), length, in.data(), in.size()));
  EXPECT_EQ(std::string(out.begin(), out.begin() + length), "AIAIAIAIAIAIA");
}

// Uses the callback form, which returns a code for each kind of failure where the buffer form only
// gives false. The refused case is the 13-character reference vector with room for 12.
TEST(Explode, ResultCodes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    size_t capacity;
    int result;
  } cases[] = {
      {"literal mode 2", {0x02, 0x04, 0x00}, 64, kExplodeBadLiteralMode},
      {"dictionary code 7", {0x00, 0x07, 0x00}, 64, kExplodeBadDictionary},
      {"dictionary code 3", {0x00, 0x03, 0x00}, 64, kExplodeBadDictionary},
      {"truncated", {0x00, 0x04, 0x82, 0x24, 0x25}, 64, kExplodeInputEnded},
      {"header only", {0x00}, 64, kExplodeInputEnded},
      {"output refused", {0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f}, 12, kExplodeOutputRefused},
  };
  for (const Case& c : cases) {
    // State for both callbacks. The lambdas capture nothing and reach it through the void pointer.
    struct Io {
      const std::vector<uint8_t>* in;
      bool given;
      size_t capacity, produced;
    } io{&c.in, false, c.capacity, 0};
    int rc = GrCompExplode(
        [](const uint8_t** data, void* p) -> size_t {
          auto* io = static_cast<Io*>(p);
          // The whole input goes out on the first call; a return of 0 afterwards means the input
          // has ended.
          if (io->given) return 0;
          io->given = true;
          *data = io->in->data();
          return io->in->size();
        },
        [](const uint8_t*, size_t size, void* p) {
          auto* io = static_cast<Io*>(p);
          // Compares with the room left, not with a sum, so the test cannot overflow. The bytes
          // are only counted, not stored.
          if (size > io->capacity - io->produced) return false;
          io->produced += size;
          return true;
        },
        &io);
    EXPECT_EQ(rc, c.result) << c.name;
  }
  // A distance before the start of the output.
  BitWriter w;
  // Literal mode 0 and dictionary code 4 come first, as in the reference vector. A 0 bit then
  // announces a literal and a 1 bit a copy.
  w.Put(0, 8);
  w.Put(4, 8);
  w.PutBit(0);
  w.Put('x', 8);
  w.PutBit(1);
  // Length 3 is symbol 0, code 00, sent inverted as 11; distance symbol 0
  // likewise; 4 low bits 0b0011 make distance 4 with 1 byte made.
  w.PutBit(1);
  w.PutBit(1);
  w.PutBit(1);
  w.PutBit(1);
  // Distance symbol 0 with low bits 3 gives 0 * 16 + 3 + 1 = 4, but only the 'x' has been
  // produced.
  w.Put(3, 4);
  std::vector<uint8_t> bad = w.Bytes();
  std::vector<uint8_t> out(64);
  size_t length = out.size();
  EXPECT_FALSE(GrCompExplodeBuffer(out.data(), length, bad.data(), bad.size()));
  struct Sink {
    static size_t Read(const uint8_t** d, void* p) {
      auto* v = static_cast<std::vector<uint8_t>*>(p);
      if (v->empty()) return 0;
      // The decoder reads through the returned pointer after the callback is done, so the bytes
      // need storage that outlives the call.
      static std::vector<uint8_t> held;
      held = *v;
      // An emptied vector marks the input as used up, and the next call returns 0.
      v->clear();
      *d = held.data();
      return held.size();
    }
    static bool Write(const uint8_t*, size_t, void*) { return true; }
  };
  // The read callback empties the vector it is given, so it works on a copy.
  std::vector<uint8_t> copy = bad;
  EXPECT_EQ(GrCompExplode(Sink::Read, Sink::Write, &copy), kExplodeBadDistance);
}

TEST(Explode, RoundTripsTestEncoder) {
  for (int mode : {0, 1}) {
    for (int dict : {4, 5, 6}) {
      for (Kind kind : {Kind::Text, Kind::Random, Kind::ZeroRuns, Kind::Zeros}) {
        SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(dict) + "/" + KindName(kind));
        std::vector<uint8_t> data = MakeData(kind, kind == Kind::Random ? 3000 : 9000);
        Imploder imp(mode, dict);
        std::vector<uint8_t> payload = imp.Encode(data);
        // The room is exactly the size of the data, so one byte too many would be refused and fail
        // the call.
        std::vector<uint8_t> out(data.size());
        size_t length = out.size();
        ASSERT_TRUE(GrCompExplodeBuffer(out.data(), length, payload.data(), payload.size()));
        ASSERT_EQ(length, data.size());
        EXPECT_TRUE(out == data);
        // Through the mask byte, when the payload is shorter than the data.
        if (payload.size() + 1 < data.size()) {
          std::vector<uint8_t> back;
          // Needs the stored form, mask included, to be shorter than the data. At equal length the
          // decoder would copy it as raw, and a longer one would be refused.
          ASSERT_TRUE(Decode(Masked(0x08, payload), data.size(), back));
          EXPECT_TRUE(back == data);
        }
      }
    }
  }
}

TEST(Explode, PayloadAsLongAsTheOutputIsCopied) {
  std::vector<uint8_t> data = {9, 8, 7, 6, 5};
  std::vector<uint8_t> out(5);
  size_t length = 5;
  // No header is parsed when the payload is as long as the output: the first byte, 9, would not be
  // a valid literal mode.
  ASSERT_TRUE(System_GrComp::DecompressImplode(out.data(), length, data.data(), data.size()));
  EXPECT_EQ(out, data);
}

TEST(Explode, EmptyPayloadWithoutBufferIsAnEmptyFile) {
  // An empty stored entry comes with no buffer at all; nothing may be read from it.
  uint8_t out[1] = {0x5A};
  size_t length = 0;
  EXPECT_TRUE(System_GrComp::DecompressImplode(out, length, nullptr, 0));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(out[0], 0x5A);
}

// ---- Huffman ----

TEST(Huffman, RoundTripsEveryTableType) {
  for (int type = 0; type < HuffmanTree::kTableCount; ++type) {
    for (Kind kind : {Kind::Text, Kind::Random, Kind::ZeroRuns}) {
      SCOPED_TRACE(std::to_string(type) + "/" + KindName(kind));
      // The table type doubles as the seed, so each type sees different data.
      std::vector<uint8_t> data = MakeData(kind, 6000, static_cast<uint32_t>(type));
      std::vector<uint8_t> payload = HuffmanEncode(data, type);
      std::vector<uint8_t> out(data.size());
      size_t length = out.size();
      ASSERT_TRUE(System_GrComp::DecompressHuffman(out.data(), length, payload.data(), payload.size()));
      ASSERT_EQ(length, data.size());
      EXPECT_TRUE(out == data);
    }
  }
  // Text under the text table shrinks well.
  std::vector<uint8_t> text = MakeData(Kind::Text, 8000);
  // 7/10 of 8000 is 5600, so the text has to come out below 5600 bytes.
  EXPECT_LT(HuffmanEncode(text, 1).size(), text.size() * 7 / 10);
  EXPECT_LT(HuffmanEncode(text, 0).size(), text.size() * 7 / 10);
}

TEST(Huffman, ModelKeepsItsOrder) {
  auto tree = std::make_unique<HuffmanTree>();
  std::mt19937 rng(3);
  for (int type : {0, 4, 7}) {
    // The same object is built again for each type, so Build has to clear what the 3000 steps
    // before it left behind.
    ASSERT_TRUE(tree->Build(type));
    for (int step = 0; step < 3000; ++step) {
      // Mostly values from 0 to 39, whose weights grow quickly; every seventh step may reach up to
      // 39 + 215 = 254, which brings in new leaves and makes the tree reorder.
      int v = static_cast<int>(rng() % 40 + (step % 7 == 0 ? rng() % 216 : 0));
      HuffmanTree::Node* leaf = tree->Leaf(v);
      // A value without a leaf has to be added before its weight can be raised, the order an
      // escaped byte calls for.
      if (!leaf) leaf = tree->AddByte(v);
      ASSERT_NE(leaf, nullptr);
      tree->Increase(leaf);
      // The list runs lightest first, ends at the root, and every inner
      // node weighs what its two children weigh.
      const HuffmanTree::Node* root = tree->Root();
      ASSERT_EQ(root->next, nullptr);
      ASSERT_EQ(root->parent, nullptr);
      int count = 0;
      // Walks from the heaviest node to the lightest, so each prev may weigh at most as much as
      // its node.
      for (const HuffmanTree::Node* n = root; n; n = n->prev, ++count) {
        if (n->prev) {
          ASSERT_LE(n->prev->weight, n->weight);
        }
        if (n->child) {
          // Both children are reached through one pointer: the second is the first one's next in
          // the weight list, so a reorder that separated the siblings would break these checks.
          ASSERT_EQ(n->child->parent, n);
          ASSERT_EQ(n->child->next->parent, n);
          ASSERT_EQ(n->child->weight + n->child->next->weight, n->weight);
        }
      }
      ASSERT_LE(count, HuffmanTree::kMaxNodes);
    }
  }
}

TEST(Huffman, MalformedPayloadsFail) {
  std::vector<uint8_t> out(100);
  size_t length = out.size();
  std::vector<uint8_t> typeNine = {9, 0, 0, 0};
  EXPECT_FALSE(System_GrComp::DecompressHuffman(out.data(), length, typeNine.data(), typeNine.size()));
  std::vector<uint8_t> empty;
  EXPECT_FALSE(System_GrComp::DecompressHuffman(out.data(), length, empty.data(), 0));
  // Escaping a byte value that already has a code.
  auto tree = std::make_unique<HuffmanTree>();
  // Builds the starting tree of table 1 only to look up the escape code that a decoder of this
  // type begins with.
  tree->Build(1);
  BitWriter w;
  w.Put(1, 8);
  std::vector<int> bits;
  // Climbs from the escape leaf to the root, so the bits come out last one first and are sent in
  // reverse below. A first child stands for 0 and its sibling for 1.
  for (auto* n = tree->Leaf(HuffmanTree::kEscapeSymbol); n->parent; n = n->parent)
    bits.push_back(n->parent->child == n ? 0 : 1);
  for (auto it = bits.rbegin(); it != bits.rend(); ++it) w.PutBit(*it);
  // The escape is followed by the new value as 8 plain bits. Table 1 already has a leaf for 'e',
  // so the decoder has to refuse it.
  w.Put('e', 8);
  EXPECT_FALSE(System_GrComp::DecompressHuffman(out.data(), length, w.Bytes().data(), w.Bytes().size()));
  // Truncated streams fail; complete ones stop at the capacity.
  std::vector<uint8_t> data = MakeData(Kind::Text, 500);
  std::vector<uint8_t> payload = HuffmanEncode(data, 1);
  std::vector<uint8_t> big(600);
  // Set again because the calls take the capacity in length and may return another value through
  // it.
  length = big.size();
  EXPECT_FALSE(System_GrComp::DecompressHuffman(big.data(), length, payload.data(), payload.size() / 2));
  std::vector<uint8_t> small(120, 0xCD);
  length = 100;
  // The payload holds 500 bytes and the room is 100: a full output counts as success, while the
  // halved stream above, which ends with room to spare, fails.
  ASSERT_TRUE(System_GrComp::DecompressHuffman(small.data(), length, payload.data(), payload.size()));
  EXPECT_EQ(length, 100u);
  EXPECT_TRUE(std::equal(small.begin(), small.begin() + 100, data.begin()));
  EXPECT_EQ(small[100], 0xCD);
}

// ---- ADPCM ----

TEST(Adpcm, WorkedVectors) {
  // The second payload byte is the shift, and the starting samples follow lowest byte first, one
  // per channel. In the clamped case 0x7D00 is 32000, and the next steps stop at 32767 instead of
  // wrapping. The stereo case starts with 100 and 0xFF9C, which is -100, and its output alternates
  // between the channels.
  struct Case {
    const char* name;
    uint8_t mask;
    std::vector<uint8_t> payload;
    std::vector<int16_t> samples;
  } cases[] = {
      {"mono", 0x40, {0xAA, 0, 0, 0, 0x01, 0x41, 0x80, 0x81, 0x00, 0x83, 0x7F}, {0, 988, 0, 0, 963, -1636}},
      {"mono shift 2", 0x40, {0, 2, 0, 0, 0x01}, {0, 617}},
      {"clamped", 0x40, {0, 0, 0x00, 0x7D, 0x3F, 0x3F}, {32000, 32767, 32767}},
      {"stereo", 0x80, {0, 0, 100, 0, 0x9C, 0xFF, 0x01, 0x81, 0x00, 0x00}, {100, -100, 1088, 960, 1582}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> expect = SampleBytes(c.samples);
    std::vector<uint8_t> out(expect.size() + 8, 0xCD);
    // Offers 8 bytes more than needed, so decoding has to stop at the end of the payload and
    // report the exact length.
    size_t length = expect.size() + 8;
    System_GrComp::DecompressFn fn =
        c.mask == 0x40 ? System_GrComp::DecompressAdpcmMono : System_GrComp::DecompressAdpcmStereo;
    ASSERT_TRUE(fn(out.data(), length, c.payload.data(), c.payload.size())) << c.name;
    out.resize(length);
    EXPECT_EQ(out, expect) << c.name;
  }
}

TEST(Adpcm, RoundTripsTestEncoderAndChains) {
  for (int channels : {1, 2}) {
    for (int shift : {0, 1, 3}) {
      std::vector<int16_t> samples;
      for (int i = 0; i < 4000; ++i) {
        double t = i / static_cast<double>(channels);
        // In stereo the odd samples belong to the second channel and are raised by 700, so swapped
        // channels would show. In mono i % 1 is 0 and nothing is added.
        samples.push_back(
            static_cast<int16_t>(12000 * std::sin(t / 17.0) + 5000 * std::sin(t / 3.1) + (i % channels ? 700 : 0)));
      }
      AdpcmEncoded e = AdpcmEncode(samples, channels, shift);
      // The coding is lossy, so the decoder is held to the encoder's own reconstruction and not to
      // the source samples.
      std::vector<uint8_t> expect = SampleBytes(e.decoded);
      uint8_t mask = channels == 1 ? 0x40 : 0x80;
      std::vector<uint8_t> out;
      ASSERT_TRUE(Decode(Masked(mask, e.payload), expect.size(), out));
      EXPECT_TRUE(out == expect) << channels << "/" << shift;
      // The encoder tracks the signal closely.
      double err = 0;
      // The sum of absolute errors, divided below by the number of samples, must stay under 600
      // per sample. Without this check an encoder and decoder that share a mistake could still
      // agree.
      for (size_t i = 0; i < samples.size(); ++i) err += std::abs(samples[i] - e.decoded[i]);
      EXPECT_LT(err / samples.size(), 600.0);
      // Chains: Huffman then ADPCM, implode then ADPCM.
      for (int type : {0, 3, 8}) {
        // ADPCM was applied first and Huffman last, so decoding undoes Huffman first. The masks
        // are 0x41 for mono and 0x81 for stereo.
        ASSERT_TRUE(Decode(Masked(mask | 0x01, HuffmanEncode(e.payload, type)), expect.size(), out));
        EXPECT_TRUE(out == expect);
      }
      ASSERT_TRUE(Decode(Masked(mask | 0x08, Imploder(1, 6).Encode(e.payload)), expect.size(), out));
      EXPECT_TRUE(out == expect);
    }
  }
}

TEST(Adpcm, BoundsAndCapacity) {
  std::vector<uint8_t> out(64, 0xCD);
  size_t length = 64;
  // The mono header takes 4 bytes, two plus one 16-bit sample. Stereo has a second sample and
  // needs 6, so 3 and 5 bytes are each one short.
  std::vector<uint8_t> shortMono = {0, 0, 5};
  EXPECT_FALSE(System_GrComp::DecompressAdpcmMono(out.data(), length, shortMono.data(), shortMono.size()));
  std::vector<uint8_t> shortStereo = {0, 0, 1, 2, 3};
  EXPECT_FALSE(System_GrComp::DecompressAdpcmStereo(out.data(), length, shortStereo.data(), shortStereo.size()));
  // 32 is refused and 31 accepted: shifting a 32-bit value by 32 or more is undefined in C++.
  std::vector<uint8_t> bigShift = {0, 32, 0, 0, 1, 2};
  EXPECT_FALSE(System_GrComp::DecompressAdpcmMono(out.data(), length, bigShift.data(), bigShift.size()));
  std::vector<uint8_t> shift31 = {0, 31, 0, 0, 1, 2};
  EXPECT_TRUE(System_GrComp::DecompressAdpcmMono(out.data(), length, shift31.data(), shift31.size()));
  // Output stops when fewer than 2 bytes of room remain.
  std::vector<uint8_t> many = {0, 0, 0, 0, 1, 1, 1, 1, 1};
  out.assign(16, 0xCD);
  // Room for 5 bytes holds two whole samples. The result is 4 bytes, and the fifth keeps its fill.
  length = 5;
  ASSERT_TRUE(System_GrComp::DecompressAdpcmMono(out.data(), length, many.data(), many.size()));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(out[4], 0xCD);
  // Not even the starting sample fits in one byte, yet this is a success with length 0, not a
  // failure.
  length = 1;
  ASSERT_TRUE(System_GrComp::DecompressAdpcmMono(out.data(), length, many.data(), many.size()));
  EXPECT_EQ(length, 0u);
}

}  // namespace
