#pragma once
// Path text functions. '/' and '\' are both separators everywhere; these
// functions work on the text only and never touch the file system.
//
// A function that writes into a bounded buffer and would have to cut the
// result fails instead (false or null) and leaves the empty text: a silently
// shortened path would name a different file.

#include <cstddef>
#include <string>

namespace Corvane::Path {

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The part after the last separator (the whole text when none); "" for null.
const char* FindFileName(const char* path);
// The text after the last '.' of the file-name part, or the terminator when
// that part has no '.'; "" for null.
const char* FindExtension(const char* path);
// First / last separator within n bytes; null when none or null path.
const char* FindFirstSeparatorN(const char* path, size_t n);
const char* FindLastSeparator(const char* path, size_t n);
// Last '\'; null when none.
const char* FindLastBackslash(const char* path);
// The first separator in the path; '\' when there is none or the path is null.
char GuessSeparator(const char* path);

// Makes the path end in the separator (0: GuessSeparator): nothing when it
// already does, replaces a trailing separator of the other kind, else
// appends. An empty path becomes the separator alone. False (path unchanged)
// for a null path, a size below 2, or when the separator does not fit.
bool AddTrailingSeparator(char* path, char separator, size_t size);

// Copy turning every '/' into '\' (or every '\' into '/'); null source gives
// "". False (dest "") when the result does not fit.
bool CopyWithBackslashes(char* dest, const char* source, size_t size);
bool CopyWithForwardSlashes(char* dest, const char* source, size_t size);
// The same with the arguments in this order; returns dest, or null (dest "")
// when the result does not fit.
char* ConvertToBackslashes(const char* source, char* dest, size_t size);
char* ConvertToForwardSlashes(const char* source, char* dest, size_t size);

// Copies the directory; when that is not empty adds a trailing separator
// (GuessSeparator kind); skips the name's leading separators and appends the
// rest; finally turns every separator into the kind of the first one.
// Nothing for a null dest. False (dest "") when the result does not fit.
bool Combine(char* dest, size_t size, const char* directory, const char* name);
// Combine into a string of whatever length the result needs.
bool JoinToString(std::string& out, const std::string& directory, const std::string& name);
std::string Join(const std::string& directory, const std::string& name);

// The directory part with its trailing separator and the file-name part;
// either out may be null; a null path gives two empty texts. False (both "")
// when a part does not fit its buffer.
bool Split(const char* path, char* directory, size_t directorySize, char* name, size_t nameSize);

// The path with every '\' turned into '/', into dest of 256 bytes. False
// (dest "") when it does not fit.
constexpr size_t kShortPathSize = 256;
bool CopyToForwardSlashesShort(char* dest, const char* path);

// Copies up to the first separator unchanged, then the rest with every
// separator turned into the kind of that first one; returns dest. Null dest
// or size < 1 gives null; null source or size 1 gives "". Null (dest "")
// when the result does not fit. dest may equal source.
char* CopyUniformSeparators(char* dest, const char* source, size_t size);

}  // namespace Corvane::Path
