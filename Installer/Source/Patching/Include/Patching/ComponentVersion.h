#pragma once
// Component versions and where to find them. An installed product is made of
// components (the game executable, the data of each language, the
// online-service library, the tools); each carries a small description that
// names its product, itself and its version. A blueprint names a component
// by product and component code and lists locators, each knowing one place
// where such a description may be found; asking the blueprint runs them in
// order until one yields the right record. Windows version resources are
// read into FileVersionNumber records here too.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Sys/Mutex.h"

// Four signed numbers from a module's version resource; -1 marks a field
// that is not known.
struct FileVersionNumber {
  int32_t major = -1;
  int32_t minor = -1;
  int32_t release = -1;
  int32_t build = -1;

  // All four fields unknown.
  static void Clear(FileVersionNumber& record);
  // "%d.%d.%d.%d": fewer than four numbers, a negative one or an empty text
  // give the unknown version.
  static void Parse(FileVersionNumber& out, std::string_view text);

  bool IsUnknown() const { return major == -1 && minor == -1 && release == -1 && build == -1; }
  bool operator==(const FileVersionNumber&) const = default;
};

// The unknown version.
extern const FileVersionNumber kUnknownFileVersion;

// The file version of a program or library file. False when the path is no
// file or has no readable version; out changes only on success. The running
// program's own file answers the version compiled in.
bool ReadFileVersion(const char* path, FileVersionNumber* out);
// The product version, read into the caller's record directly: a failure
// after the path check leaves it at 0.0.0.0; an empty path leaves it as it was.
bool ReadProductVersion(const char* path, FileVersionNumber* out);
// ReadFileVersion into a record that starts unknown, copied to out when given.
bool ReadFileVersionInto(const char* path, FileVersionNumber* out);

// A four-byte code compared as a 32-bit number, first byte most significant.
struct ComponentCode {
  uint8_t bytes[4] = {0, 0, 0, 0};

  // The first four characters of the text, the rest zero bytes.
  static ComponentCode FromText(std::string_view text);
  uint32_t ToNumber() const;
  // Its non-zero bytes in order.
  std::string ToText() const;

  bool operator==(const ComponentCode& other) const { return ToNumber() == other.ToNumber(); }
  bool operator<(const ComponentCode& other) const { return ToNumber() < other.ToNumber(); }
};

// What reading a description gives.
struct ComponentRecord {
  ComponentCode product;
  ComponentCode component;
  std::string location;  // the file, archive or module it was read from
  std::string version;   // as written in the description

  bool operator<(const ComponentRecord& other) const;
};

// A registry value of the settings registry naming an install folder.
struct RegistryValueRef {
  static constexpr uint32_t kCurrentUserOnly = 1;
  static constexpr uint32_t kLocalMachineOnly = 2;

  RegistryValueRef() = default;
  // The key is kept with every '/' turned into '\'.
  RegistryValueRef(uint32_t hive, std::string_view key, std::string_view valueName);

  // The value as text (at most 260 bytes); false when it cannot be read or
  // the hive selector is neither of the two.
  bool Read(std::string* out) const;

  uint32_t hive = 0;
  std::string key;
  std::string valueName;
};

namespace Version {

// What Locate does with a resolved path.
enum LocatorKind : int32_t {
  kLocatorNothing = 0,
  kLocatorDisabled = 1,           // and IsUsable is false
  kLocatorProgramResource = 2,    // resource "DAVEDADOVADADIZE" of a Windows program
  kLocatorGameBuild = 3,          // build number of the second product's game executable
  kLocatorProgramBundle = 4,      // "Contents/Resources/DavedadOvadadize.xml" of a Mac bundle
  kLocatorCleared = 5,            // nothing, and the list is cleared
  kLocatorArchive = 6,            // "DavedadOvadadize.xml" inside a TQX archive ("archive#folder")
  kLocatorLibraryResource = 7,    // as 2, for libraries
  kLocatorLibraryBundle = 8,      // as 4, for libraries
  kLocatorExecutableSection = 9,  // section "__TEXT"/"DAVEDADOVADADIZE" of a Mach-O or universal file
  kLocatorOffsetText = 10,        // text at the offset held in the file's first four bytes
};

// One place where a component description may be found.
class ComponentLocator {
 public:
  explicit ComponentLocator(int32_t kind, int32_t word = 0) : kind_(kind), word_(word) {}
  virtual bool ResolvePath(std::string* out) const;
  virtual ~ComponentLocator() = default;
  virtual std::unique_ptr<ComponentLocator> Clone() const;
  virtual bool IsUsable() const { return kind_ != kLocatorDisabled; }
  // Empties out, resolves the path and runs the reader of the kind on it;
  // the reader appends what it read.
  virtual bool Locate(std::vector<ComponentRecord>* out) const;

