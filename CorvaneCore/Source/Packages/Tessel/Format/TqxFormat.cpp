/*
 * Translates TQX headers and table entries between little-endian bytes and structs, computes the
 * name hashes, file keys and table cipher, and finds the archive header inside a larger file.
 * TqxSearchHeader drives the header functions: a candidate is parsed, its size is checked against
 * its version, and its extent is worked out before it counts as found. Names are hashed with
 * groups 0 to 3 of the cipher table, while group 4 is kept for the cipher. No state is kept
 * between calls, and callers supply buffers large enough for the counts they pass.
 */
#include "Format/TqxFormat.h"

#include <algorithm>
#include <cstring>

#include "Corvane/Sys/Hash.h"
#include "Format/TqxConstants.h"

namespace System_Tessel {

TqxHeader ParseTqxHeader(const uint8_t* b) {
  TqxHeader h;
  h.magic = LoadLE32(b);
  h.headerSize = LoadLE32(b + 4);
  h.archiveSize = LoadLE32(b + 8);
  h.formatVersion = LoadLE16(b + 12);
  h.sectorShift = LoadLE16(b + 14);
  h.hashTablePos = LoadLE32(b + 16);
  h.blockTablePos = LoadLE32(b + 20);
  h.hashTableCount = LoadLE32(b + 24);
  h.blockTableCount = LoadLE32(b + 28);
  // A version 0 header ends at byte 32, so what follows is not part of it and must not be taken
  // for high position bits.
  if (h.formatVersion != 0) {
    h.extBlockTablePos = LoadLE64(b + 32);
    h.hashTablePosHigh = LoadLE16(b + 40);
    h.blockTablePosHigh = LoadLE16(b + 42);
  }
  return h;
}

void SerializeTqxHeader(const TqxHeader& h, uint8_t out[kHeaderSizeV1]) {
  // The full version 1 length is written whatever h.formatVersion says, so out must always have
  // room for it.
  std::memset(out, 0, kHeaderSizeV1);
  StoreLE32(out, h.magic);
  StoreLE32(out + 4, h.headerSize);
  StoreLE32(out + 8, h.archiveSize);
  StoreLE16(out + 12, h.formatVersion);
  StoreLE16(out + 14, h.sectorShift);
  StoreLE32(out + 16, h.hashTablePos);
  StoreLE32(out + 20, h.blockTablePos);
  StoreLE32(out + 24, h.hashTableCount);
  StoreLE32(out + 28, h.blockTableCount);
  StoreLE64(out + 32, h.extBlockTablePos);
  StoreLE16(out + 40, h.hashTablePosHigh);
  StoreLE16(out + 42, h.blockTablePosHigh);
}

bool TqxHeaderSizeValid(const TqxHeader& h) {
  if (h.formatVersion == 0) return h.headerSize == kHeaderSizeV0;
  if (h.formatVersion == 1) return h.headerSize == kHeaderSizeV1;
  // Later versions may add fields, but must keep at least the version 1 part that ParseTqxHeader
  // reads.
  return h.headerSize >= kHeaderSizeV1;
}

// Returns the archive's length in bytes counted from its header at P, in a file of F bytes, or -1
// if the tables cannot belong to an archive there. Table positions are relative to P.
int64_t ArchiveComputeExtent(const TqxHeader& h, uint64_t P, uint64_t F) {
  if (P >= F) return -1;
  const uint64_t avail = F - P;
  const uint64_t H = h.HashTablePosition();
  const uint64_t B = h.BlockTablePosition();
  const uint64_t X = h.extBlockTablePos;
  // The product stays in 32 bits and wraps, so a count of 0x10000001 yields 16 bytes; widening it
  // would change which headers are accepted.
  const uint64_t hashBytes = static_cast<uint32_t>(h.hashTableCount * 16u);
  const uint64_t blockBytes = static_cast<uint32_t>(h.blockTableCount * 16u);
  if (H == 0 || H > avail) return -1;
  // The block table has to start inside the hash table's span or directly at its end.
  if (B < H || B > H + hashBytes || B > avail) return -1;
  const uint64_t BE = B + blockBytes;
  uint64_t XE = 0;
  if (X != 0) {
    // The table of high position halves, two bytes per block, must start within the block table or
    // at its end and, unlike the block table, must fit in the file completely.
    if (B > X || X > BE || X > avail) return -1;
    XE = X + 2 * uint64_t{h.blockTableCount};
    if (XE > avail) return -1;
  }
  // A block table that runs past the end of the file is cut rather than refused: with 1000 bytes
  // available, a table at 900 with 10 entries ends at 1060 and the result is 1000.
  return static_cast<int64_t>(std::min(avail, std::max(BE, XE)));
}

void DecodeHashEntries(const uint8_t* b, uint32_t count, TqxHashEntry* out) {
  for (uint32_t i = 0; i < count; ++i, b += 16) {
    out[i].nameA = LoadLE32(b);
    out[i].nameB = LoadLE32(b + 4);
    out[i].locale = LoadLE16(b + 8);
    out[i].platform = b[10];
    out[i].reserved = b[11];
    out[i].blockIndex = LoadLE32(b + 12);
  }
}

void EncodeHashEntries(const TqxHashEntry* e, uint32_t count, uint8_t* b) {
  for (uint32_t i = 0; i < count; ++i, b += 16) {
    StoreLE32(b, e[i].nameA);
    StoreLE32(b + 4, e[i].nameB);
    StoreLE16(b + 8, e[i].locale);
    b[10] = e[i].platform;
    b[11] = e[i].reserved;
    StoreLE32(b + 12, e[i].blockIndex);
  }
}

void DecodeBlockEntries(const uint8_t* bytes, const uint8_t* high, uint32_t count, uint64_t headerPosition,
                        TesselFileEntry* out) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = bytes + 16 * uint64_t{i};
    TesselFileEntry& f = out[i];
    f = TesselFileEntry{};
    // Stored positions are relative to the header and become absolute here. Low 0x100, high 1 and
    // a header at 0x200 give 0x100000300. high may be null when there are no high halves.
    f.dataPosition = uint64_t{LoadLE32(e)} + headerPosition;
    f.storedSize = LoadLE32(e + 4);
    f.fileSize = LoadLE32(e + 8);
    f.blockFlags = LoadLE32(e + 12);
    if (high) f.dataPosition += uint64_t{LoadLE16(high + 2 * uint64_t{i})} << 32;
  }
}

