/*
 * Reads the kernel's IPv4 TCP table as text and turns it into rows with MIB state numbers.
 * ListTcpConnections takes the current path from a mutex-guarded setting, loads the file within a
 * size limit and hands the text to ParseTcpTable, which requires a heading and sends the further
 * lines through ParseRow and its LineReader. Parsing is strict: one bad line, unknown state or
 * surplus row refuses the whole table. Rows gather in a local vector and reach the caller's list
 * only after the last line has passed.
 */
#include "Win32/winutilities.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

constexpr const char* kDefaultTablePath = "/proc/net/tcp";
// The kernel writes about 150 bytes per row; anything far beyond a full
// table of long lines is not a table.
constexpr size_t kMaxTableBytes = 4u << 20;
// 1024 rows of this length come to 4194304 bytes, which is kMaxTableBytes.
constexpr size_t kMaxLineLength = 4096;

class TablePathSetting {
 public:
  void Set(const std::string& path) {
    std::lock_guard lock(lock_);
    path_ = path;
  }
  std::string Get() {
    std::lock_guard lock(lock_);
    // Returns a copy, so the caller opens and reads the file without holding the lock.
    return path_.empty() ? std::string(kDefaultTablePath) : path_;
  }

 private:
  std::mutex lock_;
  std::string path_;
};

TablePathSetting& TablePath() {
  static TablePathSetting setting;
  return setting;
}

// Kernel state codes (include/net/tcp_states.h) to the MIB numbering.
uint32_t MibState(uint32_t linuxState) {
  switch (linuxState) {
    case 0x01:
      return 5;  // ESTABLISHED
    case 0x02:
      return 3;  // SYN-SENT
    case 0x03:
      return 4;  // SYN-RECEIVED
    case 0x04:
      return 6;  // FIN-WAIT-1
    case 0x05:
      return 7;  // FIN-WAIT-2
    case 0x06:
      return 11;  // TIME-WAIT
    case 0x07:
      return 1;  // CLOSED
    case 0x08:
      return 8;  // CLOSE-WAIT
    case 0x09:
      return 10;  // LAST-ACK
    case 0x0A:
      return 2;  // LISTEN
    case 0x0B:
      return 9;  // CLOSING
    default:
      // Not a MIB state: ParseRow takes 0 as the sign of an unknown code and refuses the row.
      return 0;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A cursor over one line; pos_ never passes the line's end, so the subtraction in Hex cannot wrap.
// The readers return false on a mismatch, which lets ParseRow chain them with ||.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : line_(line) {}

  bool SkipBlanks(bool required) {
    size_t start = pos_;
    while (pos_ < line_.size() && (line_[pos_] == ' ' || line_[pos_] == '\t')) ++pos_;
    return !required || pos_ > start;
  }
  bool Expect(char c) {
    if (pos_ >= line_.size() || line_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Exactly digits hexadecimal digits.
  bool Hex(int digits, uint32_t* value) {
    if (line_.size() - pos_ < static_cast<size_t>(digits)) return false;
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      const int d = HexDigit(line_[pos_ + i]);
      if (d < 0) return false;
      // Each digit shifts the value by four bits: "1AE1" gives 0x1, 0x1A, 0x1AE and 0x1AE1 = 6881.
      // Eight digits fill the 32 bits exactly.
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    pos_ += digits;
    *value = v;
    return true;
  }
  // Takes ten digits at most and drops the value; an eleventh is left over and fails the caller's
  // Expect(':').
  bool Decimal() {
    size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] >= '0' && line_[pos_] <= '9' && pos_ - start < 10) ++pos_;
    return pos_ > start;
  }
  bool AtFieldEnd() const { return pos_ == line_.size() || line_[pos_] == ' ' || line_[pos_] == '\t'; }

 private:
  std::string_view line_;
  size_t pos_ = 0;
};

// "  sl  local_address rem_address   st ..." followed by one line per
// connection: "   0: 0100007F:1A0B 00000000:0000 0A ..." (the addresses as
// the kernel holds them, network order, printed as a native word; ports in
// host order).
bool ParseRow(std::string_view line, TcpConnectionRow* row) {
  LineReader r(line);
  uint32_t localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
  r.SkipBlanks(false);
  if (!r.Decimal() || !r.Expect(':') || !r.SkipBlanks(true)) return false;
  // Hex does not look beyond its own digits; the ':' or blank demanded next is what refuses a
  // longer field.
  if (!r.Hex(8, &localAddress) || !r.Expect(':') || !r.Hex(4, &localPort) || !r.SkipBlanks(true)) return false;
  if (!r.Hex(8, &remoteAddress) || !r.Expect(':') || !r.Hex(4, &remotePort) || !r.SkipBlanks(true)) return false;
  // The state must end the line or be followed by a blank, so "01A" fails. Columns after it are
  // not examined.
  if (!r.Hex(2, &state) || !r.AtFieldEnd()) return false;
  row->state = MibState(state);
  if (row->state == 0) return false;
  row->localAddress = localAddress;
  row->localPort = localPort;
  if (row->state == 2) {
    row->remoteAddress = 0;
    row->remotePort = 0;
  } else {
    row->remoteAddress = remoteAddress;
    row->remotePort = remotePort;
  }
  return true;
}

bool IsHeading(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  return line.substr(i, 3) == "sl " && line.find("local_address") != std::string_view::npos;
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buffer[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that arrived before any data is no failure, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // Checked before the append, so out never grows beyond the limit; exactly 4 MiB still passes.
    if (out->size() + static_cast<size_t>(n) > kMaxTableBytes) {
      ok = false;
      break;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool ParseTcpTable(std::string_view text, std::vector<TcpConnectionRow>& rows) {
  std::vector<TcpConnectionRow> parsed;
  bool headingSeen = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline is still parsed; pos then becomes size + 1 and ends the loop.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() > kMaxLineLength) return false;
    if (!headingSeen) {
      if (!IsHeading(line)) return false;
      headingSeen = true;
      continue;
    }
    if (line.empty()) {
      // Only the end of the text may hold an empty line.
      if (pos < text.size()) return false;
      continue;
    }
    // With 1024 rows stored and another line in hand, the table is refused without parsing that
    // line.
    if (parsed.size() == kMaxTcpConnectionRows) return false;
    TcpConnectionRow row;
    if (!ParseRow(line, &row)) return false;
    parsed.push_back(row);
  }
  if (!headingSeen) return false;
  rows.insert(rows.end(), parsed.begin(), parsed.end());
  return true;
}

bool ListTcpConnections(std::vector<TcpConnectionRow>& list) {
  std::string text;
  if (!ReadWholeFile(TablePath().Get(), &text)) return false;
  return ParseTcpTable(text, list);
}

void SetTcpTablePath(const std::string& path) { TablePath().Set(path); }

std::string GetTcpTablePath() { return TablePath().Get(); }
