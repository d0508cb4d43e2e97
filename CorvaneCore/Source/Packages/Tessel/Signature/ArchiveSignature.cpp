/*
 * Checks two kinds of archive signature: a strong one in a block right behind the archive, and a
 * weak one in a file inside it. The strong check streams the archive, an optional text and the
 * block through StrongSignatureHasher, which holds the newest bytes back from SHA-1 so that the
 * block is not hashed with the rest. The weak check takes an MD5 over the archive with the
 * signature file counted as zeros and passes it to the platform's RSA verification. Both keep
 * "could not be checked" apart from "does not match".
 */
#include "Signature/ArchiveSignature.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Corvane/Sys/ByteOrder.h"
#include "Platform/Crypto/RsaSignature.h"
#include "Signature/BigNum.h"
#include "Tessel/IO/IOUnit.h"

namespace System_Tessel {
namespace {

using Corvane::LoadLE32;

// Reads exactly `count` bytes at `position` through the unit.
bool ReadExactly(IOUnitHandle* unit, uint8_t* buffer, uint64_t position, uint32_t count) {
  // A unit may deliver less than asked, so the read goes on from where it stopped. A read of 0
  // bytes counts as failure, since repeating it could loop without end.
  uint32_t done = 0;
  while (done < count) {
    uint32_t got = 0;
    if (!IOUnit::ReadAt(unit, buffer + done, static_cast<int64_t>(position + done), count - done, &got) || got == 0)
      return false;
    done += got;
  }
  return true;
}

// Feeds [from, to) of the unit to `sink` in reads of at most the buffer's size.
template <typename Sink>
bool HashRange(IOUnitHandle* unit, std::vector<uint8_t>& buffer, uint64_t from, uint64_t to, Sink&& sink) {
  while (from < to) {
    // The minimum is taken in 64 bits, because the range may be longer than a 32-bit count can
    // hold.
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(buffer.size(), to - from));
    uint32_t got = 0;
    if (!IOUnit::ReadAt(unit, buffer.data(), static_cast<int64_t>(from), want, &got) || got == 0) return false;
    sink(buffer.data(), std::min(got, want));
    from += std::min(got, want);
  }
  return true;
}

}  // namespace

// --- strong signature ---

StrongSignatureHasher::StrongSignatureHasher(uint32_t modulusLength, uint32_t exponentLength)
    : modulusLength_(modulusLength),
      exponentLength_(exponentLength),
      windowSize_(modulusLength + 4),
      window_(windowSize_) {
  Corvane::Sha1Init(&sha1_);
}

// Keeps the last `held_` bytes in the window, at most `windowSize_`, with everything older already
// in the SHA-1 in stream order. With a 256-byte modulus the window is 260: when it is full and 100
// bytes arrive, the oldest 100 are hashed, 160 move to the front and the new 100 follow.
void StrongSignatureHasher::Feed(const uint8_t* data, size_t length) {
  // Such a piece replaces the whole window. The held bytes are older, so they are hashed first,
  // then all of the piece but its last `windowSize_` bytes.
  if (length >= windowSize_) {
    Corvane::Sha1Update(&sha1_, window_.data(), held_);
    Corvane::Sha1Update(&sha1_, data, length - windowSize_);
    std::memcpy(window_.data(), data + (length - windowSize_), windowSize_);
    held_ = windowSize_;
    return;
  }
  const size_t room = windowSize_ - held_;
  if (length > room) {
    const size_t drop = length - room;
    Corvane::Sha1Update(&sha1_, window_.data(), drop);
    std::memmove(window_.data(), window_.data() + drop, held_ - drop);
    held_ -= static_cast<uint32_t>(drop);
  }
  if (length) std::memcpy(window_.data() + held_, data, length);
  held_ += static_cast<uint32_t>(length);
}

// Finishes a copy of the context, so the hasher can still be fed afterwards. The bytes in the
// window are not part of the digest.
void StrongSignatureHasher::Digest(uint8_t out[Corvane::kSha1DigestSize]) const {
  Corvane::Sha1Context copy = sha1_;
  Corvane::Sha1Final(&copy, out);
}

