#include "TestSupport/Network/NetworkNamespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace TestSupport {
namespace {

std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A new namespace starts with loopback down.
bool LoopbackUp(std::string* why) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *why = Failed("socket");
    return false;
  }
  ifreq lo{};
  std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  bool up = ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
  if (up) {
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    up = ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
  }
  if (!up) *why = Failed("bringing loopback up");
  ::close(s);
  return up;
}

}  // namespace

OwnNetworkNamespace::OwnNetworkNamespace() {
  previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous_ < 0) {
    why_ = Failed("opening /proc/thread-self/ns/net");
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    why_ = Failed("unshare(CLONE_NEWNET)");
    ::close(previous_);
    previous_ = -1;
    return;
  }
  if (!LoopbackUp(&why_)) {
    // Loopback-only tests cannot run in a namespace without it: go back.
    if (::setns(previous_, CLONE_NEWNET) != 0) std::abort();
    ::close(previous_);
    previous_ = -1;
    return;
  }
  entered_ = true;
}

OwnNetworkNamespace::~OwnNetworkNamespace() {
  if (previous_ < 0) return;
  // A thread left in a namespace nobody else uses would cut every later test
  // of the process off the machine's loopback.
  if (::setns(previous_, CLONE_NEWNET) != 0) std::abort();
  ::close(previous_);
}

}  // namespace TestSupport
