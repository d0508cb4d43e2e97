#pragma once
// The streaming manifest: which files the servers hold, their sizes, server
// paths and transports, and which servers may serve them at which time of
// day. One process-wide object (Streaming::GetManifest) is filled from
// manifest texts in two formats:
//
// - the item format: a tag line "kind=id" starts an item, attribute lines
//   "name=value" fill it; "version=1" hands the rest to the older format,
//   "manifest=<path or URL>" includes another manifest;
// - the version-1 format: flat "key=value" lines (version, manifest,
//   sourcemanifest, transportmanifest, source, bgpreloadsleep) and file lines
//   "name;size;fileversion;flags".
//
// Manifests are outside input: file ids must stay inside the data folder
// (the working directory), includes nest at most kMaxIncludeDepth deep and
// never loop, and one load reads at most kMaxIncludesPerLoad includes and
// kMaxBytesPerLoad bytes. Every refusal
// is reported in the streaming category (20) with a readable message.
//
// Every reader has a form that fills a given manifest object (for tests and
// tools) and the form that fills the process-wide one.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Manifest/ManifestItems.h"

namespace Corvane::Streaming {

using Manifests::FileItem;
using Manifests::ParameterItem;
using Manifests::ServerItem;
using Manifests::ServerPathItem;
using Manifests::TimeslotItem;
using Manifests::TransportItem;

constexpr int kMaxIncludeDepth = 16;
// Bounds of one load with all its includes: a manifest that includes the same
// files along many roads would otherwise read them an exponential number of
// times.
constexpr int kMaxIncludesPerLoad = 256;
constexpr uint64_t kMaxBytesPerLoad = 64u << 20;

class ManifestInfo {
 public:
  ManifestInfo() = default;
  ManifestInfo(const ManifestInfo&) = delete;  // files link to transports by address
  ManifestInfo& operator=(const ManifestInfo&) = delete;

  int32_t version = 0;
  std::map<std::string, ServerItem> servers;
  std::map<std::string, TimeslotItem> timeslots;
  std::map<std::string, ServerPathItem> serverPaths;
  std::map<std::string, ParameterItem> parameters;
  std::map<std::string, TransportItem> transports;
  std::map<std::string, FileItem> files;  // keyed by StreamingPath::MakeKey

  // The item-format reader. The text need not be terminated; it is copied.
  static bool ReadDirectFileFromBuffer(ManifestInfo& manifest, const char* text, uint32_t length);
  static bool ReadIndirectFile(ManifestInfo& manifest, const char* url);
};

// How manifests are fetched over HTTP. Tests scale the time-outs down.
struct ManifestLoadSettings {
  int attempts = 5;
  uint32_t initialTimeoutMs = 3000;  // doubled after each attempt that timed out ...
  uint32_t maxTimeoutMs = 160000;    // ... up to this
  uint32_t maxBytes = 64u << 20;     // a longer answer is refused
  // Called before each attempt with its 1-based number and time-out.
  std::function<void(int attempt, uint32_t timeoutMs)> onAttempt;
};
void SetManifestLoadSettings(const ManifestLoadSettings& settings);
ManifestLoadSettings GetManifestLoadSettings();

namespace StreamingPath {
// The lookup key of a path: absolute, '\' separators, lower case; empty when
// the path cannot be made absolute.
std::string MakeKey(const char* path);
}  // namespace StreamingPath

namespace Manifests {
// Item format from a file; "Manifests::ReadDirectFile - ..." messages.
bool ReadDirectFile(const char* path, ManifestInfo& manifest);
// A line split the manifest way: the name ends at the first '=' (none without
// one), the value is everything after it (the whole line without one).
struct SplitResult {
  bool hasName = false;
  std::string name;
  std::string value;
  std::string line;  // the whole line
};
// Splits the line that starts at *position; advances *position behind the
// line and its run of CR and LF. False at the end of the text.
bool SplitLine(const char* text, uint32_t length, uint32_t* position, SplitResult* out);
// "http://host/base/" -> ("http://host/", "base/"); http:// or file:// only.
bool SplitSourceUrl(const std::string& url, std::string* server, std::string* path);
// A file id may name only something inside the data folder: relative, no
// "..", no drive, no root, no empty text.
bool IsSafeFileId(const char* id);
}  // namespace Manifests

namespace FileManifest {
bool ReadDirectFileFromBuffer(ManifestInfo& manifest, const char* text, uint32_t length);
bool ReadDirectFile(ManifestInfo& manifest, const char* path);
bool ReadIndirectFile(ManifestInfo& manifest, const char* url);
// The same on the process-wide manifest.
bool ReadDirectFileFromBuffer(const char* text, uint32_t length);
bool ReadDirectFile(const char* path);
bool ReadIndirectFile(const char* url);
}  // namespace FileManifest

namespace SourceManifest {
bool ReadDirectFileFromBuffer(ManifestInfo& manifest, const char* text, uint32_t length);
bool ReadDirectfile(ManifestInfo& manifest, const char* path);
bool ReadIndirectFile(ManifestInfo& manifest, const char* url);
bool Initialize(ManifestInfo& manifest, const char* text);
bool ReadDirectfile(const char* path);
bool ReadIndirectFile(const char* url);
bool Initialize(const char* text);
}  // namespace SourceManifest

namespace Transport {
bool ReadDirectFileFromBuffer(ManifestInfo& manifest, const char* text, uint32_t length);
bool ReadDirectFile(ManifestInfo& manifest, const char* path);
bool ReadIndirectFile(ManifestInfo& manifest, const char* url);
bool Initialize(ManifestInfo& manifest, const char* text);
bool ReadDirectFile(const char* path);
bool ReadIndirectFile(const char* url);
bool Initialize(const char* text);
}  // namespace Transport

namespace StreamingManifest {
// Links files to server paths and transports and turns time slots into
// schedules. True when every reference was found and every time slot is
// valid; the walk goes on after a failure. A transport's sizes are checked
// when one of its files is fetched.
bool Resolve(ManifestInfo& manifest);
// Applies one time slot to a schedule (a step function over the day).
void ApplyTimeslot(std::vector<Manifests::ScheduleEntry>& schedule, const TimeslotItem& slot);
// Makes the item of that kind (case-blind) in the manifest, replacing one of
// the same id; null for an unknown kind or a file id that is not safe.
Manifests::ManifestItem* ParseItemTag(const char* id, const char* kind, ManifestInfo& manifest);
void SetParameter(ManifestInfo& manifest, const char* name, const char* value);
void AddServerPath(ManifestInfo& manifest, const char* id, const char* path);
void AddTransport(ManifestInfo& manifest, const TransportItem& item);
// The value of the parameter of exactly that name; empty when none.
void GetParameter(const ManifestInfo& manifest, const char* name, std::string& out);
const FileItem* FindFile(const ManifestInfo& manifest, const std::string& key);

void SetParameter(const char* name, const char* value);
void AddServerPath(const char* id, const char* path);
void AddTransport(const TransportItem& item);
void GetParameter(const char* name, std::string& out);
const FileItem* FindFile(const std::string& key);
}  // namespace StreamingManifest

// The process-wide manifest, made empty on first use.
ManifestInfo& GetManifest();
// Deletes it; the next GetManifest makes a new, empty one.
void DeleteManifest();
// Loads a manifest file or "http://" URL into the process-wide manifest and
// resolves it; null: true without loading.
bool LoadManifest(const char* pathOrUrl);
bool LoadManifest(ManifestInfo& manifest, const char* pathOrUrl);

}  // namespace Corvane::Streaming
