#pragma once
// The file mechanics of the machine-state stores. A store file is only ever
// replaced whole (temporary file, flush, rename), so a reader always sees a
// complete old or new file and needs no lock; writers serialise their
// read-change-save cycles on an advisory lock file beside the store, which
// holds between processes as well as threads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Platform::StateFiles {

// Creates the folder and its missing parents; true when it exists after.
bool EnsureFolder(const std::string& hostFolder);

enum class ReadResult { Ok, Missing, Failed, TooLarge };
// Reads a whole file of at most maxBytes.
ReadResult ReadWhole(const std::string& hostPath, std::string* contents, size_t maxBytes);

// Replaces the file with the contents: "<path>.tmp" is written and flushed
// to disk, then renamed over the path (the rename itself is not flushed: a
// power cut may lose the newest change, never leave a partial file). Call it under the file's lock (the
// temporary name is shared). False when any step failed; the old file is
// then untouched.
bool ReplaceWhole(const std::string& hostPath, std::string_view contents);

// Appends the bytes with one write (O_APPEND); call under the lock.
bool Append(const std::string& hostPath, std::string_view bytes);

// The exclusive advisory lock of a store: flock on "<path>.lock", held for
// the object's life. Blocks until it is granted.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& storePath);
  ~ExclusiveLock();
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Texts inside a line: in double quotes, with \\, \" and \xHH for control
// bytes and DEL; every other byte (UTF-8 included) as it is.
std::string Quote(std::string_view text);

// Reads the line's tokens left to right. Tokens are separated by single or
// repeated blanks; a quoted token is unquoted.
class LineTokens {
 public:
  explicit LineTokens(std::string_view line) : rest_(line) {}
  // The next bare word (no quotes); false at the end or on a quoted token.
  bool Word(std::string_view* word);
  // The next quoted text; false when the next token is not one or is malformed.
  bool Quoted(std::string* text);
  // A decimal or 0x-hexadecimal 32-bit number.
  bool Number(uint32_t* value);
  bool AtEnd();

 private:
  void SkipBlanks();
  std::string_view rest_;
};

// Lower-case hexadecimal of bytes, and back (false on an odd count or a
// character that is not a hexadecimal digit).
std::string ToHex(const uint8_t* data, size_t size);
bool FromHex(std::string_view hex, std::string* bytes);

// Saves and appends reach the disk before they count (fdatasync). Tests that
// make thousands of changes to study process death, not power loss, switch
// that off; nothing else does.
void SetFlushToDisk(bool flush);

// Test seam: called at each stage of ReplaceWhole so a child process can
// end itself at a chosen point of a save.
enum class ReplaceStage { TempOpened, HalfWritten, Written, Renamed };
using ReplaceHook = void (*)(ReplaceStage stage, const std::string& hostPath);
void SetReplaceHook(ReplaceHook hook);

}  // namespace Platform::StateFiles
