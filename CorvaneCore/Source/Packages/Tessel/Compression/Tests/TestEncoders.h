/*
 * Builds payloads, without the leading mask byte, that the decoders under test have to read back.
 * Imploder and HuffmanEncode push their bits through a BitWriter, while AdpcmEncode emits whole
 * bytes and also reports the samples expected after its lossy step. Each encoder has to follow the
 * same model and update order as its decoder, or everything after the first difference decodes
 * wrongly.
 */
#pragma once
// Test-side encoders for the formats the archive only decodes: imploded
// data, the adaptive Huffman coder and IMA ADPCM.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Compression/HuffmanTree.h"

namespace CompressionTest {

// Fills each byte from bit 0 upwards, and Put sends the lowest bit of a value first: Put(5, 3) on
// an empty writer gives the byte 0x05.
class BitWriter {
 public:
  void Put(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) PutBit((value >> i) & 1);
  }
  void PutBit(int bit) {
    // used_ is 0 both at the start and after a full byte, so a new zeroed byte is added just when
    // a bit needs it, and only ones have to be set.
    if (used_ == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= static_cast<uint8_t>(1u << used_);
    used_ = (used_ + 1) % 8;
  }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  int used_ = 0;
};

// Imploded data, encoded on its own from the format's code-length tables.
class Imploder {
 public:
  Imploder(int literalMode, int dictBits) : literalMode_(literalMode), dictBits_(dictBits) {
    static const uint8_t lit[] = {11, 124, 8,   7,   28,  7,   188, 13, 76, 4,  10, 8,  12, 10, 12, 10, 8,  23, 8,  9,
                                  7,  6,   7,   8,   7,   6,   55,  8,  23, 24, 12, 11, 7,  9,  11, 12, 6,  7,  22, 5,
                                  7,  24,  6,   11,  9,   6,   7,   22, 7,  11, 38, 7,  9,  8,  25, 11, 8,  11, 9,  12,
                                  8,  12,  5,   38,  5,   38,  5,   11, 7,  5,  6,  21, 6,  10, 53, 8,  7,  24, 10, 27,
                                  44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173};
    static const uint8_t len[] = {2, 35, 36, 53, 38, 23};
    static const uint8_t dist[] = {2, 20, 53, 230, 247, 151, 248};
    Build(lit, sizeof lit, 256, litCode_, litLen_);
    Build(len, sizeof len, 16, lenCode_, lenLen_);
    Build(dist, sizeof dist, 64, distCode_, distLen_);
  }

  std::vector<uint8_t> Encode(const std::vector<uint8_t>& data, bool withEnd = true) {
    BitWriter w;
    w.Put(static_cast<uint32_t>(literalMode_), 8);
    w.Put(static_cast<uint32_t>(dictBits_), 8);
    // The reach is 1024 bytes for dictBits 4 and 4096 for 6. It keeps (distance - 1) >> dictBits
    // below 64, the number of distance symbols.
    const size_t window = size_t{64} << dictBits_;
    size_t i = 0;
    while (i < data.size()) {
      size_t bestLen = 0, bestDist = 0;
      size_t maxDist = i < window ? i : window;
      // Tries every distance from the nearest outwards; since only a strictly longer match
      // replaces the best, the nearest wins a tie.
      for (size_t d = 1; d <= maxDist; ++d) {
        // A match may run past i into bytes it produces itself, as with distance 1 in a run of
        // zeros. It stops at 518 because length 519 is the end mark.
        size_t l = 0;
        while (l < 518 && i + l < data.size() && data[i + l] == data[i + l - d]) ++l;
        // A length of 2 carries just 2 raw distance bits, so distance - 1 must stay below 64 * 4 =
        // 256.
        if (l == 2 && d > 256) continue;
        if (l > bestLen) {
          bestLen = l;
          bestDist = d;
        }
      }
      if (bestLen >= 2) {
        w.PutBit(1);
        PutLength(w, bestLen);
        int shift = bestLen == 2 ? 2 : dictBits_;
        // The upper part of distance - 1 is coded and the low shift bits follow raw. With dictBits
        // 4 and distance 100, v is 99: symbol 6, then 3 in four bits.
        size_t v = bestDist - 1;
        PutCode(w, distCode_, distLen_, static_cast<int>(v >> shift));
        w.Put(static_cast<uint32_t>(v & ((1u << shift) - 1)), shift);
        i += bestLen;
      } else {
        w.PutBit(0);
        if (literalMode_)
          PutCode(w, litCode_, litLen_, data[i]);
        else
          w.Put(data[i], 8);
        ++i;
      }
    }
    if (withEnd) {
      w.PutBit(1);
      // 519 is the top of the last range: symbol 15 with all eight extra bits set.
      PutLength(w, 519);
    }
    return w.Bytes();
  }

