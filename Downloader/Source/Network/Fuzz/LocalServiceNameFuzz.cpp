// Instance names come from any host on the local network: every name must
// parse or be refused, and a name built from what parsed parses back to the
// same checksum and a start of the same peer text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Network/LocalPeers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  uint32_t checksum = 0;
  std::string peer;
  if (!ParseLocalServiceName(name.c_str(), &checksum, &peer)) return 0;
  if (peer.empty()) std::abort();
  const std::string rebuilt = BuildLocalServiceName(peer, checksum);
  if (rebuilt.size() > kMaxLocalServiceName) std::abort();
  uint32_t again = 0;
  std::string back;
  if (!ParseLocalServiceName(rebuilt.c_str(), &again, &back) || again != checksum) std::abort();
  if (peer.rfind(back, 0) != 0) std::abort();
  return 0;
}
