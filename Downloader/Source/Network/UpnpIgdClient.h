#pragma once
// Port mapping on the Internet gateway device over UPnP: SSDP discovery and
// the description parser of miniupnpc, with the SOAP exchanges made here so
// that a stop word ends any of them within 250 ms (the published library
// has none), an enabled argument reaches AddPortMapping and the entry
// query's enabled text comes back. Descriptions and replies are outside
// input: at most 64 KiB, texts cut at 255 bytes.
//
//   UpnpIgdClient client;
//   int connected = 0;
//   if (client.Discover(&connected, &stop) && connected)
//     client.AddMapping("192.168.1.20", 6881, "TCP", "Corvane Downloader", 1, false, &stop);

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Non-zero abandons discovery and every exchange under way; null: none.
using UpnpStopWord = const std::atomic<uint32_t>*;

// Where discovery looks: SSDP on the network by default. Tests hand in the
// description address of their own gateway (an empty text: SSDP again).
void SetIgdDescriptionOverride(const std::string& url);

// "TCP" or "UDP" when the text starts with those letters in any case and
// ends there or at a blank; null otherwise.
const char* NormalizeProtocol(const char* text);

struct IgdDeviceTexts {
  std::string manufacturer, model, modelNumber, presentationUrl;
};
// The root device's texts of a description (Expat); false when it does not
// parse. Texts are cut at 255 bytes.
bool ParseIgdDeviceTexts(const std::string& description, IgdDeviceTexts* texts);

struct IgdPortMapping {
  std::string remoteHost;
  int32_t externalPort = 0;
  std::string protocol;
  int32_t internalPort = 0;
  std::string internalClient;
  bool enabled = false;
  std::string description;
};

class UpnpIgdClient {
 public:
  UpnpIgdClient() = default;
  ~UpnpIgdClient() { Reset(); }
  UpnpIgdClient(const UpnpIgdClient&) = delete;
  UpnpIgdClient& operator=(const UpnpIgdClient&) = delete;

  // Finds the gateway (5000 ms of discovery in slices of 250 ms); connected
  // is 1 when its WAN connection reports "Connected".
  bool Discover(int* connected, UpnpStopWord stop);
  // exists: the port and protocol are mapped (to anyone: client tells whom).
  bool QueryMapping(const char* address, int32_t port, const char* protocol, int* exists, int* enabled, bool rediscover,
                    UpnpStopWord stop, std::string* client = nullptr);
  bool AddMapping(const char* internalClient, int32_t port, const char* protocol, const char* description, int enabled,
                  bool rediscover, UpnpStopWord stop);
  bool RemoveMapping(int32_t port, const char* protocol, bool rediscover, UpnpStopWord stop);
  void Reset();

  // The gateway calls; false on a failed exchange or a UPnP error (kept in
  // LastError, 0 for a failed exchange).
  bool GetExternalIPAddress(std::string* address, UpnpStopWord stop);
  bool AddPortMapping(const char* externalPort, const char* internalPort, const char* internalClient,
                      const char* description, const char* protocol, const char* enabled, UpnpStopWord stop);
  bool GetSpecificPortMappingEntry(const char* externalPort, const char* protocol, UpnpStopWord stop,
                                   IgdPortMapping* entry);
  bool DeletePortMapping(const char* externalPort, const char* protocol, UpnpStopWord stop);
  bool GetGenericPortMappingEntry(int32_t index, UpnpStopWord stop, IgdPortMapping* entry);

  bool HasGateway() const { return !controlUrl_.empty(); }
  const IgdDeviceTexts& Texts() const { return texts_; }
  const std::string& ControlUrl() const { return controlUrl_; }
  const std::string& LanAddress() const { return lanAddress_; }
  int32_t LastError() const { return lastError_; }

 private:
  bool EnsureGateway(bool rediscover, UpnpStopWord stop);
  bool Soap(const char* action, const std::vector<std::pair<std::string, std::string>>& args, UpnpStopWord stop,
            std::map<std::string, std::string>* reply);

  std::string controlUrl_, serviceType_, descriptionUrl_, lanAddress_;
  IgdDeviceTexts texts_;
  int32_t lastError_ = 0;
};

// Adds the mapping and reads it back; true when the entry query succeeds.
bool MapAndVerify(UpnpIgdClient& client, const char* internalClient, const char* internalPort, const char* externalPort,
                  const char* protocol, const char* enabled, const char* description, UpnpStopWord stop);
bool UnmapPort(UpnpIgdClient& client, const char* port, const char* protocol, UpnpStopWord stop);

// The parsers of what a gateway sends (fuzzed): an HTTP answer (status and
// body, chunked or by length), a SOAP reply's name-value pairs, and the
// control address and service type of a root description.
bool ParseUpnpHttpAnswer(const std::string& received, int* status, std::string* body);
bool ParseUpnpReply(const std::string& body, std::map<std::string, std::string>* values);
bool ParseUpnpGatewayDescription(const std::string& description, const std::string& location, std::string* control,
                                 std::string* serviceType);

// One HTTP exchange as the client makes it (exposed for tests): false when
// it failed, was stopped, or the answer passed 64 KiB.
bool UpnpHttpExchange(const std::string& url, const std::string& method, const std::string& headers,
                      const std::string& body, UpnpStopWord stop, int* status, std::string* answer,
                      std::string* localAddress = nullptr);