 private:
  // Base length and extra bit count per symbol; symbol 0 is length 3 and symbol 1 is length 2.
  // Together the ranges cover 2 to 519 without gap or overlap. Length 20 is symbol 10 (base 16)
  // with 4 in three extra bits.
  static constexpr uint16_t kBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
  static constexpr uint8_t kExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

  // Canonical codes counting up from 0 in (length, symbol) order; the stream
  // carries them inverted, most significant bit first.
  static void Build(const uint8_t* rle, size_t n, int symbols, std::vector<uint32_t>& code, std::vector<int>& length) {
    length.clear();
    // Each table byte holds a code length in its low four bits and a repeat count less one in the
    // high four: 124 is 0x7C, eight symbols of length 12.
    for (size_t i = 0; i < n; ++i)
      for (int r = 0; r <= (rle[i] >> 4); ++r) length.push_back(rle[i] & 15);
    length.resize(static_cast<size_t>(symbols));
    code.assign(static_cast<size_t>(symbols), 0);
    // For the length table this gives symbol 0 the code 00, then symbols 1 to 3 the codes 010, 011
    // and 100; PutCode sends the first as 11.
    uint32_t next = 0;
    for (int len = 1; len <= 13; ++len) {
      for (int s = 0; s < symbols; ++s)
        if (length[static_cast<size_t>(s)] == len) code[static_cast<size_t>(s)] = next++;
      next <<= 1;
    }
  }

  static void PutCode(BitWriter& w, const std::vector<uint32_t>& code, const std::vector<int>& length, int s) {
    int len = length[static_cast<size_t>(s)];
    // Put cannot be used here, as it sends the lowest bit first and does not invert.
    for (int b = len - 1; b >= 0; --b) w.PutBit(((code[static_cast<size_t>(s)] >> b) & 1) ^ 1);
  }

  void PutLength(BitWriter& w, size_t len) {
    for (int s = 0; s < 16; ++s) {
      if (len >= kBase[s] && len < kBase[s] + (1u << kExtra[s])) {
        PutCode(w, lenCode_, lenLen_, s);
        w.Put(static_cast<uint32_t>(len - kBase[s]), kExtra[s]);
        return;
      }
    }
    // Reached only for a length outside 2 to 519, which Encode does not pass.
    std::abort();
  }

