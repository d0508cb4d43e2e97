/*
 * Gives the script writers fixed separator lines, small path and text tests, and a writer that
 * remembers failures. The path helpers return views into the caller's text, so that text must
 * outlive them. A section sends its lines through Lines and tests the merged status at points of
 * its choosing.
 */
#pragma once
// Small text helpers the script writers share.

#include <string>
#include <string_view>

#include "Engine/InstallerStatus.h"
#include "Engine/LineTools.h"

namespace GeneratorText {

// The digit in each name is the number of leading spaces, matching the nesting depth of the
// section.
inline constexpr const char* kRule2 =
    "  <!-- ======================================================================== -->";
inline constexpr const char* kRule3 =
    "   <!-- ======================================================================== -->";
inline constexpr const char* kRule4 =
    "    <!-- ======================================================================== -->";

// The text after the last "." of the file-name part; "" when none.
inline std::string_view Extension(std::string_view path) {
  // Cutting at the last slash first keeps dots in folder names out: "v1.2\setup" gives "".
  const size_t slash = path.find_last_of("\\/");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

inline std::string_view FileNamePart(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Folds A to Z only, so the result does not depend on the locale.
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Writes lines and merges every status; the running status of a section.
class Lines {
 public:
  explicit Lines(LineWriter& writer) : writer_(writer) {}
  // A failed write does not stop later ones; callers must test Failed or Status.
  void operator()(std::string_view line) { status_.Merge(writer_.WriteLine(line)); }
  void Merge(const InstallerStatus& status) { status_.Merge(status); }
  InstallerStatus& Status() { return status_; }
  bool Failed() const { return status_.IsError(); }

 private:
  // Held by reference, so the writer must outlive this object.
  LineWriter& writer_;
  InstallerStatus status_;
};

}  // namespace GeneratorText
