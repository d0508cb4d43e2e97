#pragma once
// The search for the pass's data archive: the archive that holds the
// installer's data files ("Localization.xml" among them) or a patch
// ("patch.cmd"). Without the options optout and patchlist the candidates are
// tried in order, each opened with priority 1000:
//
//   "{BootstrapEXE}"                  the installer program itself, whose
//                                     archive is appended to it (flags 0x1020)
//   "{BootstrapPath}vm2-patch.TQX"    (flags 0x1000)
//   "{BootstrapPath}vm2-final.TQX"    (flags 0x1000)
//
// The first that holds either file is kept; every other candidate is closed
// again. Failures are not reported: start-up tells by the archive not being
// open.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/SymbolTable.h"
#include "Engine/TQXArchive.h"

inline constexpr int32_t kDataArchivePriority = 1000;
// Open flags of the candidates; the program file's archive is the last one
// appended to it.
inline constexpr uint32_t kDataArchiveFlags = 0x1000;
inline constexpr uint32_t kAppendedArchiveFlags = kDataArchiveFlags | GRFILE_OPEN_LAST_HEADER;

// The tome symbols of start-up: BootstrapEXE and BootstrapPath; any other
// name expands to "?".
class InstallerTomeSymbolTable : public SymbolTable {
 public:
  InstallerTomeSymbolTable(std::string_view bootstrapExe, std::string_view bootstrapPath);
  std::string DefaultValue(std::string_view name) const override;
};

// The options the search reads.
struct DataArchiveOptions {
  std::string optout;
  std::vector<std::string> patchList;
  // From the process-wide command line.
  static DataArchiveOptions FromCommandLine();
};

// path: the last path tried.
void FindDataArchive(TQXArchive& archive, std::string& path, const SymbolTable& tome,
                     const DataArchiveOptions& options);
void FindDataArchive(TQXArchive& archive, std::string& path, const SymbolTable& tome);

// The root ("X:\") of the first drive from C: to Z: with that volume label
// holding the file; "" when there is none.
std::string FindMediaVolume(std::string_view volumeLabel, std::string_view relativeFile);
