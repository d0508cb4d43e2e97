#pragma once
// Runs the installer program (and its peers) as a child process with a data
// root of its own: no display, the test's environment otherwise.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace DemoTest {

struct ChildProcess {
  pid_t pid = -1;
  int outputPipe = -1;  // the child's standard output, when asked for
};

// Starts the program; standard error (and standard output unless a pipe is
// asked for) goes to the log file.
inline ChildProcess StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment, const std::string& logFile,
                                 bool pipeOutput = false) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("CORVANE_DATA_ROOT=", 0) == 0 ||
        entry.rfind("CORVANE_SCREENSHOT_DIR=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  for (const std::string& entry : environment) env.push_back(entry);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  if (pipeOutput && pipe(pipeFds) != 0) return {};
  ChildProcess child;
  child.pid = fork();
  if (child.pid == 0) {
    const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      dup2(log, 2);
      if (!pipeOutput) dup2(log, 1);
    }
    if (pipeOutput) dup2(pipeFds[1], 1);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (pipeOutput) {
    close(pipeFds[1]);
    child.outputPipe = pipeFds[0];
  }
  return child;
}

// The exit code; -1 when it did not end within the bound (it is killed).
inline int WaitForProgram(ChildProcess& child, std::chrono::seconds bound = std::chrono::seconds(300)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (true) {
    const pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) break;
    if (std::chrono::steady_clock::now() > until) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (child.outputPipe >= 0) close(child.outputPipe);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// One line of the child's standard output (the pipe), without its end.
inline std::string ReadLine(ChildProcess& child) {
  std::string line;
  char c = 0;
  while (read(child.outputPipe, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace DemoTest
