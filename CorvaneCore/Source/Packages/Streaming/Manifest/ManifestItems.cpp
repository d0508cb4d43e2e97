/*
 * Turns the text of manifest attribute lines into typed item fields, using a lenient number
 * reader, a strict size reader and a time-of-day reader. Each ReadAttribute override compares the
 * name without regard to case, stores the value and returns true; an unknown name returns false
 * and leaves the item as it was. A repeated attribute overwrites a scalar field but appends to an
 * id list. Malformed values do not fail the line: they are stored as 0, -1 or INT64_MIN.
 */
#include "Manifest/ManifestItems.h"

#include <climits>

#include "Corvane/Sys/String.h"
#include "Corvane/Sys/Time.h"

namespace Corvane::Streaming::Manifests {

namespace {

bool Is(const char* name, const char* key) { return String::EqualNoCase(name, key); }

const char* Text(const char* value) { return value ? value : ""; }

}  // namespace

int64_t ParseNumber64(const char* text) {
  if (!text) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int64_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    int d = *text - '0';
    // (INT64_MAX - d) / 10 is the largest v for which v * 10 + d still fits, so testing before the
    // multiplication keeps signed overflow from happening.
    if (v > (INT64_MAX - d) / 10) {
      v = INT64_MAX;
      while (*text >= '0' && *text <= '9') ++text;
      break;
    }
    v = v * 10 + d;
  }
  // v is at most INT64_MAX, so the negation cannot overflow; the lowest result is -INT64_MAX.
  return negative ? -v : v;
}

int32_t ParseNumber32(const char* text) {
  int64_t v = ParseNumber64(text);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int32_t ParseSize(const char* text) {
  if (!text) return -1;
  while (*text == ' ' || *text == '\t') ++text;
  if (*text == '+') ++text;
  if (*text < '0' || *text > '9') return -1;
  int64_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    v = v * 10 + (*text - '0');
    // Checked after each digit, so v enters the next multiplication no larger than INT32_MAX and
    // the 64-bit product cannot overflow.
    if (v > INT32_MAX) return -1;
  }
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
  // Text left after the blanks makes the value malformed: "1000 " gives 1000, "1000abc" gives -1.
  return *text ? -1 : static_cast<int32_t>(v);
}

int64_t TimeOfDay(int32_t hour, int32_t minute) {
  Time::CalendarTime c;
  c.year = 2000;
  c.month = 1;
  c.day = 1;
  c.hour = hour;
  c.minute = minute;
  return Time::FromCalendar(c);
}

// "22:30" gives 22 and 30; without a colon the minute is 0, and null or empty text reads as
// midnight.
int64_t ParseTimeOfDay(const char* text) {
  text = Text(text);
  int32_t hour = ParseNumber32(text);
  int32_t minute = 0;
  const char* colon = text;
  while (*colon && *colon != ':') ++colon;
  if (*colon == ':') minute = ParseNumber32(colon + 1);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return INT64_MIN;
  return TimeOfDay(hour, minute);
}

ManifestItem::~ManifestItem() = default;

bool ManifestItem::ReadAttribute(const char*, const char*) { return false; }

ServerItem::ServerItem() { schedule.push_back({kMidnight, 100}); }

ServerItem::ServerItem(std::string itemId) : ManifestItem(std::move(itemId)) { schedule.push_back({kMidnight, 100}); }

// The atomic members rule out a generated copy, so a new field must be added both here and in
// operator=. Each atomic is loaded on its own; the copy is no single snapshot while other threads
// write.
ServerItem::ServerItem(const ServerItem& o)
    : ManifestItem(o),
      location(o.location),
      timeslotIds(o.timeslotIds),
      schedule(o.schedule),
      timesChosen(o.timesChosen.load()),
      canDeactivate(o.canDeactivate),
      maxRetry(o.maxRetry),
      active(o.active.load()) {}

ServerItem& ServerItem::operator=(const ServerItem& o) {
  if (this == &o) return *this;
  ManifestItem::operator=(o);
  location = o.location;
  timeslotIds = o.timeslotIds;
  schedule = o.schedule;
  timesChosen.store(o.timesChosen.load());
  canDeactivate = o.canDeactivate;
  maxRetry = o.maxRetry;
  active.store(o.active.load());
  return *this;
}

bool ServerItem::ReadAttribute(const char* name, const char* value) {
  if (Is(name, "location")) {
    location = Text(value);
  } else if (Is(name, "timeslotid")) {
    timeslotIds.emplace_back(Text(value));
  } else if (Is(name, "maxretry")) {
    maxRetry = ParseNumber32(value);
  } else if (Is(name, "candeactivate")) {
    canDeactivate = ParseNumber32(value);
  } else {
    return false;
  }
  return true;
}

bool FileItem::ReadAttribute(const char* n, const char* value) {
  if (Is(n, "name")) {
    name = Text(value);
  } else if (Is(n, "size")) {
    size = ParseNumber64(value);
  } else if (Is(n, "fileversion")) {
    fileVersion = Text(value);
  } else if (Is(n, "flags")) {
    // The 64-bit reader keeps values above INT32_MAX intact, such as 4294967295, before the cast
    // takes the low 32 bits.
    flags = static_cast<uint32_t>(ParseNumber64(value));
  } else if (Is(n, "path")) {
    path = Text(value);
  } else if (Is(n, "transportitem")) {
    transportItem = Text(value);
  } else if (Is(n, "validserver")) {
    validServers.emplace_back(Text(value));
  } else {
    return false;
  }
  return true;
}

bool ServerPathItem::ReadAttribute(const char* name, const char* value) {
  if (!Is(name, "path")) return false;
  path = Text(value);
  return true;
}

bool ParameterItem::ReadAttribute(const char* name, const char* v) {
  if (!Is(name, "value")) return false;
  value = Text(v);
  return true;
}

bool TimeslotItem::ReadAttribute(const char* name, const char* value) {
  if (Is(name, "starttime")) {
    startTime = ParseTimeOfDay(value);
  } else if (Is(name, "endtime")) {
    endTime = ParseTimeOfDay(value);
  } else if (Is(name, "usage")) {
    usage = ParseNumber32(value);
  } else {
    return false;
  }
  return true;
}

bool TransportItem::ReadAttribute(const char* name, const char* value) {
  if (Is(name, "md5size")) {
    md5Size = ParseSize(value);
  } else if (Is(name, "splitsize")) {
    splitSize = ParseSize(value);
  } else {
    return false;
  }
  return true;
}

}  // namespace Corvane::Streaming::Manifests
