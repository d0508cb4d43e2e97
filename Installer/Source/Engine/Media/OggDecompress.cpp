/*
 * Decodes Ogg data into a WAV image through OggDecode and turns the decoder's failure code into a
 * localized error text with the figures behind it. What value and second hold depends on the
 * failure: a library return code, a channel count, a byte count, or the two sides of a changed
 * rate or channel count. Only Failure::kNone reports success.
 */
#include "Engine/OggDecompress.h"

#include "Engine/LocalizedText.h"
#include "OggConverter/OggConverter.h"

InstallerStatus InstallerDecompressOgg(const void* data, uint32_t size, std::vector<uint8_t>& output) {
  using OggDecode::Failure;
  const OggDecode::Result r = OggDecode::Decode(data, size, output);
  const int32_t value = static_cast<int32_t>(r.value);
  const int32_t second = static_cast<int32_t>(r.second);
  switch (r.failure) {
    case Failure::kNone:
      return InstallerStatus::Success();
    case Failure::kOpen:
      return LocalizedError(
          "Couldn't decompress Ogg data: ov_open_callbacks=%d. {ContactTechSupport} (InstallerDecompressOgg)", value);
    case Failure::kInfo:
      return LocalizedError(
          "Couldn't decompress Ogg data: ov_info=NULL. {ContactTechSupport} (InstallerDecompressOgg)");
    case Failure::kChannels:
      return LocalizedError("Couldn't decompress Ogg data: channels=%d. {ContactTechSupport} (InstallerDecompressOgg)",
                            value);
    case Failure::kRead:
      return LocalizedError("Couldn't decompress Ogg data: ov_read=%d. {ContactTechSupport} (InstallerDecompressOgg)",
                            value);
    // Passes r.value in full width, as the byte count can exceed the 32 bits of the narrowed copy.
    case Failure::kTooLarge:
      return LocalizedError(
          "Couldn't decompress Ogg data: the WAV image would exceed 4 GB after %lld bytes. {ContactTechSupport} "
          "(InstallerDecompressOgg)",
          r.value);
    // The later stream's figure comes first: 22050 followed by 44100 reads 44100:22050.
    case Failure::kRateChanged:
      return LocalizedError(
          "Couldn't decompress Ogg data: sample rate not constant, %d:%d. {ContactTechSupport} "
          "(InstallerDecompressOgg)",
          value, second);
    case Failure::kChannelsChanged:
      return LocalizedError(
          "Couldn't decompress Ogg data: channel count not constant, %d:%d. {ContactTechSupport} "
          "(InstallerDecompressOgg)",
          value, second);
  }
  // Reached only if failure holds a value not listed above.
  return InstallerStatus::ErrorText("Couldn't decompress Ogg data. (InstallerDecompressOgg)");
}
