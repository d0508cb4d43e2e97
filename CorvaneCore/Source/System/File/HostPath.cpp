/*
 * Turns Windows-style paths into host paths. FullPath makes a path absolute against a stored
 * working directory; ToHost maps the drive letter to a host folder and, if the exact name is
 * missing, matches components case-blind against the disk. The working directory is shared state
 * under one lock, read from the host on first use and afterwards changed only as a stored string.
 */
#include "File/HostPath.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Corvane/Sys/Mutex.h"
#include "Platform/Config.h"

namespace Corvane::HostPath {
namespace {

Mutex g_cwdLock;
std::string g_cwd;  // full Windows form; empty until first use

inline bool IsSep(char c) { return c == '/' || c == '\\'; }
inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The caller must hold g_cwdLock. If the host directory cannot be read or has no drive form, "C:\"
// is used, since FullPath relies on a leading drive letter and colon.
std::string WorkingDirectoryLocked() {
  if (g_cwd.empty()) {
    char host[kHostPathSize];
    std::string windows = getcwd(host, sizeof host) ? Platform::Paths::FromHostPath(host) : std::string("C:\\");
    if (windows.size() < 3 || windows[1] != ':') windows = "C:\\";
    g_cwd = windows;
  }
  return g_cwd;
}

// Appends one component to out (which holds "X:" plus "\comp" parts).
bool Push(std::string& out, const char* comp, size_t length) {
  if (length == 1 && comp[0] == '.') return true;
  if (length == 2 && comp[0] == '.' && comp[1] == '.') {
    const size_t last = out.rfind('\\');
    // ".." drops the last component, so "C:\a\b" becomes "C:\a". At "C:" there is no backslash
    // left to find, so the path cannot climb above the drive.
    if (last != std::string::npos && last >= 2) out.resize(last);
    return true;
  }
  out.push_back('\\');
  out.append(comp, length);
  return true;
}

void PushAll(std::string& out, const char* p) {
  while (*p) {
    while (IsSep(*p)) ++p;
    const char* start = p;
    while (*p && !IsSep(*p)) ++p;
    if (p > start) Push(out, start, static_cast<size_t>(p - start));
  }
}

// Decodes one UTF-8 sequence; malformed bytes stand for themselves.
uint32_t Decode(const unsigned char*& p, const unsigned char* end) {
  const unsigned char c = *p++;
  if (c < 0x80) return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  // The mask keeps the payload bits of the lead byte. For C3 A9, extra is 1 and the mask 0x1F,
  // giving 3; the next byte adds 0x29, so the result is 0xE9.
  uint32_t cp = c & (0x3F >> extra);
  // Values from 0x110000 up lie outside Unicode, so a malformed byte can equal only the same
  // malformed byte. Only that byte is consumed.
  if (extra == 0 || end - p < extra) return 0x110000 + c;
  for (int i = 0; i < extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0x110000 + c;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  p += extra;
  return cp;
}

// Simple upper-case mapping for the letters of Latin-1, Latin Extended-A,
// Greek and Cyrillic; other characters compare as they are.
uint32_t Upper(uint32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // In these ranges the capital is the odd code, so 0x13A maps to 0x139; in the rest of the
    // block it is the even one, so 0x101 maps to 0x100.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
    if (c == 0x131) return c;  // dotless i keeps its form on NTFS
    return (c & 1) ? c - 1 : c;
  }
  // Final sigma, 0x3C2, is left out because no capital sits 0x20 below it.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

}  // namespace

bool NamesEqualNoCase(const char* a, size_t aLength, const char* b, size_t bLength) {
  auto* pa = reinterpret_cast<const unsigned char*>(a);
  auto* pb = reinterpret_cast<const unsigned char*>(b);
  const unsigned char* ea = pa + aLength;
  const unsigned char* eb = pb + bLength;
  while (pa < ea && pb < eb) {
    if (Upper(Decode(pa, ea)) != Upper(Decode(pb, eb))) return false;
  }
  // Both names must be used up, otherwise a name would equal its own prefix.
  return pa == ea && pb == eb;
}

bool FullPath(const char* path, char* out, size_t size) {
  if (!path || !out || size == 0) return false;
  const char* p = path;
  // "\\?\C:\..." names the same file as "C:\...".
  if (IsSep(p[0]) && IsSep(p[1]) && p[2] == '?' && IsSep(p[3])) p += 4;
  std::string full;
  if (IsLetter(p[0]) && p[1] == ':') {
    const char drive = UpperAscii(p[0]);
    if (IsSep(p[2])) {
      full.assign(1, drive).push_back(':');
    } else {
      ScopedLock lock(g_cwdLock);
      const std::string cwd = WorkingDirectoryLocked();
      // A path such as "C:foo" is relative to its drive. With "C:\work" current it gives
      // "C:\work\foo", while "D:foo" starts at the root and gives "D:\foo".
      if (UpperAscii(cwd[0]) == drive) {
        full = cwd;
        if (full.size() == 3) full.resize(2);  // "C:\" -> "C:"
      } else {
        full.assign(1, drive).push_back(':');
      }
    }
    PushAll(full, p + 2);
  } else if (IsSep(p[0]) && IsSep(p[1])) {
    return false;  // network shares have no host counterpart
  } else {
    {
      ScopedLock lock(g_cwdLock);
      full = WorkingDirectoryLocked();
    }
    if (IsSep(p[0]))
      full.resize(2);  // the root of the working directory's drive
    else if (full.size() == 3)
      full.resize(2);
    PushAll(full, p);
  }
  // Push puts the separator before each component, so a bare drive still lacks its root backslash
  // here.
  if (full.size() == 2) full.push_back('\\');
  if (full.size() + 1 > size) return false;
  std::memcpy(out, full.c_str(), full.size() + 1);
  return true;
}

bool ToHost(const char* path, char* out, size_t size) {
  char windows[kHostPathSize];
  if (!FullPath(path, windows, sizeof windows)) return false;
  std::optional<std::string> folder = Platform::Config::GetDriveFolder(windows[0]);
  if (!folder || folder->empty()) return false;
  std::string host = *folder;
  // Every component brings its own slash, so a root of "/" would otherwise double it.
  if (host == "/") host.clear();
  const size_t rootLength = host.size();
  for (const char* c = windows + 2; *c; ++c) host.push_back(*c == '\\' ? '/' : *c);
  if (host.empty()) host = "/";
  if (host.size() > 1 && host.back() == '/') host.pop_back();

  struct stat st;
  // lstat rather than stat, so a link whose target is gone still counts as an existing name.
  if (lstat(host.c_str(), &st) != 0) {
    // Resolve component by component, case-blind, as far as the folders exist.
    size_t pos = rootLength;
    // pos stands on the slash before the next component. An exact match is taken first; otherwise
    // the parent folder is scanned and the first case-blind match wins.
    while (pos < host.size()) {
      const size_t start = pos + 1;
      size_t end = host.find('/', start);
      if (end == std::string::npos) end = host.size();
      const std::string prefix = host.substr(0, end);
      if (lstat(prefix.c_str(), &st) == 0) {
        pos = end;
        continue;
      }
      const std::string parent = pos == 0 ? std::string("/") : host.substr(0, pos);
      DIR* dir = opendir(parent.c_str());
      if (!dir) break;
      std::string match;
      while (dirent* entry = readdir(dir)) {
        const size_t n = std::strlen(entry->d_name);
        if (NamesEqualNoCase(entry->d_name, n, host.data() + start, end - start)) {
          match.assign(entry->d_name, n);
          break;
        }
      }
      closedir(dir);
      if (match.empty()) break;  // missing: the rest keeps the given case
      host.replace(start, end - start, match);
      // Computed from the match, as its byte length can differ from that of the name given.
      pos = start + match.size();
    }
  }
  if (host.size() + 1 > size) return false;
  std::memcpy(out, host.c_str(), host.size() + 1);
  return true;
}

// Expects the form FullPath produces, with a trailing backslash only on a drive root; the string
// is stored unchecked and later paths are appended to it.
void SetWorkingDirectory(const char* fullWindowsPath) {
  ScopedLock lock(g_cwdLock);
  g_cwd = fullWindowsPath;
}

bool GetWorkingDirectory(char* out, size_t size) {
  ScopedLock lock(g_cwdLock);
  const std::string cwd = WorkingDirectoryLocked();
  // A buffer that is too small fails and is left unwritten.
  if (!out || cwd.size() + 1 > size) return false;
  std::memcpy(out, cwd.c_str(), cwd.size() + 1);
  return true;
}

}  // namespace Corvane::HostPath
