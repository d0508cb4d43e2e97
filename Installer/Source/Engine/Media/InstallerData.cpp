/*
 * Finds the installer's data archives, beside the program or on a labelled disc, and extracts
 * single files or whole folders from them. Each kind of archive has a location text, which is
 * turned into a path and opened; the extraction itself always ends in ExtractTQXFile. Sounds
 * stored as Ogg are written as WAV, so names switch between the two extensions on the way. Targets
 * appear by rename from a temporary file, and names extracted from the kInstallerData archive are
 * recorded for the process.
 */
#include "Engine/InstallerData.h"

#include <atomic>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Time.h"
#include "Engine/DataArchiveSearch.h"
#include "Engine/InstallLocation.h"
#include "Engine/InstallMedia.h"
#include "Engine/InstallerFile.h"
#include "Engine/LocalizedText.h"
#include "Engine/OggDecompress.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Engine/SystemServices.h"
#include "Engine/TextUtil.h"
#include "Engine/UiServices.h"
#include "Tessel/GrFile.h"

namespace {

std::atomic<uint32_t> g_temporaryCounter{0};

bool Exists(const std::string& path) { return Corvane::File::GetPathType(path.c_str()) != Corvane::kPathMissing; }

bool HasExtensionNoCase(std::string_view path, std::string_view extension) {
  const size_t separator = path.find_last_of("\\/");
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (separator != std::string_view::npos && dot < separator)) return false;
  const std::string_view found = path.substr(dot + 1);
  if (found.size() != extension.size()) return false;
  for (size_t i = 0; i < found.size(); ++i) {
    const char a = found[i] >= 'A' && found[i] <= 'Z' ? static_cast<char>(found[i] - 'A' + 'a') : found[i];
    const char b =
        extension[i] >= 'A' && extension[i] <= 'Z' ? static_cast<char>(extension[i] - 'A' + 'a') : extension[i];
    if (a != b) return false;
  }
  return true;
}

// A name beside the target that no other extraction uses at the same time.
std::string TemporaryNameFor(const std::string& target) {
  // The counter keeps two calls within the same microsecond apart: multiplied by an odd number
  // modulo 2^32, different counts give different products.
  const uint32_t unique =
      static_cast<uint32_t>(Corvane::Time::GetMicroseconds()) ^ (g_temporaryCounter.fetch_add(1) * 0x9E3779B9u);
  return StringPrintf("%s.%08x.temp", target, unique);
}

// Writes the bytes under a temporary name and renames it into place; the
// temporary file is removed when any step fails.
InstallerStatus WriteWhole(const std::string& target, const uint8_t* bytes, uint32_t size) {
  const std::string temporary = TemporaryNameFor(target);
  InstallerFile file;
  InstallerStatus status = file.Create(temporary);
  if (status.IsError()) return status;
  if (size > 0) status.Merge(file.Overwrite(size, bytes));
  // Closed before the rename, so the target name is given only to a file whose writing has ended.
  file.Close(status);
  if (!status.IsError() && !Corvane::File::Move(temporary.c_str(), target.c_str())) {
    // Another extraction may have put the same file in place meanwhile.
    if (!Exists(target))
      status = LocalizedError("{CouldntCreateFile%s} {ContactTechSupport} (ExtractTQXFile)", ToNativePath(target));
  }
  if (Exists(temporary)) Corvane::File::Delete(temporary.c_str());
  return status;
}

}  // namespace

// --- Extracted names ---------------------------------------------------------------

ExtractedNames& ExtractedNames::Instance() {
  static ExtractedNames* names = new ExtractedNames();
  return *names;
}

bool ExtractedNames::Contains(std::string_view name) {
  Corvane::ScopedLock lock(lock_);
  uint32_t value = 0;
  return names_.Lookup(name, value);
}

void ExtractedNames::Add(std::string_view name) {
  Corvane::ScopedLock lock(lock_);
  names_.Add(name, 1);
}

void ExtractedNames::Reset() {
  Corvane::ScopedLock lock(lock_);
  names_ = KeywordTable();
}

