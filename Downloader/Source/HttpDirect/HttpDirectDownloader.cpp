/*
 * Fetches pieces over HTTP one at a time and hands them to the piece storage. Step moves received
 * bytes into the rate measures, stores a finished piece, then may pick a piece and a server and
 * start a request. The request's callback fills buffer_ and ends in Completed, which sets
 * pieceReady_ for the next Step or, on failure, puts currentPiece_ back to -1. While currentPiece_
 * is 0 or more, buffer_ belongs to that piece and no other request starts.
 */
#include "HttpDirect/HttpDirectDownloader.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "PiecePicker.h"
#include "Random.h"
#include "RateMeasure.h"
#include "Streaming/Http/HttpClient.h"
#include "storagewrapper.h"

namespace {

constexpr char kQueryAlphabet[] = "abcdefghijklmnopqrstuvwxyz1234567890";

// Both ends belong to the range: begin 10 and end 19 hold pieces 10 to 19, not 20.
bool Holds(const ServerEntry& server, uint32_t piece) {
  // An end of -1 (or any negative) holds every piece from the first.
  return piece >= server.begin && (server.end < 0 || piece <= static_cast<uint32_t>(server.end));
}

}  // namespace

// --- PieceDownloadCallback -------------------------------------------------------

PieceDownloadCallback::PieceDownloadCallback(HttpDirectDownloader& owner, uint32_t piece, uint32_t expectedLength)
    : owner_(owner), piece_(piece), expected_(expectedLength) {
  owner_.CallbackMade();
}

PieceDownloadCallback::~PieceDownloadCallback() {
  // Last: once the count is down the owner may be gone.
  owner_.CallbackGone();
}

void PieceDownloadCallback::GetRange(int64_t& first, int64_t& last) {
  first = rangeBegin_;
  last = rangeEnd_;
}

void PieceDownloadCallback::GetCookie(const char*& name, const char*& data) {
  // Name and value go out together or not at all. The pointers lead into this object's strings, so
  // they last only until SetCookie or the object's deletion.
  if (cookieName_.empty() || cookieValue_.empty()) {
    name = nullptr;
    data = nullptr;
    return;
  }
  name = cookieName_.c_str();
  data = cookieValue_.c_str();
}

void PieceDownloadCallback::SetCookie(const char* name, const char* value) {
  // A std::string must not be built from null, so null becomes empty, which GetCookie treats as no
  // cookie.
  cookieName_ = name ? name : "";
  cookieValue_ = value ? value : "";
}

void PieceDownloadCallback::SetRange(int64_t begin, int64_t end) {
  rangeBegin_ = begin;
  rangeEnd_ = end;
}

void PieceDownloadCallback::OnContentRange(int64_t first, int64_t last, int64_t) {
  // Both ends must match the request exactly. Without a call here the flag stays false and a
  // ranged request fails in OnComplete.
  rangeAnswered_ = first == rangeBegin_ && last == rangeEnd_;
}

bool PieceDownloadCallback::IsCancelled() { return owner_.stop_.load(); }

bool PieceDownloadCallback::OnData(const char* data, uint32_t length) {
  if (!owner_.DataReceived(*this, data, length)) return false;
  received_ += length;
  return true;
}

void PieceDownloadCallback::OnComplete(Corvane::URL::DownloadResult result) {
  // A ranged request answered without that range is not the piece (a server
  // that ignored the range sent something else).
  const bool rangeOk = rangeBegin_ < 0 || rangeAnswered_;
  // Completed must come before the delete, since the destructor lowers the count that Shutdown
  // waits on. It may free the owner for a new request at once, so two callbacks can be alive for a
  // moment.
  owner_.Completed(*this, result, rangeOk && received_ == expected_);
  delete this;
}

// --- HttpDirectDownloader --------------------------------------------------------

