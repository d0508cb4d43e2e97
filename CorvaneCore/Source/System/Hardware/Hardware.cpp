/*
 * Reports the processor's vendor, features and counts, and the size of memory. CPUID results are
 * gathered into a CpuIdRecord, which DetectFromRecord decodes without touching the hardware, while
 * CountTopology takes core and thread counts from the kernel's files. The results meet in four
 * shared atomics. DetectProcessor resets both counts and QueryLogicalProcessors then overwrites
 * them, so callers that need both must keep that order for the kernel's counts to win.
 */
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "Corvane/Sys/SystemInfo.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define CORVANE_HAVE_CPUID 1
#endif

namespace Corvane::Hardware {
namespace {

// Written without a lock by whichever thread detects; every run writes the
// same values.
std::atomic<uint32_t> g_logical{1};
std::atomic<uint32_t> g_cores{1};
std::atomic<uint32_t> g_vendor{kVendorOther};
std::atomic<uint32_t> g_features{0};

uint32_t SystemProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell; the count then falls back to 1.
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

bool ReadLine(const std::string& path, std::string* out) {
  std::ifstream in(path);
  // Only a file that cannot be opened gives false; an empty one gives true and an empty string.
  if (!in) return false;
  std::getline(in, *out);
  while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
  return true;
}

// "0-3,8,10-11" -> the listed numbers.
std::set<int> ParseCpuList(const std::string& text) {
  // The example gives 0, 1, 2, 3, 8, 10 and 11. A part that is not a number makes stoi throw, and
  // the whole list is dropped, which CountTopology takes as a failure.
  std::set<int> result;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) {
    if (part.empty()) continue;
    const size_t dash = part.find('-');
    try {
      const int from = std::stoi(part.substr(0, dash));
      const int to = dash == std::string::npos ? from : std::stoi(part.substr(dash + 1));
      // The second condition stops a single range after 65536 numbers, however large its upper
      // end.
      for (int i = from; i <= to && i - from < 65536; ++i) result.insert(i);
    } catch (...) {
      return {};
    }
  }
  return result;
}

}  // namespace

void CpuId(uint32_t leaf, uint32_t registers[4]) {
  // Without CPUID the registers stay zero. They are returned in the order EAX, EBX, ECX, EDX.
  registers[0] = registers[1] = registers[2] = registers[3] = 0;
#ifdef CORVANE_HAVE_CPUID
  __cpuid_count(leaf, 0, registers[0], registers[1], registers[2], registers[3]);
#else
  (void)leaf;
#endif
}

uint32_t CountBits(uint32_t value) { return static_cast<uint32_t>(__builtin_popcount(value)); }

uint64_t ReadTimeStampCounter() {
#ifdef CORVANE_HAVE_CPUID
  return __rdtsc();
#else
  return 0;
#endif
}

void ReadCpuIdRecord(CpuIdRecord* out) {
  *out = CpuIdRecord{};
#ifdef CORVANE_HAVE_CPUID
  uint32_t r[4];
  CpuId(0, r);
  out->maxStandardLeaf = r[0];
  // The vendor name is spread over EBX, EDX and ECX in that order, hence the indices 1, 3, 2:
  // "Genu", "ineI", "ntel".
  std::memcpy(out->vendor, &r[1], 4);
  std::memcpy(out->vendor + 4, &r[3], 4);
  std::memcpy(out->vendor + 8, &r[2], 4);
  // A leaf above the reported maximum may return another leaf's data, so each one is checked first
  // and its fields stay zero if it is absent.
  if (out->maxStandardLeaf >= 1) {
    CpuId(1, r);
    out->leaf1Ebx = r[1];
    out->leaf1Edx = r[3];
  }
  if (out->maxStandardLeaf >= 4) {
    CpuId(4, r);
    out->leaf4Eax = r[0];
  }
  CpuId(0x80000000u, r);
  out->maxExtendedLeaf = r[0];
  if (out->maxExtendedLeaf >= 0x80000001u) {
    CpuId(0x80000001u, r);
    out->ext1Ecx = r[2];
    out->ext1Edx = r[3];
  }
  if (out->maxExtendedLeaf >= 0x80000004u) {
    CpuId(0x80000004u, r);
    out->ext4Eax = r[0];
  }
  if (out->maxExtendedLeaf >= 0x80000008u) {
    CpuId(0x80000008u, r);
    out->ext8Ecx = r[2];
  }
#endif
}

