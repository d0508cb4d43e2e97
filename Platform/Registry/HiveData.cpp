/*
 * Holds one registry hive as a tree of keys and converts it to and from its line-based text.
 * Parse() reads the text in one pass, attaching security and value lines to the key line before
 * them, and Serialize() walks the tree depth first so that each parent is written before its
 * children, which Parse() requires. Lookups and edits share one case-blind name order, and subkeys
 * must stay sorted by it because FindSubkey() searches by halves. Values keep the order in which
 * they were added.
 */
#include "HiveData.h"

#include <algorithm>
#include <unordered_set>

#include "Platform/StateFiles/StateFiles.h"

namespace Platform::Registry {
namespace {

constexpr std::string_view kMagic = "corvane-registry";
// Parse() refuses any other number, so raising this makes existing files unreadable unless Parse()
// also learns the old form.
constexpr uint32_t kFormatVersion = 1;

// Only ASCII letters fold; the bytes of other UTF-8 characters pass unchanged and so must match
// exactly.
char Fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

struct TypeName {
  uint32_t type;
  std::string_view name;
};
// These words are stored in hive files, so renaming one makes files that use the old word fail to
// parse.
constexpr TypeName kTypeNames[] = {
    {kTypeNone, "none"},     {kTypeString, "sz"},   {kTypeExpandString, "expand_sz"},
    {kTypeBinary, "binary"}, {kTypeDword, "dword"}, {kTypeMultiString, "multi_sz"},
    {kTypeQword, "qword"},
};

// A type without a word is written as its decimal number, so type 5 becomes "5" and survives a
// save and reload.
std::string TypeToken(uint32_t type) {
  for (const auto& t : kTypeNames) {
    if (t.type == type) return std::string(t.name);
  }
  return std::to_string(type);
}

// Words are tried before numbers. A named type given as a number is accepted too: "4" reads as the
// dword type and is written back as "dword".
bool ParseType(std::string_view word, uint32_t* type) {
  for (const auto& t : kTypeNames) {
    if (t.name == word) {
      *type = t.type;
      return true;
    }
  }
  StateFiles::LineTokens number(word);
  return number.Number(type) && number.AtEnd();
}

// Used for caller paths and for file lines alike, so a file cannot bring in a key name that no
// path could address.
bool ValidKeyName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxKeyName && name.find('\\') == std::string_view::npos;
}

// `path` is one stack shared by the whole recursion: each level pushes a subkey's name and pops it
// again, so it is unchanged on return.
void SerializeKey(const KeyNode& key, std::vector<std::string>& path, bool isRoot, std::string& out) {
  // A root without values needs no line of its own, because Parse() starts with the root as the
  // current key.
  if (!isRoot || !key.values.empty()) {
    out += "key";
    for (const auto& name : path) {
      out += ' ';
      out += StateFiles::Quote(name);
    }
    out += '\n';
  }
  if (!key.security.empty()) {
    out += "  security ";
    out += StateFiles::Quote(key.security);
    out += '\n';
  }
  for (const auto& v : key.values) {
    out += "  value ";
    out += StateFiles::Quote(v.name);
    out += ' ';
    out += TypeToken(v.type);
    out += ' ';
    out += std::to_string(v.data.size());
    // An empty value ends after its size 0. Parse() expects no hex word in that case and would
    // refuse one.
    if (!v.data.empty()) {
      out += ' ';
      out += StateFiles::ToHex(reinterpret_cast<const uint8_t*>(v.data.data()), v.data.size());
    }
    out += '\n';
  }
  for (const auto& sub : key.subkeys) {
    path.push_back(sub->name);
    SerializeKey(*sub, path, false, out);
    path.pop_back();
  }
}

}  // namespace

