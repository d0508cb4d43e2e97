#pragma once
// What the engine asks of the machine and of the install operations, which
// sit above it: the administrator and Windows-version tests, the Program
// Files folder, the install-disc search, removable-media tests, settings
// read from the registry and the machine's memory and processor clock.
//
// The install operations register their implementation at start
// (RegisterSystemServices); tests register their own. With none registered
// the built-in answers below apply: no administrator, not Vista, the
// Program Files folder "C:\Program Files\", no disc found, nothing
// removable, no settings, and the core library's hardware figures.

#include <cstdint>
#include <string>
#include <string_view>

class SystemServices {
 public:
  virtual ~SystemServices() = default;

  virtual bool IsUserAdmin();
  virtual bool IsWindowsVistaOrLater();
  // With a trailing backslash.
  virtual std::string GetProgramFilesFolder();
  // The root ("X:\") of the first drive from C: to Z: with a volume label
  // (equal to the given one ignoring case, when one is given) that holds the
  // check file; false when none does.
  virtual bool FindDiscDrive(std::string_view volumeLabel, std::string_view checkFile, std::string* drive);
  // True when the path ("X:\...") lies on a CD-ROM or removable drive.
  virtual bool IsOnRemovableMedia(std::string_view path);
  // A text value of the settings registry under the maker's root (flags as
  // the settings registry defines them), whole; false when it cannot be read.
  virtual bool LoadSettingsString(std::string_view key, std::string_view value, uint32_t flags, std::string* text);
  // Total physical memory in bytes.
  virtual uint64_t GetPhysicalMemory();
  // Processor clock in Hz.
  virtual uint64_t GetCpuFrequency();
};

// Null restores the built-in answers. The object must outlive its use.
void RegisterSystemServices(SystemServices* services);
SystemServices& GetSystemServices();
