#pragma once
// Requests to grant a trustee access to a folder. Each request is appended
// to the grant record (a store under the machine-state root) and answered as
// stored; the folder itself is never changed, so no folder ever becomes
// writable for everyone.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::FolderAccess {

struct Grant {
  std::string folder;   // Windows form, as the caller gave it
  std::string trustee;  // "BUILTIN\Users"
  uint32_t mask = 0;    // access rights
  uint32_t inheritance = 0;

  bool operator==(const Grant&) const = default;
};

// Windows error numbers of a refused request.
constexpr uint32_t kErrorFileNotFound = 2;  // the folder does not exist
constexpr uint32_t kErrorPathNotFound = 3;  // its drive is not mapped
constexpr uint32_t kErrorWriteFault = 29;   // the record could not be written

// 0 once the request is in the record; otherwise an error and nothing is
// recorded.
uint32_t RequestGrant(const Grant& grant);

// The requests recorded on this machine, in order; false when the record
// cannot be read or is damaged.
bool RecordedGrants(std::vector<Grant>* grants);

// Host path of the record: "<machine-state root>/folder-access.txt".
std::string RecordPath();

// The record's text: a header line, then one line per grant.
bool ParseGrantRecord(std::string_view text, std::vector<Grant>* grants);
std::string FormatGrant(const Grant& grant);

// Tests: every request is first put to the refusal, whose non-zero answer
// is returned instead of recording it (guards nest).
using Refusal = std::function<uint32_t(const Grant&)>;
class ScopedRefusal {
 public:
  explicit ScopedRefusal(Refusal refusal);
  ~ScopedRefusal();
  ScopedRefusal(const ScopedRefusal&) = delete;
  ScopedRefusal& operator=(const ScopedRefusal&) = delete;

 private:
  Refusal previous_;
};

}  // namespace Platform::FolderAccess
