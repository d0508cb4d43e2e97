#include "Patching/PatchPlan.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <unordered_map>

#include "Corvane/Sys/Mutex.h"
#include "Engine/InstallerState.h"
#include "Engine/TextUtil.h"
#include "Patching/PatchCommand.h"

namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view CodePart(std::string_view codeText) {
  return codeText.substr(0, std::min<size_t>(codeText.size(), 4));
}

}  // namespace

// --- codes -----------------------------------------------------------------------

PatchCode PatchCode::FromText(std::string_view codeText) {
  PatchCode code;
  const std::string_view part = CodePart(codeText);
  // A NUL inside the text ends the code, as it would in the five bytes.
  for (size_t i = 0; i < part.size() && part[i] != 0; ++i) code.text[i] = part[i];
  return code;
}

std::string_view PatchCode::View() const { return std::string_view(text, strnlen(text, 4)); }

bool PatchCode::EqualsIgnoringCase(std::string_view other) const { return EqualIgnoringCase(View(), other); }

bool PatchCode::operator==(const PatchCode& other) const { return View() == other.View(); }

size_t InstalledCodes::Count() const {
  size_t n = 0;
  while (n < kSlots && !slots[n].IsEmpty()) ++n;
  return n;
}

bool InstalledCodes::Append(std::string_view code) {
  const size_t n = Count();
  if (n >= kSlots) return false;
  slots[n] = PatchCode::FromText(code);
  return true;
}

bool InstalledCodes::operator==(const InstalledCodes& other) const {
  for (size_t i = 0; i < kSlots; ++i)
    if (!(slots[i] == other.slots[i])) return false;
  return true;
}

// --- records ---------------------------------------------------------------------

PatchFileRecord::PatchFileRecord(std::string patchFileName_, std::string targetName_, std::string extra_,
                                 const char* sourceArchiveName_, bool carriedOver_, bool deleted_, uint32_t size_,
                                 bool runOnce_, uint32_t patchArchive_, bool noBackup_, std::string_view codeText)
    : patchFileName(std::move(patchFileName_)),
      sourceArchiveName(sourceArchiveName_),
      code(PatchCode::FromText(codeText)),
      targetName(std::move(targetName_)),
      extra(std::move(extra_)),
      resolved(carriedOver_ || deleted_),
      carriedOver(carriedOver_),
      deleted(deleted_),
      noBackup(noBackup_),
      runOnce(runOnce_),
      size(size_),
      patchArchive(patchArchive_) {
  if (codeText.size() > 4 && (codeText[4] == '\\' || codeText[4] == '/'))
    subfolder = ToNativePath(codeText.substr(5)) + "\\";
}

PatchFileRecord MakeDeletedRecord(std::string_view codeText) {
  return PatchFileRecord("", "", "", nullptr, false, true, 0, false, 0, false, codeText);
}

PatchFileRecord MakePatchListRecord(std::string patchFileName, std::string targetName, std::string extra, uint32_t size,
                                    bool runOnce, uint32_t patchArchive, bool noBackup, std::string_view codeText) {
  return PatchFileRecord(std::move(patchFileName), std::move(targetName), std::move(extra), nullptr, false, false, size,
                         runOnce, patchArchive, noBackup, codeText);
}

PatchFileRecord MakeCarriedOverRecord(const char* sourceArchiveName, uint32_t size, std::string_view codeText) {
  return PatchFileRecord("", "", "", sourceArchiveName, true, false, size, false, 0, false, codeText);
}

// --- the string pool ---------------------------------------------------------------

// Blocks are allocated once and never resized, so every pointer handed out
// stays valid; a text longer than a block gets a block of its own.
struct StringPool::State {
  static constexpr size_t kBlockSize = 8192;

  mutable Corvane::Mutex lock;
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t blockUsed = 0;  // bytes used in the last block of kBlockSize
  size_t blockSize = 0;  // size of the last block
  size_t bytesUsed = 0;
  std::unordered_map<std::string_view, uint32_t> byText;
  std::unordered_map<const char*, uint32_t> byPointer;
  std::vector<const char*> texts;  // id - 1 to text

