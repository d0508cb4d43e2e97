/*
 * Answers questions about the machine and the running program: computer name, OS version, folders,
 * program path, file access, clock, and a fixed-size identity block with its digest. Name, OS
 * version and known folders come from Platform::Config in Windows terms, while the adapter
 * address, the program link and the drive size are read from the Linux host. The Path functions
 * hand their text to CopyOut, so a path that does not fit fails instead of being shortened.
 * BuildMachineIdentity draws on the name, adapter, processor, memory and drive queries, and
 * MachineIdentityDigest hashes the whole block it fills.
 */
#include "Corvane/Sys/SystemInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/Sha1.h"
#include "Corvane/Sys/String.h"
#include "File/HostPath.h"
#include "Platform/Config.h"

namespace Corvane {
namespace {

// Set during static initialization, so the millisecond clock counts from program start. A steady
// clock does not jump when the wall time is changed.
const auto g_processStart = std::chrono::steady_clock::now();

bool CopyOut(const std::string& text, char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  // The size includes the NUL: a 5-byte text needs size 6.
  if (text.size() + 1 > size) {
    buffer[0] = 0;  // a cut path would name another file
    return false;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// Number of UTF-16 units the UTF-8 text takes.
size_t Utf16Units(const std::string& text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 0x41 is 1, 0xC3 is 2 (0xC3 >> 5 == 6), 0xE2 is 3,
    // 0xF0 is 4. A stray byte counts as 1, so the loop always moves on.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // Only four-byte sequences lie above U+FFFF and need a surrogate pair.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

// The node part of a sequential UUID: the first network adapter's address.
// Adapters are taken in name order, skipping loopback and empty addresses;
// without any, the machine id stands in.
void NodeIdentifier(uint8_t out[6]) {
  std::memset(out, 0, 6);
  std::vector<std::string> names;
  if (DIR* dir = opendir("/sys/class/net")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.' && std::strcmp(e->d_name, "lo") != 0) names.emplace_back(e->d_name);
    closedir(dir);
  }
  // readdir promises no order. Sorting keeps the chosen adapter, and with it the identity digest,
  // the same from run to run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::ifstream in("/sys/class/net/" + name + "/address");
    std::string text;
    if (!std::getline(in, text)) continue;
    unsigned v[6];
    // An address with fewer than six hex groups is passed over and the next adapter is tried.
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) continue;
    if ((v[0] | v[1] | v[2] | v[3] | v[4] | v[5]) == 0) continue;
    for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(v[i]);
    return;
  }
  std::ifstream id("/etc/machine-id");
  std::string hex;
  // Twelve hex digits make the six bytes: "0a1b2c..." gives 0x0A, 0x1B, 0x2C and so on. If the
  // file is missing or the line too short, out keeps the zeros set at the top.
  if (std::getline(id, hex) && hex.size() >= 12) {
    for (int i = 0; i < 6; ++i) {
      unsigned byte = 0;
      std::sscanf(hex.c_str() + 2 * i, "%2x", &byte);
      out[i] = static_cast<uint8_t>(byte);
    }
  }
}

// Writes the low byte first whatever the host order: v = 0x1234 with width 4 gives 34 12 00 00.
void PutLe(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// 0xFF means not set yet. The first HostIsBigEndian call swaps in 0, and later calls find that 0
// and leave it alone.
std::atomic<uint8_t> g_byteOrder{0xFF};

}  // namespace

namespace System {

// The buffer must hold kComputerNameSize bytes, as no size is passed. Unlike a path, a name that
// is too long is cut to fit.
char* GetComputerName(char* buffer) {
  if (!buffer) return nullptr;
  std::string name = Platform::Config::ComputerName();
  if (name.empty()) name = "<unknown>";
  if (name.size() >= kComputerNameSize) name.resize(kComputerNameSize - 1);
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return buffer;
}

void GetOsVersion(OsVersionRecord* out) {
  if (!out) return;
  const Platform::Config::OsVersion v = Platform::Config::GetOsVersion();
  out->major = v.major;
  out->minor = v.minor;
  out->build = v.build;
  out->servicePackMajor = v.servicePackMajor;
  out->servicePackMinor = v.servicePackMinor;
  // Platform ids 1 and 2 pass through; any other value becomes 3.
  out->platform = v.platformId == 2 ? 2 : v.platformId == 1 ? 1 : 3;
}

}  // namespace System

// Names the version by major and minor number, then adds the service pack. The minor pack number
// appears only behind a major one: 6.0 with pack 2 and 1 gives "Windows Vista Service Pack 2.1". A
// pair without its own name, such as 6.2, falls through to "Windows 6.2".
std::string os_description(const System::OsVersionRecord& r) {
  char text[128];
  if (r.major < 5)
    std::snprintf(text, sizeof text, "Windows NT %u.%u", r.major, r.minor);
  else if (r.major == 5 && r.minor == 0)
    std::snprintf(text, sizeof text, "Windows 2000");
  else if (r.major == 5 && (r.minor == 1 || r.minor == 2))
    std::snprintf(text, sizeof text, "Windows XP");
  else if (r.major == 6 && r.minor == 0)
    std::snprintf(text, sizeof text, "Windows Vista");
  else if (r.major == 6 && r.minor == 1)
    std::snprintf(text, sizeof text, "Windows 7");
  else
    std::snprintf(text, sizeof text, "Windows %u.%u", r.major, r.minor);
  std::string result = text;
  if (r.servicePackMajor >= 1) {
    std::snprintf(text, sizeof text, " Service Pack %u", r.servicePackMajor);
    result += text;
    if (r.servicePackMinor >= 1) {
      std::snprintf(text, sizeof text, ".%u", r.servicePackMinor);
      result += text;
    }
  }
  return result;
}

namespace Path {

bool GetTempFolder(char* buffer, size_t size) {
  // A buffer larger than 520 bytes is refused, however short the folder is.
  if (!buffer || size > 520) return false;
  const std::string folder = Platform::Config::GetKnownFolder(Platform::Config::KnownFolder::Temp, true) + "\\";
  // The limit counts UTF-16 units, not bytes, so a folder with accented letters may take more than
  // 260 bytes and still pass.
  if (Utf16Units(folder) > 260) return false;
  return CopyOut(folder, buffer, size);
}

bool GetCommonAppDataFolder(char* buffer, size_t size) {
  // The smallest accepted size is 261, even for a short folder. No trailing backslash is added,
  // unlike the temp folder.
  if (!buffer || size <= 260) return false;
  return CopyOut(Platform::Config::GetKnownFolder(Platform::Config::KnownFolder::CommonAppData, true), buffer, size);
}

bool GetModuleFile(char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  std::vector<char> host(4096);
  // readlink does not terminate its result, so the string below is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", host.data(), host.size() - 1);
  // An unreadable link counts as success with an empty path, so callers that need a path must test
  // for that.
  if (n <= 0) {
    buffer[0] = 0;
    return true;
  }
  return CopyOut(Platform::Paths::FromHostPath(std::string(host.data(), static_cast<size_t>(n))), buffer, size);
}

bool GetModuleDirectory(char* buffer, size_t size) {
  // The full path goes into a local buffer first, so the caller's buffer only has to hold the
  // directory.
  std::vector<char> file(4096);
  if (!buffer || size == 0 || !GetModuleFile(file.data(), file.size())) return false;
  std::string path(file.data());
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) {
    buffer[0] = 0;
    return true;
  }
  // The separator is kept: "C:\bin\app" gives "C:\bin\".
  return CopyOut(path.substr(0, cut + 1), buffer, size);
}

}  // namespace Path

void BuildMachineIdentity(uint8_t out[kMachineIdentitySize]) {
  // The digest covers the whole block, so unused bytes must have a fixed value. Layout: name at 0,
  // node at 256, processor data from 264, memory at 280, drive size at 288. Moving a field changes
  // the digest.
  std::memset(out, 0, kMachineIdentitySize);
  char name[System::kComputerNameSize];
  System::GetComputerName(name);
  String::AnsiBuffer ansiName(name);
  std::string ansi = ansiName.Get() ? ansiName.Get() : "";
  if (ansi.empty()) ansi = "<unknown>";
  // At most 255 bytes are copied, so byte 255 stays zero and the name stays terminated.
  std::memcpy(out, ansi.c_str(), std::min<size_t>(ansi.size(), 255));
  NodeIdentifier(out + 256);
  Hardware::ProcessorSummary summary;
  Hardware::GetProcessorSummary(&summary);
  PutLe(out + 264, summary.vendor, 4);
  PutLe(out + 268, summary.features, 4);
  PutLe(out + 272, summary.physicalCores, 4);
  PutLe(out + 276, summary.processors, 4);
  PutLe(out + 280, Hardware::GetPhysicalMemory(), 8);
  // The drive of the current folder; the system's current folder is C:\.
  uint64_t driveSize = 0;
  if (auto root = Platform::Config::GetDriveFolder('C')) {
    struct statvfs st {};
    // The total size is used, not the free space, so writing files does not alter the identity.
    // f_blocks counts units of f_frsize. A failure leaves the size 0.
    if (statvfs(root->c_str(), &st) == 0) driveSize = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  }
  PutLe(out + 288, driveSize, 8);
}

bool MachineIdentityDigest(uint8_t out[16]) {
  uint8_t block[kMachineIdentitySize];
  BuildMachineIdentity(block);
  uint8_t digest[kSha1DigestSize];
  Sha1Compute(digest, block, sizeof block);
  // SHA-1 yields 20 bytes; the first 16 are kept.
  std::memcpy(out, digest, 16);
  return true;
}

bool HostIsBigEndian() {
  uint8_t expected = 0xFF;
  g_byteOrder.compare_exchange_strong(expected, 0);
  return g_byteOrder.load() == 1;
}

namespace File {

bool CheckAccess(const char* path, uint32_t access) {
  if (!path || !*path) return false;
  std::string host = path;
  // Only a drive letter with a colon marks a path for translation; other text is used as a host
  // path unchanged.
  const bool windowsForm =
      host.size() >= 2 && host[1] == ':' && ((host[0] >= 'A' && host[0] <= 'Z') || (host[0] >= 'a' && host[0] <= 'z'));
  if (windowsForm) {
    char resolved[HostPath::kHostPathSize];
    if (!HostPath::ToHost(path, resolved, sizeof resolved)) return false;
    host = resolved;
  }
  int mode = 0;
  if (access & kAccessRead) mode |= R_OK;
  if (access & kAccessWrite) mode |= W_OK;
  if (access & kAccessExecute) mode |= X_OK;
  // With no access bits set, this only asks whether the file exists. AT_EACCESS tests the
  // effective user, the one that opening the file would use.
  return faccessat(AT_FDCWD, host.c_str(), mode == 0 ? F_OK : mode, AT_EACCESS) == 0;
}

}  // namespace File

namespace Thread {
void SleepMicroseconds(int64_t microseconds) {
  // Rounds down to whole milliseconds: 20999 sleeps for 20, while 999 or a negative value returns
  // at once.
  if (microseconds >= 1000) std::this_thread::sleep_for(std::chrono::milliseconds(microseconds / 1000));
}
}  // namespace Thread

namespace Time {
uint32_t ClockMilliseconds() {
  using namespace std::chrono;
  // The cast wraps to 0 after 2^32 ms, about 49.7 days.
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now() - g_processStart).count());
}
// Unsigned subtraction stays right across one wrap: start 0xFFFFFFF0 and now 0x10 give 0x20, so 32
// ms.
uint32_t ClockElapsed(uint32_t start) { return ClockMilliseconds() - start; }
}  // namespace Time

}  // namespace Corvane
