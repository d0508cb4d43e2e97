/*
 * Turns the text of a script attribute into a typed field: string, number, flag or keyword. The
 * text, number and flag setters expand the value through the shared symbol table first, while the
 * keyword setter looks up the raw text. All of them read a null value as empty text.
 */
#include "Engine/AttributeParser.h"

#include <algorithm>
#include <limits>

#include "Engine/SymbolTable.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

InstallerStatus SetTextAttribute(std::string& field, const char* value) {
  field = Symbols::Instance().Expand(value ? value : "");
  return InstallerStatus::Success();
}

int32_t ParseAttributeNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated as a magnitude that stops growing once past every limit.
  constexpr int64_t kBeyond = int64_t{std::numeric_limits<int32_t>::max()} + 2;
  int64_t magnitude = 0;
  // Reading stops at the first non-digit, so "1e5" gives 1. Capping the magnitude at 2147483649 in
  // each round keeps the next multiplication far from int64 overflow, and its negative is still
  // below INT32_MIN, so both clamps below can trigger.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    magnitude = std::min(magnitude * 10 + (text[i] - '0'), kBeyond);
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

InstallerStatus SetNumberAttribute(int32_t& field, const char* value) {
  field = ParseAttributeNumber(Symbols::Instance().Expand(value ? value : ""));
  return InstallerStatus::Success();
}

InstallerStatus SetFlagAttribute(bool& field, const char* value) {
  int32_t number = 0;
  InstallerStatus status = SetNumberAttribute(number, value);
  field = number != 0;
  return status;
}

InstallerStatus SetKeywordAttribute(uint32_t& field, const char* value, const KeywordTable& keywords,
                                    const InstallerStatus& unknown) {
  // Looked up into a local first, so that an unknown keyword leaves the stored choice as it was.
  uint32_t found = 0;
  if (!keywords.Lookup(value ? value : "", found)) return unknown;
  field = found;
  return InstallerStatus::Success();
}
