#pragma once
// In-memory form of one hive and its text file (format in docs/platform.md).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Registry/Registry.h"

namespace Platform::Registry {

// Deeper paths are refused, in the file as in calls.
constexpr size_t kMaxDepth = 512;
// A hive file larger than this is not read (and so never overwritten).
constexpr size_t kMaxHiveFileSize = 64u << 20;

struct ValueEntry {
  std::string name;
  uint32_t type = kTypeNone;
  std::string data;
};

struct KeyNode {
  std::string name;
  std::string security;
  std::vector<ValueEntry> values;                 // creation order
  std::vector<std::unique_ptr<KeyNode>> subkeys;  // case-blind name order

  KeyNode* FindSubkey(std::string_view subkey) const;
  // Inserts at its place in the order; the name must not be present.
  KeyNode* AddSubkey(std::string_view subkey);
  bool RemoveSubkey(std::string_view subkey);
  ValueEntry* FindValue(std::string_view value);
  const ValueEntry* FindValue(std::string_view value) const;
  bool RemoveValue(std::string_view value);
};

// ASCII case-blind comparison of names (-1, 0, 1).
int CompareNames(std::string_view a, std::string_view b);
bool NamesEqual(std::string_view a, std::string_view b);

// Splits a key path into its names, validated as the calls require; the
// root is the empty list. Returns 0 or kErrorInvalidParameter.
uint32_t SplitKeyPath(std::string_view path, std::vector<std::string_view>* names);

class HiveData {
 public:
  KeyNode& Root() { return root_; }
  const KeyNode& Root() const { return root_; }
  // The key at the path, or null.
  KeyNode* Find(const std::vector<std::string_view>& names) const;

  // Replaces the contents with the parsed file; false (and an empty hive)
  // when the text is not a well-formed file of this hive.
  bool Parse(std::string_view text, Hive hive);
  std::string Serialize(Hive hive) const;

 private:
  KeyNode root_;
};

}  // namespace Platform::Registry
