// CNetworkConfig's port mapping: the library path (UpnpIgdClient) first,
// then the machine's UPnP interfaces (UPNPEngine), as the UPnP mode says.
#include <cstdio>
#include <cstring>
#include <string>

#include "Network/NetworkConfig.h"
#include "Network/UpnpEngine.h"
#include "Network/UpnpIgdClient.h"

namespace {

constexpr const char* kMappingDescription = "Corvane Downloader";

// The buffer must hold 256 bytes: at most 255 of text and the terminating zero. A longer text is
// cut, and one with a zero byte inside ends there.
void CopyText(char* out, const std::string& text) { std::snprintf(out, 256, "%.255s", text.c_str()); }

}  // namespace

void CNetworkConfig::LogDeviceTexts(const char* heading) {
  Log(heading);
  Log((std::string("Manufacturer: ") + manufacturer_).c_str());
  Log((std::string("Model: ") + model_).c_str());
  Log((std::string("Model Number: ") + modelNumber_).c_str());
  Log((std::string("Device URL: ") + deviceUrl_).c_str());
}

// The result says whether this path settled the matter, not whether the port is mapped. It is also
// true when another computer holds the port, with mapped_ left at 0; false lets MapPort go on to
// the Windows interfaces.
bool CNetworkConfig::IgdMapPort(const std::atomic<uint32_t>* stop) {
  UpnpIgdClient client;
  Log("Creating UPnP interface");
  Log("Getting UPnPDevice Information");
  mapped_ = 0;
  int connected = 0;
  if (!client.Discover(&connected, stop) || !connected) {
    Log("No UPnP Device Found.");
    gatewayFound_ = 0;
    return false;
  }
  CopyText(manufacturer_, client.Texts().manufacturer);
  CopyText(model_, client.Texts().model);
  CopyText(modelNumber_, client.Texts().modelNumber);
  CopyText(deviceUrl_, client.Texts().presentationUrl);
  LogDeviceTexts("UPnP device Found:");
  gatewayFound_ = 1;
  mappedThroughWindows_ = 0;
  // Cleared before the query, so that after a failed one UPnP_Shutdown removes the mapping added
  // below instead of restoring an earlier one.
  mappingPreExisting_ = 0;
  mappingEnabledBefore_ = 0;
  int exists = 0, enabled = 0;
  std::string owner;
  if (!client.QueryMapping(localAddress_, port_, "TCP", &exists, &enabled, false, stop, &owner)) {
    Log("Could not find port mappings on UPnP Device.");
  } else {
    mappingPreExisting_ = static_cast<uint8_t>(exists);
    mappingEnabledBefore_ = static_cast<uint8_t>(enabled);
  }
  if (exists && owner != localAddress_) {
    // Another computer's mapping is never overwritten nor restored: the
    // port is taken.
    char text[512];
    std::snprintf(text, sizeof(text), "Port %d is mapped to another computer (%s); it is left alone.", port_,
                  owner.c_str());
    Log(text);
    // With mapped_ at 0 UPnP_Shutdown leaves the other computer's mapping alone, and true keeps
    // MapPort from trying the same port through Windows.
    return true;
  }
  // A mapping of this computer that is present but disabled falls through to the add, which
  // enables it; mappingEnabledBefore_ stays 0, so shutdown writes it back as disabled.
  if (exists && enabled) {
    Log("Port-mapping already exists.");
    mapped_ = 1;
    return true;
  }
  std::snprintf(statusText_, sizeof(statusText_), "Add UPnP Device port forward: %d", port_);
  Log(statusText_);
  if (!client.AddMapping(localAddress_, port_, "TCP", kMappingDescription, 1, false, stop)) {
    Log("Unable to successfully forward port.");
    gatewayFound_ = 0;
    return false;
  }
  mapped_ = 1;
  Log("External port has been successfully mapped.");
  return true;
}

