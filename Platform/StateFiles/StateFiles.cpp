/*
 * Reads, replaces and appends to store files through plain POSIX calls, and turns texts, numbers
 * and bytes into line tokens and back. A writer takes ExclusiveLock, reads, then calls
 * ReplaceWhole or Append while the lock lives. Quote and LineTokens::Quoted are a pair: what one
 * writes, the other must accept. The only shared state is two process-wide atomics, the stage hook
 * and the flush switch.
 */
#include "Platform/StateFiles/StateFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

namespace Platform::StateFiles {
namespace {

std::atomic<ReplaceHook> g_replaceHook{nullptr};
std::atomic<bool> g_flushToDisk{true};

// With flushing switched off this reports success, so callers treat both modes alike.
bool Flush(int fd) { return !g_flushToDisk.load() || ::fdatasync(fd) == 0; }

void CallHook(ReplaceStage stage, const std::string& path) {
  if (ReplaceHook hook = g_replaceHook.load()) hook(stage, path);
}

// A write may take fewer bytes than asked or be interrupted by a signal, so it goes on from where
// it stopped. On false, part of the data may already be in the file.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool EnsureFolder(const std::string& hostFolder) {
  std::error_code ec;
  std::filesystem::create_directories(hostFolder, ec);
  // The result of the creation is ignored on purpose: a folder that already existed, or that
  // another process made meanwhile, counts as success.
  return std::filesystem::is_directory(hostFolder, ec);
}

ReadResult ReadWhole(const std::string& hostPath, std::string* contents, size_t maxBytes) {
  contents->clear();
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  // ENOTDIR means that a parent in the path is a file, so the path cannot exist either.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadResult::Missing : ReadResult::Failed;
  struct stat st {};
  // A directory can be opened for reading, so the type is checked here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadResult::Failed;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return ReadResult::TooLarge;
  }
  // The size is a hint only; read to the end, never past the limit.
  contents->reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      contents->clear();
      return ReadResult::Failed;
    }
    if (n == 0) break;
    // Catches a file that grew after fstat. Exactly maxBytes is still accepted.
    if (contents->size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      contents->clear();
      return ReadResult::TooLarge;
    }
    contents->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadResult::Ok;
}

bool ReplaceWhole(const std::string& hostPath, std::string_view contents) {
  // The temporary file lies in the store's own folder, hence on the same file system, which rename
  // needs. O_TRUNC discards what a save that was cut short left behind.
  const std::string temp = hostPath + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  CallHook(ReplaceStage::TempOpened, hostPath);
  // Written in two parts so that the hook can stop a save midway: 7 bytes go out as 3, then 4.
  const size_t half = contents.size() / 2;
  bool ok = WriteAll(fd, contents.data(), half);
  if (ok) CallHook(ReplaceStage::HalfWritten, hostPath);
  ok = ok && WriteAll(fd, contents.data() + half, contents.size() - half);
  // Flushed before the rename, so a crash of the machine never leaves the
  // store's name on a file whose data did not reach the disk.
  ok = ok && Flush(fd);
  // close comes first in the expression so that it runs even after an earlier failure; its own
  // error fails the save too.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  CallHook(ReplaceStage::Written, hostPath);
  if (::rename(temp.c_str(), hostPath.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  CallHook(ReplaceStage::Renamed, hostPath);
  return true;
}

// Bytes already written stay when a later step fails, so false does not mean that the file is
// unchanged.
bool Append(const std::string& hostPath, std::string_view bytes) {
  const int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes.data(), bytes.size());
  ok = ok && Flush(fd);
  ok = ::close(fd) == 0 && ok;
  return ok;
}

ExclusiveLock::ExclusiveLock(const std::string& storePath) {
  // The lock needs a file of its own: ReplaceWhole renames a new file over the store, and a lock
  // on the old one would no longer keep out writers that open the new one. Each object opens its
  // own descriptor, so a second lock on the same store blocks even within one thread.
  const std::string path = storePath + ".lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

ExclusiveLock::~ExclusiveLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

std::string Quote(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped. A tab
    // becomes \x09.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

void LineTokens::SkipBlanks() {
  while (!rest_.empty() && IsBlank(rest_.front())) rest_.remove_prefix(1);
}

bool LineTokens::AtEnd() {
  SkipBlanks();
  return rest_.empty();
}

// The word is a view into the line given to the constructor, which must outlive it. A quote inside
// a word does not end it.
bool LineTokens::Word(std::string_view* word) {
  SkipBlanks();
  if (rest_.empty() || rest_.front() == '"') return false;
  size_t n = 0;
  while (n < rest_.size() && !IsBlank(rest_[n])) ++n;
  *word = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return true;
}

bool LineTokens::Quoted(std::string* text) {
  SkipBlanks();
  if (rest_.empty() || rest_.front() != '"') return false;
  std::string out;
  // Most texts hold no escape: take them in one piece.
  const size_t close = rest_.find('"', 1);
  if (close != std::string_view::npos) {
    const std::string_view plain = rest_.substr(1, close - 1);
    bool simple = plain.find('\\') == std::string_view::npos;
    for (size_t k = 0; simple && k < plain.size(); ++k) {
      const unsigned char u = static_cast<unsigned char>(plain[k]);
      simple = u >= 0x20 && u != 0x7F;
    }
    if (simple) {
      if (close + 1 < rest_.size() && !IsBlank(rest_[close + 1])) return false;
      text->assign(plain);
      rest_.remove_prefix(close + 1);
      return true;
    }
  }
  size_t i = 1;
  for (;;) {
    if (i >= rest_.size()) return false;
    const char c = rest_[i];
    if (c == '"') break;
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;  // always escaped when written
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= rest_.size()) return false;
    const char e = rest_[i + 1];
    if (e == '\\' || e == '"') {
      out.push_back(e);
      i += 2;
    } else if (e == 'x' && i + 3 < rest_.size() && HexNibble(rest_[i + 2]) >= 0 && HexNibble(rest_[i + 3]) >= 0) {
      // For example, \x1f gives 1 * 16 + 15 = 31.
      out.push_back(static_cast<char>(HexNibble(rest_[i + 2]) * 16 + HexNibble(rest_[i + 3])));
      i += 4;
    } else {
      return false;
    }
  }
  rest_.remove_prefix(i + 1);
  // A quoted token ends at a blank or the end of the line.
  if (!rest_.empty() && !IsBlank(rest_.front())) return false;
  *text = std::move(out);
  return true;
}

bool LineTokens::Number(uint32_t* value) {
  std::string_view word;
  if (!Word(&word) || word.empty()) return false;
  uint64_t v = 0;
  int base = 10;
  // A bare "0x" is too short for this branch and stays decimal, where the x is refused.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    word.remove_prefix(2);
  }
  for (const char c : word) {
    const int d = HexNibble(c);
    if (d < 0 || d >= base) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked after each digit, so v is at most 0xFFFFFFFF before the next step and cannot
    // overflow 64 bits.
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

std::string ToHex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

// An odd count leaves the output as it was; a bad digit empties it.
bool FromHex(std::string_view hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes->resize(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexNibble(hex[i]);
    const int lo = HexNibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      bytes->clear();
      return false;
    }
    (*bytes)[i / 2] = static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// A null hook switches the calls off.
void SetReplaceHook(ReplaceHook hook) { g_replaceHook.store(hook); }

void SetFlushToDisk(bool flush) { g_flushToDisk.store(flush); }

}  // namespace Platform::StateFiles
