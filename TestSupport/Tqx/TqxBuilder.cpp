/*
 * Builds a whole archive in memory as one string: reserved header space, file data, hash table,
 * block table and, if asked, an extended table. BuildArchive adds the listfile and the attributes
 * as further entries, stores each file while it notes its BlockSlot, and fills the hash table from
 * the names; a file's index is its block index throughout. The table hooks run before the tables
 * are enciphered, so a test can plant wrong values in them. The header is copied in last, because
 * its positions and sizes are known only then.
 */
#include "TestSupport/Tqx/TqxBuilder.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "Corvane/Sys/Hash.h"
#include "Corvane/Sys/Md5.h"
#include "TqxValues.h"

namespace TestSupport::Tqx {
namespace {

namespace C = Values;

void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void Append32(std::string& s, uint32_t v) {
  s.append(4, '\0');
  Put32(s, s.size() - 4, v);
}
void Append16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}
void Append64(std::string& s, uint64_t v) {
  Append32(s, static_cast<uint32_t>(v));
  Append32(s, static_cast<uint32_t>(v >> 32));
}

// GrComp form: method byte 0x02 and a zlib stream, or the bytes as they are
// when that is not shorter.
std::string Pack(const std::string& in, int level) {
  uLongf bound = compressBound(in.size());
  std::string out(bound, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(in.data()), in.size(),
                level) != Z_OK)
    throw std::runtime_error("zlib");
  out.resize(bound);
  // The method byte counts too, so a packed result is strictly shorter than its input. Readers
  // rely on that: a stored length equal to the content length means raw bytes. For 100 bytes of
  // input, a 99-byte stream is dropped and a 98-byte one is kept as 99.
  if (out.size() + 1 >= in.size()) return in;
  return std::string(1, '\x02') + out;
}

// The file key depends on the last path component alone, so "a/b.txt" and "c\b.txt" start from the
// same key.
std::string FileKeyName(const std::string& name) {
  size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

}  // namespace

// Lower-case ASCII letters and forward slashes are folded first, so "a/b" and "A\B" hash alike.
// The type picks a 256-word part of the cipher table: 0 gives the starting slot, 1 and 2 the two
// name words kept in the slot, 3 the file key.
uint32_t HashName(uint32_t type, const std::string& name) {
  uint32_t h = C::kHashSeedH, s = C::kHashSeedS;
  for (unsigned char c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    if (c == '/') c = '\\';
    h = (h + s) ^ C::kCipherTable[256 * type + c];
    s = c + h + C::kMixMultiplier * s + C::kMixAddend;
  }
  return h;
}

// Works on little-endian words and leaves the last length % 4 bytes plain: of 10 bytes, 8 change.
// The running value s takes in each plain word, so DecipherWords has to recover that word before
// it can step on.
void EncipherWords(uint32_t key, uint8_t* data, size_t length) {
  uint32_t s = C::kHashSeedS;
  for (size_t i = 0; i + 4 <= length; i += 4) {
    s += C::kCipherTable[256 * 4 + (key & 0xFF)];
    uint32_t plain =
        uint32_t{data[i]} | uint32_t{data[i + 1]} << 8 | uint32_t{data[i + 2]} << 16 | uint32_t{data[i + 3]} << 24;
    uint32_t out = plain ^ (key + s);
    for (int b = 0; b < 4; ++b) data[i + b] = static_cast<uint8_t>(out >> (8 * b));
    key = (key >> C::kKeyShiftRight) | ((~key << C::kKeyShiftLeft) + C::kKeyConstant);
    s = plain + C::kMixMultiplier * s + C::kMixAddend;
  }
}

uint32_t HashTableKey() { return C::kHashTableKey; }
uint32_t BlockTableKey() { return C::kBlockTableKey; }

std::string UserDataBlock(uint32_t userDataSize, uint32_t headerOffset) {
  std::string s;
  Append32(s, C::kUserDataMagic);
  Append32(s, userDataSize);
  Append32(s, headerOffset);
  return s;
}

