#pragma once
// What the patch planner learns about every file while it turns a patch into
// an install script: the file records keyed by target path, the files that
// live on disk, the names kept on disk, the plain-file copies, the installed
// codes, and the pool of archive names the records point into. The list-file
// readers and source discovery fill these; the script writers read them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// A file's code (a locale such as "enUS", "base" or "vosk"), at most four
// characters in five bytes with the terminator.
struct PatchCode {
  char text[5] = {0, 0, 0, 0, 0};

  // The first four characters of the text (a shorter one whole).
  static PatchCode FromText(std::string_view codeText);
  std::string_view View() const;
  bool IsEmpty() const { return text[0] == 0; }
  // Case ignored.
  bool EqualsIgnoringCase(std::string_view other) const;
  bool operator==(const PatchCode& other) const;
};

// One file of the plan.
struct PatchFileRecord {
  // Arguments in the order of the plan: patch data name, target name, the
  // fourth list field, installed archive name, carried over, deleted, size,
  // run-once, patch archive, no backup, code text. The code is the code
  // text's first four characters; when its fifth is a separator, the rest
  // of the code text (native, with "\" appended) is the subfolder.
  PatchFileRecord(std::string patchFileName, std::string targetName, std::string extra, const char* sourceArchiveName,
                  bool carriedOver, bool deleted, uint32_t size, bool runOnce, uint32_t patchArchive, bool noBackup,
                  std::string_view codeText);

  std::string patchFileName;  // inside the patch archive, native; empty for deletions and carried-over files
  const char* sourceArchiveName = nullptr;  // interned relative name of the installed archive holding it, or null
  PatchCode code;
  std::string subfolder;   // native, ending in "\"; empty when none
  std::string targetName;  // native, without the subfolder
  std::string extra;       // fourth field of a "patch.lst" line
  bool resolved = false;   // the installed side is settled
  bool optional = false;
  bool carriedOver = false;
  bool deleted = false;
  bool revert = false;
  bool onDisk = false;
  bool noBackup = false;
  bool keepOnDisk = false;
  bool runOnce = false;
  bool foundByKey = false;  // found in the open archives under its full key
  uint32_t size = 0;        // 0xFFFFFFFF for 4 GiB or more
  uint32_t patchArchive = 0;
};

PatchFileRecord MakeDeletedRecord(std::string_view codeText);
PatchFileRecord MakePatchListRecord(std::string patchFileName, std::string targetName, std::string extra, uint32_t size,
                                    bool runOnce, uint32_t patchArchive, bool noBackup, std::string_view codeText);
PatchFileRecord MakeCarriedOverRecord(const char* sourceArchiveName, uint32_t size, std::string_view codeText);

// Native relative target path (subfolder, then target name) to records,
// ordered byte by byte; one key may hold several records, and insertion
// always adds.
using PatchFileMap = std::multimap<std::string, PatchFileRecord>;

// A file kept on disk, from "hdfiles.lst".
struct OnDiskEntry {
  std::string path;  // native
  mutable uint8_t found = 0;
  PatchCode code;
  mutable uint32_t size = 0;  // as listed in the backup archive

  bool operator<(const OnDiskEntry& other) const { return path < other.path; }
};
using OnDiskFileSet = std::multiset<OnDiskEntry>;

// Byte-wise ordered, duplicates ignored.
using KeepOnDiskNames = std::set<std::string>;

// One file copied as a plain file.
struct DiskFileEntry {
  std::string sourceName;
  std::string auxName;
  std::string targetPath;
  uint32_t size = 0;
  bool optional = false;
  bool runOnce = false;
};

// The installed codes: at most 17, in the product's code order.
struct InstalledCodes {
  static constexpr size_t kSlots = 17;
  PatchCode slots[kSlots];

  // Codes before the first empty slot.
  size_t Count() const;
  // False when every slot is taken.
  bool Append(std::string_view code);
  void Clear() { *this = InstalledCodes(); }
  bool operator==(const InstalledCodes& other) const;
};

// The process-wide pool of archive names. Texts are stored once and never
// move, so the records may keep plain pointers; each text also has a non-zero
// 32-bit id that fits the archive library's context value.
class StringPool {
 public:
  static StringPool& Instance();

  StringPool();
  // The process-wide pool is never destroyed; others free their texts.
  ~StringPool();
  StringPool(const StringPool&) = delete;
  StringPool& operator=(const StringPool&) = delete;

  const char* Intern(std::string_view text);
  uint32_t InternId(std::string_view text);
  // Null for 0 and for an id never given out.
  const char* TextOfId(uint32_t id) const;
  // The id of a pointer Intern gave out; 0 for any other.
  uint32_t IdOf(const char* interned) const;

  size_t BytesUsed() const;
  size_t BlockCount() const;

 private:
  struct State;
  State* state_;
};

// Pointers stay valid for the whole process.
const char* InternString(std::string_view text);

// Among the records whose key is the native form of path, the first whose
// code equals the code text's first four characters (case ignored).
PatchFileMap::iterator FindFileRecord(PatchFileMap& map, std::string_view path, std::string_view codeText);
// Among the entries of the path, the first whose code is the code or "base"
// (case ignored).
OnDiskFileSet::const_iterator FindOnDiskEntry(const OnDiskFileSet& set, std::string_view path, std::string_view code);
// Some record not on disk carries the code's first four characters (exact).
bool HasArchiveRecordForCode(const PatchFileMap& map, std::string_view code);
// With a standalone bundle's component applied, the component folder in front
// of a patch file name that does not already hold it.
std::string PrefixBundleFolder(std::string_view path);

// Whether a name from a patch or an installed archive stays inside the folder
// it is meant for: not empty, no leading separator, no drive, no ".."
// component, and at least one component that is not ".".
bool IsContainedPatchName(std::string_view name);
