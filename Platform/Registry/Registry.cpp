/*
 * Implements the registry calls on top of one text file per hive. A call splits its path, then
 * goes through Read() or Modify(), which hand a callback to HiveCache::With(); that reads the file
 * each time, reuses or rebuilds the parsed tree, runs the callback and saves the result if the
 * callback reports a change. Modify() holds the hive's file lock around the whole cycle, while the
 * cache's mutex guards the shared trees within the process. The UTF-16 helpers at the end stand
 * apart and only convert strings.
 */
#include "Platform/Registry/Registry.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "Corvane/Sys/Mutex.h"
#include "HiveData.h"
#include "Platform/Config.h"
#include "Platform/StateFiles/StateFiles.h"

namespace Platform::Registry {
namespace {

// The parsed form of the hive files read last. A file's text decides: the
// same text parses to the same hive, so a cached tree is used only while the
// file holds exactly the text it was parsed from.
class HiveCache {
 public:
  static HiveCache& Instance() {
    static HiveCache* instance = new HiveCache();  // used during static teardown too
    return *instance;
  }

  // Calls f with the hive parsed from the file's current text, under the
  // cache's lock. f answers 0 or an error number; f sets changed when it
  // changed the hive, which is then saved (the caller holds the file lock).
  template <typename F>
  uint32_t With(Hive hive, const std::string& file, bool save, F&& f) {
    std::string text;
    bool missing = false;
    switch (StateFiles::ReadWhole(file, &text, kMaxHiveFileSize)) {
      case StateFiles::ReadResult::Missing:
        // A hive that has no file yet is treated as empty, not as an error; the first change
        // creates the file.
        missing = true;
        break;
      case StateFiles::ReadResult::Failed:
        return kErrorCantRead;
      case StateFiles::ReadResult::TooLarge:
        // Returning here means an oversized file is never parsed and never replaced by a save.
        return kErrorCorrupt;
      case StateFiles::ReadResult::Ok:
        break;
    }
    Corvane::ScopedLock lock(mutex_);
    Entry& entry = EntryFor(file);
    // The missing flag matters besides the text: a missing file and an empty one both give "", but
    // the first is an empty hive and the second fails to parse.
    if (!entry.valid || entry.missing != missing || entry.text != text) {
      // Cleared before parsing, so that a failed Parse() leaves an entry the next call will not
      // trust.
      entry.valid = false;
      entry.data = HiveData();
      if (!missing && !entry.data.Parse(text, hive)) return kErrorCorrupt;
      entry.text = std::move(text);
      entry.missing = missing;
      entry.valid = true;
    }
    bool changed = false;
    const uint32_t e = f(entry.data, changed);
    // Without a change nothing is written, so opening an existing key through CreateKey() leaves
    // the file alone.
    if (!changed) return e;
    std::string saved = entry.data.Serialize(hive);
    // The callback has already altered the cached tree. If that change does not reach the file,
    // the entry must be dropped, or later calls would see data that was never saved.
    if (e != kSuccess || !save || !StateFiles::ReplaceWhole(file, saved)) {
      entry.valid = false;  // the tree no longer matches the file
      return e != kSuccess ? e : kErrorCantWrite;
    }
    // Remembering the text just written lets the next call match it and skip parsing.
    entry.text = std::move(saved);
    entry.missing = false;
    return kSuccess;
  }

 private:
  struct Entry {
    std::string file;
    std::string text;
    bool missing = false;
    bool valid = false;
    HiveData data;
  };
  // Bounds the memory held by parsed hives. Entries are keyed by file path, so a changed
  // machine-state root takes new entries.
  static constexpr size_t kEntries = 6;