  int literalMode_, dictBits_;
  std::vector<uint32_t> litCode_, lenCode_, distCode_;
  std::vector<int> litLen_, lenLen_, distLen_;
};

// Adaptive Huffman encoder: walks the shared model from leaf to root.
inline std::vector<uint8_t> HuffmanEncode(const std::vector<uint8_t>& data, int type, bool withEnd = true) {
  using Corvane::HuffmanTree;
  BitWriter w;
  w.Put(static_cast<uint32_t>(type), 8);
  auto tree = std::make_unique<HuffmanTree>();
  if (!tree->Build(type)) std::abort();
  auto emit = [&](HuffmanTree::Node* n) {
    std::vector<int> bits;
    // The walk collects bits from leaf to root, 0 for the node its parent's child points at and 1
    // otherwise. They are sent in reverse because a decoder starts at the root.
    for (; n->parent; n = n->parent) bits.push_back(n->parent->child == n ? 0 : 1);
    for (auto it = bits.rbegin(); it != bits.rend(); ++it) w.PutBit(*it);
  };
  for (uint8_t v : data) {
    HuffmanTree::Node* leaf = tree->Leaf(v);
    if (!leaf) {
      // A byte not yet in the tree goes out as the escape code and eight raw bits. Both are
      // written before AddByte changes the tree, since the decoder still has the old one at that
      // point.
      emit(tree->Leaf(HuffmanTree::kEscapeSymbol));
      w.Put(v, 8);
      leaf = tree->AddByte(v);
      tree->Increase(leaf);
      // A new byte is increased twice for every type, type 0 getting its second one at the end of
      // the loop. A known byte is increased once for type 0 and not at all for the others.
      if (type != 0) tree->Increase(leaf);
    } else {
      emit(leaf);
    }
    if (type == 0) tree->Increase(leaf);
  }
  if (withEnd) emit(tree->Leaf(HuffmanTree::kEndSymbol));
  return w.Bytes();
}

// IMA ADPCM encoder for the archive's layout; also returns the samples a
// decoder must reproduce.
struct AdpcmEncoded {
  // A zero byte, the shift, one little-endian 16-bit start sample per channel, then one code byte
  // per further sample.
  std::vector<uint8_t> payload;
  std::vector<int16_t> decoded;  // interleaved
};

inline AdpcmEncoded AdpcmEncode(const std::vector<int16_t>& samples, int channels, int shift) {
  static const int steps[89] = {
      7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
      31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
      130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
      544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
      2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
      9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
  static const int change[32] = {-1, 0, -1, 4, -1, 2, -1, 6, -1, 1, -1, 5, -1, 3, -1, 7,
                                 -1, 1, -1, 5, -1, 3, -1, 7, -1, 2, -1, 4, -1, 6, -1, 8};
  AdpcmEncoded e;
  e.payload = {0, static_cast<uint8_t>(shift)};
  // Room for two channels at most, and samples must hold at least one value per channel. Both
  // start at index 44, a step of 494.
  int pred[2] = {0, 0}, index[2] = {44, 44};
  size_t start = static_cast<size_t>(channels);
  for (int c = 0; c < channels; ++c) {
    pred[c] = samples[static_cast<size_t>(c)];
    e.payload.push_back(static_cast<uint8_t>(pred[c] & 0xFF));
    e.payload.push_back(static_cast<uint8_t>((pred[c] >> 8) & 0xFF));
    e.decoded.push_back(static_cast<int16_t>(pred[c]));
  }
  for (size_t i = start; i < samples.size(); ++i) {
    int c = static_cast<int>(i % static_cast<size_t>(channels));
    int step = steps[index[c]];
    int diff = samples[i] - pred[c];
    uint8_t code = 0;
    if (diff < 0) {
      code = 0x40;
      diff = -diff;
    }
    // Even a code with no bits set moves the prediction by this much: step 494 and shift 1 give
    // 247. Bit n of the code adds step >> n, and 0x40 makes the move negative.
    int delta = step >> shift;
    for (int bit = 5; bit >= 0; --bit) {  // greedy, largest part first
      if (delta + (step >> bit) <= diff) {
        code |= static_cast<uint8_t>(1 << bit);
        delta += step >> bit;
      }
    }
    int s = (code & 0x40) ? pred[c] - delta : pred[c] + delta;
    // The prediction follows the decoder's clamped result, not the input sample, so rounding
    // errors do not build up between the two sides.
    pred[c] = s < -32768 ? -32768 : s > 32767 ? 32767 : s;
    e.payload.push_back(code);
    e.decoded.push_back(static_cast<int16_t>(pred[c]));
    // Only the low five bits steer the step size; the clamp keeps the index inside the 89 steps.
    int next = index[c] + change[code & 0x1F];
    index[c] = next < 0 ? 0 : next > 88 ? 88 : next;
  }
  return e;
}

}  // namespace CompressionTest
