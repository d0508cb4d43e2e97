// The native file layer FileStack_Win32: open files and the operations on
// them, move, copy and delete, on POSIX calls with the semantics of the
// platform the system was written for (share modes, read-only files, moves
// that never replace).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/FileStack.h"
#include "Corvane/Sys/Mutex.h"
#include "File/FileErrors.h"
#include "File/FileMemory.h"
#include "File/HostPath.h"
#include "File/NativeLayer.h"

namespace Corvane::NativeLayer {
namespace {

using HostPath::kHostPathSize;

// Linux transfers at most this many bytes per call.
constexpr uint32_t kMaxTransfer = 0x7FFFF000u;
// Upper limit of the buffer in Copy's read and write loop. A smaller file gets a buffer of its own
// size, and a 25 MiB file goes in rounds of 10, 10 and 5 MiB.
constexpr uint32_t kCopyChunk = 10485760;

// The path with '\' separators into out; false when it does not fit.
bool BackslashCopy(const char* path, char* out, size_t size) {
  // A null path becomes an empty string and succeeds, so a caller that needs a path must test for
  // null itself, as Copy does for the second path.
  if (!path) path = "";
  size_t i = 0;
  for (; path[i]; ++i) {
    // One byte is kept for the terminator: with size 4, "abc" fits and "abcd" fails. On failure
    // out is an empty string, so a caller can't go on with a cut path.
    if (i + 1 >= size) {
      out[0] = 0;
      return false;
    }
    out[i] = path[i] == '/' ? '\\' : path[i];
  }
  out[i] = 0;
  return true;
}

bool Resolve(const char* path, char* host) { return path && HostPath::ToHost(path, host, kHostPathSize); }

// Leaves name alone, and size too when withSize is false. The creation time set here is a stand-by
// that FillCreationTime may overwrite, so that call has to come second.
void FillInfo(const struct stat& st, FileInfo* info, bool withSize) {
  if (withSize) info->size = static_cast<int64_t>(st.st_size);
  const bool dir = S_ISDIR(st.st_mode);
  uint32_t attributes = dir ? kFileAttrDirectory : kFileAttrPlain;
  // Read-only means that owner, group and others all lack the write bit: 0444 is read-only, 0644
  // is not.
  if ((st.st_mode & 0222) == 0) attributes |= kFileAttrReadOnly;
  info->attributes = attributes;
  info->plainFile = dir ? 0 : 1;
  info->pathType = dir ? kPathDirectory : kPathFile;
  info->lastWriteTime = CoreTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info->lastAccessTime = CoreTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  // Without a birth time from the file system, the status change time is
  // the nearest the host offers.
  info->creationTime = CoreTimeFromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// The birth time where the file system records one.
void FillCreationTime(int dirFd, const char* path, int flags, FileInfo* info) {
  struct statx sx;
  if (statx(dirFd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    info->creationTime = CoreTimeFromUnix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  }
}

// Refreshes of one handle are serialised (striped by the record's address),
// so threads asking for the information of a shared handle agree.
Mutex g_refreshLocks[16];

// The flag is a plain byte in the record, so code that may run beside other threads goes through
// this atomic view of it.
inline std::atomic_ref<uint8_t> InfoValid(FileHandle* h) { return std::atomic_ref<uint8_t>(h->infoValid); }
// The address divided by 64, modulo 16, picks the lock: a record at 0x1000 uses lock 0, one at
// 0x1040 uses lock 1. Two handles may share a lock, which costs waiting but not correctness, as no
// function here holds two at once.
inline Mutex& RefreshLock(FileHandle* h) { return g_refreshLocks[(reinterpret_cast<uintptr_t>(h) >> 6) & 15]; }

// After a change of the file: a refresh that ran meanwhile may have seen the
// file before the change, so its result is dropped.
void Invalidate(FileHandle* h) {
  // Taking the lock waits for a refresh in progress to finish. Without it, that refresh could
  // store its 1 after this 0 and mark old data as valid.
  ScopedLock lock(RefreshLock(h));
  InfoValid(h).store(0, std::memory_order_relaxed);
}

// False when the system cannot give the information. The refresh lock is held.
bool RefreshLocked(FileHandle* h) {
  // Tested again under the lock, because another thread may have finished the refresh while this
  // one waited. The acquire pairs with the release store below, so whoever sees 1 also sees the
  // filled fields.
  if (InfoValid(h).load(std::memory_order_acquire)) return true;
  struct stat st;
  if (fstat(h->systemHandle, &st) != 0) return false;
  // When the first word behind attached is not zero, the size in the record stays as it is and the
  // host's size is not taken over.
  const bool keepSize = h->attached && *static_cast<const uintptr_t*>(h->attached) != 0;
  FillInfo(st, &h->info, !keepSize);
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so the answer stays right
  // after a rename.
  FillCreationTime(h->systemHandle, "", AT_EMPTY_PATH, &h->info);
  h->info.name = h->path;
  // Must stay last: the flag publishes every field written above it.
  InfoValid(h).store(1, std::memory_order_release);
  return true;
}

bool Refresh(FileHandle* h) {
  // The usual case costs one atomic load and no lock.
  if (InfoValid(h).load(std::memory_order_acquire)) return true;
  ScopedLock lock(RefreshLock(h));
  return RefreshLocked(h);
}

int OpenFlags(uint32_t mode) {
  int flags = O_CLOEXEC;
  // A mode with neither the read nor the write bit opens for reading.
  switch (mode & (kFileRead | kFileWrite)) {
    case kFileWrite:
      flags |= O_WRONLY;
      break;
    case kFileRead | kFileWrite:
      flags |= O_RDWR;
      break;
    default:
      flags |= O_RDONLY;
      break;
  }
  // O_DSYNC stays even where OpenHost has to drop O_DIRECT, so writes still reach the device
  // before they return.
  if (mode & kFileUnbuffered) flags |= O_DIRECT | O_DSYNC;
  return flags;
}

// Opens with O_DIRECT when asked, without it where the file system refuses.
int OpenHost(const char* host, int flags, uint8_t* direct) {
  // The 0666 counts only when the call creates a file, and the process umask reduces it.
  int fd = open(host, flags, 0666);
  if (fd < 0 && errno == EINVAL && (flags & O_DIRECT)) fd = open(host, flags & ~O_DIRECT, 0666);
  // The flags are read back from the descriptor to learn whether direct transfer is really on. On
  // failure *direct is not written, so callers set it to 0 beforehand.
  if (fd >= 0) *direct = (flags & O_DIRECT) && (fcntl(fd, F_GETFL) & O_DIRECT) ? 1 : 0;
  return fd;
}

bool OpenFailed(const char* windowsPath) {
  FileErrors::AddRecord(kFileErrorOpen, "Win32 Open - %s", windowsPath);
  return false;
}

bool Open(FileStackLayer*, FileRequest* r) {
  char windows[kFilePathBufferSize];
  // An overlong path leaves the buffer empty, hence the fixed text in the error record below.
  const bool fits = BackslashCopy(r->path, windows, sizeof windows);
  char host[kHostPathSize];
  if (!fits || !Resolve(r->path, host)) return OpenFailed(fits ? windows : "(path too long)");
  const uint32_t mode = r->mode;

  int flags = OpenFlags(mode);
  bool truncate = false;
  // The first match wins. Copy passes kFileCreateNew together with kFileCreate and so gets an
  // exclusive create without truncation. With none of the create bits, a missing file is still
  // created unless kFileMustExist is given, even for a reader.
  if (mode & kFileCreateNew)
    flags |= O_CREAT | O_EXCL;
  else if (mode & (kFileCreateAlways | kFileCreate))
    flags |= O_CREAT, truncate = true;
  else if (!(mode & kFileMustExist))
    flags |= O_CREAT;

  uint8_t direct = 0;
  const int fd = OpenHost(host, flags, &direct);
  if (fd < 0) return OpenFailed(windows);
  struct stat st;
  void* share = nullptr;
  const bool wantsWrite = (mode & kFileWrite) != 0;
  // Directories are not files; a read-only file refuses writers, whoever
  // the caller is.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || ((wantsWrite || truncate) && (st.st_mode & 0222) == 0) ||
      !(share = AcquireShare(st.st_dev, st.st_ino, mode, mode))) {
    // AcquireShare is the last test in the condition, so on this path no share is held and only
    // the descriptor has to go.
    close(fd);
    return OpenFailed(windows);
  }
  // Truncated only once the share check passed.
  if (truncate && st.st_size != 0 && (wantsWrite ? ftruncate(fd, 0) : ::truncate(host, 0)) != 0) {
    // From here on the share is held, and each failure has to give it back as well as close the
    // descriptor.
    ReleaseShare(share);
    close(fd);
    return OpenFailed(windows);
  }

  // A handle supplied by the caller is filled in place and keeps its own path. Otherwise a new one
  // is made with room for the path behind it, since the local buffer ends with this call.
  FileHandle* h = r->handle;
  if (!h) {
    const size_t length = std::strlen(windows);
    h = FileStack::AllocateHandle(length + 1);
    char* text = static_cast<char*>(FileStack::HandleExtra(h));
    std::memcpy(text, windows, length + 1);
    h->path = text;
  }
  h->systemHandle = fd;
  h->mode = mode;
  // Cleared before Refresh, which would otherwise take a reused handle's old information as
  // current.
  h->infoValid = 0;
  h->info.name = h->path;
  h->position = 0;
  h->share = share;
  h->direct = direct;
  Refresh(h);
  r->handle = h;
  // Append only sets the starting position to the size known at opening. Later writes go to the
  // handle's position; they do not seek to the end again.
  if (mode & kFileAppend) File::SetPosition(h, h->info.size, 0);
  return true;
}

// The handle is freed last because the descriptor and the share are read from it. The caller must
// not use it afterwards.
bool Close(FileStackLayer*, FileRequest* r) {
  FileHandle* h = r->handle;
  if (!h) return false;
  if (h->systemHandle >= 0) close(h->systemHandle);
  ReleaseShare(h->share);
  FileStack::FreeHandle(h);
  return true;
}

bool Unsupported(FileStackLayer*, FileRequest*) {
  FileErrors::SetCode(kFileErrorUnsupported);
  return false;
}

bool Flush(FileStackLayer*, FileRequest* r) {
  FileHandle* h = r->handle;
  if (!h || h->systemHandle < 0) {
    FileErrors::SetCode(kFileErrorInvalid);
    return false;
  }
  return fsync(h->systemHandle) == 0;
}

// A path takes precedence over a handle. With a path the answer goes to the caller's record or the
// request's inline one; with a handle it is either a copy or a pointer to the handle's own record.
bool GetInfo(FileStackLayer*, FileRequest* r) {
  if (r->path) {
    char host[kHostPathSize];
    struct stat st;
    if (!Resolve(r->path, host) || stat(host, &st) != 0) {
      FileErrors::SetCode(kFileErrorInvalid);
      return false;
    }
    FileInfo* info = r->info ? r->info : &r->inlineInfo;
    *info = FileInfo{};
    FillInfo(st, info, true);
    FillCreationTime(AT_FDCWD, host, 0, info);
    // The record is not tied to an open file here, so it carries no name.
    info->name = nullptr;
    r->info = info;
    return true;
  }
  FileHandle* h = r->handle;
  if (!h || h->systemHandle < 0) {
    FileErrors::SetCode(kFileErrorInvalid);
    return false;
  }
  if (r->info) {
    // A copy for the caller, taken whole while no refresh runs.
    ScopedLock lock(RefreshLock(h));
    const bool ok = RefreshLocked(h);
    *r->info = h->info;
    if (!r->info->name) r->info->name = h->path;
    return ok;
  }
  // A refresh names the record; other threads may be refreshing it now, so
  // it is not read here unless the refresh failed.
  const bool ok = Refresh(h);
  if (!ok) {
    ScopedLock lock(RefreshLock(h));
    if (!h->info.name) h->info.name = h->path;
  }
  // This is the live record: a later refresh of the handle changes it under the caller. A caller
  // that needs a stable picture passes its own r->info.
  r->info = &h->info;
  return ok;
}

// Each part that was applied clears its bit in setMask, and the result is true only when no bit is
// left. A request with an extra bit this layer does not handle therefore returns false although
// the other parts took effect.
bool SetInfo(FileStackLayer*, FileRequest* r) {
  FileHandle* h = r->handle;
  const FileInfo* info = r->info ? r->info : &r->inlineInfo;
  char host[kHostPathSize];
  const bool byPath = r->path != nullptr;
  if (byPath && !Resolve(r->path, host)) {
    FileErrors::SetCode(kFileErrorInvalid);
    return false;
  }
  if (r->setMask & kFileSetLastWriteTime) {
    const int64_t t = info->lastWriteTime;
    // Division rounds toward zero, but the nanoseconds handed to the host must lie in 0 to
    // 999999999. For t = -1 this gives 0 and -1, corrected to -1 second and 999999999 nanoseconds;
    // the constant below then shifts the seconds to the Unix epoch.
    int64_t seconds = t / 1000000000;
    int64_t nanos = t % 1000000000;
    if (nanos < 0) nanos += 1000000000, seconds -= 1;
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds + 946684800), static_cast<long>(nanos)}};
    // The open handle is preferred for the time and the path serves as fallback; for the
    // attributes below, the path comes first. The first entry, UTIME_OMIT, leaves the access time
    // alone.
    const bool ok = (h && h->systemHandle >= 0) ? futimens(h->systemHandle, times) == 0
                                                : byPath && utimensat(AT_FDCWD, host, times, 0) == 0;
    if (!ok) {
      FileErrors::SetCode(kFileErrorInvalid);
      return false;
    }
    if (h) h->info.lastWriteTime = t;
    r->setMask &= ~kFileSetLastWriteTime;
  }
  if (r->setMask & kFileSetAttributes) {
    struct stat st;
    const bool have = byPath ? stat(host, &st) == 0 : (h && h->systemHandle >= 0 && fstat(h->systemHandle, &st) == 0);
    if (!have) {
      FileErrors::SetCode(kFileErrorInvalid);
      return false;
    }
    // Only read-only has a host counterpart: no write bits. Clearing it gives
    // the owner write access back.
    mode_t mode = st.st_mode & 07777;
    // 0644 becomes 0444 and returns to 0644. 0664 also becomes 0444 but returns as 0644, because
    // only the owner's bit is given back.
    mode = (info->attributes & kFileAttrReadOnly) ? (mode & ~0222) : (mode | S_IWUSR);
    // An unchanged mode skips the call, so a request that alters nothing can't fail for lack of
    // ownership.
    if ((mode != (st.st_mode & 07777)) && (byPath ? chmod(host, mode) : fchmod(h->systemHandle, mode)) != 0) {
      FileErrors::SetCode(kFileErrorInvalid);
      return false;
    }
    if (h) InfoValid(h).store(0, std::memory_order_relaxed);
    r->setMask &= ~kFileSetAttributes;
  }
  return r->setMask == 0;
}

