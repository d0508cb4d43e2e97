#pragma once
// A network namespace of the test's own. The tests of a loaded suite run side
// by side, so the machine's TCP table holds every other test's connections
// (often more rows than a reader accepts) and their half-open clients; inside
// its own namespace a test sees only what it makes.

#include <string>

namespace TestSupport {

// Moves the calling thread into a new network namespace with loopback up and
// back into the one it was in at destruction. Threads and programs the thread
// starts meanwhile are inside it too; so is what the process reads from
// /proc/net when the calling thread is the main one. Needs the right to make
// network namespaces (root, or CAP_SYS_ADMIN); without it nothing changes and
// Entered() is false.
class OwnNetworkNamespace {
 public:
  OwnNetworkNamespace();
  ~OwnNetworkNamespace();
  OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
  OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;

  bool Entered() const { return entered_; }
  // Why no namespace was entered ("" when one was).
  const std::string& Why() const { return why_; }

 private:
  int previous_ = -1;  // the namespace to go back to
  bool entered_ = false;
  std::string why_;
};

}  // namespace TestSupport