  // Returns the entry for the file and moves it to the front; a new entry starts out invalid,
  // which makes With() parse. Call it with mutex_ held.
  Entry& EntryFor(const std::string& file) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i]->file == file) {
        // Moves entry i to the front and shifts the ones before it back by one: with A, B, C and i
        // = 2 the order becomes C, A, B.
        std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                    entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return *entries_.front();
      }
    }
    // The last entry is the one unused for longest. Losing it costs only a new parse, since saved
    // changes are already in the file.
    if (entries_.size() == kEntries) entries_.pop_back();
    auto entry = std::make_unique<Entry>();
    entry->file = file;
    entries_.insert(entries_.begin(), std::move(entry));
    return *entries_.front();
  }

  // Held while the callback runs too, because the callback works directly on the cached tree.
  Corvane::Mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;  // most recent first
};

// One read of the hive as it is now.
template <typename F>
uint32_t Read(Hive hive, std::string_view path, F&& f) {
  std::vector<std::string_view> names;
  // A malformed path is refused before any file is touched.
  if (const uint32_t e = SplitKeyPath(path, &names)) return e;
  return HiveCache::Instance().With(hive, HiveFilePath(hive), false, [&](HiveData& data, bool&) {
    // The callback gets a const key and no way to report a change, so a read never leads to a
    // save.
    const KeyNode* key = data.Find(names);
    if (!key) return kErrorFileNotFound;
    return f(*key);
  });
}

// One read-change-save cycle under the hive's lock. f answers 0 and sets
// changed when the hive must be saved.
template <typename F>
uint32_t Modify(Hive hive, std::string_view path, F&& f) {
  std::vector<std::string_view> names;
  if (const uint32_t e = SplitKeyPath(path, &names)) return e;
  const std::string file = HiveFilePath(hive);
  // The folder must exist before the lock is taken on a file inside it. The path always contains
  // "/registry/", so the search for '/' succeeds.
  if (!StateFiles::EnsureFolder(file.substr(0, file.find_last_of('/')))) return kErrorCantWrite;
  // Must be taken before With() reads the file and held until it has saved; otherwise another
  // process could save in between and have its change overwritten.
  StateFiles::ExclusiveLock lock(file);
  if (!lock.Held()) return kErrorCantWrite;
  return HiveCache::Instance().With(hive, file, true,
                                    [&](HiveData& data, bool& changed) { return f(data, names, changed); });
}

// Encodes one code point in one to four bytes: 0x20AC falls in the three-byte range and gives E2
// 82 AC. Surrogates are not checked here; Utf8FromUtf16Bytes() replaces them first.
void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Writes the low byte first whatever the host's byte order; `unit` must fit in 16 bits.
void AppendUnit(uint32_t unit, std::string& out) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

// These strings are both the file names and the names in the file headers, so changing one cuts
// off the hives already stored.
std::string_view HiveName(Hive hive) {
  switch (hive) {
    case Hive::CurrentUser:
      return "HKEY_CURRENT_USER";
    case Hive::LocalMachine:
      return "HKEY_LOCAL_MACHINE";
    case Hive::ClassesRoot:
      return "HKEY_CLASSES_ROOT";
  }
  return "";
}

std::string HiveFilePath(Hive hive) {
  return Config::MachineStateRoot() + "/registry/" + std::string(HiveName(hive)) + ".reg";
}

uint32_t CreateKey(Hive hive, std::string_view path, std::string_view security, bool* created) {
  if (created) *created = false;
  bool made = false;
  const uint32_t e = Modify(hive, path, [&](HiveData& data, const std::vector<std::string_view>& names, bool& changed) {
    KeyNode* key = &data.Root();
    // Walks down from the root and adds what is missing. Once one name is new, every name below it
    // is new as well, so `made` ends up describing the last key. For "A\B" with only A present, A
    // is found and B is created. An empty path skips the loop and reports nothing created.
    for (const auto& name : names) {
      KeyNode* next = key->FindSubkey(name);
      if (!next) {
        next = key->AddSubkey(name);
        next->security = std::string(security);
        changed = true;
        made = true;
      } else {
        made = false;
      }
      key = next;
    }
    return kSuccess;
  });
  // Reported only after the save succeeded, so a failed write leaves *created false.
  if (e == kSuccess && created) *created = made;
  return e;
}

uint32_t OpenKey(Hive hive, std::string_view path) {
  return Read(hive, path, [](const KeyNode&) { return kSuccess; });
}

