#pragma once
// A loopback port that refuses connections for as long as the object lives.
//
// Taking a free port and closing it again does not make a refusing port:
// tests running beside this one may listen on it before the connect, and a
// connect may even pick it as its own source port and meet itself. A socket
// bound to the port but not listening holds it: connects to it are refused,
// and no other socket (outgoing ones included) gets that port meanwhile.

#include <cstdint>
#include <string>

namespace TestSupport {

class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // The port on 127.0.0.1 (host order); 0 when none could be bound, which
  // the test should assert on.
  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by path.
  std::string Url(const std::string& path = "/") const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace TestSupport
