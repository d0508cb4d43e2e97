#pragma once
// The facade's process-wide state: the initialised flag and the download
// manager, made at first use. At process exit (and in tests, by Reset) the
// manager is stopped and wound down before it goes, so no downloader thread
// outlives what it uses.

#include <atomic>
#include <memory>
#include <mutex>

#include "Manager/DownloadManager.h"

class FacadeState {
 public:
  static FacadeState& Instance();
  ~FacadeState();

  CQVDownloadManager& Manager();
  CQVDownloadManager* ExistingManager();
  // Stops and destroys the manager and clears the initialised flag.
  void Reset();

  std::atomic<bool> initialised{false};

 private:
  FacadeState() = default;
  std::mutex lock_;
  std::unique_ptr<CQVDownloadManager> manager_;
};
