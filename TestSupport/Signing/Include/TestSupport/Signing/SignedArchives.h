#pragma once
// Archives signed by the test with OpenSSL: key pairs made for the run (a
// 512-bit weak key, a 2048-bit strong key), the weak "(signature)" file
// (MD5 of the archive with the file's bytes as zeros, PKCS#1 v1.5) and the
// strong block behind the archive ("NGIS", then the SHA-1 of the archive and
// a text raised to the private exponent), both least significant byte
// first as the archive library reads them.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Corvane/Sys/Md5.h"
#include "Corvane/Sys/Sha1.h"
#include "Tessel/GrFile.h"
#include "TestSupport/Tqx/TqxBuilder.h"

namespace TestSupport::Signing {

struct Key {
  EVP_PKEY* pkey = nullptr;
  std::vector<uint8_t> modulus;   // least significant byte first
  std::vector<uint8_t> exponent;  // 4 bytes, least significant first
  std::vector<uint8_t> blob;      // the public-key blob of the weak key setting
};

// The key's public parts as the archive library reads them, from an RSA
// key pair (which the Key then holds).
inline Key KeyOf(EVP_PKEY* pkey) {
  Key key;
  key.pkey = pkey;
  if (!key.pkey) throw std::runtime_error("RSA key");
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  key.modulus.resize(BN_num_bytes(n));
  BN_bn2lebinpad(n, key.modulus.data(), static_cast<int>(key.modulus.size()));
  key.exponent.resize(4);
  BN_bn2lebinpad(e, key.exponent.data(), 4);
  const uint32_t keyBits = static_cast<uint32_t>(key.modulus.size() * 8);
  // PUBLICKEYSTRUC (type 6, version 2, RSA signature algorithm 0x2400) and
  // RSAPUBKEY ("RSA1", bits, exponent), then the modulus.
  const uint8_t header[20] = {6,
                              2,
                              0,
                              0,
                              0x00,
                              0x24,
                              0,
                              0,
                              'R',
                              'S',
                              'A',
                              '1',
                              static_cast<uint8_t>(keyBits),
                              static_cast<uint8_t>(keyBits >> 8),
                              0,
                              0,
                              key.exponent[0],
                              key.exponent[1],
                              key.exponent[2],
                              key.exponent[3]};
  key.blob.assign(header, header + sizeof header);
  key.blob.insert(key.blob.end(), key.modulus.begin(), key.modulus.end());
  BN_free(n);
  BN_free(e);
  return key;
}

inline Key MakeKey(unsigned bits) { return KeyOf(EVP_RSA_gen(bits)); }

inline const Key& WeakKey() {
  static const Key key = MakeKey(512);
  return key;
}
inline const Key& StrongKey() {
  static const Key key = MakeKey(2048);
  return key;
}
// Another strong key: what an archive signed by someone else looks like.
inline const Key& OtherStrongKey() {
  static const Key key = MakeKey(2048);
  return key;
}

// The test keys as the archive library's key setting, for the scope.
class ScopedKeySetting {
 public:
  ScopedKeySetting() {
    const Key& weak = WeakKey();
    const Key& strong = StrongKey();
    GrFileSetSignatureKeys(weak.blob.data(), static_cast<uint32_t>(weak.blob.size()), strong.modulus.data(),
                           static_cast<uint32_t>(strong.modulus.size()), strong.exponent.data(),
                           static_cast<uint32_t>(strong.exponent.size()));
  }
  ~ScopedKeySetting() { GrFileSetSignatureKeys(nullptr, 0, nullptr, 0, nullptr, 0); }
  ScopedKeySetting(const ScopedKeySetting&) = delete;
  ScopedKeySetting& operator=(const ScopedKeySetting&) = delete;
};

inline std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// The `signature` attribute's value for a strong key and text.
inline std::string SignatureValue(const Key& key, const std::string& text) {
  return Hex(key.modulus) + "/" + Hex(key.exponent) + "/" + text;
}

constexpr size_t kWeakSignatureSize = 72;  // version, unused word, 64 signature bytes

// An archive of the files with a "(signature)" file signed by the weak key.
inline std::string BuildWeakSigned(std::vector<TestSupport::Tqx::BuildFile> files) {
  const std::string marker(kWeakSignatureSize, '\x5A');
  files.push_back({"(signature)", marker});
  std::string archive = TestSupport::Tqx::BuildArchive(files);
  const size_t at = archive.find(marker);
  if (at == std::string::npos || archive.find(marker, at + 1) != std::string::npos)
    throw std::runtime_error("signature file not found once");
  std::string covered = archive;
  std::fill_n(covered.begin() + static_cast<ptrdiff_t>(at), kWeakSignatureSize, '\0');
  Corvane::Md5Digest digest;
  Corvane::Md5Compute(&digest, covered.data(), covered.size());

  const Key& key = WeakKey();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
  std::vector<uint8_t> sig(key.modulus.size());
  size_t length = sig.size();
  const bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5()) > 0 &&
                  EVP_PKEY_sign(ctx, sig.data(), &length, digest.bytes, 16) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok || length != sig.size()) throw std::runtime_error("weak signing");
  std::reverse(sig.begin(), sig.end());
  std::memset(archive.data() + at, 0, 8);
  std::memcpy(archive.data() + at + 8, sig.data(), sig.size());
  return archive;
}

// The archive followed by its strong block for the key and text.
inline std::string AppendStrong(const std::string& archive, const Key& key, const std::string& text) {
  Corvane::Sha1Context sha;
  Corvane::Sha1Init(&sha);
  Corvane::Sha1Update(&sha, archive.data(), archive.size());
  Corvane::Sha1Update(&sha, text.data(), text.size());
  uint8_t digest[20];
  Corvane::Sha1Final(&sha, digest);
  // The message: the digest at the least significant end, 0xBB filler, 0x0B on top.
  const size_t n = key.modulus.size();
  std::vector<uint8_t> message(n, 0xBB);
  std::memcpy(message.data(), digest, sizeof digest);
  message[n - 1] = 0x0B;

  BIGNUM* d = nullptr;
  BIGNUM* modulus = nullptr;
  EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_RSA_D, &d);
  EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_RSA_N, &modulus);
  BIGNUM* m = BN_lebin2bn(message.data(), static_cast<int>(n), nullptr);
  BIGNUM* s = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  const bool ok = BN_mod_exp(s, m, d, modulus, ctx) == 1;
  std::string block(4 + n, '\0');
  const uint32_t magic = 0x5349474E;  // "NGIS"
  for (int i = 0; i < 4; ++i) block[i] = static_cast<char>(magic >> (8 * i));
  BN_bn2lebinpad(s, reinterpret_cast<uint8_t*>(block.data() + 4), static_cast<int>(n));
  BN_CTX_free(ctx);
  BN_free(s);
  BN_free(m);
  BN_free(modulus);
  BN_clear_free(d);
  if (!ok) throw std::runtime_error("strong signing");
  return archive + block;
}

}  // namespace TestSupport::Signing
