#pragma once
// RSA public keys in the legacy Windows public-key blob layout and the check
// of PKCS#1 v1.5 signatures over an MD5 digest, in the byte order that layout
// uses (least significant byte first). Backed by OpenSSL's libcrypto.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Platform::Crypto {

// Blob layout, little-endian: u8 type (6, public key), u8 version (2), u16 0,
// u32 algorithm (0x2400 signature key or 0xA400 exchange key), u32 "RSA1",
// u32 modulus bits, u32 public exponent, modulus bytes (bits / 8).
constexpr size_t kPublicKeyBlobHeaderSize = 20;
constexpr uint32_t kAlgorithmRsaSign = 0x2400;
constexpr uint32_t kAlgorithmRsaExchange = 0xA400;
// Smallest modulus that holds the MD5 digest info with PKCS#1 v1.5 padding.
constexpr uint32_t kMinimumModulusBits = 384;
constexpr uint32_t kMaximumModulusBits = 16384;

class RsaPublicKey {
 public:
  RsaPublicKey();
  ~RsaPublicKey();
  RsaPublicKey(RsaPublicKey&&) noexcept;
  RsaPublicKey& operator=(RsaPublicKey&&) noexcept;

  bool IsValid() const;
  size_t ModulusBytes() const;

  // False (the key left empty) for a blob of the wrong kind or length, a zero
  // or even modulus, a modulus whose top byte is zero, a size outside the
  // limits above, or an exponent below 3.
  static bool ImportPublicKeyBlob(const uint8_t* blob, size_t length, RsaPublicKey* out);

  struct State;
  const State* state() const { return state_.get(); }

 private:
  std::unique_ptr<State> state_;
};

enum class VerifyOutcome {
  kValid,
  kInvalid,     // the signature does not match the digest under the key
  kNotChecked,  // no key, or the library could not carry the check out
};

// `signature` is least significant byte first and must be exactly as long as
// the modulus.
VerifyOutcome VerifyMd5Signature(const RsaPublicKey& key, const uint8_t digest[16], const uint8_t* signature,
                                 size_t length);

}  // namespace Platform::Crypto
