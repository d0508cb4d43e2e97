#pragma once
// The folders a test finds its fixtures and programs in, whatever folder it
// was started from: ctest sets CORVANE_SOURCE_DIR and CORVANE_BIN_DIR; a test
// binary started by hand falls back to the folders of the build it belongs to.

#include <string>
#include <string_view>

namespace TestSupport {

// The repository's root folder, no trailing '/'.
std::string SourceDir();
// The build's program folder (build/bin: patchrunner, benchmarks).
std::string BinDir();
// A file or folder below the repository's root ("CorvaneCore/.../peer.py").
std::string SourcePath(std::string_view relative);

}  // namespace TestSupport
