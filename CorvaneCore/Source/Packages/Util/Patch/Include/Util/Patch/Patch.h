#pragma once
// Binary patches: the legacy container (24-byte header checked by the
// source's CRC-32) and the v2 container (tagged chunks with sizes, MD5
// digests and the transform), each carrying a whole copy of the target or a
// BSDiff difference stored raw ("BSDP") or run-length packed ("BSD0").
//
// Patch data comes from outside: every length, offset and control triple is
// checked in 64-bit arithmetic before it is used, and unpacked lengths are
// bounded before anything is allocated.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Corvane/Sys/Md5.h"

namespace Corvane::Patch {

// Four-character codes as stored: little-endian, first character lowest.
constexpr uint32_t FourCC(const char (&code)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[3])) << 24);
}
inline constexpr uint32_t kTransformCopy = FourCC("COPY");
inline constexpr uint32_t kTransformBsdp = FourCC("BSDP");
inline constexpr uint32_t kTransformBsd0 = FourCC("BSD0");
inline constexpr uint32_t kTransformCpog = FourCC("CPOG");
inline constexpr uint32_t kTransformCoup = FourCC("COUP");
inline constexpr uint32_t kChunkPtch = FourCC("PTCH");
inline constexpr uint32_t kChunkMd5 = FourCC("MD5_");
inline constexpr uint32_t kChunkXfrm = FourCC("XFRM");

inline constexpr uint32_t kLegacyHeaderSize = 24;
inline constexpr uint32_t kLegacyVersion = 4;
inline constexpr uint32_t kV2PtchSize = 16;
inline constexpr uint32_t kV2Md5Size = 40;
inline constexpr uint32_t kV2XfrmHeaderSize = 12;
inline constexpr uint32_t kBsDiffHeaderSize = 32;
inline constexpr uint32_t kBsDiffTripleSize = 12;

// Largest buffer the patch code will ask for (the allocator refuses 2^32-16).
inline constexpr uint64_t kMaxPatchBuffer = 0xFFFFFFEFull;

// Source of patch bytes that are not yet in memory.
class IStream {
 public:
  virtual ~IStream();
  // The stream's size; the patch code never asks for it.
  virtual uint64_t GetSize() = 0;
  // Reads exactly count bytes at position; false when it cannot.
  virtual bool Read(uint64_t position, void* buffer, uint32_t count) = 0;
};

// The stream of a patch wholly in memory: it never supplies bytes.
class NullStream final : public IStream {
 public:
  uint64_t GetSize() override { return 0; }
  bool Read(uint64_t, void*, uint32_t) override { return false; }
};

// Gives the patch code its bytes, pulling them from the stream on first access.
class PatchReader {
 public:
  // A patch held in memory; the caller keeps the buffer alive.
  PatchReader(const void* data, uint32_t size);
  // A patch of totalSize bytes read from the stream on demand; the reader
  // owns its buffer and the stream. totalSize must be at most
  // kMaxPatchBuffer (Create refuses larger ones).
  PatchReader(IStream* stream, uint32_t totalSize);
  ~PatchReader();
  PatchReader(const PatchReader&) = delete;
  PatchReader& operator=(const PatchReader&) = delete;

  // Makes bytes [begin, end) available; false past the total size or when
  // the stream fails.
  bool Ensure(uint64_t begin, uint64_t end);
  bool EnsureAll() { return Ensure(0, total_); }
  const uint8_t* Data() const { return buffer_; }
  uint32_t TotalSize() const { return total_; }
  uint32_t Available() const { return available_; }
  uint32_t ReadU32(uint64_t offset) const;  // caller made the bytes available

 private:
  uint32_t available_ = 0;
  uint8_t* buffer_ = nullptr;
  uint32_t total_ = 0;
  bool ownsBuffer_ = false;
  IStream* stream_ = nullptr;
  bool ownsStream_ = false;
};

class Patch {
 public:
  virtual ~Patch();
  virtual uint32_t GetSourceSize() = 0;
  virtual uint32_t GetTargetSize() = 0;
  virtual uint32_t GetTransformType() = 0;
  virtual const char* GetName() = 0;
  virtual const uint8_t* GetTransformData(uint32_t* size) = 0;
  virtual uint32_t GetTransformOffset() = 0;
  virtual bool Apply(const void* source, uint64_t sourceSize, void* target, uint64_t targetCapacity) = 0;
  virtual bool VerifySource(const void* data, uint64_t size, std::string* errorText) = 0;

  // Picks the format from the data. On success the patch owns the reader;
  // on failure the reader is freed and errorText (when given) says why.
  static Patch* Create(PatchReader* reader, std::string* errorText);

