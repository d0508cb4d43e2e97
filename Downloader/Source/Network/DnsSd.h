#pragma once
// Local peer discovery over DNS Service Discovery. The platform's DNS-SD
// library ("libdns_sd.so.1", the dns_sd.h interface; Avahi's compatibility
// library on Linux) is loaded by name at the first call; when it or one of
// its six entries is missing, discovery is off: the calls answer
// kDnsSdNotInitialized (-1 for the socket) and nothing else happens.
//
//   DnsSdPeers peers;
//   peers.SetPeerCallback(&OnPeer, this);
//   peers.Register(name, "_qvdn._tcp", listenPort);
//   peers.Browse("_qvdn._tcp");
//   every step: peers.Poll();
//
// Tests replace the library with a backend table of their own.

#include <cstdint>
#include <map>
#include <string>

// --- The library's interface -------------------------------------------------

struct DnsSdServiceRecord;  // opaque to us
using DNSServiceRef = DnsSdServiceRecord*;
using DNSServiceFlags = uint32_t;
using DNSServiceErrorType = int32_t;

constexpr DNSServiceErrorType kDnsSdNoError = 0;
constexpr DNSServiceErrorType kDnsSdUnknown = -65537;
constexpr DNSServiceErrorType kDnsSdBadParam = -65540;
constexpr DNSServiceErrorType kDnsSdNotInitialized = -65545;
constexpr DNSServiceFlags kDnsSdFlagsAdd = 0x2;

using DNSServiceRegisterReply = void (*)(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType error,
                                         const char* name, const char* type, const char* domain, void* context);
using DNSServiceBrowseReply = void (*)(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                       DNSServiceErrorType error, const char* name, const char* type,
                                       const char* domain, void* context);
// port in network byte order.
using DNSServiceResolveReply = void (*)(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                        DNSServiceErrorType error, const char* fullName, const char* hostTarget,
                                        uint16_t port, uint16_t txtLength, const unsigned char* txt, void* context);

// The six entries, in the order they are looked up.
struct DnsSdBackend {
  void (*refDeallocate)(DNSServiceRef ref) = nullptr;
  DNSServiceErrorType (*registerService)(DNSServiceRef* ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                         const char* name, const char* type, const char* domain, const char* host,
                                         uint16_t port, uint16_t txtLength, const void* txt,
                                         DNSServiceRegisterReply reply, void* context) = nullptr;
  DNSServiceErrorType (*browse)(DNSServiceRef* ref, DNSServiceFlags flags, uint32_t interfaceIndex, const char* type,
                                const char* domain, DNSServiceBrowseReply reply, void* context) = nullptr;
  DNSServiceErrorType (*resolve)(DNSServiceRef* ref, DNSServiceFlags flags, uint32_t interfaceIndex, const char* name,
                                 const char* type, const char* domain, DNSServiceResolveReply reply,
                                 void* context) = nullptr;
  DNSServiceErrorType (*processResult)(DNSServiceRef ref) = nullptr;
  int (*refSockFd)(DNSServiceRef ref) = nullptr;
};

// The entry names, as the library exports them.
extern const char* const kDnsSdEntryNames[6];
constexpr const char* kDnsSdLibraryName = "libdns_sd.so.1";

// Loads the named library and its six entries; false (and nothing kept
// open) when the library or any entry is missing.
bool LoadDnsSdLibrary(const char* libraryName, DnsSdBackend* backend, void** handle);

// Tests: the calls go to this table while it is set (null: back to the
// loaded library). The table must outlive its use.
void SetDnsSdBackend(const DnsSdBackend* backend);
// True when the calls have a complete set of entries.
bool DnsSdAvailable();

// The wrappers: kDnsSdNotInitialized (socket -1, deallocation nothing) when
// the library or the entry is missing.
DNSServiceErrorType DNSServiceRegister(DNSServiceRef* ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                       const char* name, const char* type, const char* domain, const char* host,
                                       uint16_t port, uint16_t txtLength, const void* txt,
                                       DNSServiceRegisterReply reply, void* context);
DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                     const char* type, const char* domain, DNSServiceBrowseReply reply, void* context);
DNSServiceErrorType DNSServiceResolve(DNSServiceRef* ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                      const char* name, const char* type, const char* domain,
                                      DNSServiceResolveReply reply, void* context);
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef ref);
int DNSServiceRefSockFD(DNSServiceRef ref);
void DNSServiceRefDeallocate(DNSServiceRef ref);

// --- Found peers ---------------------------------------------------------------

struct LocalPeerRecord {
  std::string name, type, domain;  // as the browse reply gave them
  uint8_t resolveStarted = 0;
  uint8_t resolveFailed = 0;
  std::string hostTarget;
  uint32_t port = 0;  // host byte order
};

// found 1: resolved; 0: gone.
using LocalPeerCallbackFn = void (*)(const LocalPeerRecord& record, const char* host, uint32_t port, int found,
                                     void* context);

// The instance name with every blank written "\032", then ".", the type and
// the domain as they came.
std::string DnsSdFullName(const std::string& name, const std::string& type, const std::string& domain);

class DnsSdPeers {
 public:
  DnsSdPeers() = default;
  ~DnsSdPeers() { Stop(); }
  DnsSdPeers(const DnsSdPeers&) = delete;
  DnsSdPeers& operator=(const DnsSdPeers&) = delete;

  bool Register(const char* name, const char* type, uint16_t port);
  bool Browse(const char* type);
  // One reply per call, then at most one resolve started; false when the
  // wait or the library's processing failed.
  bool Poll();
  void Stop();

  void SetPeerCallback(LocalPeerCallbackFn callback, void* context) {
    callback_ = callback;
    context_ = context;
  }
  bool Registered() const { return registered_ != 0; }
  bool Resolving() const { return resolving_ != 0; }
  const std::string& OwnFullName() const { return ownFullName_; }
  const std::map<std::string, LocalPeerRecord>& Peers() const { return peers_; }
  // The descriptors Poll waits on (benchmarks compare with them).
  int Descriptors(int* fds, int room) const;

 private:
  static void OnRegister(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char* name, const char* type,
                         const char* domain, void* context);
  static void OnBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error, const char* name,
                       const char* type, const char* domain, void* context);
  static void OnResolve(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error, const char* fullName,
                        const char* hostTarget, uint16_t port, uint16_t, const unsigned char*, void* context);

  std::map<std::string, LocalPeerRecord> peers_;
  DNSServiceRef registration_ = nullptr;
  DNSServiceRef browse_ = nullptr;
  DNSServiceRef resolve_ = nullptr;
  std::string ownFullName_;
  uint8_t registered_ = 0;
  uint8_t resolving_ = 0;
  std::string resolvingKey_;  // the peer the resolve in flight is for
  LocalPeerCallbackFn callback_ = nullptr;
  void* context_ = nullptr;
};
