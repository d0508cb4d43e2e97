/*
 * Buffers text on its way to a file, splits text in memory into tokens and lines, and maps
 * keywords to numbers. LineWriter collects text and passes it on when the buffer is full or on
 * Close, so an error can show up well after the write that caused it. LineReader moves one
 * position through its text, shared by ReadToken and ReadLine, so the two can be mixed.
 */
#include "Engine/LineTools.h"

#include <algorithm>

#include "Engine/LocalizedText.h"
#include "Tessel/IO/IOUnit.h"

namespace {

constexpr uint32_t kOriginEnd = 2;

bool IsBlank(char c) { return c == 0 || c == ' ' || c == '\t'; }
// Line ends stop a token but are not blanks, so SkipBlanks does not cross into the next line.
bool EndsToken(char c) { return c == 0 || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// --- LineWriter --------------------------------------------------------------

LineWriter::LineWriter() { buffer_.reserve(kBufferSize); }

LineWriter::~LineWriter() {
  // A failed last flush is lost here; callers who need to know must call Close themselves.
  InstallerStatus ignored;
  LineWriter::Close(ignored);
}

InstallerStatus LineWriter::OpenForAppend(std::string_view path) {
  InstallerStatus status = Open(path);
  if (status.GetSeverity() < InstallerStatus::kError) {
    int32_t high = 0;
    GrFileSetFilePointer(GetHandle(), 0, &high, kOriginEnd);
  }
  return status;
}

InstallerStatus LineWriter::Write(std::string_view text) {
  buffer_.append(text);
  if (buffer_.size() >= kBufferSize) return Flush();
  return InstallerStatus::Success();
}

InstallerStatus LineWriter::WriteLine(std::string_view text) {
  buffer_.append(text);
  buffer_.append("\r\n");
  if (buffer_.size() >= kBufferSize) return Flush();
  return InstallerStatus::Success();
}

InstallerStatus LineWriter::Flush() {
  // Without an open file the text stays in the buffer and Close reports it.
  if (!IsOpen() || buffer_.empty()) return InstallerStatus::Success();
  InstallerStatus status;
  // Buffers beyond 4 GiB go in pieces the 32-bit write takes.
  for (size_t done = 0; done < buffer_.size() && !status.IsError();) {
    // At most 1 GiB at a time: 2.5 GiB goes out as 1, 1 and 0.5.
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(buffer_.size() - done, 0x40000000u));
    status = Overwrite(piece, buffer_.data() + done);
    done += piece;
  }
  // Emptied after a failure too, so Close does not write the same text again.
  buffer_.clear();
  return status;
}

void LineWriter::Close(InstallerStatus& status) {
  if (!IsOpen()) {
    if (!buffer_.empty()) {
      buffer_.clear();
      status.Merge(LocalizedError("{CouldntOpenFile} {ContactTechSupport} (LineWriter::Close)"));
    }
    return;
  }
  InstallerStatus result = Flush();
  InstallerFile::Close(result);
  status.Merge(result);
}

// --- LineReader --------------------------------------------------------------

InstallerStatus LineReader::Attach(const void* data, size_t length) {
  // The text is borrowed, so the caller must keep it alive while reading; AttachCopy keeps its
  // own.
  owned_.clear();
  data_ = static_cast<const char*>(data);
  length_ = data ? length : 0;
  position_ = 0;
  return InstallerStatus::Success();
}

InstallerStatus LineReader::AttachCopy(std::string_view text) {
  owned_.assign(text);
  data_ = owned_.data();
  length_ = owned_.size();
  position_ = 0;
  return InstallerStatus::Success();
}

void LineReader::SkipBlanks() {
  while (position_ < length_ && IsBlank(data_[position_])) ++position_;
}

// For "key  value\r\n" two calls give "key" and "value". A third gives an empty string and stays
// at the "\r" until ReadLine takes the line end.
std::string LineReader::ReadToken() {
  if (AtEnd()) return std::string();
  const size_t start = position_;
  while (position_ < length_ && !EndsToken(data_[position_])) ++position_;
  std::string token(data_ + start, position_ - start);
  SkipBlanks();
  return token;
}

std::string LineReader::ReadLine() {
  if (AtEnd()) return std::string();
  const size_t start = position_;
  while (position_ < length_ && data_[position_] != '\r' && data_[position_] != '\n') ++position_;
  std::string line(data_ + start, position_ - start);
  if (position_ < length_) {
    // "\r\n" is one line end; a lone "\r" or "\n" counts as well.
    if (data_[position_] == '\r' && position_ + 1 < length_ && data_[position_ + 1] == '\n')
      position_ += 2;
    else
      ++position_;
  }
  return line;
}

// --- KeywordTable ------------------------------------------------------------

void KeywordTable::AddKeywords(std::initializer_list<std::pair<const char*, uint32_t>> pairs) {
  for (const auto& [name, value] : pairs) {
    // A null name ends the list, and pairs after it are ignored.
    if (!name) break;
    Add(name, value);
  }
}

void KeywordTable::Add(std::string_view name, uint32_t value) { map_.Insert(name, value, false); }

bool KeywordTable::Lookup(std::string_view name, uint32_t& value) const {
  const uint32_t* found = map_.Find(name);
  if (!found) return false;
  value = *found;
  return true;
}