uint32_t SetValue(Hive hive, std::string_view path, std::string_view name, uint32_t type, const void* data,
                  uint32_t size) {
  // Limits are checked before the lock is taken. They match those in HiveData::Parse(); a value
  // beyond them would make the saved file unreadable.
  if (name.size() > kMaxValueName || size > kMaxValueSize || (size > 0 && !data)) return kErrorInvalidParameter;
  return Modify(hive, path, [&](HiveData& hiveData, const std::vector<std::string_view>& names, bool& changed) {
    KeyNode* key = hiveData.Find(names);
    if (!key) return kErrorFileNotFound;
    std::string bytes(static_cast<const char*>(data), size);
    if (ValueEntry* v = key->FindValue(name)) {  // keeps the name's creation case
      v->type = type;
      v->data = std::move(bytes);
    } else {
      // Appending keeps creation order; replacing a value above leaves it in its old position.
      key->values.push_back(ValueEntry{std::string(name), type, std::move(bytes)});
    }
    changed = true;
    return kSuccess;
  });
}

uint32_t QueryValue(Hive hive, std::string_view path, std::string_view name, uint32_t* type, void* data,
                    uint32_t capacity, uint32_t* size) {
  return Read(hive, path, [&](const KeyNode& key) {
    const ValueEntry* v = key.FindValue(name);
    if (!v) return kErrorFileNotFound;
    if (type) *type = v->type;
    // Type and size are set before the buffer is checked, so a caller that gets kErrorMoreData
    // knows how much room to provide.
    if (size) *size = static_cast<uint32_t>(v->data.size());
    if (!data) return kSuccess;
    if (v->data.size() > capacity) return kErrorMoreData;
    if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
    return kSuccess;
  });
}

uint32_t DeleteValue(Hive hive, std::string_view path, std::string_view name) {
  return Modify(hive, path, [&](HiveData& data, const std::vector<std::string_view>& names, bool& changed) {
    KeyNode* key = data.Find(names);
    if (!key) return kErrorFileNotFound;
    // Returning before `changed` is set avoids a pointless save. A missing key and a missing value
    // give the same error.
    if (!key->RemoveValue(name)) return kErrorFileNotFound;
    changed = true;
    return kSuccess;
  });
}

uint32_t DeleteKey(Hive hive, std::string_view path) {
  return Modify(hive, path, [&](HiveData& data, const std::vector<std::string_view>& names, bool& changed) {
    // Must come first: the root has no parent, and the parent list below needs at least one name.
    if (names.empty()) return kErrorAccessDenied;
    KeyNode* key = data.Find(names);
    if (!key) return kErrorFileNotFound;
    if (!key->subkeys.empty()) return kErrorAccessDenied;
    std::vector<std::string_view> parentNames(names.begin(), names.end() - 1);
    // Only the parent can drop the key, since it owns it. The lookup cannot fail here, because the
    // key itself was just found through this parent.
    data.Find(parentNames)->RemoveSubkey(names.back());
    changed = true;
    return kSuccess;
  });
}

// On any error `info` is left as it was.
uint32_t QueryKeyInfo(Hive hive, std::string_view path, KeyInfo* info) {
  return Read(hive, path, [&](const KeyNode& key) {
    info->subkeys = static_cast<uint32_t>(key.subkeys.size());
    info->values = static_cast<uint32_t>(key.values.size());
    return kSuccess;
  });
}

uint32_t EnumerateSubkeys(Hive hive, std::string_view path, std::vector<std::string>* names) {
  // Cleared before the read, so a failed call leaves an empty list rather than old names.
  names->clear();
  return Read(hive, path, [&](const KeyNode& key) {
    for (const auto& sub : key.subkeys) names->push_back(sub->name);
    return kSuccess;
  });
}

uint32_t EnumerateValues(Hive hive, std::string_view path, std::vector<std::string>* names) {
  names->clear();
  return Read(hive, path, [&](const KeyNode& key) {
    for (const auto& v : key.values) names->push_back(v.name);
    return kSuccess;
  });
}