// Returns true when the handle can not be used, and has then already set the error code; callers
// just return false.
bool InvalidHandle(FileHandle* h) {
  if (h && h->systemHandle >= 0) return false;
  FileErrors::SetCode(kFileErrorInvalid);
  return true;
}

// One pread (the position is the caller's); a transfer the host cut at its
// per-call limit goes on.
ssize_t ReadHost(FileHandle* h, void* buffer, uint32_t count, int64_t position) {
  uint32_t done = 0;
  for (;;) {
    // pread leaves the descriptor's own offset alone, so the bytes done so far are added to both
    // the buffer and the file position.
    const ssize_t n = pread(h->systemHandle, static_cast<char*>(buffer) + done, count - done, position + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && h->direct) {
        // The file system or the transfer does not suit O_DIRECT.
        fcntl(h->systemHandle, F_SETFL, fcntl(h->systemHandle, F_GETFL) & ~O_DIRECT);
        // With the flag cleared, a second EINVAL is no longer retried and counts as a real error,
        // so the loop ends.
        h->direct = 0;
        continue;
      }
      // Bytes already read are returned as a success; the error shows when the caller reads on
      // from there.
      return done ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<uint32_t>(n);
    // A count of 0x80000000 takes two rounds, 0x7FFFF000 bytes and then 0x1000. A shorter round
    // ends the read, since it was not cut by the per-call limit.
    if (n == 0 || done == count || static_cast<uint32_t>(n) < kMaxTransfer) return done;
  }
}

