#pragma once
// Builds bencoded texts for fixtures: each function answers the encoded
// bytes of one value.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Bencode {

inline std::string Int(int64_t value) { return "i" + std::to_string(value) + "e"; }
inline std::string Str(const std::string& text) { return std::to_string(text.size()) + ":" + text; }
inline std::string List(const std::vector<std::string>& encoded) {
  std::string out = "l";
  for (const std::string& e : encoded) out += e;
  return out + "e";
}
// Keys in the order given (canonical files sort them).
inline std::string Dict(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "d";
  for (const auto& [key, value] : entries) out += Str(key) + value;
  return out + "e";
}

}  // namespace Bencode
