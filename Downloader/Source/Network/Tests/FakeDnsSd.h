#pragma once
// A DNS-SD library of the tests' own, installed through the backend table:
// every reference has a socket pair whose one end the caller polls; a queued
// reply writes one byte to it and DNSServiceProcessResult runs one reply.
// Services "on the network" are what the test announces; names over 63 bytes
// are refused as the real libraries do.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Network/DnsSd.h"

struct DnsSdServiceRecord {
  int fds[2] = {-1, -1};
  std::deque<std::function<void()>> pending;
  std::string kind, name, type, domain;
  DNSServiceBrowseReply browseReply = nullptr;
  DNSServiceRegisterReply registerReply = nullptr;
  DNSServiceResolveReply resolveReply = nullptr;
  void* context = nullptr;
  ~DnsSdServiceRecord() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

class FakeDnsSd {
 public:
  struct Host {
    std::string target;
    uint16_t port = 0;
    DNSServiceErrorType error = kDnsSdNoError;
  };

  FakeDnsSd() {
    current_ = this;
    table_.refDeallocate = &Deallocate;
    table_.registerService = &Register;
    table_.browse = &Browse;
    table_.resolve = &Resolve;
    table_.processResult = &Process;
    table_.refSockFd = &SockFd;
    SetDnsSdBackend(&table_);
  }
  ~FakeDnsSd() {
    SetDnsSdBackend(nullptr);
    current_ = nullptr;
  }
  FakeDnsSd(const FakeDnsSd&) = delete;
  FakeDnsSd& operator=(const FakeDnsSd&) = delete;

  // A service appears on (or leaves) the network: every browse of its type
  // hears of it.
  void Announce(const std::string& name, const std::string& type, bool add, const std::string& domain = "local.") {
    for (auto& [ref, record] : live_) {
      if (record->kind != "browse" || record->type != type) continue;
      DnsSdServiceRecord* r = record.get();
      Queue(r, [r, name, type, domain, add] {
        r->browseReply(r, add ? kDnsSdFlagsAdd : 0, 1, kDnsSdNoError, name.c_str(), type.c_str(), domain.c_str(),
                       r->context);
      });
    }
  }
  // Several services in one reply, as a library reading one packet gives them.
  void AnnounceTogether(const std::vector<std::string>& names, const std::string& type) {
    for (auto& [ref, record] : live_) {
      if (record->kind != "browse" || record->type != type) continue;
      DnsSdServiceRecord* r = record.get();
      Queue(r, [r, names, type] {
        for (const std::string& name : names)
          r->browseReply(r, kDnsSdFlagsAdd, 1, kDnsSdNoError, name.c_str(), type.c_str(), "local.", r->context);
      });
    }
  }
  // The next processing of any reference fails (its byte is read, its reply
  // is not run).
  void BreakNextReply() {
    for (auto& [ref, record] : live_) {
      const char byte = 1;
      [[maybe_unused]] ssize_t n = write(record->fds[1], &byte, 1);
      record->pending.push_front(nullptr);
    }
  }
  // Where a resolve of the instance name leads.
  void SetHost(const std::string& name, Host host) { hosts_[name] = host; }
  // Registrations announce themselves to the browses, as on a real network.
  void SetEchoRegistrations(bool echo) { echo_ = echo; }
  void SetRegisterError(DNSServiceErrorType error) { registerError_ = error; }

  const std::vector<std::string>& Resolves() const { return resolves_; }
  size_t LiveReferences() const { return live_.size(); }

 private:
  static void Queue(DnsSdServiceRecord* r, std::function<void()> reply) {
    r->pending.push_back(std::move(reply));
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(r->fds[1], &byte, 1);
  }
  static DnsSdServiceRecord* Make(const char* kind) {
    auto record = std::make_unique<DnsSdServiceRecord>();
    socketpair(AF_UNIX, SOCK_STREAM, 0, record->fds);
    record->kind = kind;
    DnsSdServiceRecord* raw = record.get();
    current_->live_[raw] = std::move(record);
    return raw;
  }
  static void Deallocate(DNSServiceRef ref) { current_->live_.erase(ref); }
  static DNSServiceErrorType Register(DNSServiceRef* ref, DNSServiceFlags, uint32_t, const char* name, const char* type,
                                      const char*, const char*, uint16_t, uint16_t, const void*,
                                      DNSServiceRegisterReply reply, void* context) {
    if (current_->registerError_ != kDnsSdNoError) return current_->registerError_;
    if (!name || std::string(name).size() > 63) return kDnsSdBadParam;
    DnsSdServiceRecord* r = Make("register");
    r->name = name;
    r->type = type;
    r->registerReply = reply;
    r->context = context;
    const std::string n = name, t = std::string(type) + ".";
    Queue(r, [r, n, t] { r->registerReply(r, 0, kDnsSdNoError, n.c_str(), t.c_str(), "local.", r->context); });
    if (current_->echo_) current_->Announce(n, t, true);
    *ref = r;
    return kDnsSdNoError;
  }
  static DNSServiceErrorType Browse(DNSServiceRef* ref, DNSServiceFlags, uint32_t, const char* type, const char*,
                                    DNSServiceBrowseReply reply, void* context) {
    DnsSdServiceRecord* r = Make("browse");
    r->type = std::string(type) + ".";
    r->browseReply = reply;
    r->context = context;
    *ref = r;
    return kDnsSdNoError;
  }
  static DNSServiceErrorType Resolve(DNSServiceRef* ref, DNSServiceFlags, uint32_t, const char* name, const char* type,
                                     const char* domain, DNSServiceResolveReply reply, void* context) {
    current_->resolves_.push_back(name);
    auto it = current_->hosts_.find(name);
    if (it == current_->hosts_.end()) return kDnsSdUnknown;
    DnsSdServiceRecord* r = Make("resolve");
    r->resolveReply = reply;
    r->context = context;
    const Host host = it->second;
    const std::string full = DnsSdFullName(name, type, domain);
    Queue(r, [r, host, full] {
      r->resolveReply(r, 0, 1, host.error, full.c_str(), host.target.c_str(), htons(host.port), 0, nullptr, r->context);
    });
    *ref = r;
    return kDnsSdNoError;
  }
  static DNSServiceErrorType Process(DNSServiceRef ref) {
    char byte;
    if (read(ref->fds[0], &byte, 1) != 1 || ref->pending.empty()) return kDnsSdUnknown;
    auto reply = std::move(ref->pending.front());
    ref->pending.pop_front();
    if (!reply) return kDnsSdUnknown;
    reply();
    return kDnsSdNoError;
  }
  static int SockFd(DNSServiceRef ref) { return ref->fds[0]; }

  static inline FakeDnsSd* current_ = nullptr;
  DnsSdBackend table_;
  std::map<DNSServiceRef, std::unique_ptr<DnsSdServiceRecord>> live_;
  std::map<std::string, Host> hosts_;
  std::vector<std::string> resolves_;
  bool echo_ = true;
  DNSServiceErrorType registerError_ = kDnsSdNoError;
};
