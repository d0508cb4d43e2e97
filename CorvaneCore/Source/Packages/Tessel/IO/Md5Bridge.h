#pragma once
// MD5 as the checksum layer uses it.

#include <cstdint>

namespace System_Tessel {

struct Md5State {
  uint8_t opaque[96] = {};
};
void Md5Init(Md5State& s);
void Md5Update(Md5State& s, const uint8_t* data, uint32_t length);
void Md5Final(Md5State& s, uint8_t digest[16]);

}  // namespace System_Tessel
