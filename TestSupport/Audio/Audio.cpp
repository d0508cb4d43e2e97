/*
 * Builds 16-bit PCM WAV bytes in memory and passes audio through the oggenc and oggdec
 * command-line tools. The two tool functions meet only through files in the caller's folder:
 * OggEncode leaves name.ogg there, and OggDecodeSamples reads it, so encoding comes first. A tool
 * that fails gives an empty result, not an exception.
 */
#include "TestSupport/Audio/Audio.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace TestSupport::Audio {
namespace {

void Put(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

uint32_t LE32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8) |
         (static_cast<uint8_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}

bool RunQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::string ToneWav(uint16_t channels, uint32_t rate, uint32_t frames, bool silent) {
  std::string pcm;
  pcm.reserve(static_cast<size_t>(frames) * channels * 2);
  for (uint32_t f = 0; f < frames; ++f)
    for (uint16_t c = 0; c < channels; ++c) {
      const double v = silent ? 0 : 8000 * std::sin(2 * M_PI * (440.0 + 110 * c) * f / rate);
      Put(pcm, static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
    }
  std::string wav = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 36 more header bytes plus the samples, so 100
  // stereo frames (400 bytes) give 436.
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

std::string OggEncode(const TempDir& dir, const std::string& name, const std::string& wav) {
  dir.WriteFile(name + ".wav", wav);
  if (!RunQuiet("oggenc -Q -q 2 -o '" + dir.Join(name + ".ogg") + "' '" + dir.Join(name + ".wav") + "'"))
    return std::string();
  return dir.ReadFile(name + ".ogg");
}

std::vector<uint8_t> OggDecodeSamples(const TempDir& dir, const std::string& name) {
  if (!RunQuiet("oggdec -Q -o '" + dir.Join(name + ".ref.wav") + "' '" + dir.Join(name + ".ogg") + "'")) return {};
  const std::string wav = dir.ReadFile(name + ".ref.wav");
  for (size_t at = 12; at + 8 <= wav.size();) {
    const uint32_t length = LE32(wav, at + 4);
    if (std::memcmp(&wav[at], "data", 4) == 0) {
      // A chunk length that runs past the end of the file is cut to the bytes that are there.
      const size_t end = std::min(wav.size(), at + 8 + static_cast<size_t>(length));
      return std::vector<uint8_t>(wav.begin() + static_cast<long>(at) + 8, wav.begin() + static_cast<long>(end));
    }
    // Chunks start on even offsets, so a 5-byte chunk advances by 8 + 5 + 1 = 14.
    at += 8 + length + (length & 1);
  }
  return {};
}

}  // namespace TestSupport::Audio
