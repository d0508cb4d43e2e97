/*
 * Tests what the downloader asks of the machine: network interfaces, user and computer names, free
 * disk space, the read-only flag and locks shared between processes. The interface tests install a
 * fixed list through ScopedInterfaces, so their results do not depend on the host. The tests that
 * touch files or locks work under a ScopedDataRoot, where a path such as C:\ro.txt stands for a
 * host file in that root. The lock tests fork real child processes to see a lock from outside.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Corvane/Sys/File.h"
#include "MachineFacts.h"
#include "Platform/Config.h"
#include "TestSupport/TempDir.h"

namespace {

class FixedInterfaces final : public NetworkInterfaceSource {
 public:
  explicit FixedInterfaces(std::vector<NetworkInterface> list) : list_(std::move(list)) {}
  std::vector<NetworkInterface> List() override { return list_; }

 private:
  std::vector<NetworkInterface> list_;
};

// Installs the list for its scope. The destructor takes the source out before source_ is
// destroyed, so the global pointer does not outlive it.
class ScopedInterfaces {
 public:
  explicit ScopedInterfaces(std::vector<NetworkInterface> list) : source_(std::move(list)) {
    SetNetworkInterfaceSource(&source_);
  }
  ~ScopedInterfaces() { SetNetworkInterfaceSource(nullptr); }

 private:
  FixedInterfaces source_;
};

// An all-zero address, the default, stands for an interface without a hardware address.
NetworkInterface Iface(const char* name, bool up, bool loopback, bool ipv4, std::array<uint8_t, 6> mac = {}) {
  NetworkInterface i;
  i.name = name;
  i.up = up;
  i.loopback = loopback;
  i.hasIpv4 = ipv4;
  i.hardwareAddress = mac;
  i.hasHardwareAddress = mac != std::array<uint8_t, 6>{};
  return i;
}

const NetworkInterface kLoopback = Iface("lo", true, true, true);

TEST(MachineFacts, NodeAddressIsTheFirstRealInterfaceByName) {
  const std::array<uint8_t, 6> a = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::array<uint8_t, 6> b = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  // Sorted by name the order is eth1, lo, tun0, wlan0, zz. eth1 wins although it is down and has
  // no IPv4, since having a hardware address is what counts, and its place in the list does not
  // matter.
  ScopedInterfaces interfaces({Iface("wlan0", true, false, true, b), kLoopback, Iface("tun0", true, false, true),
                               Iface("eth1", false, false, false, a), Iface("zz", true, false, true, b)});
  uint8_t node[6] = {};
  MachineNodeAddress(node);
  EXPECT_EQ(std::vector<uint8_t>(node, node + 6), std::vector<uint8_t>(a.begin(), a.end()));
}

TEST(MachineFacts, NodeAddressIsRandomWithoutAnInterface) {
  // Neither interface has a hardware address, so two calls must give different nodes.
  ScopedInterfaces interfaces({kLoopback, Iface("tun0", true, false, true)});
  uint8_t first[6] = {}, second[6] = {};
  MachineNodeAddress(first);
  MachineNodeAddress(second);
  EXPECT_NE(std::vector<uint8_t>(first, first + 6), std::vector<uint8_t>(second, second + 6));
}

TEST(MachineFacts, HostListsItsLoopback) {
  bool sawLoopback = false;
  // Nothing is installed here, so this reads the real interfaces of the host.
  for (const NetworkInterface& i : ListNetworkInterfaces()) sawLoopback = sawLoopback || (i.loopback && i.hasIpv4);
  EXPECT_TRUE(sawLoopback);
}

TEST(MachineFacts, OfflineWithoutAnotherInterfaceUpWithIpv4) {
  struct Case {
    std::vector<NetworkInterface> list;
    bool offline;
  };
  // To be online, one interface other than the loopback must be up and have IPv4, both at once.
  // The last case shows that an unsuitable interface does not hide a good one behind it.
  const Case cases[] = {
      {{}, true},
      {{kLoopback}, true},
      {{kLoopback, Iface("eth0", true, false, true)}, false},
      {{kLoopback, Iface("eth0", false, false, true)}, true},
      {{kLoopback, Iface("eth0", true, false, false)}, true},
      {{Iface("eth0", true, false, false), Iface("eth1", true, false, true)}, false},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    ScopedInterfaces interfaces(cases[n].list);
    EXPECT_EQ(IsOffline(), cases[n].offline) << "case " << n;
  }
}

TEST(MachineFacts, NamesFromThePlatform) {
  TestSupport::ScopedDataRoot root;
  Platform::Config::SetUserName("alice");
  Platform::Config::SetComputerName("BOX");
  EXPECT_EQ(UserName(), "alice");
  EXPECT_EQ(ComputerName(), "BOX");
  // An empty name counts as unknown.
  Platform::Config::SetUserName("");
  Platform::Config::SetComputerName("");
  EXPECT_EQ(UserName(), "<unknown>");
  EXPECT_EQ(ComputerName(), "<unknown>");
}

TEST(MachineFacts, FreeDiskSpaceOfThePathsFolder) {
  TestSupport::ScopedDataRoot root;
  std::filesystem::create_directories(root.Host("Games/Data"));
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(root.HostRoot().c_str(), &vfs), 0);
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize.
  const uint64_t host = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  // Other work on the machine changes the figure a little between readings.
  const uint64_t slack = uint64_t{1} << 30;
  for (const char* path : {"C:\\Games\\Data\\file.bin", "C:\\Games\\Data\\", "C:/Games/none.bin"}) {
    const uint64_t free = FreeDiskSpace(path);
    EXPECT_GT(free, 0u) << path;
    // Subtracts the smaller from the larger, because an unsigned difference would wrap around.
    EXPECT_LT(free > host ? free - host : host - free, slack) << path;
  }
  // The file itself may be missing, as none.bin is above, but its folder has to exist.
  EXPECT_EQ(FreeDiskSpace("C:\\Missing\\Folder\\file.bin"), 0u);
  EXPECT_GT(FreeDiskSpace(nullptr), 0u);
}

TEST(MachineFacts, MakeFileNormalClearsReadOnly) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("ro.txt"), "x");
  // Mode 0444 removes the write permission for everyone.
  ASSERT_EQ(chmod(root.Host("ro.txt").c_str(), 0444), 0);
  ASSERT_TRUE(Corvane::File::IsReadOnly("C:\\ro.txt"));
  EXPECT_TRUE(MakeFileNormal("C:\\ro.txt"));
  EXPECT_FALSE(Corvane::File::IsReadOnly("C:\\ro.txt"));
  EXPECT_TRUE(Corvane::File::Delete("C:\\ro.txt"));
  EXPECT_FALSE(MakeFileNormal("C:\\gone.txt"));
  EXPECT_FALSE(MakeFileNormal(nullptr));
}

TEST(NamedLock, SecondCallFailsUntilClosed) {
  TestSupport::ScopedDataRoot root;
  NamedLockHandle* first = AcquireNamedLock("C:\\Games\\Corvane");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(AcquireNamedLock("C:\\Games\\Corvane"), nullptr);
  // Backslashes become "$" before the name is used, as with the named events
  // the lock stands in for.
  EXPECT_EQ(AcquireNamedLock("C:$Games$Corvane"), nullptr);
  NamedLockHandle* other = AcquireNamedLock("C:\\Games\\Other");
  EXPECT_NE(other, nullptr);
  CloseHandleOf(first);
  NamedLockHandle* again = AcquireNamedLock("C:\\Games\\Corvane");
  EXPECT_NE(again, nullptr);
  CloseHandleOf(again);
  CloseHandleOf(other);
  // Closing null is allowed, so callers need not check a failed acquire.
  CloseHandleOf(nullptr);
}

// A child process that tries the lock and exits 10 when it got it, 11 when not.
int TryInChild(const char* name) {
  const pid_t pid = fork();
  if (pid == 0) {
    NamedLockHandle* h = AcquireNamedLock(name);
    // _Exit skips the exit handlers and the flushing of buffers, which the child would otherwise
    // repeat on state copied from the parent.
    std::_Exit(h ? 10 : 11);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 marks a child that did not exit by itself, which matches neither 10 nor 11.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NamedLock, SeenByOtherProcessesAndFreedWhenTheHolderDies) {
  TestSupport::ScopedDataRoot root;
  const char* name = "C:\\Downloads\\Game";
  NamedLockHandle* held = AcquireNamedLock(name);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(TryInChild(name), 11);
  CloseHandleOf(held);
  EXPECT_EQ(TryInChild(name), 10);

  // A holder that is killed outright frees the name as well.
  int ready[2];
  // The pipe tells the parent when the child has tried the lock, so no sleep is needed.
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    NamedLockHandle* h = AcquireNamedLock(name);
    const char state = h ? 'y' : 'n';
    (void)!write(ready[1], &state, 1);
    // Keeps the lock until the kill, without ever closing it.
    for (;;) pause();
  }
  // With the parent's write end closed, read returns 0 instead of blocking if the child dies
  // early.
  close(ready[1]);
  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  close(ready[0]);
  ASSERT_EQ(state, 'y');
  EXPECT_EQ(AcquireNamedLock(name), nullptr);
  kill(holder, SIGKILL);
  int status = 0;
  // Waits until the holder is really gone, since kill only sends the signal.
  waitpid(holder, &status, 0);
  NamedLockHandle* after = AcquireNamedLock(name);
  EXPECT_NE(after, nullptr);
  CloseHandleOf(after);
}

}  // namespace
