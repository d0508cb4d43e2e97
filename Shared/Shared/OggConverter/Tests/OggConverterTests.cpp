/*
 * Checks the converter against the vorbis command line tools and its memory source on its own. The
 * fixture makes a tone or silence, has it encoded, and passes the bytes to Decode; the results are
 * compared field by field and, for the samples, with a reference decoder. Refused input must leave
 * the output vector as it was. The memory stream test uses no fixture, so it runs even where the
 * tools are missing.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "OggConverter/OggConverter.h"
#include "OggStream.h"
#include "TestSupport/Audio/Audio.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tools.h"

namespace {

using OggDecode::Failure;

// The top byte is widened to unsigned first, since a value such as 0x80 shifted by 24 does not fit
// an int. The caller must make sure that four bytes exist at this offset.
uint32_t LE32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t LE16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// Skipping in SetUp keeps the test bodies from running without the encoder and decoder.
class OggTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!TestSupport::HasTool("oggenc") || !TestSupport::HasTool("oggdec")) GTEST_SKIP() << "vorbis-tools missing";
  }
  // Returns the encoded bytes themselves, not a path. It uses EXPECT because gtest's ASSERT macros
  // need a function returning void, so a test goes on with an empty string after a failure.
  std::string Encode(const std::string& name, uint16_t channels, uint32_t rate, uint32_t frames, bool silent = false) {
    const std::string ogg =
        TestSupport::Audio::OggEncode(dir_, name, TestSupport::Audio::ToneWav(channels, rate, frames, silent));
    EXPECT_FALSE(ogg.empty()) << "oggenc failed for " << name;
    return ogg;
  }
  static OggDecode::Result Decode(const std::string& ogg, std::vector<uint8_t>& out,
                                  uint64_t limit = OggDecode::kMaxPcmBytes) {
    return OggDecode::Decode(ogg.data(), static_cast<uint32_t>(ogg.size()), out, limit);
  }

  // Encode and the reference decoder both get this directory and the same name, so a name should
  // be used once per test.
  TestSupport::TempDir dir_;
};

TEST_F(OggTest, ImagesMatchTheReferenceDecoder) {
  const struct {
    const char* name;
    uint16_t channels;
    uint32_t rate;
    uint32_t frames;
    bool silent;
  } rows[] = {
      {"mono22050", 1, 22050, 30000, false},
      {"stereo44100", 2, 44100, 70000, false},
      {"silence", 2, 44100, 20000, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string ogg = Encode(row.name, row.channels, row.rate, row.frames, row.silent);
    std::vector<uint8_t> image;
    // ASSERT here and on the size, because the header checks below would otherwise index past a
    // short vector.
    ASSERT_EQ(Decode(ogg, image).failure, Failure::kNone);
    ASSERT_GE(image.size(), 44u);
    const uint32_t total = static_cast<uint32_t>(image.size() - 44);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "RIFF");
    EXPECT_EQ(LE32(image, 4), total + 36);
    EXPECT_EQ(std::string(image.begin() + 8, image.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(LE32(image, 16), 16u);
    EXPECT_EQ(LE16(image, 20), 1);
    EXPECT_EQ(LE16(image, 22), row.channels);
    EXPECT_EQ(LE32(image, 24), row.rate);
    EXPECT_EQ(LE32(image, 28), row.rate * row.channels * 2);
    EXPECT_EQ(LE16(image, 32), row.channels * 2);
    EXPECT_EQ(LE16(image, 34), 16);
    EXPECT_EQ(std::string(image.begin() + 36, image.begin() + 40), "data");
    EXPECT_EQ(LE32(image, 40), total);
    // Two bytes per sample: 30000 mono frames give 60000 bytes, 70000 stereo frames 280000.
    EXPECT_EQ(total, row.frames * row.channels * 2u);
    const std::vector<uint8_t> reference = TestSupport::Audio::OggDecodeSamples(dir_, row.name);
    ASSERT_FALSE(reference.empty());
    // The form with four iterators compares the lengths as well, so a missing tail fails too.
    EXPECT_TRUE(std::equal(image.begin() + 44, image.end(), reference.begin(), reference.end()))
        << "PCM differs from oggdec's";
    // The plain entry point must give the identical image.
    std::vector<uint8_t> plain;
    EXPECT_TRUE(ogg_to_wav(ogg.data(), static_cast<uint32_t>(ogg.size()), plain));
    EXPECT_EQ(plain, image);
  }
}

TEST_F(OggTest, StreamWithoutSamplesGivesTheBareHeader) {
  const std::string ogg = Encode("empty", 1, 22050, 0, true);
  std::vector<uint8_t> image;
  // The first read returns 0, which is a normal end: no piece is stored and the sizes become 36
  // and 0.
  ASSERT_EQ(Decode(ogg, image).failure, Failure::kNone);
  ASSERT_EQ(image.size(), 44u);
  EXPECT_EQ(LE32(image, 4), 36u);
  EXPECT_EQ(LE32(image, 40), 0u);
}

TEST_F(OggTest, RefusedStreamsLeaveTheOutputAlone) {
  // Each stream is valid Vorbis by itself, so the refusal must come from the converter's own
  // limits or from joining two of them.
  const std::string six = Encode("six", 6, 44100, 4000);
  const std::string low = Encode("low", 1, 22050, 8000);
  const std::string high = Encode("high", 1, 44100, 8000);
  const std::string stereo = Encode("stereo", 2, 22050, 8000);
  const struct {
    const char* name;
    std::string bytes;
    Failure failure;
    int64_t value, second;
  } rows[] = {
      {"six channels", six, Failure::kChannels, 6, 0},
      {"chained rates", low + high, Failure::kRateChanged, 44100, 22050},
      {"chained channels", low + stereo, Failure::kChannelsChanged, 2, 1},
      {"not ogg", std::string(5000, 'x'), Failure::kOpen, -132, 0},
      {"truncated headers", low.substr(0, 60), Failure::kOpen, -132, 0},
      {"nothing", std::string(), Failure::kOpen, -132, 0},
  };
  // The chained rows expect the new stream's figure as value and the old one's as second. That is
  // the check right after the crossing read; the comparison after the loop would report the first
  // piece, 22050, against the maximum, 44100.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Marker bytes that no successful decode would produce, so any write to the vector shows.
    std::vector<uint8_t> output = {9, 9};
    const OggDecode::Result r = Decode(row.bytes, output);
    EXPECT_EQ(r.failure, row.failure);
    EXPECT_EQ(r.value, row.value);
    EXPECT_EQ(r.second, row.second);
    EXPECT_EQ(output, (std::vector<uint8_t>{9, 9}));
    EXPECT_FALSE(ogg_to_wav(row.bytes.data(), static_cast<uint32_t>(row.bytes.size()), output));
    EXPECT_EQ(output, (std::vector<uint8_t>{9, 9}));
  }
}

// total + 44 must fit the 32-bit sizes of the header; the limit is lowered
// here to stand for 4 GiB.
TEST_F(OggTest, ImageLargerThanItsSizeFieldsIsRefused) {
  // 50000 stereo frames are 200000 bytes of PCM, twice the limit used first.
  const std::string ogg = Encode("long", 2, 44100, 50000);
  std::vector<uint8_t> output = {7};
  const OggDecode::Result r = Decode(ogg, output, 100000);
  EXPECT_EQ(r.failure, Failure::kTooLarge);
  // The value counts the bytes accepted before the read that went over, so it cannot exceed the
  // limit.
  EXPECT_LE(r.value, 100000);
  EXPECT_EQ(output, std::vector<uint8_t>{7});
  EXPECT_EQ(Decode(ogg, output, 50000 * 4).failure, Failure::kNone);  // exactly at the limit
  EXPECT_EQ(output.size(), 44u + 50000 * 4);
}

TEST(OggMemoryStreamTest, ReadSeekTell) {
  const uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  OggDecode::MemoryStream s{bytes, 10, 0};
  uint8_t out[16] = {};
  EXPECT_EQ(OggDecode::Read(out, 1, 4, &s), 4u);
  EXPECT_EQ(out[3], 3);
  EXPECT_EQ(OggDecode::Tell(&s), 4);
  EXPECT_EQ(OggDecode::Read(out, 4, 3, &s), 1u);  // six bytes left: one whole element of 4
  EXPECT_EQ(OggDecode::Tell(&s), 8);
  // Only bytes 8 and 9 remain, so a request for 16 is cut to 2, and the next one returns 0.
  EXPECT_EQ(OggDecode::Read(out, 1, 16, &s), 2u);
  EXPECT_EQ(OggDecode::Read(out, 1, 16, &s), 0u);
  const struct {
    int64_t offset;
    int origin;
    int result;
    long position;
  } seeks[] = {
      {3, SEEK_SET, 0, 3},     {2, SEEK_CUR, 0, 5},
      {-1, SEEK_END, 0, 9},    {0, SEEK_END, 0, 10},
      {11, SEEK_SET, -1, 10},  {1, SEEK_END, -1, 10},
      {-11, SEEK_CUR, -1, 10}, {-11, SEEK_END, -1, 10},
      {4, 7, 0, 10},           {0x100000002ll, SEEK_SET, 0, 2},
  };
  // The rows depend on their order, each starting where the last one ended. From 10, -11 with
  // SEEK_CUR aims at -1 and is refused, so the position stays 10. Origin 7 is unknown: it reports
  // 0 and moves nothing. The last offset keeps only its low 32 bits, giving 2.
  for (const auto& seek : seeks) {
    EXPECT_EQ(OggDecode::Seek(&s, seek.offset, seek.origin), seek.result) << seek.offset << " " << seek.origin;
    EXPECT_EQ(OggDecode::Tell(&s), seek.position);
  }
}

}  // namespace