// Unlike ReadHost, this goes on after any short transfer until all bytes are out. The result can
// be -1 with *written above zero, so callers must use *written for the position and the count.
ssize_t WriteHost(FileHandle* h, const void* buffer, uint32_t count, int64_t position, uint32_t* written) {
  uint32_t done = 0;
  for (;;) {
    const ssize_t n = pwrite(h->systemHandle, static_cast<const char*>(buffer) + done, count - done, position + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && h->direct) {
        fcntl(h->systemHandle, F_SETFL, fcntl(h->systemHandle, F_GETFL) & ~O_DIRECT);
        h->direct = 0;
        continue;
      }
      *written = done;
      return -1;
    }
    done += static_cast<uint32_t>(n);
    if (done == count) {
      *written = done;
      return done;
    }
    // A write that makes no progress would loop forever, so it is reported as a full disk.
    if (n == 0) {
      *written = done;
      errno = ENOSPC;
      return -1;
    }
  }
}

bool ReadFailed(FileHandle* h, FileRequest* r) {
  r->count = 0;
  FileErrors::AddRecord(kFileErrorRead, "Win32 Read - %s", h->path ? h->path : "");
  return false;
}

// Does not touch r->count: the callers have set it to the bytes that did get out.
bool WriteFailed(FileHandle* h) {
  FileErrors::AddRecord(kFileErrorWrite, "Win32 Write - %s", h->path ? h->path : "");
  return false;
}