// Lays out the value a valid signature must give, least significant byte first. For a modulus of
// 256 bytes the digest takes 0 to 19, the filler 20 to 254 and the top byte 255.
bool BuildStrongSignatureMessage(const uint8_t digest[Corvane::kSha1DigestSize], size_t modulusLength, uint8_t* out) {
  if (modulusLength < kStrongMinimumModulusBytes) return false;
  std::memcpy(out, digest, Corvane::kSha1DigestSize);
  std::memset(out + Corvane::kSha1DigestSize, kStrongSignatureFiller, modulusLength - Corvane::kSha1DigestSize - 1);
  out[modulusLength - 1] = kStrongSignatureTop;
  return true;
}

StrongCheck CheckStrongSignature(IOUnitHandle* unit, const ArchiveExtent& extent, const uint8_t* modulus,
                                 size_t modulusLength, const uint8_t* exponent, size_t exponentLength,
                                 const char* text) {
  // A key that cannot verify anything (a missing or zero modulus, one too
  // short for the message, an exponent longer than the modulus) still lets
  // the block be looked for, so a missing block keeps its own outcome.
  const bool keyUsable = modulus && modulusLength >= kStrongMinimumModulusBytes &&
                         modulusLength <= kStrongMaximumModulusBytes && (exponent || exponentLength == 0) &&
                         exponentLength <= modulusLength;
  const size_t hashedModulus = keyUsable ? modulusLength : kStrongMinimumModulusBytes;
  if (!unit || extent.end < extent.start) return StrongCheck::kBlockUnreadable;

  StrongSignatureHasher hasher(static_cast<uint32_t>(hashedModulus), static_cast<uint32_t>(exponentLength));
  std::vector<uint8_t> buffer(kStrongSignatureReadSize);
  // A failed read ends the hashing early; the digest then cannot match.
  HashRange(unit, buffer, extent.start, extent.end, [&](const uint8_t* p, size_t n) { hasher.Feed(p, n); });
  // The text is hashed between archive and block, without its terminating zero; a signature made
  // with another text does not match.
  if (text) hasher.Feed(reinterpret_cast<const uint8_t*>(text), std::strlen(text));

  const uint32_t window = hasher.WindowSize();
  uint32_t got = 0;
  if (!IOUnit::ReadAt(unit, buffer.data(), static_cast<int64_t>(extent.end), window, &got) || got == 0)
    return StrongCheck::kBlockUnreadable;
  got = std::min(got, window);
  // Feeding a full block pushes the rest of the archive and text out of the window into the SHA-1,
  // leaving the window with exactly the block.
  hasher.Feed(buffer.data(), got);
  if (!keyUsable || got != window || hasher.HeldBytes() != window) return StrongCheck::kNotAuthentic;
  const uint8_t* block = hasher.Held();
  if (LoadLE32(block) != kStrongSignatureMagic) return StrongCheck::kNotAuthentic;

  uint8_t digest[Corvane::kSha1DigestSize];
  hasher.Digest(digest);
  std::vector<uint8_t> expected(modulusLength);
  BuildStrongSignatureMessage(digest, modulusLength, expected.data());

  RsaKeyPair key;
  BigNum::FromBytesLE(key.modulus.number, modulus, modulusLength);
  BigNum::FromBytesLE(key.exponent.number, exponent, exponentLength);
  if (BigNum::IsZero(key.modulus.number)) return StrongCheck::kNotAuthentic;
  // The message must lie below the modulus, or no signature could give it;
  // a signature at or above the modulus is not one of its residues.
  BigNum message, signature;
  BigNum::FromBytesLE(message, expected.data(), modulusLength);
  BigNum::FromBytesLE(signature, block + 4, modulusLength);
  if (BigNum::Compare(message, key.modulus.number) >= 0) return StrongCheck::kNotAuthentic;
  if (BigNum::Compare(signature, key.modulus.number) >= 0) return StrongCheck::kNotAuthentic;

  // Works on a copy behind the 4-byte magic, since the operation replaces its input. The whole
  // message is compared, so filler and top byte have to match as well as the digest.
  std::vector<uint8_t> value(block + 4, block + 4 + modulusLength);
  RsaPublicOp(key, value.data(), modulusLength);
  return value == expected ? StrongCheck::kVerified : StrongCheck::kNotAuthentic;
}