// --- Opening ---------------------------------------------------------------------------

std::string GetInstallerDataLocation(uint32_t kind) {
  const InstallerProductData& data = InstallerProductData::Instance();
  // The two UI kinds try their own symbol first. A kind without one falls through to
  // Win32_InstallerData, and an empty result makes LocateInstallerDataArchive use the internal
  // archive.
  const char* symbol = kind == kPreloadUIData ? "Win32_PreloadUIData" : kind == kMainUIData ? "Win32_MainUIData" : "";
  if (*symbol && data.IsDefined(symbol)) return data.Expand(std::string("{") + symbol + "}");
  if (data.IsDefined("Win32_InstallerData")) return data.Expand("{Win32_InstallerData}");
  return std::string();
}

std::string LocateInstallerDataArchive(std::string_view location, InstallerStatus& status) {
  status = InstallerStatus::Success();
  if (location.empty()) return Symbols::Instance().Expand("{InternalArchive}");
  // A location reads file:label:path on the disc. For inst.tqx:GAMEDISC2:Data\inst.tqx, inst.tqx
  // is looked for beside the bootstrap program, then Data\inst.tqx on the disc labelled GAMEDISC2.
  // Missing fields come out empty.
  const std::string file = GetField(location, ':', 0);
  const std::string label = GetField(location, ':', 1);
  const std::string discPath = GetField(location, ':', 2);
  const std::string beside = GetBootstrapPath() + file;
  SystemServices& system = GetSystemServices();
  // A copy beside the program is passed over when it lies on removable media; the disc is then
  // found by its label.
  if (!system.IsOnRemovableMedia(beside) && Corvane::File::GetPathType(beside.c_str()) == Corvane::kPathFile)
    return beside;
  std::string drive = FindMediaVolume(label, discPath);
  if (drive.empty()) drive = GetUiServices().RequestMedia(label, discPath, file);
  // No disc found and none supplied at the prompt: reported as a cancel, which
  // OpenInstallerDataArchive passes on.
  if (drive.empty()) {
    status = InstallerStatus::Cancel("");
    return std::string();
  }
  return drive + discPath;
}

InstallerStatus OpenInstallerDataArchive(TQXArchive& archive, uint32_t kind, uint32_t openFlags) {
  InstallerStatus status;
  const std::string path = LocateInstallerDataArchive(GetInstallerDataLocation(kind), status);
  if (status.IsError()) return status;
  return archive.OpenOnIOUnit(path, 0, 0, kInstallerDataPriority, openFlags);
}

// --- Extraction ---------------------------------------------------------------------

