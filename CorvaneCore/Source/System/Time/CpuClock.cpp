// Processor clock frequency (the time-stamp counter itself is read by the
// hardware information code).

#include <atomic>
#include <cstdio>

#include "Corvane/Sys/Time.h"

namespace Corvane::Hardware {
namespace {

std::atomic<uint64_t> g_frequency{0};
std::atomic<bool> g_powerPathTried{false};
std::atomic<uint64_t> g_powerPathResult{0};

// The power-management figure: the first processor's maximum clock, which
// the kernel's frequency driver reports in kHz.
uint64_t PowerManagementFrequency() {
  std::FILE* f = std::fopen("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "r");
  if (!f) return 0;
  unsigned long long khz = 0;
  const int n = std::fscanf(f, "%llu", &khz);
  std::fclose(f);
  return n == 1 ? khz * 1000ull : 0;
}

// Time-stamp ticks over at least 100 ms of tick count.
uint64_t MeasureFrequency() {
  Time::ClockSource& s = Time::DefaultClockSource();
  const uint32_t start = s.TickCount();
  uint32_t t0 = start;
  while ((t0 = s.TickCount()) == start) {
  }
  const uint64_t tsc0 = ReadTimeStampCounter();
  uint32_t t1;
  while (static_cast<uint32_t>((t1 = s.TickCount()) - t0) < 100) {
  }
  const uint64_t tsc1 = ReadTimeStampCounter();
  return (tsc1 - tsc0) * 1000ull / static_cast<uint32_t>(t1 - t0);
}

}  // namespace

uint64_t GetCpuFrequency() {
  if (!g_powerPathTried.exchange(true)) g_powerPathResult.store(PowerManagementFrequency());
  const uint64_t power = g_powerPathResult.load();
  if (power) return power;
  uint64_t f = g_frequency.load();
  if (f) return f;
  f = MeasureFrequency();
  g_frequency.store(f);
  return f;
}

}  // namespace Corvane::Hardware
