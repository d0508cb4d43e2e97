/*
 * Parses and reads four-part file versions, and finds component records through a registry of
 * blueprints. A blueprint names one product and component and holds locators in search order; each
 * locator resolves a path and passes it to the reader for its kind, and the first record with both
 * codes wins. The shared ComponentRegistry is built on the first call of GetComponentRegistry and
 * lives until DestroyComponentRegistry. The two calls share a mutex, but pointers handed out
 * earlier do not survive the destruction.
 */
#include "Patching/ComponentVersion.h"

#include <cctype>
#include <limits>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Path.h"
#include "Patching/ComponentDescription.h"
#include "Patching/ProductBlueprints.h"
#include "Platform/Resources/VersionInfo.h"

const FileVersionNumber kUnknownFileVersion{};

namespace {

// One "%d" conversion of the scanf family: blanks, an optional sign, at
// least one digit. A number that does not fit is no number.
bool ScanNumber(std::string_view text, size_t* at, int32_t* out) {
  // Works on a copy of the position: the caller's position and number change only on success.
  size_t i = *at;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits = i;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i++] - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is. One
    // more than the maximum is let through because -2147483648 is valid; a positive 2147483648 is
    // refused after the sign is applied.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return false;
  }
  if (i == digits) return false;
  value = negative ? -value : value;
  if (value > std::numeric_limits<int32_t>::max()) return false;
  *out = static_cast<int32_t>(value);
  *at = i;
  return true;
}

enum class VersionField { kFile, kProduct };

// The routine both version readers share: the record is zeroed first and
// filled only from a whole fixed file information.
bool ReadVersionResource(const char* path, FileVersionNumber& record, VersionField which) {
  // Every failure below leaves zeros in the record. ReadProductVersion passes the caller's own
  // record and so exposes this; ReadFileVersion works on a copy.
  record = FileVersionNumber{0, 0, 0, 0};
  if (!path || Corvane::File::GetPathType(path) != Corvane::kPathFile) return false;
  Platform::Resources::FixedFileInfo info;
  if (!Platform::Resources::ReadFixedFileInfo(path, &info)) return false;
  const uint32_t ms = which == VersionField::kFile ? info.fileVersionMS : info.productVersionMS;
  const uint32_t ls = which == VersionField::kFile ? info.fileVersionLS : info.productVersionLS;
  // Each 32-bit half packs two 16-bit numbers, the higher one first: 0x00010002 gives major 1 and
  // minor 2.
  record.major = static_cast<int32_t>(ms >> 16);
  record.minor = static_cast<int32_t>(ms & 0xFFFF);
  record.release = static_cast<int32_t>(ls >> 16);
  record.build = static_cast<int32_t>(ls & 0xFFFF);
  return true;
}

}  // namespace

void FileVersionNumber::Clear(FileVersionNumber& record) { record = kUnknownFileVersion; }

void FileVersionNumber::Parse(FileVersionNumber& out, std::string_view text) {
  out = kUnknownFileVersion;
  int32_t numbers[4] = {};
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return;
      ++at;
    }
    if (!ScanNumber(text, &at, &numbers[i]) || numbers[i] < 0) return;
  }
  out = FileVersionNumber{numbers[0], numbers[1], numbers[2], numbers[3]};
}

bool ReadFileVersion(const char* path, FileVersionNumber* out) {
  if (!out) return false;
  // The copy keeps the caller's version unchanged when the read fails.
  FileVersionNumber copy = *out;
  if (!ReadVersionResource(path, copy, VersionField::kFile)) return false;
  *out = copy;
  return true;
}

bool ReadProductVersion(const char* path, FileVersionNumber* out) {
  if (!out || !path || !*path) return false;
  return ReadVersionResource(path, *out, VersionField::kProduct);
}

// Unlike ReadFileVersion, this overwrites the caller's record on failure too, with the unknown
// version.
bool ReadFileVersionInto(const char* path, FileVersionNumber* out) {
  FileVersionNumber record = kUnknownFileVersion;
  const bool ok = ReadFileVersion(path, &record);
  if (out) *out = record;
  return ok;
}

