/*
 * Holds the process-wide log switches and turns the name of each log target into a path that core
 * log 0 writes to. A target asks the shared object for its folder once, in Open, and keeps the
 * path, so a later change of folder does not move it. The enabled flag and the level are read
 * again on each write.
 */
#include "DownloaderLog.h"

#include <cstring>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Log.h"

namespace {

constexpr int kMaxFolderNumber = 998;
constexpr uint32_t kProbeSize = 512;

}  // namespace

DownloaderLog& DownloaderLog::Instance() {
  static DownloaderLog log;
  return log;
}

void DownloaderLog::SetFolder(std::string_view folder) {
  Corvane::ScopedLock hold(lock_);
  folder_.assign(folder);
}

void DownloaderLog::SetEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }

void DownloaderLog::SetLevel(uint32_t level) { levelThreshold_.store(level, std::memory_order_relaxed); }

std::string DownloaderLog::Folder() {
  Corvane::ScopedLock hold(lock_);
  return folder_;
}

// The last character is cut off without a check, so "Logs/Peers/" gives the stem "Logs/Peers" and
// then the candidates "Logs/Peers/", "Logs/Peers-1/", "Logs/Peers-2/". When none up to 998 is
// free, the last one tried is kept as the answer.
std::string DownloaderLog::NumberedFolder(const std::string& requested) {
  Corvane::ScopedLock hold(lock_);
  auto found = numberedFolders_.find(requested);
  if (found != numberedFolders_.end()) return found->second;
  const std::string stem = requested.empty() ? std::string() : requested.substr(0, requested.size() - 1);
  std::string candidate;
  for (int n = 0; n <= kMaxFolderNumber; ++n) {
    candidate = stem;
    if (n > 0) candidate += "-" + std::to_string(n);
    candidate += "/";
    // The core log resolves the name as it will when the first line is
    // written, so the folder tested is the one the lines would land in.
    char probe[kProbeSize];
    if (!Corvane::Log::CreateLogFile(0, (candidate + "dummy.txt").c_str(), probe, sizeof probe, false)) continue;
    // Cutting after the last backslash drops "dummy.txt" and leaves the folder to test.
    if (char* cut = std::strrchr(probe, '\\')) cut[1] = 0;
    if (!Corvane::File::IsDirectory(probe)) break;
  }
  numberedFolders_.emplace(requested, candidate);
  return candidate;
}

void DownloaderLog::ResetForTesting() {
  Corvane::ScopedLock hold(lock_);
  levelThreshold_ = 0;
  enabled_ = true;
  folder_.clear();
  numberedFolders_.clear();
}

void LogTarget::Open(const char* subfolder, const char* name) {
  DownloaderLog& log = DownloaderLog::Instance();
  if (!log.Enabled()) return;
  std::string path = log.Folder();
  if (subfolder && *subfolder) {
    path += subfolder;
    path += "/";
    path = log.NumberedFolder(path);
  }
  if (name) path += name;
  path_ = std::move(path);
}

// With a threshold of 2, levels 0 to 2 are written. The cast turns -1 into 4294967295, so a
// negative level is dropped there.
void LogTarget::WriteLevel(int32_t level, const char* text) const {
  const DownloaderLog& log = DownloaderLog::Instance();
  if (!text || !log.Enabled() || path_.empty() || static_cast<uint32_t>(level) > log.Level()) return;
  Corvane::Log::Printf(0, path_.c_str(), "%s (L:%d)\n", text, level);
  // Out at once: a line held back is lost when the process dies.
  Corvane::Log::Flush(0);
}

void LogTarget::Write(const char* text) const {
  if (!text || !DownloaderLog::Instance().Enabled() || path_.empty()) return;
  Corvane::Log::Printf(0, path_.c_str(), "%s\n", text);
  Corvane::Log::Flush(0);
}

void LogTarget::Write(const std::string& text) const { Write(text.c_str()); }

const char* DownloaderLogPath() { return "Logs/Downloader.log"; }
