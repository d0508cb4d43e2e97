/*
 * Forwards the DNS-SD calls to a table of function pointers and builds a list of local peers on
 * top of them. Register and Browse open references that stay open, and Poll checks their
 * descriptors and lets the library deliver a reply. Replies arrive in the static On functions,
 * which find their object through the context pointer. A browse reply adds a peer, Poll then
 * resolves peers one at a time, and OnResolve stores the host and port and tells the peer
 * callback. Poll must be called repeatedly, since nothing advances without it.
 */
#include "DnsSd.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <poll.h>

#include <atomic>
#include <cerrno>

// The loader pairs these names with the table's fields by position. Reordering them would bind a
// function under the wrong signature, and the casts would hide it from the compiler.
const char* const kDnsSdEntryNames[6] = {"DNSServiceRefDeallocate", "DNSServiceRegister",      "DNSServiceBrowse",
                                         "DNSServiceResolve",       "DNSServiceProcessResult", "DNSServiceRefSockFD"};

namespace {

// The release store and acquire load make a table that was filled before being set visible in full
// to other threads.
std::atomic<const DnsSdBackend*> g_override{nullptr};

struct LoadedLibrary {
  void* handle = nullptr;
  DnsSdBackend table;
  // The result can be ignored: a failed load leaves every entry null, and the wrappers test for
  // that.
  LoadedLibrary() { LoadDnsSdLibrary(kDnsSdLibraryName, &table, &handle); }
  ~LoadedLibrary() {
    if (handle) dlclose(handle);
  }
};

const DnsSdBackend& Backend() {
  if (const DnsSdBackend* replaced = g_override.load(std::memory_order_acquire)) return *replaced;
  // The library is opened at the first call that finds no replacement table, once even when
  // threads race here. A failed load is remembered and not tried again.
  static LoadedLibrary library;
  return library.table;
}

template <typename T>
void Bind(void* handle, const char* name, T* entry) {
  *entry = reinterpret_cast<T>(dlsym(handle, name));
}

}  // namespace

// Both outputs are cleared first, so after a failure the caller holds an empty table and a null
// handle.
bool LoadDnsSdLibrary(const char* libraryName, DnsSdBackend* backend, void** handle) {
  *backend = DnsSdBackend();
  *handle = nullptr;
  // RTLD_NOW makes a library with unresolved functions fail here and not in the middle of a later
  // call.
  void* library = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
  if (!library) return false;
  // The entries are gathered in a local table and handed over only when complete. With five of the
  // six found, the caller still gets none.
  DnsSdBackend table;
  Bind(library, kDnsSdEntryNames[0], &table.refDeallocate);
  Bind(library, kDnsSdEntryNames[1], &table.registerService);
  Bind(library, kDnsSdEntryNames[2], &table.browse);
  Bind(library, kDnsSdEntryNames[3], &table.resolve);
  Bind(library, kDnsSdEntryNames[4], &table.processResult);
  Bind(library, kDnsSdEntryNames[5], &table.refSockFd);
  if (!table.refDeallocate || !table.registerService || !table.browse || !table.resolve || !table.processResult ||
      !table.refSockFd) {
    dlclose(library);
    return false;
  }
  *backend = table;
  *handle = library;
  return true;
}

// References belong to the table that made them. Switching tables while a DnsSdPeers object holds
// some would pass them to functions that did not create them.
void SetDnsSdBackend(const DnsSdBackend* backend) { g_override.store(backend, std::memory_order_release); }

bool DnsSdAvailable() {
  const DnsSdBackend& b = Backend();
  return b.refDeallocate && b.registerService && b.browse && b.resolve && b.processResult && b.refSockFd;
}

DNSServiceErrorType DNSServiceRegister(DNSServiceRef* ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                       const char* name, const char* type, const char* domain, const char* host,
                                       uint16_t port, uint16_t txtLength, const void* txt,
                                       DNSServiceRegisterReply reply, void* context) {
  const DnsSdBackend& b = Backend();
  if (!b.registerService) return kDnsSdNotInitialized;
  return b.registerService(ref, flags, interfaceIndex, name, type, domain, host, port, txtLength, txt, reply, context);
}

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                     const char* type, const char* domain, DNSServiceBrowseReply reply, void* context) {
  const DnsSdBackend& b = Backend();
  if (!b.browse) return kDnsSdNotInitialized;
  return b.browse(ref, flags, interfaceIndex, type, domain, reply, context);
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef* ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                      const char* name, const char* type, const char* domain,
                                      DNSServiceResolveReply reply, void* context) {
  const DnsSdBackend& b = Backend();
  if (!b.resolve) return kDnsSdNotInitialized;
  return b.resolve(ref, flags, interfaceIndex, name, type, domain, reply, context);
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef ref) {
  const DnsSdBackend& b = Backend();
  if (!b.processResult) return kDnsSdNotInitialized;
  return b.processResult(ref);
}

