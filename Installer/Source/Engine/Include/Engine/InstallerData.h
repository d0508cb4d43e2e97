#pragma once
// The installer's own data archives and the extraction of single files and
// folders from them into the per-run temporary folder.
//
// Up to three archives are named by the product data, each by an archive
// location text "file:label:path" (the file next to the installer, else
// the disc with that volume label holding the path):
//
//   kind 1  "Win32_PreloadUIData"  data needed before the user interface shows
//   kind 2  "Win32_MainUIData"     the main user interface
//   kind 3  "Win32_InstallerData"  the installer data proper
//
// A missing UI symbol falls back to kind 3; a missing kind-3 symbol to the
// data archive found at start-up ("{InternalArchive}" of Symbols).
//
// Extraction never leaves a partial file under the final name: a file is
// written under a temporary name and renamed into place once complete, so a
// failed extraction is simply tried again by the next request. Names taken
// from an archive listing never write outside the destination folder.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Sys/Mutex.h"
#include "Engine/InstallerStatus.h"
#include "Engine/LineTools.h"
#include "Engine/TQXArchive.h"

enum InstallerDataKind : uint32_t {
  kPreloadUIData = 1,
  kMainUIData = 2,
  kInstallerData = 3,
};

// Priority of the installer data archives among the open archives.
inline constexpr int32_t kInstallerDataPriority = 2000;

// The location text of a kind, expanded ("" when kind 3 falls back to the
// start-up data archive).
std::string GetInstallerDataLocation(uint32_t kind);
// The path of the archive a location text names: the start-up data archive
// for "", else the file next to the installer (GetBootstrapPath), else the
// labelled disc (searched, then asked for). "" with a CANCEL when the user
// cancelled the disc prompt.
std::string LocateInstallerDataArchive(std::string_view location, InstallerStatus& status);
InstallerStatus OpenInstallerDataArchive(TQXArchive& archive, uint32_t kind, uint32_t openFlags);

// True for a relative name that stays inside the folder it is joined to: not
// empty, no root or drive, no ".." component.
bool IsContainedName(std::string_view name);

// Writes the archived file to the target unless the target exists. An "ogg"
// target is written decoded, as the same name with the extension "wav".
InstallerStatus ExtractTQXFile(std::string_view target, std::string_view name, uint32_t archive);
// The name's media file name below the destination folder; the name is read
// with a "wav" extension turned into "ogg" (archive 0: the first open one).
InstallerStatus ExtractInstallerFileFromArchive(std::string_view name, uint32_t archive, std::string_view destination);
// Every file listed below the archive folder (which ends with "\"), below
// the destination folder; the worst status.
InstallerStatus ExtractInstallerFolder(uint32_t archive, std::string_view folder, std::string_view destination);
// Opens the archive of the kind and extracts the name (a folder with
// folder set) into the temporary folder. A kind-3 name is extracted once
// per process.
InstallerStatus ExtractFromInstallerDataArchive(std::string_view name, bool folder, uint32_t kind, uint32_t openFlags);
// The file into the temporary folder from the preload archive, else from
// the main UI archive.
InstallerStatus ExtractInstallerFile(std::string_view name);

// Names already extracted from the kind-3 archive in this process.
class ExtractedNames {
 public:
  static ExtractedNames& Instance();
  bool Contains(std::string_view name);
  void Add(std::string_view name);
  void Reset();

 private:
  Corvane::Mutex lock_;
  KeywordTable names_;
};
