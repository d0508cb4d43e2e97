/*
 * Builds a torrent in memory and joins it to real files and a StorageWrapper under test.
 * MakeDownload makes the bytes and hashes, OpenStorage opens the files, and Init hands the
 * storage, hashes, session, stop flag and counters to the wrapper by address. A test therefore
 * declares the download and storage before the wrapper. What the wrapper reports ends up in the
 * session's fields, and what it does to the files in the recording layer or on disk.
 */
#pragma once
// A download of real files in a fresh data root, a session that records what
// the piece state tells it, and a file layer that records every write.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Corvane/Sys/FileStack.h"
#include "TestSupport/FileLayers/FileLayers.h"
#include "btsession/DownloadStatus.h"
#include "storage.h"
#include "storage/Tests/StorageFixture.h"
#include "storagewrapper.h"

namespace PieceTest {

using StorageTest::Entries;
using StorageTest::FileList;
using StorageTest::Pattern;

// Answers the wrapper from public fields, which a test can change before Init, and appends
// callbacks to plain containers. Nothing here is locked, so callbacks must not run at the same
// time as each other or as the test's own reads.
class RecordingSession : public StorageWrapperSession {
 public:
  struct LogLine {
    int32_t number;
    std::string file;
    std::string text;
  };

  DownloadStatus& Status() override { return status; }
  // Copies the two values at each call, because status is overwritten as the work goes on and its
  // final content would not show the steps.
  void PublishStatus() override {
    ++published;
    publishedStates.push_back(status.state);
    publishedRecheck.push_back(status.recheckPercent);
  }
  void OnDownloadComplete() override {
    events.push_back("complete");
    status.state = DownloadStatus::kComplete;
    status.complete = 1;
  }
  void MarkComplete() override { events.push_back("mark"); }
  void CheckDiskSpace() override { ++diskChecks; }
  // A null file is stored as an empty string, since a std::string cannot be built from a null
  // pointer.
  void LogTo(int32_t number, const char* file, const std::string& text) override {
    logs.push_back({number, file ? file : "", text});
  }
  void RequestPieceAgain(int32_t piece) override { requestedAgain.push_back(piece); }
  void PieceLost(int32_t bytes) override { lostBytes += bytes; }
  void CountBadPiece(SenderToken sender) override { badSenders.push_back(sender); }
  Sha1Digest InfoHash() const override { return infoHash; }
  std::string ResumeFileName() const override { return "CRV0123ABCD.meta"; }
  std::string LogSubfolder() const override { return subfolder; }
  bool RestartOnBrokenPiece() const override { return restartOnBroken; }
  bool TestMode() const override { return testMode; }

  bool Logged(const std::string& text) const {
    for (const LogLine& l : logs) {
      if (l.text == text) return true;
    }
    return false;
  }

  DownloadStatus status;
  int published = 0;
  std::vector<uint32_t> publishedStates;
  std::vector<uint32_t> publishedRecheck;
  std::vector<std::string> events;
  int diskChecks = 0;
  std::vector<LogLine> logs;
  std::vector<int32_t> requestedAgain;
  int64_t lostBytes = 0;
  std::vector<SenderToken> badSenders;
  Sha1Digest infoHash = Sha1Digest::Of("info", 4);
  std::string subfolder = "peer";
  bool restartOnBroken = false;
  bool testMode = false;
};

// The torrent: its files, its bytes end to end and its piece hashes.
struct Download {
  FileList files;
  int32_t pieceLength = 0;
  std::string data;
  std::vector<Sha1Digest> hashes;

