/*
 * Keeps the peer connections of a session from the glue's connect event to their removal.
 * GlueCallback finds the Connecter in a registry and hands the event to a handler that works on
 * the connection map under the lock; Process steps those connections and drops the closed ones.
 * Drop is the one way out of the map, so the download side, the choker and the connection count
 * hear of each removal. Uploads are measured as they are reported, and going over the rate sets a
 * throttle that Process lifts later. Shutdown has a fixed order: registry, listener, running
 * callbacks, then connections.
 */
#include "Connecter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include "Choker.h"
#include "Corvane/Sys/Debug.h"
#include "Corvane/Sys/Log.h"
#include "Corvane/Sys/Thread.h"
#include "DownloaderLog.h"
#include "Glue/ConnGlue.h"
#include "Glue/ConnectionLayer.h"
#include "Glue/TimedConnect.h"
#include "PeerConnection.h"
#include "PeerSetSession.h"
#include "PieceDownloader.h"
#include "RateMeasure.h"
#include "SessionConfig.h"
#include "TextUtilities.h"
#include "storagewrapper.h"

using Corvane::ScopedLock;

namespace {

// The addresses of the live Connecters. A glue callback enters only a
// Connecter found here, and raises its busy count before the registry's lock
// is let go: destruction removes the Connecter under that lock and then waits
// for the count, so it never frees one a callback has found.
class ConnecterRegistry {
 public:
  static ConnecterRegistry& Instance() {
    // Never destroyed: the glue's worker may still ask it at exit.
    static ConnecterRegistry* registry = new ConnecterRegistry();
    return *registry;
  }

  void Add(Connecter* c) {
    ScopedLock hold(lock_);
    live_.push_back(c);
  }
  void Remove(Connecter* c) {
    ScopedLock hold(lock_);
    live_.erase(std::remove(live_.begin(), live_.end(), c), live_.end());
  }
  // The context is only compared as an address until it matches, so one that points to a destroyed
  // Connecter is never followed. The callable runs inside the lock, which leaves no gap between
  // finding the Connecter and marking it busy.
  template <class F>
  Connecter* Enter(void* context, F&& raiseBusy) {
    ScopedLock hold(lock_);
    for (Connecter* c : live_) {
      if (c == context) {
        raiseBusy(c);
        return c;
      }
    }
    return nullptr;
  }
  size_t Count() {
    ScopedLock hold(lock_);
    return live_.size();
  }

 private:
  Corvane::Mutex lock_;
  std::vector<Connecter*> live_;
};

// Glue callbacks running on this thread; Stop must not be called in one (it
// waits for them to end).
thread_local int t_callbackDepth = 0;

struct CallbackScope {
  CallbackScope() { ++t_callbackDepth; }
  ~CallbackScope() { --t_callbackDepth; }
};

uint32_t DefaultResolve(const char* host) { return HostAddress(host); }

bool IsLoopback(uint32_t networkOrder) { return (ntohl(networkOrder) >> 24) == 127; }

// now >= then on a wrapping seconds clock.
bool Reached(uint32_t now, uint32_t then) { return static_cast<int32_t>(now - then) >= 0; }

std::string Whole(double value) { return FormatInt64(static_cast<int64_t>(value)); }

}  // namespace

Connecter::Connecter(PeerSetSession& session, PieceDownloader& downloader, Choker& choker, StorageWrapper& storage,
                     const ConnecterSettings& settings, const UploadMeasures& measures)
    : session_(session),
      downloader_(downloader),
      choker_(choker),
      storage_(storage),
      settings_(settings),
      measures_(measures),
      maxUploadRate_(settings.maxUploadRate),
      maxConnections_(settings.maxConnections),
      resolve_(&DefaultResolve),
      sleep_([](uint32_t ms) { Corvane::Thread::Sleep(ms); }) {
  httpDirectEntry_.address = settings.httpDirectName;
  httpDirectEntry_.locallyInitiated = true;
  httpDirectEntry_.completion = 1.0;
  downloader_.SetGuard(&lock_);
  // Last, since a callback may enter as soon as the registry knows the object; by then the members
  // are set.
  ConnecterRegistry::Instance().Add(this);
}

