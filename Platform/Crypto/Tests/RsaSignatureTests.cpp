// The RSA-MD5 signature check against signatures OpenSSL makes itself.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <vector>

#include "Platform/Crypto/RsaSignature.h"

namespace Platform::Crypto {
namespace {

// A fresh 512-bit key pair with its public half as a blob, so each test can sign with OpenSSL and
// verify through the code under test. It owns key and frees it in the destructor.
struct Generated {
  EVP_PKEY* key = EVP_RSA_gen(512);
  std::vector<uint8_t> blob;
  Generated() {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    // Little-endian fields: 0x00, 0x24 is algorithm 0x2400, 0x00, 0x02 is 512 bits, and 0x01,
    // 0x00, 0x01 is exponent 65537, which EVP_RSA_gen uses.
    blob = {6, 2, 0, 0, 0x00, 0x24, 0, 0, 'R', 'S', 'A', '1', 0x00, 0x02, 0, 0, 0x01, 0x00, 0x01, 0x00};
    std::vector<uint8_t> modulus(64);
    // Padding to 64 bytes keeps the blob at the 84 bytes that its header promises.
    BN_bn2lebinpad(n, modulus.data(), 64);
    blob.insert(blob.end(), modulus.begin(), modulus.end());
    BN_free(n);
  }
  ~Generated() { EVP_PKEY_free(key); }
  // Signs the given 16 bytes as a finished MD5 digest, matching how VerifyMd5Signature passes them
  // on.
  std::vector<uint8_t> Sign(const uint8_t digest[16]) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::vector<uint8_t> sig(64);
    size_t len = sig.size();
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5());
    EXPECT_EQ(EVP_PKEY_sign(ctx, sig.data(), &len, digest, 16), 1);
    EVP_PKEY_CTX_free(ctx);
    std::reverse(sig.begin(), sig.end());  // the blob layout's byte order
    return sig;
  }
};

TEST(RsaSignature, VerifiesWhatOpenSslSigned) {
  Generated g;
  RsaPublicKey key;
  ASSERT_TRUE(RsaPublicKey::ImportPublicKeyBlob(g.blob.data(), g.blob.size(), &key));
  EXPECT_EQ(key.ModulusBytes(), 64u);
  uint8_t digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<uint8_t> sig = g.Sign(digest);
  EXPECT_EQ(VerifyMd5Signature(key, digest, sig.data(), sig.size()), VerifyOutcome::kValid);
  // One flipped bit must break the match. It is flipped back below, so the next failure comes from
  // the short length alone.
  digest[0] ^= 1;
  EXPECT_EQ(VerifyMd5Signature(key, digest, sig.data(), sig.size()), VerifyOutcome::kInvalid);
  digest[0] ^= 1;
  EXPECT_EQ(VerifyMd5Signature(key, digest, sig.data(), sig.size() - 1), VerifyOutcome::kInvalid);
  std::reverse(sig.begin(), sig.end());
  EXPECT_EQ(VerifyMd5Signature(key, digest, sig.data(), sig.size()), VerifyOutcome::kInvalid)
      << "most significant byte first is not the blob's order";
  // A signature read as a number must be smaller than the modulus, and 64 bytes of 0xFF cannot be.
  std::vector<uint8_t> ones(64, 0xFF);  // above the modulus
  EXPECT_EQ(VerifyMd5Signature(key, digest, ones.data(), ones.size()), VerifyOutcome::kInvalid);
}

TEST(RsaSignature, NoKeyIsNoCheck) {
  RsaPublicKey empty;
  const uint8_t digest[16] = {};
  const uint8_t sig[64] = {};
  EXPECT_FALSE(empty.IsValid());
  EXPECT_EQ(VerifyMd5Signature(empty, digest, sig, sizeof sig), VerifyOutcome::kNotChecked);
  Generated g;
  RsaPublicKey key;
  // A good import comes first, so the key found empty at the end proves that the failed import
  // cleared it.
  ASSERT_TRUE(RsaPublicKey::ImportPublicKeyBlob(g.blob.data(), g.blob.size(), &key));
  std::vector<uint8_t> small = g.blob;
  // 0x40 + 0x01 * 256 = 320, below the minimum of 384.
  small[12] = 0x40;  // 320 bits: too small for the digest info
  small[13] = 0x01;
  // Cut to 40 modulus bytes so that the length agrees with 320 bits and the size limit is what
  // rejects the blob.
  small.resize(20 + 40);
  EXPECT_FALSE(RsaPublicKey::ImportPublicKeyBlob(small.data(), small.size(), &key));
  EXPECT_FALSE(key.IsValid()) << "a failed import leaves the key empty";
}

}  // namespace
}  // namespace Platform::Crypto
