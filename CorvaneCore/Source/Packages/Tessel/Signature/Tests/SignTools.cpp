/*
 * Builds the signed archive images that the signature checks are run on. PEM keys are parsed once
 * into TestKey values, and MakeImage lays out random bytes. SignWeak then fills the reserved
 * signature file, and AppendStrong puts a block behind the archive. An image that gets both must
 * be signed weakly first, because the strong digest also covers the weak signature's bytes.
 * MemoryUnit finally presents the bytes as an IO unit.
 */
#include "SignTools.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "TestKeys.h"
#include "TestSupport/Signing/SignedArchives.h"

namespace SignatureTest {
namespace {

TestKey LoadKey(const char* pem) {
  BIO* bio = BIO_new_mem_buf(pem, -1);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!pkey) throw std::runtime_error("test key");
  const TestSupport::Signing::Key parts = TestSupport::Signing::KeyOf(pkey);
  TestKey key;
  key.pkey = parts.pkey;
  key.modulus = parts.modulus;
  key.exponent = parts.exponent;
  key.blob = parts.blob;
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(out, key.pkey);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text has to be copied before BIO_free.
  const long len = BIO_get_mem_data(out, &data);
  key.publicPem.assign(data, static_cast<size_t>(len));
  BIO_free(out);
  return key;
}

}  // namespace

const TestKey& WeakKey() {
  // Parsed on the first call and shared afterwards; if LoadKey throws, the next call tries again.
  static const TestKey key = LoadKey(SignatureTestKeys::kWeakPrivateKeyPem);
  return key;
}

const TestKey& StrongKey() {
  static const TestKey key = LoadKey(SignatureTestKeys::kStrongPrivateKeyPem);
  return key;
}

std::vector<uint8_t> SignMd5(const TestKey& key, const uint8_t digest[16]) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
  std::vector<uint8_t> sig(key.modulus.size());
  size_t len = sig.size();
  // Naming MD5 makes OpenSSL wrap the 16 bytes in a DigestInfo before padding; otherwise the bare
  // digest would be padded.
  const bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5()) > 0 &&
                  EVP_PKEY_sign(ctx, sig.data(), &len, digest, 16) > 0;
  EVP_PKEY_CTX_free(ctx);
  EXPECT_TRUE(ok);
  EXPECT_EQ(len, sig.size());
  // OpenSSL writes the most significant byte first, the archive stores the least significant
  // first.
  std::reverse(sig.begin(), sig.end());
  return sig;
}

std::vector<uint8_t> StrongBlock(const TestKey& key, const uint8_t digest[20]) {
  const size_t n = key.modulus.size();
  std::vector<uint8_t> message(n);
  EXPECT_TRUE(System_Tessel::BuildStrongSignatureMessage(digest, n, message.data()));
  BIGNUM* d = nullptr;
  BIGNUM* mod = nullptr;
  EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_RSA_D, &d);
  EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_RSA_N, &mod);
  BIGNUM* m = BN_lebin2bn(message.data(), static_cast<int>(n), nullptr);
  BIGNUM* s = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  // The message brings its own padding, so the signature is the bare RSA step s = m^d mod n.
  EXPECT_TRUE(BN_mod_exp(s, m, d, mod, ctx));
  std::vector<uint8_t> block(4 + n);
  const uint32_t magic = System_Tessel::kStrongSignatureMagic;
  for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(magic >> (8 * i));
  // Pads with zeros up to n bytes, so a small s still gives a full block: 4 + 256 = 260 bytes for
  // a 2048-bit key.
  BN_bn2lebinpad(s, block.data() + 4, static_cast<int>(n));
  BN_CTX_free(ctx);
  BN_free(s);
  BN_free(m);
  BN_free(mod);
  BN_clear_free(d);
  return block;
}

Image MakeImage(std::mt19937_64& rng, size_t prefix, size_t archiveSize, int64_t signatureAt) {
  Image image;
  image.bytes.resize(prefix + archiveSize);
  for (auto& b : image.bytes) b = static_cast<uint8_t>(rng());
  image.extent.start = prefix;
  image.extent.end = prefix + archiveSize;
  if (signatureAt >= 0) {
    // dataPosition counts from the start of the image, junk included, not from the archive.
    image.signature.dataPosition = prefix + static_cast<uint64_t>(signatureAt);
    image.signature.size = image.signature.storedSize = 8 + 64;
    std::memset(image.bytes.data() + image.signature.dataPosition, 0, 8 + 64);
  }
  return image;
}

std::vector<uint8_t> WeakStream(const Image& image) {
  std::vector<uint8_t> stream(image.bytes.begin() + static_cast<ptrdiff_t>(image.extent.start),
                              image.bytes.begin() + static_cast<ptrdiff_t>(image.extent.end));
  std::fill_n(stream.begin() + static_cast<ptrdiff_t>(image.signature.dataPosition - image.extent.start),
              image.signature.size, 0);
  return stream;
}

void SignWeak(Image& image, const TestKey& key, uint32_t version) {
  const std::vector<uint8_t> stream = WeakStream(image);
  Corvane::Md5Digest digest;
  Corvane::Md5Compute(&digest, stream.data(), stream.size());
  const std::vector<uint8_t> sig = SignMd5(key, digest.bytes);
  uint8_t* at = image.bytes.data() + image.signature.dataPosition;
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(version >> (8 * i));
  // Needs a 512-bit key, whose 64 signature bytes just fill the file. Bytes 4 to 7 are left as
  // they were.
  std::memcpy(at + 8, sig.data(), sig.size());
}

void AppendStrong(Image& image, const TestKey& key, const char* text) {
  Corvane::Sha1Context ctx;
  Corvane::Sha1Init(&ctx);
  Corvane::Sha1Update(&ctx, image.bytes.data() + image.extent.start, image.extent.end - image.extent.start);
  if (text) Corvane::Sha1Update(&ctx, text, std::strlen(text));
  uint8_t digest[20];
  Corvane::Sha1Final(&ctx, digest);
  const std::vector<uint8_t> block = StrongBlock(key, digest);
  // Drops whatever lies behind the archive, so signing again replaces the earlier block.
  image.bytes.resize(image.extent.end);
  image.bytes.insert(image.bytes.end(), block.begin(), block.end());
}

MemoryUnit::MemoryUnit(const std::vector<uint8_t>& bytes) {
  buffer_.Resize(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer_.Data(), bytes.data(), bytes.size());
  if (!System_Tessel::OpenMemoryIOUnit(&handle_, &buffer_)) throw std::runtime_error("memory unit");
}

// The handle is freed here in the body, before the member buffer_ it was opened on is destroyed.
MemoryUnit::~MemoryUnit() { System_Tessel::IOUnitHandle::Free(handle_); }

}  // namespace SignatureTest
