// The loopback test server in a process of its own, so that a benchmark's
// client does not share its process (and its cores' caches) with the server.
//
//   corvane_bench_http_server <resource>...
//     pattern:<path>:<size>:<seed>               a generated pattern, never held in memory
//     layout:<path>:<size>:<md5size>:<splitsize>:<seed>  generated data in its server layout
//     file:<path>:<size>:<seed>                  the same generated data, plain
//
// Prints "port <n>" on its own line once it listens, then serves until its
// standard input ends (the benchmark closes it, or exits).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/HttpServer/HttpServer.h"
#include "TestSupport/StreamingLayout/StreamingLayout.h"

namespace {

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ':');) out.push_back(item);
  return out;
}

bool Add(TestSupport::HttpServer& server, const std::string& resource) {
  std::vector<std::string> f = Split(resource);
  namespace Layout = TestSupport::StreamingLayout;
  if (f.size() == 4 && f[0] == "pattern") {
    server.SetPatternFile(f[1], std::stoull(f[2]), static_cast<uint32_t>(std::stoul(f[3])));
  } else if (f.size() == 4 && f[0] == "file") {
    server.SetFile(f[1], Layout::Data(std::stoull(f[2]), static_cast<uint32_t>(std::stoul(f[3]))));
  } else if (f.size() == 6 && f[0] == "layout") {
    Layout::Serve(server, f[1], Layout::Data(std::stoull(f[2]), static_cast<uint32_t>(std::stoul(f[5]))),
                  std::stoi(f[3]), std::stoi(f[4]));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TestSupport::HttpServer server;
  server.SetLogging(false);
  for (int i = 1; i < argc; ++i) {
    if (!Add(server, argv[i])) {
      std::fprintf(stderr, "unknown resource: %s\n", argv[i]);
      return 2;
    }
  }
  std::printf("port %d\n", static_cast<int>(server.Port()));
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
