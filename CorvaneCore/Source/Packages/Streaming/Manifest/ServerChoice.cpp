/*
 * Builds download addresses by drawing a server at random, weighted by its usage at the current
 * time of day. An address request looks up the file, draws among its valid servers and joins
 * location, server path and name. Each draw raises the server's timesChosen, which the report
 * prints, and deactivation clears active, which takes the server out of later draws. The overloads
 * without a manifest argument pass the process-wide manifest to the same code.
 */
#include "Manifest/ServerChoice.h"

#include <atomic>
#include <cstdlib>

#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/String.h"
#include "Corvane/Sys/Time.h"
#include "Streaming/Control/StreamingControl.h"

namespace Corvane::Streaming {

namespace {

// What server choice asks of the rest of the system (clock, random source,
// download rate); tests replace them.
struct ChoiceState {
  // Guards sources, whose std::function members cannot be swapped atomically; the plain function
  // pointer in rate needs no lock.
  Mutex sourcesLock;
  ServerChoiceSources sources;
  std::atomic<DownloadRateFunction> rate{nullptr};
};

// Created on first use and not deleted, so threads still running while static objects are
// destroyed can go on using it.
ChoiceState& Choice() {
  static ChoiceState* const state = new ChoiceState();
  return *state;
}

// Returns a copy, so callers run the clock and random functions after the lock has been released.
ServerChoiceSources Sources() {
  ScopedLock hold(Choice().sourcesLock);
  return Choice().sources;
}

bool IsPrefixNoCase(const std::string& prefix, const char* text) {
  size_t n = prefix.size();
  // An empty prefix would match every address, so it matches none. The length test keeps the
  // comparison inside text.
  return n > 0 && text && String::Length(text) >= n && String::EqualNoCaseN(prefix.c_str(), text, n);
}

const FileItem* FindByName(const ManifestInfo& manifest, const char* name) {
  if (!name) return nullptr;
  std::string key = StreamingPath::MakeKey(name);
  return key.empty() ? nullptr : StreamingManifest::FindFile(manifest, key);
}

// Drops the date and anything below the minute, which makes the result comparable with
// ScheduleEntry::start.
int64_t TimeOfDayFrom(int64_t now) {
  Time::CalendarTime c;
  Time::ToCalendar(now, &c);
  return Manifests::TimeOfDay(c.hour, c.minute);
}

}  // namespace

void SetServerChoiceSources(ServerChoiceSources sources) {
  ScopedLock hold(Choice().sourcesLock);
  Choice().sources = std::move(sources);
}

void SetDownloadRateFunction(DownloadRateFunction function) { Choice().rate.store(function); }

// The last entry starting at or before t decides, which relies on the schedule being ordered by
// start. With 50 from 0:00, 100 from 2:00 and 50 from 22:00, 13:00 gives 100.
int32_t StreamingManifest::GetServerUsage(const ServerItem& server, int64_t t) {
  int32_t usage = 0;
  for (const Manifests::ScheduleEntry& e : server.schedule) {
    if (e.start > t) break;
    if (!server.active.load(std::memory_order_relaxed)) return 0;
    usage = e.usage;
  }
  return server.active.load(std::memory_order_relaxed) ? usage : 0;
}

int64_t StreamingManifest::GetTimeOfDay() {
  ServerChoiceSources s = Sources();
  return TimeOfDayFrom(s.systemTime ? s.systemTime() : Time::GetSystemTime());
}

std::string StreamingManifest::ChooseServer(ManifestInfo& manifest, const std::vector<std::string>& validServers) {
  ServerChoiceSources sources = Sources();
  int64_t t = TimeOfDayFrom(sources.systemTime ? sources.systemTime() : Time::GetSystemTime());
  // Every candidate with a usage takes part, however many there are.
  std::vector<std::pair<ServerItem*, int64_t>> running;
  int64_t total = 0;
  auto consider = [&](ServerItem& server) {
    int32_t u = GetServerUsage(server, t);
    if (u <= 0) return;
    total += u;
    // Stores the running sum, so each server owns the range from the previous sum up to its own.
    // An id listed twice gets two ranges and thus double weight.
    running.emplace_back(&server, total);
  };
  if (validServers.empty()) {
    for (auto& [id, server] : manifest.servers) consider(server);
  } else {
    for (const std::string& id : validServers) {
      auto it = manifest.servers.find(id);
      // Unknown ids are skipped. If none is known the result is empty; there is no fallback to the
      // other servers.
      if (it != manifest.servers.end()) consider(it->second);
    }
  }
  // Also keeps the modulo below from dividing by zero.
  if (total == 0) return {};
  uint32_t draw = sources.random ? sources.random() : static_cast<uint32_t>(std::rand());
  // With usages 50 and 100 the sums are 50 and 150 and r runs from 0 to 149: 49 picks the first
  // server, 50 the second.
  int64_t r = static_cast<int64_t>(draw) % total;
  for (auto& [server, sum] : running) {
    if (sum > r) {
      server->timesChosen.fetch_add(1);
      return server->location;
    }
  }
  return {};
}

std::string StreamingManifest::EncodeUrlName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  // Unsigned, so bytes from 0x80 up give valid indexes into the hex digits below.
  for (unsigned char c : name) {
    if (c == '\\') c = '/';
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 15]);
    }
  }
  return out;
}

