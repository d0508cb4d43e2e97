#pragma once
// Path translation of the native layer: the system's Windows-form paths to
// host paths through the drive map (docs/platform.md).
//
// A relative path is resolved against the layer's working directory ('.' and
// '..' collapse as on Windows, never above a drive's root); the drive's host
// folder replaces "X:"; a host path that does not exist exactly is resolved
// component by component without regard to case, and the components that
// are still missing keep the case they were given. A result that does not
// fit its buffer fails; it is never cut.

#include <cstddef>

namespace Corvane::HostPath {

// Host path buffers of the native layer.
constexpr size_t kHostPathSize = 4096;

// The full Windows form of path ("C:\a\b", root "C:\") into out.
bool FullPath(const char* path, char* out, size_t size);
// The host path of path into out, case-resolved.
bool ToHost(const char* path, char* out, size_t size);

// The working directory (Windows form). Starts as the Windows form of the
// process's host working directory; SetWorkingDirectory takes a full path.
void SetWorkingDirectory(const char* fullWindowsPath);
bool GetWorkingDirectory(char* out, size_t size);

// Case-blind equality of two names (see docs/platform.md).
bool NamesEqualNoCase(const char* a, size_t aLength, const char* b, size_t bLength);

}  // namespace Corvane::HostPath