// Folding is to upper case, which fixes where punctuation sorts: '_' (0x5F) comes after 'B'
// (0x42), so "a_" follows "AB". When one name is a prefix of the other, the shorter comes first.
int CompareNames(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Unsigned bytes keep the order the same on platforms where plain char is signed.
    const unsigned char x = static_cast<unsigned char>(Fold(a[i]));
    const unsigned char y = static_cast<unsigned char>(Fold(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool NamesEqual(std::string_view a, std::string_view b) { return a.size() == b.size() && CompareNames(a, b) == 0; }

// Finds the first subkey not ordered before the name, then checks for equality, since that
// position may hold the next larger name or the end.
KeyNode* KeyNode::FindSubkey(std::string_view subkey) const {
  auto it = std::lower_bound(
      subkeys.begin(), subkeys.end(), subkey,
      [](const std::unique_ptr<KeyNode>& k, std::string_view n) { return CompareNames(k->name, n) < 0; });
  if (it != subkeys.end() && NamesEqual((*it)->name, subkey)) return it->get();
  return nullptr;
}

// Does not look for a duplicate itself. The insertion moves only the owning pointers, so KeyNode
// addresses held elsewhere, such as `current` in Parse(), stay valid.
KeyNode* KeyNode::AddSubkey(std::string_view subkey) {
  auto it = std::lower_bound(
      subkeys.begin(), subkeys.end(), subkey,
      [](const std::unique_ptr<KeyNode>& k, std::string_view n) { return CompareNames(k->name, n) < 0; });
  auto node = std::make_unique<KeyNode>();
  node->name = std::string(subkey);
  return subkeys.insert(it, std::move(node))->get();
}

bool KeyNode::RemoveSubkey(std::string_view subkey) {
  for (auto it = subkeys.begin(); it != subkeys.end(); ++it) {
    if (NamesEqual((*it)->name, subkey)) {
      // Erasing the owning pointer destroys the whole subtree, so pointers to any key below it
      // dangle afterwards.
      subkeys.erase(it);
      return true;
    }
  }
  return false;
}

// Values are not sorted, hence the linear scan. The returned pointer lasts only until `values` is
// next added to or erased from.
ValueEntry* KeyNode::FindValue(std::string_view value) {
  for (auto& v : values) {
    if (NamesEqual(v.name, value)) return &v;
  }
  return nullptr;
}

const ValueEntry* KeyNode::FindValue(std::string_view value) const {
  for (const auto& v : values) {
    if (NamesEqual(v.name, value)) return &v;
  }
  return nullptr;
}

bool KeyNode::RemoveValue(std::string_view value) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (NamesEqual(it->name, value)) {
      values.erase(it);
      return true;
    }
  }
  return false;
}

// The names are views into `path`, whose text must outlive them. "A\B\" gives A and B, while
// "A\\B" fails on the empty name in the middle, leaving the list empty.
uint32_t SplitKeyPath(std::string_view path, std::vector<std::string_view>* names) {
  names->clear();
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (path.empty()) return kSuccess;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('\\', start);
    const std::string_view name =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!ValidKeyName(name) || names->size() >= kMaxDepth) {
      names->clear();
      return kErrorInvalidParameter;
    }
    names->push_back(name);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return kSuccess;
}

KeyNode* HiveData::Find(const std::vector<std::string_view>& names) const {
  const KeyNode* key = &root_;
  for (const auto& name : names) {
    key = key->FindSubkey(name);
    if (!key) return nullptr;
  }
  return const_cast<KeyNode*>(key);
}

