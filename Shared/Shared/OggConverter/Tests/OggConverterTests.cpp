#include <gtest/gtest.h>
#include <stdio.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Engine/SymbolTable.h"
#include "OggConverter/OggConverter.h"
#include "OggDecode.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tools.h"

namespace {

uint32_t LE32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t LE16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

void Put(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A WAV file of a tone (or of silence) to feed oggenc.
std::string ToneWav(uint16_t channels, uint32_t rate, uint32_t frames, bool silent) {
  std::string pcm;
  for (uint32_t f = 0; f < frames; ++f)
    for (uint16_t c = 0; c < channels; ++c) {
      const double v = silent ? 0 : 8000 * std::sin(2 * M_PI * (440.0 + 110 * c) * f / rate);
      Put(pcm, static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
    }
  std::string wav = "RIFF";
  Put(wav, static_cast<uint32_t>(36 + pcm.size()), 4);
  wav += "WAVEfmt ";
  Put(wav, 16, 4);
  Put(wav, 1, 2);
  Put(wav, channels, 2);
  Put(wav, rate, 4);
  Put(wav, rate * channels * 2, 4);
  Put(wav, channels * 2u, 2);
  Put(wav, 16, 2);
  wav += "data";
  Put(wav, static_cast<uint32_t>(pcm.size()), 4);
  return wav + pcm;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class OggTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!TestSupport::HasTool("oggenc") || !TestSupport::HasTool("oggdec")) GTEST_SKIP() << "vorbis-tools missing";
    InstallerLocalization::Instance().Clear();
    InstallerLocalization::Instance().SetLoaded("ContactTechSupport", "Call support.");
  }
  void TearDown() override { InstallerLocalization::Instance().Clear(); }

  std::string Run(const std::string& command) {
    EXPECT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
    return command;
  }
  // oggenc of a generated WAV.
  std::string Encode(const std::string& name, uint16_t channels, uint32_t rate, uint32_t frames, bool silent) {
    dir_.WriteFile(name + ".wav", ToneWav(channels, rate, frames, silent));
    Run("oggenc -Q -q 2 -o '" + dir_.Join(name + ".ogg") + "' '" + dir_.Join(name + ".wav") + "'");
    return dir_.ReadFile(name + ".ogg");
  }
  // oggdec's samples of the file: the bytes of its data chunk.
  std::vector<uint8_t> Reference(const std::string& name) {
    Run("oggdec -Q -o '" + dir_.Join(name + ".ref.wav") + "' '" + dir_.Join(name + ".ogg") + "'");
    const std::vector<uint8_t> wav = Bytes(dir_.ReadFile(name + ".ref.wav"));
    // Walk the RIFF chunks to "data".
    size_t at = 12;
    while (at + 8 <= wav.size()) {
      const uint32_t length = LE32(wav, at + 4);
      if (std::memcmp(&wav[at], "data", 4) == 0)
        return std::vector<uint8_t>(wav.begin() + at + 8, wav.begin() + at + 8 + length);
      at += 8 + length + (length & 1);
    }
    ADD_FAILURE() << "no data chunk";
    return {};
  }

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
    ASSERT_EQ(InstallerDecompressOgg(ogg.data(), static_cast<uint32_t>(ogg.size()), image), InstallerStatus::Success());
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
    EXPECT_EQ(total, row.frames * row.channels * 2u);
    const std::vector<uint8_t> reference = Reference(row.name);
    EXPECT_TRUE(std::equal(image.begin() + 44, image.end(), reference.begin(), reference.end()))
        << "PCM differs from oggdec's";
    std::vector<uint8_t> plain;
    EXPECT_TRUE(ogg_to_wav(ogg.data(), static_cast<uint32_t>(ogg.size()), plain));
    EXPECT_EQ(plain, image);
  }
}

TEST_F(OggTest, StreamWithoutSamplesGivesTheBareHeader) {
  const std::string ogg = Encode("empty", 1, 22050, 0, true);
  std::vector<uint8_t> image;
  ASSERT_EQ(InstallerDecompressOgg(ogg.data(), static_cast<uint32_t>(ogg.size()), image), InstallerStatus::Success());
  ASSERT_EQ(image.size(), 44u);
  EXPECT_EQ(LE32(image, 4), 36u);
  EXPECT_EQ(LE32(image, 40), 0u);
}

TEST_F(OggTest, RefusedStreamsLeaveTheOutputAlone) {
  const std::string six = Encode("six", 6, 44100, 4000, false);
  const std::string low = Encode("low", 1, 22050, 8000, false);
  const std::string high = Encode("high", 1, 44100, 8000, false);
  const std::string chained = low + high;
  const std::string notOgg(5000, 'x');
  const std::string truncated = low.substr(0, 60);
  const struct {
    const char* name;
    const std::string* bytes;
    const char* text;
  } rows[] = {
      {"six channels", &six, "Couldn't decompress Ogg data: channels=6. Call support. (InstallerDecompressOgg)"},
      {"chained rates", &chained,
       "Couldn't decompress Ogg data: sample rate not constant, 44100:22050. Call support. (InstallerDecompressOgg)"},
      {"not ogg", &notOgg,
       "Couldn't decompress Ogg data: ov_open_callbacks=-132. Call support. (InstallerDecompressOgg)"},
      {"truncated headers", &truncated,
       "Couldn't decompress Ogg data: ov_open_callbacks=-132. Call support. (InstallerDecompressOgg)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> output = {9, 9};
    EXPECT_EQ(InstallerDecompressOgg(row.bytes->data(), static_cast<uint32_t>(row.bytes->size()), output),
              InstallerStatus::Error(row.text));
    EXPECT_EQ(output, (std::vector<uint8_t>{9, 9}));
    EXPECT_FALSE(ogg_to_wav(row.bytes->data(), static_cast<uint32_t>(row.bytes->size()), output));
    EXPECT_EQ(output, (std::vector<uint8_t>{9, 9}));
  }
}

TEST_F(OggTest, ImageLargerThanItsSizeFieldsIsRefused) {
  const std::string ogg = Encode("long", 2, 44100, 50000, false);
  std::vector<uint8_t> output = {7};
  const OggDecode::Result r = OggDecode::Decode(ogg.data(), static_cast<uint32_t>(ogg.size()), output, 100000);
  EXPECT_EQ(r.failure, OggDecode::Failure::kTooLarge);
  EXPECT_LE(r.value, 100000);
  EXPECT_EQ(output, std::vector<uint8_t>{7});
  // Exactly at the limit still decodes.
  EXPECT_EQ(OggDecode::Decode(ogg.data(), static_cast<uint32_t>(ogg.size()), output, 50000 * 4).failure,
            OggDecode::Failure::kNone);
  EXPECT_EQ(output.size(), 44u + 50000 * 4);
}

TEST(OggMemoryStreamTest, ReadSeekTell) {
  const uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  OggDecode::MemoryStream s{bytes, 10, 0};
  uint8_t out[16] = {};
  EXPECT_EQ(OggDecode::Read(out, 1, 4, &s), 4u);
  EXPECT_EQ(OggDecode::Tell(&s), 4);
  EXPECT_EQ(OggDecode::Read(out, 4, 3, &s), 1u);  // six bytes left: one whole element of 4
  EXPECT_EQ(OggDecode::Tell(&s), 8);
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
  for (const auto& seek : seeks) {
    EXPECT_EQ(OggDecode::Seek(&s, seek.offset, seek.origin), seek.result) << seek.offset << " " << seek.origin;
    EXPECT_EQ(OggDecode::Tell(&s), seek.position);
  }
}

}  // namespace
