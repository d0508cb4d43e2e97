/*
 * Looks up, adds and removes port mappings on the gateway through one client, which keeps the
 * discovered gateway between calls. Collection() runs the discovery and remembers a success until
 * Release(). Fail() turns the client's last error into text, so it has to run before another
 * gateway call replaces that error. RemovePortForward takes flags that tell how the mapping stood
 * before and puts it back in that state.
 */
#include "UpnpEngine.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t kErrorFail = static_cast<int32_t>(0x80004005);
constexpr uint32_t kActionSpecificBase = 0x80040300;  // gateway error codes from 600 on

// Keeps at most 255 bytes plus the terminator, so out must have room for 256.
void CopyText(char* out, const std::string& text) { std::snprintf(out, 256, "%.255s", text.c_str()); }

}  // namespace

int32_t UpnpResult(const UpnpIgdClient& client) {
  const int32_t code = client.LastError();
  // Codes from 600 to 899 keep their offset: 714 gives 0x80040300 + 114, which is 0x80040372.
  // Others, such as 501, or 0 when the gateway sent no error code, become E_FAIL.
  if (code < 600 || code > 899) return kErrorFail;
  return static_cast<int32_t>(kActionSpecificBase + static_cast<uint32_t>(code - 600));
}

bool UPNPEngine::Fail(const char* format) {
  std::snprintf(error_, sizeof(error_), format, static_cast<int>(UpnpResult(client_)));
  return false;
}

bool UPNPEngine::CheckNat() { return true; }

bool UPNPEngine::Collection() {
  if (collection_) return true;
  int connected = 0;
  // Discover also succeeds with a gateway that is not connected and then leaves connected at 0, so
  // both are tested. A failure is not remembered, and the next call searches again.
  collection_ = client_.Discover(&connected, stop_) && connected == 1;
  return collection_;
}

void UPNPEngine::Release() {
  client_.Reset();
  collection_ = false;
}

bool UPNPEngine::GetUPNPDeviceInfo(char* manufacturer, char* model, char* modelNumber, char* url) {
  if (!CheckNat()) return false;
  if (!Collection()) return Fail("UPNPEngine(GetUPNPDeviceInfo) FindByType failed: %d");
  CopyText(manufacturer, client_.Texts().manufacturer);
  CopyText(model, client_.Texts().model);
  CopyText(modelNumber, client_.Texts().modelNumber);
  CopyText(url, client_.Texts().presentationUrl);
  return true;
}

// exists and enabled are only set to 1 here, so the caller clears them first. A list without the
// port still returns true and leaves both as they were.
bool UPNPEngine::HasUPNPDevice(int32_t port, bool udp, uint8_t* exists, uint8_t* enabled, uint8_t* natFound,
                               std::string* client) {
  if (!CheckNat()) return false;
  *natFound = 1;
  if (!Collection()) return Fail("UPNPEngine(HasUPNPDevice) getStaticPortMappingCollection failed: %d");
  const char* protocol = udp ? "UDP" : "TCP";
  // The collection holds what the generic entries list, up to the first
  // index the gateway refuses; a gateway answers at most 65536 of them.
  int32_t count = 0;
  for (int32_t index = 0; index < 65536; ++index) {
    IgdPortMapping entry;
    if (!client_.GetGenericPortMappingEntry(index, stop_, &entry)) break;
    ++count;
    if (entry.externalPort != port || entry.protocol != protocol) continue;
    *exists = 1;
    if (entry.enabled) *enabled = 1;
    if (client) *client = entry.internalClient;
    return true;
  }
  // A refusal at index 0 counts as a failure, not as an empty list.
  if (count == 0) return Fail("UPNPEngine(HasUPNPDevice) get_Count failed: %d");
  return true;
}

bool UPNPEngine::AddPortForward(int32_t externalPort, int32_t internalPort, const char* internalClient, bool udp,
                                const char* description, bool reEnable, bool alreadyMapped) {
  if (alreadyMapped) return true;
  if (!CheckNat() || !Collection()) return false;
  const char* protocol = udp ? "UDP" : "TCP";
  const std::string external = std::to_string(externalPort), internal = std::to_string(internalPort);
  // Reads the entry back first, because enabling means adding the same mapping again with its flag
  // at "1". The internalPort, internalClient and description arguments are ignored on this path.
  if (reEnable) {
    IgdPortMapping entry;
    if (!client_.GetSpecificPortMappingEntry(external.c_str(), protocol, stop_, &entry)) return false;
    // Enabling keeps the entry's own client, port and description.
    return client_.AddPortMapping(external.c_str(), std::to_string(entry.internalPort).c_str(),
                                  entry.internalClient.c_str(), entry.description.c_str(), protocol, "1", stop_);
  }
  if (!client_.AddPortMapping(external.c_str(), internal.c_str(), internalClient, description, protocol, "1", stop_))
    return Fail("UPNPEngine(AddPortForward) Add failed: %d");
  return true;
}

bool UPNPEngine::RemovePortForward(int32_t port, bool udp, bool existed, bool wasEnabled) {
  // A mapping that was there and enabled stays as it is, one that was there but disabled is
  // disabled again, and one that was not there is deleted.
  if (existed && wasEnabled) return true;
  if (!CheckNat() || !Collection()) return false;
  const char* protocol = udp ? "UDP" : "TCP";
  const std::string external = std::to_string(port);
  if (existed) {
    IgdPortMapping entry;
    if (!client_.GetSpecificPortMappingEntry(external.c_str(), protocol, stop_, &entry))
      return Fail("UPNPEngine(RemovePortForward) get_Item failed: %d");
    if (!client_.AddPortMapping(external.c_str(), std::to_string(entry.internalPort).c_str(),
                                entry.internalClient.c_str(), entry.description.c_str(), protocol, "0", stop_))
      return Fail("UPNPEngine(RemovePortForward) Disable failed: %d");
    return true;
  }
  if (!client_.DeletePortMapping(external.c_str(), protocol, stop_))
    return Fail("UPNPEngine(RemovePortForward) Remove failed: %d");
  return true;
}
