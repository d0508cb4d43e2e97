// Patch reader, the two containers and the format factory.

#include "Util/Patch/Patch.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "Corvane/Sys/Hash.h"

namespace Corvane::Patch {

IStream::~IStream() = default;

// Borrows the caller's bytes, which must outlive the reader. Everything counts as available from
// the start, so Ensure never reads from the stream and never writes through the pointer whose
// const was cast away.
PatchReader::PatchReader(const void* data, uint32_t size)
    : available_(size),
      buffer_(static_cast<uint8_t*>(const_cast<void*>(data))),
      total_(size),
      ownsBuffer_(false),
      stream_(new NullStream),
      ownsStream_(true) {}

// Takes ownership of the stream but reads nothing yet. Above kMaxPatchBuffer no buffer is
// allocated.
PatchReader::PatchReader(IStream* stream, uint32_t totalSize)
    : available_(0), total_(totalSize), ownsBuffer_(true), stream_(stream), ownsStream_(true) {
  if (total_ <= kMaxPatchBuffer) buffer_ = new uint8_t[total_ ? total_ : 1];
}

PatchReader::~PatchReader() {
  if (ownsBuffer_) delete[] buffer_;
  if (ownsStream_) delete stream_;
}

// The buffer is filled as one growing prefix, so a gap before `begin` is read as well: with 16
// bytes available, Ensure(40, 48) reads 32 bytes at position 16.
bool PatchReader::Ensure(uint64_t begin, uint64_t end) {
  if (begin > end || end > total_ || buffer_ == nullptr) return false;
  if (end <= available_) return true;
  const uint32_t want = static_cast<uint32_t>(end - available_);
  if (stream_ == nullptr || !stream_->Read(available_, buffer_ + available_, want)) return false;
  // Moved only after a full read, so a failed call leaves the count of valid bytes as it was.
  available_ = static_cast<uint32_t>(end);
  return true;
}

// Does no range check. The caller must first have made offset to offset + 4 available through
// Ensure.
uint32_t PatchReader::ReadU32(uint64_t offset) const {
  const uint8_t* p = buffer_ + offset;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

Patch::~Patch() { delete reader_; }

namespace {

void SetError(std::string* errorText, const char* text) {
  if (errorText != nullptr) *errorText = text;
}

// The flag must equal one of the values; a combination such as 3 is refused and leaves *type
// untouched.
bool LegacyTypeOfFlag(uint8_t flag, uint32_t* type) {
  switch (flag) {
    case 1:
      *type = kTransformCopy;
      return true;
    case 2:
      *type = kTransformBsdp;
      return true;
    case 4:
      *type = kTransformBsd0;
      return true;
    case 16:
      *type = kTransformCpog;
      return true;
    case 32:
      *type = kTransformCoup;
      return true;
    default:
      return false;
  }
}

// BSD0 data: a u32 unpacked length (counting `lengthBias` extra bytes), then
// the runs. Unpacks and applies BSDiff; the buffer is bounded by what the
// runs can describe before it is allocated.
bool ApplyPacked(const uint8_t* data, uint64_t size, uint32_t lengthBias, void* target, uint64_t targetCapacity,
                 const void* source, uint64_t sourceSize) {
  if (data == nullptr || size < 4) return false;
  const uint32_t word = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                        (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
  // Without this test the unsigned subtraction would wrap to a huge length. With a bias of 16, a
  // word of 1016 means 1000 unpacked bytes.
  if (word < lengthBias) return false;
  const uint64_t unpacked = static_cast<uint64_t>(word) - lengthBias;
  if (unpacked > MaxUnpackedSize(size - 4) || unpacked > kMaxPatchBuffer) return false;
  if (unpacked < kBsDiffHeaderSize) return false;  // no BSDiff header can fit
  // Zero-filled because UnpackRuns also returns true when its input ends early; the unwritten tail
  // must then read as zeros.
  uint8_t* buffer = new uint8_t[unpacked]();
  bool ok = UnpackRuns(data + 4, size - 4, buffer, unpacked) &&
            BsDiffApply(buffer, unpacked, target, targetCapacity, source, sourceSize);
  delete[] buffer;
  return ok;
}

}  // namespace

// The low seven bits of a control byte hold a count less one, so 1 to 128. With the top bit set
// that many literal bytes follow, otherwise it stands for that many zeros: 83 AA BB CC DD 02 gives
// four literals and three zeros.
bool UnpackRuns(const uint8_t* in, uint64_t inSize, uint8_t* out, uint64_t outSize) {
  uint64_t i = 0;
  uint64_t o = 0;
  while (i < inSize && o < outSize) {
    const uint8_t c = in[i++];
    uint64_t n = static_cast<uint64_t>(c & 0x7F) + 1;
    const uint64_t room = outSize - o;
    if (c >= 0x80) {
      // Tests the full run rather than the part that fits the output, so a literal run must lie
      // wholly in the input even when it gets cut.
      if (n > inSize - i) return false;
      const uint64_t take = n < room ? n : room;
      std::memcpy(out + o, in + i, take);
      // `i` skips the whole run even if less was taken. In that case the output is full and the
      // loop ends, with any input left over ignored.
      i += n;
      o += take;
    } else {
      const uint64_t take = n < room ? n : room;
      std::memset(out + o, 0, take);
      o += take;
    }
  }
  return true;
}

// --- LegacyPatch ---

const uint8_t* LegacyPatch::GetTransformData(uint32_t* size) {
  // Loads the whole patch on demand. The returned pointer leads into the reader's buffer and dies
  // with this patch.
  if (!reader_->EnsureAll() || reader_->TotalSize() < kLegacyHeaderSize) {
    if (size != nullptr) *size = 0;
    return nullptr;
  }
  if (size != nullptr) *size = reader_->TotalSize() - kLegacyHeaderSize;
  return reader_->Data() + kLegacyHeaderSize;
}

bool LegacyPatch::Apply(const void* source, uint64_t sourceSize, void* target, uint64_t targetCapacity) {
  // A capacity above targetSize_ passes here, but the BSDiff types still fail unless it equals the
  // size in their own header.
  if (targetCapacity < targetSize_ || sourceSize != sourceSize_) return false;
  if (target == nullptr && targetCapacity != 0) return false;
  if (source == nullptr && sourceSize != 0) return false;
  // A null source has size zero at this point and counts as checksum 0, the same rule VerifySource
  // uses.
  const uint32_t crc = source == nullptr ? 0 : Crc32(source, sourceSize, 0);
  if (crc != sourceCrc_) return false;
  uint32_t dataSize = 0;
  const uint8_t* data = GetTransformData(&dataSize);
  if (data == nullptr) return false;
  switch (type_) {
    case kTransformCopy:
    case kTransformCpog:
      // A copy shorter than the target would leave part of it unwritten.
      if (dataSize < targetSize_ || dataSize > targetCapacity) return false;
      // With no data the target may be null, which memcpy must not be given.
      if (dataSize != 0) std::memcpy(target, data, dataSize);
      return true;
    case kTransformBsdp:
      return BsDiffApply(data, dataSize, target, targetCapacity, source, sourceSize);
    case kTransformBsd0:
      // The length word of a legacy patch counts the header as well.
      return ApplyPacked(data, dataSize, kLegacyHeaderSize, target, targetCapacity, source, sourceSize);
    default:
      return false;
  }
}

bool LegacyPatch::VerifySource(const void* data, uint64_t size, std::string* errorText) {
  const uint32_t actual = data == nullptr ? 0 : Crc32(data, size, 0);
  if (actual == sourceCrc_) return true;
  // The text is written only on a mismatch; on success the caller's string keeps whatever it held.
  if (errorText != nullptr) {
    char text[96];
    std::snprintf(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", sourceCrc_, actual);
    *errorText = text;
  }
  return false;
}

// --- V2Patch ---

uint32_t V2Patch::GetSourceSize() { return reader_->ReadU32(ptch_ + 8); }
// These getters read without checks. They rely on Patch::Create having made each chunk available
// before it builds the object.
uint32_t V2Patch::GetTargetSize() { return reader_->ReadU32(ptch_ + 12); }
uint32_t V2Patch::GetTransformType() { return reader_->ReadU32(xfrm_ + 8); }

const uint8_t* V2Patch::GetTransformData(uint32_t* size) {
  // The factory made the whole chunk available and checked its length.
  if (size != nullptr) *size = reader_->ReadU32(xfrm_ + 4) - kV2XfrmHeaderSize;
  return reader_->Data() + dataOffset_;
}

Md5Digest V2Patch::GetSourceMd5() const {
  Md5Digest d;
  // The two digests follow the 8 bytes of tag and length: source at 8, target at 24.
  std::memcpy(d.bytes, reader_->Data() + md5_ + 8, 16);
  return d;
}

Md5Digest V2Patch::GetTargetMd5() const {
  Md5Digest d;
  std::memcpy(d.bytes, reader_->Data() + md5_ + 24, 16);
  return d;
}

// Does not compare the source with its digest, unlike the checksum test in LegacyPatch::Apply.
// Callers who need that call VerifySource first.
bool V2Patch::Apply(const void* source, uint64_t sourceSize, void* target, uint64_t targetCapacity) {
  if (target == nullptr && targetCapacity != 0) return false;
  if (source == nullptr && sourceSize != 0) return false;
  uint32_t dataSize = 0;
  const uint8_t* data = GetTransformData(&dataSize);
  switch (GetTransformType()) {
    case kTransformBsdp:
      return BsDiffApply(data, dataSize, target, targetCapacity, source, sourceSize);
    case kTransformBsd0:
      // The bias is 0 because here the length word counts the unpacked bytes alone.
      return ApplyPacked(data, dataSize, 0, target, targetCapacity, source, sourceSize);
    case kTransformCopy:
      if (targetCapacity != sourceSize) return false;
      // Here a copy takes the source itself, not the patch's data as in the legacy format. memmove
      // allows source and target to overlap or be the same buffer.
      if (sourceSize != 0) std::memmove(target, source, sourceSize);
      return true;
    default:
      return false;
  }
}

bool V2Patch::VerifySource(const void* data, uint64_t size, std::string* errorText) {
  Md5Digest actual;
  // Null data is hashed as zero bytes whatever `size` says; the literal merely supplies a non-null
  // pointer.
  Md5Compute(&actual, data == nullptr ? "" : data, data == nullptr ? 0 : size);
  const Md5Digest expected = GetSourceMd5();
  if (actual == expected) return true;
  if (errorText != nullptr) {
    char e[33];
    char a[33];
    Md5ToHexString(expected, e);
    Md5ToHexString(actual, a);
    char text[128];
    std::snprintf(text, sizeof text, "(MD5 mismatch: expected 0x%s, actual 0x%s.)", e, a);
    *errorText = text;
  }
  return false;
}

// Walks the chunks from `start`, which may itself match. Only the 8 bytes of tag and length are
// sure to be loaded on success, so the caller must Ensure the body.
bool V2Patch::FindChunk(PatchReader* reader, uint32_t start, uint32_t tag, uint32_t* offset) {
  uint64_t position = start;
  for (;;) {
    // The position is 64 bits wide, so adding a 32-bit length cannot wrap past this test.
    if (position + 8 > reader->TotalSize()) return false;
    if (!reader->Ensure(position, position + 8)) return false;
    const uint32_t chunkTag = reader->ReadU32(position);
    if (chunkTag == tag) {
      *offset = static_cast<uint32_t>(position);
      return true;
    }
    // The size chunk is stepped over by its fixed size; its length field is not used.
    if (chunkTag == kChunkPtch) {
      position += kV2PtchSize;
      continue;
    }
    const uint32_t length = reader->ReadU32(position + 4);
    // A zero length would leave the position unchanged and loop forever.
    if (length == 0) return false;
    position += length;
  }
}

// --- factory ---

Patch* Patch::Create(PatchReader* reader, std::string* errorText) {
  // Takes over a non-null reader in every case: a failure deletes it, a success hands it to the
  // returned patch, whose destructor deletes it.
  if (reader == nullptr) {
    SetError(errorText, "Unknown patch type!");
    return nullptr;
  }
  std::string localError;
  std::string* error = errorText != nullptr ? errorText : &localError;
  // Cleared up front, so an empty string after the call goes with success.
  error->clear();
  if (reader->Data() == nullptr) {
    SetError(error, "Failed to read old-style header - too short?");
    delete reader;
    return nullptr;
  }

  uint32_t ptch = 0;
  // Finding the size chunk settles the format: from here a failure returns null and never falls
  // back to the legacy header. Each search starts at the chunk found before, so the size, MD5 and
  // transform chunks must come in that order.
  if (V2Patch::FindChunk(reader, 0, kChunkPtch, &ptch)) {
    uint32_t md5 = 0;
    uint32_t xfrm = 0;
    const bool haveMd5 = V2Patch::FindChunk(reader, ptch, kChunkMd5, &md5);
    if (!haveMd5) SetError(error, "New style patch - couldn't find MD5 chunk");
    const bool haveXfrm = haveMd5 && V2Patch::FindChunk(reader, md5, kChunkXfrm, &xfrm);
    if (haveMd5 && !haveXfrm) SetError(error, "New style patch - couldn't find transform chunk");
    if (haveMd5 && haveXfrm) {
      // The chunks' own bytes must all lie inside the patch.
      const uint64_t xfrmLength = reader->Ensure(xfrm, uint64_t{xfrm} + 8) ? reader->ReadU32(uint64_t{xfrm} + 4) : 0;
      if (!reader->Ensure(ptch, uint64_t{ptch} + kV2PtchSize)) {
        SetError(error, "New style patch - size chunk is cut short");
      } else if (!reader->Ensure(md5, uint64_t{md5} + kV2Md5Size)) {
        SetError(error, "New style patch - MD5 chunk is cut short");
      } else if (xfrmLength < kV2XfrmHeaderSize || !reader->Ensure(xfrm, xfrm + xfrmLength)) {
        SetError(error, "New style patch - transform chunk is cut short");
      } else {
        // Built only once all three chunks are fully loaded, since the V2Patch getters read them
        // unchecked.
        return new V2Patch(reader, ptch, md5, xfrm);
      }
    }
    delete reader;
    return nullptr;
  }

  if (reader->TotalSize() < kLegacyHeaderSize || !reader->Ensure(0, kLegacyHeaderSize)) {
    SetError(error, "Failed to read old-style header - too short?");
    delete reader;
    return nullptr;
  }
  // Legacy header: a 16-bit header size at 0, the version at 2, the type flag at 3, then three
  // 32-bit words at 4, 8 and 12.
  const uint8_t* h = reader->Data();
  const uint16_t headerSize = static_cast<uint16_t>(h[0] | (h[1] << 8));
  uint32_t type = 0;
  if (headerSize != kLegacyHeaderSize) {
    SetError(error, "Old style patch - header size mismatch");
  } else if (h[2] != kLegacyVersion) {
    SetError(error, "Old style patch - version mismatch");
  } else if (!LegacyTypeOfFlag(h[3], &type)) {
    SetError(error, "Old style patch - Invalid flag for transform type");
  } else {
    return new LegacyPatch(reader, type, reader->ReadU32(4), reader->ReadU32(8), reader->ReadU32(12));
  }
  delete reader;
  return nullptr;
}

// Only parses; nothing is applied yet. The caller deletes the result and must keep `data` alive
// until then, because the reader borrows it. The size is checked before it is narrowed to 32 bits.
Patch* ApplyPatchBuffer(const void* data, uint64_t size) {
  if (size > kMaxPatchBuffer || (data == nullptr && size != 0)) return nullptr;
  return Patch::Create(new PatchReader(data, static_cast<uint32_t>(size)), nullptr);
}

bool PatchHook(const void* patch, uint64_t patchSize, void* target, uint64_t targetCapacity, const void* source,
               uint64_t sourceSize, uint32_t /*sourceCrc*/) {
  Patch* p = ApplyPatchBuffer(patch, patchSize);
  if (p == nullptr) return false;
  const bool ok = p->Apply(source, sourceSize, target, targetCapacity);
  delete p;
  return ok;
}

// High nibble first, in upper case: 0x3F becomes "3F". `out` needs 33 chars for 32 digits and the
// terminator.
void Md5ToHexString(const Md5Digest& digest, char out[33]) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[digest.bytes[i] >> 4];
    out[2 * i + 1] = kDigits[digest.bytes[i] & 15];
  }
  out[32] = '\0';
}

}  // namespace Corvane::Patch