Connecter::~Connecter() {
  // The guard stays in place through Retire, because closing the connections still reaches the
  // download side.
  Retire();
  downloader_.SetGuard(nullptr);
}

void Connecter::Retire() {
  // Out of the registry first, so that no new callback gets in while Stop waits for those already
  // inside. A second call, by the destructor after a subclass, finds nothing to remove and repeats
  // the steps on an empty map.
  ConnecterRegistry::Instance().Remove(this);
  Stop();
  // Also after a pause: nothing the glue still holds is served to a later
  // object at this address.
  NetConn::RetireContext(this);
}

size_t Connecter::LiveCount() { return ConnecterRegistry::Instance().Count(); }

void Connecter::SetResolver(Resolver resolver) {
  resolve_ = resolver ? std::move(resolver) : Resolver(&DefaultResolve);
}

void Connecter::SetSleepFunction(SleepFunction sleep) {
  sleep_ = sleep ? std::move(sleep) : SleepFunction([](uint32_t ms) { Corvane::Thread::Sleep(ms); });
}

// --- Glue events -----------------------------------------------------------------

bool Connecter::GlueCallback(uint32_t handle, const NetAddressPair* addresses, int32_t event, void* context,
                             const uint8_t* data, uint32_t* length) {
  Connecter* self = ConnecterRegistry::Instance().Enter(context, [](Connecter* c) { c->busy_.fetch_add(1); });
  if (!self) return false;
  CallbackScope scope;
  bool handled = false;
  // A stopping Connecter leaves the event unhandled. This check takes no lock, so Stop may begin
  // right after it; the handlers therefore look at the flag again once they hold the lock.
  if (!self->stopping_.load()) {
    switch (event) {
      case kNetConnConnected:
        self->Connected(handle, addresses);
        handled = true;
        break;
      case kNetConnClosed:
      case kNetConnConnectFailed:
        self->Closed(handle);
        handled = true;
        break;
      case kNetConnData:
        self->DataArrived(handle, data, length);
        handled = true;
        break;
      default:
        break;
    }
  }
  // The last use of self: once the count is back to zero a waiting Stop goes on, and the object
  // may be destroyed.
  self->busy_.fetch_sub(1);
  return handled;
}

void Connecter::Connected(uint32_t handle, const NetAddressPair* addresses) {
  ScopedLock hold(lock_);
  if (stopping_.load()) return;
  NetAddressPair pair{};
  if (addresses)
    pair = *addresses;
  else
    ConnectionAddresses(handle, &pair);
  // Incoming and outgoing connections both pass here, so the limit and the peer filter hold for
  // either kind; a handle already in the map is not given a second PeerConnection.
  if (!session_.IsPeerFiltered(AddressOf(pair.remote)) && connections_.size() < maxConnections_.load() &&
      connections_.find(handle) == connections_.end()) {
    connections_.emplace(handle, std::make_unique<PeerConnection>(*this, handle));
    // A copy of the map's size that IsFull and CountConnections can read without the lock; each
    // insert and erase must renew it.
    connectionCount_.store(static_cast<uint32_t>(connections_.size()));
    return;
  }
  if (!IsConnectionClosed(handle)) RequestClose(handle);
}

void Connecter::DataArrived(uint32_t handle, const uint8_t* data, uint32_t* length) {
  ScopedLock hold(lock_);
  if (stopping_.load()) return;
  auto found = connections_.find(handle);
  // What the connection does not take stays with the glue and is offered
  // again; bytes for no connection are dropped.
  if (found != connections_.end()) found->second->DataReceived(data, length);
}

void Connecter::Closed(uint32_t handle) {
  ScopedLock hold(lock_);
  if (stopping_.load()) return;
  auto found = connections_.find(handle);
  // Closing here leaves the object in the map. Process removes it on a later pass, after copying
  // its figures to the history.
  if (found != connections_.end()) found->second->Close();
}

// --- Listening, stopping ---------------------------------------------------------

