#pragma once
// The Windows Firewall of the emulated machine: its on/off switch, the
// authorised applications (the programs that may accept connections, each
// with the name the exception list shows and an enabled flag), the globally
// open ports and the UPnP framework service. Everything is one store file
// under the machine-state root ("firewall.txt"); nothing reaches the host's
// own firewall. The firewall starts on with the UPnP service off, as a fresh
// Windows 7 has it.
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
constexpr int32_t kErrorDamaged = static_cast<int32_t>(0x8007000D);          // ERROR_INVALID_DATA: store unreadable

// Longest program path and name the store takes (the firewall's own limit
// of 259 UTF-16 units is the caller's to apply).
constexpr size_t kMaxText = 4096;

struct AuthorizedApplication {
  std::string imagePath;
  std::string name;
  bool enabled = true;

  bool operator==(const AuthorizedApplication&) const = default;
};

// Protocol numbers of the open-port list.
constexpr int32_t kProtocolTcp = 6;
constexpr int32_t kProtocolUdp = 17;

struct OpenPort {
  int32_t port = 0;
  int32_t protocol = kProtocolTcp;
  std::string name;
  bool enabled = true;

  bool operator==(const OpenPort&) const = default;
};

// The services the firewall switches (NET_FW_SERVICE_TYPE numbering).
constexpr int32_t kServiceFileAndPrint = 0;
constexpr int32_t kServiceUpnp = 1;
constexpr int32_t kServiceRemoteDesktop = 2;

struct FirewallState {
  bool firewallEnabled = true;
  bool upnpServiceEnabled = false;
  std::vector<AuthorizedApplication> applications;
  std::vector<OpenPort> ports;

  bool operator==(const FirewallState&) const = default;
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

// The on/off switch of the current profile. A store that cannot be read
// answers kErrorDamaged.
int32_t GetFirewallEnabled(bool* enabled);
int32_t SetFirewallEnabled(bool enabled);

// Ports are 1 to 65535 and the protocol TCP or UDP (kErrorInvalidArgument
// otherwise); adding a listed port and protocol replaces its name and flag.
int32_t AddOpenPort(const OpenPort& port);
int32_t RemoveOpenPort(int32_t port, int32_t protocol);  // kErrorNotFound when not listed
std::optional<OpenPort> FindOpenPort(int32_t port, int32_t protocol);
bool ListOpenPorts(std::vector<OpenPort>* ports);

// Only the UPnP framework service is kept; the others answer
// kErrorInvalidArgument.
int32_t GetServiceEnabled(int32_t service, bool* enabled);
int32_t SetServiceEnabled(int32_t service, bool enabled);

// The whole store; false when it cannot be read or is damaged.
bool ReadState(FirewallState* state);

// Host path of the store: "<machine-state root>/firewall.txt".
std::string StorePath();
// The store's text and back; Parse refuses anything Format would not write.
// A state at the switches' defaults writes no line for them.
std::string FormatState(const FirewallState& state);
bool ParseState(std::string_view text, FirewallState* state);
// The applications alone (a state of defaults with those applications).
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
