#pragma once
// Bencoded data and the response file that describes a download: a
// metainfo file with the downloader's own extra keys. The decoder reads
// outside input: every length is checked against the data before it is used
// or allocated, and names that would leave the download folder are refused.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TextUtilities.h"

// One decoded value. A value owns its dictionary and list; copies are deep.
class BencodeValue {
 public:
  enum Type : uint32_t { kInvalid = 0, kInteger = 1, kString = 2, kDictionary = 3, kList = 4 };
  using Dictionary = std::map<std::string, BencodeValue>;  // ordered by byte comparison
  using List = std::vector<BencodeValue>;

  // Containers nested deeper than this are invalid.
  static constexpr int kMaxDepth = 64;

  BencodeValue() = default;
  BencodeValue(const BencodeValue& other);
  BencodeValue& operator=(const BencodeValue& other);
  BencodeValue(BencodeValue&&) noexcept = default;
  BencodeValue& operator=(BencodeValue&&) noexcept = default;

  // Decodes the value that starts at *position and leaves the position
  // behind it; the invalid value on any error (the position is then
  // unspecified).
  static BencodeValue Decode(const void* data, size_t* position, size_t size);
  // The one invalid value every failed decode and every missing key gives.
  static const BencodeValue& Invalid();

  // The value under a key of a dictionary; the invalid value when this is not
  // a dictionary or the key is missing.
  const BencodeValue& operator[](const std::string& key) const;
  bool Has(const std::string& key) const;

  std::unique_ptr<Dictionary> dictionary;
  int64_t integer = 0;
  std::string text;
  std::unique_ptr<List> list;
  Type type = kInvalid;
};

// One server for HTTP direct download.
struct ServerEntry {
  std::string url;
  std::string scheme;  // "http://" or empty
  std::string host;    // may end in ":port"
  std::string path;    // without its leading "/"
  std::string spare;
  uint32_t begin = 0;
  int32_t end = -1;
};

struct ResponseFileEntry {
  std::string path;  // components joined with "\"
  int64_t length = 0;
};

// The decoded response file of one download.
struct ResponseInfo {
  std::string announce;
  uint32_t creationDate = 0;
  uint32_t showEula = 0;
  int32_t choosePath = -1;
  uint32_t pieceCount = 0;
  std::string pieces;  // concatenated 20-byte SHA-1 digests
  int64_t pieceLength = 0;
  int64_t chunkLength = 0;  // the piece length when absent or 0
  int64_t totalLength = 0;  // 0 for several files
  std::string name;
  std::string launchTarget;
  std::string doneLabel;
  std::string downloadLabel;
  std::vector<ResponseFileEntry> files;
  std::string directDownload;
  uint32_t downloadType = 0;
  std::vector<ServerEntry> servers;
  std::string notesUrl;
  std::string locale;
  int32_t autolaunch = -1;
  bool disableP2p = false;
  bool ignoreRoot = false;
  int64_t alignmentLength = 0;
  // SHA-1 of the info dictionary's bytes as they stand in the file: the
  // hash peers and trackers know the download by.
  Sha1Bytes infoHash{};
};

// A peer as a tracker names it.
struct PeerEntry {
  std::string address;
  int32_t port = 0;
  std::string peerId;  // empty for compact answers
};

// Response files above this size are refused before they are read.
constexpr uint64_t kMaxResponseFileSize = uint64_t{64} << 20;
// Longest piece accepted.
constexpr int64_t kMaxPieceLength = int64_t{128} << 20;
// Most addresses one "direct download" text stands for.
constexpr size_t kMaxDirectDownloadAddresses = 1024;

// Resets the record, reads the file (core file layer) and parses it.
bool LoadResponse(const char* path, ResponseInfo* record);
// Fills the record from bencoded data; on failure the record is unchanged
// and the reason is logged.
bool ParseResponse(const void* data, size_t size, ResponseInfo* record);
// The canonical encoding of the four info keys (files or length, name, piece
// length, pieces). Equals the file's own bytes only for canonical metainfo
// that holds no other info keys.
std::string EncodeInfoDictionary(const ResponseInfo& record);
// The addresses a "direct download" text stands for ("|" between parts,
// "http://" 10.0.0.[1-3,7]/data for ranges).
std::vector<std::string> ExpandDirectDownload(const std::string& text);
// One peer per 6 bytes (address, then port in network order); false, adding
// nothing, when the size is not a multiple of 6.
bool ParseCompactPeers(const void* data, size_t size, std::vector<PeerEntry>* peers);