bool Connecter::Listen(uint16_t port, bool exactPort) {
  exactPort_.store(exactPort);
  // Without the exact flag 6880 gives 6881. The sum is kept in 32 bits, so 65535 gives 65536 and
  // is refused below instead of wrapping to 0.
  const uint32_t wanted = exactPort ? port : port + 1u;
  if (wanted == 0 || wanted > 0xFFFF) return false;
  if (!NetConn::Listen(static_cast<uint16_t>(wanted), &GlueCallback, this, true, false)) return false;
  listenPort_.store(static_cast<uint16_t>(wanted));
  listening_.store(true);
  return true;
}

void Connecter::Resume() {
  ScopedLock hold(lock_);
  // The stored port already carries the +1 of a clear exact-port flag: the
  // listener comes back where it was, whichever the flag. Address reuse on:
  // the connections the pause closed leave the port in TIME_WAIT, and Linux
  // refuses a plain bind then (it never lets two listeners share a port).
  const uint16_t port = listenPort_.load();
  if (port != 0 && !listening_.load() && NetConn::Listen(port, &GlueCallback, this, true, true)) listening_.store(true);
  // Cleared even when no port was stored or listening failed, so that outgoing connections can
  // start again.
  stopping_.store(false);
}

void Connecter::Stop() {
  // A callback that called Stop would wait for its own busy count to fall, which cannot happen
  // before it returns.
  if (t_callbackDepth > 0)
    Corvane::Debug::AssertFailed(__FILE__, __LINE__, "t_callbackDepth == 0",
                                 "Connecter::Stop called from inside a glue callback");
  {
    // The flag is set under the lock, so a handler that already holds it finishes first and later
    // ones see the flag and return. The exchange makes a repeated Stop leave the listener alone.
    ScopedLock hold(lock_);
    const bool wasListening = listening_.exchange(false);
    stopping_.store(true);
    if (wasListening) NetConn::Listen(listenPort_.load(), nullptr, nullptr, false, true);
  }
  // The lock is free again by now, which the wait below needs: a callback inside may be blocked on
  // it, and holding it here would keep the count from reaching zero.
  if (!session_.IsPaused()) NetConn::RetireContext(this);
  while (busy_.load() != 0) sleep_(10);
  CloseAll();
}

void Connecter::CloseAll() {
  ScopedLock hold(lock_);
  while (!connections_.empty()) {
    auto first = connections_.begin();
    first->second->Close();
    Drop(first);
  }
}

Connecter::ConnectionMap::iterator Connecter::Drop(ConnectionMap::iterator at) {
  PeerConnection& connection = *at->second;
  if (PeerDownload* download = connection.Download()) download->Lost();
  // Ownership moves to a local so that the entry can leave the map while the object lives on: the
  // choker reads its upload side in ConnectionLost and may rechoke the rest. It is destroyed only
  // after the choker has forgotten it.
  std::unique_ptr<PeerConnection> owned = std::move(at->second);
  auto next = connections_.erase(at);
  connectionCount_.store(static_cast<uint32_t>(connections_.size()));
  choker_.ConnectionLost(*owned);
  owned.reset();
  return next;
}

// --- Outgoing connections and limits --------------------------------------------

void Connecter::StartConnection(const std::string& address, uint16_t port, const std::string& peerId) {
  (void)peerId;
  if (stopping_.load()) return;
  const uint32_t remote = resolve_(address.c_str());
  if (remote == 0) return;
  const uint32_t own = resolve_(nullptr);
  const Corvane::SocketAddress target = MakeSocketAddress(remote, port);
  const std::string name = AddressText(target);
  // Never oneself: the own address, or the loopback, on the own listen port.
  if ((remote == own || IsLoopback(remote)) && port == listenPort_.load()) return;
  if (session_.IsPeerFiltered(remote)) return;
  if (settings_.wire.maxConnectionsPerPeerId > 1) {
    ConnectWithTimeout(target, kKeepConnectTimeout, false, &GlueCallback, this, nullptr, 0);
    session_.SessionLog("attempting to connect to " + name);
  }
  uint32_t kind = 0;
  uint32_t time = 0;
  // The glue's record of earlier tries to this address and port holds back repeats. A try made
  // 90000 ms ago is past the 60000 ms window and does not stop a new one, but a failure of the
  // same age is within 600000 ms and does.
  if (NetConn::LookupHistory(remote, port, &kind, &time)) {
    const int32_t elapsed = ElapsedSince(NetConnGlue::Instance().Now(), time);
    if (kind == kHistoryAttempted && elapsed < static_cast<int32_t>(kAttemptWindowMs)) {
      session_.SessionLog(" - already trying to connect to " + name);
      return;
    }
    if (kind == kHistoryFailed && elapsed < static_cast<int32_t>(kFailureWindowMs)) {
      session_.SessionLog(" - previously failed to connect to " + name);
      return;
    }
  }
  ConnectWithTimeout(target, kConnectTimeoutMs, false, &GlueCallback, this, nullptr, 0);
  session_.SessionLog("attempting to connect to " + name);
}

