// The signature checks of the archive API. Each calls the library's internals.

#include "Signature/ArchiveSignature.h"
#include "Signature/SignatureKeys.h"
#include "Tessel/GrFile.h"

using namespace System_Tessel;

bool GrFileAuthenticateArchiveCrypto(uint32_t archive, uint32_t* outResult) {
  return AuthenticateWeak(archive, outResult);
}

bool GrFileAuthenticateArchiveEx(uint32_t archive, uint32_t* outResult, const uint8_t* modulus, uint32_t modulusLength,
                                 const uint8_t* exponent, uint32_t exponentLength, const char* text) {
  // The key comes with the call as two pointer and length pairs; nothing from
  // GrFileSetSignatureKeys is read at this level.
  return AuthenticateStrong(archive, outResult, modulus, modulusLength, exponent, exponentLength, text);
}

void GrFileSetSignatureKeys(const uint8_t* weakKeyBlob, uint32_t weakKeyLength, const uint8_t* strongModulus,
                            uint32_t modulusLength, const uint8_t* strongExponent, uint32_t exponentLength) {
  // Starts empty, so a part the caller leaves out is handed over as an empty vector. Passing only
  // the weak key therefore sends an empty modulus and exponent along with it.
  ArchiveSignatureKeys keys;
  // Needs both a pointer and a length; assign copies the bytes, so the caller's array may go away
  // after the call.
  if (weakKeyBlob && weakKeyLength) keys.weakKeyBlob.assign(weakKeyBlob, weakKeyBlob + weakKeyLength);
  if (strongModulus && modulusLength) keys.strongModulus.assign(strongModulus, strongModulus + modulusLength);
  if (strongExponent && exponentLength) keys.strongExponent.assign(strongExponent, strongExponent + exponentLength);
  SetArchiveSignatureKeys(keys);
}
