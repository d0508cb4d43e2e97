/*
 * Runs ListTcpConnections against table files written for the purpose and against the kernel's own
 * table. The fixture tests build their text from kHeading and Row; ScopedTable writes it to a
 * temporary file and points the process-wide table path at it until the scope ends. The refusal
 * tests start with a list that already holds a row and check that its size stays the same. The
 * live test opens real sockets, in a forked child with its own network namespace where one can be
 * made and otherwise in the test process, and gets its result as text, empty for success.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/TempDir.h"
#include "Win32/Tests/HalfOpenClients.h"
#include "Win32/winutilities.h"

namespace {

const char* const kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One row as the kernel writes it.
std::string Row(int index, const char* local, const char* remote, const char* state) {
  char line[256];
  // The index serves as slot number and, plus 1000, as inode. The parser stops after the state, so
  // the columns behind it only make the line realistic.
  std::snprintf(line, sizeof line,
                "%4d: %s %s %s 00000000:00000000 00:00000000 00000000     0        0 %d 1 0000000000000000 100 0 0 "
                "10 0\n",
                index, local, remote, state, 1000 + index);
  return line;
}

// Points the table at a fixture for the test's scope.
class ScopedTable {
 public:
  explicit ScopedTable(const std::string& contents) {
    path_ = dir_.WriteFile("tcp", contents);
    SetTcpTablePath(path_);
  }
  // Goes back to the default path, not to the one set before, so these scopes must not be nested.
  ~ScopedTable() { SetTcpTablePath(""); }
  const std::string& Path() const { return path_; }

 private:
  TestSupport::TempDir dir_;
  std::string path_;
};

struct StateCase {
  const char* linuxState;
  uint32_t mibState;
};

TEST(TcpConnectionTable, EveryKernelStateMapsToItsMibNumber) {
  const StateCase cases[] = {{"01", 5}, {"02", 3}, {"03", 4},  {"04", 6}, {"05", 7}, {"06", 11},
                             {"07", 1}, {"08", 8}, {"09", 10}, {"0A", 2}, {"0B", 9}};
  std::string table = kHeading;
  int i = 0;
  for (const StateCase& c : cases) table += Row(i++, "0100007F:1AE1", "0200000A:0050", c.linuxState);
  ScopedTable fixture(table);

  std::vector<TcpConnectionRow> rows;
  ASSERT_TRUE(ListTcpConnections(rows));
  // Has to stop the test on a wrong count, because the loop indexes cases by row.
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(cases[k].linuxState);
    EXPECT_EQ(rows[k].state, cases[k].mibState);
    // Addresses stay in network order: the word's bytes are 127.0.0.1.
    EXPECT_EQ(rows[k].localAddress, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(rows[k].localPort, 0x1AE1u);  // ports are host order in the file
    if (cases[k].mibState == 2) {
      EXPECT_EQ(rows[k].remoteAddress, 0u);
      EXPECT_EQ(rows[k].remotePort, 0u);
    } else {
      EXPECT_EQ(rows[k].remoteAddress, inet_addr("10.0.0.2"));
      EXPECT_EQ(rows[k].remotePort, 80u);
    }
  }
}

TEST(TcpConnectionTable, AppendsToTheCallersList) {
  ScopedTable fixture(std::string(kHeading) + Row(0, "00000000:1AE1", "00000000:0000", "0A"));
  // Two rows are already there, so the new one must land at index 2.
  std::vector<TcpConnectionRow> rows(2);
  ASSERT_TRUE(ListTcpConnections(rows));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].state, 2u);
  EXPECT_EQ(rows[2].localPort, 6881u);
}

TEST(TcpConnectionTable, ListsExactly1024RowsAndRefuses1025) {
  std::string table = kHeading;
  for (int i = 0; i < 1024; ++i) table += Row(i, "0100007F:1AE1", "0100007F:C350", "01");
  {
    ScopedTable fixture(table);
    std::vector<TcpConnectionRow> rows;
    ASSERT_TRUE(ListTcpConnections(rows));
    EXPECT_EQ(rows.size(), 1024u);
  }
  // One row over the limit refuses the whole table instead of cutting it to 1024.
  table += Row(1024, "0100007F:1AE1", "0100007F:C351", "01");
  ScopedTable fixture(table);
  std::vector<TcpConnectionRow> rows(1);
  EXPECT_FALSE(ListTcpConnections(rows));
  EXPECT_EQ(rows.size(), 1u);
}

struct MalformedCase {
  const char* name;
  std::string text;
};

TEST(TcpConnectionTable, MalformedTablesAreRefusedAndLeaveTheList) {
  // Stands alone for the missing heading, and ahead of a bad line to show that rows parsed before
  // the fault do not reach the list.
  const std::string good = Row(0, "0100007F:1AE1", "0100007F:C350", "01");
  // Hex fields have fixed widths, so seven address digits are refused just as three state digits
  // are. The 5000 blanks exceed the line limit of 4096.
  const MalformedCase cases[] = {
      {"no heading", good},
      {"empty file", ""},
      {"short address", std::string(kHeading) + "   0: 0100007:1AE1 0100007F:C350 01 0\n"},
      {"no port", std::string(kHeading) + "   0: 0100007F 0100007F:C350 01 0\n"},
      {"bad hex digit", std::string(kHeading) + "   0: 0100007G:1AE1 0100007F:C350 01 0\n"},
      {"unknown state", std::string(kHeading) + "   0: 0100007F:1AE1 0100007F:C350 0C 0\n"},
      {"state with three digits", std::string(kHeading) + "   0: 0100007F:1AE1 0100007F:C350 01A 0\n"},
      {"missing state", std::string(kHeading) + "   0: 0100007F:1AE1 0100007F:C350\n"},
      {"no slot number", std::string(kHeading) + "  : 0100007F:1AE1 0100007F:C350 01 0\n"},
      {"a good row then a cut one", std::string(kHeading) + good + "   1: 0100007F:1A\n"},
      {"an empty line between rows", std::string(kHeading) + good + "\n" + good},
      {"a line of 5000 bytes", std::string(kHeading) + good + std::string(5000, ' ') + "\n"},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTable fixture(c.text);
    std::vector<TcpConnectionRow> rows(1);
    EXPECT_FALSE(ListTcpConnections(rows));
    EXPECT_EQ(rows.size(), 1u);
  }
}

TEST(TcpConnectionTable, AHeadingWithoutRowsIsAnEmptyTable) {
  // Only the heading is required: zero rows succeed, whereas the empty file above is refused.
  ScopedTable fixture(kHeading);
  std::vector<TcpConnectionRow> rows;
  EXPECT_TRUE(ListTcpConnections(rows));
  EXPECT_TRUE(rows.empty());
}

TEST(TcpConnectionTable, AnUnreadableTableIsRefused) {
  TestSupport::TempDir dir;
  SetTcpTablePath(dir.Join("missing"));
  std::vector<TcpConnectionRow> rows(1);
  EXPECT_FALSE(ListTcpConnections(rows));
  EXPECT_EQ(rows.size(), 1u);
  // Linux lets a folder be opened read-only, so here the failure comes from read and not from
  // open.
  SetTcpTablePath(dir.Path());  // a folder
  EXPECT_FALSE(ListTcpConnections(rows));
  SetTcpTablePath("");
  EXPECT_EQ(GetTcpTablePath(), "/proc/net/tcp");
}

// The listener and three half-open clients in the live table; what was not
// found, empty when all were.
std::string FindListenerAndHalfOpenClients() {
  // The empty path selects /proc/net/tcp, which shows the network namespace of the process that
  // reads it.
  SetTcpTablePath("");
  HalfOpenClients clients;
  if (!clients.Open() || !clients.AddClients(3)) return "the clients did not start";
  const std::vector<uint16_t> ports = clients.ClientPorts();
  if (ports.size() != 3u) return "the clients have no ports";
  bool listenerSeen = false;
  int halfOpenSeen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<TcpConnectionRow> rows;
    if (!ListTcpConnections(rows)) return "the live table was not read";
    // Counted afresh on each pass, so one client seen in three passes cannot stand for three
    // clients.
    listenerSeen = false;
    halfOpenSeen = 0;
    for (const TcpConnectionRow& row : rows) {
      // The kernel's end of the filler connection has the listener's port as its local port too,
      // so the port alone would not pick out the listener.
      if (row.localPort == clients.Port() && row.state == 2) {
        listenerSeen = row.localAddress == htonl(INADDR_LOOPBACK) && row.remoteAddress == 0 && row.remotePort == 0;
      }
      for (uint16_t port : ports) {
        if (row.localPort == port && row.state == 3 && row.remotePort == clients.Port() &&
            row.remoteAddress == htonl(INADDR_LOOPBACK))
          ++halfOpenSeen;
      }
    }
    if (listenerSeen && halfOpenSeen == 3) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::string(listenerSeen ? "" : "no listener; ") + std::to_string(halfOpenSeen) + " of 3 half-open clients";
}

// Runs `find` in a child with a network namespace of its own (loopback up),
// so the table holds this test's sockets only: a machine whose other programs
// hold more connections than the table's row limit cannot fail it. False
// when no namespace could be made.
bool InOwnNetworkNamespace(std::string (*find)(), std::string* result) {
  int report[2];
  if (::pipe(report) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    // Exit code 3 tells the parent that no usable namespace could be made. _exit skips the exit
    // handlers and stream buffers that the child inherited from the test process.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(3);
    // Opened after unshare, so that the ioctls act on the new namespace's loopback, which starts
    // out down.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &lo) != 0) ::_exit(3);
    // Added to the flags just read, because SIOCSIFFLAGS replaces the whole set.
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) ::_exit(3);
    ::close(s);
    const std::string found = find();
    const bool written = ::write(report[1], found.data(), found.size()) == static_cast<ssize_t>(found.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(report[1]);
  // The parent's own write end is closed by now, so read returns 0 once the child has exited.
  // Reading before waitpid also means the child cannot block on a full pipe while the parent
  // waits.
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  // A failed fork gets here too: with no writer left, the loop above ended at once. Returning
  // false leaves *result untouched.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
  if (WEXITSTATUS(status) == 3) return false;
  *result = WEXITSTATUS(status) == 0 ? text : "the child failed";
  return true;
}

TEST(TcpConnectionTable, LiveListenerAndHalfOpenClients) {
  std::string missing;
  if (!InOwnNetworkNamespace(&FindListenerAndHalfOpenClients, &missing)) {
    missing = FindListenerAndHalfOpenClients();  // no namespace here: the machine's own table
  }
  EXPECT_EQ(missing, "");
}

}  // namespace
