#pragma once
// The public keys that archive signatures are checked against. They are a
// setting whose default is the key built into the library; the settings store
// of the installer sets them through SetArchiveSignatureKeys, and everything
// else reads them through GetArchiveSignatureKeys.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace System_Tessel {

struct ArchiveSignatureKeys {
  // The weak signature's key: an 84-byte public-key blob (512-bit RSA
  // signature key, Platform/Crypto/RsaSignature.h describes the layout).
  std::vector<uint8_t> weakKeyBlob;
  // The strong signature's key: modulus (256 bytes) and exponent (4 bytes),
  // both least significant byte first.
  std::vector<uint8_t> strongModulus;
  std::vector<uint8_t> strongExponent;
};

// The setting's value: each key as set, else the built-in one.
ArchiveSignatureKeys GetArchiveSignatureKeys();
// An empty member restores that key's built-in default.
void SetArchiveSignatureKeys(const ArchiveSignatureKeys& keys);
ArchiveSignatureKeys BuiltInArchiveSignatureKeys();

}  // namespace System_Tessel