// Once an incoming connection has been seen, the argument is ignored and the live count is held
// against a quarter of the maximum: 55 / 4 is 13, so the 14th connection makes it full. Until then
// the caller's count is compared with the whole maximum, and 55 is full.
bool Connecter::IsFull(uint32_t count) const {
  const uint32_t max = maxConnections_.load();
  if (incomingSeen_.load()) return connectionCount_.load() > max / 4;
  return count >= max;
}

uint32_t Connecter::GetPeerLimit() const {
  const uint32_t max = maxConnections_.load();
  return incomingSeen_.load() ? max / 4 : max;
}

// Only stores the number: lowering it closes nothing until EnforceMaxConnections runs.
void Connecter::SetMaxConnections(uint32_t count) { maxConnections_.store(count); }

void Connecter::EnforceMaxConnections() {
  {
    ScopedLock hold(lock_);
    const uint32_t max = maxConnections_.load();
    if (connections_.size() <= max) return;
    DownloaderLogLine("Max allowed : " + FormatUnsigned(max));
    int64_t excess = static_cast<int64_t>(connections_.size()) - max;
    struct Aged {
      uint32_t age;
      PeerConnection* connection;
    };
    std::vector<Aged> byAge;
    for (auto& [handle, c] : connections_) byAge.push_back({c->SecondsConnected(), c.get()});
    // Youngest first, so the connections that have lasted longest are kept. With 58 open and a
    // maximum of 55, the three with the fewest seconds are closed.
    std::stable_sort(byAge.begin(), byAge.end(), [](const Aged& a, const Aged& b) { return a.age < b.age; });
    for (const Aged& a : byAge) {
      if (excess <= 0) break;
      std::string line = FormatUnsigned(a.age) + " ";
      if (a.connection->IsClosed()) {
        line += "Already closed " + a.connection->AddressText();
      } else {
        line += "Disconnecting ... " + a.connection->AddressText() + " " + FormatInt64(excess);
        a.connection->Close();
        --excess;
      }
      DownloaderLogLine(line);
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->second->IsClosed())
        it = Drop(it);
      else
        ++it;
    }
  }
  DumpConnectionInfo();
}

// --- Uploads ---------------------------------------------------------------------

void Connecter::AccountUpload(int32_t bytes, bool localPeer) {
  const bool fast = session_.GetProfile() == kProfileFast;
  if (measures_.all) measures_.all->Update(bytes);
  if (fast && measures_.whileFast) measures_.whileFast->Update(bytes);
  if (localPeer && measures_.toLocalPeers) measures_.toLocalPeers->Update(bytes);
  if (!measures_.all) return;

  // The cap is the limit times the factors in force: 20000 with the boost is 60000, and with the
  // fast profile as well 300000. A cap of 0 throttles nothing.
  uint64_t limit = maxUploadRate_.load();
  double factor = 1.0;
  if (session_.Config().uploadBoost) {
    limit = std::max<uint64_t>(limit, 4096);
    factor = 3.0;
  }
  if (fast) factor *= 5.0;
  // Up to 15 times a 32-bit limit: 64 bits, exact in a double.
  const uint64_t cap = static_cast<uint64_t>(factor * static_cast<double>(limit));
  if (cap == 0) return;
  if (static_cast<double>(cap) < measures_.all->GetLastRate()) {
    // The measure tells how long the rate needs to fall back to the cap. The end time is stored
    // before the flag, so whoever sees the flag set also finds the end that goes with it.
    const uint32_t delay = measures_.all->TimeUntilRate(static_cast<double>(cap));
    if (delay > 0) {
      throttleEnd_.store(Seconds() + delay);
      uploadThrottled_.store(true);
    }
  }
}

