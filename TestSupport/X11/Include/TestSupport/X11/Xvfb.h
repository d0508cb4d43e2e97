#pragma once
// An X server of the test's own: Xvfb on a display it picks itself
// (-displayfd), without TCP, stopped at the end of the scope. Tests whose
// server does not start skip (TestSupport::HasTool("Xvfb") first).

#include <sys/types.h>

#include <string>
#include <vector>

namespace TestSupport::X11 {

class Xvfb {
 public:
  explicit Xvfb(int width = 1024, int height = 768);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool Running() const { return pid_ > 0 && !display_.empty(); }
  const std::string& Display() const { return display_; }  // ":N"

  // Runs a program (argv[0] found on PATH) with DISPLAY set to this server;
  // its exit status, -1 when it could not run or had not ended after 60 s
  // (it is then killed). Output is discarded unless `output` is given.
  int Run(const std::vector<std::string>& argv, std::string* output = nullptr) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace TestSupport::X11
