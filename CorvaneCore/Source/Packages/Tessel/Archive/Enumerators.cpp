/*
 * Produces the names below a folder one per Next call, either from an archive's name cache or from
 * directories on disk. OpenArchiveEnumerator turns the folder into a prefix, follows sub-archives
 * up to their parent, picks the enumerator and starts it, so callers receive only started ones.
 * The cache listing derives folders from the separators inside file names, while the disk listing
 * works through queues of paths still to be returned. Once a listing ends, through exhaustion or a
 * name too long for the buffer, further Next calls return the same result.
 */
#include "Archive/Enumerators.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "Archive/ArchiveRecord.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Mutex.h"
#include "Tessel/GrFile.h"

using namespace System_Tessel;

namespace Corvane::Tessel {
namespace {

// Gives the form used for comparison only: "Units/Orc.txt" becomes "UNITS\ORC.TXT". Only ASCII
// letters change and the length stays the same, so prefixes can be cut by the unfolded length.
std::string Fold(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - ('a' - 'A'));
    else if (c == '/')
      c = '\\';
  }
  return s;
}

// size includes the terminator, so a four-letter name needs 5. Nothing is written on failure, and
// a null buffer is reported as too long.
uint32_t CopyName(const std::string& text, char* out, size_t size) {
  if (!out || text.size() >= size) return GRFILE_ENUM_NAME_TOO_LONG;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

}  // namespace

Enumerator::Enumerator(ArchiveRecord* archive, uint32_t flags, std::string pattern)
    : archive_(archive), flags_(flags), pattern_(std::move(pattern)) {
  // Keeps the record alive until the enumerator is deleted, even if the caller closes the archive
  // first.
  AddArchiveReference(archive_);
}

Enumerator::~Enumerator() { ReleaseArchive(archive_); }

// Runs before the base destructor, so the cache is released while the archive reference is still
// held. started_ prevents a release without a matching acquire.
TQXEnumerator::~TQXEnumerator() {
  if (started_) ReleaseNameCache(archive_);
}

bool TQXEnumerator::Start() {
  // Called before taking the lock below, as AcquireNameCache may need the list lock, which comes
  // before the archive's.
  complete_ = AcquireNameCache(archive_);
  started_ = true;
  ScopedLock lock(archive_->lock);
  position_ = archive_->nameCache.begin();
  std::string top = pattern_;
  // Drops the trailing separator, as folders are recorded without one: "Units\" is kept as
  // "UNITS".
  if (!top.empty()) top.pop_back();
  folders_.insert(Fold(top));
  return true;
}

bool TQXEnumerator::AtEnd() const { return position_ == archive_->nameCache.end(); }
const System_Tessel::NameCache::value_type& TQXEnumerator::Current() const { return *position_; }
void TQXEnumerator::Advance() { ++position_; }

uint32_t TQXEnumerator::Finish(uint32_t result) {
  ended_ = true;
  endResult_ = result;
  return result;
}

