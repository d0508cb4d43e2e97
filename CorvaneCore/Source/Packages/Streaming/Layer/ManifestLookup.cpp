/*
 * Answers the streaming layer's questions about listed files from one replaceable source, by
 * default an adapter over the loaded manifest. SetSource swaps an atomic pointer, and later
 * lookups go to whichever source it holds. A lookup passes a path key to that source and then
 * derives a content digest from the version text, so sources need not supply one. Folder listings
 * instead scan the whole list and compare folder parts.
 */
#include "Layer/ManifestLookup.h"

#include <atomic>
#include <cctype>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/String.h"
#include "Manifest/Manifest.h"
#include "Storage/StreamingStorage.h"

namespace Corvane::Streaming {

namespace {

// The process-wide manifest that streaming control loads.
class ProcessManifestSource : public StreamingManifestSource {
 public:
  bool FindFile(const std::string& key, StreamingListing* out) override {
    const FileItem* item = StreamingManifest::FindFile(key);
    if (!item) return false;
    Fill(*item, out);
    return true;
  }
  void ListFiles(std::vector<StreamingListing>* out) override {
    for (auto& [key, item] : GetManifest().files) {
      StreamingListing listing;
      Fill(item, &listing);
      out->push_back(listing);
    }
  }

 private:
  // Leaves the digest fields untouched; StreamingManifest::FindFile derives them from the version.
  static void Fill(const FileItem& item, StreamingListing* out) {
    out->size = item.size;
    out->flags = item.flags;
    out->version = item.fileVersion;
    out->localPath = item.localPath;
  }
};

// Where the layer looks files up: the process-wide manifest unless a test
// or a caller set another source.
struct LookupState {
  ProcessManifestSource processManifest;
  std::atomic<StreamingManifestSource*> source{&processManifest};
};

LookupState& Lookup() {
  // Allocated once and never deleted, so threads still running at exit can look files up.
  static LookupState* const state = new LookupState();
  return *state;
}

bool IsHexDigest(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    // The cast matters: isxdigit is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// The key serves lookups, while localPath supplies the names that ListDirectory returns. Adding a
// path with the same key again replaces its listing.
bool MapManifestSource::Add(const char* path, int64_t size, uint32_t flags, const char* version) {
  const std::string key = MakePathKey(path);
  char absolute[kFileMaxPath];
  if (key.empty() || !File::MakeAbsolutePath(path, absolute, sizeof absolute)) return false;
  StreamingListing listing;
  listing.size = size;
  listing.flags = flags;
  listing.version = version ? version : "";
  listing.localPath = absolute;
  for (char& c : listing.localPath) {
    if (c == '/') c = '\\';
  }
  ScopedLock lock(lock_);
  files_[key] = listing;
  return true;
}

// Copies the listing under the lock, so a later Add cannot change what the caller holds.
bool MapManifestSource::FindFile(const std::string& key, StreamingListing* out) {
  ScopedLock lock(lock_);
  auto it = files_.find(key);
  if (it == files_.end()) return false;
  *out = it->second;
  return true;
}

void MapManifestSource::ListFiles(std::vector<StreamingListing>* out) {
  ScopedLock lock(lock_);
  for (auto& [key, listing] : files_) out->push_back(listing);
}

void StreamingManifest::SetSource(StreamingManifestSource* source) {
  Lookup().source.store(source ? source : &Lookup().processManifest);
}
StreamingManifestSource* StreamingManifest::GetSource() { return Lookup().source.load(); }

bool StreamingManifest::FindFile(const std::string& key, StreamingListing* out) {
  StreamingManifestSource* source = Lookup().source.load();
  if (!source || key.empty() || !source->FindFile(key, out)) return false;
  if (!out->hasDigest && IsHexDigest(out->version))
    out->hasDigest = Md5Digest::FromHex(out->digest, out->version.c_str());
  return true;
}

void StreamingManifest::ListDirectory(const char* path, std::vector<std::string>* names) {
  StreamingManifestSource* source = Lookup().source.load();
  char absolute[kFileMaxPath];
  if (!source || !path || !File::MakeAbsolutePath(path, absolute, sizeof absolute)) return;
  std::string folder = absolute;
  if (folder.size() > 258) folder.resize(258);
  for (char& c : folder) {
    if (c == '/') c = '\\';
  }
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  std::vector<StreamingListing> files;
  source->ListFiles(&files);
  for (const StreamingListing& f : files) {
    if (f.size <= 0) continue;
    const size_t cut = f.localPath.find_last_of("\\/");
    if (cut == std::string::npos) continue;
    const std::string dir = f.localPath.substr(0, cut + 1);
    if (String::EqualNoCase(dir.c_str(), folder.c_str())) names->push_back(f.localPath.substr(cut + 1));
  }
}

}  // namespace Corvane::Streaming
