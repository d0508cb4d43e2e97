// Directory and path slots of the native layer.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/FileStack.h"
#include "File/FileErrors.h"
#include "File/HostPath.h"
#include "File/NativeLayer.h"

namespace Corvane::NativeLayer {
namespace {

using HostPath::kHostPathSize;

inline bool IsSep(char c) { return c == '/' || c == '\\'; }
inline bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool Invalid() {
  FileErrors::SetCode(kFileErrorInvalid);
  return false;
}

bool Resolve(const char* path, char* host) { return path && HostPath::ToHost(path, host, kHostPathSize); }

// Creates one host folder; an existing folder counts as created, anything
// else in the way or a refusal does not.
bool MakeOne(const char* host, bool shared) {
  if (mkdir(host, 0777) == 0) {
    if (shared) chmod(host, 0777);  // full access for every local user
    return true;
  }
  struct stat st;
  return errno == EEXIST && stat(host, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool SetWorkingDirectory(FileStackLayer*, FileRequest* r) {
  if (!r->path) return Invalid();
  char full[kFilePathBufferSize];
  char host[kHostPathSize];
  struct stat st;
  if (!HostPath::FullPath(r->path, full, sizeof full) || !Resolve(full, host) || stat(host, &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return false;
  }
  HostPath::SetWorkingDirectory(full);
  return true;
}

bool GetWorkingDirectory(FileStackLayer*, FileRequest* r) {
  if (!r->textBuffer || r->textBufferSize == 0) return Invalid();
  // A working directory longer than the buffer fails rather than being cut.
  return HostPath::GetWorkingDirectory(r->textBuffer, r->textBufferSize);
}

bool EnumerateDirectory(FileStackLayer*, FileRequest* r) {
  char host[kHostPathSize];
  if (!r->enumCallback || !Resolve(r->path, host)) return Invalid();
  DIR* dir = opendir(host);
  if (!dir) return Invalid();
  const int dirFd = dirfd(dir);
  bool result = true;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    bool isDirectory = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDirectory = fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    // A symbolic link is an entry of its own, never the folder it points at.
    DirectoryEntry entry{r->path, e->d_name, r->enumContext, static_cast<uint8_t>(isDirectory ? 1 : 0)};
    if (!r->enumCallback(&entry)) {
      result = false;
      break;
    }
  }
  closedir(dir);
  return result;
}

bool GetPathType(FileStackLayer*, FileRequest* r) {
  if (!r->info) r->info = &r->inlineInfo;
  char host[kHostPathSize];
  struct stat st;
  uint32_t type = kPathMissing;
  if (Resolve(r->path, host)) {
    if (stat(host, &st) == 0)
      type = S_ISDIR(st.st_mode) ? kPathDirectory : kPathFile;
    else if (lstat(host, &st) == 0)
      type = kPathFile;  // a link whose target is gone
  }
  r->info->pathType = type;
  return true;
}

bool GetFreeSpace(FileStackLayer*, FileRequest* r) {
  if (!r->path || !r->path[0]) return Invalid();
  // The folder part: up to and including the last separator.
  char folder[kFilePathBufferSize];
  const char* last = nullptr;
  for (const char* p = r->path; *p; ++p) {
    if (IsSep(*p)) last = p;
  }
  size_t length = last ? static_cast<size_t>(last - r->path) + 1 : 0;
  if (length >= sizeof folder) return Invalid();
  std::memcpy(folder, r->path, length);
  folder[length] = 0;
  if (length == 0) {
    folder[0] = '.';
    folder[1] = 0;
  }
  char host[kHostPathSize];
  struct statvfs vfs;
  if (!Resolve(folder, host) || statvfs(host, &vfs) != 0) return Invalid();
  r->position = static_cast<int64_t>(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize);
  return true;
}

bool GetRootLength(FileStackLayer*, FileRequest* r) {
  const char* p = r->path;
  r->position = 0;
  if (!p || !p[0]) return true;
  if (p[1] == ':') {
    r->position = IsSep(p[2]) ? 3 : 2;
    return true;
  }
  if (IsSep(p[0]) && IsSep(p[1])) {
    const char* server = p + 2;
    const char* first = server;
    while (*first && !IsSep(*first)) ++first;
    if (!*first) {
      r->position = static_cast<int64_t>(std::strlen(p));
      return true;
    }
    const char* second = first + 1;
    while (*second && !IsSep(*second)) ++second;
    r->position = *second ? (second - p) + 1 : static_cast<int64_t>(std::strlen(p));
  }
  return true;
}

bool IsAbsolutePath(FileStackLayer*, FileRequest* r) {
  const char* p = r->path;
  if (p && IsSep(p[0]) && IsSep(p[1]) && p[2]) return true;
  if (p && IsAsciiLetter(p[0]) && p[1] == ':' && IsSep(p[2]) && p[3]) return true;
  return Invalid();
}

bool IsReadOnly(FileStackLayer*, FileRequest* r) {
  char host[kHostPathSize];
  struct stat st;
  if (!Resolve(r->path, host) || stat(host, &st) != 0) return Invalid();
  return (st.st_mode & 0222) == 0;
}

bool MakeAbsolutePath(FileStackLayer*, FileRequest* r) {
  char full[kFilePathBufferSize];
  if (!r->path || !r->textBuffer || !HostPath::FullPath(r->path, full, sizeof full)) return Invalid();
  size_t length = std::strlen(full);
  for (size_t i = 0; i < length; ++i) {
    if (full[i] == '\\') full[i] = '/';
  }
  const size_t given = std::strlen(r->path);
  if (given > 0 && IsSep(r->path[given - 1]) && full[length - 1] != '/') {
    if (length + 1 >= sizeof full) return Invalid();
    full[length++] = '/';
    full[length] = 0;
  }
  // A result that does not fit fails: a cut path names another file.
  if (length + 1 > r->textBufferSize) return Invalid();
  std::memcpy(r->textBuffer, full, length + 1);
  return true;
}

bool CreateDirectory(FileStackLayer*, FileRequest* r) {
  char host[kHostPathSize];
  if (!r->path || !Resolve(r->path, host)) return Invalid();
  const bool shared = r->sharedAccess != 0;
  if (!r->recursive) return MakeOne(host, shared) || Invalid();
  // Find the drive's host folder: components below it are created as needed.
  char full[kFilePathBufferSize];
  char root[kHostPathSize];
  if (!HostPath::FullPath(r->path, full, sizeof full)) return Invalid();
  const char driveRoot[4] = {full[0], ':', '\\', 0};
  if (!Resolve(driveRoot, root)) return Invalid();
  size_t rootLength = std::strcmp(root, "/") == 0 ? 0 : std::strlen(root);
  struct stat st;
  if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) return Invalid();
  // Walk down: an existing folder goes on, a file in the way fails before
  // anything is created, a missing folder is created.
  const size_t length = std::strlen(host);
  bool creating = false;
  for (size_t i = rootLength + 1; i <= length; ++i) {
    if (i != length && host[i] != '/') continue;
    const char saved = host[i];
    host[i] = 0;
    bool ok;
    if (!creating && stat(host, &st) == 0) {
      ok = S_ISDIR(st.st_mode);
    } else {
      creating = true;
      ok = MakeOne(host, shared);
    }
    host[i] = saved;
    if (!ok) return Invalid();
  }
  return true;
}

bool RemoveDirectory(FileStackLayer*, FileRequest* r) {
  if (r->recursive) return File::RemoveDirectoryTree(r->path, false);
  char host[kHostPathSize];
  if (!r->path || !Resolve(r->path, host)) return Invalid();
  struct stat st;
  if (lstat(host, &st) != 0) return false;
  // A link to a folder is removed as a link.
  if (S_ISLNK(st.st_mode)) return stat(host, &st) == 0 && S_ISDIR(st.st_mode) && unlink(host) == 0;
  return rmdir(host) == 0;
}

}  // namespace Corvane::NativeLayer
