#pragma once
// Turns the attributes of one XML element into setter calls on one object.
// Each operation factory owns one table naming its attributes:
//
//   static const AttributeParser<Shortcut> kParser({
//       {"path", [](Shortcut& s, const char* v) { return SetTextAttribute(s.path, v); }},
//       {"hidden", &Shortcut::SetHidden},
//   });
//   InstallerStatus status = kParser.ParseAttributes(shortcut, attributes);
//
// Names are compared byte for byte. At most kMaxPairs pairs are taken; a
// name given twice keeps its first setter.

#include <expat.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Engine/LineTools.h"
#include "Engine/StringPrintf.h"

template <class T>
class AttributeParser {
 public:
  static constexpr size_t kMaxPairs = 1024;

  // Takes the object (or, through a lambda or a base-class member, a part of
  // it) and the value, never null.
  using Setter = std::function<InstallerStatus(T&, const char*)>;
  struct Pair {
    const char* name;
    Setter setter;
  };

  // A null name ends the list early.
  AttributeParser(std::initializer_list<Pair> pairs) { Build(pairs.begin(), pairs.end()); }
  explicit AttributeParser(const std::vector<Pair>& pairs) { Build(pairs.data(), pairs.data() + pairs.size()); }

  // The setter's status, or an ERROR naming an unknown attribute.
  InstallerStatus Parse(T& object, std::string_view name, const char* value) const {
    uint32_t index = 0;
    if (!keywords_.Lookup(name, index))
      return InstallerStatus::Error(StringPrintf("Unrecognized attribute \"%s\". (AttributeParser::Parse)", name));
    return setters_[index](object, value ? value : "");
  }

  // Expat's list of alternating names and values, ended by a null name.
  // Every attribute is applied, in order; the results merge, so an element
  // with two bad attributes reports the second.
  InstallerStatus ParseAttributes(T& object, const XML_Char** attributes) const {
    InstallerStatus result;
    if (!attributes) return result;
    for (size_t i = 0; attributes[i]; i += 2) result.Merge(Parse(object, attributes[i], attributes[i + 1]));
    return result;
  }

  // The pairs taken, repeated names included.
  size_t Size() const { return setters_.size(); }

 private:
  void Build(const Pair* begin, const Pair* end) {
    setters_.reserve(kMaxPairs);
    for (const Pair* p = begin; p != end && p->name && setters_.size() < kMaxPairs; ++p) {
      keywords_.Add(p->name, static_cast<uint32_t>(setters_.size()));
      setters_.push_back(p->setter);
    }
    setters_.shrink_to_fit();
  }

  KeywordTable keywords_;
  std::vector<Setter> setters_;
};

// The value shapes of the factories' setters.

// Expanded through the script's Symbols table.
InstallerStatus SetTextAttribute(std::string& field, const char* value);
// Signed decimal after leading white space: an optional sign and the digits
// up to the first other character; no digits give 0, out of range the
// nearest limit.
int32_t ParseAttributeNumber(std::string_view text);
// The expanded value as a number.
InstallerStatus SetNumberAttribute(int32_t& field, const char* value);
// A number, true when not 0.
InstallerStatus SetFlagAttribute(bool& field, const char* value);
// Looked up, not expanded; an unknown keyword leaves the field unchanged
// and is an ERROR with the caller's message.
InstallerStatus SetKeywordAttribute(uint32_t& field, const char* value, const KeywordTable& keywords,
                                    const InstallerStatus& unknown);
