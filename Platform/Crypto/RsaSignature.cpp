/*
 * Turns a public-key blob into an OpenSSL key and checks signatures with it. ImportPublicKeyBlob
 * validates the header and modulus before it hands anything to OpenSSL, then stores the finished
 * key in the State that RsaPublicKey owns. VerifyMd5Signature borrows that State, reverses the
 * signature's bytes and asks OpenSSL for the verdict, keeping a failed check apart from one that
 * could not be made.
 */
#include "Platform/Crypto/RsaSignature.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Platform::Crypto {

// Defined here so that the header needs no OpenSSL types. It owns key and must not be copied, or
// the key would be released twice; EVP_PKEY_free accepts null.
struct RsaPublicKey::State {
  EVP_PKEY* key = nullptr;
  size_t modulusBytes = 0;
  ~State() { EVP_PKEY_free(key); }
};

namespace {

// Builds the value byte by byte, so neither host byte order nor alignment matters. The casts come
// before the shifts to keep the top byte out of an int's sign bit.
uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

constexpr uint32_t kRsa1Magic = 0x31415352;  // "RSA1"

}  // namespace

// The special members are defaulted here because unique_ptr needs the complete State to delete it.
RsaPublicKey::RsaPublicKey() = default;
RsaPublicKey::~RsaPublicKey() = default;
RsaPublicKey::RsaPublicKey(RsaPublicKey&&) noexcept = default;
RsaPublicKey& RsaPublicKey::operator=(RsaPublicKey&&) noexcept = default;

bool RsaPublicKey::IsValid() const { return state_ && state_->key; }
size_t RsaPublicKey::ModulusBytes() const { return state_ ? state_->modulusBytes : 0; }

bool RsaPublicKey::ImportPublicKeyBlob(const uint8_t* blob, size_t length, RsaPublicKey* out) {
  if (!out) return false;
  // Cleared before the blob is looked at, so a failed import never leaves an older key usable.
  out->state_.reset();
  if (!blob || length < kPublicKeyBlobHeaderSize) return false;
  const uint32_t algorithm = ReadU32(blob + 4);
  if (blob[0] != 6 || blob[1] != 2 || blob[2] != 0 || blob[3] != 0) return false;
  if (algorithm != kAlgorithmRsaSign && algorithm != kAlgorithmRsaExchange) return false;
  if (ReadU32(blob + 8) != kRsa1Magic) return false;
  const uint32_t bits = ReadU32(blob + 12);
  const uint32_t exponent = ReadU32(blob + 16);
  // These limits also make the division exact and let the size fit the int cast below. For 512
  // bits the modulus is 64 bytes and the blob must be exactly 84.
  if (bits < kMinimumModulusBits || bits > kMaximumModulusBits || bits % 8 != 0) return false;
  const size_t modulusBytes = bits / 8;
  if (length != kPublicKeyBlobHeaderSize + modulusBytes) return false;
  const uint8_t* modulus = blob + kPublicKeyBlobHeaderSize;
  // A modulus shorter than its stated size or even cannot be an RSA modulus.
  if (modulus[modulusBytes - 1] == 0 || (modulus[0] & 1) == 0 || exponent < 3) return false;

  BIGNUM* n = BN_lebin2bn(modulus, static_cast<int>(modulusBytes), nullptr);
  BIGNUM* e = BN_new();
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  // The chain stops at the first failure. The pointers set along the way start as null, so the
  // cleanup below works from any stopping point.
  bool ok = n && e && build && BN_set_word(e, exponent) && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) &&
            (params = OSSL_PARAM_BLD_to_param(build)) != nullptr &&
            (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) > 0 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  // The builder refers to n and e until the parameters are made, so the numbers are released after
  // it. The finished key does not depend on any of these objects.
  OSSL_PARAM_BLD_free(build);
  BN_free(e);
  BN_free(n);
  if (!ok) {
    EVP_PKEY_free(key);
    return false;
  }
  out->state_ = std::make_unique<State>();
  out->state_->key = key;
  out->state_->modulusBytes = modulusBytes;
  return true;
}

VerifyOutcome VerifyMd5Signature(const RsaPublicKey& key, const uint8_t digest[16], const uint8_t* signature,
                                 size_t length) {
  const RsaPublicKey::State* state = key.state();
  if (!state || !state->key || !digest) return VerifyOutcome::kNotChecked;
  // A wrong length is a verdict on the signature, whereas a missing key or digest above means that
  // no check took place.
  if (!signature || length != state->modulusBytes) return VerifyOutcome::kInvalid;
  // The blob layout keeps numbers least significant byte first; PKCS#1 wants
  // them the other way round.
  std::vector<uint8_t> bigEndian(signature, signature + length);
  std::reverse(bigEndian.begin(), bigEndian.end());

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(state->key, nullptr);
  if (!ctx) return VerifyOutcome::kNotChecked;
  // Stays in force if any setup step fails, so a library failure is not reported as a bad
  // signature.
  VerifyOutcome outcome = VerifyOutcome::kNotChecked;
  if (EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5()) > 0) {
    // The digest goes in as it is, without further hashing; 16 bytes is the size of an MD5 digest.
    const int r = EVP_PKEY_verify(ctx, bigEndian.data(), bigEndian.size(), digest, 16);
    // 0 is a mismatch; a negative value is a malformed signature (no better).
    outcome = r == 1 ? VerifyOutcome::kValid : VerifyOutcome::kInvalid;
  }
  EVP_PKEY_CTX_free(ctx);
  return outcome;
}

}  // namespace Platform::Crypto
