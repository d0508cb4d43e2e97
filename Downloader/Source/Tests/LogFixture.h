#pragma once
// Points core log 0 and the downloader log at a temporary folder for a test
// and puts both back afterwards.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Corvane/Sys/Log.h"
#include "DownloaderLog.h"
#include "Platform/Config.h"
#include "TestSupport/TempDir.h"

class ScopedLogFolder {
 public:
  ScopedLogFolder() {
    // A file still open from before would take the lines meant for the new folder.
    Corvane::Log::Flush(0);
    const char* old = Corvane::Log::GetFolder(0);
    oldFolder_ = old ? old : "";
    windowsFolder_ = Platform::Paths::FromHostPath(dir_.Path()) + "\\";
    Corvane::Log::SetOption(0, Corvane::Log::kOptionFolder, reinterpret_cast<uintptr_t>(windowsFolder_.c_str()));
    DownloaderLog::Instance().ResetForTesting();
    DownloaderLog::Instance().SetFolder("Logs/");
  }
  ~ScopedLogFolder() {
    Corvane::Log::Flush(0);
    Corvane::Log::SetOption(0, Corvane::Log::kOptionFolder,
                            reinterpret_cast<uintptr_t>(oldFolder_.empty() ? nullptr : oldFolder_.c_str()));
    DownloaderLog::Instance().ResetForTesting();
  }

  const TestSupport::TempDir& Dir() const { return dir_; }
  // Host path of a file named relative to log 0's folder.
  std::string Host(const std::string& relative) const { return dir_.Join(relative); }

  // The lines of a log file without the core's time stamps and headers.
  std::vector<std::string> Lines(const std::string& relative) const {
    std::vector<std::string> lines;
    std::string text;
    try {
      text = TestSupport::ReadHostFile(Host(relative));
    } catch (...) {
      return lines;
    }
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.empty() || line[0] == '#') continue;
      // "hh:mm:ss.tttt " in front of every line.
      if (line.size() >= 14 && line[2] == ':' && line[5] == ':' && line[8] == '.' && line[13] == ' ')
        line = line.substr(14);
      lines.push_back(line);
    }
    return lines;
  }

 private:
  TestSupport::TempDir dir_;
  std::string windowsFolder_;
  std::string oldFolder_;
};