std::string StreamingManifest::GetFileUrl(ManifestInfo& manifest, const char* name) {
  const FileItem* file = FindByName(manifest, name);
  if (!file) return {};
  std::string location = ChooseServer(manifest, file->validServers);
  // Local sources take the name as it is; http addresses carry it encoded.
  bool http = location.empty() || String::EqualNoCaseN(location.c_str(), "http", 4);
  return location + file->path + (http ? EncodeUrlName(file->name) : file->name);
}

const TransportItem* StreamingManifest::GetFileTransport(const ManifestInfo& manifest, const char* name) {
  const FileItem* file = FindByName(manifest, name);
  return file ? file->transport : nullptr;
}

// filePath only has to name a listed file; the count comes from the first server, in map order,
// whose location begins url.
int32_t StreamingManifest::GetServerRetries(const ManifestInfo& manifest, const char* url, const char* filePath) {
  if (!FindByName(manifest, filePath)) return 5;
  for (const auto& [id, server] : manifest.servers) {
    if (IsPrefixNoCase(server.location, url)) return server.maxRetry;
  }
  return 5;
}

void StreamingManifest::DeactivateServer(ManifestInfo& manifest, const char* url, const char* filePath) {
  if (!FindByName(manifest, filePath)) return;
  for (auto& [id, server] : manifest.servers) {
    // Goes on past the first match, so every server sharing the location prefix is switched off if
    // it permits that.
    if (server.canDeactivate >= 1 && IsPrefixNoCase(server.location, url)) server.active.store(false);
  }
}

// Replaces whatever out held. Rate 1000 and an active server "main" chosen three times give
// "b,1000,main,3,1".
void StreamingManifest::DescribeServers(const ManifestInfo& manifest, int64_t rate, std::string& out) {
  out = "b," + std::to_string(rate);
  for (const auto& [id, server] : manifest.servers) {
    int32_t chosen = server.timesChosen.load();
    if (chosen <= 0) continue;
    out += "," + id + "," + std::to_string(chosen) + "," + (server.active.load() ? "1" : "0");
  }
}

std::string StreamingManifest::GetFileUrl(const char* name) { return GetFileUrl(GetManifest(), name); }
const TransportItem* StreamingManifest::GetFileTransport(const char* name) {
  return GetFileTransport(GetManifest(), name);
}
int32_t StreamingManifest::GetServerRetries(const char* url, const char* filePath) {
  return GetServerRetries(GetManifest(), url, filePath);
}
void StreamingManifest::DeactivateServer(const char* url, const char* filePath) {
  DeactivateServer(GetManifest(), url, filePath);
}
void StreamingManifest::DescribeServers(std::string& out) {
  DownloadRateFunction rate = Choice().rate.load();
  DescribeServers(GetManifest(), rate ? rate() : 0, out);
}

void DescribePendingFiles(std::string& out) { StreamingManifest::DescribeServers(out); }

}  // namespace Corvane::Streaming
