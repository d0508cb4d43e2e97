/*
 * Announces install progress and messages to a tracker as pairs of HTTP requests, one marked
 * started that carries the text and one marked stopped. Setters store the app, version, locale,
 * tracker, endpoints and time-out in one locked process-wide object. A report copies what it needs
 * out of it and builds its text, and SendReport then runs both requests on the calling thread with
 * no settings lock held. The locale picks a tracker only while none is set, and without a tracker
 * nothing is sent. Peer id and key are made once, on first use.
 */
#include "Reports/InstallReports.h"

#include <mutex>

#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/SystemInfo.h"
#include "Random.h"
#include "Streaming/Http/HttpClient.h"
#include "TextUtilities.h"

namespace Tracker {
namespace {

// Everything a report reads, under one lock: the engine reports on its
// install thread while sessions send their statistics on theirs.
class ReportSettings {
 public:
  static ReportSettings& Instance() {
    static ReportSettings settings;
    return settings;
  }

  Corvane::Mutex lock;
  std::string app, version, locale;
  std::optional<std::string> trackerUrl;
  ReportEndpoints endpoints = ReportEndpoints::Default();
  uint32_t timeoutMs = kReportTimeoutMs;

  std::once_flag identityOnce;
  std::string peerId, peerKey;

 private:
  ReportSettings() = default;
};

std::string Cut(std::string_view text) { return std::string(text.substr(0, kReportTextLimit)); }

// Folds only A to Z, so the result does not depend on the C locale. Lengths must match first,
// which keeps "enUSx" from passing as "enUS".
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Takes the table as an argument rather than reading the settings, so SetReportLocale can call it
// while it already holds the lock. The rows hold member pointers, so replaced endpoints take
// effect without touching the locale list.
std::optional<std::string> EndpointIn(const ReportEndpoints& table, std::string_view locale) {
  struct Row {
    const char* locale;
    std::string ReportEndpoints::*endpoint;
  };
  static constexpr Row kRows[] = {
      {"enUS", &ReportEndpoints::us}, {"esMX", &ReportEndpoints::us}, {"deDE", &ReportEndpoints::eu},
      {"enGB", &ReportEndpoints::eu}, {"esES", &ReportEndpoints::eu}, {"frFR", &ReportEndpoints::eu},
      {"ruRU", &ReportEndpoints::eu}, {"koKR", &ReportEndpoints::kr}, {"zhCN", &ReportEndpoints::cn},
      {"zhTW", &ReportEndpoints::tw},
  };
  for (const Row& row : kRows)
    if (EqualNoCase(locale, row.locale)) return table.*row.endpoint;
  return std::nullopt;
}

// Concurrent first callers wait for the one that runs the lambda; afterwards both strings are only
// read, so no lock is needed for them. A failed digest becomes a null pointer, which makes
// MakeReportPeerId draw a random id.
void MakeIdentityOnce(ReportSettings& s) {
  std::call_once(s.identityOnce, [&s] {
    const auto below = [](uint32_t n) { return RandomBelow(n); };
    uint8_t digest[16];
    s.peerId = MakeReportPeerId(Corvane::MachineIdentityDigest(digest) ? digest : nullptr, below);
    s.peerKey = MakeReportPeerKey(below);
  });
}

uint32_t ReportTimeout() {
  ReportSettings& s = ReportSettings::Instance();
  Corvane::ScopedLock hold(s.lock);
  return s.timeoutMs;
}

}  // namespace

ReportEndpoints ReportEndpoints::Default() {
  ReportEndpoints e;
  e.us = "http://us.report-tracker.corvane.invalid:3724/announce";
  e.eu = "http://eu.report-tracker.corvane.invalid:3724/announce";
  e.kr = "http://kr.report-tracker.corvane.invalid:3724/announce";
  e.cn = "http://cn.report-tracker.corvane.invalid:3724/announce";
  e.tw = "http://tw.report-tracker.corvane.invalid:3724/announce";
  return e;
}

// A tracker already chosen keeps its old address: trackerUrl holds a copy, and the new table
// counts only for later lookups.
void SetReportEndpoints(const ReportEndpoints& endpoints) {
  ReportSettings& s = ReportSettings::Instance();
  Corvane::ScopedLock hold(s.lock);
  s.endpoints = endpoints;
}

ReportEndpoints GetReportEndpoints() {
  ReportSettings& s = ReportSettings::Instance();
  Corvane::ScopedLock hold(s.lock);
  return s.endpoints;
}

std::optional<std::string> EndpointForLocale(std::string_view locale) {
  return EndpointIn(GetReportEndpoints(), locale);
}

void SetReportApp(std::string_view text) {
  ReportSettings& s = ReportSettings::Instance();
  Corvane::ScopedLock hold(s.lock);
  s.app = Cut(text);
}

void SetReportVersion(std::string_view text) {
  ReportSettings& s = ReportSettings::Instance();
  Corvane::ScopedLock hold(s.lock);
  s.version = Cut(text);
}

// Stores the cut locale and fills in the tracker if none is set, under one lock hold. A locale
// outside the table leaves it unset, so a later call can still choose one.
void SetReportLocale(std::string_view text) {
  ReportSettings& s = ReportSettings::Instance();
  Corvane::ScopedLock hold(s.lock);
  s.locale = Cut(text);
  if (!s.trackerUrl) s.trackerUrl = EndpointIn(s.endpoints, s.locale);
}

std::string GetReportApp() {
  ReportSettings& s = ReportSettings::Instance();
  Corvane::ScopedLock hold(s.lock);
  return s.app;
}

std::string GetReportVersion() {
  ReportSettings& s = ReportSettings::Instance();
  Corvane::ScopedLock hold(s.lock);
  return s.version;
}

std::string GetReportLocale() {
  ReportSettings& s = ReportSettings::Instance();
  Corvane::ScopedLock hold(s.lock);
  return s.locale;
}

void SetTrackerUrl(const char* endpoint) {
  ReportSettings& s = ReportSettings::Instance();
  Corvane::ScopedLock hold(s.lock);
  if (endpoint)
    s.trackerUrl = Cut(endpoint);
  else
    s.trackerUrl.reset();
}

std::optional<std::string> GetTrackerUrl() {
  ReportSettings& s = ReportSettings::Instance();
  Corvane::ScopedLock hold(s.lock);
  return s.trackerUrl;
}

void SetReportTimeout(uint32_t milliseconds) {
  ReportSettings& s = ReportSettings::Instance();
  Corvane::ScopedLock hold(s.lock);
  s.timeoutMs = milliseconds;
}

ReportIdentity CurrentReportIdentity() {
  ReportSettings& s = ReportSettings::Instance();
  Corvane::ScopedLock hold(s.lock);
  return ReportIdentity{s.app, s.version, s.locale, s.trackerUrl};
}

// The process's own tracker choice is not consulted: an unknown locale gives no tracker, and
// SendReport then returns at once.
ReportIdentity MakeReportIdentity(std::string_view app, std::string_view version, std::string_view locale) {
  ReportIdentity identity{Cut(app), Cut(version), Cut(locale), std::nullopt};
  identity.trackerUrl = EndpointForLocale(identity.locale);
  return identity;
}

std::string StatisticsPrefix(const ReportIdentity& identity) {
  return "&stats=app=" + identity.app + ",ver=" + identity.version + ",lang=" + identity.locale;
}

std::string InstallStageText(const ReportIdentity& identity, int32_t stage, int32_t status, int32_t error) {
  std::string text = StatisticsPrefix(identity) + ",stg=" + std::to_string(stage) + ",sta=" + std::to_string(status);
  if (error != 0) text += ",err=" + std::to_string(error);
  return text;
}

// The limit counts the five bytes of ",msg=", so 1018 bytes of text fit. The cut comes before
// percent-encoding, so the encoded message can be longer than the limit.
std::string InstallMessageText(const ReportIdentity& identity, std::string_view text) {
  std::string message = ",msg=";
  message.append(text);
  if (message.size() > kReportMessageLimit) message.resize(kReportMessageLimit);
  return StatisticsPrefix(identity) + message;
}

// '&', '=' and ',' pass through, so the "&stats=" prefix still opens its own query parameter. '%'
// does too, so escapes already in the text are not encoded twice.
std::string EncodeForRequestLine(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, because a negative char would give a negative index into kHex. 0xE9 becomes "%E9":
    // 0xE9 >> 4 is 14 and 0xE9 & 15 is 9.
    const auto byte = static_cast<uint8_t>(c);
    if (byte <= 0x20 || byte >= 0x7F || byte == '#') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string MakeReportPeerId(const uint8_t* digest16, const std::function<uint32_t(uint32_t)>& below) {
  if (digest16) return HexText(digest16, 10);
  std::string id(20, '\0');
  for (char& c : id) c = static_cast<char>(33 + below(222));
  return id;
}

std::string MakeReportPeerKey(const std::function<uint32_t(uint32_t)>& below) {
  std::string key(8, '0');
  for (char& c : key) c = static_cast<char>('0' + below(9));
  return key;
}

std::string GetPeerId() {
  ReportSettings& s = ReportSettings::Instance();
  MakeIdentityOnce(s);
  return s.peerId;
}

std::string GetPeerKey() {
  ReportSettings& s = ReportSettings::Instance();
  MakeIdentityOnce(s);
  return s.peerKey;
}

std::string BuildReportUrl(std::string_view trackerUrl, std::string_view stats, bool started) {
  std::string url(trackerUrl);
  url += "?info_hash=" + UrlEncode(kReportInfoHash);
  url += "&peer_id=" + UrlEncode(GetPeerId());
  url += "&key=" + UrlEncode(GetPeerKey());
  url += "&port=3724&uploaded=0";
  // Between the two announces left goes from 1 to 0 and downloaded from 0 to 1. stats brings its
  // own leading '&', so it is appended without a separator.
  if (started)
    url += "&downloaded=0&left=1&event=started" + EncodeForRequestLine(stats);
  else
    url += "&downloaded=1&left=0&event=stopped";
  return url;
}

std::string BuildReportUrl(std::string_view stats, bool started) {
  const std::optional<std::string> tracker = GetTrackerUrl();
  return tracker ? BuildReportUrl(*tracker, stats, started) : std::string();
}

// One callback with one event serves both requests, so the first has to complete before the second
// starts. A failed first request does not hold back the second.
void SendReport(const std::optional<std::string>& trackerUrl, std::string_view stats) {
  if (!trackerUrl) return;
  TrackerHttpDataDownloadCallBack callback;
  callback.SetTimeout(ReportTimeout());
  for (const bool started : {true, false}) {
    const std::string url = BuildReportUrl(*trackerUrl, stats, started);
    if (Corvane::URL::StartRequest(url.c_str(), &callback)) callback.WaitDone();
  }
}

void SendReport(std::string_view stats) { SendReport(GetTrackerUrl(), stats); }

void ReportInstallStage(int32_t stage, int32_t status, int32_t error) {
  const ReportIdentity identity = CurrentReportIdentity();
  SendReport(identity.trackerUrl, InstallStageText(identity, stage, status, error));
}

void ReportInstallMessageAs(const ReportIdentity& identity, std::string_view text) {
  SendReport(identity.trackerUrl, InstallMessageText(identity, text));
}

void ReportInstallMessage(std::string_view text) { ReportInstallMessageAs(CurrentReportIdentity(), text); }

TrackerHttpDataDownloadCallBack::TrackerHttpDataDownloadCallBack() { Corvane::Event::Create(done_); }

TrackerHttpDataDownloadCallBack::~TrackerHttpDataDownloadCallBack() = default;

// reply_ is not cleared between requests, so the limit covers both answers together, and room
// cannot wrap below zero. With 65000 bytes held, a block of 1000 adds 536 and returns false to
// refuse the rest.
bool TrackerHttpDataDownloadCallBack::OnData(const char* data, uint32_t length) {
  const size_t room = kReportReplyLimit - reply_.size();
  if (length > room) {
    reply_.append(data, room);
    return false;
  }
  reply_.append(data, length);
  return true;
}

// The result is stored before the signal, so the thread that WaitDone releases reads the finished
// value.
void TrackerHttpDataDownloadCallBack::OnComplete(Corvane::URL::DownloadResult result) {
  result_ = result;
  Corvane::Event::Signal(done_);
}

void TrackerHttpDataDownloadCallBack::WaitDone() { Corvane::Event::Wait(done_); }

}  // namespace Tracker
