/*
 * Holds a loopback TCP port by binding a socket without ever listening on it, so connections to
 * the port are refused for as long as the object keeps it bound.
 */
#include "TestSupport/RefusingPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TestSupport {

RefusingPort::RefusingPort() {
  // No SO_REUSEADDR: with it another reusing socket could bind the port too.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The zeroed port asks the kernel for a free one; getsockname then reports its choice.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof in;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(in.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RefusingPort::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace TestSupport
