/*
 * Reads manifest texts from files or http URLs into a ManifestInfo and links the items together. A
 * reader opens an IncludeScope, gets the whole text through LoadFileText or DownloadText, charges
 * its size with Take and hands it to a line parser, which may call further readers for included
 * manifests. The thread-local t_load carries the include stack and the totals through that
 * recursion. LoadManifest runs StreamingManifest::Resolve after a successful read, since it needs
 * the complete maps to turn names into paths, transport links and schedules.
 */
#include "Manifest/Manifest.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/Event.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/String.h"
#include "Streaming/Http/HttpClient.h"

namespace Corvane::Streaming {

using Manifests::ScheduleEntry;
using Manifests::SplitResult;

// --- The callback that fetches manifest texts -----------------------------

namespace System_Streaming {

// Collects the answer to one request at a time. DownloadText owns the object, sleeps on done until
// OnComplete signals it, then reads result and text; the same object serves all attempts of a
// download.
class HttpCallback : public URL::DownloadCallback {
 public:
  explicit HttpCallback(uint32_t maxBytes) : maxBytes_(maxBytes) {
    text.reserve(1024);
    Event::Create(done);
  }
  ~HttpCallback() override { Event::Close(done); }

  uint32_t GetTimeout() override { return timeout; }
  bool OnData(const char* data, uint32_t length) override {
    if (length == 0) return true;
    // Returning false refuses the piece that would pass the limit, before anything of it is
    // stored, so text never grows beyond maxBytes_.
    if (text.size() + length > maxBytes_) return false;
    text.append(data, length);
    received += length;
    return true;
  }
  void OnComplete(URL::DownloadResult code) override {
    // The result must be stored before the signal, because the waiter reads it as soon as it
    // wakes.
    result = code;
    Event::Signal(done);  // the waiter may delete us from here on
  }
  virtual void SetTimeout(uint32_t milliseconds) { timeout = milliseconds; }
  // Run between attempts so that a partly received answer is not left in front of the next one.
  // timeout and result stay: the doubling builds on the first, and the second is what DownloadText
  // reports at the end.
  void Reset() {
    text.clear();
    received = 0;
  }

  std::string text;
  uint32_t received = 0;
  uint32_t result = 0;
  uint32_t timeout = 3000;
  Event done;