// A mapping that existed before is written again with its earlier enabled state; one that this
// program made is deleted. The null stop word means that nothing cuts these exchanges short.
bool CNetworkConfig::IgdUnmapPort(bool existed, bool wasEnabled) {
  UpnpIgdClient client;
  if (existed)
    return client.AddMapping(localAddress_, port_, "TCP", kMappingDescription, wasEnabled ? 1 : 0, false, nullptr);
  return client.RemoveMapping(port_, "TCP", false, nullptr);
}

// Mode 1 skips the library path, mode 2 uses nothing else, and other values try both in turn.
// False comes back only when the stop word is set and the library path has not settled the port;
// true does not promise a mapping, which mapped_ tells.
bool CNetworkConfig::MapPort(const char* localAddress, int32_t port, int32_t upnpMode,
                             const std::atomic<uint32_t>* stop) {
  CopyText(localAddress_, localAddress ? localAddress : "");
  port_ = port;
  upnpMode_ = upnpMode;
  if (upnpMode != 1 && IgdMapPort(stop)) {
    mappedThroughWindows_ = 0;
    mappingMethod_ = 2;
    return true;
  }
  // A stop may be the very reason the library path failed, so it must not start a second search.
  if (stop && stop->load() != 0) return false;
  if (upnpMode == 2) return true;
  UPNPEngine engine(stop);
  Log("Creating Windows UPnPEngine interface");
  Log("Getting UPnPDevice Information");
  // The library attempt may have left its findings here, for instance a disabled mapping it failed
  // to enable, and in mode 1 the values are those of an earlier call.
  mapped_ = 0;
  mappingPreExisting_ = 0;
  mappingEnabledBefore_ = 0;
  if (!engine.GetUPNPDeviceInfo(manufacturer_, model_, modelNumber_, deviceUrl_)) {
    Log("No UPnP Device Found.");
  } else {
    LogDeviceTexts("UPnP Device Found:");
    std::string owner;
    if (!engine.HasUPNPDevice(port_, false, &mappingPreExisting_, &mappingEnabledBefore_, &gatewayFound_, &owner))
      Log("Could not find port mappings on UPnP Device.");
    // The owner is compared before the enabled flag; the other way round, another computer's
    // active mapping would be taken for this one's and touched at shutdown.
    if (mappingPreExisting_ && owner != localAddress_) {
      char text[512];
      std::snprintf(text, sizeof(text), "Port %d is mapped to another computer (%s); it is left alone.", port_,
                    owner.c_str());
      Log(text);
    } else if (mappingEnabledBefore_) {
      mapped_ = 1;
    } else {
      std::snprintf(statusText_, sizeof(statusText_), "Add UPnP Device port forward: %d", port_);
      Log(statusText_);
      if (engine.AddPortForward(port_, port_, localAddress_, false, kMappingDescription, mappingPreExisting_ != 0,
                                false))
        mapped_ = 1;
      else
        Log("Unable to successfully forward port.");
    }
  }
  if (mapped_) {
    Log("External port has been successfully mapped.");
    mappedThroughWindows_ = 1;
    mappingMethod_ = 1;
  }
  engine.Release();
  return true;
}

// Undoes the mapping through the same path that made it, as mappingMethod_ records: 1 for the
// Windows interfaces, 2 for the library.
void CNetworkConfig::UPnP_Shutdown() {
  if (!mapped_) return;
  char text[256];
  if (!mappingPreExisting_) {
    std::snprintf(text, sizeof(text), "Removing port %d from UPnP device", port_);
    Log(text);
  }
  if (mappingMethod_ == 1 && mappedThroughWindows_) {
    UPNPEngine engine;
    if (engine.RemovePortForward(port_, false, mappingPreExisting_ != 0, mappingEnabledBefore_ != 0))
      Log("Success!");
    else
      Log((std::string("Error -- ") + engine.ErrorText()).c_str());
    engine.Release();
  } else if (mappingMethod_ == 2) {
    Log("begin - UPnP_Shutdown");
    const bool ok = IgdUnmapPort(mappingPreExisting_ != 0, mappingEnabledBefore_ != 0);
    Log("end - UPnP_Shutdown");
    Log(ok ? "Success!" : "Error.");
  }
  // Restored once: a second call finds nothing to undo.
  mapped_ = 0;
}
