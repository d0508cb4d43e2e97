// The resume block of the piece state: saved at shutdown, loaded at start.

#include <cstdio>

#include "Corvane/Sys/Path.h"
#include "Corvane/Sys/String.h"
#include "Corvane/Sys/SystemInfo.h"
#include "Corvane/Sys/Time.h"
#include "btsession/DownloadStatus.h"
#include "storage.h"
#include "storagewrapper.h"
#include "storagewrapper/MetaBlock.h"

// Decides what the storage carries to the next start, where LoadMetaData rebuilds the piece state
// from it. A running download gets a freshly built block and the answer true. Every other path
// answers false and either leaves the current block in place or replaces it with an empty one,
// which LoadMetaData takes as nothing to restore.
bool StorageWrapper::SaveMetaData() {
  if (!storage_ || !session_) return false;
  if (!metaEnabled_ || restartRequested_) {
    storage_->SetMetaBlock({});
    return false;
  }
  // The block loaded at start goes back unchanged only while this run has not
  // written piece data: the carrying file is stamped by its size, so data
  // moved into it would go unseen and the old block would claim pieces whose
  // bytes are elsewhere now.
  const uint32_t state = Status().state;
  if (state != DownloadStatus::kRunning) {
    if (state == DownloadStatus::kComplete || dataWritten_) storage_->SetMetaBlock({});
    return false;
  }
  MetaBlock::Content content;
  content.infoHash = session_->InfoHash();
  content.filesStamp = storage_->GetFilesStamp();
  content.pieceCount = static_cast<uint32_t>(have_.Length());
  content.places.reserve(places_.size());
  for (const auto& [piece, position] : places_) {
    content.places.emplace_back(static_cast<uint32_t>(piece), static_cast<uint32_t>(position));
  }
  content.holes.assign(holes_.begin(), holes_.end());
  content.haveBytes = have_.ToBytes();
  std::vector<uint8_t> block = MetaBlock::Build(content);
  // Tested before AppendTrailer runs, because the appended bytes would hide the empty result that
  // means compression failed.
  if (block.empty()) {
    if (dataWritten_) storage_->SetMetaBlock({});
    return false;
  }
  Log("Saving meta data file...\n");
  MetaBlock::AppendTrailer(&block);
  storage_->SetMetaBlock(std::move(block));
  return true;
}

bool StorageWrapper::LoadMetaData() {
  if (!metaEnabled_ || !storage_ || !session_) return false;
  const std::vector<uint8_t>& block = storage_->GetMetaBlock();
  if (block.empty()) return false;
  MetaBlock::Content content;
  // The whole block is judged before any member is touched, so a refused one leaves the piece
  // state as it was.
  if (MetaBlock::Parse(block.data(), block.size(), session_->InfoHash(), storage_->GetFilesStamp(), numPieces_,
                       &content) != MetaBlock::Refusal::kNone) {
    return false;
  }
  for (const auto& [piece, position] : content.places) {
    SetPlace(static_cast<int32_t>(piece), static_cast<int32_t>(position));
  }
  for (uint32_t position : content.holes) {
    holes_.push_back(static_cast<int32_t>(position));
    inHoles_[position] = 1;
  }
  const Bitfield had(static_cast<int32_t>(content.pieceCount), content.haveBytes.data(),
                     static_cast<int32_t>(content.haveBytes.size()));
  // have_ starts empty and each had piece goes through MarkGot, instead of the loaded bits being
  // copied in.
  have_ = Bitfield(static_cast<int32_t>(numPieces_));
  // 12 pieces give a step of 2, so the status goes out after 2, 4, 6, 8, 10 and 12 pieces. Below
  // five pieces the step is 0 and it goes out after each one; testing for 0 first keeps the
  // remainder from dividing by zero.
  const uint32_t step = content.pieceCount / 5;
  for (uint32_t i = 0; i < content.pieceCount; ++i) {
    if (had.Get(static_cast<int32_t>(i))) {
      MarkGot(static_cast<int32_t>(i), false);
      UpdateProgress();
    }
    if (step == 0 || (i + 1) % step == 0) PublishStatus();
  }
  PublishStatus();
  Log("Loading meta data file...\n");
  return true;
}

// The stamp is the low 32 bits of the microsecond clock, written as eight hex digits behind the
// resume file's name.
bool StorageWrapper::MakeTempName(char* buffer, size_t size) const {
  char folder[520];
  if (!buffer || size == 0 || !session_ || !Corvane::Path::GetTempFolder(folder, sizeof folder)) return false;
  char name[300];
  const uint32_t stamp = static_cast<uint32_t>(Corvane::Time::GetMicroseconds());
  std::snprintf(name, sizeof name, "%s-%08x.tmp", session_->ResumeFileName().c_str(), stamp);
  return Corvane::Path::Combine(buffer, size, folder, name);
}
