#pragma once
// An installed Velmora II at version 1 (build 90) under a test data root,
// and beside it a signed patch to version 2 (build 100) whose plan holds
// every kind of record: archive files patched, added, deleted and carried
// over, a second language, files on disk patched from the backup archive,
// from the hard drive and from the base archive, a folder and files of the
// delete list, left-over temporary files, patch notes, a partial archive and
// a list of files of a campaign that is not installed. Version2() says what
// the install must look like after the patch.
//
//   TestSupport::ScopedDataRoot root;
//   TestSupport::PatchScenario::Scenario scenario;
//   scenario.Write(root);
//   ... point the product data at kRegistryKey, run the generator and the install ...
//   for (const auto& [path, bytes] : scenario.Version2().disk) ...

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"

namespace TestSupport::PatchScenario {

inline constexpr const char* kInstall = "C:\\Games\\Velmora II\\";
// The product data's "{BaseInstallRegistryKey}": key and value below the
// maker's settings root, machine-wide.
inline constexpr const char* kRegistryKey = "Velmora II Retail\\InstallPath";
inline constexpr const char* kRegistrySettingsKey = "Software\\Corvane Entertainment\\Velmora II Retail";
inline constexpr const char* kPatchArchive = "vm2-patch.TQX";
inline constexpr const char* kPartialArchive = "vm2-partial-1.TQX";
inline constexpr const char* kProgram = "Velmora II.exe";
inline constexpr const char* kSignatureText = "Velmora";

enum class PatchData {
  kOwnWriter,  // a difference written by the test, the same bytes in every run
  kBsdiff,     // Debian's bsdiff, turned into the patch container
};

struct Options {
  PatchData data = PatchData::kOwnWriter;
  std::string patchVersion = "Velmora II 1.0.0.100";
  // A "SourceVersion" line after the version condition (the text the
  // install log's title shows), none when empty.
  std::string sourceVersion;
  // Archive entries, files on disk and delete-list names holding `"`, `&`,
  // `<`, `>` and "--".
  bool markupNames = false;
};

// What the install holds after the patch. Paths are relative to the install
// folder, with "\".
struct Expected {
  std::map<std::string, std::string> disk;                            // file -> bytes
  std::set<std::string> diskGone;                                     // files and folders that must be gone
  std::map<std::string, std::map<std::string, std::string>> entries;  // archive -> entry -> bytes
  std::map<std::string, std::set<std::string>> entriesGone;           // archive -> entries it must not show
};

class Scenario {
 public:
  explicit Scenario(Options options = {});

  // Writes version 1 and its registry value below the data root, and the
  // patch and partial archives into patchFolder ("C:\...\", the install
  // folder by default).
  void Write(const ScopedDataRoot& root, const std::string& patchFolder = kInstall) const;

  const Expected& Version2() const { return expected_; }
  // Every file of version 1 below the install folder (host-relative "/" paths) -> bytes.
  const std::map<std::string, std::string>& Version1Files() const { return version1_; }
  const Options& GetOptions() const { return options_; }
  // The patch's files (the archive's entries).
  const std::map<std::string, std::string>& PatchFiles() const { return patch_; }
  const std::map<std::string, std::string>& PartialFiles() const { return partial_; }

  // The strong key's `signature` value the script must name ("modulus/exponent/text").
  static std::string SignatureValue();

 private:
  void Build();
  void Disk(const std::string& path, const std::string& bytes);
  void Archive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files);
  // The patch data for from -> to, stored as patchName.
  void PatchData(const std::string& patchName, const std::string& from, const std::string& to);

  Options options_;
  std::map<std::string, std::string> version1_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> archives_;
  std::map<std::string, std::string> patch_;
  std::map<std::string, std::string> partial_;
  Expected expected_;
};

// "Velmora II.exe" of the PE builder at 1.0.0.<build>, describing the tools
// component at toolsVersion.
std::string ProgramFile(uint16_t build, const char* toolsVersion = "45");

// Patch data that turns from into to: a version-2 container around an
// uncompressed difference. OwnDifference writes one that needs no peer;
// BsdiffDifference runs Debian's bsdiff ("" when it is missing or fails).
std::string OwnDifference(const std::string& from, const std::string& to);
std::string BsdiffDifference(const std::string& from, const std::string& to);

// The host path of a "C:\..." path of the data root.
std::string HostPath(const ScopedDataRoot& root, const std::string& windowsPath);

}  // namespace TestSupport::PatchScenario
