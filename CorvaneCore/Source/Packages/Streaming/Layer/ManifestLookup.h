#pragma once
// What the streaming layer asks of the streaming manifest: is a path listed,
// with which size, flags and contents version, and which files lie in a
// folder. Streaming control binds the loaded manifest through SetSource.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Corvane/Sys/Md5.h"
#include "Corvane/Sys/Mutex.h"

namespace Corvane::Streaming {

struct StreamingListing {
  int64_t size = 0;  // 0 marks a directory
  uint32_t flags = 0;
  std::string version;
  // Content digest, when the manifest gives one (a version of 32 hexadecimal
  // digits is taken as one).
  bool hasDigest = false;
  Md5Digest digest;
  std::string localPath;  // absolute, '\' separators
};

class StreamingManifestSource {
 public:
  virtual ~StreamingManifestSource() = default;
  // By path key (absolute, '\' separators, lower case).
  virtual bool FindFile(const std::string& key, StreamingListing* out) = 0;
  virtual void ListFiles(std::vector<StreamingListing>* out) = 0;
};

// A manifest held in memory, keyed by path key.
class MapManifestSource : public StreamingManifestSource {
 public:
  // path made absolute through the file stack; false when it cannot be.
  bool Add(const char* path, int64_t size, uint32_t flags, const char* version);
  bool FindFile(const std::string& key, StreamingListing* out) override;
  void ListFiles(std::vector<StreamingListing>* out) override;

 private:
  Mutex lock_;
  std::map<std::string, StreamingListing> files_;
};

namespace StreamingManifest {

// null: the process-wide manifest (the default).
void SetSource(StreamingManifestSource* source);
StreamingManifestSource* GetSource();
bool FindFile(const std::string& key, StreamingListing* out);
// Names of the listed files (size above 0) directly in the folder.
void ListDirectory(const char* path, std::vector<std::string>* names);

}  // namespace StreamingManifest
}  // namespace Corvane::Streaming
