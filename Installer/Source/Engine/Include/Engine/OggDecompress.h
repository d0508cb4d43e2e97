#pragma once
// Ogg Vorbis audio decoded into a WAV image (the converter of
// "OggConverter/OggConverter.h"), with the decoder's failure as a localized
// status: the extraction of "ogg" files and the Ogg patch kind use it.

#include <cstdint>
#include <vector>

#include "Engine/InstallerStatus.h"

// SUCCESS, or ERROR naming the failing step; the output is replaced only on
// success.
InstallerStatus InstallerDecompressOgg(const void* data, uint32_t size, std::vector<uint8_t>& output);