bool Read(FileStackLayer*, FileRequest* r) {
  FileHandle* h = r->handle;
  if (InvalidHandle(h)) return false;
  if (r->count == 0) return true;
  std::atomic_ref<int64_t> position(h->position);
  const ssize_t n = ReadHost(h, r->buffer, r->count, position.load(std::memory_order_relaxed));
  if (n < 0) return ReadFailed(h, r);
  // Moves by the bytes really read. At the end of the file that is 0, and the call succeeds with a
  // count of 0.
  position.fetch_add(n, std::memory_order_relaxed);
  r->count = static_cast<uint32_t>(n);
  return true;
}

bool ReadAt(FileStackLayer*, FileRequest* r) {
  FileHandle* h = r->handle;
  if (InvalidHandle(h)) return false;
  if (r->count == 0) return true;
  // ReadAt uses the request's position and leaves the handle's own position as it was.
  if (r->position < 0) return ReadFailed(h, r);
  const ssize_t n = ReadHost(h, r->buffer, r->count, r->position);
  if (n < 0) return ReadFailed(h, r);
  r->count = static_cast<uint32_t>(n);
  return true;
}

bool Write(FileStackLayer*, FileRequest* r) {
  FileHandle* h = r->handle;
  if (InvalidHandle(h)) return false;
  if (r->count == 0) return true;
  // Cleared before the write so that no one relies on the old information meanwhile, and again by
  // Invalidate afterwards for a refresh that overlapped the write.
  InfoValid(h).store(0, std::memory_order_relaxed);
  std::atomic_ref<int64_t> position(h->position);
  uint32_t written = 0;
  const ssize_t n = WriteHost(h, r->buffer, r->count, position.load(std::memory_order_relaxed), &written);
  // Advances by what was written even when the write failed partway, so position and file stay in
  // step.
  position.fetch_add(written, std::memory_order_relaxed);
  Invalidate(h);
  r->count = written;
  if (n < 0) return WriteFailed(h);
  return true;
}

