/*
 * Finds drives whose medium is new by comparing each look with the one before, and posts an
 * arrival message for each to the top-level windows. Poll does the looking, for a direct caller
 * and for the background thread alike. Acquire and Release count the watches: the first starts
 * that thread, and the last ends it by moving the generation on and waking it.
 */
#include "Platform/Media/Media.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Platform/Config.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"

namespace Platform::Media {
namespace {

constexpr int kDrives = 26;

const std::array<DEV_BROADCAST_VOLUME, kDrives>& Records() {
  static const std::array<DEV_BROADCAST_VOLUME, kDrives> records = [] {
    std::array<DEV_BROADCAST_VOLUME, kDrives> r{};
    for (int i = 0; i < kDrives; ++i) {
      // Bit i stands for the letter 'A' + i, so E: is index 4 with mask 0x10.
      r[i].dbcv_unitmask = 1u << i;
      r[i].dbcv_flags = DBTF_MEDIA;
    }
    return r;
  }();
  return records;
}

int IndexOf(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return -1;
  return letter - 'A';
}

// What the drive holds now: empty without a medium (or for a drive that
// takes none), else its folder and label.
std::string MediumOf(char letter) {
  const std::optional<Config::DriveEntry> entry = Config::GetDrive(letter);
  if (!entry) return std::string();
  if (entry->type != Config::DriveType::CdRom && entry->type != Config::DriveType::Removable) return std::string();
  // With an error_code, is_directory answers false instead of throwing when the folder cannot be
  // examined.
  std::error_code ignored;
  if (entry->hostFolder.empty() || !std::filesystem::is_directory(entry->hostFolder, ignored)) return std::string();
  // A change in either part makes a different string, so a new label on the same folder counts as
  // a new medium.
  return entry->hostFolder + '\n' + entry->label;
}

}  // namespace

struct MediaProvider::State {
  std::mutex lock;  // paired with wake
  std::condition_variable wake;
  std::array<std::string, kDrives> seen;
  bool learned = false;
  int watches = 0;
  uint64_t generation = 0;  // a looking thread runs while it matches its own
  uint32_t interval = 500;
  std::thread thread;
};

// Scans upwards from bit 0: 0x14 holds C: and E: and gives 'C'. Bits 26 to 31 name no letter and
// are ignored.
char DriveOfUnitMask(uint32_t unitMask) {
  for (int i = 0; i < kDrives; ++i) {
    if (unitMask & (1u << i)) return static_cast<char>('A' + i);
  }
  return '\0';
}

const DEV_BROADCAST_VOLUME* ArrivalRecord(char letter) {
  const int index = IndexOf(letter);
  return index < 0 ? nullptr : &Records()[index];
}

bool AnnounceArrival(char letter) {
  const DEV_BROADCAST_VOLUME* record = ArrivalRecord(letter);
  if (!record) return false;
  Window::EnumerateTopLevelWindows([&](Window::HWND window) {
    Window::PostMessage(window, Window::WM_DEVICECHANGE, DBT_DEVICEARRIVAL, Window::PtrToLParam(record));
    return true;
  });
  return true;
}

MediaProvider::MediaProvider() : state_(new State()) {}

MediaProvider::~MediaProvider() {
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    // Changed under the lock: the thread holds it from its check of generation until it waits, so
    // the notify cannot fall between the two and be lost.
    ++state_->generation;
  }
  state_->wake.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
  delete state_;
}

std::string MediaProvider::Poll() {
  std::string arrived;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    for (int i = 0; i < kDrives; ++i) {
      std::string now = MediumOf(static_cast<char>('A' + i));
      // An emptied drive is stored but not announced, so the same disc put back is an arrival if a
      // look fell in between.
      if (state_->learned && !now.empty() && now != state_->seen[i]) arrived += static_cast<char>('A' + i);
      state_->seen[i] = std::move(now);
    }
    state_->learned = true;
  }
  for (char letter : arrived) AnnounceArrival(letter);
  return arrived;
}

void MediaProvider::Forget() {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->learned = false;
}

void MediaProvider::Acquire() {
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    if (state_->watches > 0) {
      ++state_->watches;
      return;
    }
  }
  // The first look is the caller's, so what it set up before the watch is
  // never taken for an arrival by a thread that happened to start late.
  Poll();
  std::lock_guard<std::mutex> hold(state_->lock);
  // Poll ran without the lock held here, so another caller may have started the thread meanwhile;
  // the count is tested again.
  if (state_->watches++ > 0) return;
  const uint64_t mine = ++state_->generation;
  state_->thread = std::thread([this, mine] {
    std::unique_lock<std::mutex> wait(state_->lock);
    while (state_->generation == mine) {
      state_->wake.wait_for(wait, std::chrono::milliseconds(state_->interval));
      if (state_->generation != mine) break;
      // Poll locks the same non-recursive mutex, so holding it here would deadlock.
      wait.unlock();
      Poll();
      wait.lock();
    }
  });
}

void MediaProvider::Release() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    if (state_->watches == 0 || --state_->watches > 0) return;
    ++state_->generation;
    // Moved out so the join can run unlocked, as the thread needs the lock to finish. A new
    // Acquire may fill the member meanwhile.
    ending = std::move(state_->thread);
  }
  state_->wake.notify_all();
  if (ending.joinable()) ending.join();
}

bool MediaProvider::Watching() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->watches > 0;
}

void MediaProvider::SetInterval(uint32_t milliseconds) {
  std::lock_guard<std::mutex> hold(state_->lock);
  // A wait already under way keeps its old length; the new interval counts from the next one.
  state_->interval = milliseconds < 10 ? 10 : milliseconds;
}

MediaProvider& GetMediaProvider() {
  // Never deleted, so a watch released during static destruction still finds it.
  static MediaProvider* provider = new MediaProvider();
  return *provider;
}

}  // namespace Platform::Media
