/*
 * Defines a common pull interface, Start once and then Next until it reports an end, with
 * implementations over cached archive names and over directories. The cache walk is split into
 * small virtual steps, so the block-order variant changes only the sequence and inherits the
 * filtering.
 */
#pragma once
// Listings of the files and folders below a folder of an archive (through its
// name cache) or of a folder archive (on disk).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory_resource>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Archive/ArchiveRecord.h"

namespace Corvane::Tessel {

// Start must succeed before Next is called. Next writes a name relative to the pattern and returns
// a GRFILE_ENUM code for its kind or for the end.
class Enumerator {
 public:
  Enumerator(System_Tessel::ArchiveRecord* archive, uint32_t flags, std::string pattern);
  virtual ~Enumerator();
  virtual bool Start() = 0;
  virtual uint32_t Next(char* name, size_t size) = 0;

 protected:
  System_Tessel::ArchiveRecord* archive_;  // one reference
  uint32_t flags_;
  // Folder prefix, either empty or ending in a backslash as OpenArchiveEnumerator builds it.
  std::string pattern_;
  // Once set, Next returns endResult_ without looking further.
  bool ended_ = false;
  uint32_t endResult_ = 0;
};

class TQXEnumerator : public Enumerator {
 public:
  using Enumerator::Enumerator;
  ~TQXEnumerator() override;
  bool Start() override;
  uint32_t Next(char* name, size_t size) override;

 protected:
  virtual bool AtEnd() const;
  // Valid only while AtEnd is false.
  virtual const System_Tessel::NameCache::value_type& Current() const;
  virtual void Advance();
  uint32_t Finish(uint32_t result);

  bool complete_ = false;
  // Set once the name cache is acquired, so the destructor knows to release it.
  bool started_ = false;
  System_Tessel::NameCache::const_iterator position_;
  std::set<std::string> folders_;  // folded forms of the folders already returned
};

class TQXEnumeratorBlockOrder : public TQXEnumerator {
 public:
  using TQXEnumerator::TQXEnumerator;
  bool Start() override;

 protected:
  bool AtEnd() const override { return index_ >= ordered_.size(); }
  const System_Tessel::NameCache::value_type& Current() const override { return *ordered_[index_]; }
  void Advance() override { ++index_; }

 private:
  // Points into the archive's name cache and owns nothing, so it relies on the cache staying in
  // place while this enumerator is a user.
  std::vector<const System_Tessel::NameCache::value_type*> ordered_;
  size_t index_ = 0;
};

class OnDiskEnumerator : public Enumerator {
 public:
  using Enumerator::Enumerator;
  bool Start() override;
  uint32_t Next(char* name, size_t size) override;
  void ReadFolder(const std::string& folder);

 private:
  // Full paths found but not yet returned.
  std::deque<std::string> files_;
  // Folders waiting to be returned and, in a recursive listing, read.
  std::deque<std::string> folders_;
};

}  // namespace Corvane::Tessel

namespace System_Tessel {
// The call behind GrFileOpenArchiveEnumerator.
bool OpenArchiveEnumerator(uint32_t archive, const char* folder, uint32_t flags, Corvane::Tessel::Enumerator** out);
}  // namespace System_Tessel