HttpDirectDownloader::HttpDirectDownloader(DirectDownloadSession& session, StorageWrapper& storage, PiecePicker& picker,
                                           RateMeasure* downloadMeasure, TimeLeftEstimator* timeLeft,
                                           uint32_t ratePeriod, uint32_t pieceLength, uint64_t chunkLength,
                                           uint32_t pieceCount, uint32_t threshold, std::vector<ServerEntry> servers,
                                           RateMeasure* fastMeasure)
    : session_(session),
      storage_(storage),
      picker_(picker),
      downloadMeasure_(downloadMeasure),
      timeLeft_(timeLeft),
      httpMeasure_(std::make_unique<RateMeasure>(static_cast<double>(ratePeriod), 1.0)),
      fastMeasure_(fastMeasure),
      pieceLength_(pieceLength),
      chunkLength_(chunkLength),
      pieceCount_(pieceCount),
      threshold_(threshold),
      servers_(std::move(servers)) {
  starter_ = [](const char* url, Corvane::URL::DownloadCallback* callback) {
    return Corvane::URL::StartRequest(url, callback);
  };
  random_ = [] { return DownloaderRandom::Instance().Next(); };
  sleep_ = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

// Live callbacks hold a reference to this object, so it must outlast them.
HttpDirectDownloader::~HttpDirectDownloader() { Shutdown(); }

void HttpDirectDownloader::SetServerList(std::vector<ServerEntry> servers) {
  std::lock_guard hold(serverLock_);
  servers_ = std::move(servers);
}

std::vector<ServerEntry> HttpDirectDownloader::Servers() const {
  std::lock_guard hold(serverLock_);
  return servers_;
}

std::string HttpDirectDownloader::GetCurrentServer() const {
  std::lock_guard hold(serverLock_);
  return currentServer_;
}

void HttpDirectDownloader::SetLimit(uint32_t value) {
  std::lock_guard hold(limitLock_);
  // While halved, a new value is dropped, not kept for later. Otherwise the threshold can only
  // sink here; ClampThreshold is what can raise it.
  if (halved_) return;
  limit_ = value;
  threshold_ = std::min(threshold_, value);
}

uint32_t HttpDirectDownloader::ClampThreshold(uint32_t value) {
  std::lock_guard hold(limitLock_);
  threshold_ = std::min(limit_, value);
  return threshold_;
}

// With limit 1000 and threshold 800, halving gives 500 and 500; ending it brings the limit back to
// 1000 and leaves the threshold at 500. Repeated calls change nothing, so the limit is not halved
// twice and savedLimit_ is not overwritten.
void HttpDirectDownloader::SetHalved(bool halved) {
  std::lock_guard hold(limitLock_);
  if (halved) {
    if (halved_ || limit_ == kNoLimit) return;
    savedLimit_ = limit_;
    limit_ /= 2;
    threshold_ = std::min(threshold_, limit_);
    halved_ = true;
  } else {
    if (!halved_) return;
    limit_ = savedLimit_;
    threshold_ = std::min(threshold_, limit_);
    halved_ = false;
  }
}

uint32_t HttpDirectDownloader::Threshold() const {
  std::lock_guard hold(limitLock_);
  return threshold_;
}

uint32_t HttpDirectDownloader::Limit() const {
  std::lock_guard hold(limitLock_);
  return limit_;
}

bool HttpDirectDownloader::IsHalved() const {
  std::lock_guard hold(limitLock_);
  return halved_;
}

uint32_t HttpDirectDownloader::GetRate() {
  if (!httpMeasure_) return 0;
  return static_cast<uint32_t>(httpMeasure_->GetRate(0));
}

void HttpDirectDownloader::Shutdown() {
  // The flag makes DataReceived refuse data and IsCancelled answer true, so transfers end and
  // their callbacks delete themselves. Nothing sets it back. Call this from the thread that runs
  // Step, so no request starts during the wait.
  stop_.store(true);
  while (liveCallbacks_.load() > 0) sleep_(kShutdownWaitMs);
}

uint32_t HttpDirectDownloader::Random() { return random_(); }

template <class T>
void HttpDirectDownloader::Shuffle(std::vector<T>& list) {
  // Swaps each last open place with a random one at or before it; lists of zero or one entry stay
  // as they are.
  for (size_t i = list.size(); i > 1; --i) {
    const size_t j = Random() % i;
    std::swap(list[i - 1], list[j]);
  }
}

void HttpDirectDownloader::MoveReceivedBytes() {
  // Reading and zeroing in one atomic step keeps bytes that arrive meanwhile for the next Step.
  const uint64_t bytes = pendingBytes_.exchange(0);
  if (bytes == 0) return;
  // The measures count in 32-bit steps.
  for (uint64_t left = bytes; left > 0;) {
    // The cap keeps the signed cast positive: 3 GiB goes in as three parts of 1 GiB.
    const int32_t part = static_cast<int32_t>(std::min<uint64_t>(left, 0x40000000));
    if (downloadMeasure_) downloadMeasure_->Update(part);
    if (timeLeft_) timeLeft_->Update(part);
    if (httpMeasure_) httpMeasure_->Update(part);
    if (fastMeasure_ && session_.GetProfile() == 2) fastMeasure_->Update(part);
    left -= static_cast<uint64_t>(part);
  }
}

void HttpDirectDownloader::Step() {
  MoveReceivedBytes();
  // One Forbidden answer ends fetching for this object's lifetime, as nothing clears the flag.
  if (!enabled_.load() || forbidden_.load()) return;
  // Store frees the current piece, so the same Step can go on to request the next one.
  if (pieceReady_.load(std::memory_order_acquire)) Store();
  if (currentPiece_.load(std::memory_order_acquire) >= 0) return;
  if (storage_.GetAmountLeft() == 0) return;
  {
    std::lock_guard hold(serverLock_);
    if (servers_.empty()) return;
  }
  // A threshold of 0 stops new requests altogether, since the rate is never below it.
  if (session_.DownloadRate() >= Threshold()) return;
  PickAndRequest();
}

void HttpDirectDownloader::PickAndRequest() {
  struct Candidate {
    int32_t piece;
    int32_t figure;
  };
  std::vector<Candidate> candidates;
  const int32_t count = std::min<int32_t>(static_cast<int32_t>(pieceCount_), storage_.NumPieces());
  // While priority pieces remain, only they are candidates; after that every piece is.
  if (picker_.PriorityExhausted()) {
    candidates.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int32_t i = 0; i < count; ++i) candidates.push_back({i, storage_.CountRequests(i)});
  } else {
    for (int32_t i : picker_.PriorityList())
      if (i >= 0 && i < count) candidates.push_back({i, storage_.CountRequests(i)});
  }
  // Shuffling before a stable sort leaves equal figures in random order: with figures 2, 0, 2 the
  // two 2s come first, either one leading.
  Shuffle(candidates);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.figure > b.figure; });
  int32_t piece = -1;
  for (const Candidate& c : candidates) {
    if (session_.IsStopping()) return;
    // Skips pieces already held, those with requests still running, and those the storage keeps
    // from HTTP.
    if (storage_.HavePiece(c.piece) || storage_.ActiveRequests(c.piece) != 0 || !storage_.MayUseHttp(c.piece)) continue;
    piece = c.piece;
    break;
  }
  if (piece < 0) return;

  std::string url;
  {
    std::lock_guard hold(serverLock_);
    // An empty name matches no entry below, so after kServerBytes a server is drawn anew, possibly
    // the same one.
    if (serverBytes_.load() >= kServerBytes) currentServer_.clear();
    const uint32_t p = static_cast<uint32_t>(piece);
    // The last server is kept only if it is still in the list, which SetServerList may have
    // replaced, and holds this piece.
    auto kept = std::find_if(servers_.begin(), servers_.end(), [&](const ServerEntry& s) {
      return !currentServer_.empty() && s.url == currentServer_ && Holds(s, p);
    });
    if (kept != servers_.end()) {
      url = kept->url;
    } else {
      serverBytes_.store(0);
      Shuffle(servers_);
      auto chosen = std::find_if(servers_.begin(), servers_.end(), [&](const ServerEntry& s) { return Holds(s, p); });
      if (chosen == servers_.end()) return;  // no server holds it; the current piece stays -1
      url = chosen->url;
    }
    currentServer_ = url;
  }
  Request(piece, url);
}