  char* Store(std::string_view text) {
    const size_t need = text.size() + 1;
    if (blocks.empty() || blockSize - blockUsed < need) {
      const size_t size = std::max(kBlockSize, need);
      blocks.push_back(std::make_unique<char[]>(size));
      blockSize = size;
      blockUsed = 0;
    }
    char* at = blocks.back().get() + blockUsed;
    if (!text.empty()) memcpy(at, text.data(), text.size());
    at[text.size()] = 0;
    blockUsed += need;
    bytesUsed += need;
    return at;
  }

  uint32_t Intern(std::string_view text) {
    const auto found = byText.find(text);
    if (found != byText.end()) return found->second;
    const char* stored = Store(text);
    texts.push_back(stored);
    const uint32_t id = static_cast<uint32_t>(texts.size());
    byText.emplace(std::string_view(stored, text.size()), id);
    byPointer.emplace(stored, id);
    return id;
  }
};

StringPool& StringPool::Instance() {
  static StringPool* pool = new StringPool;
  return *pool;
}

StringPool::StringPool() : state_(new State) {}

StringPool::~StringPool() { delete state_; }

const char* StringPool::Intern(std::string_view text) {
  Corvane::ScopedLock hold(state_->lock);
  return state_->texts[state_->Intern(text) - 1];
}

uint32_t StringPool::InternId(std::string_view text) {
  Corvane::ScopedLock hold(state_->lock);
  return state_->Intern(text);
}

const char* StringPool::TextOfId(uint32_t id) const {
  Corvane::ScopedLock hold(state_->lock);
  if (id == 0 || id > state_->texts.size()) return nullptr;
  return state_->texts[id - 1];
}

uint32_t StringPool::IdOf(const char* interned) const {
  Corvane::ScopedLock hold(state_->lock);
  const auto found = state_->byPointer.find(interned);
  return found == state_->byPointer.end() ? 0 : found->second;
}

size_t StringPool::BytesUsed() const {
  Corvane::ScopedLock hold(state_->lock);
  return state_->bytesUsed;
}

size_t StringPool::BlockCount() const {
  Corvane::ScopedLock hold(state_->lock);
  return state_->blocks.size();
}

const char* InternString(std::string_view text) { return StringPool::Instance().Intern(text); }

// --- lookups -----------------------------------------------------------------------

PatchFileMap::iterator FindFileRecord(PatchFileMap& map, std::string_view path, std::string_view codeText) {
  const std::string key = ToNativePath(path);
  const PatchCode code = PatchCode::FromText(codeText);
  auto [begin, end] = map.equal_range(key);
  for (auto it = begin; it != end; ++it)
    if (it->second.code.EqualsIgnoringCase(code.View())) return it;
  return map.end();
}

OnDiskFileSet::const_iterator FindOnDiskEntry(const OnDiskFileSet& set, std::string_view path, std::string_view code) {
  OnDiskEntry probe;
  probe.path = std::string(path);
  auto [begin, end] = set.equal_range(probe);
  for (auto it = begin; it != end; ++it)
    if (it->code.EqualsIgnoringCase(code) || it->code.EqualsIgnoringCase("base")) return it;
  return set.end();
}

bool HasArchiveRecordForCode(const PatchFileMap& map, std::string_view code) {
  const PatchCode wanted = PatchCode::FromText(code);
  for (const auto& [key, record] : map)
    if (record.code == wanted && !record.onDisk) return true;
  return false;
}

std::string PrefixBundleFolder(std::string_view path) {
  const PatchValues& values = PatchValues::Instance();
  if (InstallerState::Instance().GetBundleState() == 2 &&
      path.find(values.bundleComponentFolder) == std::string_view::npos)
    return values.bundleComponentFolder + "\\" + std::string(path);
  return std::string(path);
}

bool IsContainedPatchName(std::string_view name) {
  if (name.empty()) return false;
  if (name[0] == '\\' || name[0] == '/') return false;
  if (name.size() >= 2 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z')) return false;
  size_t realComponents = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    if (component == "..") return false;
    if (!component.empty() && component != ".") ++realComponents;
    start = end + 1;
  }
  return realComponents > 0;
}
