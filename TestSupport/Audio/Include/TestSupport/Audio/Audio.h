#pragma once
// WAV files of tones or silence, encoded with oggenc and decoded with
// oggdec, so decoders can be checked against the reference tools. Tests
// skip when HasTool("oggenc") or HasTool("oggdec") is false.

#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"

namespace TestSupport::Audio {

// A 16-bit PCM WAV file: a tone per channel (440 Hz, 550 Hz, ...) or silence.
std::string ToneWav(uint16_t channels, uint32_t rate, uint32_t frames, bool silent = false);

// oggenc (quality 2) of the WAV below the folder; the Ogg bytes, "" when
// oggenc failed. The files "<name>.wav" and "<name>.ogg" stay in the folder.
std::string OggEncode(const TempDir& dir, const std::string& name, const std::string& wav);

// oggdec of "<name>.ogg" in the folder: the bytes of its data chunk.
std::vector<uint8_t> OggDecodeSamples(const TempDir& dir, const std::string& name);

}  // namespace TestSupport::Audio
