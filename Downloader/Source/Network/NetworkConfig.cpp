/*
 * Opens the firewall for a session and undoes it at the end, reporting the steps to the log
 * callback. EnableFirewall works through a short-lived FirewallClient and keeps the flags it fills
 * in this object's fields. DisableFirewall hands those flags to a new client, where they decide
 * whether an entry is kept or removed. firewallChanged_ links the two: without it DisableFirewall
 * returns at once.
 */
#include "NetworkConfig.h"

#include <unistd.h>

#include <cstdio>

#include "FirewallClient.h"
#include "Platform/Config.h"
#include "Platform/Firewall/Firewall.h"

namespace {

constexpr const char* kProductName = "Corvane Downloader";

}  // namespace

CNetworkConfig::CNetworkConfig() = default;

void CNetworkConfig::Log(const char* text) {
  if (!logCallback_) return;
  // A null text reaches the callback as an empty one. The pointer it gets is to a local copy,
  // valid only during the call.
  const std::string copy = text ? text : "";
  logCallback_(copy.c_str(), logContext_);
}

std::string CNetworkConfig::ProgramPath() const {
  if (!programPath_.empty()) return programPath_;
  char host[4096];
  // readlink writes no terminating zero, so n supplies the length. On failure the path is empty,
  // which EnableFirewallProgram refuses when enabling.
  const ssize_t n = readlink("/proc/self/exe", host, sizeof(host) - 1);
  if (n <= 0) return {};
  return Platform::Paths::FromHostPath(std::string_view(host, static_cast<size_t>(n)));
}

bool CNetworkConfig::EnableFirewall(int32_t port, int32_t mode) {
  FirewallClient client;
  Log("Creating Firewall interface");
  if (!client.ConnectToFirewall()) {
    Log("Microsoft firewall not present or turned off (disabled).");
    client.Release();
    return false;
  }
  Log("Success!");
  // Set as soon as the connection succeeds, so DisableFirewall does its work even if a step below
  // fails.
  firewallChanged_ = 1;
  bool result = false;
  char text[256];
  if (mode == 0) {
    Log("Enabling Microsoft Firewall UPnP Framework");
    // A failure here is only logged; the result of mode 0 comes from the program exception alone.
    if (client.SetUPnPService(&upnpServiceWasEnabled_, 1)) {
      Log("Success!");
    } else {
      Log((std::string("Error - ") + client.ErrorText()).c_str());
    }
    const std::string path = ProgramPath();
    Log("Enabling Corvane Downloader on Windows Firewall");
    // The client sets this flag but never clears it, so a value left from an earlier call would
    // make a later removal skip the entry.
    programPreExisting_ = 0;
    result = client.EnableFirewallProgram(&programPreExisting_, &programAlreadyEnabled_, path.c_str(), kProductName, 1);
    Log(result ? "Success!" : (std::string("Error - ") + client.ErrorText()).c_str());
  } else if (mode == 1) {
    std::snprintf(text, sizeof(text), "Creating Microsoft Firewall Rule: Corvane Downloader: %d", port);
    Log(text);
    portPreExisting_ = 0;
    char name[256];
    std::snprintf(name, sizeof(name), "Corvane Downloader: %d", port);
    result = client.EnableFirewallPort(&portPreExisting_, &portAlreadyEnabled_, port, Platform::Firewall::kProtocolTcp,
                                       name, 1);
    if (result) {
      firewallPort_ = port;
      Log("Success!");
    } else {
      Log((std::string("Error - ") + client.ErrorText()).c_str());
    }
  }
  client.Release();
  return result;
}

void CNetworkConfig::DisableFirewall() {
  if (!firewallChanged_) return;
  // No explicit connect is needed, as the client's first operation connects through Ready(). The
  // three steps below are independent: each runs even if an earlier one failed.
  FirewallClient client;
  char text[256];
  std::snprintf(text, sizeof(text), "Restoring UPnP value to %s under Windows Firewall",
                upnpServiceWasEnabled_ ? "true" : "false");
  Log(text);
  uint8_t ignored = 0;
  if (client.SetUPnPService(&ignored, upnpServiceWasEnabled_)) {
    Log("Success!");
  } else {
    Log((std::string("Error -- ") + client.ErrorText()).c_str());
  }
  std::snprintf(text, sizeof(text), "Removing port %d from Windows Firewall", firewallPort_);
  Log(text);
  // The restore works on copies: the remembered flags describe what the
  // session found and stay as they are.
  uint8_t portPre = portPreExisting_, portOn = 0;
  // The found-enabled flag doubles as the enable argument. For a port that wasn't listed, both
  // flags are 0 and the port is removed; for one found enabled, both are 1 and the call changes
  // nothing.
  if (client.EnableFirewallPort(&portPre, &portOn, firewallPort_, Platform::Firewall::kProtocolTcp, "",
                                portAlreadyEnabled_)) {
    Log("Success!");
  } else {
    Log((std::string("Error -- ") + client.ErrorText()).c_str());
  }
  const std::string path = ProgramPath();
  Log("Disabling Corvane Downloader for Windows Firewall");
  uint8_t programPre = programPreExisting_, programOn = 0;
  if (client.EnableFirewallProgram(&programPre, &programOn, path.c_str(), kProductName, programAlreadyEnabled_)) {
    Log("Success!");
  } else {
    Log((std::string("Error -- ") + client.ErrorText()).c_str());
  }
  client.Release();
}