bool WriteAt(FileStackLayer*, FileRequest* r) {
  FileHandle* h = r->handle;
  if (InvalidHandle(h)) return false;
  if (r->count == 0) return true;
  InfoValid(h).store(0, std::memory_order_relaxed);
  if (r->position < 0) {
    r->count = 0;
    return WriteFailed(h);
  }
  uint32_t written = 0;
  const ssize_t n = WriteHost(h, r->buffer, r->count, r->position, &written);
  Invalidate(h);
  r->count = written;
  if (n < 0) return WriteFailed(h);
  return true;
}

bool SetPosition(FileStackLayer*, FileRequest* r) {
  FileHandle* h = r->handle;
  if (InvalidHandle(h)) return false;
  std::atomic_ref<int64_t> position(h->position);
  int64_t base = 0;
  // Origin 0 counts from the start, 1 from the current position, anything else from the end. In a
  // file of 100 bytes, -10 from the end gives 90, while -101 fails and leaves the position
  // unchanged. A target past the end is accepted.
  if (r->origin == 1) {
    base = position.load(std::memory_order_relaxed);
  } else if (r->origin != 0) {
    struct stat st;
    if (fstat(h->systemHandle, &st) != 0) return false;
    base = st.st_size;
  }
  const int64_t target = base + r->position;
  if (target < 0) return false;  // before the start of the file
  position.store(target, std::memory_order_relaxed);
  return true;
}

bool GetPosition(FileStackLayer*, FileRequest* r) {
  FileHandle* h = r->handle;
  if (InvalidHandle(h)) return false;
  r->position = std::atomic_ref<int64_t>(h->position).load(std::memory_order_relaxed);
  return true;
}

bool SetEndOfFile(FileStackLayer*, FileRequest* r) {
  FileHandle* h = r->handle;
  int64_t noted = 0;
  int64_t target = 0;
  // The new end is worked out by moving the handle's position as a seek would and reading it back;
  // the noted position is restored below whether or not the truncation worked.
  if (!h || !File::GetPosition(h, &noted) || !File::SetPosition(h, r->position, r->origin) ||
      !File::GetPosition(h, &target)) {
    FileErrors::SetCode(kFileErrorInvalid);
    return false;
  }
  const bool ok = ftruncate(h->systemHandle, target) == 0;
  File::SetPosition(h, noted, 0);
  Invalidate(h);
  return ok;
}

bool SetUnbuffered(FileStackLayer*, FileRequest* r) {
  FileHandle* h = r->handle;
  if (InvalidHandle(h)) return false;
  // Only the unbuffered bit comes from the request; all other mode bits stay as opened.
  const uint32_t mode = (h->mode & ~kFileUnbuffered) | (r->mode & kFileUnbuffered);
  // The same file, even when it was renamed meanwhile: reopened through the
  // descriptor; position, record and cached information stay.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", h->systemHandle);
  uint8_t direct = 0;
  const int fd = OpenHost(self, OpenFlags(mode), &direct);
  if (fd < 0) {
    FileErrors::AddRecord(kFileErrorOpen, "Win32 Close");
    return false;
  }
  // The old descriptor is closed only once the new one exists, so a failed reopen leaves the
  // handle usable. The share is kept, as it is still the same file.
  close(h->systemHandle);
  h->systemHandle = fd;
  h->mode = mode;
  h->direct = direct;
  return true;
}

