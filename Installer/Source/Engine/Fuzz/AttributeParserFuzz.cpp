// Script elements parsed by Expat and handed attribute by attribute to a
// parser table, and attribute values read as numbers.

#include <expat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Engine/AttributeParser.h"

namespace {

// Reads each input twice: whole, as a decimal number, then as an XML document in which each start
// tag Expat reports fills a new Target through one shared attribute table. The merged status is
// not examined, so bad attributes are ordinary input.
struct Target {
  std::string text;
  int32_t number = 0;
  bool flag = false;
  uint32_t keyword = 0;
};

const KeywordTable kKeywords{{"one", 1}, {"two", 2}};

const AttributeParser<Target>& Parser() {
  static const AttributeParser<Target> parser({
      {"text", [](Target& t, const char* v) { return SetTextAttribute(t.text, v); }},
      {"number", [](Target& t, const char* v) { return SetNumberAttribute(t.number, v); }},
      {"flag", [](Target& t, const char* v) { return SetFlagAttribute(t.flag, v); }},
      {"keyword",
       [](Target& t, const char* v) {
         return SetKeywordAttribute(t.keyword, v, kKeywords, InstallerStatus::Error("unknown keyword"));
       }},
  });
  return parser;
}

void Start(void* data, const XML_Char*, const XML_Char** attributes) {
  Target target;
  static_cast<InstallerStatus*>(data)->Merge(Parser().ParseAttributes(target, attributes));
  // An unknown keyword leaves the field at its initial 0, and "two" stores 2, so a larger value
  // can't come from the table.
  if (target.keyword > 2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int32_t n = ParseAttributeNumber(text);
  (void)n;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  InstallerStatus result;
  // Start casts this pointer back to InstallerStatus, so the two types must match.
  XML_SetUserData(parser, &result);
  XML_SetStartElementHandler(parser, Start);
  // The final 1 marks the input as complete, so a cut-off document ends in a parse error; elements
  // before it have already reached Start.
  XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1);
  XML_ParserFree(parser);
  return 0;
}
