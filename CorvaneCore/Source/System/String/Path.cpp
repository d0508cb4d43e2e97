// Path text functions; '/' and '\' are equal separators.

#include "Corvane/Sys/Path.h"

#include <cstring>

#include "Corvane/Sys/String.h"

namespace Corvane::Path {
namespace {

void Clear(char* dest, size_t size) {
  if (dest && size) dest[0] = 0;
}

// Copies source into dest mapping every `from` to `to` (0: no mapping); false
// and "" when it does not fit. dest may equal source.
bool CopyMapped(char* dest, const char* source, size_t size, char from, char to) {
  if (!dest || size == 0) return false;
  if (!source) {
    dest[0] = 0;
    return true;
  }
  const size_t len = std::strlen(source);
  if (len + 1 > size) {
    dest[0] = 0;
    return false;
  }
  // Runs through len so the terminator is copied too. The length is unchanged and each character
  // is read before its own slot is written, which is what lets dest be source.
  for (size_t i = 0; i <= len; ++i) dest[i] = source[i] == from ? to : source[i];
  return true;
}

}  // namespace

// A path ending in a separator gives a pointer to its terminator, so "a/b/" has an empty name. For
// a non-null path the result points into path.
const char* FindFileName(const char* path) {
  if (!path) return "";
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (IsSeparator(*p)) name = p + 1;
  }
  return name;
}

// Searches the name alone, so the dot in "dir.x/file" does not count. Without a dot the result is
// the empty text at the end of the name; ".cfg" gives "cfg".
const char* FindExtension(const char* path) {
  if (!path) return "";
  const char* name = FindFileName(path);
  const char* dot = std::strrchr(name, '.');
  return dot ? dot + 1 : name + std::strlen(name);
}

const char* FindFirstSeparatorN(const char* path, size_t n) {
  if (!path) return nullptr;
  for (size_t i = 0; i < n && path[i]; ++i) {
    if (IsSeparator(path[i])) return path + i;
  }
  return nullptr;
}

const char* FindLastSeparator(const char* path, size_t n) {
  if (!path) return nullptr;
  const char* found = nullptr;
  for (size_t i = 0; i < n && path[i]; ++i) {
    if (IsSeparator(path[i])) found = path + i;
  }
  return found;
}

const char* FindLastBackslash(const char* path) { return path ? std::strrchr(path, '\\') : nullptr; }

// The first separator in the path decides; a path with none gets a backslash.
char GuessSeparator(const char* path) {
  const char* sep = FindFirstSeparatorN(path, static_cast<size_t>(-1));
  return sep ? *sep : '\\';
}

// A separator of 0 means the kind the path already uses. An existing final separator of the other
// kind is replaced, not doubled, and an empty path becomes the separator alone. Failure leaves the
// path as it was.
bool AddTrailingSeparator(char* path, char separator, size_t size) {
  if (!path || size < 2) return false;
  if (separator == 0) separator = GuessSeparator(path);
  const size_t len = strnlen(path, size);
  if (len == size) return false;  // no terminator within size
  if (len == 0) {
    path[0] = separator;
    path[1] = 0;
    return true;
  }
  char& last = path[len - 1];
  if (last == separator) return true;
  if (IsSeparator(last)) {
    last = separator;
    return true;
  }
  if (len + 2 > size) return false;  // appending would cut the path
  path[len] = separator;
  path[len + 1] = 0;
  return true;
}

bool CopyWithBackslashes(char* dest, const char* source, size_t size) {
  return CopyMapped(dest, source, size, '/', '\\');
}

bool CopyWithForwardSlashes(char* dest, const char* source, size_t size) {
  return CopyMapped(dest, source, size, '\\', '/');
}

char* ConvertToBackslashes(const char* source, char* dest, size_t size) {
  return CopyWithBackslashes(dest, source, size) ? dest : nullptr;
}

char* ConvertToForwardSlashes(const char* source, char* dest, size_t size) {
  return CopyWithForwardSlashes(dest, source, size) ? dest : nullptr;
}