// Runs under the lock that Process holds. The flag is cleared first because an upload made by a
// flush is reported to AccountUpload, which may set it again, and that ends the loop.
void Connecter::ReleaseUploads() {
  uploadThrottled_.store(false);
  for (;;) {
    PeerConnection* slowest = nullptr;
    int64_t slowestRate = 0;
    for (auto& [handle, c] : connections_) {
      PeerUpload& u = c->Upload();
      if (c->IsClosed() || u.IsChoked() || !u.HasRequests() || !c->IsFlushed()) continue;
      const int64_t rate = static_cast<int64_t>(u.GetRate());
      if (!slowest || rate < slowestRate) {
        slowest = c.get();
        slowestRate = rate;
      }
    }
    if (!slowest) return;
    if (measures_.all && static_cast<double>(maxUploadRate_.load()) < measures_.all->GetLastRate()) return;
    slowest->Upload().Flush();
    if (uploadThrottled_.load()) return;
  }
}

// --- The step --------------------------------------------------------------------

bool Connecter::Process() {
  ScopedLock hold(lock_);
  auto it = connections_.begin();
  while (it != connections_.end()) {
    // Leaves the walk but still returns true: a stopping session is not a failure.
    if (session_.IsStopping()) break;
    PeerConnection& c = *it->second;
    // A failed step by itself is tolerated; the pass is abandoned only if the storage has failed
    // or wants a restart.
    if (!c.Step() && (storage_.StorageFailed() || storage_.RestartRequested())) return false;
    if (!c.IsClosed()) {
      ++it;
      continue;
    }
    // The figures must be copied before Drop destroys the connection.
    ConnectionInfo info = c.GetInfo();
    info.closed = true;
    history_.push_back(std::move(info));
    Drop(it);
    // Begins again from the front, so connections already stepped are stepped once more in this
    // pass. Each new start follows a removal, so the map has become shorter every time.
    it = connections_.begin();
  }
  if (uploadThrottled_.load() && Reached(Seconds(), throttleEnd_.load())) ReleaseUploads();
  return true;
}

void Connecter::StepChoker() {
  ScopedLock hold(lock_);
  choker_.RoundRobin();
}

// --- Status ----------------------------------------------------------------------

std::vector<ConnectionInfo> Connecter::GetConnectionInfos(bool includeHttpDirect, HttpDirectFigures* httpDirect) {
  std::vector<ConnectionInfo> list;
  {
    ScopedLock hold(lock_);
    const uint32_t now = Seconds();
    // The history is emptied as a whole, not entry by entry: with the purge due at second 100, a
    // connection closed at 99 is gone from a list asked for at 100.
    if (Reached(now, nextPurge_)) {
      nextPurge_ = now + kHistoryPurgeSeconds;
      history_.clear();
    }
    list = history_;
    for (auto& [handle, c] : connections_) list.push_back(c->GetInfo());
  }
  // The signed difference keeps the order across a wrap of the clock: 0xFFFFFFF0 minus 0x10 gives
  // -32, so the start before the wrap comes first.
  std::stable_sort(list.begin(), list.end(), [](const ConnectionInfo& a, const ConnectionInfo& b) {
    return static_cast<int32_t>(a.startTime - b.startTime) < 0;
  });
  if (includeHttpDirect && httpDirect && !session_.IsFinished()) {
    ConnectionInfo entry;
    {
      ScopedLock hold(lock_);
      // The name and other fixed parts were set in the constructor; only the changing figures are
      // renewed. The entry is added after the sort and is therefore last.
      httpDirectEntry_.downloadRate = httpDirect->GetRate();
      httpDirectEntry_.bytesDownloaded = static_cast<int64_t>(httpDirect->GetBytes());
      httpDirectEntry_.detail = httpDirect->GetCurrentServer();
      entry = httpDirectEntry_;
    }
    list.push_back(std::move(entry));
  }
  return list;
}