int DNSServiceRefSockFD(DNSServiceRef ref) {
  const DnsSdBackend& b = Backend();
  if (!b.refSockFd) return -1;
  return b.refSockFd(ref);
}

void DNSServiceRefDeallocate(DNSServiceRef ref) {
  const DnsSdBackend& b = Backend();
  if (b.refDeallocate) b.refDeallocate(ref);
}

// The type and domain are joined without a dot between them, so the type has to bring its own: "My
// PC", "_qvdn._tcp." and "local." give "My\032PC._qvdn._tcp.local.". The result is the key of
// peers_.
std::string DnsSdFullName(const std::string& name, const std::string& type, const std::string& domain) {
  std::string full;
  // Each blank grows by three characters, so the 8 spare cover the dot and two blanks. More blanks
  // only cost a reallocation.
  full.reserve(name.size() + type.size() + domain.size() + 8);
  for (char c : name) {
    if (c == ' ')
      full += "\\032";
    else
      full += c;
  }
  full += ".";
  full += type;
  full += domain;
  return full;
}

bool DnsSdPeers::Register(const char* name, const char* type, uint16_t port) {
  // One registration at a time: a second call is refused until Stop has released the first.
  if (registration_) return false;
  DNSServiceRef ref = nullptr;
  // The port goes out in network byte order. Success here means only that the request was
  // accepted; the final name comes later through OnRegister.
  const DNSServiceErrorType error = DNSServiceRegister(&ref, 0, 0, name, type, nullptr, nullptr, htons(port), 0,
                                                       nullptr, &DnsSdPeers::OnRegister, this);
  if (error != kDnsSdNoError || !ref) return false;
  registration_ = ref;
  registered_ = 1;
  return true;
}

bool DnsSdPeers::Browse(const char* type) {
  // A new browse replaces the old one but keeps the peers already found. The member is cleared
  // first, so a failed start leaves no released reference behind.
  if (browse_) {
    DNSServiceRefDeallocate(browse_);
    browse_ = nullptr;
  }
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType error = DNSServiceBrowse(&ref, 0, 0, type, nullptr, &DnsSdPeers::OnBrowse, this);
  if (error != kDnsSdNoError || !ref) return false;
  browse_ = ref;
  return true;
}

// Releasing the references ends the replies that carry this object as their context, which is why
// the destructor calls it. The peer callback may call it as well.
void DnsSdPeers::Stop() {
  for (DNSServiceRef* ref : {&registration_, &browse_, &resolve_}) {
    if (*ref) DNSServiceRefDeallocate(*ref);
    *ref = nullptr;
  }
  // Left set, this would make every later Poll wait for a reply that can no longer come.
  resolving_ = 0;
  resolvingKey_.clear();
  ownFullName_.clear();
  peers_.clear();
}

int DnsSdPeers::Descriptors(int* fds, int room) const {
  int n = 0;
  for (DNSServiceRef ref : {registration_, browse_, resolve_})
    if (ref && n < room) fds[n++] = DNSServiceRefSockFD(ref);
  return n;
}

