#pragma once
// Text helpers shared by the downloader: hexadecimal, URL, file-name and
// base64 encodings, number formatting, list splitting and joining, the split
// of an HTTP address, the profile settings lookup and SHA-1 digests.
// Texts are byte strings: they may hold NUL bytes unless a function says
// otherwise.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// --- Encodings ---------------------------------------------------------------

// Two upper-case hexadecimal digits, high nibble first.
std::string HexByte(uint8_t byte);
// HexByte of each byte, no separators; empty for a count below 1.
std::string HexText(const void* bytes, int64_t count);
inline std::string HexText(std::string_view bytes) { return HexText(bytes.data(), static_cast<int64_t>(bytes.size())); }
// Keeps 0-9, a-z, A-Z, "_", ".", "-" and "/"; every other byte becomes "%XX".
std::string UrlEncode(const void* bytes, size_t count);
inline std::string UrlEncode(std::string_view bytes) { return UrlEncode(bytes.data(), bytes.size()); }
// Keeps bytes 32-126 (with strict, not " * / : < > ? \ |); every other byte
// becomes its two hexadecimal digits, with no marker.
std::string EscapeFileName(std::string_view text, bool strict);
std::string ToLowerCopy(std::string_view text);

// Writes whole groups of four characters while a group and the terminating
// NUL still fit; a short last group is padded with "=". Answers the
// characters written (the NUL not counted).
size_t Base64Encode(const void* bytes, size_t count, char* output, size_t capacity);
// Each four characters give three bytes, padding included (its bits as 0);
// characters outside the alphabet count as 0 and a trailing partial group is
// ignored. A group is decoded only while it leaves one byte of the capacity
// free, so the text form always has room for its NUL. Answers the bytes
// written.
size_t Base64Decode(const char* text, size_t length, uint8_t* output, size_t capacity);
// The same for NUL-terminated input; the decoder terminates its output at
// the answered length.
size_t Base64EncodeText(const char* text, char* output, size_t capacity);
size_t Base64DecodeText(const char* text, char* output, size_t capacity);

// --- Numbers and lists -------------------------------------------------------

std::string FormatInt(int32_t value);
std::string FormatUnsigned(uint32_t value);
std::string FormatInt64(int64_t value);
std::string FormatUnsigned64(uint64_t value);
// Optional leading white space and sign, then digits up to the first other
// character; 0 without digits. Values beyond the 64-bit range saturate.
int64_t ParseInt64(const char* text);

// The pieces between separators, in order; adjacent separators give an empty
// piece and a text without the separator one piece.
std::vector<std::string> SplitText(std::string_view text, std::string_view separator);
// Appends the pieces in order; before a non-empty piece the separator goes in
// only when the result is not empty, does not end with the separator and the
// piece does not begin with it.
std::string JoinTexts(const std::vector<std::string>& pieces, std::string_view separator);
// 0, 1, ..., n - 1 (empty for n below 1).
std::vector<int32_t> CountingList(int32_t n);

// The session's profile settings: key to value text.
using ProfileSettings = std::map<std::string, std::string>;
// The decimal value of the key's text; -1 when the key is null, empty or not
// in the map.
int64_t ProfileValue(const ProfileSettings& settings, const char* key);

// --- HTTP addresses ----------------------------------------------------------

struct UrlParts {
  std::string scheme;  // "http://" or empty
  std::string host;    // may end in ":port"
  std::string path;    // without its leading "/"
};
UrlParts SplitUrl(std::string_view url);

// --- Digests -----------------------------------------------------------------

using Sha1Bytes = std::array<uint8_t, 20>;
Sha1Bytes Sha1Of(const void* bytes, size_t count);
Sha1Bytes Sha1OfText(std::string_view text);
