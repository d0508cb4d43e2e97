// The TCP table parser over arbitrary text: it must never read past its input
// and must leave the list as it was whenever it answers false.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "Win32/winutilities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<TcpConnectionRow> rows(1);
  const bool ok = ParseTcpTable(text, rows);
  if (!ok && rows.size() != 1) std::abort();
  if (ok && rows.size() - 1 > kMaxTcpConnectionRows) std::abort();
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].state < 1 || rows[i].state > 11) std::abort();
    if (rows[i].localPort > 0xFFFF || rows[i].remotePort > 0xFFFF) std::abort();
    if (rows[i].state == 2 && (rows[i].remoteAddress != 0 || rows[i].remotePort != 0)) std::abort();
  }
  return 0;
}