 protected:
  explicit Patch(PatchReader* reader) : reader_(reader) {}
  PatchReader* reader_;
};

class LegacyPatch final : public Patch {
 public:
  LegacyPatch(PatchReader* reader, uint32_t type, uint32_t sourceCrc, uint32_t sourceSize, uint32_t targetSize)
      : Patch(reader), type_(type), sourceCrc_(sourceCrc), sourceSize_(sourceSize), targetSize_(targetSize) {}
  uint32_t GetSourceSize() override { return sourceSize_; }
  uint32_t GetTargetSize() override { return targetSize_; }
  uint32_t GetTransformType() override { return type_; }
  const char* GetName() override { return "legacy"; }
  const uint8_t* GetTransformData(uint32_t* size) override;
  uint32_t GetTransformOffset() override { return kLegacyHeaderSize; }
  bool Apply(const void* source, uint64_t sourceSize, void* target, uint64_t targetCapacity) override;
  bool VerifySource(const void* data, uint64_t size, std::string* errorText) override;
  uint32_t GetSourceCrc() const { return sourceCrc_; }

 private:
  uint32_t type_;
  uint32_t sourceCrc_;
  uint32_t sourceSize_;
  uint32_t targetSize_;
};

class V2Patch final : public Patch {
 public:
  // Offsets of the three chunks, whose bytes the factory made available.
  V2Patch(PatchReader* reader, uint32_t ptch, uint32_t md5, uint32_t xfrm)
      : Patch(reader), ptch_(ptch), md5_(md5), xfrm_(xfrm), dataOffset_(xfrm + kV2XfrmHeaderSize) {}
  uint32_t GetSourceSize() override;
  uint32_t GetTargetSize() override;
  uint32_t GetTransformType() override;
  const char* GetName() override { return "v2patch"; }
  const uint8_t* GetTransformData(uint32_t* size) override;
  uint32_t GetTransformOffset() override { return dataOffset_; }
  bool Apply(const void* source, uint64_t sourceSize, void* target, uint64_t targetCapacity) override;
  bool VerifySource(const void* data, uint64_t size, std::string* errorText) override;
  Md5Digest GetSourceMd5() const;
  Md5Digest GetTargetMd5() const;

  // The chunk walk from `start`: the offset of the first chunk with the tag,
  // or false. "PTCH" steps 16 bytes whatever its length word says; a length
  // of 0 or a header past the end stops the walk.
  static bool FindChunk(PatchReader* reader, uint32_t start, uint32_t tag, uint32_t* offset);

 private:
  uint32_t ptch_;
  uint32_t md5_;
  uint32_t xfrm_;
  uint32_t dataOffset_;
};

// Parses a patch held in memory (not copied: keep it alive while the patch
// lives). Null when it cannot be parsed; the reason is dropped.
Patch* ApplyPatchBuffer(const void* data, uint64_t size);

// What the archive IO stack calls for a stored patch file: parse, apply,
// destroy. sourceCrc is not used and the source is not verified (the caller
// found the base by its digest).
bool PatchHook(const void* patch, uint64_t patchSize, void* target, uint64_t targetCapacity, const void* source,
               uint64_t sourceSize, uint32_t sourceCrc);

// 32 upper-case hexadecimal digits and a terminator.
void Md5ToHexString(const Md5Digest& digest, char out[33]);

// Run-length packed data: runs of a byte c, then (c & 0x7F) + 1 literal bytes
// when c >= 0x80, else that many zero bytes; a run is cut where the output is
// full and output the runs do not reach stays zero. False when a literal run
// passes the end of the input.
bool UnpackRuns(const uint8_t* in, uint64_t inSize, uint8_t* out, uint64_t outSize);
// The most output inSize bytes of runs can describe (128 bytes per byte).
inline uint64_t MaxUnpackedSize(uint64_t inSize) { return inSize * 128; }

// BSDiff ("BSDIFF40", uncompressed blocks, control triples of 32-bit
// sign-and-magnitude values). The target size in the header must equal
// targetCapacity and every block must be consumed exactly.
bool BsDiffApply(const void* patch, uint64_t patchSize, void* target, uint64_t targetCapacity, const void* source,
                 uint64_t sourceSize);
// The same apply reading the patch through a stream in small windows, so
// only source and target need to be in memory.
bool BsDiffApplyStream(IStream* patch, uint64_t patchSize, void* target, uint64_t targetCapacity, const void* source,
                       uint64_t sourceSize);

}  // namespace Corvane::Patch
