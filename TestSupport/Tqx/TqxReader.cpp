/*
 * Reads an archive held in one string and checks how it was written. Load finds the header, then
 * deciphers and unpacks both tables into hash_ and blocks_; the other methods count on a Load that
 * returned true. Read goes from a name through FindSlot to a block, and ReadBlockContent turns the
 * stored bytes into content with the name's key and the decoder that Unpack picks. StrictCheck
 * reads every named block the same way and compares the results with the tables, the listfile and
 * the attributes. Failures leave their reason in error_, which a later success doesn't clear.
 */
#include "TestSupport/Tqx/TqxReader.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "Corvane/Sys/Hash.h"
#include "Corvane/Sys/Md5.h"
#include "TqxValues.h"

namespace TestSupport::Tqx {
namespace {

namespace C = Values;

// Little-endian. The index isn't checked here, so callers make sure that 4 bytes exist from `at`
// on; the cast keeps a char above 0x7F from spreading its sign.
uint32_t Le32(const std::string& b, uint64_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint16_t Le16(const std::string& b, uint64_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

void Decipher(uint32_t key, std::string& s) { DecipherWords(key, reinterpret_cast<uint8_t*>(s.data()), s.size()); }

std::string BaseName(const std::string& name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

bool IsSpecial(const std::string& name) {
  return name == "(listfile)" || name == "(attributes)" || name == "(signature)" || name == "(patch_metadata)";
}

// Folding to lower rather than upper case matters for '_' (0x5F), which lies between the two
// ranges: "a_b" comes before "aab" here, but upper case would turn that order round.
std::string Folded(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// --- one decoder per method byte ---

std::optional<std::string> Inflate(const std::string& in, size_t size) {
  std::string out(size, '\0');
  uLongf length = static_cast<uLongf>(size);
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(in.data()),
                 static_cast<uLong>(in.size())) != Z_OK ||
      length != size)
    return std::nullopt;
  return out;
}

std::optional<std::string> Bunzip(const std::string& in, size_t size) {
  std::string out(size, '\0');
  unsigned int length = static_cast<unsigned int>(size);
  if (BZ2_bzBuffToBuffDecompress(out.data(), &length, const_cast<char*>(in.data()),
                                 static_cast<unsigned int>(in.size()), 0, 0) != BZ_OK ||
      length != size)
    return std::nullopt;
  return out;
}

// Stored LZMA: a zero byte, then exactly the ".lzma" format (5 property
// bytes, u64 length, stream).
std::optional<std::string> Unlzma(const std::string& in, size_t size) {
  // 14 bytes are the leading zero byte and the 13-byte header.
  if (in.size() < 14 || in[0] != 0) return std::nullopt;
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) return std::nullopt;
  std::string out(size, '\0');
  strm.next_in = reinterpret_cast<const uint8_t*>(in.data() + 1);
  strm.avail_in = in.size() - 1;
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = size;
  lzma_ret rc = lzma_code(&strm, LZMA_FINISH);
  const size_t produced = size - strm.avail_out;
  lzma_end(&strm);
  // The byte count decides: LZMA_OK is accepted too, because the output can fill up before the
  // decoder reports the end of the stream.
  if ((rc != LZMA_STREAM_END && rc != LZMA_OK) || produced != size) return std::nullopt;
  return out;
}

// Sparse: u32 big-endian length, then runs (bit 7: 1..128 literals, else
// 3..130 zeros), each cut to what is left.
std::optional<std::string> Unsparse(const std::string& in, size_t size) {
  if (in.size() < 4) return std::nullopt;
  const uint32_t declared = static_cast<uint32_t>(static_cast<uint8_t>(in[0])) << 24 |
                            static_cast<uint32_t>(static_cast<uint8_t>(in[1])) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(in[2])) << 8 | static_cast<uint8_t>(in[3]);
  if (declared != size) return std::nullopt;
  std::string out;
  size_t at = 4;
  while (at < in.size() && out.size() < size) {
    // With size 11, the bytes 00 00 00 0B 82 a b c 05 give three literals (0x02 + 1) and eight
    // zeros (0x05 + 3).
    const uint8_t c = static_cast<uint8_t>(in[at++]);
    const size_t left = size - out.size();
    if (c & 0x80) {
      size_t n = std::min<size_t>((c & 0x7F) + 1, left);
      if (at + n > in.size()) n = std::min(n, in.size() - at);
      out.append(in, at, n);
      // Steps over the whole run even when it was cut, so a truncated input ends the loop and then
      // fails the size check.
      at += (c & 0x7F) + 1;
    } else {
      out.append(std::min<size_t>((c & 0x7F) + 3, left), '\0');
    }
  }
  if (out.size() != size) return std::nullopt;
  return out;
}

// One stored sector (or table, or checksum block) of `size` bytes.
std::optional<std::string> Unpack(const std::string& stored, size_t size) {
  // Nothing marks raw data but its length: a packed form is kept only when it is shorter, so 4096
  // stored bytes for a 4096-byte sector are the content itself. More bytes than that, or none,
  // can't be valid.
  if (stored.size() == size) return stored;
  if (stored.empty() || stored.size() > size) return std::nullopt;
  const uint8_t mask = static_cast<uint8_t>(stored[0]);
  const std::string payload = stored.substr(1);
  // The whole byte is matched, not its single bits: 0x12 is LZMA, not zlib with bzip2, while 0x22
  // and 0x30 do mean two stages, with the compressor undone first and the sparse form second.
  switch (mask) {
    case 0x02:
      return Inflate(payload, size);
    case 0x10:
      return Bunzip(payload, size);
    case 0x12:
      return Unlzma(payload, size);
    case 0x20:
      return Unsparse(payload, size);
    case 0x22: {
      // zlib over the sparse form, whose length is unknown: inflate as far as it goes.
      z_stream zs{};
      if (inflateInit(&zs) != Z_OK) return std::nullopt;
      // The sparse form can be a little longer than the content because of its length word and run
      // bytes. A 4096-byte sector gets 4096 + 64 + 16 = 4176 bytes here, and a stream that needs
      // more fails.
      std::string middle(size + size / 64 + 16, '\0');
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
      zs.avail_in = static_cast<uInt>(payload.size());
      zs.next_out = reinterpret_cast<Bytef*>(middle.data());
      zs.avail_out = static_cast<uInt>(middle.size());
      const int rc = inflate(&zs, Z_FINISH);
      middle.resize(zs.total_out);
      inflateEnd(&zs);
      if (rc != Z_STREAM_END) return std::nullopt;
      return Unsparse(middle, size);
    }
    case 0x30: {
      std::string middle(size + size / 64 + 16, '\0');
      unsigned int length = static_cast<unsigned int>(middle.size());
      if (BZ2_bzBuffToBuffDecompress(middle.data(), &length, const_cast<char*>(payload.data()),
                                     static_cast<unsigned int>(payload.size()), 0, 0) != BZ_OK)
        return std::nullopt;
      middle.resize(length);
      return Unsparse(middle, size);
    }
    default:
      return std::nullopt;
  }
}

// Block positions are absolute here, but the adjusted key is made from the offset to the header.
// With the header at 1024, a block at 1068 puts 44 into the key.
uint32_t FileKey(const std::string& name, const ReadBlock& b, uint64_t headerPosition) {
  uint32_t key = HashName(3, BaseName(name));
  if (b.flags & 0x00020000u) key = (key + static_cast<uint32_t>(b.position - headerPosition)) ^ b.fileSize;
  return key;
}

}  // namespace

// Mirror of EncipherWords: key and s take the same steps, so s must take in the recovered plain
// word, not the stored one.
void DecipherWords(uint32_t key, uint8_t* data, size_t length) {
  uint32_t s = C::kHashSeedS;
  for (size_t i = 0; i + 4 <= length; i += 4) {
    s += C::kCipherTable[256 * 4 + (key & 0xFF)];
    const uint32_t word =
        uint32_t{data[i]} | uint32_t{data[i + 1]} << 8 | uint32_t{data[i + 2]} << 16 | uint32_t{data[i + 3]} << 24;
    const uint32_t plain = word ^ (key + s);
    for (int b = 0; b < 4; ++b) data[i + b] = static_cast<uint8_t>(plain >> (8 * b));
    key = (key >> C::kKeyShiftRight) | ((~key << C::kKeyShiftLeft) + C::kKeyConstant);
    s = plain + C::kMixMultiplier * s + C::kMixAddend;
  }
}

// Outside the first case, picks a power of two that leaves the table about three quarters full at
// most: 3 blocks want 4 slots, 4 want 5 and get 8. The first case holds the size at 65536; without
// it, 49153 blocks would want 65537 slots and get 131072.
uint32_t CommitHashSize(uint64_t blocks) {
  if (blocks >= 32768 && blocks <= 65535) return 65536;
  const uint64_t want = std::max<uint64_t>(4, blocks * 4 / 3);
  uint64_t size = 4;
  while (size < want) size <<= 1;
  return static_cast<uint32_t>(size);
}

std::optional<std::string> ArchiveReader::Fail(const std::string& why) const {
  error_ = why;
  return std::nullopt;
}

bool ArchiveReader::Load(std::string bytes) {
  bytes_ = std::move(bytes);
  error_.clear();
  const std::string& b = bytes_;
  headerPosition_ = 0;
  // A user-data block moves the header: its third word is the offset. Positions read from the
  // header are therefore counted from P, not from the start of the string.
  if (b.size() >= 12 && Le32(b, 0) == C::kUserDataMagic) headerPosition_ = Le32(b, 8);
  const uint64_t P = headerPosition_;
  if (b.size() < P + 32 || Le32(b, P) != C::kHeaderMagic) {
    error_ = "no header";
    return false;
  }
  headerSize_ = Le32(b, P + 4);
  const uint16_t version = Le16(b, P + 12);
  // The size is checked before a field behind the first 32 bytes is read, since only versions
  // other than 0 have those.
  if ((version == 0 && headerSize_ != 32) || (version != 0 && headerSize_ < 44) || b.size() < P + headerSize_) {
    error_ = "header size";
    return false;
  }
  archiveSize_ = Le32(b, P + 8);
  sectorSize_ = 512u << Le16(b, P + 14);
  const uint64_t H = Le32(b, P + 16) | (version ? uint64_t{Le16(b, P + 40)} << 32 : 0);
  const uint64_t B = Le32(b, P + 20) | (version ? uint64_t{Le16(b, P + 42)} << 32 : 0);
  const uint32_t nH = Le32(b, P + 24), nB = Le32(b, P + 28);
  const uint64_t X = version ? (Le32(b, P + 32) | uint64_t{Le32(b, P + 36)} << 32) : 0;
  // The slot count must be a power of two because FindSlot wraps with a mask. The hash table has
  // to come before the block table, since B - H is taken as its stored length.
  if (nH == 0 || (nH & (nH - 1)) || B < H || P + B > b.size() || (X && P + X + 2ull * nB > b.size())) {
    error_ = "table positions";
    return false;
  }
  // The extent as every reader derives it: the ends of the tables, cut to the file.
  const uint64_t avail = b.size() - P;
  // A packed block table ends earlier than its entry count suggests, and the cut then gives the
  // real end. For 100 blocks this counts 1600 bytes; if only 700 are left, the end is the file's.
  const uint64_t blockTableEnd = B + static_cast<uint32_t>(16u * nB);
  const uint64_t extTableEnd = X ? X + 2ull * nB : 0;
  archiveEnd_ = P + std::min(avail, std::max(blockTableEnd, extTableEnd));
  auto table = [&](uint64_t at, uint64_t storedLength, uint32_t n, uint32_t key) -> std::optional<std::string> {
    if (P + at + storedLength > b.size()) return std::nullopt;
    std::string t = b.substr(P + at, storedLength);
    Decipher(key, t);
    if (storedLength == 16ull * n) return t;
    return Unpack(t, 16ull * n);
  };
  auto hash = table(H, B - H, nH, C::kHashTableKey);
  if (!hash) {
    error_ = "hash table";
    return false;
  }
  hashBytes_ = *hash;
  hash_.assign(nH, HashSlot{});
  for (uint32_t i = 0; i < nH; ++i) {
    const uint64_t at = 16ull * i;
    hash_[i] = {Le32(*hash, at),
                Le32(*hash, at + 4),
                Le16(*hash, at + 8),
                static_cast<uint8_t>((*hash)[at + 10]),
                static_cast<uint8_t>((*hash)[at + 11]),
                Le32(*hash, at + 12)};
  }
  // The block table is taken to run up to the extended table or, without one, up to the archive's
  // end.
  const uint64_t blockEnd = X ? X : archiveEnd_ - P;
  auto blocks = table(B, blockEnd - B, nB, C::kBlockTableKey);
  if (!blocks) {
    error_ = "block table";
    return false;
  }
  blocks_.assign(nB, ReadBlock{});
  for (uint32_t i = 0; i < nB; ++i) {
    const uint64_t at = 16ull * i;
    // The extended entries are read in place, as they are neither enciphered nor packed.
    uint64_t high = X ? uint64_t{Le16(b, P + X + 2ull * i)} << 32 : 0;
    blocks_[i] = {P + (Le32(*blocks, at) | high), Le32(*blocks, at + 4), Le32(*blocks, at + 8), Le32(*blocks, at + 12)};
  }
  return true;
}

// Walks from the name's home slot until a never-used slot ends the chain. A deleted slot
// (0xFFFFFFFE) is passed over, because entries placed after it may lie further on. The count k
// ends the walk in a table with no empty slot.
int64_t ArchiveReader::FindSlot(const std::string& name) const {
  const uint32_t n = static_cast<uint32_t>(hash_.size());
  const uint32_t A = HashName(1, name), Bc = HashName(2, name);
  for (uint32_t k = 0, i = HashName(0, name) & (n - 1); k < n; ++k, i = (i + 1) & (n - 1)) {
    const HashSlot& s = hash_[i];
    if (s.blockIndex == 0xFFFFFFFFu) return -1;
    if (s.blockIndex != 0xFFFFFFFEu && s.nameA == A && s.nameB == Bc && s.locale == 0 && s.platform == 0) return i;
  }
  return -1;
}

std::optional<std::string> ArchiveReader::Read(const std::string& name) const {
  const int64_t slot = FindSlot(name);
  if (slot < 0) return Fail("not found: " + name);
  const uint32_t block = hash_[static_cast<size_t>(slot)].blockIndex;
  if (block >= blocks_.size()) return Fail("block index out of range: " + name);
  return ReadBlockContent(block, name);
}

std::optional<std::string> ArchiveReader::ReadBlockContent(uint32_t index, const std::string& name) const {
  const ReadBlock& e = blocks_.at(index);
  if (!(e.flags & 0x80000000u)) return Fail("no file: " + name);
  if (e.position + e.storedSize > bytes_.size()) return Fail("data past the end: " + name);
  const std::string stored = bytes_.substr(e.position, e.storedSize);
  if (!(e.flags & 0x0000FF00u)) {
    if (e.storedSize != e.fileSize) return Fail("plain sizes differ: " + name);
    return stored;
  }
  if (e.flags & 0x0000FD00u) return Fail("a method other than by method byte: " + name);
  // Must come before the sector count below, where fileSize - 1 would wrap.
  if (e.fileSize == 0) return std::string();
  const bool enciphered = e.flags & 0x000F0000u;
  const uint32_t key = enciphered ? FileKey(name, e, headerPosition_) : 0;
  if (e.flags & 0x01000000u) {
    std::string one = stored;
    if (enciphered) DecipherWords(key, reinterpret_cast<uint8_t*>(one.data()), one.size() & ~size_t{3});
    auto content = Unpack(one, e.fileSize);
    if (!content) return Fail("single unit does not decode: " + name);
    return content;
  }
  const uint32_t n = (e.fileSize - 1) / sectorSize_ + 1;
  if (stored.size() < 4ull * (n + 1)) return Fail("no room for the sector table: " + name);
  // Takes one word more than a table without checksums has. A file of 10000 bytes has 9999 / 4096
  // + 1 = 3 sectors, so 20 bytes are read; if the table is only 16 long, the last word is really
  // sector data, and roomForSums keeps it from being used.
  std::string tableBytes = stored.substr(0, std::min<size_t>(stored.size(), 4ull * (n + 2)));
  if (enciphered) Decipher(key - 1, tableBytes);
  std::vector<uint32_t> t(n + 2, 0);
  for (uint32_t i = 0; i < n + 2 && 4ull * i + 4 <= tableBytes.size(); ++i) t[i] = Le32(tableBytes, 4ull * i);
  // Word 0 is where sector 0 begins: the table's own length, or more for a
  // file whose writer stopped before the size it declared.
  const bool roomForSums = t[0] >= 4 * (n + 2);
  if (t[0] < 4 * (n + 1)) return Fail("sector table size: " + name);
  const uint32_t end = roomForSums ? t[n + 1] : t[n];
  if (end != e.storedSize) return Fail("sector table does not end at the stored size: " + name);
  // Strictly rising offsets mean that each sector has at least one byte and that the substr
  // lengths below can't wrap.
  for (uint32_t i = 1; i <= n; ++i)
    if (t[i] <= t[i - 1] || t[i] > e.storedSize) return Fail("sector table order: " + name);
  std::vector<uint32_t> sums;
  // The checksum block isn't enciphered. Equal last offsets mean that there is none, and the
  // sectors then go unchecked.
  if (roomForSums && t[n + 1] > t[n]) {
    auto block = Unpack(stored.substr(t[n], t[n + 1] - t[n]), 4ull * n);
    if (!block) return Fail("sector checksums do not decode: " + name);
    for (uint32_t i = 0; i < n; ++i) sums.push_back(Le32(*block, 4ull * i));
  }
  std::string out;
  out.reserve(e.fileSize);
  for (uint32_t i = 0; i < n; ++i) {
    std::string raw = stored.substr(t[i], t[i + 1] - t[i]);
    if (enciphered) DecipherWords(key + i, reinterpret_cast<uint8_t*>(raw.data()), raw.size() & ~size_t{3});
    // The sum is taken after deciphering but before unpacking, over the same bytes the writer
    // summed. A stored 0 means no checksum, so a computed 0 is compared as 0xFFFFFFFF.
    if (!sums.empty() && sums[i] != 0) {
      uint32_t got =
          static_cast<uint32_t>(adler32(0, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size())));
      if ((got ? got : 0xFFFFFFFFu) != sums[i]) return Fail("sector checksum " + std::to_string(i) + ": " + name);
    }
    // The last sector holds what remains: for 10000 bytes, 10000 - 2 * 4096 = 1808.
    const size_t length = i + 1 < n ? sectorSize_ : e.fileSize - size_t{i} * sectorSize_;
    auto piece = Unpack(raw, length);
    if (!piece) return Fail("sector " + std::to_string(i) + " does not decode: " + name);
    out += *piece;
  }
  return out;
}

