// Local discovery through the platform's real DNS-SD library and a real
// avahi-daemon, both confined to what the test owns: a network namespace
// with multicast on its loopback, a D-Bus bus of its own for the daemon, and
// a private /run for the daemon's pid file. Skipped, with the reason, where
// any of that cannot be had.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DownloaderLog.h"
#include "Network/DnsSd.h"
#include "Network/LocalPeers.h"
#include "TestSupport/LineProgram.h"
#include "TestSupport/Network/NetworkNamespace.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tools.h"
#include "Tests/LogFixture.h"

namespace {

// Reads the program's output until a line contains part, or gives up after 60 seconds. An empty
// read is not taken as the end, so the loop tries again. The lines read are gathered in seen,
// which lets the caller show them when it skips.
bool WaitForLine(TestSupport::LineProgram& program, const std::string& part, std::string* seen) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    const std::string line = program.ReadLine(60);
    if (line.empty()) continue;
    *seen += line + "\n";
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// One engine object with its queue and log. The discovery is declared last, so it is built after
// the queue and log it is given pointers to, and destroyed before them.
struct Peer {
  std::string peerId;
  PeerQueue queue;
  LogTarget log;
  LocalPeerDiscovery local;
  explicit Peer(std::string id, bool logged) : peerId(std::move(id)), local(logged ? &log : nullptr) {
    if (logged) log.Open(nullptr, "avahi-peer.log");
  }
};

// The discovery of three engine objects on the real library: two of one
// download, one of another. Answers what each found.
std::string RunDiscovery() {
  // Declared before the peers, so the log folder outlasts them.
  ScopedLogFolder logs;
  DownloaderLog::Instance().SetEnabled(true);
  DownloaderLog::Instance().SetLevel(2);
  Peer a("-CV0100-avahiA000000", true), b("-CV0100-avahiB000000", false), other("-CV0100-avahiC000000", false);
  // Outcomes are gathered into a string instead of being asserted here, because this runs in a
  // forked child whose test failures would not reach the parent.
  int registered = 0;
  // a and b share download 4242 and other has 4243. The three ports differ, so the port in a's
  // queue tells which peer was found.
  registered += a.local.RegisterLocalService(4242, a.peerId, 16881, &a.queue, nullptr) ? 1 : 0;
  registered += b.local.RegisterLocalService(4242, b.peerId, 16882, &b.queue, nullptr) ? 1 : 0;
  registered += other.local.RegisterLocalService(4243, other.peerId, 16883, &other.queue, nullptr) ? 1 : 0;
  for (Peer* p : {&a, &b, &other}) p->local.Browse();
  // Flushes first, so that lines still buffered are in the file when it is read. Only a writes
  // this log, so a match shows that a has seen a service of another download.
  auto notMatched = [&] {
    Corvane::Log::Flush(0);
    for (const std::string& line : logs.Lines("Logs/avahi-peer.log"))
      if (line.find("not matched with my torrent") != std::string::npos) return true;
    return false;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waiting for the mismatch line as well gives the negative results their meaning: without it, a
  // might not know other simply because its service had not arrived yet. On a timeout the loop
  // just ends, and the report shows what is missing.
  while (std::chrono::steady_clock::now() < end &&
         !(a.local.IsPeerByDNSSD(b.peerId) && b.local.IsPeerByDNSSD(a.peerId) && notMatched())) {
    for (Peer* p : {&a, &b, &other}) p->local.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::deque<QueuedPeer> queued = a.queue.Snapshot();
  std::string result = "registered " + std::to_string(registered);
  result += "; a knows b " + std::to_string(a.local.IsPeerByDNSSD(b.peerId));
  result += "; b knows a " + std::to_string(b.local.IsPeerByDNSSD(a.peerId));
  result += "; not matched " + std::to_string(notMatched());
  result += "; a queue " + std::to_string(queued.size());
  // The port is added only when the queue has an entry, so a failed discovery gives a differing
  // string and not a read from an empty queue.
  if (!queued.empty()) result += " port " + std::to_string(queued.front().port);
  result += "; a knows itself " + std::to_string(a.local.IsPeerByDNSSD(a.peerId));
  result += "; a knows the other download " + std::to_string(a.local.IsPeerByDNSSD(other.peerId));
  result += "; other queue " + std::to_string(other.queue.Size());
  // All three are shut down while their queues and the log still exist.
  for (Peer* p : {&a, &b, &other}) p->local.Shutdown();
  return result;
}

TEST(AvahiDiscovery, TwoInstancesOfOneDownloadFindEachOther) {
  for (const char* tool : {"avahi-daemon", "dbus-daemon", "unshare", "ip"})
    if (!TestSupport::HasTool(tool)) GTEST_SKIP() << tool << " is not installed (avahi-daemon, dbus, util-linux)";
  DnsSdBackend table;
  void* handle = nullptr;
  if (!LoadDnsSdLibrary(kDnsSdLibraryName, &table, &handle)) GTEST_SKIP() << kDnsSdLibraryName << " is missing";
  // The library was loaded only to learn whether it is present.
  dlclose(handle);
  TestSupport::OwnNetworkNamespace space;
  if (!space.Entered()) GTEST_SKIP() << "no network namespace: " << space.Why();
  // Multicast DNS needs an interface that carries multicast and a route for its group, and
  // loopback has neither by default.
  ASSERT_EQ(std::system("ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"), 0);

  TestSupport::TempDir dir;
  const std::string bus = dir.Join("bus");
  // The policy lets any user own any name, so the daemon can claim its bus name without an
  // installed policy file.
  dir.WriteFile("bus.conf",
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>system</type>"
                "<listen>unix:path=" +
                    bus +
                    "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow "
                    "own=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/><allow receive_sender=\"*\"/>"
                    "</policy></busconfig>\n");
  dir.WriteFile("avahi.conf",
                "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\nratelimit-burst=1000\n"
                "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n");
  TestSupport::LineProgram dbus;
  ASSERT_TRUE(dbus.Start({"dbus-daemon", "--nofork", "--print-address", "--config-file=" + dir.Join("bus.conf")}));
  // The bus prints its address when it is ready, so this line must arrive before the daemon is
  // started against it.
  ASSERT_NE(dbus.ReadLine(60), "");
  const std::string address = "unix:path=" + bus;
  // Set before the fork, so that the child inherits it and its DNS-SD library reaches the private
  // bus, not the machine's.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  setenv("AVAHI_COMPAT_NOWARN", "1", 1);
  TestSupport::LineProgram avahi;
  // A /run of its own: the daemon's pid file never meets another daemon's.
  ASSERT_TRUE(avahi.Start({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                           "mkdir -p /run/avahi-daemon && mount -t tmpfs none /run/avahi-daemon && "
                           "DBUS_SYSTEM_BUS_ADDRESS='" +
                               address + "' exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " +
                               dir.Join("avahi.conf") + " 2>&1"}));
  std::string seen;
  if (!WaitForLine(avahi, "Server startup complete", &seen)) GTEST_SKIP() << "avahi-daemon did not start:\n" << seen;

  // The library keeps its bus connection and its own allocations to the
  // end of the process: the discovery runs in a child that ends without the
  // exit checks, and reports what it saw.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    const std::string result = RunDiscovery();
    [[maybe_unused]] ssize_t n = write(report[1], result.data(), result.size());
    // Ends the child at once, so it neither runs exit handlers nor returns into the test runner as
    // a second copy of it.
    _exit(0);
  }
  // The parent's copy of the write end has to go, or the read loop below would never see the end
  // of the data.
  close(report[1]);
  std::string result;
  char chunk[512];
  // Reading to the end before waitpid means that the child cannot be stuck on a full pipe while
  // the parent waits for it.
  for (ssize_t n; (n = read(report[0], chunk, sizeof(chunk))) > 0;) result.append(chunk, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Tells a child that crashed from one that ran through and reported a wrong result.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The one entry in a's queue carries b's port 16882, so neither a itself nor the other download
  // was queued.
  EXPECT_EQ(result,
            "registered 3; a knows b 1; b knows a 1; not matched 1; a queue 1 port 16882; a knows itself 0; "
            "a knows the other download 0; other queue 0");
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