// Works line by line with `current` as the key that later lines belong to. Every refusal goes
// through `fail`, which drops the partly built tree so that no caller sees half a hive.
bool HiveData::Parse(std::string_view text, Hive hive) {
  root_ = KeyNode();
  auto fail = [this] {
    root_ = KeyNode();
    return false;
  };
  bool headerSeen = false;
  // The closing "end" line is required, so a file cut off exactly between two lines is still
  // refused.
  bool ended = false;
  KeyNode* current = &root_;
  bool currentHasSecurity = false;
  bool subkeySeen = false;
  // Spots duplicate values without scanning the whole value list for every line; it must be
  // cleared whenever `current` moves.
  std::unordered_set<std::string> names;  // folded value names of the current key
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) return fail();  // the last line always ends in '\n'
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    StateFiles::LineTokens tokens(line);
    if (tokens.AtEnd()) continue;
    // Blank lines may follow "end", but comments may not, because this test comes before the one
    // for '#'.
    if (ended) return fail();
    std::string_view word;
    if (!tokens.Word(&word)) return fail();
    if (word.front() == '#') continue;
    if (!headerSeen) {
      std::string name;
      uint32_t version = 0;
      if (word != kMagic || !tokens.Number(&version) || version != kFormatVersion || !tokens.Quoted(&name) ||
          name != HiveName(hive) || !tokens.AtEnd()) {
        return fail();
      }
      headerSeen = true;
      continue;
    }
    if (word == "end") {
      if (!tokens.AtEnd()) return fail();
      ended = true;
      continue;
    }
    if (word == "key") {
      std::vector<std::string> path;
      std::string name;
      bool ok = true;
      while (!tokens.AtEnd()) {
        if (!tokens.Quoted(&name) || !ValidKeyName(name) || path.size() >= kMaxDepth) {
          ok = false;
          break;
        }
        path.push_back(std::move(name));
      }
      if (!ok) return fail();
      if (path.empty()) {
        if (!root_.values.empty() || subkeySeen) return fail();  // the root comes first, once
        current = &root_;
        currentHasSecurity = false;
        names.clear();
        continue;
      }
      KeyNode* parent = &root_;
      // Parents must already have their own lines: a key "A" "B" is refused unless "A" came
      // earlier. Missing parents are not made up.
      for (size_t i = 0; i + 1 < path.size() && parent; ++i) parent = parent->FindSubkey(path[i]);
      // The duplicate check is case-blind and also meets the precondition of AddSubkey().
      if (!parent || parent->FindSubkey(path.back())) return fail();
      current = parent->AddSubkey(path.back());
      subkeySeen = true;
      currentHasSecurity = false;
      names.clear();
      continue;
    }
    if (word == "security") {
      std::string security;
      if (current == &root_ || currentHasSecurity || !tokens.Quoted(&security) || security.empty() || !tokens.AtEnd()) {
        return fail();
      }
      current->security = std::move(security);
      currentHasSecurity = true;
      continue;
    }
    if (word == "value") {
      ValueEntry v;
      std::string_view typeWord;
      uint32_t size = 0;
      // The size limit is checked before any hex is decoded, so a huge declared size is refused
      // early.
      if (!tokens.Quoted(&v.name) || v.name.size() > kMaxValueName || !tokens.Word(&typeWord) ||
          !ParseType(typeWord, &v.type) || !tokens.Number(&size) || size > kMaxValueSize) {
        return fail();
      }
      if (size > 0) {
        std::string_view hex;
        // The declared size must agree with the digits: size 4 needs exactly 8 of them.
        if (!tokens.Word(&hex) || hex.size() != static_cast<size_t>(size) * 2 || !StateFiles::FromHex(hex, &v.data)) {
          return fail();
        }
      }
      std::string folded = v.name;
      for (char& c : folded) c = Fold(c);
      // insert() reports false for a name already seen in this key, so "Path" and "PATH" cannot
      // both be present.
      if (!tokens.AtEnd() || !names.insert(std::move(folded)).second) return fail();
      current->values.push_back(std::move(v));
      continue;
    }
    return fail();  // an unknown line
  }
  if (!ended) return fail();
  return true;
}

// The output depends only on the tree, and the hive's name in the header stops a file from being
// parsed as a different hive.
std::string HiveData::Serialize(Hive hive) const {
  std::string out;
  out += kMagic;
  out += ' ';
  out += std::to_string(kFormatVersion);
  out += ' ';
  out += StateFiles::Quote(HiveName(hive));
  out += '\n';
  std::vector<std::string> path;
  SerializeKey(root_, path, true, out);
  out += "end\n";
  return out;
}

}  // namespace Platform::Registry