uint32_t DetectFromRecord(const CpuIdRecord& rec, uint32_t* vendor, uint32_t* cores) {
  *vendor = kVendorOther;
  *cores = 1;
  // With no standard leaves, or no extended leaf beyond the first, nothing is decoded: the result
  // is no features, kVendorOther and one core.
  if (rec.maxStandardLeaf == 0 || rec.maxExtendedLeaf == 0x80000000u) return 0;
  uint32_t flags = 0;
  if (rec.leaf1Edx & (1u << 4)) flags |= kFeatureTsc;
  if (rec.leaf1Edx & (1u << 23)) flags |= kFeatureMmx;
  if (rec.leaf1Edx & (1u << 25)) flags |= kFeatureSse;
  if (rec.ext1Edx & (1u << 31)) flags |= kFeature3DNow;
  const std::string name(rec.vendor, strnlen(rec.vendor, 12));
  if (name == "GenuineIntel") {
    *vendor = kVendorIntel;
    if (rec.leaf1Edx & (1u << 26)) flags |= kFeatureSse2;
    // The top six bits hold the core count less one: 0x1C000000 >> 26 is 7, so 8 cores. A field of
    // 0 leaves the count at 1 and the multi-core flag unset.
    const uint32_t field = rec.leaf4Eax >> 26;
    if (rec.maxStandardLeaf >= 4 && field != 0) {
      flags |= kFeatureMultiCore;
      *cores = field + 1;
    }
  } else if (name == "AuthenticAMD") {
    *vendor = kVendorAmd;
    if (rec.leaf1Edx & (1u << 26)) flags |= kFeatureSse2;
    // Here the low byte holds the count less one, so 0x0F gives 16.
    const uint32_t field = rec.ext8Ecx & 0xFF;
    if (field != 0) {
      flags |= kFeatureMultiCore;
      *cores = field + 1;
    }
  }
  return flags;
}

uint32_t DetectProcessor() {
  g_logical.store(SystemProcessorCount());
  g_cores.store(1);
  CpuIdRecord record;
  ReadCpuIdRecord(&record);
  uint32_t vendor = 0, cores = 1;
  const uint32_t flags = DetectFromRecord(record, &vendor, &cores);
  g_vendor.store(vendor);
  g_cores.store(cores);
  g_features.store(flags);
  return flags;
}

bool CountTopology(const std::string& cpuFolder, uint32_t* cores, uint32_t* logical) {
  std::string online;
  if (!ReadLine(cpuFolder + "/online", &online)) return false;
  const std::set<int> cpus = ParseCpuList(online);
  if (cpus.empty()) return false;
  // One physical core per distinct set of hardware threads sharing it.
  std::set<std::string> coreKeys;
  uint32_t threads = 0;
  for (int cpu : cpus) {
    const std::string topo = cpuFolder + "/cpu" + std::to_string(cpu) + "/topology/";
    std::string key;
    // All hardware threads of a core show the same list, so the list serves as the core's key.
    // Four processors reading "0,2", "1,3", "0,2", "1,3" give two cores and four threads.
    if (!ReadLine(topo + "core_cpus_list", &key) && !ReadLine(topo + "thread_siblings_list", &key)) {
      std::string package, core;
      // A core_id is unique only within its package, so the key joins both. A processor with
      // neither kind of entry is left out of both counts.
      if (!ReadLine(topo + "physical_package_id", &package) || !ReadLine(topo + "core_id", &core)) continue;
      key = package + ":" + core;
    }
    coreKeys.insert(key);
    ++threads;
  }
  if (threads == 0) return false;
  *cores = static_cast<uint32_t>(coreKeys.size());
  *logical = threads;
  return true;
}

bool QueryLogicalProcessors() {
  uint32_t cores = 0, logical = 0;
  // On failure the shared counts are left as they were, so values stored by DetectProcessor stand.
  if (!CountTopology("/sys/devices/system/cpu", &cores, &logical)) return false;
  g_cores.store(cores);
  g_logical.store(logical);
  return true;
}

uint32_t GetProcessorCount() {
  QueryLogicalProcessors();
  const uint32_t system = SystemProcessorCount();
  const uint32_t logical = g_logical.load();
  // If the topology query fails, g_logical may still be at its starting value of 1; taking the
  // larger number lets the system's count prevail.
  return logical > system ? logical : system;
}

uint32_t GetPhysicalCoreCount() {
  DetectProcessor();
  QueryLogicalProcessors();
  const uint32_t cores = g_cores.load();
  return cores ? cores : 1;
}

uint32_t GetCpuVendor() {
  DetectProcessor();
  return g_vendor.load();
}

bool GetProcessorSummary(ProcessorSummary* out) {
  const uint32_t features = DetectProcessor();
  QueryLogicalProcessors();
  ProcessorSummary s;
  s.vendor = g_vendor.load();
  s.features = features;
  s.physicalCores = g_cores.load() ? g_cores.load() : 1;
  // This queries the topology again but does not run DetectProcessor, so the core count is not
  // reset.
  s.processors = GetProcessorCount();
  if (out) *out = s;
  return true;
}

uint64_t GetPhysicalMemory() {
  struct sysinfo info {};
  if (sysinfo(&info) == 0 && info.totalram > 0) {
    // totalram counts units of mem_unit bytes: 2097152 units of 4096 bytes are 8 GiB. The cast
    // comes first so that the product is formed in 64 bits, and a unit of 0 is taken as 1.
    return static_cast<uint64_t>(info.totalram) * (info.mem_unit ? info.mem_unit : 1);
  }
  return 4ull << 30;  // what the system assumes when it cannot tell
}

}  // namespace Corvane::Hardware
