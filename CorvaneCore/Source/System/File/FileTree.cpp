// Recursive folder removal on top of the File:: API, and the in-use test of
// program files.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Corvane/Sys/File.h"
#include "File/HostPath.h"
#include "File/NativeLayer.h"

namespace Corvane::File {

// Called by EnumerateDirectory for each entry, and calls it again for subfolders, so contents go
// before their folder. It returns true even after a failure so the walk continues; the failure is
// kept in the shared context.
bool RemoveTreeEntry(const DirectoryEntry* entry) {
  auto* context = static_cast<RemoveTreeContext*>(entry->context);
  char path[kFilePathBufferSize];
  // entry->folder must already end in a separator. Folders get a trailing slash so the next level
  // can join names the same way: "C:\a\" and "b" give "C:\a\b/".
  const int n = std::snprintf(path, sizeof path, entry->isDirectory ? "%s%s/" : "%s%s", entry->folder, entry->name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    context->success = 0;  // too long to name: left in place, never cut
    return true;
  }
  if (entry->isDirectory) {
    EnumerateDirectory(path, context, &RemoveTreeEntry, true);
    if (!RemoveDirectory(path)) context->success = 0;
  } else {
    if (context->resetAttributes) ResetAttributes(path);
    if (!Delete(path)) context->success = 0;
  }
  return true;
}

bool IsSymbolicLink(const char* path) { return path && NativeLayer::IsSymbolicLink(path); }

bool RemoveDirectoryTree(const char* path, bool resetAttributes) {
  if (!path) return false;
  // A link to a folder goes as a link; what it points at is not touched.
  if (NativeLayer::IsSymbolicLink(path)) return IsDirectory(path) && RemoveDirectory(path);
  if (GetPathType(path) != kPathDirectory) return false;
  char folder[kFilePathBufferSize];
  size_t length = std::strlen(path);
  // Room for the separator that may be added and for the terminator.
  if (length + 2 > sizeof folder) return false;
  std::memcpy(folder, path, length + 1);
  // Follows the path's own first separator, with a backslash when it has none: "C:/a" becomes
  // "C:/a/", and "C:/a\" becomes "C:/a/" too.
  const char* firstSep = std::strpbrk(path, "/\\");
  const char sep = firstSep ? *firstSep : '\\';
  if (length > 0 && (folder[length - 1] == '/' || folder[length - 1] == '\\')) {
    folder[length - 1] = sep;
  } else {
    folder[length++] = sep;
    folder[length] = 0;
  }
  RemoveTreeContext context{1, static_cast<uint8_t>(resetAttributes ? 1 : 0)};
  // The top folder is removed only when everything inside it went.
  if (!EnumerateDirectory(folder, &context, &RemoveTreeEntry, true) || !context.success) return false;
  return RemoveDirectory(path);
}

}  // namespace Corvane::File

namespace Corvane::Process {

bool IsExecutableInUse(const char* path) {
  if (!path) return false;
  const char* name = path;
  // Finds the last component first, so a dot in a folder name is not taken for the start of the
  // extension.
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  const char* dot = std::strrchr(name, '.');
  if (!dot || !(HostPath::NamesEqualNoCase(dot + 1, std::strlen(dot + 1), "exe", 3) ||
                HostPath::NamesEqualNoCase(dot + 1, std::strlen(dot + 1), "com", 3))) {
    return false;
  }
  char host[HostPath::kHostPathSize];
  struct stat file;
  if (!HostPath::ToHost(path, host, sizeof host) || stat(host, &file) != 0) return false;
  // The running processes' program files, by device and inode.
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool inUse = false;
  while (dirent* e = readdir(proc)) {
    // Process folders are named by number; the other entries of /proc are skipped.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char exe[300];
    std::snprintf(exe, sizeof exe, "/proc/%s/exe", e->d_name);
    struct stat st;
    // stat follows the exe link to the program file itself. If it fails, for instance because the
    // process has ended, the entry counts as no match.
    if (stat(exe, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) {
      inUse = true;
      break;
    }
  }
  closedir(proc);
  return inUse;
}

}  // namespace Corvane::Process