// Takes at most four bytes and stops at a zero, so "Y2" sets two bytes and longer text is cut.
ComponentCode ComponentCode::FromText(std::string_view text) {
  ComponentCode code;
  for (size_t i = 0; i < 4 && i < text.size() && text[i] != '\0'; ++i) code.bytes[i] = static_cast<uint8_t>(text[i]);
  return code;
}

// The first byte becomes the highest, so comparing numbers orders codes like their text. "Y2"
// gives 0x59320000 when the other two bytes are zero.
uint32_t ComponentCode::ToNumber() const {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

std::string ComponentCode::ToText() const {
  std::string text;
  for (uint8_t b : bytes) {
    if (b) text.push_back(static_cast<char>(b));
  }
  return text;
}

// Orders by product first, then component; location and version play no part, so records differing
// only in those count as equivalent.
bool ComponentRecord::operator<(const ComponentRecord& other) const {
  if (product.ToNumber() != other.product.ToNumber()) return product.ToNumber() < other.product.ToNumber();
  return component.ToNumber() < other.component.ToNumber();
}

RegistryValueRef::RegistryValueRef(uint32_t hiveSelector, std::string_view keyText, std::string_view value)
    : hive(hiveSelector), key(keyText), valueName(value) {
  // Registry keys are separated by backslashes, so keys may be written with either slash. The
  // value name stays as given.
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
}

namespace Version {

// The base class has no path to offer, so Locate fails for it after clearing the output.
bool ComponentLocator::ResolvePath(std::string*) const { return false; }

// A derived locator has to override this: the copy made here holds only the base part and could no
// longer resolve a path.
std::unique_ptr<ComponentLocator> ComponentLocator::Clone() const {
  return std::unique_ptr<ComponentLocator>(new ComponentLocator(*this));
}

bool ComponentLocator::Locate(std::vector<ComponentRecord>* out) const {
  if (!out) return false;
  // Cleared before the path is resolved, so records from an earlier call never survive a failure.
  out->clear();
  std::string path;
  if (!ResolvePath(&path)) return false;
  switch (kind_) {
    case kLocatorProgramResource:
    case kLocatorLibraryResource:
      return ReadModuleComponent(path.c_str(), out);
    case kLocatorGameBuild:
      return ReadGameBuildComponent(path.c_str(), out);
    case kLocatorProgramBundle:
    case kLocatorLibraryBundle:
      return ReadBundleComponent(path.c_str(), out);
    case kLocatorCleared:
      out->clear();
      return false;
    case kLocatorArchive:
      return ReadArchiveComponent(path.c_str(), out);
    case kLocatorExecutableSection:
      return ReadExecutableComponent(path.c_str(), out);
    case kLocatorOffsetText:
      return ReadOffsetTextComponent(path.c_str(), out);
    default:
      return false;
  }
}

bool AbsolutePathLocator::ResolvePath(std::string* out) const {
  if (!out) return false;
  *out = path_;
  return true;
}

std::unique_ptr<ComponentLocator> AbsolutePathLocator::Clone() const {
  return std::make_unique<AbsolutePathLocator>(*this);
}

bool RegistryPathLocator::ResolvePath(std::string* out) const {
  if (!out) return false;
  std::vector<RegistryValueRef> attempts{reference_};
  // Here the mode doubles as the hive selector for a second attempt with the same key and value
  // name. From kModeOwnHiveOnly upwards there is no second attempt.
  if (mode_ < kModeOwnHiveOnly) attempts.emplace_back(mode_, reference_.key, reference_.valueName);
  for (const RegistryValueRef& attempt : attempts) {
    std::string folder, path;
    // The first value that can be read and joined ends the search; whether the resulting path
    // exists is left to the reader that opens it.
    if (attempt.Read(&folder) && Corvane::Path::JoinToString(path, folder, relative_) && !path.empty()) {
      *out = std::move(path);
      return true;
    }
  }
  // With no usable registry value, the relative path is taken from the working directory.
  char workingDirectory[Corvane::kFilePathBufferSize];
  workingDirectory[0] = '\0';
  Corvane::File::GetWorkingDirectory(workingDirectory, sizeof workingDirectory);
  std::string path;
  if (!Corvane::Path::JoinToString(path, workingDirectory, relative_) || path.empty()) return false;
  *out = std::move(path);
  return true;
}

std::unique_ptr<ComponentLocator> RegistryPathLocator::Clone() const {
  return std::make_unique<RegistryPathLocator>(*this);
}

// The order of the arguments is the order of the search. Null locators are allowed, as AddLocator
// drops them.
ComponentBlueprint::ComponentBlueprint(ComponentCode product, ComponentCode component,
                                       std::unique_ptr<ComponentLocator> first,
                                       std::unique_ptr<ComponentLocator> second,
                                       std::unique_ptr<ComponentLocator> third)
    : product_(product), component_(component) {
  AddLocator(std::move(first));
  AddLocator(std::move(second));
  AddLocator(std::move(third));
}

ComponentBlueprint::ComponentBlueprint(const ComponentBlueprint& other)
    : product_(other.product_), component_(other.component_) {
  // The locators are held by unique_ptr, so each copy needs clones of its own. AddLocator admits
  // no null, which lets the loop dereference them unchecked.
  for (const auto& locator : other.locators_) locators_.push_back(locator->Clone());
}

ComponentBlueprint& ComponentBlueprint::operator=(const ComponentBlueprint& other) {
  // The copy is complete before this object changes. The inner assignment needs a move assignment
  // in the class; without one it would call this operator again without end.
  if (this != &other) *this = ComponentBlueprint(other);
  return *this;
}

void ComponentBlueprint::AddLocator(std::unique_ptr<ComponentLocator> locator) {
  if (locator && locator->IsUsable()) locators_.push_back(std::move(locator));
}

bool ComponentBlueprint::FindComponent(std::unique_ptr<ComponentRecord>* out) const {
  if (!out) return false;
  out->reset();
  for (const auto& locator : locators_) {
    std::vector<ComponentRecord> records;
    // A failed locator is skipped along with any records it found before failing, and the next one
    // gets its turn.
    if (!locator->Locate(&records)) continue;
    for (const ComponentRecord& record : records) {
      if (record.product == product_ && record.component == component_) {
        *out = std::make_unique<ComponentRecord>(record);
        return true;
      }
    }
  }
  return false;
}

}  // namespace Version

// --- the registry -------------------------------------------------------------

namespace {

struct RegistryHolder {
  Corvane::Mutex lock;
  std::unique_ptr<ComponentRegistry> registry;
};

RegistryHolder& Holder() {
  // Built on first use, so it does not depend on the order in which static objects of other files
  // are set up.
  static RegistryHolder holder;
  return holder;
}

}  // namespace

ComponentRegistry::ComponentRegistry(int programIndex) : programIndex_(programIndex) { Refresh(); }

void ComponentRegistry::Refresh() {
  Corvane::ScopedLock lock(lock_);
  // Other program indexes match neither branch below and leave the registry empty.
  blueprints_.clear();
  Version::ComponentBlueprints built;
  if (programIndex_ == kSecondProduct) {
    BuildSecondProductBlueprints(&built);
  } else if (programIndex_ == kStrategyGame) {
    BuildStrategyGameBlueprints(&built);
  }
  for (const auto& blueprint : built) {
    // The outer lock on the same mutex is still held, so the mutex has to be one its owner may
    // take again.
    Corvane::ScopedLock append(lock_);
    blueprints_.push_back(*blueprint);
  }
}

// The returned pointer refers into blueprints_, which Refresh empties, so do not keep it across a
// refresh.
const Version::ComponentBlueprint* ComponentRegistry::Find(ComponentCode product, ComponentCode component) const {
  for (const Version::ComponentBlueprint& b : blueprints_) {
    if (b.Product() == product && b.Component() == component) return &b;
  }
  return nullptr;
}

ComponentRegistry* GetComponentRegistry(int programIndex) {
  RegistryHolder& h = Holder();
  Corvane::ScopedLock lock(h.lock);
  // The program index matters only while no registry exists; later calls get the existing one
  // whatever index they pass.
  if (!h.registry) h.registry = std::make_unique<ComponentRegistry>(programIndex);
  return h.registry.get();
}

void DestroyComponentRegistry() {
  RegistryHolder& h = Holder();
  Corvane::ScopedLock lock(h.lock);
  h.registry.reset();
}