bool EncodeBlockEntries(const TesselFileEntry* entries, uint32_t count, uint64_t headerPosition, uint8_t* out,
                        uint8_t* high) {
  bool needHigh = false;
  for (uint32_t i = 0; i < count; ++i) {
    const TesselFileEntry& e = entries[i];
    // An entry lying before the header would wrap to a huge offset, so it is written as 0.
    const uint64_t rel = e.dataPosition >= headerPosition ? e.dataPosition - headerPosition : 0;
    uint8_t* b = out + 16 * uint64_t{i};
    StoreLE32(b, static_cast<uint32_t>(rel));
    StoreLE32(b + 4, static_cast<uint32_t>(e.storedSize));
    StoreLE32(b + 8, static_cast<uint32_t>(e.fileSize));
    StoreLE32(b + 12, e.blockFlags);
    // The high half is written for every entry, needed or not; the return value tells the caller
    // whether any of them is non-zero.
    StoreLE16(high + 2 * uint64_t{i}, static_cast<uint16_t>(rel >> 32));
    if (rel >> 32) needHigh = true;
  }
  return needHigh;
}

uint32_t TesselHashName(uint32_t type, const char* name) {
  uint32_t h = kHashSeedH;
  uint32_t s = kHashSeedS;
  // A null name or a type above 3 gives the same hash as the empty name.
  if (!name || type > 3) return h;
  const uint32_t* group = kCipherTable.data() + 256 * type;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    uint32_t c = *p;
    // Letter case and slash direction do not count, so "a/b" and "A\B" hash alike. Only ASCII
    // letters are folded.
    if (c >= 'a' && c <= 'z')
      c -= 'a' - 'A';
    else if (c == '/')
      c = '\\';
    h = (h + s) ^ group[c];
    // Uses the h just updated; swapping these two lines would change every hash.
    s = c + h + kMixMultiplier * s + kMixAddend;
  }
  return h;
}

