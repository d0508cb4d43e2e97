/*
 * Starts an X server as a child process, learns its display number through a pipe, and runs other
 * programs against that display. Run refuses to start anything until the constructor has set both
 * pid_ and display_. Children pass through Quiet and then ExecOrDie, so they begin with their
 * standard streams on /dev/null and never return into the test's own code. The destructor ends the
 * server through Stop, while Run reaps its own child before it returns.
 */
#include "TestSupport/X11/Xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace TestSupport::X11 {
namespace {

// Ends a child we started: a polite request first, then for sure.
void Stop(pid_t pid) {
  // For kill, 0 and -1 stand for whole sets of processes, so a server that never started must not
  // get that far.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 200 waits of 25 ms give the child about 5 seconds to act on SIGTERM.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// execvp returns only on failure. _exit then skips the exit handlers and stdio buffers copied from
// the parent, and 127 is the status Run reports for a program that was not found.
[[noreturn]] void ExecOrDie(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

void Quiet() {
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // If one of 0 to 2 was closed before, open may have returned that very number, and closing it
    // would undo the redirection.
    if (null > 2) ::close(null);
  }
}

}  // namespace

Xvfb::Xvfb(int width, int height) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    const int out = ::dup(fds[1]);  // without close-on-exec, for -displayfd
    Quiet();
    ExecOrDie({"Xvfb", "-displayfd", std::to_string(out), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  // The server writes its display number once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      continue;
    }
    char c;
    const ssize_t n = ::read(fds[0], &c, 1);
    // The number ends at the newline, so "7\n" becomes ":7". End of file before any digit leaves
    // it empty, which counts as a failed start.
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    Stop(pid_);
    pid_ = -1;
    return;
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() { Stop(pid_); }

int Xvfb::Run(const std::vector<std::string>& argv, std::string* output) const {
  if (!Running() || argv.empty()) return -1;
  int fds[2] = {-1, -1};
  if (output && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Quiet has to come first: it points 1 at /dev/null, and the dup2 after it puts the pipe there
    // instead. Error output stays discarded.
    Quiet();
    if (output) ::dup2(fds[1], 1);
    ::setenv("DISPLAY", display_.c_str(), 1);
    ExecOrDie(argv);
  }
  // A tool that never ends (xdotool's --sync waits for ever for a window
  // that never gets there) must fail its test, not hold the whole suite.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Reading and waiting share this one deadline, so together they get 60 seconds, not 60 each.
  auto left = [&] {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  };
  bool late = false;
  if (output) {
    ::close(fds[1]);
    output->clear();
    char buffer[4096];
    while (pid > 0) {
      pollfd ready{fds[0], POLLIN, 0};
      const int wait = left();
      if (wait <= 0) {
        late = true;
        break;
      }
      const int polled = ::poll(&ready, 1, wait);
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) continue;
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of file means the output is complete, not that the child has ended; the loop below
      // still has to reap it.
      if (n <= 0) break;
      output->append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
  }
  if (pid < 0) return -1;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (late || left() <= 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace TestSupport::X11
