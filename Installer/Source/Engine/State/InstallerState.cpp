/*
 * Tracks the archives an install has open, together with its paths, disc and pending repack
 * target. Archives sit in one stack per channel, stamped with the sequence number current at the
 * push, and popping takes the newest over all channels. Reused archives live in a separate list
 * that PopArchive does not touch. The search list caches pointers into these containers, so a
 * change to its channel or to the reused list marks it stale. ResetForPass first runs
 * ResetArchives, then clears what that keeps.
 */
#include "Engine/InstallerState.h"

#include "Engine/LocalizedText.h"
#include "Engine/TQXArchive.h"
#include "Tessel/GrFile.h"

namespace {

InstallerStatus CloseArchive(uint32_t archive) {
  // Read before the close, because a closed handle no longer yields its name.
  const std::string name = GetArchiveDisplayName(archive);
  if (GrFileCloseArchive(archive)) return InstallerStatus::Success();
  return LocalizedError("{Error%dClosing%s} {ContactTechSupport} (InstallerState::PopArchive)", GrFileGetLastError(),
                        name);
}

}  // namespace

InstallerState& InstallerState::Instance() {
  // Never destroyed: worker threads and exit-time code may still reach it.
  static InstallerState* state = new InstallerState;
  return *state;
}

InstallerState::InstallerState() = default;
InstallerState::~InstallerState() = default;

void InstallerState::MarkStaleIfCached(uint32_t channel) {
  if (channel == searchListChannel_) searchListStale_ = true;
}

void InstallerState::PushArchive(uint32_t channel, uint32_t archive) {
  channels_[channel].push_back({archive, sequence_});
  MarkStaleIfCached(channel);
}

void InstallerState::AddReusedArchive(uint32_t archive) {
  reused_.push_back({archive, kReusedSequence});
  searchListStale_ = true;
}

uint32_t InstallerState::NewestChannel() const {
  uint32_t newest = kChannelCount;
  for (uint32_t c = 0; c < kChannelCount; ++c) {
    if (channels_[c].empty()) continue;
    // The strict comparison lets the lower channel win a tie: tops of 6002 on channels 2 and 4
    // give 2. kChannelCount stands for no archive at all.
    if (newest == kChannelCount || channels_[c].back().sequence > channels_[newest].back().sequence) newest = c;
  }
  return newest;
}

const ArchiveEntry* InstallerState::GetTopArchive() const {
  const uint32_t c = NewestChannel();
  return c == kChannelCount ? nullptr : &channels_[c].back();
}

InstallerStatus InstallerState::PopArchive() {
  const uint32_t c = NewestChannel();
  if (c == kChannelCount) return InstallerStatus::Error("Archive stack is unbalanced. (InstallerState::PopArchive)");
  const ArchiveEntry entry = channels_[c].back();
  channels_[c].pop_back();
  MarkStaleIfCached(c);
  // Handle 0 records a failed open; it was pushed only to keep pushes and pops paired.
  if (entry.archive == 0) return InstallerStatus::Success();
  return CloseArchive(entry.archive);
}

InstallerStatus InstallerState::PopReusedArchives() {
  while (!reused_.empty()) {
    const ArchiveEntry entry = reused_.back();
    // Removed before the close, so a failing entry is not tried again when the caller repeats the
    // call.
    reused_.pop_back();
    searchListStale_ = true;
    InstallerStatus status = CloseArchive(entry.archive);
    if (status.IsError()) return status;
  }
  return InstallerStatus::Success();
}

const std::vector<const ArchiveEntry*>& InstallerState::GetArchiveSearchList(uint32_t channel) {
  // The pointers refer to the stored entries, so a caller must fetch the list again after a push
  // or pop.
  if (!searchListStale_ && channel == searchListChannel_) return searchList_;
  searchListChannel_ = channel;
  searchList_.clear();
  if (channel < kChannelCount)
    for (const ArchiveEntry& e : channels_[channel]) searchList_.push_back(&e);
  for (const ArchiveEntry& e : reused_) searchList_.push_back(&e);
  searchListStale_ = false;
  return searchList_;
}

InstallerStatus InstallerState::ReleaseRepackTarget() {
  ReleasableTarget* target = repackTarget_;
  // Cleared first, since the target may destroy itself while being released.
  repackTarget_ = nullptr;
  if (!target) return InstallerStatus::Success();
  return target->ReleaseTarget();
}

void InstallerState::SetDisc(std::string_view name, std::string_view title, std::string_view checkFile) {
  discName_ = name;
  discTitle_ = title;
  discCheckFile_ = checkFile;
}

void InstallerState::ClearDisc() { SetDisc({}, {}, {}); }

void InstallerState::ResetArchives() {
  size_t stacked = 0;
  for (const auto& channel : channels_) stacked += channel.size();
  // Counting first is enough: each pop removes one entry even when its close fails.
  for (size_t i = 0; i < stacked; ++i) PopArchive();
  if (repackTarget_) ReleaseRepackTarget();
  ClearDisc();
  sourcePath_.clear();
  basePath_.clear();
  targetPath_.clear();
  sequence_ = kInitialSequence;
  passNumber_ = 0;
}

void InstallerState::ResetForPass() {
  ResetArchives();
  installLocation_.clear();
  secondaryLocation_.clear();
  desktopShortcut_ = true;
  uninstallRecords_.clear();
  nonfatalDepth_ = 0;
  consumedBytes_.store(0, std::memory_order_relaxed);
  PopReusedArchives();
}
