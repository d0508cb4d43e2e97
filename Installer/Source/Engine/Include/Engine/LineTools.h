#pragma once
// Text tools shared by the data-file, script and list-file code: a buffered
// writer with "\r\n" line ends, a token and line reader over memory, and a
// keyword-to-number table.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "Engine/FnvHashMap.h"
#include "Engine/InstallerFile.h"

// Writes through a 4096-byte buffer: small writes reach the file layer in
// one write once 4096 bytes are buffered (or at Flush/Close); a longer text
// is appended whole and flushed at once. Create new files with
// InstallerFile::Create.
class LineWriter : public InstallerFile {
 public:
  static constexpr size_t kBufferSize = 4096;

  LineWriter();
  ~LineWriter() override;

  // Opens an existing file and moves to its end.
  InstallerStatus OpenForAppend(std::string_view path);
  InstallerStatus Write(std::string_view text);
  InstallerStatus WriteLine(std::string_view text);
  // Writes the buffer when a file is open (the buffer is emptied even when
  // the write fails); without a file the bytes stay buffered.
  InstallerStatus Flush();
  // Flushes, then closes; the worse of the two. Bytes still buffered with no
  // file to take them are an ERROR (they are dropped).
  void Close(InstallerStatus& status) override;
  using InstallerFile::Close;

  size_t Buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

// Reads a text held in memory token by token and line by line.
class LineReader {
 public:
  LineReader() = default;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads the caller's bytes, which must outlive the reader's use.
  InstallerStatus Attach(const void* data, size_t length);
  // Reads its own copy.
  InstallerStatus AttachCopy(std::string_view text);

  bool AtEnd() const { return position_ >= length_; }
  size_t Position() const { return position_; }
  // Over NUL, blank and tab.
  void SkipBlanks();
  // Up to NUL or white space (blank, tab, LF, VT, FF, CR), then the blanks
  // after it. May be empty.
  std::string ReadToken();
  // Up to CR or LF; CR LF counts as one line end. Trailing blanks stay.
  std::string ReadLine();

 private:
  const char* data_ = nullptr;
  size_t length_ = 0;
  size_t position_ = 0;
  std::string owned_;
};

// Keyword to number, hashed with FNV-1a and compared byte for byte (so case
// matters). A keyword added twice keeps its first value.
class KeywordTable {
 public:
  KeywordTable() = default;
  KeywordTable(std::initializer_list<std::pair<const char*, uint32_t>> pairs) { AddKeywords(pairs); }

  void AddKeywords(std::initializer_list<std::pair<const char*, uint32_t>> pairs);
  void Add(std::string_view name, uint32_t value);
  bool Lookup(std::string_view name, uint32_t& value) const;
  size_t Size() const { return map_.Size(); }

 private:
  FnvHashMap<uint32_t> map_;
};