bool IsContainedName(std::string_view name) {
  if (name.empty() || name.front() == '\\' || name.front() == '/') return false;
  // A drive ("C:x") or an alternate stream names somewhere else.
  if (name.find(':') != std::string_view::npos) return false;
  // Compares whole components, so a..b and ... pass, while .. is refused wherever it stands, even
  // in a\..\b, which would stay inside the folder.
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

InstallerStatus ExtractTQXFile(std::string_view target, std::string_view name, uint32_t archive) {
  std::string path(target);
  // For an .ogg target this tests the .ogg name, which is not the one written, so the sound is
  // decoded again on each call.
  if (Exists(path)) return InstallerStatus::Success();
  std::vector<uint8_t> bytes;
  // Read before the folder is made, so a name the archive lacks leaves nothing on disk.
  InstallerStatus status = ReadArchivedFile(name, archive, bytes);
  if (status.IsError()) return status;

  const std::string folder = GetParentFolder(path);
  if (!folder.empty() && Corvane::File::GetPathType(folder.c_str()) != Corvane::kPathDirectory &&
      !Corvane::File::CreateDirectoryPlain(folder.c_str(), true))
    return LocalizedError("{CouldntCreateFolder%s} {ContactTechSupport} (ExtractTQXFile)", ToNativePath(folder));

  if (HasExtensionNoCase(path, "ogg")) {
    ReplaceExtension(path, "ogg", "wav");
    std::vector<uint8_t> wav;
    status.Merge(InstallerDecompressOgg(bytes.data(), static_cast<uint32_t>(bytes.size()), wav));
    if (status.IsError()) return status;
    status.Merge(WriteWhole(path, wav.data(), static_cast<uint32_t>(wav.size())));
    return status;
  }
  status.Merge(WriteWhole(path, bytes.data(), static_cast<uint32_t>(bytes.size())));
  return status;
}

InstallerStatus ExtractInstallerFileFromArchive(std::string_view name, uint32_t archive, std::string_view destination) {
  std::string source(name);
  // Callers may ask for the .wav they will get, though the archive holds the .ogg: Sound\music.wav
  // is read as Sound\music.ogg, and ExtractTQXFile writes it as Sound\music.wav again.
  ReplaceExtension(source, "wav", "ogg");
  const std::string media = ToMediaFileName(source, 0);
  // The check is made on the name without its media root, since that is what gets appended to
  // destination.
  if (!IsContainedName(media))
    return LocalizedError(
        "The file name \"%s\" leaves its folder. {ContactTechSupport} (ExtractInstallerFileFromArchive)", media);
  if (archive == 0) archive = FindOpenArchive(0);
  return ExtractTQXFile(std::string(destination) + media, source, archive);
}

InstallerStatus ExtractInstallerFolder(uint32_t archive, std::string_view folder, std::string_view destination) {
  TQXEnumerator listing;
  InstallerStatus status = listing.Open(archive, folder, GRFILE_ENUM_RECURSIVE | GRFILE_ENUM_FILES);
  if (status.IsError()) return status;
  for (;;) {
    std::string name;
    const InstallerStatus next = listing.Next(name);
    if (next.IsError()) {
      status.Merge(next);
      break;
    }
    if (name.empty()) break;
    // One refused name does not stop the rest: it is skipped, and its error stays in the merged
    // status.
    if (!IsContainedName(name)) {
      status.Merge(LocalizedError(
          "The file name \"%s\" leaves its folder. {ContactTechSupport} (ExtractInstallerFolder)", name));
      continue;
    }
    // Both pairs are joined without a separator, so folder and destination must end in one.
    status.Merge(ExtractTQXFile(std::string(destination) + name, std::string(folder) + name, archive));
  }
  listing.Close();
  return status;
}

InstallerStatus ExtractFromInstallerDataArchive(std::string_view name, bool folder, uint32_t kind, uint32_t openFlags) {
  // Only kInstallerData names are remembered. A hit skips the archive altogether, even if the
  // extracted file has been deleted since.
  if (kind == kInstallerData && ExtractedNames::Instance().Contains(name)) return InstallerStatus::Success();
  TQXArchive archive;
  InstallerStatus status = OpenInstallerDataArchive(archive, kind, openFlags);
  if (status.IsError()) return status;
  const std::string temp = GetTempDataFolder();
  if (folder)
    status.Merge(ExtractInstallerFolder(archive.GetHandle(), name, temp));
  else
    status.Merge(ExtractInstallerFileFromArchive(name, archive.GetHandle(), temp));
  // Only a finished extraction counts as done: a failed one is tried again.
  if (kind == kInstallerData && !status.IsError()) ExtractedNames::Instance().Add(name);
  archive.Close();
  return status;
}

InstallerStatus ExtractInstallerFile(std::string_view name) {
  const std::string target = GetTempDataFolder() + std::string(name);
  if (Exists(target)) return InstallerStatus::Success();
  // Becomes the full archive path when the map knows the name, so a short name finds its locale or
  // global folder.
  const std::string media = ToMediaFileName(name, 1);
  InstallerStatus status = ExtractFromInstallerDataArchive(media, false, kPreloadUIData, 0);
  if (status.GetSeverity() >= InstallerStatus::kError) {
    InstallerStatus retry = ExtractFromInstallerDataArchive(media, false, kMainUIData, 0);
    // The second result replaces the first only below a warning; otherwise the preload failure is
    // the one reported.
    if (retry.GetSeverity() < InstallerStatus::kWarning) status = retry;
  }
  return status;
}