namespace {
inline uint32_t NextKey(uint32_t key) { return (key >> kKeyShiftRight) | ((~key << kKeyShiftLeft) + kKeyConstant); }
}  // namespace

void TesselDecipher(uint32_t key, void* buffer, size_t length) {
  const uint32_t* group = kCipherTable.data() + 256 * 4;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint32_t s = kHashSeedS;
  // Works on whole 32-bit words; up to three bytes left at the end stay as they are.
  for (size_t n = length / 4; n; --n, p += 4) {
    s += group[key & 0xFF];
    uint32_t plain = LoadLE32(p) ^ (key + s);
    StoreLE32(p, plain);
    key = NextKey(key);
    // The running value depends on the plain word, so words must be deciphered in order from the
    // start of the buffer.
    s = plain + kMixMultiplier * s + kMixAddend;
  }
}

void TesselEncipherBlock(uint32_t key, void* buffer, size_t length) {
  const uint32_t* group = kCipherTable.data() + 256 * 4;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint32_t s = kHashSeedS;
  for (size_t n = length / 4; n; --n, p += 4) {
    s += group[key & 0xFF];
    // The plain word is saved before it is overwritten because the running value needs it. Key and
    // running value thus go through the same states as in TesselDecipher, which makes the two
    // inverses.
    uint32_t plain = LoadLE32(p);
    StoreLE32(p, plain ^ (key + s));
    key = NextKey(key);
    s = plain + kMixMultiplier * s + kMixAddend;
  }
}

uint32_t TesselFileKey(const char* name, uint32_t flags, uint64_t relativePosition, uint64_t fileSize) {
  const char* base = name ? name : "";
  // Only the part after the last slash or backslash counts, so moving a file to another folder
  // keeps its key.
  for (const char* p = base; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  uint32_t key = TesselHashName(kHashTypeFileKey, base);
  // With this flag the key also depends on position and size, so data that moves within the
  // archive has to be enciphered again.
  if (flags & kBlockKeyAdjusted)
    key = (key + static_cast<uint32_t>(relativePosition)) ^ static_cast<uint32_t>(fileSize);
  return key;
}

// Computes three of TesselHashName's hashes in one pass over the name; folding and mixing must
// stay in step with that function or lookups miss. The length is explicit, so no terminator is
// needed.
TqxNameHashes TesselHashNames(const char* name, size_t length) {
  uint32_t h0 = kHashSeedH, h1 = kHashSeedH, h2 = kHashSeedH;
  uint32_t s0 = kHashSeedS, s1 = kHashSeedS, s2 = kHashSeedS;
  const uint32_t* g0 = kCipherTable.data() + 256 * kHashTypeSlot;
  const uint32_t* g1 = kCipherTable.data() + 256 * kHashTypeCheckA;
  const uint32_t* g2 = kCipherTable.data() + 256 * kHashTypeCheckB;
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = p[i];
    if (c >= 'a' && c <= 'z')
      c -= 'a' - 'A';
    else if (c == '/')
      c = '\\';
    h0 = (h0 + s0) ^ g0[c];
    h1 = (h1 + s1) ^ g1[c];
    h2 = (h2 + s2) ^ g2[c];
    s0 = c + h0 + kMixMultiplier * s0 + kMixAddend;
    s1 = c + h1 + kMixMultiplier * s1 + kMixAddend;
    s2 = c + h2 + kMixMultiplier * s2 + kMixAddend;
  }
  return {h0, h1, h2};
}

