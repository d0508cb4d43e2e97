// The signature checks of the archive API. Each calls the library's internals.

#include "Signature/ArchiveSignature.h"
#include "Tessel/GrFile.h"

using namespace System_Tessel;

bool GrFileAuthenticateArchiveCrypto(uint32_t archive, uint32_t* outResult) {
  return AuthenticateWeak(archive, outResult);
}

bool GrFileAuthenticateArchiveEx(uint32_t archive, uint32_t* outResult, const uint8_t* modulus, uint32_t modulusLength,
                                 const uint8_t* exponent, uint32_t exponentLength, const char* text) {
  return AuthenticateStrong(archive, outResult, modulus, modulusLength, exponent, exponentLength, text);
}