// Each cached name can yield several results: first its folders not yet returned, outermost first,
// then the file. Returning a folder does not advance, so the next call looks at the same name
// again.
uint32_t TQXEnumerator::Next(char* name, size_t size) {
  if (ended_) return endResult_;
  const std::string foldedPattern = Fold(pattern_);
  while (!AtEnd()) {
    const auto& item = Current();
    const std::string_view itemName = item.first;
    if (item.second.value < 0 || itemName.size() < pattern_.size() ||
        Fold(std::string(itemName.substr(0, pattern_.size()))) != foldedPattern) {
      Advance();
      continue;
    }
    std::string rel(itemName.substr(pattern_.size()));
    std::replace(rel.begin(), rel.end(), '/', '\\');
    if (flags_ & GRFILE_ENUM_FOLDERS) {
      // The highest folder of this name below the pattern not yet returned.
      std::string best;
      // Cuts from the right until a known folder or the top. For "a\b\c.txt" the first call finds
      // "a\b", then "a", and returns "a"; the second stops at "a" and returns "a\b"; the third
      // finds nothing new and goes on to the file.
      for (size_t cut = rel.rfind('\\'); cut != std::string::npos && cut > 0; cut = rel.rfind('\\', cut - 1)) {
        std::string folder = rel.substr(0, cut);
        if (folders_.count(Fold(pattern_ + folder))) break;
        best = folder;
      }
      if (!best.empty()) {
        folders_.insert(Fold(pattern_ + best));
        if (best.size() >= size) return Finish(GRFILE_ENUM_NAME_TOO_LONG);
        // Without the recursive flag only folders directly below the pattern count; a best such as
        // "a\b" means "a" was already returned.
        if (!(flags_ & GRFILE_ENUM_RECURSIVE) && best.find('\\') != std::string::npos) {
          Advance();
          continue;
        }
        CopyName(best, name, size);
        return GRFILE_ENUM_FOLDER;
      }
    }
    if (!(flags_ & (GRFILE_ENUM_FILES | GRFILE_ENUM_DELETED)) ||
        (!(flags_ & GRFILE_ENUM_RECURSIVE) && rel.find('\\') != std::string::npos)) {
      Advance();
      continue;
    }
    uint32_t result = GRFILE_ENUM_FILE;
    TesselFileEntry entry;
    const int64_t block = ArchiveFindBlock(archive_, item.first.c_str());
    if (block >= 0 && GetFileEntry(static_cast<uint32_t>(block), archive_, &entry) &&
        (entry.blockFlags & kBlockDeleted)) {
      if (!(flags_ & GRFILE_ENUM_DELETED)) {
        Advance();
        continue;
      }
      result = GRFILE_ENUM_DELETED_FILE;
    }
    if (CopyName(rel, name, size) != 0) return Finish(GRFILE_ENUM_NAME_TOO_LONG);
    Advance();
    return result;
  }
  // Tells the caller whether names may be missing because some hash slots had none.
  return Finish(complete_ ? GRFILE_ENUM_END : GRFILE_ENUM_END_INCOMPLETE);
}

// Sorts pointers to the cached names by block and leaves the rest to the inherited Next, which
// reads through AtEnd, Current and Advance. The stable sort keeps cache order among names of the
// same block.
bool TQXEnumeratorBlockOrder::Start() {
  TQXEnumerator::Start();
  ScopedLock lock(archive_->lock);
  for (const auto& item : archive_->nameCache) ordered_.push_back(&item);
  std::stable_sort(ordered_.begin(), ordered_.end(),
                   [](const auto* a, const auto* b) { return a->second.value < b->second.value; });
  index_ = 0;
  return true;
}

namespace {
// State handed to the directory callback. folder must end in a separator, or be empty, because
// entry names are appended directly.
struct DiskWalk {
  OnDiskEnumerator* self;
  std::string folder;
  std::deque<std::string>* files;
  std::deque<std::string>* folders;
  bool addedFolder = false;
};
bool OnDiskEntry(const DirectoryEntry* entry) {
  auto* walk = static_cast<DiskWalk*>(entry->context);
  std::string path = walk->folder + entry->name;
  if (entry->isDirectory) {
    walk->folders->push_back(path);
    walk->addedFolder = true;
  } else {
    walk->files->push_back(path);
  }
  return true;
}
}  // namespace

void OnDiskEnumerator::ReadFolder(const std::string& folder) {
  std::string withSeparator = folder;
  if (!withSeparator.empty() && withSeparator.back() != '\\' && withSeparator.back() != '/') withSeparator += '\\';
  DiskWalk walk{this, withSeparator, &files_, &folders_};
  File::EnumerateDirectory(withSeparator.c_str(), &walk, OnDiskEntry, false);
  // Sorting the whole queue puts the subfolders of "a", such as "a\x", ahead of a waiting "b", so
  // the walk goes down before it goes on.
  if (walk.addedFolder) std::sort(folders_.begin(), folders_.end());
}

bool OnDiskEnumerator::Start() {
  if (!File::IsDirectory(pattern_.c_str())) return false;
  DiskWalk walk{this, pattern_, &files_, &folders_};
  File::EnumerateDirectory(pattern_.c_str(), &walk, OnDiskEntry, false);
  return true;
}

