#pragma once
// A TQX archive reader for tests, written from the format description alone
// (its own copy of the fixed values; zlib, bzip2 and liblzma's ".lzma"
// decoder for the library methods, its own sparse decoder). It reads what the
// library writes and checks what the writer promises beyond readability:
// canonical hash tables, an ordered listfile, the flags of empty files and
// matching attributes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport/Tqx/TqxBuilder.h"

namespace TestSupport::Tqx {

struct ReadBlock {
  uint64_t position = 0;  // absolute in the archive's bytes
  uint32_t storedSize = 0;
  uint32_t fileSize = 0;
  uint32_t flags = 0;
};

class ArchiveReader {
 public:
  // The header at offset 0, or where a user-data block at offset 0 points;
  // both tables and the extended table. False with Error() set.
  bool Load(std::string bytes);
  const std::string& Error() const { return error_; }

  // A file's content by name (locale 0): the sector table and sectors
  // deciphered, sector checksums checked, every sector decoded. Nullopt with
  // Error() set when any of it fails.
  std::optional<std::string> Read(const std::string& name) const;
  // The same for a block whose name is known (the name gives the file key).
  std::optional<std::string> ReadBlockContent(uint32_t block, const std::string& name) const;

  // Names of "(listfile)" in file order, its raw text and whether it exists.
  std::vector<std::string> ListedNames() const;

  // What the library's writer must produce, one line per deviation (empty
  // when none): a header that matches the tables and the file's end; a hash
  // table of the size the commit picks, with every empty slot all 0xFF, no
  // deleted slot and equal to a fresh insertion of every entry in block
  // order; a listfile whose names end with CR LF, ascend with ASCII letters
  // folded to lower case and name every entry once; flags of empty
  // compressed files; data inside the archive without overlaps; every file
  // readable; "(attributes)" columns matching the contents.
  std::vector<std::string> StrictCheck() const;

  uint64_t HeaderPosition() const { return headerPosition_; }
  uint32_t SectorSize() const { return sectorSize_; }
  const std::vector<HashSlot>& Hash() const { return hash_; }
  const std::vector<ReadBlock>& Blocks() const { return blocks_; }
  // Hash slot index of a name with locale and platform 0, or -1.
  int64_t FindSlot(const std::string& name) const;

 private:
  std::optional<std::string> Fail(const std::string& why) const;

  std::string bytes_;
  uint64_t headerPosition_ = 0;
  uint32_t headerSize_ = 0;
  uint32_t archiveSize_ = 0;
  uint64_t archiveEnd_ = 0;
  uint32_t sectorSize_ = 0;
  std::vector<HashSlot> hash_;
  std::string hashBytes_;  // deciphered, decompressed
  std::vector<ReadBlock> blocks_;
  mutable std::string error_;
};

// The hash table size a commit picks for a block count.
uint32_t CommitHashSize(uint64_t blocks);

}  // namespace TestSupport::Tqx
