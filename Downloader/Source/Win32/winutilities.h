#pragma once
// The machine's IPv4 TCP connection table, as the connection glue needs it to
// keep the number of half-open connects below what the system tolerates.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One connection of the table. States use the MIB numbering (1 CLOSED,
// 2 LISTEN, 3 SYN-SENT, 4 SYN-RECEIVED, 5 ESTABLISHED, 6 FIN-WAIT-1,
// 7 FIN-WAIT-2, 8 CLOSE-WAIT, 9 CLOSING, 10 LAST-ACK, 11 TIME-WAIT).
struct TcpConnectionRow {
  uint32_t state = 0;
  uint32_t localAddress = 0;   // network byte order
  uint32_t localPort = 0;      // host byte order
  uint32_t remoteAddress = 0;  // network byte order; 0 for a listener
  uint32_t remotePort = 0;     // host byte order; 0 for a listener
};

// Tables with more rows than this are refused.
constexpr size_t kMaxTcpConnectionRows = 1024;

// Appends one row per connection of the table to list; false, leaving the list
// as it was, when the table cannot be read, is malformed or holds more than
// 1024 rows.
bool ListTcpConnections(std::vector<TcpConnectionRow>& list);

// The file the table is read from: the network namespace's /proc/net/tcp
// unless a test points it at a fixture (an empty path restores the default).
void SetTcpTablePath(const std::string& path);
std::string GetTcpTablePath();

// The parser behind ListTcpConnections, over the text of a table in the
// kernel's format (a heading line, then one line per connection).
bool ParseTcpTable(std::string_view text, std::vector<TcpConnectionRow>& rows);
