#pragma once
// The machine's own UPnP port-mapping interfaces, as the downloader's
// second way to map its port: the gateway's static mapping collection is
// its list of generic mapping entries, reached through the same gateway
// calls as UpnpIgdClient. Every operation answers a boolean and leaves the
// reason in ErrorText(), with an HRESULT-style code as a signed decimal.

#include <cstdint>
#include <string>

#include "Network/UpnpIgdClient.h"

class UPNPEngine {
 public:
  explicit UPNPEngine(UpnpStopWord stop = nullptr) : stop_(stop) {}
  UPNPEngine(const UPNPEngine&) = delete;
  UPNPEngine& operator=(const UPNPEngine&) = delete;

  bool CheckNat();
  // Buffers of 256 bytes each.
  bool GetUPNPDeviceInfo(char* manufacturer, char* model, char* modelNumber, char* url);
  // client (may be null) receives the internal client of a found mapping.
  bool HasUPNPDevice(int32_t port, bool udp, uint8_t* exists, uint8_t* enabled, uint8_t* natFound,
                     std::string* client = nullptr);
  bool AddPortForward(int32_t externalPort, int32_t internalPort, const char* internalClient, bool udp,
                      const char* description, bool reEnable, bool alreadyMapped);
  bool RemovePortForward(int32_t port, bool udp, bool existed, bool wasEnabled);
  void Release();

  const char* ErrorText() const { return error_; }

 private:
  bool Collection();
  bool Fail(const char* format);

  UpnpStopWord stop_;
  UpnpIgdClient client_;
  bool collection_ = false;
  char error_[256] = {};
};

// The HRESULT of the last failed gateway call: E_FAIL for a failed
// exchange, the action-specific UPnP range for a gateway's error code.
int32_t UpnpResult(const UpnpIgdClient& client);
