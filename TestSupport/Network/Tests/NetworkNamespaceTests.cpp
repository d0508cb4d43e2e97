#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "TestSupport/Network/NetworkNamespace.h"

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return in;
}

// A listener on 127.0.0.1 (port 0: any); -1 on failure.
int Listen(uint16_t port, uint16_t* bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in = Loopback(port);
  socklen_t length = sizeof in;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *bound = ntohs(in.sin_port);
  return fd;
}

// 0 when a connect to the port succeeds, else its errno.
int ConnectError(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in to = Loopback(port);
  const int error = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// Inside, the machine's listener is out of reach and its port free, loopback
// works for the thread and the threads it starts; after, the machine's
// listener answers again.
TEST(OwnNetworkNamespace, SeparatesLoopbackUntilItEnds) {
  uint16_t port = 0;
  const int outside = Listen(0, &port);
  ASSERT_GE(outside, 0);
  ASSERT_EQ(ConnectError(port), 0);
  {
    TestSupport::OwnNetworkNamespace network;
    if (!network.Entered()) {
      ::close(outside);
      GTEST_SKIP() << "no network namespace can be made here: " << network.Why();
    }
    EXPECT_EQ(network.Why(), "");
    EXPECT_EQ(ConnectError(port), ECONNREFUSED);
    uint16_t again = 0;
    const int inside = Listen(port, &again);
    ASSERT_GE(inside, 0) << "the machine's port is taken inside";
    EXPECT_EQ(again, port);
    int fromThread = -1;
    std::thread([&] { fromThread = ConnectError(port); }).join();
    EXPECT_EQ(fromThread, 0);
    ::close(inside);
  }
  EXPECT_EQ(ConnectError(port), 0);
  ::close(outside);
}

}  // namespace