// Same host file (device and inode).
bool SameFile(const char* hostA, const char* hostB) {
  // stat follows links, so a link and its target count as the same file. If either path is
  // missing, the answer is false.
  struct stat a, b;
  return stat(hostA, &a) == 0 && stat(hostB, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool OpenInProcess(const char* host) {
  struct stat st;
  return lstat(host, &st) == 0 && !S_ISDIR(st.st_mode) && IsShareOpen(st.st_dev, st.st_ino);
}

// Copies a host file to a new host file (moves across file systems).
bool CopyHostFile(const char* from, const char* to) {
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return false;
  }
  const int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  off_t offset = 0;
  while (ok && offset < st.st_size) {
    const ssize_t n = copy_file_range(in, &offset, out, nullptr, static_cast<size_t>(st.st_size - offset), 0);
    if (n <= 0) {
      // Not offered between these file systems: plain reads and writes.
      char buffer[65536];
      const ssize_t got = pread(in, buffer, sizeof buffer, offset);
      ok = got > 0 && pwrite(out, buffer, static_cast<size_t>(got), offset) == got;
      if (ok) offset += got;
    }
  }
  // Set after the data, because each write would move the modification time again.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ok = ok && futimens(out, times) == 0;
  // close stands first so that it runs even after a failure; its own error also makes the copy
  // fail.
  ok = close(out) == 0 && ok;
  close(in);
  // The exclusive create above proves that this call made the file, so removing it can't hit
  // someone else's.
  if (!ok) unlink(to);
  return ok;
}

bool Move(FileStackLayer*, FileRequest* r) {
  char from[kHostPathSize], to[kHostPathSize];
  if (!Resolve(r->path, from) || !r->secondPath || !Resolve(r->secondPath, to)) return false;
  struct stat st;
  if (lstat(from, &st) != 0 || OpenInProcess(from)) return false;
  if (std::strcmp(from, to) == 0 || SameFile(from, to)) {
    // A new case for the same name: rename to the name as given.
    const char* slash = std::strrchr(to, '/');
    // The last component as the caller wrote it, after whichever separator comes later.
    // "README.TXT" resolves to an existing "readme.txt", so the wanted case is found only in the
    // request.
    const char* given = std::strrchr(r->secondPath, '\\');
    const char* given2 = std::strrchr(r->secondPath, '/');
    if (!given || (given2 && given2 > given)) given = given2;
    given = given ? given + 1 : r->secondPath;
    // The 2 covers the slash and the terminator: "/a/" plus "README" needs 6 + 2 + 2 = 10 bytes. A
    // name that is already spelled as asked fails.
    if (!slash || std::strcmp(slash + 1, given) == 0 || std::strlen(given) + (slash - to) + 2 > sizeof to) return false;
    std::strcpy(const_cast<char*>(slash + 1), given);
    return rename(from, to) == 0;
  }
  // Test and rename are one step in the host, so a file that appears at the last moment is not
  // replaced.
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS) {
    // No no-replace rename on this file system: link then unlink never
    // replaces either (files only).
    struct stat target;
    if (lstat(to, &target) == 0) return false;
    if (!S_ISDIR(st.st_mode) && link(from, to) == 0) return unlink(from) == 0;
    return rename(from, to) == 0;
  }
  if (errno == EXDEV && S_ISREG(st.st_mode)) {
    if (!CopyHostFile(from, to)) return false;
    // If the source can't be removed, the copy is taken back, so that a failed move does not leave
    // two files.
    if (unlink(from) != 0) {
      unlink(to);
      return false;
    }
    return true;
  }
  return false;
}

