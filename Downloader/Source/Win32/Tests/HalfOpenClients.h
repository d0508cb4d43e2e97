#pragma once
// Real half-open connections for tests: a listener on 127.0.0.1 with a backlog
// of 0 that never accepts, its one queue place taken by a first connection, so
// that Linux drops the SYNs of every further client and they stay in SYN-SENT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

class HalfOpenClients {
 public:
  HalfOpenClients() = default;
  HalfOpenClients(const HalfOpenClients&) = delete;
  HalfOpenClients& operator=(const HalfOpenClients&) = delete;
  ~HalfOpenClients() {
    CloseClients();
    CloseFd(filler_);
    CloseFd(listener_);
  }

  // The listener and its filler connection.
  bool Open() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    sockaddr_in in = Loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(listener_, 0) != 0)
      return false;
    socklen_t length = sizeof in;
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&in), &length) != 0) return false;
    port_ = ntohs(in.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = Loopback(port_);
    return filler_ >= 0 && ::connect(filler_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }

  // Starts count more connects whose SYNs the listener drops.
  bool AddClients(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return false;
      sockaddr_in to = Loopback(port_);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      clients_.push_back(fd);
    }
    return true;
  }

  void CloseOne() {
    if (clients_.empty()) return;
    CloseFd(clients_.back());
    clients_.pop_back();
  }

  void CloseClients() {
    for (int& fd : clients_) CloseFd(fd);
    clients_.clear();
  }

  uint16_t Port() const { return port_; }
  size_t ClientCount() const { return clients_.size(); }
  // Local ports (host order) of the half-open clients.
  std::vector<uint16_t> ClientPorts() const {
    std::vector<uint16_t> ports;
    for (int fd : clients_) {
      sockaddr_in in{};
      socklen_t length = sizeof in;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) == 0) ports.push_back(ntohs(in.sin_port));
    }
    return ports;
  }

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return in;
  }

 private:
  static void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
  std::vector<int> clients_;
};
