/*
 * Runs the server program over two pipes: one becomes its standard input, the other carries back
 * the port it prints. The constructor blocks until that line arrives or the output ends, so
 * callers check Ok() before using Url(). The destructor closes the input to end the server, then
 * waits for it.
 */
#pragma once
// Starts corvane_bench_http_server (beside the benchmark program) as a child
// process and ends it when destroyed. Resources as that program takes them.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace BenchPeer {

class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& resources) {
    char self[PATH_MAX];
    // readlink adds no terminating zero, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = 0;
    std::string program(self);
    program = program.substr(0, program.rfind('/') + 1) + "corvane_bench_http_server";
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0) return;
    if (pipe(fromChild) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    // If the child kept this write end, its own input would never end and the destructor would
    // wait forever.
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::vector<std::string> args = {program};
    args.insert(args.end(), resources.begin(), resources.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    bool spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    // With the parent's copy closed, a child that exits without printing a port ends the read
    // below instead of blocking it.
    close(fromChild[1]);
    input_ = toChild[1];
    if (!spawned) {
      pid_ = -1;
      close(fromChild[0]);
      return;
    }
    FILE* out = fdopen(fromChild[0], "r");
    int port = 0;
    if (out && std::fscanf(out, "port %d", &port) == 1) port_ = port;
    if (out) std::fclose(out);
  }
  ~ServerProcess() {
    if (input_ >= 0) close(input_);  // the server ends when its input does
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  // A copy would close the same pipe and wait for the same child a second time.
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool Ok() const { return port_ > 0; }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

}  // namespace BenchPeer
