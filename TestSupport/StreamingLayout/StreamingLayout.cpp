/*
 * Builds the stored form of a file, data blocks with MD5 trailers cut into parts, and hands it to
 * a test server or the disk. Packing comes first and splitting works on the packed text, so both
 * outlets get the same parts. The offset helpers repeat the same arithmetic without building any
 * bytes, and must change together with the packing.
 */
#include "TestSupport/StreamingLayout/StreamingLayout.h"

#include <stdexcept>

#include "Corvane/Sys/Md5.h"
#include "TestSupport/HttpServer/HttpServer.h"
#include "TestSupport/TempDir.h"

namespace TestSupport::StreamingLayout {

namespace {

int64_t PartSize(int32_t md5Size, int32_t splitSize) {
  // The size of a full part, trailers included: 4000 data bytes in blocks of 1000 give 4000 + 4 *
  // 32 = 4128.
  return static_cast<int64_t>(splitSize) + static_cast<int64_t>(splitSize / md5Size) * 32;
}

}  // namespace

std::string Pack(std::string_view data, int32_t md5Size) {
  // Checked before anything else because the size divides by it and the loop steps by it.
  if (md5Size <= 0) throw std::invalid_argument("md5Size must be positive");
  std::string out;
  out.reserve(static_cast<size_t>(StoredSize(static_cast<int64_t>(data.size()), md5Size)));
  for (size_t at = 0; at < data.size(); at += static_cast<size_t>(md5Size)) {
    size_t n = std::min<size_t>(static_cast<size_t>(md5Size), data.size() - at);
    Corvane::Md5Digest digest;
    Corvane::Md5Compute(&digest, data.data() + at, n);
    char hex[33];
    digest.ToHex(hex);
    out.append(data.substr(at, n));
    out.append(hex, 32);
  }
  return out;
}

std::vector<std::string> Split(std::string_view data, int32_t md5Size, int32_t splitSize) {
  std::string packed = Pack(data, md5Size);
  if (splitSize <= 0) return {packed};
  // Whole blocks per part keep a trailer from straddling two parts.
  if (splitSize % md5Size != 0) throw std::invalid_argument("splitSize must be a multiple of md5Size");
  size_t part = static_cast<size_t>(PartSize(md5Size, splitSize));
  std::vector<std::string> parts;
  // With sizes 1000 and 4000, 9500 data bytes pack to 9820 and give parts of 4128, 4128 and 1564.
  // Empty data gives no parts here, but one empty part when unsplit.
  for (size_t at = 0; at < packed.size(); at += part) parts.push_back(packed.substr(at, part));
  return parts;
}

void Serve(HttpServer& server, const std::string& path, std::string_view data, int32_t md5Size, int32_t splitSize) {
  std::vector<std::string> parts = Split(data, md5Size, splitSize);
  if (splitSize <= 0) {
    server.SetFile(path, std::move(parts[0]));
    return;
  }
  for (size_t k = 0; k < parts.size(); ++k) server.SetFile(path + "." + std::to_string(k), std::move(parts[k]));
}

void WriteParts(const std::string& hostPath, std::string_view data, int32_t md5Size, int32_t splitSize) {
  std::vector<std::string> parts = Split(data, md5Size, splitSize);
  if (splitSize <= 0) {
    WriteHostFile(hostPath, parts[0]);
    return;
  }
  for (size_t k = 0; k < parts.size(); ++k) WriteHostFile(hostPath + "." + std::to_string(k), parts[k]);
}

// Rounds the block count up, since a short last block has a trailer too: 2500 bytes in blocks of
// 1000 store as 2500 + 3 * 32 = 2596.
int64_t StoredSize(int64_t dataSize, int32_t md5Size) { return dataSize + (dataSize + md5Size - 1) / md5Size * 32; }

int64_t TrailerOffset(int64_t block, int32_t md5Size, int64_t dataSize) {
  // The last block may end early: block 2 of 2500 bytes has its trailer at 2500 + 2 * 32 = 2564.
  int64_t end = std::min<int64_t>((block + 1) * md5Size, dataSize);
  return end + block * 32;
}

void Locate(int64_t storedOffset, int32_t md5Size, int32_t splitSize, int64_t* part, int64_t* offsetInPart) {
  if (splitSize <= 0) {
    *part = 0;
    *offsetInPart = storedOffset;
    return;
  }
  int64_t size = PartSize(md5Size, splitSize);
  *part = storedOffset / size;
  *offsetInPart = storedOffset % size;
}

std::string Data(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    // Unsigned wraparound keeps the sequence repeatable, and a shorter result is a prefix of a
    // longer one with the same seed. The byte comes from bits 16 to 23 because the low bits of
    // such a generator repeat quickly.
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

}  // namespace TestSupport::StreamingLayout
