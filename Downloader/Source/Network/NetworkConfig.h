#pragma once
// A download session's reach from outside: a firewall exception for the
// downloader while the session runs, and a port mapping on the Internet
// gateway on request. It remembers what it found so that the end of the
// session removes only what it added. Every step is a line for the session's
// log, through the log callback.
//
//   CNetworkConfig net;
//   net.SetLogCallback(&SessionLog, session);
//   net.EnableFirewall(0, 0);            // program exception, UPnP service
//   net.EnableFirewall(listenPort, 1);   // TCP port exception
//   ...
//   net.DisableFirewall();               // at the session's end

#include <atomic>
#include <cstdint>
#include <string>

class CNetworkConfig {
 public:
  using LogCallback = void (*)(const char* text, uintptr_t context);

  CNetworkConfig();
  virtual ~CNetworkConfig() = default;
  CNetworkConfig(const CNetworkConfig&) = delete;
  CNetworkConfig& operator=(const CNetworkConfig&) = delete;

  void SetLogCallback(LogCallback callback, uintptr_t context) {
    logCallback_ = callback;
    logContext_ = context;
  }
  // The program the exception names (Windows form); the running program's
  // by default.
  void SetProgramPath(const std::string& path) { programPath_ = path; }

  // Mode 0: the program exception and the UPnP framework service; mode 1: a
  // TCP port exception for the port. Any other mode answers false.
  bool EnableFirewall(int32_t port, int32_t mode);
  // Puts back what EnableFirewall changed; nothing unless it connected once.
  void DisableFirewall();
  void Log(const char* text);

  // Port mapping on the gateway: UPnP mode 1 the machine's own UPnP
  // interfaces, 2 the library only, any other both, the library first.
  // stop (may be null) abandons the attempt when it becomes non-zero. False
  // only when stopped after the library failed; Mapped() tells the outcome.
  bool MapPort(const char* localAddress, int32_t port, int32_t upnpMode, const std::atomic<uint32_t>* stop);
  // Undoes the mapping when one is mapped.
  void UPnP_Shutdown();

  // Firewall fields.
  bool FirewallChanged() const { return firewallChanged_ != 0; }
  bool UpnpServiceWasEnabled() const { return upnpServiceWasEnabled_ != 0; }
  bool PortPreExisting() const { return portPreExisting_ != 0; }
  bool PortAlreadyEnabled() const { return portAlreadyEnabled_ != 0; }
  bool ProgramPreExisting() const { return programPreExisting_ != 0; }
  bool ProgramAlreadyEnabled() const { return programAlreadyEnabled_ != 0; }
  int32_t FirewallPort() const { return firewallPort_; }

  // Mapping fields.
  const char* Manufacturer() const { return manufacturer_; }
  const char* Model() const { return model_; }
  const char* ModelNumber() const { return modelNumber_; }
  const char* DeviceUrl() const { return deviceUrl_; }
  const char* StatusText() const { return statusText_; }
  bool MappingPreExisting() const { return mappingPreExisting_ != 0; }
  bool MappingEnabledBefore() const { return mappingEnabledBefore_ != 0; }
  bool GatewayFound() const { return gatewayFound_ != 0; }
  bool Mapped() const { return mapped_ != 0; }
  bool MappedThroughWindows() const { return mappedThroughWindows_ != 0; }
  int32_t MappingMethod() const { return mappingMethod_; }
  int32_t UpnpMode() const { return upnpMode_; }

 private:
  std::string ProgramPath() const;
  bool IgdMapPort(const std::atomic<uint32_t>* stop);
  bool IgdUnmapPort(bool existed, bool wasEnabled);
  void LogDeviceTexts(const char* heading);

  uint8_t firewallChanged_ = 0;
  uint8_t upnpServiceWasEnabled_ = 0;
  uint8_t portPreExisting_ = 0;
  uint8_t portAlreadyEnabled_ = 0;
  uint8_t programPreExisting_ = 0;
  uint8_t programAlreadyEnabled_ = 0;
  int32_t firewallPort_ = 0;

  char manufacturer_[256] = {};
  char model_[256] = {};
  char modelNumber_[256] = {};
  char deviceUrl_[256] = {};
  char statusText_[256] = {};
  uint8_t mappingPreExisting_ = 0;
  uint8_t mappingEnabledBefore_ = 0;
  uint8_t gatewayFound_ = 0;
  uint8_t mapped_ = 0;
  uint8_t mappedThroughWindows_ = 0;
  int32_t port_ = 0;
  char localAddress_[256] = {};
  int32_t upnpMode_ = 10;

  LogCallback logCallback_ = nullptr;
  uintptr_t logContext_ = 0;
  int32_t mappingMethod_ = 0;
  std::string programPath_;
};
