/*
 * Answers questions about the machine from the interface list, the platform configuration and the
 * file layer, and takes named locks as locked files. Interface questions go through
 * ListNetworkInterfaces, which asks the source in one atomic pointer, or the host's when that is
 * null. The node address and the offline test read this list anew at every call. A named lock
 * lasts as long as the descriptor in its handle stays open.
 */
#include "MachineFacts.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <random>

#include "Corvane/Sys/File.h"
#include "Platform/Config.h"
#include "TextUtilities.h"

struct NamedLockHandle {
  int descriptor = -1;
};

namespace {

class HostInterfaces final : public NetworkInterfaceSource {
 public:
  // getifaddrs gives one node per address, so nodes are merged by name: an eth0 with a packet node
  // and an IPv4 node becomes one entry holding both facts. The map leaves the result sorted by
  // name; a failed query gives an empty list.
  std::vector<NetworkInterface> List() override {
    std::map<std::string, NetworkInterface> byName;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name) continue;
      NetworkInterface& entry = byName[a->ifa_name];
      entry.name = a->ifa_name;
      entry.up = entry.up || (a->ifa_flags & IFF_UP) != 0;
      entry.loopback = entry.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
      if (!a->ifa_addr) continue;
      if (a->ifa_addr->sa_family == AF_INET) entry.hasIpv4 = true;
      if (a->ifa_addr->sa_family == AF_PACKET) {
        const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // The target array holds six bytes, so link addresses of another length are left out.
        if (link->sll_halen == 6) {
          std::copy(link->sll_addr, link->sll_addr + 6, entry.hardwareAddress.begin());
          // Tunnels and the like report six zero bytes: no address at all.
          entry.hasHardwareAddress =
              std::any_of(entry.hardwareAddress.begin(), entry.hardwareAddress.end(), [](uint8_t b) { return b; });
        }
      }
    }
    freeifaddrs(list);
    std::vector<NetworkInterface> result;
    for (auto& [name, entry] : byName) result.push_back(entry);
    return result;
  }
};

std::atomic<NetworkInterfaceSource*>& CurrentSource() {
  static std::atomic<NetworkInterfaceSource*> source{nullptr};
  return source;
}

std::string LockFolder() { return Platform::Config::MachineStateRoot() + "/named-locks"; }

}  // namespace

NetworkInterfaceSource& NetworkInterfaceSource::Host() {
  static HostInterfaces host;
  return host;
}

void SetNetworkInterfaceSource(NetworkInterfaceSource* source) { CurrentSource().store(source); }

std::vector<NetworkInterface> ListNetworkInterfaces() {
  NetworkInterfaceSource* source = CurrentSource().load();
  return source ? source->List() : NetworkInterfaceSource::Host().List();
}

void MachineNodeAddress(uint8_t out[6]) {
  std::vector<NetworkInterface> interfaces = ListNetworkInterfaces();
  // A replaced source may list in any order; sorting keeps the pick independent of it.
  std::sort(interfaces.begin(), interfaces.end(),
            [](const NetworkInterface& a, const NetworkInterface& b) { return a.name < b.name; });
  for (const NetworkInterface& i : interfaces) {
    if (i.loopback || !i.hasHardwareAddress) continue;
    std::copy(i.hardwareAddress.begin(), i.hardwareAddress.end(), out);
    return;
  }
  // Nothing is stored here: a second call without a usable interface draws new bytes.
  std::random_device device;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(device());
}

std::string UserName() {
  std::string name = Platform::Config::UserName();
  return name.empty() ? "<unknown>" : name;
}

std::string ComputerName() {
  std::string name = Platform::Config::ComputerName();
  return name.empty() ? "<unknown>" : name;
}

uint64_t FreeDiskSpace(const char* path) {
  if (path && *path) return Corvane::File::GetFreeSpace(path);
  char folder[Corvane::kFilePathBufferSize];
  folder[0] = 0;
  if (!Corvane::File::GetWorkingDirectory(folder, sizeof folder - 1) || !folder[0]) return 0;
  // The file layer takes the folder part of a path: end it with a separator.
  std::string withSeparator = folder;
  // Without the ending, /srv/data would be taken as a file named data in the folder /srv.
  if (withSeparator.back() != '\\' && withSeparator.back() != '/') withSeparator += '\\';
  return Corvane::File::GetFreeSpace(withSeparator.c_str());
}

bool MakeFileNormal(const char* path) { return path && Corvane::File::ResetAttributes(path); }

bool IsOffline() {
  // An empty list, which is also what a failed query gives, counts as offline.
  for (const NetworkInterface& i : ListNetworkInterfaces()) {
    if (!i.loopback && i.up && i.hasIpv4) return false;
  }
  return true;
}

NamedLockHandle* AcquireNamedLock(std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '$');
  const Sha1Bytes digest = Sha1OfText(key);
  const std::string folder = LockFolder();
  std::error_code error;
  // The error is not looked at: when the folder cannot be made, open fails below and the answer is
  // null.
  std::filesystem::create_directories(folder, error);
  const std::string path = folder + "/" + HexText(digest.data(), static_cast<int64_t>(digest.size())) + ".lock";
  // The file stays after release: removing it would let a later opener lock
  // a fresh file while another process still holds the old one.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // An flock belongs to the open file, not to the process, so a second open in this process
  // conflicts too. LOCK_NB turns the conflict into an immediate null instead of a wait.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return nullptr;
  }
  auto* handle = new NamedLockHandle;
  handle->descriptor = fd;
  return handle;
}

void CloseHandleOf(NamedLockHandle* handle) {
  if (!handle) return;
  if (handle->descriptor >= 0) close(handle->descriptor);
  delete handle;
}
