// The raw HTTP client's answer parser over arbitrary bytes, delivered the way
// the glue does: in cuts chosen by the input, with what was not consumed
// offered again in front of the next cut. Checks that nothing consumed exceeds
// what was offered, that the glue never has to keep more than the header limit
// of an unfinished line while headers are read, that the body never grows past
// its limit, and that a 2xx report with an announced length carries exactly
// that many bytes.
//
// Input: byte 0 picks the cut length (1 + byte, 0 feeds everything at once),
// the rest is the stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Glue/Http-get.h"

namespace {

constexpr uint32_t kLimit = 65536;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = data[0] == 0 ? size : static_cast<size_t>(data[0]);
  RawHttpParser parser(kLimit);
  std::string held;
  size_t at = 1;
  while (at < size) {
    const size_t take = std::min(cut, size - at);
    held.append(reinterpret_cast<const char*>(data + at), take);
    at += take;
    const uint32_t consumed =
        parser.Feed(reinterpret_cast<const uint8_t*>(held.data()), static_cast<uint32_t>(held.size()));
    Check(consumed <= held.size());
    held.erase(0, consumed);
    Check(parser.BodyCapacity() <= kLimit);
    if (parser.state() != RawHttpParser::kBody) Check(held.size() <= kRawHttpHeaderLimit + 256);
  }
  const RawHttpParser::Report report = parser.Finish();
  Check(report.length <= kLimit);
  Check(report.data != nullptr || report.length == 0);
  if (report.status != 0) Check(report.status >= 200 && report.status <= 599);
  if (report.data) {
    Check(report.status >= 200 && report.status < 300);
    const auto& length = parser.Header(kHeaderContentLength);
    const auto& encoding = parser.Header(kHeaderTransferEncoding);
    if (length && !encoding && report.status != 206) {
      std::string text = *length;
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
      uint64_t value = 0;
      for (char c : text) {
        Check(c >= '0' && c <= '9' && value <= kLimit);
        value = value * 10 + static_cast<uint64_t>(c - '0');
      }
      Check(value == report.length);
    }
  }
  return 0;
}