bool Delete(FileStackLayer*, FileRequest* r) {
  char host[kHostPathSize];
  struct stat st;
  if (!Resolve(r->path, host) || lstat(host, &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // A read-only file is refused, and so is a file open in the process.
  if (!S_ISLNK(st.st_mode) && (st.st_mode & 0222) == 0) return false;
  // The host itself would unlink a file that is still open, so the refusal has to be made here.
  if (IsShareOpen(st.st_dev, st.st_ino)) return false;
  return unlink(host) == 0;
}

// Gives two copies running in one process different temporary names.
std::atomic<uint32_t> g_copySerial{0};

bool AllZero(const char* p, uint32_t n) {
  if (n == 0) return true;
  // When the first byte is zero and each byte equals the next one, all are zero. For 0, 0, 5 the
  // comparison of (0, 0) with (0, 5) finds the difference.
  return p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
}

// Copies the data regions of one host file into a new one; holes stay
// holes. Used when no layer sits above the native one.
bool CopyDataRegions(int in, int out, int64_t size) {
  int64_t offset = 0;
  while (offset < size) {
    off_t data = lseek(in, offset, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      return false;
    }
    // The end of the file counts as a hole, so this succeeds for the last region too. The cap
    // below ignores data added after the size was taken.
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) return false;
    if (hole > size) hole = size;
    off_t from = data;
    off_t to = data;
    while (from < hole) {
      // Both offsets are explicit and equal, so each region lands at the same place in the new
      // file and the gaps are not written.
      const ssize_t n = copy_file_range(in, &from, out, &to, static_cast<size_t>(hole - from), 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        char buffer[65536];
        const size_t want =
            static_cast<size_t>(hole - from) < sizeof buffer ? static_cast<size_t>(hole - from) : sizeof buffer;
        const ssize_t got = pread(in, buffer, want, from);
        if (got <= 0 || pwrite(out, buffer, static_cast<size_t>(got), from) != got) return false;
        from += got;
        // The host call did not move the target offset in this round, so it is brought level
        // before the next try.
        to = from;
        continue;
      }
      // Zero bytes before the region's end means the source shrank; failing here also keeps the
      // loop from spinning.
      if (n <= 0) return false;
    }
    offset = hole;
  }
  // Sets the length when the file ends in a hole: with data only in the first 4096 bytes of 1 MiB,
  // the loop writes 4096 and this extends the file to 1048576.
  return ftruncate(out, size) == 0;
}

bool Copy(FileStackLayer* layer, FileRequest* r) {
  char source[kFilePathBufferSize], destination[kFilePathBufferSize];
  if (!BackslashCopy(r->path, source, sizeof source) ||
      !BackslashCopy(r->secondPath, destination, sizeof destination) || !r->secondPath) {
    FileErrors::SetCode(kFileErrorSourceOpen);
    return false;
  }
  FileHandle* in = nullptr;
  if (!File::Open(source, kFileRead | kFileShareRead | kFileMustExist, &in)) {
    FileErrors::SetCode(kFileErrorSourceOpen);
    return false;
  }
  char hostFrom[kHostPathSize], hostTo[kHostPathSize];
  const bool resolved = Resolve(source, hostFrom) && Resolve(destination, hostTo);
  struct stat st;
  const bool exists = resolved && lstat(hostTo, &st) == 0;
  // Onto itself, onto a folder, or onto a file the process holds open: refused.
  if (!resolved || (exists && (SameFile(hostFrom, hostTo) || S_ISDIR(st.st_mode) || OpenInProcess(hostTo)))) {
    File::Close(in);
    FileErrors::SetCode(kFileErrorOpen);
    return false;
  }
  // An existing destination is replaced only by a complete copy: the data
  // goes to a temporary name first.
  char target[kFilePathBufferSize];
  // Without overwrite an existing destination stays the target, and the exclusive create below
  // then refuses it.
  const bool viaTemporary = exists && r->overwrite;
  if (viaTemporary) {
    const int n = std::snprintf(target, sizeof target, "%s.%08x.copy", destination,
                                static_cast<unsigned>(getpid() * 2654435761u + g_copySerial.fetch_add(1)));
    if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
      File::Close(in);
      FileErrors::SetCode(kFileErrorOpen);
      return false;
    }
  } else {
    std::strcpy(target, destination);
  }
  FileHandle* out = nullptr;
  const uint32_t outMode = kFileWrite | kFileCreateNew | kFileCreate;
  // On failure the target is not deleted, because this call did not create it.
  if (!File::Open(target, outMode, &out)) {
    File::Close(in);
    FileErrors::SetCode(kFileErrorOpen);
    return false;
  }
  const int64_t size = File::GetInfoPointer(in)->size;
  bool ok = size >= 0;
  const uint32_t chunk = size > 0 && size < kCopyChunk ? static_cast<uint32_t>(size) : kCopyChunk;
  char* buffer = ok && size > 0 ? static_cast<char*>(FileMemory::Allocate(chunk)) : nullptr;
  int64_t position = 0;
  int64_t written = 0;  // end of the data actually written
  if (ok && FileStack::Top() == layer && in->systemHandle >= 0 && out->systemHandle >= 0) {
    // Nobody above to see the transfer: the host copies the data regions.
    ok = CopyDataRegions(in->systemHandle, out->systemHandle, size);
    position = written = size;
  }
  while (ok && position < size) {
    const uint32_t want = size - position < chunk ? static_cast<uint32_t>(size - position) : chunk;
    uint32_t got = want;
    // A short read is fine and the loop goes on from there; no bytes before the expected size
    // means the source shrank, and the copy fails.
    if (!File::ReadAt(in, buffer, position, &got, 0) || got == 0) {
      ok = false;
      break;
    }
    // The destination is new: runs of zeros stay holes.
    if (!AllZero(buffer, got)) {
      uint32_t put = got;
      if (!File::WriteAt(out, buffer, position, &put, 0) || put != got) {
        ok = false;
        break;
      }
      written = position + got;
    }
    position += got;
  }
  // Needed when the last chunk was all zeros: with 20 MiB whose second half is zero, written is 10
  // MiB and position 20 MiB, so the end is moved out without writing.
  if (ok && written < position) ok = File::SetEndOfFile(out, position, 0);
  if (buffer) FileMemory::Free(buffer);
  // Both files are closed before the rename and the clean-up, since Delete refuses a file that the
  // process still holds open.
  File::Close(in);
  File::Close(out);
  if (ok && viaTemporary) {
    char hostTemp[kHostPathSize];
    // The rename puts the finished copy in place of the old file in one step, so the destination
    // is never seen half written.
    ok = Resolve(target, hostTemp) && Resolve(destination, hostTo) && rename(hostTemp, hostTo) == 0;
  }
  if (!ok) File::Delete(target);
  return ok;
}

