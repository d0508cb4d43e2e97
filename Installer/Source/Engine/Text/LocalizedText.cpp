/*
 * Scales byte counts to decimal units for localized patterns: 1500000 becomes 1.5 MB, 2500000000
 * becomes 2.5 GB.
 */
#include "Engine/LocalizedText.h"

std::string FormatByteSize(uint64_t bytes, bool dashForZero) {
  if (dashForZero && bytes == 0) return "--";
  if (bytes < 1000000000ull) return LocalizedText("{%.1fMB}", static_cast<double>(bytes) / 1000000.0);
  return LocalizedText("{%.1fGB}", static_cast<double>(bytes) / 1000000000.0);
}
