#pragma once
// The items of a streaming manifest: files, servers, server paths, time
// slots, transports and parameters. Each item reads its own attribute lines;
// items are plain copyable values held by the manifest's maps.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Corvane::Streaming::Manifests {

// Parses decimal text the way every manifest number is read: leading blanks
// and a sign allowed, digits up to the first other character, 0 when there is
// no digit. Saturates instead of overflowing.
int64_t ParseNumber64(const char* text);
int32_t ParseNumber32(const char* text);
// A time of day "h:m" as core time on 2000-01-01; out-of-range hours or
// minutes give INT64_MIN.
int64_t ParseTimeOfDay(const char* text);
// Core time of hour:minute on 2000-01-01.
int64_t TimeOfDay(int32_t hour, int32_t minute);
// Core time of 2000-01-01 00:00 and the length of a day.
constexpr int64_t kMidnight = 0;
constexpr int64_t kDayLength = 24LL * 3600 * 1000000000LL;

class ManifestItem {
 public:
  ManifestItem() = default;
  explicit ManifestItem(std::string itemId) : id(std::move(itemId)) {}
  ManifestItem(const ManifestItem&) = default;
  ManifestItem& operator=(const ManifestItem&) = default;
  virtual bool ReadAttribute(const char* name, const char* value);
  virtual ~ManifestItem();

  std::string id;
};

struct ScheduleEntry {
  int64_t start;  // core time of day on 2000-01-01
  int32_t usage;
  bool operator==(const ScheduleEntry& o) const { return start == o.start && usage == o.usage; }
};

class ServerItem : public ManifestItem {
 public:
  ServerItem();
  explicit ServerItem(std::string itemId);
  ServerItem(const ServerItem& o);
  ServerItem& operator=(const ServerItem& o);
  bool ReadAttribute(const char* name, const char* value) override;

  std::string location;
  std::vector<std::string> timeslotIds;
  std::vector<ScheduleEntry> schedule;  // ordered by start
  // Written by the download threads while others read them.
  std::atomic<int32_t> timesChosen{0};
  int32_t canDeactivate = 0;
  int32_t maxRetry = 5;
  std::atomic<bool> active{true};
};

class TransportItem;

class FileItem : public ManifestItem {
 public:
  FileItem() = default;
  explicit FileItem(std::string itemId) : ManifestItem(std::move(itemId)) {}
  bool ReadAttribute(const char* name, const char* value) override;

  std::string name;
  std::string path;
  std::string localPath;
  std::string transportItem;
  int64_t size = 0;                          // 0: a directory
  const TransportItem* transport = nullptr;  // set by resolve
  uint32_t flags = 0;
  std::string fileVersion;
  std::vector<std::string> validServers;
};

class ServerPathItem : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  bool ReadAttribute(const char* name, const char* value) override;

  std::string path;
};

class ParameterItem : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  bool ReadAttribute(const char* name, const char* value) override;

  std::string value;
};

class TimeslotItem : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  bool ReadAttribute(const char* name, const char* value) override;

  int64_t startTime = 0;
  int64_t endTime = 0;
  int32_t usage = 0;
};

class TransportItem : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  bool ReadAttribute(const char* name, const char* value) override;

  // -1 marks a value that is not a plain decimal number; resolve refuses it.
  int32_t md5Size = 0;
  int32_t splitSize = 0;
};

// Reads a transport size strictly: blanks around it, an optional '+', digits
// only, at most 2^31-1; anything else gives -1.
int32_t ParseSize(const char* text);

}  // namespace Corvane::Streaming::Manifests