bool DnsSdPeers::Poll() {
  DNSServiceRef refs[3];
  pollfd fds[3];
  int count = 0;
  for (DNSServiceRef ref : {registration_, browse_, resolve_}) {
    if (!ref) continue;
    const int fd = DNSServiceRefSockFD(ref);
    // References without a descriptor are skipped and the arrays packed, so refs[i] and fds[i]
    // always belong together.
    if (fd < 0) continue;
    refs[count] = ref;
    fds[count] = {fd, POLLIN, 0};
    ++count;
  }
  if (count > 0) {
    // The zero timeout makes this a check that never blocks.
    const int ready = poll(fds, static_cast<nfds_t>(count), 0);
    // With nothing to read the call ends here and starts no resolve. The next one is started by a
    // call that has just processed a reply.
    if (ready == 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) {
      for (int i = 0; i < count; ++i) {
        // Errors and hang-ups are passed on too, so that the library can report a lost connection
        // as a failure.
        if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        if (DNSServiceProcessResult(refs[i]) != kDnsSdNoError) return false;
        // Stopping after one reply matters: its callback may have called Stop, which releases the
        // other references still listed in refs.
        break;
      }
    }
  }
  // resolvingKey_ has room for one peer, so a second resolve has to wait for the first answer.
  if (resolving_) return true;
  for (auto& [key, peer] : peers_) {
    if (peer.resolveStarted || peer.resolveFailed) continue;
    // OnResolve leaves its reference open, so the finished one is released here before the next is
    // made.
    if (resolve_) {
      DNSServiceRefDeallocate(resolve_);
      resolve_ = nullptr;
    }
    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType error = DNSServiceResolve(&ref, 0, 0, peer.name.c_str(), peer.type.c_str(),
                                                        peer.domain.c_str(), &DnsSdPeers::OnResolve, this);
    if (error == kDnsSdNoError && ref) {
      resolve_ = ref;
      resolving_ = 1;
      resolvingKey_ = key;
      peer.resolveStarted = 1;
      return true;
    }
    // A resolve that cannot start is marked and the loop goes on: if the first peer fails, the
    // second is tried in the same call.
    peer.resolveFailed = 1;
  }
  return true;
}

void DnsSdPeers::OnRegister(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char* name,
                            const char* type, const char* domain, void* context) {
  if (error != kDnsSdNoError || !context) return;
  auto* self = static_cast<DnsSdPeers*>(context);
  // The name is taken from the reply because the library may rename a service whose name is
  // already in use. It is what keeps our own service from being reported as a peer.
  self->ownFullName_ = DnsSdFullName(name ? name : "", type ? type : "", domain ? domain : "");
}

void DnsSdPeers::OnBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error, const char* name,
                          const char* type, const char* domain, void* context) {
  if (error != kDnsSdNoError || !context) return;
  auto* self = static_cast<DnsSdPeers*>(context);
  const std::string n = name ? name : "", t = type ? type : "", d = domain ? domain : "";
  const std::string full = DnsSdFullName(n, t, d);
  if (flags & kDnsSdFlagsAdd) {
    // A repeated announcement reuses the record and clears both marks, so the peer is resolved
    // again. The old host and port stay until the new answer arrives.
    LocalPeerRecord& peer = self->peers_[full];
    peer.name = n;
    peer.type = t;
    peer.domain = d;
    peer.resolveStarted = 0;
    peer.resolveFailed = 0;
    return;
  }
  auto it = self->peers_.find(full);
  if (it == self->peers_.end()) return;
  // A peer that leaves before it was resolved is reported with an empty host and port 0.
  if (self->callback_ && full != self->ownFullName_)
    self->callback_(it->second, it->second.hostTarget.c_str(), it->second.port, 0, self->context_);
  // The callback may have stopped the object.
  it = self->peers_.find(full);
  if (it != self->peers_.end()) self->peers_.erase(it);
}

void DnsSdPeers::OnResolve(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error, const char* fullName,
                           const char* hostTarget, uint16_t port, uint16_t, const unsigned char*, void* context) {
  if (!context) return;
  auto* self = static_cast<DnsSdPeers*>(context);
  // The key is taken out before anything else so that every way out leaves it empty. The clear
  // below is needed because a moved-from string has no guaranteed content.
  const std::string key = std::move(self->resolvingKey_);
  self->resolvingKey_.clear();
  // The peer keeps resolveStarted at 1, so it is not tried again until a new browse reply adds it.
  if (error != kDnsSdNoError) {
    self->resolving_ = 0;
    return;
  }
  // The library may escape a name differently from us; the peer the resolve
  // was started for is the one it answers.
  auto it = self->peers_.find(fullName ? fullName : "");
  if (it == self->peers_.end()) it = self->peers_.find(key);
  // The peer may have been removed by a browse reply while its resolve was under way.
  if (it == self->peers_.end()) {
    self->resolving_ = 0;
    return;
  }
  const std::string full = it->first;
  LocalPeerRecord& peer = it->second;
  peer.hostTarget = hostTarget ? hostTarget : "";
  // The port arrives in network order: on a little-endian machine 6881 would read as 57626 without
  // the conversion.
  peer.port = ntohs(port);
  peer.resolveStarted = 1;
  if (self->callback_ && full != self->ownFullName_)
    self->callback_(peer, peer.hostTarget.c_str(), peer.port, 1, self->context_);
  // This comes after the callback, so Resolving() is still true inside it. The peer reference is
  // not used after the callback, which may have emptied peers_.
  self->resolving_ = 0;
}
