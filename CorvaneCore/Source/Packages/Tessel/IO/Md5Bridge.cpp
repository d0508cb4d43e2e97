/*
 * Leaves the state and input untouched and fills the digest with zeroes.
 */
#include "Tessel/IO/Md5Bridge.h"

namespace System_Tessel {

void Md5Init(Md5State&) {}
void Md5Update(Md5State&, const uint8_t*, uint32_t) {}
void Md5Final(Md5State&, uint8_t digest[16]) {
  for (int i = 0; i < 16; ++i) digest[i] = 0;
}

}  // namespace System_Tessel
