/*
 * Turns the firewall's UPnP service, open ports and program exceptions on or off through
 * Platform::Firewall. Before touching anything there, an operation passes Ready(), which connects
 * on demand and requires the firewall to be on. An enabling call then looks up what exists,
 * reports it through the caller's flags and writes only when something differs. Failures go
 * through Fail or FailText, which fill error_ and return false, so the text is meaningful only
 * after a call that answered false.
 */
#include "FirewallClient.h"

#include <cstdarg>
#include <cstdio>

#include "Platform/Firewall/Firewall.h"

namespace Fw = Platform::Firewall;

namespace {

constexpr size_t kMaxFirewallText = 259;

}  // namespace

// A null text becomes an empty one. For a longer text the cut starts at byte 259 and steps back
// over continuation bytes (10xxxxxx): if a two-byte character occupies bytes 258 and 259, cut
// drops to 258 and the whole character goes.
std::string FirewallText(const char* text) {
  std::string out = text ? text : "";
  if (out.size() <= kMaxFirewallText) return out;
  size_t cut = kMaxFirewallText;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

// The format must hold exactly one %d for the code; a longer result is truncated to fit error_.
bool FirewallClient::Fail(const char* format, int32_t code) {
  std::snprintf(error_, sizeof(error_), format, static_cast<int>(code));
  return false;
}

// Goes through %s so that a percent sign in the text isn't read as a format.
bool FirewallClient::FailText(const char* text) {
  std::snprintf(error_, sizeof(error_), "%s", text);
  return false;
}

void FirewallClient::Release() { connected_ = false; }

bool FirewallClient::ConnectToFirewall() {
  connected_ = false;
  // The manager stands for the machine's firewall service.
  if (!Fw::IsReachable())
    return Fail("Microsoft firewall(ConnectToFirewall) NetFwMgr CoCreateInstance failed: %d", Fw::kErrorFail);
  bool enabled = false;
  if (Fw::GetFirewallEnabled(&enabled) != Fw::kOk || !enabled) return FailText("Microsoft firewall is turned off.");
  connected_ = true;
  return true;
}

bool FirewallClient::Ready() {
  if (!connected_ && !ConnectToFirewall()) return false;
  // connected_ only records that connecting once succeeded. The firewall may have been switched
  // off since, so its state is read again on each call.
  bool enabled = false;
  if (Fw::GetFirewallEnabled(&enabled) != Fw::kOk || !enabled) return FailText("Microsoft firewall is turned off.");
  return true;
}

bool FirewallClient::SetUPnPService(uint8_t* wasEnabled, uint8_t enable) {
  *wasEnabled = 0;
  if (!Ready()) return false;
  // Ready() asks for reachability only while connecting, so an existing connection needs its own
  // check here.
  if (!Fw::IsReachable()) return Fail("Microsoft firewall(m_fwServices) Item failed: %d", Fw::kErrorFail);
  bool on = false;
  if (const int32_t hr = Fw::GetServiceEnabled(Fw::kServiceUpnp, &on); hr != Fw::kOk)
    return Fail("Microsoft firewall(service) get_Enabled failed: %d", hr);
  // wasEnabled reports a running service only when enable is 1; a call that switches the service
  // off leaves the flag 0.
  if (on && enable == 1) {
    *wasEnabled = 1;
    return true;
  }
  if (const int32_t hr = Fw::SetServiceEnabled(Fw::kServiceUpnp, enable == 1); hr != Fw::kOk)
    return Fail("Microsoft firewall(service) put_Enabled failed: %d", hr);
  return true;
}

bool FirewallClient::EnableFirewallPort(uint8_t* preExisting, uint8_t* alreadyEnabled, int32_t port, int32_t protocol,
                                        const char* name, uint8_t enable) {
  *alreadyEnabled = 0;
  if (!Ready()) return false;
  if (!Fw::IsReachable())
    return Fail("Microsoft firewall(EnableFirewallPort) get_LocalPolicy: failed: %d", Fw::kErrorFail);
  const std::optional<Fw::OpenPort> found = Fw::FindOpenPort(port, protocol);
  if (enable == 1) {
    if (found) {
      *preExisting = 1;
      if (found->enabled) {
        *alreadyEnabled = 1;
        return true;
      }
      // A listed but disabled port is written back as a copy with only enabled changed, so its
      // stored name wins over the name argument.
      Fw::OpenPort on = *found;
      on.enabled = true;
      if (const int32_t hr = Fw::AddOpenPort(on); hr != Fw::kOk)
        return Fail("Microsoft firewall(EnableFirewallPort) put_Enabled failed: %d", hr);
      return true;
    }
    // Port and protocol are checked only for a new entry; a listed one has already returned.
    if (port < 1 || port > 65535)
      return Fail("Microsoft firewall(EnableFirewallPort) put_Port: failed: %d", Fw::kErrorInvalidArgument);
    if (protocol != Fw::kProtocolTcp && protocol != Fw::kProtocolUdp)
      return Fail("Microsoft firewall(EnableFirewallPort) put_Protocol: failed: %d", Fw::kErrorInvalidArgument);
    if (const int32_t hr = Fw::AddOpenPort({port, protocol, FirewallText(name), true}); hr != Fw::kOk)
      return Fail("Microsoft firewall(EnableFirewallPort) Add: failed: %d", hr);
    return true;
  }
  // Removing what was never listed answers true, as the firewall does.
  if (!*preExisting) Fw::RemoveOpenPort(port, protocol);
  return true;
}

bool FirewallClient::EnableFirewallProgram(uint8_t* preExisting, uint8_t* alreadyEnabled, const char* programPath,
                                           const char* name, uint8_t enable) {
  *alreadyEnabled = 0;
  // Both texts are cut up front, so lookup, add and remove all use the same path.
  const std::string path = FirewallText(programPath), shown = FirewallText(name);
  if (!Ready()) return false;
  if (!Fw::IsReachable())
    return Fail("Microsoft firewall(EnableFirewallProgram) get_LocalPolicy: failed: %d", Fw::kErrorFail);
  // An empty path skips the lookup and, when enabling, ends in the put_ProcessImageFileName error
  // below.
  const std::optional<Fw::AuthorizedApplication> found = path.empty() ? std::nullopt : Fw::FindApplication(path);
  if (found && enable == 1) {
    *preExisting = 1;
    if (found->enabled) {
      *alreadyEnabled = 1;
      return true;
    }
    Fw::AuthorizedApplication on = *found;
    on.enabled = true;
    if (const int32_t hr = Fw::AddApplication(on); hr != Fw::kOk)
      return Fail("Microsoft firewall(EnableFirewallProgram) put_Enabled failed: %d", hr);
    return true;
  }
  if (enable == 1) {
    if (path.empty())
      return Fail("Microsoft firewall(EnableFirewallProgram) put_ProcessImageFileName: failed: %d",
                  Fw::kErrorInvalidArgument);
    if (shown.empty())
      return Fail("Microsoft firewall(EnableFirewallProgram) put_Name: failed: %d", Fw::kErrorInvalidArgument);
    if (const int32_t hr = Fw::AddApplication({path, shown, true}); hr != Fw::kOk)
      return Fail("Microsoft firewall(EnableFirewallProgram) Add: failed: %d", hr);
    return true;
  }
  if (!*preExisting) {
    const int32_t hr = Fw::RemoveApplication(path);
    // A program that is no longer listed counts as removed.
    if (hr != Fw::kOk && hr != Fw::kErrorNotFound)
      return Fail("Microsoft firewall(EnableFirewallProgram) Remove: failed: %d", hr);
  }
  return true;
}
