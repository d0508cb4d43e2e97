/*
 * Keeps an append-only text record of requests to open a folder to a trustee, and reads it back. A
 * request passes the test refusal, then the folder checks, and is then added as one line under the
 * record's lock; the folder itself is only looked at. Reading treats a missing record as no
 * requests and gives no partial list when a line is bad.
 */
#include "Platform/FolderAccess/FolderAccess.h"

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Mutex.h"
#include "Platform/Config.h"
#include "Platform/StateFiles/StateFiles.h"

namespace Platform::FolderAccess {
namespace {

constexpr std::string_view kHeader = "corvane-folder-access 1\n";
constexpr size_t kMaxRecordSize = 16u << 20;

// Holds the refusal now in force for the whole process; an empty one refuses nothing.
class Refusals {
 public:
  static Refusals& Instance() {
    static Refusals* instance = new Refusals();
    return *instance;
  }
  // Installs a refusal and hands back the one it displaced, which ScopedRefusal keeps to restore
  // later.
  Refusal Exchange(Refusal refusal) {
    Corvane::ScopedLock lock(mutex_);
    std::swap(refusal, current_);
    return refusal;
  }
  // The refusal is copied under the lock but called after its release, so a slow one does not hold
  // up other threads.
  uint32_t Ask(const Grant& grant) {
    Refusal refusal;
    {
      Corvane::ScopedLock lock(mutex_);
      refusal = current_;
    }
    return refusal ? refusal(grant) : 0;
  }

 private:
  Corvane::Mutex mutex_;
  Refusal current_;
};

// Writes all eight digits, leading zeros included: 1 becomes 0x00000001.
std::string Hex32(uint32_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 15]);
  return out;
}

}  // namespace

std::string RecordPath() { return Config::MachineStateRoot() + "/folder-access.txt"; }

std::string FormatGrant(const Grant& grant) {
  return "grant " + StateFiles::Quote(grant.folder) + " " + StateFiles::Quote(grant.trustee) + " " + Hex32(grant.mask) +
         " " + std::to_string(grant.inheritance) + "\n";
}

bool ParseGrantRecord(std::string_view text, std::vector<Grant>* grants) {
  grants->clear();
  // An empty record is valid because the header is only written along with the first grant.
  if (text.empty()) return true;
  if (text.substr(0, kHeader.size()) != kHeader) return false;
  size_t pos = kHeader.size();
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    // Every line is written with its newline, so a last line without one is incomplete.
    if (eol == std::string_view::npos) {
      grants->clear();
      return false;
    }
    StateFiles::LineTokens tokens(text.substr(pos, eol - pos));
    pos = eol + 1;
    std::string_view word;
    Grant g;
    if (!tokens.Word(&word) || word != "grant" || !tokens.Quoted(&g.folder) || !tokens.Quoted(&g.trustee) ||
        !tokens.Number(&g.mask) || !tokens.Number(&g.inheritance) || !tokens.AtEnd()) {
      grants->clear();
      return false;
    }
    grants->push_back(std::move(g));
  }
  return true;
}

uint32_t RequestGrant(const Grant& grant) {
  if (const uint32_t refused = Refusals::Instance().Ask(grant)) return refused;
  // The folder's security is read before it is changed: a folder that is not
  // there has none.
  if (!Paths::ToHostPath(grant.folder)) return kErrorPathNotFound;
  if (!Corvane::File::IsDirectory(grant.folder.c_str())) return kErrorFileNotFound;
  const std::string record = RecordPath();
  if (!StateFiles::EnsureFolder(Config::MachineStateRoot())) return kErrorWriteFault;
  // Held from the read to the append. Otherwise two callers could both find the record empty and
  // both write a header, and the parser refuses a header further down.
  StateFiles::ExclusiveLock lock(record);
  if (!lock.Held()) return kErrorWriteFault;
  std::string existing;
  const auto read = StateFiles::ReadWhole(record, &existing, kMaxRecordSize);
  if (read == StateFiles::ReadResult::Failed || read == StateFiles::ReadResult::TooLarge) return kErrorWriteFault;
  std::string line = FormatGrant(grant);
  if (existing.empty()) line.insert(0, kHeader);
  return StateFiles::Append(record, line) ? 0 : kErrorWriteFault;
}

bool RecordedGrants(std::vector<Grant>* grants) {
  std::string text;
  switch (StateFiles::ReadWhole(RecordPath(), &text, kMaxRecordSize)) {
    case StateFiles::ReadResult::Missing:
      grants->clear();
      return true;
    case StateFiles::ReadResult::Ok:
      return ParseGrantRecord(text, grants);
    default:
      grants->clear();
      return false;
  }
}

ScopedRefusal::ScopedRefusal(Refusal refusal) : previous_(Refusals::Instance().Exchange(std::move(refusal))) {}

// Puts back the displaced refusal, so nested guards must end in reverse order.
ScopedRefusal::~ScopedRefusal() { Refusals::Instance().Exchange(std::move(previous_)); }

}  // namespace Platform::FolderAccess
