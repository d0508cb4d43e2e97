#pragma once
// Test-side signing with OpenSSL (the signer is independent of the checks it
// feeds) and small archive images: junk before the archive, the archive's
// bytes with an optional "(signature)" file, the strong block behind it.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "IO/IOLayers.h"
#include "Signature/ArchiveSignature.h"
#include "Tessel/IO/IOUnit.h"

namespace SignatureTest {

struct TestKey {
  EVP_PKEY* pkey = nullptr;
  std::vector<uint8_t> modulus;   // least significant byte first
  std::vector<uint8_t> exponent;  // least significant byte first, 4 bytes
  std::vector<uint8_t> blob;      // public-key blob
  std::string publicPem;
};
const TestKey& WeakKey();    // 512 bits
const TestKey& StrongKey();  // 2048 bits

// PKCS#1 v1.5 over an MD5 digest, least significant byte first.
std::vector<uint8_t> SignMd5(const TestKey& key, const uint8_t digest[16]);
// The "NGIS" block for a SHA-1 digest.
std::vector<uint8_t> StrongBlock(const TestKey& key, const uint8_t digest[20]);

struct Image {
  std::vector<uint8_t> bytes;
  System_Tessel::ArchiveExtent extent;
  System_Tessel::WeakSignatureFile signature;  // size 0: none
};

// `prefix` junk bytes, then `archiveSize` random archive bytes; with
// signatureAt >= 0 a "(signature)" file of 8 + 64 bytes at that offset in the
// archive (zeros until signed).
Image MakeImage(std::mt19937_64& rng, size_t prefix, size_t archiveSize, int64_t signatureAt);
// The bytes the weak signature covers: the archive with the file zeroed.
std::vector<uint8_t> WeakStream(const Image& image);
void SignWeak(Image& image, const TestKey& key, uint32_t version = 0);
// Appends the strong block at the archive's end (the image must end there).
void AppendStrong(Image& image, const TestKey& key, const char* text);

// A memory unit over a copy of the bytes.
class MemoryUnit {
 public:
  explicit MemoryUnit(const std::vector<uint8_t>& bytes);
  ~MemoryUnit();
  System_Tessel::IOUnitHandle* get() const { return handle_; }

 private:
  System_Tessel::MemoryBuffer buffer_;
  System_Tessel::IOUnitHandle* handle_ = nullptr;
};

}  // namespace SignatureTest
