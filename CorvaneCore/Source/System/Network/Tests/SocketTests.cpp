/*
 * Runs Socket and Net against the real loopback interface, with a listener in the same process as
 * the clients. Two error words carry the reason for a failure: one behind Socket::GetLastError and
 * one behind Net::GetError. Because later calls may change them, each test reads them straight
 * after the call it checks, and clears or plants a value first where a stale one could mislead.
 * Handles pass through holders that go back to kInvalidSocket on close or failure. The lookup
 * tests swap in their own resolver, which has to be removed again before the variables it captures
 * go out of scope.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Corvane/Sys/Socket.h"
#include "TestSupport/RefusingPort.h"

using namespace Corvane;
using Clock = std::chrono::steady_clock;

namespace {

// A loopback listener on a free port.
struct Listener {
  SocketHandle socket = kInvalidSocket;
  uint16_t port = 0;
  Listener() {
    // Port 0 lets the kernel pick a free port, so the number has to be read back afterwards.
    // EXPECT is used since ASSERT contains a return that a constructor can't hold.
    EXPECT_TRUE(Socket::Listen(0, &socket, true, 4, -1, -1, INADDR_LOOPBACK));
    port = Socket::GetLocalPort(socket);
  }
  ~Listener() { Socket::Close(&socket, false); }
};

// Port and address go in as network byte order. The family is left alone because Connect is
// expected to fill in AF_INET itself.
SocketAddress Loopback(uint16_t port) {
  SocketAddress a;
  a.port = htons(port);
  a.address = htonl(INADDR_LOOPBACK);
  return a;
}

// If getsockopt fails, v stays 0, which matches none of the sizes expected below except in the
// inequality check.
int BufferSize(SocketHandle s, int option) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(s, SOL_SOCKET, option, &v, &len);
  return v;
}

}  // namespace

// The same code 10035 means different things by operation: 9001 for receive and send, 9000 for
// connect, and unchanged for an operation the table doesn't know, such as 7003. Zero and other
// codes pass through as they are.
TEST(Socket, TranslateErrorTable) {
  struct Case {
    int32_t error, operation, wanted;
  } cases[] = {
      {10035, kSocketOpReceive, 9001},  {10035, kSocketOpSend, 9001},
      {10035, kSocketOpConnect, 9000},  {10035, 7003, 10035},
      {0, kSocketOpConnect, 0},         {0, 7003, 0},
      {10061, kSocketOpConnect, 10061},
  };
  for (const Case& c : cases) EXPECT_EQ(Socket::TranslateError(c.error, c.operation), c.wanted) << c.error;

  // EAGAIN and EINPROGRESS fold into the one code 10035, which is why the operation is needed
  // later to tell try-again from in-progress.
  struct Mapping {
    int error;
    int32_t wanted;
  } mappings[] = {{EAGAIN, 10035},
                  {EINPROGRESS, 10035},
                  {ECONNREFUSED, 10061},
                  {ECONNRESET, 10054},
                  {ETIMEDOUT, 10060},
                  {EADDRINUSE, 10048},
                  {ENOTCONN, 10057},
                  {EBADF, 10038},
                  {EINVAL, 10022},
                  {EPIPE, 10058},
                  {0, 0}};
  for (const Mapping& m : mappings) EXPECT_EQ(Socket::ErrorFromErrno(m.error), m.wanted) << m.error;

  Socket::SetLastError(10035);
  EXPECT_EQ(Socket::TranslateLastError(kSocketOpReceive), 9001);
  Socket::SetLastError(0);
  EXPECT_EQ(Socket::TranslateLastError(kSocketOpReceive), 0);
}

TEST(Socket, CloseOnEmptyHolderAndKeepsLastError) {
  SocketHandle none = kInvalidSocket;
  Socket::SetLastError(10054);
  EXPECT_TRUE(Socket::Close(&none, false));
  EXPECT_EQ(none, kInvalidSocket);

  SocketHandle s = kInvalidSocket;
  ASSERT_TRUE(Socket::Create(&s, -1, -1));
  ASSERT_NE(s, kInvalidSocket);
  // Planted just before the close, so that a close which overwrote the caller's last error would
  // show up below.
  Socket::SetLastError(10060);
  EXPECT_TRUE(Socket::Close(&s, true));
  EXPECT_EQ(s, kInvalidSocket);
  EXPECT_EQ(Socket::GetLastError(), 10060);
}

TEST(Socket, BufferSizes) {
  // A size of -1 is expected not to end up at the 16384 default, while 0 asks for that default and
  // a positive value is passed on as given.
  SocketHandle plain = kInvalidSocket, sized = kInvalidSocket, big = kInvalidSocket;
  ASSERT_TRUE(Socket::Create(&plain, -1, -1));
  ASSERT_TRUE(Socket::Create(&sized, 0, 0));
  ASSERT_TRUE(Socket::Create(&big, 65536, 32768));
  // The kernel reports twice the size it was given; a socket whose size
  // already reads 16384 is left alone.
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    const int size = BufferSize(sized, option);
    EXPECT_TRUE(size == 16384 || size == 2 * 16384) << size;
  }
  // Linux doubles the request for its own bookkeeping, so 65536 reads back as 131072. This holds
  // only while the system's limits for socket buffers don't cap the request.
  EXPECT_EQ(BufferSize(big, SO_RCVBUF), 2 * 65536);
  EXPECT_EQ(BufferSize(big, SO_SNDBUF), 2 * 32768);
  EXPECT_NE(BufferSize(plain, SO_RCVBUF), 2 * 16384);
  Socket::Close(&plain, false);
  Socket::Close(&sized, false);
  Socket::Close(&big, false);
}

TEST(Socket, ConnectAcceptExchangeAndClose) {
  Listener l;
  SocketAddress address = Loopback(l.port);
  SocketHandle client = kInvalidSocket;
  // The last argument selects a non-blocking connect. False may then simply mean that the connect
  // is still under way, so the holder, not the result, tells whether there is a socket.
  const bool at_once = Socket::Connect(&address, &client, -1, -1, false);
  ASSERT_NE(client, kInvalidSocket);
  EXPECT_EQ(address.family, AF_INET);
  if (!at_once) {
    EXPECT_EQ(Socket::TranslateLastError(kSocketOpConnect), kSocketInProgress);
  }

  // kInvalidSocket ends the list, and a ready handle is expected to remain in it after the call.
  // The timeout is in microseconds, so this waits at most five seconds.
  SocketHandle readList[2] = {l.socket, kInvalidSocket};
  ASSERT_TRUE(Socket::Select(readList, nullptr, 5000000));
  EXPECT_EQ(readList[0], l.socket);
  EXPECT_EQ(readList[1], kInvalidSocket);
  SocketHandle server = kInvalidSocket;
  SocketAddress peer;
  ASSERT_TRUE(Socket::Accept(l.socket, &server, &peer));
  EXPECT_EQ(ntohl(peer.address), INADDR_LOOPBACK);

  // Poll: the connected client is writable, not yet readable.
  uint32_t flags[1] = {};
  int count = 1;
  ASSERT_TRUE(Socket::Poll(&client, &count, flags, 1000000));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(flags[0], kPollWritable);
  // The status is 1 for a connected socket; the refused connect in the next test gives -1.
  EXPECT_EQ(Socket::PollFlagsToStatus(client, flags[0]), 1);
  EXPECT_EQ(Socket::GetPendingError(client), 0);

  ASSERT_EQ(Socket::Send(client, "ping", 4), 4);
  // Eight zeroed bytes leave a terminator after the four received ones, which the string
  // comparison relies on.
  char buffer[8] = {};
  // Waiting until the data has arrived keeps the blocking receive below from hanging the test if
  // the send went astray.
  SocketHandle ready[2] = {server, kInvalidSocket};
  ASSERT_TRUE(Socket::Select(ready, nullptr, 5000000));
  ASSERT_TRUE(Socket::SetBlocking(server));
  EXPECT_EQ(Socket::Receive(server, buffer, 4), 4);
  EXPECT_STREQ(buffer, "ping");

  // Nothing to read on a non-blocking socket: would-block, translated.
  ASSERT_TRUE(Socket::SetNonBlocking(server));
  EXPECT_EQ(Socket::Receive(server, buffer, 4), -1);
  EXPECT_EQ(Socket::TranslateLastError(kSocketOpReceive), kSocketTryAgain);

  // An abortive close resets the peer; a send there must not raise SIGPIPE.
  EXPECT_TRUE(Socket::Close(&client, true));
  EXPECT_EQ(client, kInvalidSocket);
  // Gives the reset time to reach the server's end before the sends begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int64_t r = 0;
  // A send may still succeed if the reset hasn't been noticed yet, so up to five are tried and the
  // loop stops at the first -1.
  for (int i = 0; i < 5 && r >= 0; ++i) r = Socket::Send(server, "x", 1);
  EXPECT_EQ(r, -1);
  const int32_t error = Socket::GetLastError();
  // Which of the two appears depends on whether the send meets the reset itself or an already
  // broken connection (ECONNRESET or EPIPE).
  EXPECT_TRUE(error == kWsaConnectionReset || error == kWsaShutdown) << error;
  Socket::Close(&server, false);
}

TEST(Socket, ConnectToClosedLoopbackPort) {
  TestSupport::RefusingPort refusing;
  const uint16_t port = refusing.Port();
  ASSERT_NE(port, 0);
  // Non-blocking: refused at once, or in progress and then failed.
  SocketAddress address = Loopback(port);
  SocketHandle s = kInvalidSocket;
  Net::SetError(0);
  EXPECT_FALSE(Socket::Connect(&address, &s, -1, -1, false));
  // An immediate refusal leaves the holder empty and sets the Net error. Otherwise the handle is
  // live and the failure is only learned by polling.
  if (s == kInvalidSocket) {
    EXPECT_EQ(Net::GetError(), kNetErrorConnect);
  } else {
    uint32_t flags[1] = {};
    int count = 1;
    ASSERT_TRUE(Socket::Poll(&s, &count, flags, 5000000));
    EXPECT_EQ(Socket::PollFlagsToStatus(s, flags[0]), -1);
    // The poll flags say only that the connect failed; the reason has to be fetched from the
    // socket.
    EXPECT_EQ(Socket::GetPendingError(s), kWsaConnectionRefused);
    Socket::Close(&s, false);
  }
  // Blocking: false, 8009, holder -1.
  Net::SetError(0);
  EXPECT_FALSE(Socket::Connect(&address, &s, -1, -1, true));
  EXPECT_EQ(s, kInvalidSocket);
  EXPECT_EQ(Net::GetError(), kNetErrorConnect);
  EXPECT_EQ(Socket::GetLastError(), kWsaConnectionRefused);
}

TEST(Socket, ListenFailureClosesAndSetsCode) {
  Listener l;
  // A junk value instead of kInvalidSocket proves that Listen itself resets the holder when it
  // fails.
  SocketHandle s = 12345;
  EXPECT_FALSE(Socket::Listen(l.port, &s, false, 1, -1, -1, INADDR_LOOPBACK));
  EXPECT_EQ(s, kInvalidSocket);
  // The Net error names the step that failed, the bind, while the socket error on the next line
  // gives the reason, an address in use.
  EXPECT_EQ(Net::GetError(), kNetErrorBind);
  EXPECT_EQ(Socket::GetLastError(), kWsaAddressInUse);
}

TEST(Socket, WaitingOnNothingSleeps) {
  auto start = Clock::now();
  // 500000 microseconds are 500 ms; the bound of 450 leaves slack for coarse timers. The point is
  // that callers who use Select as a delay don't end up spinning.
  EXPECT_FALSE(Socket::Select(nullptr, nullptr, 500000));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(450));
  // A list that starts with its end marker counts as empty and must sleep just as a null list
  // does.
  SocketHandle empty[1] = {kInvalidSocket};
  start = Clock::now();
  EXPECT_FALSE(Socket::Select(empty, empty, 100000));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));
  int count = 0;
  uint32_t flags[1];
  EXPECT_FALSE(Socket::Poll(empty, &count, flags, 1000));
}

TEST(Socket, PollSeesManySocketsWithoutSetLimit) {
  // Descriptors above FD_SETSIZE still work: poll has no fd_set.
  std::vector<int> filler;
  // dup hands out the lowest free descriptor, so once the loop has run in full, the sockets opened
  // below get numbers above 1024, the usual FD_SETSIZE.
  for (int i = 0; i < 1100; ++i) {
    const int fd = dup(0);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  Listener l;
  SocketAddress address = Loopback(l.port);
  SocketHandle client = kInvalidSocket;
  Socket::Connect(&address, &client, -1, -1, false);
  ASSERT_NE(client, kInvalidSocket);
  // A pending connect reports its completion as writability, so the client goes into the write
  // list.
  SocketHandle writeList[2] = {client, kInvalidSocket};
  EXPECT_TRUE(Socket::Select(nullptr, writeList, 5000000));
  EXPECT_EQ(writeList[0], client);
  Socket::Close(&client, false);
  for (int fd : filler) close(fd);
}

TEST(NetThreads, ErrorWordsArePerThread) {
  // Both words start at zero on this thread, so anything else found after the join must have
  // leaked from the other one.
  Net::SetError(0);
  Socket::SetLastError(0);
  TestSupport::RefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  std::thread other([&refusing] {
    SocketAddress address = Loopback(refusing.Port());
    SocketHandle s = kInvalidSocket;
    EXPECT_FALSE(Socket::Connect(&address, &s, -1, -1, true));
    // Checked inside the thread to prove that the failure did set a word there; without it the
    // zeros below would prove nothing.
    EXPECT_EQ(Net::GetError(), kNetErrorConnect);
  });
  other.join();
  EXPECT_EQ(Net::GetError(), 0);
  EXPECT_EQ(Socket::GetLastError(), 0);
}

TEST(Net, HostLookup) {
  SocketAddress records[4];
  // Goes in as the room in records and comes back as the number of addresses found.
  int count = 4;
  ASSERT_TRUE(Net::GetHostAddresses("127.0.0.1", records, &count));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ntohl(records[0].address), INADDR_LOOPBACK);
  EXPECT_EQ(records[0].family, 0);
  EXPECT_EQ(records[0].port, 0);

  SocketAddress one;
  one.family = 2;
  one.port = 77;
  ASSERT_TRUE(Net::GetHostAddress("127.0.0.1", &one));
  EXPECT_EQ(ntohl(one.address), INADDR_LOOPBACK);
  EXPECT_EQ(one.port, 77);  // only the address is written
}

// A name is reserved when its last label is "invalid", in either case and with or without a
// closing dot. "invalid.example" isn't, because its last label is "example", and neither is
// "notinvalid", which only ends in the same letters.
TEST(Net, ReservedInvalidNamesNeverResolve) {
  const struct {
    const char* name;
    bool reserved;
  } cases[] = {
      {"invalid", true},  {"INVALID", true},     {"nowhere.invalid", true},  {"us.report.Invalid.", true},
      {"invalid.", true}, {"notinvalid", false}, {"invalid.example", false}, {"x.invalid.example", false},
      {"", false},        {".", false},          {"localhost", false},       {"127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Net::IsReservedInvalidName(c.name), c.reserved) << c.name;
    // Names that aren't reserved are not looked up, so the test doesn't depend on a name server.
    if (!c.reserved) continue;
    SocketAddress address;
    EXPECT_FALSE(Net::GetHostAddress(c.name, &address)) << c.name;
  }
}

TEST(Net, ResolverOrderSortAndShuffle) {
  std::string asked;
  const std::vector<uint32_t> answer = {inet_addr("10.0.0.9"), inet_addr("10.0.0.1"), inet_addr("192.168.1.1"),
                                        inet_addr("10.0.0.5"), inet_addr("9.9.9.9")};
  // Stands in for the system lookup and captures locals by reference, so it must not stay
  // installed after this test returns.
  Net::SetResolver([&](const std::string& name, std::vector<uint32_t>& out) {
    asked = name;
    out = answer;
    return true;
  });
  // Null means this computer's own name.
  SocketAddress records[8];
  int count = 8;
  ASSERT_TRUE(Net::GetHostAddresses(nullptr, records, &count));
  char own[256] = {};
  // The last byte is held back and stays zero, since gethostname need not terminate a name it cuts
  // short.
  gethostname(own, sizeof own - 1);
  EXPECT_EQ(asked, own);
  EXPECT_EQ(count, 5);
  std::vector<uint32_t> got, wanted = answer;
  for (int i = 0; i < count; ++i) got.push_back(records[i].address);
  // The records come back shuffled, so both sides are sorted and only the set of addresses is
  // compared.
  std::sort(got.begin(), got.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(got, wanted);

  // The in count limits the copy, in the resolver's order.
  count = 2;
  ASSERT_TRUE(Net::GetHostAddresses("x", records, &count));
  EXPECT_EQ(count, 2);
  std::vector<uint32_t> firstTwo = {records[0].address, records[1].address};
  std::sort(firstTwo.begin(), firstTwo.end());
  std::vector<uint32_t> wantedTwo = {answer[0], answer[1]};
  std::sort(wantedTwo.begin(), wantedTwo.end());
  EXPECT_EQ(firstTwo, wantedTwo);

  Net::SetResolver([](const std::string&, std::vector<uint32_t>&) { return false; });
  count = 8;
  EXPECT_FALSE(Net::GetHostAddresses("nothing", records, &count));
  Net::SetResolver(nullptr);
}

TEST(Net, ShuffleIsTheLibraryGeneratorsPermutation) {
  // Sorted first: 9.9.9.9 < 10.0.0.1 < 10.0.0.5 < 10.0.0.9; then for seed
  // 1 the generator (x = x * 214013 + 2531011, high 15 bits) after five
  // discarded draws picks the swaps.
  auto run = [](uint32_t seed) {
    SocketAddress r[4];
    const char* text[] = {"10.0.0.9", "10.0.0.1", "9.9.9.9", "10.0.0.5"};
    for (int i = 0; i < 4; ++i) r[i].address = inet_addr(text[i]);
    Net::SortAndShuffle(r, 4, seed);
    std::vector<uint32_t> out;
    // Host order makes the numeric order agree with the dotted one, and matches the values in the
    // model.
    for (auto& a : r) out.push_back(ntohl(a.address));
    return out;
  };
  // Independent model of the same steps.
  auto model = [](uint32_t seed) {
    std::vector<uint32_t> v = {ntohl(inet_addr("9.9.9.9")), ntohl(inet_addr("10.0.0.1")), ntohl(inet_addr("10.0.0.5")),
                               ntohl(inet_addr("10.0.0.9"))};
    uint64_t x = seed;
    auto next = [&] {
      // The remainder keeps the state to 32 bits, as an unsigned 32-bit overflow would.
      x = (x * 214013 + 2531011) % 4294967296ull;
      return static_cast<uint32_t>((x / 65536) % 32768);
    };
    for (int i = 0; i < 5; ++i) next();
    // Each position swaps with one picked from itself and those after it. For seed 1 the three
    // draws after the discarded ones are 15724, 11478 and 29358; modulo 4, 3 and 2 they all give
    // 0, so the sorted order stays as it is.
    for (size_t i = 0; i + 1 < v.size(); ++i) std::swap(v[i], v[i + next() % (v.size() - i)]);
    return v;
  };
  bool differs = false;
  for (uint32_t seed : {0u, 1u, 12345u, 0xFFFFFFFFu, 777u}) {
    EXPECT_EQ(run(seed), model(seed)) << seed;
    // Seed 0 can't differ from itself, so one of the others must, or the seed would have no
    // effect.
    differs |= run(seed) != run(0);
  }
  EXPECT_TRUE(differs);
  // One record stays as it is.
  SocketAddress single[1];
  single[0].address = 42;
  Net::SortAndShuffle(single, 1, 99);
  EXPECT_EQ(single[0].address, 42u);
}
