// Fuzz target over the readers of outside bencoded data: the decoder, the
// response file, "direct download" texts and compact peer lists. Besides not
// crashing, what a parse accepts must hold what the rest of the downloader
// relies on.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "LoadResponse.h"
#include "Corvane/Sys/Log.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool SafeComponent(const std::string& c) {
  return !c.empty() && c != "." && c != ".." && c.find('/') == std::string::npos &&
         !(c.size() >= 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z')));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refusals are logged; the fuzzer would otherwise write millions of lines.
  Corvane::Log::SetOption(0, Corvane::Log::kOptionDisabled, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t position = 0;
  const BencodeValue value = BencodeValue::Decode(data, &position, size);
  if (value.type != BencodeValue::kInvalid) Require(position <= size);
  BencodeValue copy = value;
  Require(copy.type == value.type);

  ResponseInfo record;
  if (ParseResponse(data, size, &record)) {
    Require(record.pieces.size() % 20 == 0 && record.pieceCount == record.pieces.size() / 20);
    Require(record.pieceLength >= 1 && record.pieceLength <= kMaxPieceLength);
    Require(record.chunkLength >= 1);
    Require(!record.files.empty() && SafeComponent(record.name));
    int64_t total = 0;
    for (const ResponseFileEntry& f : record.files) {
      Require(f.length >= 0);
      total += f.length;
      size_t start = 0;
      for (;;) {
        const size_t end = f.path.find('\\', start);
        Require(SafeComponent(f.path.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    Require(total > 0 && (total + record.pieceLength - 1) / record.pieceLength == record.pieceCount);
    (void)EncodeInfoDictionary(record);
  }

  const std::string text(reinterpret_cast<const char*>(data), size < 4096 ? size : 4096);
  Require(ExpandDirectDownload(text).size() <= kMaxDirectDownloadAddresses);

  std::vector<PeerEntry> peers;
  Require(ParseCompactPeers(data, size, &peers) == (size % 6 == 0));
  Require(peers.size() == (size % 6 == 0 ? size / 6 : 0));
  return 0;
}