// Does its own walk instead of using Read(), because it needs the stored name of each key on the
// way and a KeyNode has no link to its parent. For the root the result is empty, and on an error
// *storedPath is untouched.
uint32_t GetKeyPath(Hive hive, std::string_view path, std::string* storedPath) {
  std::vector<std::string_view> names;
  if (const uint32_t e = SplitKeyPath(path, &names)) return e;
  return HiveCache::Instance().With(hive, HiveFilePath(hive), false, [&](HiveData& data, bool&) {
    std::string out;
    const KeyNode* key = &data.Root();
    for (const auto& name : names) {
      key = key->FindSubkey(name);
      if (!key) return kErrorFileNotFound;
      if (!out.empty()) out += '\\';
      out += key->name;
    }
    *storedPath = std::move(out);
    return kSuccess;
  });
}

uint32_t GetKeySecurity(Hive hive, std::string_view path, std::string* security) {
  return Read(hive, path, [&](const KeyNode& key) {
    *security = key.security;
    return kSuccess;
  });
}

// The error number is dropped: a missing value, a missing key, a malformed path and an unreadable
// or corrupt hive all give nullopt. Use QueryValue() where the difference matters.
std::optional<Value> ReadValue(Hive hive, std::string_view path, std::string_view name) {
  std::optional<Value> result;
  Read(hive, path, [&](const KeyNode& key) {
    if (const ValueEntry* v = key.FindValue(name)) result = Value{v->type, v->data};
    return kSuccess;
  });
  return result;
}

// Decodes strictly and never fails: each malformed byte becomes U+FFFD. For example C3 A9 decodes
// to U+00E9 and is stored as the bytes E9 00.
std::string Utf16Bytes(std::string_view utf8) {
  // Smallest code point allowed for each number of continuation bytes. It rejects overlong forms:
  // C0 80 decodes to 0, below 0x80, so both bytes turn into U+FFFD.
  static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    const size_t more = lead < 0x80             ? 0
                        : (lead & 0xE0) == 0xC0 ? 1
                        : (lead & 0xF0) == 0xE0 ? 2
                        : (lead & 0xF8) == 0xF0 ? 3
                                                : 4;
    uint32_t cp = 0xFFFD;  // malformed input, one byte at a time
    size_t used = 1;
    if (more == 0) {
      cp = lead;
    } else if (more <= 3) {
      // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two or
      // three continuation bytes.
      uint32_t v = lead & (0x3Fu >> more);
      size_t k = 1;
      for (; k <= more && i + k < utf8.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(utf8[i + k]);
        if ((c & 0xC0) != 0x80) break;
        v = (v << 6) | (c & 0x3Fu);
      }
      // k passes `more` only if every continuation byte was present and well formed, so a sequence
      // cut off by the end of the text fails here. Encoded surrogates and values above 0x10FFFF
      // are refused too.
      if (k > more && v >= kMinimum[more] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        used = more + 1;
      }
    }
    i += used;
    if (cp >= 0x10000) {
      // Code points beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600 after the
      // subtraction, giving D83D and DE00.
      AppendUnit(0xD800 + ((cp - 0x10000) >> 10), out);
      AppendUnit(0xDC00 + ((cp - 0x10000) & 0x3FF), out);
    } else {
      AppendUnit(cp, out);
    }
  }
  return out;
}

// Reverses Utf16Bytes() for well-formed text. Zero units are kept, so a terminator stored in the
// value shows up as a NUL in the result.
std::string Utf8FromUtf16Bytes(std::string_view bytes) {
  std::string out;
  // Rounds down, so an odd last byte is ignored.
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * k])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * k + 1])) << 8;
  };
  for (size_t k = 0; k < units; ++k) {
    uint32_t u = unit(k);
    // A high surrogate counts only with a low one right after it: D83D and DE00 join to U+1F600,
    // and the extra ++k skips the second unit. A surrogate without its partner becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00);
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    AppendUtf8(u, out);
  }
  return out;
}

}  // namespace Platform::Registry
