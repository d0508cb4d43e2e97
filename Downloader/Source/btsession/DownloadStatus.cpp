/*
 * Guards the notices, the tracker address and the failure count while the rest of the record is
 * copied along with them. The accessors hold lock_ for their whole body and return values, so no
 * reference to guarded data leaves the record. Adding or removing a notice changes only the list;
 * the plain summary fields follow when UpdateNoticeSummary is called.
 */
#include "btsession/DownloadStatus.h"

#include <algorithm>

#include "Corvane/Sys/Time.h"

DownloadStatus::DownloadStatus() { createdAt = static_cast<uint32_t>(Corvane::Time::GetSeconds()); }

// The base starts out default-constructed and is assigned in the body, because copying it in the
// initializer list would read the other record before its lock is held. createdAt is taken over
// too, not set anew.
DownloadStatus::DownloadStatus(const DownloadStatus& other) : DownloadFigures() {
  Corvane::ScopedLock hold(other.lock_);
  static_cast<DownloadFigures&>(*this) = other;
  trackerAddress_ = other.trackerAddress_;
  trackerFailures_ = other.trackerFailures_;
  notices_ = other.notices_;
}

DownloadStatus& DownloadStatus::operator=(const DownloadStatus& other) {
  if (this == &other) return *this;
  // Taken whole under the other record's lock first, so two records are
  // never locked at once.
  DownloadStatus copy(other);
  Corvane::ScopedLock hold(lock_);
  static_cast<DownloadFigures&>(*this) = std::move(static_cast<DownloadFigures&>(copy));
  trackerAddress_ = std::move(copy.trackerAddress_);
  trackerFailures_ = copy.trackerFailures_;
  notices_ = std::move(copy.notices_);
  return *this;
}

void DownloadStatus::AddNotice(uint32_t code) {
  Corvane::ScopedLock hold(lock_);
  if (std::find(notices_.begin(), notices_.end(), code) == notices_.end()) notices_.push_back(code);
}

void DownloadStatus::RemoveNotice(uint32_t code) {
  Corvane::ScopedLock hold(lock_);
  auto found = std::find(notices_.begin(), notices_.end(), code);
  if (found != notices_.end()) notices_.erase(found);
}

bool DownloadStatus::HasNotice(uint32_t code) const {
  Corvane::ScopedLock hold(lock_);
  return std::find(notices_.begin(), notices_.end(), code) != notices_.end();
}

std::vector<uint32_t> DownloadStatus::Notices() const {
  Corvane::ScopedLock hold(lock_);
  return notices_;
}

// Level 1 means no notices, 2 some, 3 at least one of the three serious codes, wherever it stands
// in the list. The first two follow the order raised, with 0 for none: codes 1 then 17 give level
// 3, firstNotice 1 and secondNotice 17.
void DownloadStatus::UpdateNoticeSummary() {
  Corvane::ScopedLock hold(lock_);
  if (notices_.empty()) {
    noticeLevel = 1;
  } else {
    const auto serious = [](uint32_t c) {
      return c == kNoticeNotAuthorized || c == kNoticeExpired || c == kNoticeDiskFullPaused;
    };
    noticeLevel = std::any_of(notices_.begin(), notices_.end(), serious) ? 3 : 2;
  }
  firstNotice = notices_.size() > 0 ? notices_[0] : 0;
  secondNotice = notices_.size() > 1 ? notices_[1] : 0;
}

void DownloadStatus::SetTrackerAddress(const std::string& address) {
  Corvane::ScopedLock hold(lock_);
  trackerAddress_ = address;
}

std::string DownloadStatus::TrackerAddress() const {
  Corvane::ScopedLock hold(lock_);
  return trackerAddress_;
}

void DownloadStatus::AddTrackerFailure() {
  Corvane::ScopedLock hold(lock_);
  ++trackerFailures_;
}

void DownloadStatus::SetTrackerFailures(uint32_t count) {
  Corvane::ScopedLock hold(lock_);
  trackerFailures_ = count;
}

uint32_t DownloadStatus::TrackerFailures() const {
  Corvane::ScopedLock hold(lock_);
  return trackerFailures_;
}
