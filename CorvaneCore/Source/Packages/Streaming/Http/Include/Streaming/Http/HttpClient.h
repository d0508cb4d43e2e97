#pragma once
// The asynchronous HTTP client. One client thread drives every request of the
// process over libcurl's multi interface (connections are kept alive and
// reused); the answers are handed to each request's callback by a response
// reader on the core's default thread pool.

#include <functional>
#include <optional>
#include <string>

#include "Streaming/Http/DownloadCallback.h"

namespace Corvane::URL {

// Starts a request for an http:// or https:// URL. True: the request is on its
// way and exactly one OnComplete will follow. False: it could not be started
// (bad URL, no client); OnComplete is never called for it.
bool StartRequest(const char* url, DownloadCallback* callback);

// The process-wide client, started on first use and kept for the life of the
// process; null when it could not be started.
struct Session;
Session* GetSession();

// Host name resolution, for callers that must decide where names lead (tests
// keep every name on this machine). The function gets a host name and gives
// a numeric address, or nothing when the name does not resolve. Unset: the
// system's resolver. Affects requests started afterwards.
using Resolver = std::function<std::optional<std::string>(const std::string& host)>;
void SetResolver(Resolver resolver);

// Whether the proxy settings of the environment (http_proxy, ...) apply; on by
// default.
void SetUseSystemProxy(bool on);

// Requests started whose OnComplete has not yet returned.
int PendingRequestCount();

}  // namespace Corvane::URL
