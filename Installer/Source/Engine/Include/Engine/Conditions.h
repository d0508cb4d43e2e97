#pragma once
// Named flags that the install script and the user interface test. The
// system set describes the machine and lasts for the process ("Win32",
// "IsAdmin", "EnoughRAM", "EnoughCPU", the product's locale code); the
// per-run set comes from the command line and from the script, and is
// emptied at every pass reset. A condition holds when its name is in
// either set. Names are compared byte for byte.
//
// Every operation takes the one lock by itself and calls nothing while
// holding it, so any thread may test and set.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Corvane/Sys/Hash.h"
#include "Corvane/Sys/Module.h"
#include "Corvane/Sys/Mutex.h"

class Conditions : public Corvane::Using::ScopedUse {
 public:
  // The process-wide object.
  static Conditions& Instance();

  Conditions();
  ~Conditions();
  Conditions(const Conditions&) = delete;
  Conditions& operator=(const Conditions&) = delete;

  bool IsSet(std::string_view name) const;
  // The system set.
  void Set(std::string_view name, bool on);
  // The per-run set.
  void SetRunTime(std::string_view name, bool on);
  void ClearRunTime();
  // Empties both sets (tests).
  void Clear();

  // Adds "Win32", and "IsAdmin", "EnoughRAM" and "EnoughCPU" as the machine
  // (GetSystemServices) meets them against the thresholds of the product
  // data.
  void EvaluateSystemConditions();

 private:
  struct Hasher {
    size_t operator()(const std::string& name) const { return Corvane::Fnv1aHashStdString(name); }
  };
  using NameSet = std::unordered_set<std::string, Hasher>;

  mutable Corvane::Mutex lock_;
  NameSet system_;
  NameSet runTime_;
};

// The decimal number at the start of the text: leading blanks skipped, an
// optional sign, then the digits up to the first other character; 0 without
// digits. Taken as unsigned 32-bit, as the thresholds compare.
uint32_t ParseThreshold(std::string_view text);
