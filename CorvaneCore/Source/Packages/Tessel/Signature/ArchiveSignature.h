#pragma once
// The two archive signature checks over an archive's own IO unit and the
// archive's extent in its file: the weak one (MD5 with the "(signature)" file
// taken as zeros, a 512-bit RSA PKCS#1 v1.5 signature) and the strong one
// (SHA-1 of the archive and a caller's text, a 2048-bit RSA signature in the
// block after the archive's end). GrFileAuthenticate.h puts them behind
// archive handles.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Corvane/Sys/Md5.h"
#include "Corvane/Sys/Sha1.h"

namespace System_Tessel {

struct IOUnitHandle;

// Result codes of both checks.
constexpr uint32_t kSignatureNotChecked = 0;
constexpr uint32_t kSignatureMissing = 1;     // weak: no file or pending changes; strong: not valid
constexpr uint32_t kSignatureInvalid = 2;     // weak signature present but not valid
constexpr uint32_t kSignatureBadVersion = 3;  // weak signature of an unsupported version
constexpr uint32_t kSignatureVerified = 5;

// Last error of a failed check.
constexpr uint32_t kErrorNotAuthenticated = 1244;

constexpr uint32_t kStrongSignatureMagic = 0x5349474E;  // "NGIS"
constexpr size_t kStrongSignatureReadSize = 65536;
// Padding of the strong signature's message, shared with the signing tool:
// digest at the least significant end, filler bytes, then the top byte.
constexpr uint8_t kStrongSignatureFiller = 0xBB;
constexpr uint8_t kStrongSignatureTop = 0x0B;
// Moduli the strong check accepts: room for the digest and the padding, and
// a bound that keeps the exponentiation's cost reasonable.
constexpr size_t kStrongMinimumModulusBytes = Corvane::kSha1DigestSize + 2;
constexpr size_t kStrongMaximumModulusBytes = 2048;

// Bytes of the archive's file that belong to the archive: [start, end).
struct ArchiveExtent {
  uint64_t start = 0;
  uint64_t end = 0;
};

// Hashes everything but the last window-size bytes it was given; those it
// holds back (after the whole input they are the signature block).
class StrongSignatureHasher {
 public:
  StrongSignatureHasher(uint32_t modulusLength, uint32_t exponentLength);
  void Feed(const uint8_t* data, size_t length);
  uint32_t HeldBytes() const { return held_; }
  const uint8_t* Held() const { return window_.data(); }
  uint32_t WindowSize() const { return windowSize_; }
  void Digest(uint8_t out[Corvane::kSha1DigestSize]) const;  // of what was hashed so far

 private:
  uint32_t modulusLength_;
  uint32_t exponentLength_;
  uint32_t held_ = 0;
  uint32_t windowSize_;
  std::vector<uint8_t> window_;
  Corvane::Sha1Context sha1_;
};

// The message a valid strong signature raises to: modulusLength bytes, least
// significant first. False for a length below the minimum.
bool BuildStrongSignatureMessage(const uint8_t digest[Corvane::kSha1DigestSize], size_t modulusLength, uint8_t* out);

enum class StrongCheck {
  kVerified,
  kNotAuthentic,     // no valid block, a different digest, or a key that cannot verify anything
  kBlockUnreadable,  // nothing can be read at the archive's end
};

// `text` (may be null) is hashed after the archive's bytes, without its NUL.
StrongCheck CheckStrongSignature(IOUnitHandle* unit, const ArchiveExtent& extent, const uint8_t* modulus,
                                 size_t modulusLength, const uint8_t* exponent, size_t exponentLength,
                                 const char* text);

// Where the archive keeps "(signature)": its data position in the file, its
// size and its stored size.
struct WeakSignatureFile {
  uint64_t dataPosition = 0;
  uint64_t size = 0;
  uint64_t storedSize = 0;
};
constexpr size_t kWeakSignatureHeaderSize = 8;  // version, one unused word
constexpr uint64_t kNoDataPosition = 0xFFFFFFFFu;

// MD5 of the extent with the signature file's bytes taken as zeros. False
// when the file lies outside the extent or a read fails.
bool ComputeWeakSignatureDigest(IOUnitHandle* unit, const ArchiveExtent& extent, const WeakSignatureFile& file,
                                Corvane::Md5Digest* digest);

// The weak check against a public-key blob. Returns the result code; only
// kSignatureVerified is a success. kSignatureNotChecked when the file lies
// outside the archive or is shorter than its header, a read fails or the key
// cannot be imported.
uint32_t CheckWeakSignature(IOUnitHandle* unit, const ArchiveExtent& extent, const WeakSignatureFile& file,
                            const uint8_t* keyBlob, size_t keyBlobLength);

// The calls behind the signature checks of Tessel/GrFile.h.
bool AuthenticateWeak(uint32_t archive, uint32_t* outResult);
bool AuthenticateStrong(uint32_t archive, uint32_t* outResult, const uint8_t* modulus, uint32_t modulusLength,
                        const uint8_t* exponent, uint32_t exponentLength, const char* text);

}  // namespace System_Tessel
