#pragma once
// The downloader's client of the machine's firewall: program exceptions,
// open ports and the UPnP framework service, each change remembering what it
// found so a later call can put that back. Every operation answers a boolean
// and leaves the reason in ErrorText(), formatted with the failing call's
// HRESULT as a signed decimal. The firewall is the emulated machine's
// (Platform::Firewall); the host's own firewall is never touched.
//
//   FirewallClient client;
//   uint8_t preExisting = 0, wasEnabled = 0;
//   if (!client.EnableFirewallProgram(&preExisting, &wasEnabled, path, "Corvane Downloader", 1))
//     log(client.ErrorText());
//   client.Release();

#include <cstdint>
#include <string>

class FirewallClient {
 public:
  FirewallClient() = default;
  ~FirewallClient() { Release(); }
  FirewallClient(const FirewallClient&) = delete;
  FirewallClient& operator=(const FirewallClient&) = delete;

  bool ConnectToFirewall();
  void Release();
  bool Connected() const { return connected_; }

  // Switches the UPnP framework service; wasEnabled is set when it was on
  // and enable asked for on (then nothing changes).
  bool SetUPnPService(uint8_t* wasEnabled, uint8_t enable);
  // preExisting is only ever set here, never cleared: a removal (enable 0)
  // leaves a port or program alone that was listed before it was added.
  bool EnableFirewallPort(uint8_t* preExisting, uint8_t* alreadyEnabled, int32_t port, int32_t protocol,
                          const char* name, uint8_t enable);
  bool EnableFirewallProgram(uint8_t* preExisting, uint8_t* alreadyEnabled, const char* programPath, const char* name,
                             uint8_t enable);

  const char* ErrorText() const { return error_; }

 private:
  bool Fail(const char* format, int32_t code);
  bool FailText(const char* text);
  // Connects when not connected, then requires the firewall to be on.
  bool Ready();

  char error_[256] = {};
  bool connected_ = false;
};

// A text as the firewall's calls take it: at most 259 bytes, cut before a
// UTF-8 sequence rather than inside one.
std::string FirewallText(const char* text);
