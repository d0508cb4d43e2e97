#pragma once
// Server choice and download addresses. A file's address is built from a
// server drawn at random among its valid servers, weighted by each server's
// usage at the current time of day; failed downloads may take a server out
// of service; a short report tells which servers were used.
//
// The download threads call these while other threads read the manifest:
// the only fields written, a server's timesChosen and active, are atomic.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Manifest/Manifest.h"

namespace Corvane::Streaming {

// Where the choice takes the time and its random numbers; tests replace them.
struct ServerChoiceSources {
  std::function<int64_t()> systemTime;  // core time; default Time::GetSystemTime
  std::function<uint32_t()> random;     // default the runtime's rand()
};
void SetServerChoiceSources(ServerChoiceSources sources);  // empty members restore the defaults

// The current download rate in bytes per second for the server report; the
// background download threads register theirs (default: 0).
using DownloadRateFunction = int64_t (*)();
void SetDownloadRateFunction(DownloadRateFunction function);

namespace StreamingManifest {

// Usage of the server at time of day t; 0 for an inactive server.
int32_t GetServerUsage(const ServerItem& server, int64_t t);
// The current hour and minute as a time of day on 2000-01-01.
int64_t GetTimeOfDay();
// The location of a server chosen for the valid servers (every server when
// empty); empty when none can serve now. Counts the choice.
std::string ChooseServer(ManifestInfo& manifest, const std::vector<std::string>& validServers);

// Location, server path and name; names are percent-encoded for http
// locations. Empty for a file that is not listed.
std::string GetFileUrl(ManifestInfo& manifest, const char* name);
const TransportItem* GetFileTransport(const ManifestInfo& manifest, const char* name);
int32_t GetServerRetries(const ManifestInfo& manifest, const char* url, const char* filePath);
void DeactivateServer(ManifestInfo& manifest, const char* url, const char* filePath);
// "b,<rate>" and ",<id>,<timesChosen>,<1|0 active>" for every server chosen.
void DescribeServers(const ManifestInfo& manifest, int64_t rate, std::string& out);

// The same on the process-wide manifest.
std::string GetFileUrl(const char* name);
const TransportItem* GetFileTransport(const char* name);
int32_t GetServerRetries(const char* url, const char* filePath);
void DeactivateServer(const char* url, const char* filePath);
void DescribeServers(std::string& out);

// A name as it goes into a URL path: '\' becomes '/', and every byte that is
// not unreserved (letters, digits, "-._~") or '/' becomes %XX.
std::string EncodeUrlName(const std::string& name);

}  // namespace StreamingManifest

}  // namespace Corvane::Streaming