// Joins the parts with a separator between them and then makes the kinds agree: "a/b" and "\c\d"
// give "a/b/c/d". dest may be the directory buffer itself, but name is read after dest has been
// written and must not lie in it. An empty directory adds no separator. On failure a usable dest
// is left empty.
bool Combine(char* dest, size_t size, const char* directory, const char* name) {
  if (!dest || size == 0) return false;
  const size_t dirLen = String::Length(directory);
  if (dirLen + 1 > size) {
    dest[0] = 0;
    return false;
  }
  if (directory)
    std::memmove(dest, directory, dirLen + 1);
  else
    dest[0] = 0;
  if (dirLen > 0 && !AddTrailingSeparator(dest, 0, size)) {
    dest[0] = 0;
    return false;
  }
  const char* rest = name ? name : "";
  while (IsSeparator(*rest)) ++rest;
  // Measured again because the step above may have added a separator.
  const size_t have = std::strlen(dest);
  const size_t restLen = std::strlen(rest);
  if (have + restLen + 1 > size) {
    dest[0] = 0;
    return false;
  }
  std::memmove(dest + have, rest, restLen + 1);
  CopyUniformSeparators(dest, dest, size);
  return true;
}

// The two extra bytes hold the separator and the terminator. out is assigned last, so it may be
// the same string as directory or name.
bool JoinToString(std::string& out, const std::string& directory, const std::string& name) {
  std::string buffer(directory.size() + name.size() + 2, '\0');
  if (!Combine(buffer.data(), buffer.size(), directory.c_str(), name.c_str())) {
    out.clear();
    return false;
  }
  buffer.resize(std::strlen(buffer.c_str()));
  out = std::move(buffer);
  return true;
}

std::string Join(const std::string& directory, const std::string& name) {
  std::string out;
  JoinToString(out, directory, name);
  return out;
}

// The directory keeps its final separator: "a/b.txt" gives "a/" and "b.txt". An output that is
// null or has size 0 is skipped.
bool Split(const char* path, char* directory, size_t directorySize, char* name, size_t nameSize) {
  if (directory && directorySize == 0) directory = nullptr;
  if (name && nameSize == 0) name = nullptr;
  if (!path) {
    Clear(directory, directorySize);
    Clear(name, nameSize);
    return true;
  }
  const char* fileName = FindFileName(path);
  const size_t dirLen = static_cast<size_t>(fileName - path);
  const size_t nameLen = std::strlen(fileName);
  // Both sizes are checked before either copy, so a failure empties both outputs instead of
  // leaving half a result.
  if ((directory && dirLen + 1 > directorySize) || (name && nameLen + 1 > nameSize)) {
    Clear(directory, directorySize);
    Clear(name, nameSize);
    return false;
  }
  // Write the name first: directory may be the very buffer path lives in.
  if (name) std::memmove(name, fileName, nameLen + 1);
  if (directory) {
    std::memmove(directory, path, dirLen);
    directory[dirLen] = 0;
  }
  return true;
}

// Has no size parameter: dest must have room for kShortPathSize bytes.
bool CopyToForwardSlashesShort(char* dest, const char* path) {
  return CopyMapped(dest, path ? path : "", kShortPathSize, '\\', '/');
}

// The first separator met sets the kind for the rest: "a\b/c" becomes "a\b\c". Positions do not
// shift, so it can work in place, as Combine needs.
char* CopyUniformSeparators(char* dest, const char* source, size_t size) {
  if (!dest || size < 1) return nullptr;
  if (!source) {
    dest[0] = 0;
    return dest;
  }
  const size_t len = std::strlen(source);
  if (len + 1 > size) {
    dest[0] = 0;
    return nullptr;
  }
  char kind = 0;
  for (size_t i = 0; i <= len; ++i) {
    char c = source[i];
    if (IsSeparator(c)) {
      if (!kind)
        kind = c;
      else
        c = kind;
    }
    dest[i] = c;
  }
  return dest;
}

}  // namespace Corvane::Path
