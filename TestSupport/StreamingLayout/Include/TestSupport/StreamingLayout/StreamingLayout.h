#pragma once
// Lays out a file the way streaming servers store it: the data cut into MD5
// blocks, each followed by the 32 lower-case hexadecimal digits of its MD5,
// and the stored bytes cut into split parts of splitSize data bytes with
// their trailers, part k named "<name>.<k>".
//
//   auto parts = TestSupport::StreamingLayout::Split(data, 1000, 4000);
//   TestSupport::StreamingLayout::Serve(server, "/files/a.bin", data, 1000, 4000);
//   TestSupport::StreamingLayout::WriteParts(dir.Path() + "/a.bin", data, 1000, 4000);

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace TestSupport {

class HttpServer;

namespace StreamingLayout {

// The data with a trailer after every block.
std::string Pack(std::string_view data, int32_t md5Size);
// The stored parts (one part when splitSize is 0).
std::vector<std::string> Split(std::string_view data, int32_t md5Size, int32_t splitSize);
// Registers every part at path + "." + k (the one part at path itself
// when splitSize is 0).
void Serve(HttpServer& server, const std::string& path, std::string_view data, int32_t md5Size, int32_t splitSize);
// Writes every part to hostPath + "." + k (or hostPath, as Serve).
void WriteParts(const std::string& hostPath, std::string_view data, int32_t md5Size, int32_t splitSize);
// Where things lie in the stored bytes (offsets within the whole packed text).
int64_t StoredSize(int64_t dataSize, int32_t md5Size);
int64_t TrailerOffset(int64_t block, int32_t md5Size, int64_t dataSize);
// Part and offset within it of a stored byte.
void Locate(int64_t storedOffset, int32_t md5Size, int32_t splitSize, int64_t* part, int64_t* offsetInPart);
// A deterministic byte pattern of the given size.
std::string Data(size_t size, uint32_t seed = 7);

}  // namespace StreamingLayout
}  // namespace TestSupport
