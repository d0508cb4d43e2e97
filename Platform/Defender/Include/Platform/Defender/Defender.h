#pragma once
// The Windows Defender client library ("mpclient.dll" in the Defender's
// folder under Program Files) and its two calls, WDStatus and WDEnable. No
// machine has the library until a test installs its stand-in: a state file
// under the machine-state root (on or off, the answers of the calls, which
// calls exist) and a log of every request made of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Defender {

struct ClientSetup {
  bool on = true;             // what WDStatus reports
  uint32_t statusResult = 0;  // WDStatus's answer; not 0 is a failure
  uint32_t enableResult = 0;  // WDEnable's answer; 0 switches the state
  bool hasStatus = true;      // the library exports WDStatus
  bool hasEnable = true;      // the library exports WDEnable

  bool operator==(const ClientSetup&) const = default;
};

// Puts the stand-in on the machine, or takes it away.
void InstallClient(const ClientSetup& setup);
void RemoveClient();
// The installed stand-in's state now; none without one.
std::optional<ClientSetup> InstalledClient();

// "C:\Program Files\Windows Defender\mpclient.dll".
std::string ClientLibraryPath();

// A loaded client library.
class Client {
 public:
  // The library at that path; null when there is none.
  static std::unique_ptr<Client> Load(std::string_view libraryPath);

  bool HasFunction(std::string_view name) const;  // "WDStatus", "WDEnable"
  // WDStatus: the state (0 off, 1 on) and the call's answer.
  uint32_t Status(uint32_t* state);
  // WDEnable: asks for the state; an answer of 0 means it was taken.
  uint32_t Enable(bool enable);

 private:
  explicit Client(const ClientSetup& setup) : setup_(setup) {}
  ClientSetup setup_;  // the functions it exports, fixed when loaded
};

// Every request made of the stand-in, one line each, in order:
// "WDStatus -> 0 on", "WDEnable TRUE -> 0", "WDEnable FALSE -> 0".
std::vector<std::string> RequestLog();

// Host paths of the state file and the request log.
std::string StatePath();
std::string RequestLogPath();

// The state file's text.
bool ParseClientState(std::string_view text, ClientSetup* setup);
std::string FormatClientState(const ClientSetup& setup);

}  // namespace Platform::Defender
