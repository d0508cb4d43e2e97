#pragma once
// The downloader's diagnostic logs: one main file ("Logs/Downloader.log") and
// files that parts of the engine open for themselves through a LogTarget.
// Lines go through core log 0, which appends them to the target's file.
// Logging is off unless the "Logging" setting is non-zero; that value is also
// the highest level a level-tagged line may have.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "Corvane/Sys/Mutex.h"

// The process-wide switches and the folders chosen in this run.
class DownloaderLog {
 public:
  static DownloaderLog& Instance();

  void SetFolder(std::string_view folder);
  void SetEnabled(bool enabled);
  void SetLevel(uint32_t level);

  std::string Folder();
  bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
  uint32_t Level() const { return levelThreshold_.load(std::memory_order_relaxed); }

  // The folder of this run for a requested folder (which ends in "/"): the
  // first of F, F-1, ... F-998 that does not exist yet when first asked for,
  // the same answer for every later request in this process.
  std::string NumberedFolder(const std::string& requested);

  // A fresh process as far as this object knows: switches as at start-up and
  // no folder chosen yet.
  void ResetForTesting();

 private:
  DownloaderLog() = default;

  std::atomic<uint32_t> levelThreshold_{0};
  std::atomic<bool> enabled_{true};
  Corvane::Mutex lock_;  // guards folder_ and numberedFolders_
  std::string folder_;
  std::map<std::string, std::string> numberedFolders_;
};

// One log file of a part of the downloader. An empty path writes nothing.
class LogTarget {
 public:
  // Does nothing while logging is off: a target opened then stays silent.
  void Open(const char* subfolder, const char* name);
  void WriteLevel(int32_t level, const char* text) const;
  void Write(const char* text) const;
  void Write(const std::string& text) const;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The main file, written on core log 0 whatever the switches say.
const char* DownloaderLogPath();
