#pragma once
// A plain HTTP/1.0 GET to a server of the test's own on 127.0.0.1 (a tracker's
// scrape or announce page), independent of the HTTP clients under test.

#include <cstdint>
#include <string>

namespace TestSupport {

// The body of the answer to "GET target" on 127.0.0.1:port, read until the
// server closes; empty when nothing came.
std::string LoopbackHttpGet(uint16_t port, const std::string& target);

}  // namespace TestSupport
