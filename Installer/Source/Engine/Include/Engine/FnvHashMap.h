#pragma once
// Text-keyed map of the engine's tables: names hashed with FNV-1a and
// compared byte for byte. It iterates in insertion order, so the same
// sequence of changes always gives the same order. There is no removal, only
// Clear.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Corvane/Sys/Hash.h"

template <class Value>
class FnvHashMap {
 public:
  struct Entry {
    std::string name;
    Value value;
    uint32_t hash;
    uint32_t next;  // the next entry in the same bucket
  };

  const Value* Find(std::string_view name) const {
    if (buckets_.empty()) return nullptr;
    const uint32_t hash = Hash(name);
    for (uint32_t i = buckets_[hash & (buckets_.size() - 1)]; i != kNone; i = entries_[i].next) {
      const Entry& e = entries_[i];
      if (e.hash == hash && e.name == name) return &e.value;
    }
    return nullptr;
  }

  // Inserts the name, or with overwrite replaces its value; true when the
  // name was new.
  template <class V>
  bool Insert(std::string_view name, V&& value, bool overwrite) {
    const uint32_t hash = Hash(name);
    if (!buckets_.empty()) {
      for (uint32_t i = buckets_[hash & (buckets_.size() - 1)]; i != kNone; i = entries_[i].next) {
        Entry& e = entries_[i];
        if (e.hash == hash && e.name == name) {
          if (overwrite) e.value = std::forward<V>(value);
          return false;
        }
      }
    }
    if (entries_.size() + 1 > buckets_.size()) Rehash(buckets_.empty() ? 16 : buckets_.size() * 2);
    const uint32_t slot = hash & (buckets_.size() - 1);
    entries_.push_back(Entry{std::string(name), Value(std::forward<V>(value)), hash, buckets_[slot]});
    buckets_[slot] = static_cast<uint32_t>(entries_.size() - 1);
    return true;
  }

  void Clear() {
    entries_.clear();
    buckets_.clear();
  }
  size_t Size() const { return entries_.size(); }
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static uint32_t Hash(std::string_view name) { return Corvane::Fnv1aHashN(name.size(), name.data()); }

  void Rehash(size_t bucketCount) {
    buckets_.assign(bucketCount, kNone);
    for (uint32_t i = 0; i < entries_.size(); ++i) {
      const uint32_t slot = entries_[i].hash & static_cast<uint32_t>(bucketCount - 1);
      entries_[i].next = buckets_[slot];
      buckets_[slot] = i;
    }
  }

  std::vector<Entry> entries_;
  std::vector<uint32_t> buckets_;
};