  int32_t Pieces() const { return static_cast<int32_t>(hashes.size()); }
  // Only the last piece can be shorter: with 180 bytes in pieces of 40, piece 4 gets min(40, 180 -
  // 160) = 20. The index must lie between 0 and Pieces() - 1. The product is taken in 64 bits so
  // that it cannot overflow for a large download.
  int32_t LengthOf(int32_t piece) const {
    const int64_t begin = static_cast<int64_t>(piece) * pieceLength;
    return static_cast<int32_t>(std::min<int64_t>(pieceLength, static_cast<int64_t>(data.size()) - begin));
  }
  std::string Piece(int32_t piece) const {
    return data.substr(static_cast<size_t>(piece) * static_cast<size_t>(pieceLength),
                       static_cast<size_t>(LengthOf(piece)));
  }
};

// Hashes the files' bytes joined end to end, so a piece may span two files. The piece length must
// be above zero, or the loop would not advance.
inline Download MakeDownload(const FileList& files, int32_t pieceLength, uint32_t seed = 7) {
  Download d;
  d.files = files;
  d.pieceLength = pieceLength;
  size_t total = 0;
  for (const auto& f : files) total += static_cast<size_t>(f.second);
  d.data = Pattern(total, seed);
  for (size_t at = 0; at < total; at += static_cast<size_t>(pieceLength)) {
    const size_t n = std::min(total - at, static_cast<size_t>(pieceLength));
    d.hashes.push_back(Sha1Digest::Of(d.data.data() + at, n));
  }
  return d;
}

// Writes and reads that reach the files, as (position, count) of WriteAt and
// ReadAt; a hook may act on each write before it goes down.
class RecordingFileLayer : public TestSupport::ScopedFileLayer {
 public:
  using WriteHook = std::function<void(int64_t position, uint32_t count)>;
  RecordingFileLayer() : ScopedFileLayer(&kTemplate) {}

  // Returns a copy made under the lock, so the caller can walk it while more writes arrive.
  std::vector<std::pair<int64_t, uint32_t>> Writes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return writes_;
  }
  std::vector<std::pair<int64_t, uint32_t>> Reads() const {
    std::lock_guard<std::mutex> hold(lock_);
    return reads_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    writes_.clear();
    reads_.clear();
  }
  // Takes no lock, so set the hook before another thread starts to write.
  void SetWriteHook(WriteHook hook) { hook_ = std::move(hook); }

  static const Corvane::FileStackLayer kTemplate;

 private:
  static bool Slot(Corvane::FileStackLayer* layer, Corvane::FileRequest* request);

  mutable std::mutex lock_;
  std::vector<std::pair<int64_t, uint32_t>> writes_;
  std::vector<std::pair<int64_t, uint32_t>> reads_;
  WriteHook hook_;
};

// The piece state over real files: the storage opened on the download's
// files, the session recording.
class PieceStateTest : public ::testing::Test, public StorageTest::StorageFolder {
 protected:
  // Returns null when Open fails. The sleep that does nothing is set first, so waits inside Open
  // cost no test time.
  std::unique_ptr<Storage> OpenStorage(const Download& d, bool preallocate = false) {
    auto storage = std::make_unique<Storage>();
    storage->SetDownloadRoot("C:\\dl");
    storage->SetSleepFunction([](uint32_t) {});
    if (!storage->Open(Entries(d.files), preallocate, false)) return nullptr;
    return storage;
  }

  // The sleep and clock functions go in before Initialize, which already pauses while it checks
  // pieces. Pauses are noted instead of waited for, and the clock reads the field at each call, so
  // a test moves time by changing `clock`.
  void Init(StorageWrapper& w, Storage& storage, const Download& d, bool checkHashes = true, bool metaEnabled = true,
            int32_t requestSize = 16384) {
    w.SetSleepFunction([this](uint32_t ms) { pauses.push_back(ms); });
    w.SetClock([this] { return clock; });
    w.Initialize(&session, &storage, requestSize, &d.hashes, d.pieceLength, checkHashes, &stop, false, metaEnabled,
                 &report);
  }

  // The byte-space content of the download's files as they lie on disk, with
  // missing bytes as zeros (".part" names included).
  std::string OnDisk(const Download& d) const {
    std::string out;
    for (const auto& [name, length] : d.files) {
      std::string content;
      if (Exists(name))
        content = Get(name);
      else if (Exists(name + ".part"))
        content = Get(name + ".part");
      // Also cuts a file that is too long, so the result has the length of the files' total and
      // can be compared with `data`.
      content.resize(static_cast<size_t>(length), '\0');
      out += content;
    }
    return out;
  }

  // Changes bytes of a file behind the download's back.
  void Patch(const std::string& relative, int64_t offset, const std::string& bytes) const {
    // Opening for both input and output keeps the other bytes; output alone would empty the file.
    std::fstream f(Host(relative), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good());
  }

  // Fixture members outlive a wrapper local to a test, whose destructor still logs through the
  // session.
  RecordingSession session;
  PieceReportCounters report;
  std::atomic<uint8_t> stop{0};
  uint32_t clock = 1000;
  std::vector<uint32_t> pauses;
};

}  // namespace PieceTest
