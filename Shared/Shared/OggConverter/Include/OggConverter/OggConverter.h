#pragma once
// Ogg Vorbis audio, held whole in memory, decoded into a complete RIFF/WAVE
// image of 16-bit little-endian PCM:
//
//   "RIFF" total+36 "WAVE" "fmt " 16 {1, channels, rate, rate*channels*2,
//   channels*2, 16} "data" total, then the samples
//
// Streams of one or two channels only; a chained stream must keep one rate
// and channel count. The output is replaced only when decoding succeeded.

#include <cstdint>
#include <vector>

#include "Engine/InstallerStatus.h"

// SUCCESS, or ERROR with the decoder's failure.
InstallerStatus InstallerDecompressOgg(const void* data, uint32_t size, std::vector<uint8_t>& output);
// The same decoding without a text.
bool ogg_to_wav(const void* data, uint32_t size, std::vector<uint8_t>& output);

// Lets the engine's data-archive extraction decode "ogg" files.
void RegisterOggDecoder();