// --- weak signature ---

bool ComputeWeakSignatureDigest(IOUnitHandle* unit, const ArchiveExtent& extent, const WeakSignatureFile& file,
                                Corvane::Md5Digest* digest) {
  if (!unit || !digest || extent.end < extent.start) return false;
  // The size is compared with the space left rather than added to the position, so a huge size
  // cannot overflow; the test before it keeps the subtraction from wrapping.
  if (file.dataPosition < extent.start || file.dataPosition > extent.end || file.size > extent.end - file.dataPosition)
    return false;
  const uint64_t fileEnd = file.dataPosition + file.size;
  Corvane::Md5Context md5;
  Corvane::Md5Init(&md5);
  std::vector<uint8_t> buffer(kStrongSignatureReadSize);
  auto sink = [&](const uint8_t* p, size_t n) { Corvane::Md5Update(&md5, p, n); };
  if (!HashRange(unit, buffer, extent.start, file.dataPosition, sink)) return false;
  // The signature cannot cover its own bytes, so zeros of the same length stand in for the file.
  // In an archive from 0 to 1000 with the file at 600 and 72 bytes long, the digest takes 0 to
  // 599, 72 zeros, then 672 to 999.
  std::fill(buffer.begin(), buffer.end(), 0);
  for (uint64_t left = file.size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    Corvane::Md5Update(&md5, buffer.data(), n);
    left -= n;
  }
  if (!HashRange(unit, buffer, fileEnd, extent.end, sink)) return false;
  Corvane::Md5Final(&md5, digest);
  return true;
}

uint32_t CheckWeakSignature(IOUnitHandle* unit, const ArchiveExtent& extent, const WeakSignatureFile& file,
                            const uint8_t* keyBlob, size_t keyBlobLength) {
  if (!unit || extent.end < extent.start) return kSignatureNotChecked;
  // The file must be stored whole, hold its header and lie inside the archive.
  if (file.dataPosition == kNoDataPosition || file.storedSize != file.size || file.size < kWeakSignatureHeaderSize ||
      file.dataPosition < extent.start || file.dataPosition > extent.end || file.size > extent.end - file.dataPosition)
    return kSignatureNotChecked;

  uint8_t header[kWeakSignatureHeaderSize];
  // Reading problems give "not checked" here and below; "invalid" is kept for a signature that was
  // compared or has the wrong length.
  if (!ReadExactly(unit, header, file.dataPosition, sizeof header)) return kSignatureNotChecked;
  if (LoadLE32(header) != 0) return kSignatureBadVersion;

  Platform::Crypto::RsaPublicKey key;
  if (!Platform::Crypto::RsaPublicKey::ImportPublicKeyBlob(keyBlob, keyBlobLength, &key)) return kSignatureNotChecked;
  // A signature of another length than the key's cannot be valid; it is not
  // read (its length comes from the archive).
  const uint64_t signatureLength = file.size - kWeakSignatureHeaderSize;
  if (signatureLength != key.ModulusBytes()) return kSignatureInvalid;

  std::vector<uint8_t> signature(static_cast<size_t>(signatureLength));
  if (!ReadExactly(unit, signature.data(), file.dataPosition + kWeakSignatureHeaderSize,
                   static_cast<uint32_t>(signatureLength)))
    return kSignatureNotChecked;
  Corvane::Md5Digest digest;
  if (!ComputeWeakSignatureDigest(unit, extent, file, &digest)) return kSignatureNotChecked;

  switch (Platform::Crypto::VerifyMd5Signature(key, digest.bytes, signature.data(), signature.size())) {
    case Platform::Crypto::VerifyOutcome::kValid:
      return kSignatureVerified;
    case Platform::Crypto::VerifyOutcome::kInvalid:
      return kSignatureInvalid;
    case Platform::Crypto::VerifyOutcome::kNotChecked:
      break;
  }
  return kSignatureNotChecked;
}

}  // namespace System_Tessel