std::vector<std::string> ArchiveReader::ListedNames() const {
  std::vector<std::string> names;
  const int64_t slot = FindSlot("(listfile)");
  if (slot < 0) return names;
  auto text = ReadBlockContent(hash_[static_cast<size_t>(slot)].blockIndex, "(listfile)");
  if (!text) return names;
  size_t at = 0;
  while (at < text->size()) {
    // Either character ends a name and empty pieces are dropped, so CR LF, a lone LF and a missing
    // last line end are all accepted; StrictCheck does its own, stricter split.
    size_t end = text->find_first_of("\r\n", at);
    if (end == std::string::npos) end = text->size();
    if (end > at) names.push_back(text->substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// Checking goes on after a deviation, so one cause can give several lines. The order of the steps
// matters: names come from the listfile, slotsOfBlock from the hash table, and the block and
// attribute checks build on both.
std::vector<std::string> ArchiveReader::StrictCheck() const {
  std::vector<std::string> out;
  auto note = [&](const std::string& s) { out.push_back(s); };
  const uint64_t P = headerPosition_;
  const uint32_t nH = static_cast<uint32_t>(hash_.size());
  const uint32_t nB = static_cast<uint32_t>(blocks_.size());

  // Header.
  if (archiveEnd_ != bytes_.size()) note("the archive does not end where the file does");
  if (archiveSize_ != static_cast<uint32_t>(archiveEnd_ - P)) note("archive size field");
  if (nH != CommitHashSize(nB))
    note("hash table of " + std::to_string(nH) + " slots for " + std::to_string(nB) + " blocks");

  // Empty and deleted slots.
  for (uint32_t i = 0; i < nH; ++i) {
    if (hash_[i].blockIndex == 0xFFFFFFFEu) note("deleted slot " + std::to_string(i));
    if (hash_[i].blockIndex == 0xFFFFFFFFu && hashBytes_.compare(16ull * i, 16, std::string(16, '\xFF')) != 0)
      note("empty slot " + std::to_string(i) + " not all 0xFF");
    if (hash_[i].blockIndex < 0xFFFFFFFEu && hash_[i].blockIndex >= nB) note("slot points past the block table");
  }

  // Listfile: presence, line ends, order, and that it names every entry.
  const int64_t listSlot = FindSlot("(listfile)");
  std::optional<std::string> text;
  if (listSlot < 0) {
    note("no (listfile)");
  } else {
    text = ReadBlockContent(hash_[static_cast<size_t>(listSlot)].blockIndex, "(listfile)");
    if (!text) note("(listfile) unreadable: " + error_);
  }
  std::map<std::pair<uint32_t, uint32_t>, std::string> names;
  for (const char* special : {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"})
    names[{HashName(1, special), HashName(2, special)}] = special;
  if (text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text->size()) {
      const size_t end = text->find("\r\n", at);
      if (end == std::string::npos) {
        note("listfile does not end with CR LF");
        break;
      }
      std::string line = text->substr(at, end - at);
      if (line.empty() || line.find_first_of("\r\n") != std::string::npos) note("listfile line \"" + line + "\"");
      lines.push_back(line);
      at = end + 2;
    }
    // Equal folded names fail too, so this also catches neighbours that differ only in case.
    for (size_t i = 1; i < lines.size(); ++i)
      if (!(Folded(lines[i - 1]) < Folded(lines[i])))
        note("listfile order: \"" + lines[i - 1] + "\" before \"" + lines[i] + "\"");
    for (const auto& line : lines) {
      if (IsSpecial(line)) note("listfile names " + line);
      // Both name hashes serve as the key, so "A/b" and "a\b" count as one name, as they do in the
      // hash table.
      auto key = std::make_pair(HashName(1, line), HashName(2, line));
      if (names.count(key) && !IsSpecial(names[key])) note("listfile names " + line + " twice");
      names[key] = line;
      if (FindSlot(line) < 0) note("listfile names a missing file: " + line);
    }
  }

  // Every entry named; the table equals a fresh insertion in block order.
  std::vector<std::vector<uint32_t>> slotsOfBlock(nB);
  for (uint32_t i = 0; i < nH; ++i) {
    const HashSlot& s = hash_[i];
    if (s.blockIndex >= 0xFFFFFFFEu || s.blockIndex >= nB) continue;
    slotsOfBlock[s.blockIndex].push_back(i);
    if (!names.count({s.nameA, s.nameB})) note("slot " + std::to_string(i) + " has no listed name");
  }
  // Rebuilds the table by inserting the entries block by block, each from its name's home slot.
  // The result depends on that order: if two names share home slot 5 and slots 5 and 6 are free,
  // the lower block index gets 5 and the other 6. A table with the same entries in other slots is
  // noted.
  std::string fresh(hashBytes_.size(), '\xFF');
  bool placed = true;
  for (uint32_t b = 0; b < nB && placed; ++b) {
    for (uint32_t from : slotsOfBlock[b]) {
      auto it = names.find({hash_[from].nameA, hash_[from].nameB});
      // A slot doesn't keep the hash for its home position, so an entry without a known name can't
      // be placed and the comparison is dropped; the missing name was noted above.
      if (it == names.end()) {
        placed = false;
        break;
      }
      uint32_t slot = HashName(0, it->second) & (nH - 1);
      uint32_t probes = 0;
      while (Le32(fresh, 16ull * slot + 12) != 0xFFFFFFFFu && probes++ < nH) slot = (slot + 1) & (nH - 1);
      fresh.replace(16ull * slot, 16, hashBytes_, 16ull * from, 16);
    }
  }
  if (placed && fresh != hashBytes_) note("hash table differs from a fresh insertion in block order");

  // Blocks: flags, place, content.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::vector<std::optional<std::string>> contents(nB);
  std::vector<std::string> blockNames(nB);
  for (uint32_t b = 0; b < nB; ++b)
    for (uint32_t from : slotsOfBlock[b]) {
      auto it = names.find({hash_[from].nameA, hash_[from].nameB});
      if (it != names.end()) blockNames[b] = it->second;
    }
  for (uint32_t b = 0; b < nB; ++b) {
    const ReadBlock& e = blocks_[b];
    const std::string label = blockNames[b].empty() ? "block " + std::to_string(b) : blockNames[b];
    if (!(e.flags & 0x80000000u)) note(label + ": block without a file");
    if (slotsOfBlock[b].empty()) note(label + ": no hash entry");
    if ((e.flags & 0x200) && e.fileSize == 0 && !(e.flags & 0x01000000u) && !(e.flags & 0x04000000u))
      note(label + ": empty compressed file without the sector checksum flag");
    // Empty data takes no room, so it is left out of the overlap check.
    if (e.storedSize) {
      if (e.position < P + headerSize_ || e.position + e.storedSize > archiveEnd_) note(label + ": data outside");
      ranges.push_back({e.position, e.position + e.storedSize});
    }
    // Without a name there is no file key, so the content stays unset and the attribute checks
    // pass over it.
    if (!blockNames[b].empty()) {
      contents[b] = ReadBlockContent(b, blockNames[b]);
      if (!contents[b]) note(label + ": " + error_);
    }
  }
  // After sorting by start, comparing neighbours is enough: a range that reaches into a later one
  // also reaches into the next. Ranges that only touch, such as 44 to 100 and 100 to 180, pass.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) note("stored data of two blocks overlap");

  // Attributes: one row per block, the last one (its own) zero.
  const int64_t attrSlot = FindSlot("(attributes)");
  if (attrSlot >= 0) {
    const uint32_t self = hash_[static_cast<size_t>(attrSlot)].blockIndex;
    const auto& a = contents[self];
    if (a && a->size() >= 8) {
      const uint32_t flags = Le32(*a, 4);
      if (Le32(*a, 0) != 100) note("attributes version");
      // The length must match before the columns are indexed. With 3 blocks, flags 0x5 give 8 + 12
      // + 48 = 68 bytes; the bit column would add (3 + 7) / 8 = 1.
      size_t want = 8 + ((flags & 1) ? 4ull * nB : 0) + ((flags & 2) ? 8ull * nB : 0) + ((flags & 4) ? 16ull * nB : 0) +
                    ((flags & 8) ? (nB + 7) / 8 : 0);
      if (a->size() != want) {
        note("attributes length " + std::to_string(a->size()) + " for " + std::to_string(want));
      } else {
        size_t at = 8;
        if (flags & 1) {
          for (uint32_t b = 0; b < nB; ++b) {
            // 0 means unknown, except for the listfile, which every commit sums.
            const uint32_t stored = Le32(*a, at + 4ull * b);
            const bool listfile = blockNames[b] == "(listfile)";
            if (b == self ? stored != 0
                          : contents[b] && (stored != 0 || listfile) &&
                                stored != Corvane::Crc32(contents[b]->data(), contents[b]->size(), 0))
              note("CRC-32 of " + (blockNames[b].empty() ? std::to_string(b) : blockNames[b]));
          }
          at += 4ull * nB;
        }
        // File times are stepped over; only their share of the length was checked.
        if (flags & 2) at += 8ull * nB;
        if (flags & 4) {
          for (uint32_t b = 0; b < nB; ++b) {
            const std::string stored = a->substr(at + 16ull * b, 16);
            if (b == self || !contents[b]) continue;
            Corvane::Md5Digest d;
            Corvane::Md5Compute(&d, contents[b]->data(), contents[b]->size());
            // Sixteen zero bytes pass as unknown here, for the listfile too.
            if (stored != std::string(16, '\0') && stored != std::string(reinterpret_cast<const char*>(d.bytes), 16))
              note("MD5 of " + (blockNames[b].empty() ? std::to_string(b) : blockNames[b]));
          }
        }
      }
    }
  }
  return out;
}

}  // namespace TestSupport::Tqx