bool Shutdown(FileStackLayer*, FileRequest*) { return true; }

}  // namespace

// Asks about the entry itself without following it, so a link whose target is gone still counts.
bool IsSymbolicLink(const char* path) {
  char host[kHostPathSize];
  struct stat st;
  return Resolve(path, host) && lstat(host, &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace Corvane::NativeLayer

namespace Corvane::FileStack {
namespace {
namespace N = Corvane::NativeLayer;

// Fills the table by operation: FileSlotForOp gives the index, so the order of the lines has no
// meaning. A new operation of this layer has to be entered here to be reached through the table.
constexpr FileStackLayer MakeNative() {
  FileStackLayer layer{};
  layer.identity = &FileStack_Win32;
  // Nothing lies below, so this is the bottom of the stack.
  layer.below = nullptr;
  FileSlot* s = layer.slots;
  s[FileSlotForOp(kFileOpSetWorkingDirectory)] = &N::SetWorkingDirectory;
  s[FileSlotForOp(kFileOpClose)] = &N::Close;
  s[FileSlotForOp(kFileOpUnsupported)] = &N::Unsupported;
  s[FileSlotForOp(kFileOpGetWorkingDirectory)] = &N::GetWorkingDirectory;
  s[FileSlotForOp(kFileOpEnumerateDirectory)] = &N::EnumerateDirectory;
  s[FileSlotForOp(kFileOpGetPathType)] = &N::GetPathType;
  s[FileSlotForOp(kFileOpFlush)] = &N::Flush;
  s[FileSlotForOp(kFileOpGetInfo)] = &N::GetInfo;
  s[FileSlotForOp(kFileOpGetFreeSpace)] = &N::GetFreeSpace;
  s[FileSlotForOp(kFileOpGetPosition)] = &N::GetPosition;
  s[FileSlotForOp(kFileOpGetRootLength)] = &N::GetRootLength;
  s[FileSlotForOp(kFileOpIsAbsolutePath)] = &N::IsAbsolutePath;
  s[FileSlotForOp(kFileOpIsReadOnly)] = &N::IsReadOnly;
  s[FileSlotForOp(kFileOpMakeAbsolutePath)] = &N::MakeAbsolutePath;
  s[FileSlotForOp(kFileOpCreateDirectory)] = &N::CreateDirectory;
  s[FileSlotForOp(kFileOpMove)] = &N::Move;
  s[FileSlotForOp(kFileOpCopy)] = &N::Copy;
  s[FileSlotForOp(kFileOpOpen)] = &N::Open;
  s[FileSlotForOp(kFileOpRead)] = &N::Read;
  s[FileSlotForOp(kFileOpReadAt)] = &N::ReadAt;
  s[FileSlotForOp(kFileOpRemoveDirectory)] = &N::RemoveDirectory;
  s[FileSlotForOp(kFileOpSetUnbuffered)] = &N::SetUnbuffered;
  s[FileSlotForOp(kFileOpSetEndOfFile)] = &N::SetEndOfFile;
  s[FileSlotForOp(kFileOpSetInfo)] = &N::SetInfo;
  s[FileSlotForOp(kFileOpSetPosition)] = &N::SetPosition;
  s[FileSlotForOp(kFileOpDelete)] = &N::Delete;
  s[FileSlotForOp(kFileOpWrite)] = &N::Write;
  s[FileSlotForOp(kFileOpWriteAt)] = &N::WriteAt;
  s[FileSlotForOp(kFileOpShutdown)] = &N::Shutdown;
  return layer;
}

}  // namespace

// Built at compile time, so code that runs during the start-up of other globals already finds a
// filled table.
constinit const FileStackLayer FileStack_Win32 = MakeNative();

}  // namespace Corvane::FileStack
