#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "TestSupport/RefusingPort.h"

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return in;
}

// errno of a connect to the port (0: connected).
int ConnectError(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = Loopback(port);
  // errno is read before close, which could overwrite it.
  const int error = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// errno of a reusing listener's bind to the port (0: bound).
int BindError(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With this option, connections lingering in TIME_WAIT don't block the bind, so EADDRINUSE
  // points to a socket that still holds the port.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at = Loopback(port);
  const int error = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

TEST(RefusingPort, RefusesAndHoldsThePort) {
  TestSupport::RefusingPort refusing;
  const uint16_t port = refusing.Port();
  // A bind to port 0 takes any free port, so the probes below would say nothing about a held one.
  ASSERT_NE(port, 0);
  EXPECT_EQ(refusing.Url("/x"), "http://127.0.0.1:" + std::to_string(port) + "/x");
  for (int i = 0; i < 50; ++i) ASSERT_EQ(ConnectError(port), ECONNREFUSED) << i;
  EXPECT_EQ(BindError(port), EADDRINUSE);  // nobody can start listening there
}

}  // namespace
