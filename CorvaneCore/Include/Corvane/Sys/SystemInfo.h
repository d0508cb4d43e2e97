#pragma once
// Facts about the machine and the running program: processors and cores,
// physical memory, the computer's name, well-known folders and the program's
// own path, the (emulated) Windows version, a 16-byte machine identity, a
// file access check and the byte-order flag.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvane {

namespace Hardware {

constexpr uint32_t kVendorOther = 0;
constexpr uint32_t kVendorIntel = 1;
constexpr uint32_t kVendorAmd = 2;

constexpr uint32_t kFeatureTsc = 0x01;
constexpr uint32_t kFeatureMmx = 0x02;
constexpr uint32_t kFeatureSse = 0x04;
constexpr uint32_t kFeature3DNow = 0x08;
constexpr uint32_t kFeatureSse2 = 0x10;
constexpr uint32_t kFeatureMultiCore = 0x40;

// What the processor identification instruction reports; fields not read
// stay 0.
struct CpuIdRecord {
  char vendor[13] = {};
  uint32_t maxStandardLeaf = 0;
  uint32_t leaf1Ebx = 0;
  uint32_t leaf1Edx = 0;
  uint32_t leaf4Eax = 0;
  uint32_t maxExtendedLeaf = 0;
  uint32_t ext1Ecx = 0;
  uint32_t ext1Edx = 0;
  uint32_t ext4Eax = 0;
  uint32_t ext8Ecx = 0;
};

// Vendor code, feature flags, physical core count, processor count.
struct ProcessorSummary {
  uint32_t vendor = 0;
  uint32_t features = 0;
  uint32_t physicalCores = 1;
  uint32_t processors = 1;
};

uint32_t GetProcessorCount();
uint32_t GetPhysicalCoreCount();
uint32_t GetCpuVendor();
bool GetProcessorSummary(ProcessorSummary* out);

// Detection from the identification record (repeated on every call); the
// flags are stored process-wide and returned.
uint32_t DetectProcessor();
// Detection from a given record: what DetectProcessor does with the live one.
// logical is the system's processor count; cores and vendor are outputs.
uint32_t DetectFromRecord(const CpuIdRecord& record, uint32_t* vendor, uint32_t* cores);
void ReadCpuIdRecord(CpuIdRecord* out);
void CpuId(uint32_t leaf, uint32_t registers[4]);
uint32_t CountBits(uint32_t value);
uint64_t ReadTimeStampCounter();

// Physical cores and logical processors from the kernel's CPU topology
// (sysfs); both counts replace the process-wide ones. False when the
// topology cannot be read.
bool QueryLogicalProcessors();
// The same count over a given cpu folder (normally /sys/devices/system/cpu).
bool CountTopology(const std::string& cpuFolder, uint32_t* cores, uint32_t* logical);

uint64_t GetPhysicalMemory();

}  // namespace Hardware

namespace System {

constexpr size_t kComputerNameSize = 256;
// The computer name as UTF-8 into a 256-byte buffer ("<unknown>" when there
// is none); null for a null buffer.
char* GetComputerName(char* buffer);

// The Windows version record: major, minor, build, service pack major and
// minor, platform kind (1 9x, 2 NT, 3 other).
struct OsVersionRecord {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t servicePackMajor = 0;
  uint32_t servicePackMinor = 0;
  uint32_t platform = 0;
};
void GetOsVersion(OsVersionRecord* out);

}  // namespace System

// "Windows 7 Service Pack 1" and the like.
std::string os_description(const System::OsVersionRecord& record);

namespace Path {

// Windows-form folders through the drive map, as UTF-8.
bool GetTempFolder(char* buffer, size_t size);           // trailing '\'; size at most 520
bool GetCommonAppDataFolder(char* buffer, size_t size);  // size above 260
bool GetModuleFile(char* buffer, size_t size);           // the running program's path
bool GetModuleDirectory(char* buffer, size_t size);      // its folder with a trailing '\'

}  // namespace Path

// The 296-byte block that MachineIdentityDigest hashes (exposed for tests).
constexpr size_t kMachineIdentitySize = 296;
void BuildMachineIdentity(uint8_t out[kMachineIdentitySize]);
// The first 16 bytes of the SHA-1 digest of the machine identity block.
bool MachineIdentityDigest(uint8_t out[16]);

// True only when the process-wide byte-order flag says big-endian; the first
// reader decides little-endian.
bool HostIsBigEndian();

namespace File {

constexpr uint32_t kAccessRead = 0x1;
constexpr uint32_t kAccessWrite = 0x2;
constexpr uint32_t kAccessExecute = 0x4;

// Whether the current user may read, write and/or execute the file (path in
// Windows form or a host path); false on any failure.
bool CheckAccess(const char* path, uint32_t access);

}  // namespace File

namespace Thread {
// Sleeps for the whole milliseconds of the time.
void SleepMicroseconds(int64_t microseconds);
}  // namespace Thread

namespace Time {
// The run-time library's millisecond clock: milliseconds since the process
// started, and the difference from a start value.
uint32_t ClockMilliseconds();
uint32_t ClockElapsed(uint32_t start);
}  // namespace Time

}  // namespace Corvane