uint64_t ArchiveNameHash64(const char* name) {
  char folded[259];
  size_t n = 0;
  if (name) {
    // Folds to lower case, the opposite of TesselHashName. Only the first 259 characters count, so
    // longer names that differ later share a hash; null hashes like the empty name.
    for (; n < sizeof folded && name[n]; ++n) {
      char c = name[n];
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c + ('a' - 'A'));
      else if (c == '/')
        c = '\\';
      folded[n] = c;
    }
  }
  // These go in as seeds and come back as the two halves of the result.
  uint32_t primary = 2, secondary = 1;
  Corvane::Lookup3Hash(folded, n, &primary, &secondary);
  return (uint64_t{secondary} << 32) | primary;
}

TqxSearchResult TqxSearchHeader(TqxSearchSource& source, uint64_t fileSize, uint32_t flags, TqxSearchOutcome* out) {
  uint8_t window[kSearchWindow];
  uint64_t windowStart = 0;
  uint32_t windowLength = 0;
  bool haveValid = false;
  bool restarted = false;
  TqxHeader lastHeader;
  uint64_t lastPosition = 0;
  int64_t lastExtent = 0;
  uint64_t userDataPosition = 0;
  uint32_t userDataSize = 0;
  bool hasUserData = false;
  uint64_t p = 0;

  for (;;) {
    // The window is reused only while a full version 1 header fits in it at p; otherwise it is
    // refilled starting at p.
    bool inWindow = windowLength > 0 && p >= windowStart && p - windowStart + kHeaderSizeV1 <= windowLength;
    if (!inWindow) {
      windowLength = 0;
      windowStart = p;
      if (p < fileSize) {
        uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kSearchWindow, fileSize - p));
        uint32_t got = 0;
        bool fatal = false;
        // A read that fails without being fatal leaves the window empty, which is then handled
        // like the end of the file.
        if (source.Read(p, window, want, &got, &fatal))
          windowLength = std::min(got, want);
        else if (fatal)
          return TqxSearchResult::kFatalRead;
      }
    }
    const bool enough =
        p >= windowStart && windowLength >= kHeaderSizeV1 && p - windowStart + kHeaderSizeV1 <= windowLength;
    if (!enough) {
      // In last-header mode the scan runs to the end first, then goes back once to the last valid
      // header. restarted makes that header be accepted, and keeps a failed reread from looping.
      if ((flags & kOpenLastHeader) && haveValid && !restarted) {
        p = lastPosition;
        windowLength = 0;
        restarted = true;
        continue;
      }
      return TqxSearchResult::kNotArchive;
    }
    const uint8_t* at = window + (p - windowStart);
    const uint32_t magic = LoadLE32(at);
    bool rejected = true;
    if (magic == kHeaderMagic) {
      TqxHeader h = ParseTqxHeader(at);
      int64_t extent = TqxHeaderSizeValid(h) ? ArchiveComputeExtent(h, p, fileSize) : -1;
      if (extent > 0) {
        haveValid = true;
        lastHeader = h;
        lastPosition = p;
        lastExtent = extent;
        // Without last-header mode the first valid header wins. Otherwise it is only remembered
        // and the scan steps on.
        if (restarted || !(flags & kOpenLastHeader)) {
          out->header = lastHeader;
          out->headerPosition = lastPosition;
          out->archiveEnd = lastPosition + static_cast<uint64_t>(lastExtent);
          out->userDataPosition = userDataPosition;
          out->userDataSize = userDataSize;
          out->hasUserData = hasUserData;
          return TqxSearchResult::kFound;
        }
      }
    } else if (magic == kUserDataMagic) {
      const uint32_t offset = LoadLE32(at + 8);
      // A block that points at itself (or nowhere) would never end the search.
      if (offset == 0) return TqxSearchResult::kNotArchive;
      userDataPosition = p + kUserDataHeaderSize;
      userDataSize = LoadLE32(at + 4);
      hasUserData = true;
      // The jump is relative to the block and later steps count from its target. Skipping the
      // rejection below means the jump is followed even under kOpenNoSearch.
      p += offset;
      continue;
    }
    if (rejected) {
      if (flags & kOpenNoSearch) return TqxSearchResult::kNotArchive;
      p += kHeaderStep;
    }
  }
}

}  // namespace System_Tessel
