#pragma once
// Third-party programs the tests use as peers (xz, bzip2, python3, openssl,
// ...): a test whose peer is not installed skips instead of failing.

#include <string_view>

namespace TestSupport {

// True when an executable of this name is on PATH.
bool HasTool(std::string_view name);

}  // namespace TestSupport