HttpDirectDownloader::PieceAddress HttpDirectDownloader::AddressOf(const std::string& serverUrl, uint32_t piece,
                                                                   uint32_t pieceLength, uint64_t chunkLength,
                                                                   uint32_t expectedLength) {
  PieceAddress a;
  // Several pieces share a file when a chunk is longer than a piece. With pieces of 256 and chunks
  // of 1024, piece 6 is in file 1 at offset 512, and its range is 512 to 767, last byte included.
  // Otherwise each piece is a file of its own and the range stays -1.
  if (pieceLength > 0 && chunkLength > pieceLength) {
    const uint64_t perFile = chunkLength / pieceLength;
    const uint64_t file = piece / perFile;
    const uint64_t offset = static_cast<uint64_t>(pieceLength) * (piece - file * perFile);
    a.url = serverUrl;
    if (a.url.empty() || a.url.back() != '/') a.url += "/";
    a.url += std::to_string(file);
    a.rangeBegin = static_cast<int64_t>(offset);
    a.rangeEnd = static_cast<int64_t>(offset + expectedLength) - 1;
  } else {
    a.url = serverUrl + "/" + std::to_string(piece);
  }
  return a;
}

void HttpDirectDownloader::Request(int32_t piece, const std::string& serverUrl) {
  const int32_t length = storage_.PieceLength(piece);
  if (length <= 0) return;
  expectedLength_ = static_cast<uint32_t>(length);
  PieceAddress address =
      AddressOf(serverUrl, static_cast<uint32_t>(piece), pieceLength_, chunkLength_, expectedLength_);
  if (storage_.HasFailedBefore(piece)) {
    // A copy a cache kept is not asked for again.
    std::vector<char> query(kQueryAlphabet, kQueryAlphabet + sizeof kQueryAlphabet - 1);
    Shuffle(query);
    address.url += "?" + std::string(query.begin(), query.end());
  }
  auto* callback = new PieceDownloadCallback(*this, static_cast<uint32_t>(piece), expectedLength_);
  callback->SetRange(address.rangeBegin, address.rangeEnd);
  const std::string name = session_.CookieName();
  const std::string value = session_.CookieValue();
  if (!name.empty() && !value.empty()) callback->SetCookie(name.c_str(), value.c_str());
  session_.SessionLog("DownloadURL " + address.url);
  buffer_.clear();
  buffer_.reserve(expectedLength_);
  // Length, buffer and piece number must be set before the start, because the callback may run on
  // another thread before starter_ returns. Set afterwards, the number could overwrite the -1 of a
  // finished request and block all later ones.
  currentPiece_.store(piece, std::memory_order_release);
  // A request that did not start gets no OnComplete, so the callback is deleted here; a started
  // one deletes itself.
  if (!starter_(address.url.c_str(), callback)) {
    delete callback;
    currentPiece_.store(-1, std::memory_order_release);
  }
}