  int32_t Kind() const { return kind_; }
  // Kept and copied; every locator of this system sets it to 0 and nothing
  // reads it.
  int32_t Word() const { return word_; }

 protected:
  ComponentLocator(const ComponentLocator&) = default;

 private:
  int32_t kind_;
  int32_t word_;
};

class AbsolutePathLocator : public ComponentLocator {
 public:
  AbsolutePathLocator(std::string path, int32_t kind) : ComponentLocator(kind), path_(std::move(path)) {}
  bool ResolvePath(std::string* out) const override;
  std::unique_ptr<ComponentLocator> Clone() const override;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A path relative to an install folder named in the settings registry.
class RegistryPathLocator : public ComponentLocator {
 public:
  // Lookup modes: below 6, the own reference and then the same value of
  // the hive the mode selects; 6 and above, the own reference only. Either
  // falls back to the core file system's working directory.
  static constexpr uint32_t kModeThenLocalMachine = 2;
  static constexpr uint32_t kModeOwnHiveOnly = 6;

  RegistryPathLocator(RegistryValueRef reference, std::string relativePath, int32_t kind, uint32_t mode)
      : ComponentLocator(kind), reference_(std::move(reference)), relative_(std::move(relativePath)), mode_(mode) {}
  bool ResolvePath(std::string* out) const override;
  std::unique_ptr<ComponentLocator> Clone() const override;

  const RegistryValueRef& Reference() const { return reference_; }
  const std::string& RelativePath() const { return relative_; }
  uint32_t Mode() const { return mode_; }

 private:
  RegistryValueRef reference_;
  std::string relative_;
  uint32_t mode_;
};

// A component by its two codes and the places to look for it, in order.
class ComponentBlueprint {
 public:
  // Keeps, in order, each locator that is given and usable.
  ComponentBlueprint(ComponentCode product, ComponentCode component, std::unique_ptr<ComponentLocator> first = nullptr,
                     std::unique_ptr<ComponentLocator> second = nullptr,
                     std::unique_ptr<ComponentLocator> third = nullptr);
  ComponentBlueprint(const ComponentBlueprint& other);  // clones every locator
  ComponentBlueprint& operator=(const ComponentBlueprint& other);
  ComponentBlueprint(ComponentBlueprint&&) = default;
  ComponentBlueprint& operator=(ComponentBlueprint&&) = default;
  ~ComponentBlueprint() = default;

  // Appends a locator when it is usable.
  void AddLocator(std::unique_ptr<ComponentLocator> locator);

  // The first record, from the first locator that yields one, whose codes
  // are the blueprint's; false (out null) when no locator yields it.
  bool FindComponent(std::unique_ptr<ComponentRecord>* out) const;

  ComponentCode Product() const { return product_; }
  ComponentCode Component() const { return component_; }
  const std::vector<std::unique_ptr<ComponentLocator>>& Locators() const { return locators_; }

 private:
  ComponentCode product_;
  ComponentCode component_;
  std::vector<std::unique_ptr<ComponentLocator>> locators_;
};

// Owned blueprints; destroying the list destroys them and their locators.
using ComponentBlueprints = std::vector<std::unique_ptr<ComponentBlueprint>>;

}  // namespace Version

// The process-wide list of the blueprints of one program.
class ComponentRegistry {
 public:
  // Program indexes of the blueprint builders.
  static constexpr int kSecondProduct = 0;
  static constexpr int kStrategyGame = 1;

  explicit ComponentRegistry(int programIndex);
  ComponentRegistry(const ComponentRegistry&) = delete;
  ComponentRegistry& operator=(const ComponentRegistry&) = delete;

  // Rebuilds the list with the program's builder (the install folder and
  // its Versions folder are read again).
  void Refresh();

  int ProgramIndex() const { return programIndex_; }
  // Searched without the lock: the list changes only in Refresh.
  const std::vector<Version::ComponentBlueprint>& Blueprints() const { return blueprints_; }
  // The first blueprint with these two codes, or null.
  const Version::ComponentBlueprint* Find(ComponentCode product, ComponentCode component) const;

 private:
  Corvane::Mutex lock_;
  int programIndex_;
  std::vector<Version::ComponentBlueprint> blueprints_;
};

// The registry, created on the first call with that call's program index;
// later calls return it whatever index they pass.
ComponentRegistry* GetComponentRegistry(int programIndex);
// Destroys the registry; the next GetComponentRegistry builds a new one.
void DestroyComponentRegistry();
