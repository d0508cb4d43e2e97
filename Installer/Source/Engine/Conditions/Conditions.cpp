/*
 * Keeps two sets of condition names under one lock, a system set and a run-time set; a name counts
 * as set when either holds it. EvaluateSystemConditions fills the system set by comparing the
 * machine's memory and clock with thresholds expanded from the product data. ClearRunTime drops
 * only the run-time names, so system names survive it.
 */
#include "Engine/Conditions.h"

#include "Engine/SymbolTable.h"
#include "Engine/SystemServices.h"

namespace {

constexpr const char* kModuleName = "Conditions";

uint32_t Threshold(const char* reference) { return ParseThreshold(InstallerProductData::Instance().Expand(reference)); }

}  // namespace

// Parsing stops at the first character that is not a digit, so "512MB" gives 512 and text without
// a leading number gives 0. Values beyond 32 bits wrap.
uint32_t ParseThreshold(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\v' || text[i] == '\f'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  return negative ? 0u - value : value;
}

Conditions& Conditions::Instance() {
  // Never deleted, so the object stays usable while other statics are destroyed at exit.
  static Conditions* conditions = new Conditions();
  return *conditions;
}

Conditions::Conditions() : ScopedUse(kModuleName) { Corvane::Using::AddDependency(kModuleName, "Corvane::Memory"); }

Conditions::~Conditions() = default;

bool Conditions::IsSet(std::string_view name) const {
  const std::string key(name);
  Corvane::ScopedLock lock(lock_);
  return system_.count(key) != 0 || runTime_.count(key) != 0;
}

void Conditions::Set(std::string_view name, bool on) {
  std::string key(name);
  Corvane::ScopedLock lock(lock_);
  if (on)
    system_.insert(std::move(key));
  else
    system_.erase(key);
}

void Conditions::SetRunTime(std::string_view name, bool on) {
  std::string key(name);
  Corvane::ScopedLock lock(lock_);
  if (on)
    runTime_.insert(std::move(key));
  else
    runTime_.erase(key);
}

void Conditions::ClearRunTime() {
  Corvane::ScopedLock lock(lock_);
  runTime_.clear();
}

void Conditions::Clear() {
  Corvane::ScopedLock lock(lock_);
  system_.clear();
  runTime_.clear();
}

// Only adds names: a second call does not withdraw one that an earlier call set.
void Conditions::EvaluateSystemConditions() {
  SystemServices& machine = GetSystemServices();
  Set("Win32", true);
  if (machine.IsUserAdmin()) Set("IsAdmin", true);

  uint32_t threshold = 0;
  // Zero means no usable value and moves on to the next, more general symbol.
  if (machine.IsWindowsVistaOrLater()) threshold = Threshold("{WinVista_SuggestedRAM}");
  if (threshold == 0) {
    threshold = Threshold("{Win32_SuggestedRAM}");
    if (threshold == 0) threshold = Threshold("{SuggestedRAM}");
  }
  // Unsigned on purpose: a threshold below 4 wraps around and never passes.
  const uint64_t memoryMiB = machine.GetPhysicalMemory() >> 20;
  if (memoryMiB > 0xFFFFFFFFull || static_cast<uint32_t>(memoryMiB) >= threshold - 4u) Set("EnoughRAM", true);

  const uint32_t suggestedMHz = Threshold("{Intel_SuggestedMHz}");
  // The division truncates: 1980000000 Hz gives 2000, while 1979999999 Hz gives 1999.
  const uint64_t mhz = (machine.GetCpuFrequency() + 20000000ull) / 1000000ull;
  if (mhz >= suggestedMHz) Set("EnoughCPU", true);
}