 private:
  uint32_t maxBytes_;
};

}  // namespace System_Streaming

namespace {

// The process-wide manifest and the load settings; never destroyed, so a
// reader at exit still finds them.
struct ManifestState {
  Mutex settingsLock;
  ManifestLoadSettings settings;
  // Guards the manifest pointer, that is making and deleting the object, not the maps inside it.
  Mutex manifestLock;
  ManifestInfo* manifest = nullptr;  // made on first use
};

ManifestState& State() {
  static ManifestState* const state = new ManifestState();
  return *state;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // Longer messages are cut to 1023 characters plus the terminating NUL, which matters when a long
  // URL or file name is put into one.
  char buffer[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

void Report(const std::string& message, uint32_t code = 0) {
  ErrorContext::Report(message.c_str(), static_cast<int32_t>(code), kErrorCategoryStreaming);
}

bool IsHttp(const char* text) { return text && String::EqualNoCaseN(text, "http://", 7) && String::Length(text) >= 7; }

bool StartsWithNoCase(const std::string& text, const char* key) {
  size_t n = String::Length(key);
  return text.size() >= n && String::EqualNoCaseN(text.c_str(), key, n);
}

void Trim(std::string& s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  s = s.substr(b, e - b);
}

// The text up to its first NUL, within length.
uint32_t UsableLength(const char* text, uint32_t length) {
  if (!text) return 0;
  const void* nul = std::memchr(text, 0, length);
  return nul ? static_cast<uint32_t>(static_cast<const char*>(nul) - text) : length;
}

// Tokens of a line separated by runs of ';'; trailing tells whether the last
// token had no ';' after it.
std::vector<std::string> SplitFields(const std::string& line, bool* lastUnterminated) {
  // Empty fields vanish instead of holding their place: "a;;5;" gives {"a", "5"}, so 5 becomes the
  // second field. For "a;5" the result is the same two fields, but lastUnterminated is true.
  std::vector<std::string> fields;
  *lastUnterminated = false;
  size_t at = 0;
  while (at < line.size()) {
    size_t semi = line.find(';', at);
    if (semi == std::string::npos) {
      fields.push_back(line.substr(at));
      *lastUnterminated = true;
      break;
    }
    if (semi > at) fields.push_back(line.substr(at, semi - at));
    at = semi + 1;
  }
  return fields;
}

// --- Includes ---------------------------------------------------------------

// The include stack of the thread's current load, and what the load has
// read so far (both reset when a load starts at the outermost manifest).
struct IncludeBudget {
  // Keys of the manifests being read right now, outermost first. A manifest leaves the list when
  // its scope ends, so including it twice in a row is no loop; only the two totals below bound
  // such repeats.
  std::vector<std::string> open;
  int includes = 0;
  uint64_t bytes = 0;
};
thread_local IncludeBudget t_load;

// One manifest load on the include stack of the thread, refused when it is
// already being read, nests too deep or passes the load's bounds.
class IncludeScope {
 public:
  // The object has to live as a local of the reader for as long as the text is parsed, because
  // nested includes are checked against the entry it pushes. Callers must test Ok() before reading
  // anything.
  explicit IncludeScope(const char* source) : source_(source ? source : "") {
    std::string key;
    if (IsHttp(source)) {
      key = source;
      // Lower case makes URLs that differ only in case count as the same manifest, as MakeKey does
      // for file paths.
      String::ToLowerInPlace(key.data());
    } else {
      key = StreamingPath::MakeKey(source);
      if (key.empty()) key = source_;
    }
    // An empty stack means this is the outermost manifest of a new load, so the totals of the
    // thread's previous load are dropped here.
    if (t_load.open.empty()) {
      t_load.includes = 0;
      t_load.bytes = 0;
    }
    for (const std::string& open : t_load.open) {
      if (open == key) {
        Report(Format("Manifest include loops back to %s", source_.c_str()));
        return;
      }
    }
    // The stack includes the outermost manifest, so a limit of 16 leaves room for that one and 15
    // levels below it.
    if (static_cast<int>(t_load.open.size()) >= kMaxIncludeDepth) {
      Report(Format("Manifest includes nested deeper than %d at %s", kMaxIncludeDepth, source_.c_str()));
      return;
    }
    // The outermost manifest is not counted. With a limit of 256 the 256th include still passes
    // and the 257th is refused; includes refused above for a loop or for depth do not reach the
    // counter.
    if (!t_load.open.empty() && ++t_load.includes > kMaxIncludesPerLoad) {
      Report(Format("Manifest load includes more than %d manifests at %s", kMaxIncludesPerLoad, source_.c_str()));
      return;
    }
    t_load.open.push_back(key);
    ok_ = true;
  }
  ~IncludeScope() {
    // A refused scope pushed nothing, so popping here would remove the entry of the manifest that
    // includes it.
    if (ok_) t_load.open.pop_back();
  }
  bool Ok() const { return ok_; }
  // What the load may still read.
  static uint64_t Remaining() { return t_load.bytes >= kMaxBytesPerLoad ? 0 : kMaxBytesPerLoad - t_load.bytes; }
  // Counts a text read for this manifest; false (reported) past the load's bound.
  bool Take(size_t bytes) {
    // The sum stays above the bound after a refusal, so Remaining() gives 0 and later Take calls
    // of the same load fail too. Reading exactly kMaxBytesPerLoad bytes is still allowed.
    t_load.bytes += bytes;
    if (t_load.bytes <= kMaxBytesPerLoad) return true;
    Report(Format("Manifest load reads more than %llu bytes at %s", static_cast<unsigned long long>(kMaxBytesPerLoad),
                  source_.c_str()));
    return false;
  }

 private:
  std::string source_;
  bool ok_ = false;
};

// --- Loading ----------------------------------------------------------------

// Fetches a text with the load settings' attempts and time-outs. result: the
// last attempt's DownloadResult, 0 when no request ever started.
bool DownloadText(const char* url, std::string& text, uint32_t& result) {
  // Works on a copy, so settings changed meanwhile do not affect this download, and onAttempt runs
  // without the settings lock held.
  ManifestLoadSettings settings = GetManifestLoadSettings();
  // No answer may take more than the load has left.
  const uint64_t limit = std::min<uint64_t>(settings.maxBytes, IncludeScope::Remaining());
  // The cast loses nothing, since the limit is at most the 32-bit maxBytes. The amount left is
  // only meaningful inside an open IncludeScope, which resets the totals when a new load starts.
  System_Streaming::HttpCallback* callback = new System_Streaming::HttpCallback(static_cast<uint32_t>(limit));
  callback->SetTimeout(settings.initialTimeoutMs);
  result = 0;
  bool ok = false;
  // Zero or negative settings still give one attempt.
  int attempts = std::max(settings.attempts, 1);
  for (int attempt = 1; attempt <= attempts && !ok; ++attempt) {
    if (settings.onAttempt) settings.onAttempt(attempt, callback->timeout);
    // OnComplete is waited for only when the request started; otherwise the loop goes on to the
    // next attempt with result unchanged.
    if (URL::StartRequest(url, callback)) {
      Event::Wait(callback->done);
      result = callback->result;
      if (result == URL::Ok) {
        ok = true;
        break;
      }
    }
    callback->Reset();
    if (result == URL::TimedOut) {
      // Only a time-out lengthens the next wait; other failures retry with the same one. With the
      // default settings the five attempts wait 3000, 6000, 12000, 24000 and 48000 ms. With more
      // attempts 96000 would follow, and then 192000 would be capped to 160000. The sum is made in
      // 64 bits so that doubling cannot wrap.
      uint64_t doubled = static_cast<uint64_t>(callback->timeout) * 2;
      callback->SetTimeout(static_cast<uint32_t>(std::min<uint64_t>(doubled, settings.maxTimeoutMs)));
    }
  }
  // The text is moved out before the callback is deleted; on failure the caller's string is left
  // as it was.
  if (ok) text.swap(callback->text);
  delete callback;
  return ok;
}

bool LoadFileText(const char* path, std::string& text) {
  char* buffer = nullptr;
  uint32_t size = 0;
  if (!path || !File::LoadAll(path, &buffer, &size)) return false;
  // Copies the loaded bytes so that the buffer can go back to File at once and the callers have
  // only a string to care for.
  text.assign(buffer, size);
  File::FreeBuffer(buffer);
  return true;
}

// The three indirect readers of the older format differ only in their
// messages and parser.
using BufferReader = bool (*)(ManifestInfo&, const char*, uint32_t);

// Downloads url and passes the text to reader. The parameter who begins the messages, fileMessages
// picks the wording used when no request started, and finalMessage, if not null, is reported as a
// second line after a download error.
bool ReadIndirect(ManifestInfo& manifest, const char* url, BufferReader reader, const char* who, bool fileMessages,
                  const char* finalMessage) {
  // Opened before the download, because DownloadText takes its size limit from the load's totals,
  // and kept open while reader runs so that nested includes see this URL on the stack.
  IncludeScope scope(url);
  if (!scope.Ok()) return false;
  std::string text;
  uint32_t result = 0;
  if (DownloadText(url, text, result)) {
    if (!scope.Take(text.size())) return false;
    return reader(manifest, text.data(), static_cast<uint32_t>(text.size()));
  }
  if (result == 0) {
    Report(Format(fileMessages ? "%s - DownloadURL failed with no error" : "%s - DownloadURL failed", who), 0);
  } else {
    Report(Format("%s - DownloadURL failed - %s", who, url ? url : ""), result);
    if (finalMessage) Report(finalMessage, result);
  }
  return false;
}

// --- The item format --------------------------------------------------------

bool ReadItems(ManifestInfo& manifest, const char* source, uint32_t length) {
  // Walks the text line by line while current points at the item that attribute lines fill. Items
  // stored before a failing line stay in the manifest, so false does not mean that it is
  // unchanged. An empty text is a valid manifest without items.
  uint32_t n = UsableLength(source, length);
  if (n == 0) return true;
  std::string text(source, n);
  Manifests::ManifestItem* current = nullptr;
  uint32_t pos = 0;
  while (pos < n) {
    uint32_t end = pos;
    while (end < n && text[end] != '\r' && text[end] != '\n') ++end;
    // In this format each line must end with CR or LF, the last one too; a text that stops in the
    // middle of a line is refused instead of being taken as complete.
    if (end == n) {
      Report("ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed");
      return false;
    }
    std::string line = text.substr(pos, end - pos);
    // Skipping the whole run of line ends handles CR LF pairs and blank lines between items. A
    // blank line at the very start still comes through as an empty line and fails the '=' test
    // below.
    uint32_t next = end;
    while (next < n && (text[next] == '\r' || text[next] == '\n')) ++next;
    pos = next;

    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      Report("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
      return false;
    }
    // Values may hold '=' themselves (URLs with queries): the name ends at
    // the first one.
    std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    Trim(name);
    Trim(value);
    if (String::EqualNoCase(name.c_str(), "version")) {
      manifest.version = Manifests::ParseNumber32(value.c_str());
      // pos already stands behind the version line, so the older reader gets only what follows it,
      // and its result ends this read. Any other version number is just stored.
      if (manifest.version == 1) return FileManifest::ReadDirectFileFromBuffer(manifest, text.data() + pos, n - pos);
      continue;
    }
    if (String::EqualNoCase(name.c_str(), "manifest")) {
      // An include that fails is reported but does not end this read.
      if (IsHttp(value.c_str())) {
        ManifestInfo::ReadIndirectFile(manifest, value.c_str());
      } else {
        Manifests::ReadDirectFile(value.c_str(), manifest);
      }
      continue;
    }
    // The open item is asked first, so a name it accepts as an attribute does not start a new
    // item. current stays set across an include, so attributes after a "manifest" line still go to
    // the item before it.
    if (current && current->ReadAttribute(name.c_str(), value.c_str())) continue;
    // The arguments are the value as the id and the name as the kind: "file=a.dat" makes the file
    // item a.dat.
    current = StreamingManifest::ParseItemTag(value.c_str(), name.c_str(), manifest);
    if (!current) {
      Report("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
      return false;
    }
  }
  return true;
}

// --- The version-1 format ---------------------------------------------------

bool ReadFileLine(ManifestInfo& manifest, const std::string& line) {
  bool unterminated = false;
  std::vector<std::string> tokens = SplitFields(line, &unterminated);
  // A field counts when a ';' follows it; the text after the last ';' only
  // as the fourth field.
  std::vector<std::string> fields = tokens;
  // "a.dat;100;1;7" keeps all four fields, while "a.dat;100" keeps only the name, which leaves the
  // size at 0. "a.dat;100;" keeps both.
  if (unterminated && !fields.empty()) {
    if (fields.size() != 4) fields.pop_back();
  }
  // Empty lines and lines of nothing but ';' are skipped without an error.
  if (fields.empty()) return true;
  const std::string& name = fields[0];
  if (!Manifests::IsSafeFileId(name.c_str())) {
    Report(Format("FileManifest::ReadDirectFileFromBuffer - File name outside the data folder: %s", name.c_str()));
    return false;
  }
  // Built only after the id check, since making a path absolute would hide whether it was
  // relative. An empty key means that it could not be made.
  std::string key = StreamingPath::MakeKey(name.c_str());
  if (key.empty()) {
    Report(Format("FileManifest::ReadDirectFileFromBuffer - File name too long: %s", name.c_str()));
    return false;
  }
  FileItem item(name);
  item.name = name;
  char absolute[kFileMaxPath];
  // The result need not be tested: MakeKey has just made the same name absolute in a buffer of the
  // same size, or its key would be empty.
  File::MakeAbsolutePath(name.c_str(), absolute, sizeof absolute);
  item.localPath = absolute;
  std::replace(item.localPath.begin(), item.localPath.end(), '/', '\\');
  // The id under which AddSource stores the path of a source line; Resolve replaces it with that
  // path.
  item.path = "old-version1-base";
  // A version-1 file names itself as its transport, so the id in a transport manifest has to equal
  // the file name. Files without such an entry are normal here, and Resolve does not report them
  // for version 1.
  item.transportItem = name;
  item.size = fields.size() > 1 ? Manifests::ParseNumber64(fields[1].c_str()) : 0;
  if (fields.size() > 2) item.fileVersion = fields[2];
  if (fields.size() > 3) item.flags = static_cast<uint32_t>(Manifests::ParseNumber64(fields[3].c_str()));
  if (item.size < 0) {
    Report(Format("FileManifest::ReadDirectFileFromBuffer - File %s has a negative size", name.c_str()));
    return false;
  }
  // A size of 0 stands for a directory, which is made while reading if it is not there yet.
  if (item.size == 0 && !File::IsDirectory(item.localPath.c_str())) {
    File::CreateDirectory(item.localPath.c_str(), true, false);
  }
  if (manifest.transports.count(name)) item.transportItem = name;
  // A server path stored under the file's own name goes before the shared one. Only paths read so
  // far are seen, so the sourcemanifest line must stand above the file lines it concerns.
  if (manifest.serverPaths.count(name)) item.path = name;
  // The key is lower case with '\' separators, so "Data/A.txt" and "data\a.txt" are one file and
  // the later line replaces the earlier.
  manifest.files[key] = item;
  return true;
}

void AddSource(ManifestInfo& manifest, const std::string& value) {
  std::string server, path;
  if (!Manifests::SplitSourceUrl(value, &server, &path)) return;
  ServerItem item(server);
  item.location = server;
  manifest.servers[server] = item;
  StreamingManifest::AddServerPath(manifest, "old-version1-base", path.c_str());
}

// Keys are matched by prefix and without case, so the order of the tests counts: "sourcemanifest"
// has to come before "source", which would match it as well.
bool ReadVersion1(ManifestInfo& manifest, const char* text, uint32_t length) {
  uint32_t pos = 0;
  SplitResult line;
  while (Manifests::SplitLine(text, length, &pos, &line)) {
    const std::string& v = line.value;
    if (!line.hasName) {
      if (!ReadFileLine(manifest, line.line)) return false;
    } else if (StartsWithNoCase(line.name, "version")) {
      if (Manifests::ParseNumber32(v.c_str()) != 1) return false;
    } else if (StartsWithNoCase(line.name, "manifest")) {
      // Ends this read with the result of the other manifest; lines below it are not looked at.
      // This differs from the item format, where reading goes on after an include.
      return IsHttp(v.c_str()) ? FileManifest::ReadIndirectFile(manifest, v.c_str())
                               : FileManifest::ReadDirectFile(manifest, v.c_str());
    } else if (StartsWithNoCase(line.name, "sourcemanifest")) {
      // A key without a value means that there is no such manifest, which is not an error.
      if (v.empty()) continue;
      bool ok = IsHttp(v.c_str()) ? SourceManifest::ReadIndirectFile(manifest, v.c_str())
                                  : SourceManifest::ReadDirectfile(manifest, v.c_str());
      if (!ok) {
        Report("FileManifest::ReadDirectFileFromBuffer - SourceManifest::Initialize failed");
        return false;
      }
    } else if (StartsWithNoCase(line.name, "transportmanifest")) {
      if (v.empty()) continue;
      bool ok = IsHttp(v.c_str()) ? Transport::ReadIndirectFile(manifest, v.c_str())
                                  : Transport::ReadDirectFile(manifest, v.c_str());
      if (!ok) {
        Report("FileManifest::ReadDirectFileFromBuffer - Transport::Initialize failed");
        return false;
      }
    } else if (StartsWithNoCase(line.name, "source")) {
      AddSource(manifest, v);
    } else if (StartsWithNoCase(line.name, "bgpreloadsleep")) {
      StreamingManifest::SetParameter(manifest, "bgpreloadsleep", v.c_str());
    } else {
      // Not a key: the whole line is a file line (names may hold '=').
      if (!ReadFileLine(manifest, line.line)) return false;
    }
  }
  return true;
}

bool ReadSources(ManifestInfo& manifest, const char* text, uint32_t length) {
  uint32_t pos = 0;
  SplitResult line;
  while (Manifests::SplitLine(text, length, &pos, &line)) {
    if (line.hasName && StartsWithNoCase(line.name, "version")) {
      if (Manifests::ParseNumber32(line.value.c_str()) != 1) return false;
    } else if (line.hasName && StartsWithNoCase(line.name, "source")) {
      AddSource(manifest, line.value);
    } else {
      bool unterminated;
      std::vector<std::string> fields = SplitFields(line.line, &unterminated);
      // The line form is "id;URL". Only the path part of the URL is kept, under the id; its server
      // is not added. Unlike in file lines, the last field counts without a ';' after it, and
      // lines with fewer than two fields are skipped.
      if (fields.size() < 2) continue;
      std::string server, path;
      if (Manifests::SplitSourceUrl(fields[1], &server, &path)) {
        StreamingManifest::AddServerPath(manifest, fields[0].c_str(), path.c_str());
      }
    }
  }
  return true;
}

bool ReadTransports(ManifestInfo& manifest, const char* text, uint32_t length) {
  uint32_t pos = 0;
  SplitResult line;
  while (Manifests::SplitLine(text, length, &pos, &line)) {
    if (line.hasName && StartsWithNoCase(line.name, "version")) {
      if (Manifests::ParseNumber32(line.value.c_str()) != 1) return false;
      continue;
    }
    bool unterminated;
    std::vector<std::string> fields = SplitFields(line.line, &unterminated);
    if (fields.empty()) continue;
    // The line form is "id;md5Size;splitSize", and a later line with the same id replaces the
    // earlier one.
    TransportItem item(fields[0]);
    // Missing sizes are marked invalid so that resolve refuses them.
    item.md5Size = fields.size() > 1 ? Manifests::ParseSize(fields[1].c_str()) : -1;
    item.splitSize = fields.size() > 2 ? Manifests::ParseSize(fields[2].c_str()) : -1;
    manifest.transports[item.id] = item;
  }
  return true;
}

// The value of the last entry that starts at or before t, or 0 before the first one. The loop
// stops at the first later start, so the schedule must be sorted by start; Overlay keeps it so.
int64_t UsageAt(const std::vector<ScheduleEntry>& schedule, int64_t t) {
  int32_t usage = 0;
  for (const ScheduleEntry& e : schedule) {
    if (e.start > t) break;
    usage = e.usage;
  }
  return usage;
}

// Sets the usage of [start, end) (end kDayLength: to the end of the day).
void Overlay(std::vector<ScheduleEntry>& schedule, int64_t start, int64_t end, int32_t usage) {
  // An empty range changes nothing; ApplyTimeslot relies on this for slots that end at midnight.
  if (start >= end) return;
  bool toEndOfDay = end >= Manifests::kDayLength;
  // Taken from the old schedule before it is rebuilt: the usage that has to come back once the new
  // range ends. Laying usage 5 over [100, 200) of {0: 10} gives {0: 10, 100: 5, 200: 10}.
  int32_t after = static_cast<int32_t>(UsageAt(schedule, end));
  std::vector<ScheduleEntry> out;
  for (const ScheduleEntry& e : schedule) {
    if (e.start < start) out.push_back(e);
  }
  out.push_back({start, usage});
  if (!toEndOfDay) {
    out.push_back({end, after});
    for (const ScheduleEntry& e : schedule) {
      // An old entry that starts exactly at end is left out, because the entry {end, after}
      // already carries its usage; keeping both would give two entries with one start.
      if (e.start > end) out.push_back(e);
    }
  }
  schedule.swap(out);
}

}  // namespace

// --- Settings and the process-wide object ------------------------------------

void SetManifestLoadSettings(const ManifestLoadSettings& settings) {
  ScopedLock hold(State().settingsLock);
  State().settings = settings;
}

ManifestLoadSettings GetManifestLoadSettings() {
  ScopedLock hold(State().settingsLock);
  return State().settings;
}

ManifestInfo& GetManifest() {
  // The lock covers only making the object. The reference is used after the lock is gone, so it
  // must not be held across DeleteManifest.
  ScopedLock hold(State().manifestLock);
  if (!State().manifest) State().manifest = new ManifestInfo;
  return *State().manifest;
}

void DeleteManifest() {
  ScopedLock hold(State().manifestLock);
  delete State().manifest;
  State().manifest = nullptr;
}

std::string StreamingPath::MakeKey(const char* path) {
  char absolute[kFileMaxPath];
  // Relative paths resolve against the working directory, so keys match only while it stays the
  // same. Callers treat the empty key as a failure, except IncludeScope, which falls back to the
  // source text.
  if (!path || !File::MakeAbsolutePath(path, absolute, sizeof absolute)) return {};
  std::string key = absolute;
  std::replace(key.begin(), key.end(), '/', '\\');
  String::ToLowerInPlace(key.data());
  return key;
}

// --- Line helpers -------------------------------------------------------------

bool Manifests::SplitLine(const char* text, uint32_t length, uint32_t* position, SplitResult* out) {
  uint32_t pos = *position;
  if (!text || pos >= length || text[pos] == 0) return false;
  uint32_t end = pos;
  while (end < length && text[end] != 0 && text[end] != '\r' && text[end] != '\n') ++end;
  // Every field of out is set on each call, so callers can reuse one SplitResult in a loop. For
  // "a=1", CR LF, CR LF, "b" the first call gives the line "a=1" and moves the position from 0 to
  // 7. Name and value are not trimmed, unlike in ReadItems.
  out->line.assign(text + pos, end - pos);
  size_t eq = out->line.find('=');
  out->hasName = eq != std::string::npos;
  if (out->hasName) {
    out->name = out->line.substr(0, eq);
    out->value = out->line.substr(eq + 1);
  } else {
    out->name.clear();
    out->value = out->line;
  }
  while (end < length && (text[end] == '\r' || text[end] == '\n')) ++end;
  *position = end;
  return true;
}

bool Manifests::SplitSourceUrl(const std::string& url, std::string* server, std::string* path) {
  if (url.size() < 7) return false;
  if (!String::EqualNoCaseN(url.c_str(), "http://", 7) && !String::EqualNoCaseN(url.c_str(), "file://", 7))
    return false;
  size_t slash = url.find('/', 7);
  if (slash == std::string::npos) return false;
  size_t after = slash;
  while (after < url.size() && url[after] == '/') ++after;
  *server = url.substr(0, slash) + "/";
  *path = url.substr(after);
  return true;
}

bool Manifests::IsSafeFileId(const char* id) {
  if (!id || !*id) return false;
  if (id[0] == '/' || id[0] == '\\') return false;  // root of the drive, or a share
  for (const char* p = id; *p; ++p) {
    if (*p == ':') return false;  // a drive ("C:\x", "C:x") or a stream
  }
  // Checks each part between separators, of either kind and also mixed. The loop includes the
  // final NUL so that a ".." at the end is tested too: "a/../b" and "a\.." are refused, while
  // "a/..b" passes because its part is three characters long.
  const char* part = id;
  for (const char* p = id;; ++p) {
    if (*p == '/' || *p == '\\' || *p == 0) {
      if (p - part == 2 && part[0] == '.' && part[1] == '.') return false;
      if (*p == 0) break;
      part = p + 1;
    }
  }
  return true;
}

// --- Readers ------------------------------------------------------------------

bool ManifestInfo::ReadDirectFileFromBuffer(ManifestInfo& manifest, const char* text, uint32_t length) {
  return ReadItems(manifest, text, length);
}

bool ManifestInfo::ReadIndirectFile(ManifestInfo& manifest, const char* url) {
  return ReadIndirect(manifest, url, &ReadItems, "FileManifest::ReadIndirectFile", true, nullptr);
}

bool Manifests::ReadDirectFile(const char* path, ManifestInfo& manifest) {
  // The order is the same in all the file readers: open the scope, load, charge the size, then
  // parse. Being a local, the scope stays on the include stack while nested manifests are read and
  // leaves it on each way out.
  IncludeScope scope(path);
  if (!scope.Ok()) return false;
  std::string text;
  if (!LoadFileText(path, text)) {
    Report("Manifests::ReadDirectFile - LoadFile failed");
    return false;
  }
  if (!scope.Take(text.size())) return false;
  if (!ReadItems(manifest, text.data(), static_cast<uint32_t>(text.size()))) {
    Report("Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
    return false;
  }
  return true;
}

// Callers may pass text that ends early at a NUL; the parser gets only the part before it.
bool FileManifest::ReadDirectFileFromBuffer(ManifestInfo& manifest, const char* text, uint32_t length) {
  return ReadVersion1(manifest, text, UsableLength(text, length));
}

bool FileManifest::ReadDirectFile(ManifestInfo& manifest, const char* path) {
  IncludeScope scope(path);
  if (!scope.Ok()) return false;
  std::string text;
  if (!LoadFileText(path, text)) {
    Report("FileManifest::ReadDirectFile - LoadFile failed");
    return false;
  }
  if (!scope.Take(text.size())) return false;
  if (!ReadVersion1(manifest, text.data(), static_cast<uint32_t>(text.size()))) {
    Report("FileManifest::ReadDirectFile - ReadDirectFileFromBuffer failed");
    return false;
  }
  return true;
}

bool FileManifest::ReadIndirectFile(ManifestInfo& manifest, const char* url) {
  // The function has two overloads; the parameter type BufferReader selects the one that takes a
  // manifest.
  return ReadIndirect(manifest, url, &FileManifest::ReadDirectFileFromBuffer, "FileManifest::ReadIndirectFile", true,
                      nullptr);
}

// These short forms only read into the process-wide manifest. Server paths, transports and
// schedules are not linked until Resolve runs, as LoadManifest does.
bool FileManifest::ReadDirectFileFromBuffer(const char* text, uint32_t length) {
  return ReadDirectFileFromBuffer(GetManifest(), text, length);
}
bool FileManifest::ReadDirectFile(const char* path) { return ReadDirectFile(GetManifest(), path); }
bool FileManifest::ReadIndirectFile(const char* url) { return ReadIndirectFile(GetManifest(), url); }

bool SourceManifest::ReadDirectFileFromBuffer(ManifestInfo& manifest, const char* text, uint32_t length) {
  return ReadSources(manifest, text, UsableLength(text, length));
}

bool SourceManifest::ReadDirectfile(ManifestInfo& manifest, const char* path) {
  IncludeScope scope(path);
  if (!scope.Ok()) return false;
  std::string text;
  if (!LoadFileText(path, text)) {
    Report("SourceManifest::ReadDirectfile - failed to load file");
    return false;
  }
  if (!scope.Take(text.size())) return false;
  return ReadSources(manifest, text.data(), static_cast<uint32_t>(text.size()));
}

bool SourceManifest::ReadIndirectFile(ManifestInfo& manifest, const char* url) {
  return ReadIndirect(manifest, url, &SourceManifest::ReadDirectFileFromBuffer, "SourceManifest::ReadIndirectFile",
                      false, "Failed to load source manifest.");
}

bool SourceManifest::Initialize(ManifestInfo& manifest, const char* text) {
  // Null or empty text means that there is nothing to load and counts as success.
  if (!text || !*text) return true;
  return IsHttp(text) ? ReadIndirectFile(manifest, text) : ReadDirectfile(manifest, text);
}

bool SourceManifest::ReadDirectfile(const char* path) { return ReadDirectfile(GetManifest(), path); }
bool SourceManifest::ReadIndirectFile(const char* url) { return ReadIndirectFile(GetManifest(), url); }
bool SourceManifest::Initialize(const char* text) { return Initialize(GetManifest(), text); }

bool Transport::ReadDirectFileFromBuffer(ManifestInfo& manifest, const char* text, uint32_t length) {
  return ReadTransports(manifest, text, UsableLength(text, length));
}

bool Transport::ReadDirectFile(ManifestInfo& manifest, const char* path) {
  IncludeScope scope(path);
  if (!scope.Ok()) return false;
  std::string text;
  if (!LoadFileText(path, text)) {
    Report("Transport::ReadDirectFile - failed to load file");
    return false;
  }
  if (!scope.Take(text.size())) return false;
  return ReadTransports(manifest, text.data(), static_cast<uint32_t>(text.size()));
}

bool Transport::ReadIndirectFile(ManifestInfo& manifest, const char* url) {
  return ReadIndirect(manifest, url, &Transport::ReadDirectFileFromBuffer, "Transport::ReadIndirectFile", false,
                      "Failed to load transport manifest.");
}

bool Transport::Initialize(ManifestInfo& manifest, const char* text) {
  if (!text || !*text) return true;
  return IsHttp(text) ? ReadIndirectFile(manifest, text) : ReadDirectFile(manifest, text);
}

bool Transport::ReadDirectFile(const char* path) { return ReadDirectFile(GetManifest(), path); }
bool Transport::ReadIndirectFile(const char* url) { return ReadIndirectFile(GetManifest(), url); }
bool Transport::Initialize(const char* text) { return Initialize(GetManifest(), text); }

// --- Items ---------------------------------------------------------------------

Manifests::ManifestItem* StreamingManifest::ParseItemTag(const char* id, const char* kind, ManifestInfo& manifest) {
  if (!id || !kind) return nullptr;
  std::string key = id;
  if (String::EqualNoCase(kind, "file")) {
    if (!Manifests::IsSafeFileId(id)) {
      Report(Format("StreamingManifest::ParseItemTag - File id outside the data folder: %s", id));
      return nullptr;
    }
    // Files are keyed by normalised path, the other kinds by their id exactly as written, so only
    // file lookups ignore case and separators.
    std::string fileKey = StreamingPath::MakeKey(id);
    if (fileKey.empty()) {
      Report(Format("StreamingManifest::ParseItemTag - File id too long: %s", id));
      return nullptr;
    }
    FileItem item(id);
    char absolute[kFileMaxPath];
    File::MakeAbsolutePath(id, absolute, sizeof absolute);
    item.localPath = absolute;
    std::replace(item.localPath.begin(), item.localPath.end(), '/', '\\');
    // The caller fills the item through the returned address. Entries of a std::map keep their
    // address when others are added, so it stays valid while reading goes on, even through
    // includes.
    FileItem& stored = manifest.files[fileKey];
    stored = item;
    return &stored;
  }
  // The assignment yields the stored entry, whose address is returned. An existing item of that id
  // is overwritten as a whole, so attributes it had before are gone.
  if (String::EqualNoCase(kind, "server")) return &(manifest.servers[key] = ServerItem(id));
  if (String::EqualNoCase(kind, "serverpath")) return &(manifest.serverPaths[key] = ServerPathItem(id));
  if (String::EqualNoCase(kind, "timeslot")) return &(manifest.timeslots[key] = TimeslotItem(id));
  if (String::EqualNoCase(kind, "transport")) return &(manifest.transports[key] = TransportItem(id));
  if (String::EqualNoCase(kind, "parameter")) return &(manifest.parameters[key] = ParameterItem(id));
  return nullptr;
}

void StreamingManifest::SetParameter(ManifestInfo& manifest, const char* name, const char* value) {
  ParameterItem item(name ? name : "");
  item.value = value ? value : "";
  manifest.parameters[item.id] = item;
}

void StreamingManifest::AddServerPath(ManifestInfo& manifest, const char* id, const char* path) {
  ServerPathItem item(id ? id : "");
  item.path = path ? path : "";
  manifest.serverPaths[item.id] = item;
}

void StreamingManifest::AddTransport(ManifestInfo& manifest, const TransportItem& item) {
  manifest.transports[item.id] = item;
}

void StreamingManifest::GetParameter(const ManifestInfo& manifest, const char* name, std::string& out) {
  auto it = manifest.parameters.find(name ? name : "");
  // A missing parameter and one with an empty value look the same to the caller.
  out = it == manifest.parameters.end() ? std::string() : it->second.value;
}

const FileItem* StreamingManifest::FindFile(const ManifestInfo& manifest, const std::string& key) {
  // The key must come from StreamingPath::MakeKey; a plain file name does not match. The result
  // points into the manifest and ends with it.
  auto it = manifest.files.find(key);
  return it == manifest.files.end() ? nullptr : &it->second;
}

void StreamingManifest::SetParameter(const char* name, const char* value) { SetParameter(GetManifest(), name, value); }
void StreamingManifest::AddServerPath(const char* id, const char* path) { AddServerPath(GetManifest(), id, path); }
void StreamingManifest::AddTransport(const TransportItem& item) { AddTransport(GetManifest(), item); }
void StreamingManifest::GetParameter(const char* name, std::string& out) { GetParameter(GetManifest(), name, out); }
const FileItem* StreamingManifest::FindFile(const std::string& key) { return FindFile(GetManifest(), key); }

// --- Resolve -------------------------------------------------------------------

void StreamingManifest::ApplyTimeslot(std::vector<ScheduleEntry>& schedule, const TimeslotItem& slot) {
  int64_t s = slot.startTime, e = slot.endTime;
  // Equal times mean the whole day, so everything laid down before is replaced by a single entry.
  if (s == e) {
    schedule.assign(1, ScheduleEntry{Manifests::kMidnight, slot.usage});
  } else if (s < e) {
    Overlay(schedule, s, e, slot.usage);
  } else {
    // Over midnight: the morning part, then the evening part.
    Overlay(schedule, Manifests::kMidnight, e, slot.usage);
    // A slot from 22:00 to 6:00 covers midnight to 6:00 and then 22:00 to the end of the day,
    // leaving the hours between as they were. For a slot that ends at kMidnight the first call has
    // an empty range and does nothing.
    Overlay(schedule, s, Manifests::kDayLength, slot.usage);
  }
}

bool StreamingManifest::Resolve(ManifestInfo& manifest) {
  bool ok = true;
  for (auto& [key, file] : manifest.files) {
    if (file.size < 0) {
      Report(Format("StreamingManifest::Resolve - File %s has a negative size", file.id.c_str()));
      ok = false;
      continue;
    }
    // Directories need neither a server path nor a transport, so the rest of the checks are
    // skipped for them.
    if (file.size == 0) {
      File::CreateDirectory(file.localPath.c_str(), false, false);
      continue;
    }
    if (!file.path.empty()) {
      auto it = manifest.serverPaths.find(file.path);
      if (it != manifest.serverPaths.end()) {
        // Until here path holds the id of a server path; from now on it holds the path itself.
        file.path = it->second.path;
      } else {
        Report(Format("StreamingManifest::Resolve - File %s names an unknown server path %s", file.id.c_str(),
                      file.path.c_str()));
        ok = false;
      }
    }
    // Cleared first, so a file without a transport, or with an unknown one, does not keep an old
    // link.
    file.transport = nullptr;
    if (!file.transportItem.empty()) {
      auto it = manifest.transports.find(file.transportItem);
      if (it != manifest.transports.end()) {
        // Links to the entry inside the map, so the transport must stay in the manifest for as
        // long as the file uses it. An unknown name is an error only above version 1, because
        // version-1 files name themselves whether or not a transport exists.
        file.transport = &it->second;
      } else if (manifest.version > 1) {
        Report(Format("StreamingManifest::Resolve - File %s names an unknown transport %s", file.id.c_str(),
                      file.transportItem.c_str()));
        ok = false;
      }
    }
  }
  // A transport's sizes are not checked here: a file whose transport cannot
  // be unpacked fails when it is fetched, and the other files still stream.
  for (auto& [id, server] : manifest.servers) {
    for (const std::string& slotId : server.timeslotIds) {
      auto it = manifest.timeslots.find(slotId);
      if (it == manifest.timeslots.end()) {
        Report(
            Format("StreamingManifest::Resolve - Server %s names an unknown time slot %s", id.c_str(), slotId.c_str()));
        ok = false;
      } else if (it->second.startTime == INT64_MIN || it->second.endTime == INT64_MIN) {
        Report(Format("StreamingManifest::Resolve - Time slot %s has a time outside 0:00-23:59", slotId.c_str()));
        ok = false;
      } else {
        // Slots are laid over each other in the order the server lists them, so where two overlap
        // the later one decides.
        ApplyTimeslot(server.schedule, it->second);
      }
    }
  }
  return ok;
}

bool LoadManifest(ManifestInfo& manifest, const char* pathOrUrl) {
  if (!pathOrUrl) return true;
  bool read = IsHttp(pathOrUrl) ? ManifestInfo::ReadIndirectFile(manifest, pathOrUrl)
                                : Manifests::ReadDirectFile(pathOrUrl, manifest);
  // Resolve runs only after a successful read, so a failed one leaves the items read so far
  // unlinked. In the item format a failed include does not make the read fail, and what was read
  // is still resolved.
  return read && StreamingManifest::Resolve(manifest);
}

bool LoadManifest(const char* pathOrUrl) { return LoadManifest(GetManifest(), pathOrUrl); }

}  // namespace Corvane::Streaming