uint32_t Connecter::CountConnections(uint32_t* nonPrivate, uint32_t* privateCount) {
  // Without a split the atomic count is enough and the lock is not taken.
  if (!nonPrivate && !privateCount) return connectionCount_.load();
  ScopedLock hold(lock_);
  uint32_t priv = 0;
  for (auto& [handle, c] : connections_) {
    if (c->IsPrivateAddress()) ++priv;
  }
  const uint32_t total = static_cast<uint32_t>(connections_.size());
  if (nonPrivate) *nonPrivate = total - priv;
  if (privateCount) *privateCount = priv;
  return total;
}

uint32_t Connecter::CountIncoming(uint32_t* nonPrivate, uint32_t* privateCount) {
  ScopedLock hold(lock_);
  uint32_t total = 0;
  uint32_t priv = 0;
  for (auto& [handle, c] : connections_) {
    if (c->IsLocallyInitiated()) continue;
    ++total;
    if (c->IsPrivateAddress()) ++priv;
  }
  if (nonPrivate) *nonPrivate = total - priv;
  if (privateCount) *privateCount = priv;
  return total;
}

uint32_t Connecter::CountInterested() {
  ScopedLock hold(lock_);
  uint32_t count = 0;
  for (auto& [handle, c] : connections_) {
    if (c->Download() && c->Download()->IsInterested()) ++count;
  }
  return count;
}

void Connecter::DownloaderLogLine(const std::string& line) const {
  Corvane::Log::Printf(0, DownloaderLogPath(), "%s\n", line.c_str());
  Corvane::Log::Flush(0);
}

void Connecter::DumpConnectionInfo() {
  ScopedLock hold(lock_);
  DownloaderLogLine("DumpConnectionInfo --> " + FormatUnsigned(static_cast<uint32_t>(connections_.size())) + " peers");
  if (connections_.empty()) DownloaderLogLine("Not connected to any peers");
  for (auto& [handle, c] : connections_) {
    const ConnectionInfo info = c->GetInfo();
    std::string line = c->AddressText() + " " + EscapeFileName(c->PeerId(), false);
    // An open connection that this side started, whose peer does not choke it but is choked by it,
    // reads " L DU-UC". The D pair is the peer's choke on this side, the U pair this side's choke
    // on the peer.
    line += info.locallyInitiated ? " L" : "  ";
    line += c->IsClosed() ? "C" : " ";
    line += info.peerChokesUs ? "DC" : "DU";
    line += "-";
    line += info.weChokePeer ? "UC" : "UU";
    line += " u:" + FormatInt64(info.bytesUploaded) + " " + Whole(info.uploadRate);
    line += " d:" + FormatInt64(info.bytesDownloaded) + " " + Whole(info.downloadRate) + " " + Whole(info.completion);
    DownloaderLogLine(line);
  }
  DownloaderLogLine("");
}

PeerConnection* Connecter::FindConnection(uint32_t handle) {
  ScopedLock hold(lock_);
  auto found = connections_.find(handle);
  // The map still owns the connection and the lock is let go on return, so the pointer holds only
  // until that connection is dropped.
  return found == connections_.end() ? nullptr : found->second.get();
}

// --- PeerWireHost ----------------------------------------------------------------

uint32_t Connecter::SeenPeerIdCount() const {
  ScopedLock hold(lock_);
  return static_cast<uint32_t>(seenPeerIds_.size());
}

void Connecter::AddSeenPeerId(const std::string& peerId) {
  ScopedLock hold(lock_);
  ++seenPeerIds_[peerId];
}

void Connecter::RemoveSeenPeerId(const std::string& peerId) {
  ScopedLock hold(lock_);
  auto found = seenPeerIds_.find(peerId);
  // An id added twice goes from 2 to 1 on the first removal and is erased on the second. An
  // unknown id is left alone, so no count can drop below zero.
  if (found != seenPeerIds_.end() && --found->second == 0) seenPeerIds_.erase(found);
}

uint32_t Connecter::CountPeerId(const std::string& peerId) const {
  ScopedLock hold(lock_);
  uint32_t count = 0;
  for (const auto& [handle, c] : connections_) {
    if (c->PeerId() == peerId) ++count;
  }
  return count;
}

bool Connecter::IsDirty(const std::string& addressText) const {
  ScopedLock hold(lock_);
  return dirty_.count(addressText) != 0;
}

void Connecter::AddDirty(const std::string& addressText) {
  ScopedLock hold(lock_);
  // Nothing takes an address out again, so it stays marked for as long as the Connecter lives.
  dirty_.insert(addressText);
}

