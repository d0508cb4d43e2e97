#pragma once
// The Windows Firewall's list of authorised applications: the programs that
// may accept connections, each with the name the exception list shows and
// an enabled flag. The list is a store file under the machine-state root
// ("firewall.txt"); nothing reaches the host's own firewall.
//
//   Platform::Firewall::AuthorizedApplication app{"C:\\Games\\Velmora\\game.exe", "Velmora II", true};
//   int32_t hr = Platform::Firewall::AddApplication(app);  // 0, or an HRESULT
//
// Program paths are Windows paths (UTF-8) and compare case-blind, with "/"
// and "\" alike; adding a program that is listed replaces its name and flag
// in place, as the authorised-applications collection does. Calls answer
// HRESULTs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Firewall {

constexpr int32_t kOk = 0;
constexpr int32_t kErrorInvalidArgument = static_cast<int32_t>(0x80070057);  // E_INVALIDARG
constexpr int32_t kErrorFail = static_cast<int32_t>(0x80004005);             // E_FAIL: the service cannot be reached
constexpr int32_t kErrorNotFound = static_cast<int32_t>(0x80070002);         // no such program listed
constexpr int32_t kErrorWriteFault = static_cast<int32_t>(0x8007001D);       // the store could not be saved

// Longest program path and name the store takes (the firewall's own limit
// of 259 UTF-16 units is the caller's to apply).
constexpr size_t kMaxText = 4096;

struct AuthorizedApplication {
  std::string imagePath;
  std::string name;
  bool enabled = true;

  bool operator==(const AuthorizedApplication&) const = default;
};

// False while a test keeps the service away (ScopedUnreachable).
bool IsReachable();
// An empty path or name is kErrorInvalidArgument; a text with a NUL or
// longer than kMaxText too.
int32_t AddApplication(const AuthorizedApplication& application);
int32_t RemoveApplication(std::string_view imagePath);
// The listed programs in the order they were first added; false when the
// store cannot be read or is damaged (it is then never overwritten).
bool ListApplications(std::vector<AuthorizedApplication>* applications);
std::optional<AuthorizedApplication> FindApplication(std::string_view imagePath);

// Host path of the store: "<machine-state root>/firewall.txt".
std::string StorePath();
// The store's text and back; Parse refuses anything Format would not write.
std::string FormatStore(const std::vector<AuthorizedApplication>& applications);
bool ParseStore(std::string_view text, std::vector<AuthorizedApplication>* applications);

// Tests: the firewall service is unreachable while the guard lives (every
// call answers kErrorFail and changes nothing).
class ScopedUnreachable {
 public:
  ScopedUnreachable();
  ~ScopedUnreachable();
  ScopedUnreachable(const ScopedUnreachable&) = delete;
  ScopedUnreachable& operator=(const ScopedUnreachable&) = delete;
};

}  // namespace Platform::Firewall