bool HttpDirectDownloader::DataReceived(PieceDownloadCallback&, const char* data, uint32_t length) {
  if (stop_.load()) return false;
  // Counted before the length check, so the rates include bytes that are then thrown away.
  pendingBytes_.fetch_add(length);
  if (length > 0) {
    // With 1000 expected and 900 held, 200 more would make 1100: the buffer is emptied and the
    // transfer refused.
    if (buffer_.size() + length > expectedLength_) {
      // More than the piece: not the piece.
      buffer_.clear();
      return false;
    }
    buffer_.insert(buffer_.end(), data, data + length);
    serverBytes_.fetch_add(length);
  }
  return true;
}

void HttpDirectDownloader::Completed(PieceDownloadCallback&, Corvane::URL::DownloadResult result, bool whole) {
  // The buffer size is checked besides whole, because an overflow empties the buffer while the
  // callback's own count may still equal the expected length. On success currentPiece_ stays set,
  // which keeps the buffer untouched until Store.
  if (result == Corvane::URL::Ok && whole && buffer_.size() == expectedLength_) {
    pieceReady_.store(true, std::memory_order_release);
    return;
  }
  if (result == Corvane::URL::Forbidden) forbidden_.store(true);
  buffer_.clear();
  // Stored last with release, so a Step that sees -1 also sees the buffer already cleared.
  currentPiece_.store(-1, std::memory_order_release);
}

void HttpDirectDownloader::Store() {
  const int32_t piece = currentPiece_.load(std::memory_order_acquire);
  if (piece >= 0) {
    // A peer may have delivered the piece meanwhile; it counts as an HTTP piece only if this call
    // made it held.
    const bool hadIt = storage_.HavePiece(piece);
    storage_.SetDeliverySource(kDeliveryHttp);
    const bool accepted = storage_.PieceCameIn(piece, 0, buffer_.data(), static_cast<int32_t>(buffer_.size()), false);
    // Put back at once, so pieces that come in later are credited to peers.
    storage_.SetDeliverySource(kDeliveryPeers);
    if (accepted && !hadIt && storage_.HavePiece(piece)) {
      picker_.Complete(piece);
      httpBytes_.fetch_add(buffer_.size());
      session_.SessionLog("http piece: " + std::to_string(piece));
    }
  }
  buffer_.clear();
  pieceReady_.store(false, std::memory_order_relaxed);
  // Freed whether or not the piece was accepted; a refused piece can be picked again.
  currentPiece_.store(-1, std::memory_order_release);
}