std::string BuildArchive(const std::vector<BuildFile>& input, const BuildOptions& o) {
  std::vector<BuildFile> files = input;
  std::string listing;
  for (const auto& f : input)
    if (f.listed) listing += f.name + "\r\n";
  if (o.listfile) {
    BuildFile l;
    l.name = "(listfile)";
    l.data = listing;
    files.push_back(l);
  }
  // The attributes entry comes last and gets its data below, once n is final, because its columns
  // cover every entry.
  const size_t attributeIndex = files.size();
  if (o.attributes) {
    BuildFile a;
    a.name = "(attributes)";
    files.push_back(a);
  }
  const uint32_t n = static_cast<uint32_t>(files.size());
  if (o.attributes) {
    std::string& a = files[attributeIndex].data;
    uint32_t flags = 0x1 | 0x4 | (o.attributeTimes ? 0x2 : 0) | (o.attributeBits ? 0x8 : 0);
    Append32(a, 100);
    Append32(a, flags);
    for (uint32_t i = 0; i < n; ++i)
      Append32(a, i == attributeIndex ? 0 : Corvane::Crc32(files[i].data.data(), files[i].data.size(), 0));
    if (o.attributeTimes)
      for (uint32_t i = 0; i < n; ++i) Append64(a, 0x01D000000000000ull + i);
    for (uint32_t i = 0; i < n; ++i) {
      Corvane::Md5Digest d;
      if (i != attributeIndex) Corvane::Md5Compute(&d, files[i].data.data(), files[i].data.size());
      a.append(reinterpret_cast<const char*>(d.bytes), 16);
    }
    if (o.attributeBits)
      for (uint32_t i = 0; i < (n + 7) / 8; ++i) a.push_back(static_cast<char>(0xA5));
  }

  const uint32_t sector = 512u << o.sectorShift;
  std::string out(o.formatVersion == 0 ? 32 : 44, '\0');
  std::vector<BlockSlot> blocks;
  for (const auto& f : files) {
    BlockSlot b{static_cast<uint32_t>(out.size()), 0, static_cast<uint32_t>(f.data.size()), 0x80000000u};
    if (f.deleted) {
      b.flags |= 0x02000000u;
      b.fileSize = 0;
      blocks.push_back(b);
      continue;
    }
    uint32_t key = 0;
    if (f.encipher) {
      b.flags |= 0x00010000u | (f.adjustKey ? 0x00020000u : 0);
      key = HashName(3, FileKeyName(f.name));
      if (f.adjustKey) key = (key + b.position) ^ b.fileSize;
    }
    std::string stored;
    if (!f.compress) {
      stored = f.data;  // plain files are stored as they are (never enciphered here)
      b.flags &= ~0x00030000u;
    } else if (f.data.empty()) {
      b.flags |= 0x200;
    } else if (f.singleUnit && f.data.size() <= sector) {
      b.flags |= 0x200 | 0x01000000u;
      stored = Pack(f.data, o.zlibLevel);
      if (f.encipher) EncipherWords(key, reinterpret_cast<uint8_t*>(stored.data()), stored.size());
    } else {
      b.flags |= 0x200 | (f.checksums ? 0x04000000u : 0);
      const uint32_t count = static_cast<uint32_t>((f.data.size() + sector - 1) / sector);
      std::vector<std::string> sectors;
      std::string sums;
      for (uint32_t i = 0; i < count; ++i) {
        std::string packed = Pack(f.data.substr(size_t{i} * sector, sector), o.zlibLevel);
        // The sum covers the packed bytes before enciphering, so a reader must decipher first,
        // then check, then unpack. A sum of 0 is written as 0xFFFFFFFF, since 0 tells the reader
        // that the sector has no checksum.
        uint32_t adler =
            static_cast<uint32_t>(adler32(0, reinterpret_cast<const Bytef*>(packed.data()), packed.size()));
        Append32(sums, adler == 0 ? 0xFFFFFFFFu : adler);
        if (f.encipher) EncipherWords(key + i, reinterpret_cast<uint8_t*>(packed.data()), packed.size());
        sectors.push_back(packed);
      }
      // One offset per sector, one for the end of the last sector and, with checksums, one for the
      // end of the checksum block. For 3 sectors that is 4 or 5 words, so sector 0 starts at 16 or
      // 20, and this first offset shows a reader whether there is room for checksums.
      const uint32_t words = count + 1 + (f.checksums ? 1 : 0);
      std::string table;
      uint32_t at = 4 * words;
      for (uint32_t i = 0; i < count; ++i) {
        Append32(table, at);
        at += static_cast<uint32_t>(sectors[i].size());
      }
      Append32(table, at);
      std::string packedSums;
      if (f.checksums) {
        packedSums = Pack(sums, o.zlibLevel);
        Append32(table, at + static_cast<uint32_t>(packedSums.size()));
      }
      // The table uses the key just before sector 0's, and sector i uses key + i. The checksum
      // block stays plain.
      if (f.encipher) EncipherWords(key - 1, reinterpret_cast<uint8_t*>(table.data()), table.size());
      stored = table;
      for (const auto& s : sectors) stored += s;
      stored += packedSums;
    }
    b.storedSize = static_cast<uint32_t>(stored.size());
    out += stored;
    blocks.push_back(b);
  }

  // Probing needs a power of two for its mask and at least n slots, or the search for a free one
  // never ends. A count of 0 picks the size here: 20 entries need 40, so 16 grows to 64.
  uint32_t hashCount = o.hashCount;
  if (hashCount == 0) {
    hashCount = 16;
    while (hashCount < 2 * n) hashCount *= 2;
  }
  std::vector<HashSlot> hash(hashCount, HashSlot{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF, 0xFF, 0xFF, 0xFFFFFFFFu});
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t slot = HashName(0, files[i].name) & (hashCount - 1);
    while (hash[slot].blockIndex != 0xFFFFFFFFu) slot = (slot + 1) & (hashCount - 1);
    hash[slot] = {HashName(1, files[i].name), HashName(2, files[i].name), files[i].locale, files[i].platform, 0, i};
  }
  if (o.editHash) o.editHash(hash);
  if (o.editBlocks) o.editBlocks(blocks);

  // Packs before enciphering, as readers undo the two in reverse. A packed table has no flag; its
  // stored length, below 16 bytes per entry, gives it away.
  auto writeTable = [&](std::string bytes, uint32_t key) {
    if (o.compressTables) {
      std::string packed = Pack(bytes, o.zlibLevel);
      if (packed.size() < bytes.size()) bytes = packed;
    }
    EncipherWords(key, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    out += bytes;
  };
  RawHeader h{C::kHeaderMagic,
              o.formatVersion == 0 ? 32u : 44u,
              0,
              o.formatVersion,
              o.sectorShift,
              0,
              0,
              hashCount,
              n,
              0,
              0,
              0};
  h.hashPos = static_cast<uint32_t>(out.size());
  std::string hb;
  for (const auto& e : hash) {
    Append32(hb, e.nameA);
    Append32(hb, e.nameB);
    Append16(hb, e.locale);
    hb.push_back(static_cast<char>(e.platform));
    hb.push_back(static_cast<char>(e.reserved));
    Append32(hb, e.blockIndex);
  }
  writeTable(hb, C::kHashTableKey);
  h.blockPos = static_cast<uint32_t>(out.size());
  std::string bb;
  for (const auto& b : blocks) {
    Append32(bb, b.position);
    Append32(bb, b.storedSize);
    Append32(bb, b.fileSize);
    Append32(bb, b.flags);
  }
  writeTable(bb, C::kBlockTableKey);
  if (o.extendedTable && o.formatVersion != 0) {
    h.extPos = out.size();
    out.append(2 * size_t{n}, '\0');
  }
  h.archiveSize = static_cast<uint32_t>(out.size());
  // Runs after the fields have their real values, so a test's change is the last word. The written
  // length follows o.formatVersion, not the edited one, and so fits the reserved room.
  if (o.editHeader) o.editHeader(h);

  std::string head;
  Append32(head, h.magic);
  Append32(head, h.headerSize);
  Append32(head, h.archiveSize);
  Append16(head, h.formatVersion);
  Append16(head, h.sectorShift);
  Append32(head, h.hashPos);
  Append32(head, h.blockPos);
  Append32(head, h.hashCount);
  Append32(head, h.blockCount);
  if (o.formatVersion != 0) {
    Append64(head, h.extPos);
    Append16(head, h.hashPosHigh);
    Append16(head, h.blockPosHigh);
  }
  std::memcpy(out.data(), head.data(), head.size());
  return out;
}

}  // namespace TestSupport::Tqx