void Connecter::SendHaveToAll(int32_t index) {
  ScopedLock hold(lock_);
  for (auto& [handle, c] : connections_) c->SendHave(static_cast<uint32_t>(index));
}

const SessionConfig& Connecter::Config() const { return session_.Config(); }
bool Connecter::SessionStopping() const { return session_.IsStopping(); }
bool Connecter::LocalPeersChanged() const { return session_.LocalPeersChanged(); }
bool Connecter::IsPeerByDNSSD(const std::string& peerId) { return session_.IsPeerByDNSSD(peerId); }
bool Connecter::DiskSpacePaused() const { return session_.DiskSpacePaused(); }
double Connecter::DownloadRate() { return session_.GetDownloadRate(); }
uint32_t Connecter::WaitingPeerCount() const { return session_.WaitingPeerCount(); }
void Connecter::NoteDataArrived() { session_.NoteDataArrived(); }
void Connecter::SessionLog(const std::string& line) { session_.SessionLog(line); }

// No lock is taken here although the choker relies on one: the caller must already hold the
// Connecter's.
void Connecter::ConnectionMade(PeerConnection& connection) { choker_.ConnectionMade(connection); }
void Connecter::InterestChanged(PeerConnection& connection) { choker_.InterestChanged(connection); }

int64_t Connecter::AmountLeft() const { return storage_.GetAmountLeft(); }
int64_t Connecter::TotalLength() const { return storage_.GetTotalLength(); }
int32_t Connecter::PieceLength(int32_t index) const { return storage_.PieceLength(index); }
std::vector<uint8_t> Connecter::HaveBytes() const { return storage_.GetHaveBytes(); }
bool Connecter::GetPiece(int32_t index, int32_t begin, int32_t length, void* out) {
  return storage_.GetPiece(index, begin, length, out);
}
bool Connecter::StorageFailed() const { return storage_.StorageFailed(); }
bool Connecter::RestartRequested() const { return storage_.RestartRequested(); }

PeerDownload* Connecter::MakeDownload(PeerConnection& connection) { return downloader_.MakeDownload(connection); }
void Connecter::LoseConnection(PeerConnection& connection) { downloader_.DeleteDownload(connection.Download()); }

// The download side may be missing; a message for it is then dropped. The handlers below follow
// the same rule.
void Connecter::GotChoke(PeerConnection& connection) {
  if (PeerDownload* d = connection.Download()) d->GotChoke();
}
void Connecter::GotUnchoke(PeerConnection& connection) {
  if (PeerDownload* d = connection.Download()) d->GotUnchoke();
}
void Connecter::GotHave(PeerConnection& connection, int32_t index) {
  if (PeerDownload* d = connection.Download()) d->GotHave(index);
}
void Connecter::GotBitfield(PeerConnection& connection, const Bitfield& have) {
  if (PeerDownload* d = connection.Download()) d->GotBitfield(have);
}
bool Connecter::GotPiece(PeerConnection& connection, int32_t index, int32_t begin, int32_t length,
                         const uint8_t* data) {
  PeerDownload* d = connection.Download();
  // False both when the download side returns false and when there is none to take the piece.
  return d && d->GotPiece(index, begin, length, data);
}
bool Connecter::PeerIsComplete(const PeerConnection& connection) {
  const PeerDownload* d = connection.Download();
  return d && d->PeerIsComplete();
}
uint32_t Connecter::BadPieces(const PeerConnection& connection) {
  const PeerDownload* d = connection.Download();
  return d ? d->BadPieces() : 0;
}
PeerDownloadFacts Connecter::DownloadFacts(const PeerConnection& connection) {
  PeerDownloadFacts facts;
  PeerDownload* d = connection.Download();
  // Without a download side the caller gets the defaults of PeerDownloadFacts.
  if (!d) return facts;
  facts.choked = d->IsChoked();
  facts.interested = d->IsInterested();
  facts.peerComplete = d->PeerIsComplete();
  facts.fraction = d->Fraction();
  facts.rate = d->GetRate();
  facts.activeRequests = d->ActiveCount();
  facts.badPieces = d->BadPieces();
  return facts;
}
