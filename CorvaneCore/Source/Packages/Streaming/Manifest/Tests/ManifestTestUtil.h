#pragma once
// Helpers of the manifest tests: the error records of a category, and texts
// read into a manifest object.

#include <string>
#include <vector>

#include "Corvane/Sys/ErrorContext.h"
#include "Manifest/Manifest.h"

namespace ManifestTest {

// Messages of the category in the calling thread's chain, oldest first.
inline std::vector<std::string> Messages(int32_t category = Corvane::kErrorCategoryStreaming) {
  std::vector<std::string> out;
  for (Corvane::ErrorRecord* r = Corvane::ErrorContext::GetChain(); r; r = r->next) {
    if (r->category == category) out.insert(out.begin(), r->message ? r->message : "");
  }
  return out;
}

inline std::vector<int32_t> Codes(int32_t category) {
  std::vector<int32_t> out;
  for (Corvane::ErrorRecord* r = Corvane::ErrorContext::GetChain(); r; r = r->next) {
    if (r->category == category) out.insert(out.begin(), r->code);
  }
  return out;
}

inline bool HasMessage(const std::string& part, int32_t category = Corvane::kErrorCategoryStreaming) {
  for (const std::string& m : Messages(category)) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

inline void ClearErrors() { Corvane::ErrorContext::SetChain(nullptr); }

inline bool ReadItems(Corvane::Streaming::ManifestInfo& m, const std::string& text) {
  return Corvane::Streaming::ManifestInfo::ReadDirectFileFromBuffer(m, text.data(), static_cast<uint32_t>(text.size()));
}

inline bool ReadV1(Corvane::Streaming::ManifestInfo& m, const std::string& text) {
  return Corvane::Streaming::FileManifest::ReadDirectFileFromBuffer(m, text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace ManifestTest
