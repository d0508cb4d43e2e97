#pragma once
// Facts about the machine and small system services the downloader asks
// for: the node address behind peer ids, user and computer names, free disk
// space, clearing a file's attributes, whether the machine is offline, and a
// named lock that marks a download location as taken across processes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool hasIpv4 = false;
  bool hasHardwareAddress = false;
  std::array<uint8_t, 6> hardwareAddress{};
};

// Where the interface facts come from; the host's by default.
class NetworkInterfaceSource {
 public:
  virtual ~NetworkInterfaceSource() = default;
  virtual std::vector<NetworkInterface> List() = 0;
  static NetworkInterfaceSource& Host();
};
// Replaces the source (null restores the host's). The source must outlive
// its use.
void SetNetworkInterfaceSource(NetworkInterfaceSource* source);
std::vector<NetworkInterface> ListNetworkInterfaces();

// The hardware address of the first interface by name that is not the
// loopback and has one; random bytes when there is none.
void MachineNodeAddress(uint8_t out[6]);
// "<unknown>" when the platform has none.
std::string UserName();
std::string ComputerName();
// Bytes available to the caller on the volume of the path's folder (the
// text before its last separator); of the working directory for null. 0 on
// failure.
uint64_t FreeDiskSpace(const char* path);
// Clears read-only and the other attributes; answers success.
bool MakeFileNormal(const char* path);
// True when no interface but the loopback is up with an IPv4 address.
bool IsOffline();

// A lock on a name, seen by every process of the machine-state root: held
// until closed or until the holding process ends, however it ends.
struct NamedLockHandle;
// Null when the name is held already (by this process too).
NamedLockHandle* AcquireNamedLock(std::string_view name);
void CloseHandleOf(NamedLockHandle* handle);