// Queued files are drained before the next folder is taken. Queued paths start with pattern_,
// which is cut off to give the relative name.
uint32_t OnDiskEnumerator::Next(char* name, size_t size) {
  if (ended_) return endResult_;
  for (;;) {
    while (!files_.empty()) {
      std::string rel = files_.front().substr(pattern_.size());
      std::replace(rel.begin(), rel.end(), '/', '\\');
      files_.pop_front();
      if (flags_ & GRFILE_ENUM_FILES) {
        if (CopyName(rel, name, size) != 0) {
          files_.clear();
          folders_.clear();
          ended_ = true;
          endResult_ = GRFILE_ENUM_NAME_TOO_LONG;
          return endResult_;
        }
        return GRFILE_ENUM_FILE;
      }
    }
    if (folders_.empty()) break;
    std::string folder = folders_.front();
    folders_.pop_front();
    // Queues the folder's contents before the folder itself is returned, so its files follow it in
    // later calls.
    if (flags_ & GRFILE_ENUM_RECURSIVE) ReadFolder(folder);
    if (flags_ & GRFILE_ENUM_FOLDERS) {
      std::string rel = folder.substr(pattern_.size());
      std::replace(rel.begin(), rel.end(), '/', '\\');
      if (CopyName(rel, name, size) != 0) {
        files_.clear();
        folders_.clear();
        ended_ = true;
        endResult_ = GRFILE_ENUM_NAME_TOO_LONG;
        return endResult_;
      }
      return GRFILE_ENUM_FOLDER;
    }
  }
  ended_ = true;
  endResult_ = GRFILE_ENUM_END;
  return endResult_;
}

}  // namespace Corvane::Tessel

namespace System_Tessel {

using namespace Corvane::Tessel;

// On false *out is null. For a sub-archive the joined name is passed to the parent, which adds its
// own prefix, and so on up to an archive without a parent.
bool OpenArchiveEnumerator(uint32_t archive, const char* folder, uint32_t flags, Enumerator** out) {
  if (out) *out = nullptr;
  ArchiveRecordRef ref(archive);
  if (!ref || !out) return false;
  std::string joined = ref->prefix;
  std::string f = folder ? folder : "";
  std::replace(f.begin(), f.end(), '/', '\\');
  // In a folder archive this name becomes part of a disk path, so it must stay a relative name
  // inside that folder.
  if (ref->isFolder && !f.empty() && !IsContainedRelativeName(f.c_str())) {
    SetArchiveError(GRFILE_ERROR_INVALID_PARAMETER, "GrFileOpenArchiveEnumerator- GRFILE_ERROR_INVALID_PARAMETER");
    return false;
  }
  // Avoids a doubled separator: "Data\" and "\Units" join to "Data\Units".
  if (!joined.empty() && !f.empty() && f.front() == '\\') f.erase(0, 1);
  joined += f;
  if (joined.size() > 1024) joined.resize(1024);
  if (ref->parent != 0) return OpenArchiveEnumerator(ref->parent, joined.c_str(), flags, out);
  if (!(flags & (GRFILE_ENUM_FILES | GRFILE_ENUM_FOLDERS))) {
    SetArchiveError(GRFILE_ERROR_INVALID_PARAMETER, "GrFileOpenArchiveEnumerator- GRFILE_ERROR_INVALID_PARAMETER");
    return false;
  }
  // Leaves room for the separator, so the pattern is at most 1024 characters.
  if (joined.size() > 1023) joined.resize(1023);
  // The separator makes the prefix match whole folder names: "Units\" does not match
  // "UnitsOld\a.txt". An empty pattern stays empty and matches the whole archive.
  if (!joined.empty() && joined.back() != '\\') joined += '\\';
  Enumerator* e = nullptr;
  if (ref->isFolder)
    e = new OnDiskEnumerator(ref.get(), flags, joined);
  else if (flags & GRFILE_ENUM_BLOCK_ORDER)
    e = new TQXEnumeratorBlockOrder(ref.get(), flags, joined);
  else
    e = new TQXEnumerator(ref.get(), flags, joined);
  if (!e->Start()) {
    // The destructor gives back the archive reference and, if acquired, the name cache.
    delete e;
    return false;
  }
  *out = e;
  return true;
}

}  // namespace System_Tessel
