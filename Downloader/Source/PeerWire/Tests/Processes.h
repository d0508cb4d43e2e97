#pragma once
// The scripted Python peer of the peer wire's tests (wire_peer.py, driven
// one command line at a time), and the long-running programs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "PeerWire/Tests/BackgroundProgram.h"
#include "TestSupport/LineProgram.h"
#include "TestSupport/Paths.h"

namespace WireTest {

// wire_peer.py, one command and one answer line at a time.
class ScriptedPeer {
 public:
  static std::string ScriptPath() { return TestSupport::SourcePath("Downloader/Source/PeerWire/Tests/wire_peer.py"); }

  bool Start() { return program_.Start({"python3", "-u", ScriptPath()}); }

  std::string Command(const std::string& line, int seconds = 90) { return program_.Command(line, seconds); }
  std::string ReadLine(int seconds) { return program_.ReadLine(seconds); }

 private:
  TestSupport::LineProgram program_;
};

}  // namespace WireTest
