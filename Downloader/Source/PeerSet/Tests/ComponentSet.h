/*
 * Builds a working download around generated content that is the same on each run for the same
 * arguments. The content and options go into the ComponentSet constructor, which opens the
 * storage, lets the piece state find what is on disk, tells the picker, and then links piece
 * downloader, choker and Connecter through one TestSession. The piece state's callbacks travel
 * back through that session to the piece downloader by a plain pointer, which is null before the
 * downloader exists and again during teardown. If the storage does not open, construction stops
 * early and the later components stay null, so Ready comes before any use of them.
 */
#pragma once
// One download's peer side as the engine object builds it, for tests and the
// transfer benchmark: real files under a data root, the storage, the piece
// state, the picker, the session's measures, the piece downloader, the
// choker and a Connecter (or a test subclass of it), with a small session
// that stands in for the engine object. No gtest here, so the benchmark can
// use it too.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Choker.h"
#include "Connecter.h"
#include "LoadResponse.h"
#include "PeerSetSession.h"
#include "PieceDownloader.h"
#include "PiecePicker.h"
#include "RateMeasure.h"
#include "SessionConfig.h"
#include "Sha1Digest.h"
#include "TestSupport/TempDir.h"
#include "btsession/DownloadStatus.h"
#include "storage.h"
#include "storagewrapper.h"

namespace PeerSetTest {

// The content of a download: its files, the bytes end to end, the piece
// hashes and the info hash.
struct Torrent {
  std::vector<std::pair<std::string, int64_t>> files;  // names below the download folder
  int32_t pieceLength = 0;
  std::string data;
  std::vector<Sha1Digest> hashes;
  Sha1Digest infoHash;

  int32_t Pieces() const { return static_cast<int32_t>(hashes.size()); }
  int32_t LengthOf(int32_t piece) const {
    const int64_t begin = static_cast<int64_t>(piece) * pieceLength;
    // The last piece may be shorter: 191608 bytes in pieces of 32768 make 6 pieces, and piece 5
    // begins at 163840 and has 27768 bytes. The index must be below Pieces(); beyond it the result
    // is zero or negative.
    return static_cast<int32_t>(std::min<int64_t>(pieceLength, static_cast<int64_t>(data.size()) - begin));
  }
  std::string Block(int32_t piece, int32_t begin, int32_t length) const {
    // Both factors are widened before the multiplication, so a large offset does not overflow 32
    // bits. A range running past the end comes back shorter, and a start beyond the end throws.
    return data.substr(static_cast<size_t>(piece) * static_cast<size_t>(pieceLength) + static_cast<size_t>(begin),
                       static_cast<size_t>(length));
  }
  std::string Piece(int32_t piece) const { return Block(piece, 0, LengthOf(piece)); }
  // The bytes of one file.
  std::string FileData(size_t file) const {
    // Files lie end to end without padding, so a file starts at the sum of the lengths before it
    // and a piece may span two files.
    int64_t at = 0;
    for (size_t i = 0; i < file; ++i) at += files[i].second;
    return data.substr(static_cast<size_t>(at), static_cast<size_t>(files[file].second));
  }
};

// The piece length must be positive, or the hashing loop would not advance. A total of zero bytes
// gives no pieces.
inline Torrent MakeTorrent(const std::vector<std::pair<std::string, int64_t>>& files, int32_t pieceLength,
                           uint32_t seed = 11) {
  Torrent t;
  t.files = files;
  t.pieceLength = pieceLength;
  size_t total = 0;
  for (const auto& f : files) total += static_cast<size_t>(f.second);
  t.data.resize(total);
  // Unsigned arithmetic wraps modulo 2^32, so a seed yields the same bytes everywhere. Bits 16 to
  // 23 are taken because the lowest bits of such a generator repeat after very few steps.
  uint32_t x = seed * 2654435761u + 977;
  for (size_t i = 0; i < total; ++i) {
    x = x * 1103515245u + 12345;
    t.data[i] = static_cast<char>(x >> 16);
  }
  for (size_t at = 0; at < total; at += static_cast<size_t>(pieceLength)) {
    const size_t n = std::min(total - at, static_cast<size_t>(pieceLength));
    t.hashes.push_back(Sha1Digest::Of(t.data.data() + at, n));
  }
  // The info hash depends on the seed and the total size alone, here for example the text "info 61
  // 191608". Two torrents that differ only in file layout or piece length therefore share it; give
  // them different seeds to tell them apart.
  const std::string name = "info " + std::to_string(seed) + " " + std::to_string(total);
  t.infoHash = Sha1Digest::Of(name.data(), name.size());
  return t;
}

// The engine object as far as the piece state and the peer side ask it.
class TestSession : public StorageWrapperSession, public PeerSetSession {
 public:
  // --- StorageWrapperSession
  DownloadStatus& Status() override { return status; }
  void PublishStatus() override {}
  void OnDownloadComplete() override { completed.store(true); }
  void MarkComplete() override {}
  void CheckDiskSpace() override {}
  void LogTo(int32_t, const char*, const std::string&) override {}
  // The piece is recorded even while no downloader is linked, as during the wrapper's Initialize;
  // it is forwarded only once there is one.
  void RequestPieceAgain(int32_t piece) override {
    requestedAgain.push_back(piece);
    if (downloader) downloader->RequestPieceAgain(piece);
  }
  void PieceLost(int32_t) override {}
  void CountBadPiece(SenderToken sender) override {
    badSenders.push_back(sender);
    if (downloader) downloader->CountBadPiece(sender);
  }
  Sha1Digest InfoHash() const override { return infoHash; }
  std::string ResumeFileName() const override { return "CRV00000000.meta"; }
  std::string LogSubfolder() const override { return ""; }
  bool RestartOnBrokenPiece() const override { return false; }
  bool TestMode() const override { return false; }

  // --- PeerSetSession
  const SessionConfig& Config() const override { return config; }
  bool IsStopping() const override { return stopping.load(); }
  bool IsPaused() const override { return paused.load(); }
  // Two flags lead here: the constructor sets finished when nothing is left to fetch, and the
  // completion callback sets completed. A test that wants an unfinished download again must clear
  // both.
  bool IsFinished() const override { return finished.load() || completed.load(); }
  uint32_t GetRateState() const override { return rateState.load(); }
  uint32_t GetProfile() const override { return profile.load(); }
  bool IsPeerFiltered(uint32_t address) override {
    // The filter is copied under the lock and called outside it, so it may itself log or replace
    // the filter without deadlocking on this non-recursive mutex. With no filter set, no address
    // is filtered.
    std::function<bool(uint32_t)> f;
    {
      std::lock_guard<std::mutex> hold(lock_);
      f = filter;
    }
    return f && f(address);
  }
  void SessionLog(const std::string& line) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++logLines_;
    if (keepLog) log_.push_back(line);
  }
  bool LocalPeersChanged() const override { return false; }
  bool IsPeerByDNSSD(const std::string&) override { return false; }
  bool DiskSpacePaused() const override { return diskSpacePaused.load(); }
  double GetDownloadRate() override { return downloadRate.load(); }
  uint32_t WaitingPeerCount() const override { return waitingPeers.load(); }
  void NoteDataArrived() override { ++dataArrived; }

  std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> hold(lock_);
    return log_;
  }
  bool Logged(const std::string& line) const {
    // Searches a copy for a whole line, not a part of one. Log takes the lock itself, so it must
    // not be held here.
    const std::vector<std::string> lines = Log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void ClearLog() {
    std::lock_guard<std::mutex> hold(lock_);
    log_.clear();
  }
  void SetFilter(std::function<bool(uint32_t)> f) {
    std::lock_guard<std::mutex> hold(lock_);
    filter = std::move(f);
  }

  DownloadStatus status;
  SessionConfig config;
  Sha1Digest infoHash;
  // Not owned. The set links it after making the downloader and clears it before destroying that.
  PieceDownloader* downloader = nullptr;
  std::vector<int32_t> requestedAgain;
  std::vector<SenderToken> badSenders;
  std::atomic<bool> completed{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> finished{false};
  std::atomic<uint32_t> rateState{0};
  std::atomic<uint32_t> profile{kProfileDownloader};
  std::atomic<bool> diskSpacePaused{false};
  std::atomic<double> downloadRate{0};
  std::atomic<uint32_t> waitingPeers{0};
  std::atomic<uint32_t> dataArrived{0};
  // The session log is kept only when asked: a transfer writes lines per block.
  bool keepLog = true;

 private:
  mutable std::mutex lock_;
  std::function<bool(uint32_t)> filter;
  std::vector<std::string> log_;
  uint64_t logLines_ = 0;
};

// Slashes in either part become backslashes: "dl" and "sub/a.bin" give C:\dl\sub\a.bin.
inline std::string WindowsPath(const std::string& folder, const std::string& name) {
  std::string path = "C:\\" + folder + "\\" + name;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// Peer id of 20 bytes.
inline std::string PeerIdOf(const std::string& tag) {
  // The prefix takes 8 of the 20 bytes, leaving 12 for the tag. "fuzz0" is padded with 7 dashes; a
  // longer tag is cut, so tags that agree in their first 12 characters give the same id.
  std::string id = "-CV0100-" + tag;
  id.resize(20, '-');
  return id;
}

struct SetOptions {
  std::string folder = "dl";  // C:\<folder> below the data root
  bool seeded = false;        // the files are written whole before the start
  std::string peerTag = "A";
  SessionConfig config;
  int32_t requestSize = 16384;
};

// The components of one download in the order the engine object makes them,
// torn down in the reverse order (the Connecter first: its connections give
// their requests back to the piece downloader and the piece state).
template <class ConnecterType = Connecter>
class ComponentSet {
 public:
  ComponentSet(const TestSupport::ScopedDataRoot& root, const Torrent& torrent, const SetOptions& options)
      : torrent_(torrent),
        options_(options),
        upload_(options.config.ratePeriod, options.config.rateFudge),
        downloaded_(options.config.ratePeriod, 1),
        fromPeers_(options.config.ratePeriod, 1),
        fromLocal_(options.config.ratePeriod, 1),
        toLocal_(options.config.ratePeriod, 1),
        uploadFast_(options.config.ratePeriod, 1),
        downloadFast_(options.config.ratePeriod, 1),
        timeLeft_(static_cast<int64_t>(torrent.data.size())) {
    // Filled before the session is handed to any component, since they read the configuration and
    // info hash through it.
    session.config = options.config;
    session.infoHash = torrent.infoHash;
    if (options.seeded) {
      for (size_t i = 0; i < torrent.files.size(); ++i)
        TestSupport::WriteHostFile(root.Host(options.folder + "/" + torrent.files[i].first), torrent.FileData(i));
    }
    std::vector<ResponseFileEntry> entries;
    for (const auto& [name, length] : torrent.files) entries.push_back({WindowsPath(options.folder, name), length});
    storage.SetDownloadRoot("C:\\" + options.folder);
    // Waits return at once, so retries cost a test no real time.
    storage.SetSleepFunction([](uint32_t) {});
    opened_ = storage.Open(entries, false, false);
    if (!opened_) return;
    wrapper.SetSleepFunction([](uint32_t) {});
    wrapper.Initialize(&session, &storage, options.requestSize, &torrent_.hashes, torrent.pieceLength, true, &stop_,
                       false, false, &report_);
    picker = std::make_unique<PiecePicker>(torrent.Pieces(), static_cast<int32_t>(options.config.rarestFirstCutoff));
    // The picker does not look at the disk itself; pieces the wrapper already has are marked here,
    // before any peer can connect.
    for (int32_t i = 0; i < torrent.Pieces(); ++i) {
      if (wrapper.HavePiece(i)) picker->Complete(i);
    }
    if (wrapper.GetAmountLeft() == 0) session.finished.store(true);

    DownloadLimits limits;
    limits.requestBacklog = options.config.requestBacklog;
    limits.maxRequests = static_cast<int32_t>(options.config.maxRequests);
    limits.ratePeriod = options.config.ratePeriod;
    limits.snubTime = static_cast<int32_t>(options.config.snubTime);
    DownloadMeasures measures;
    measures.all = &downloaded_;
    measures.fromPeers = &fromPeers_;
    measures.fromLocalPeers = &fromLocal_;
    measures.whileFast = &downloadFast_;
    measures.timeLeft = &timeLeft_;
    downloader = std::make_unique<PieceDownloader>(session, wrapper, *picker, limits, torrent.Pieces(), measures);
    // From here on the piece state's callbacks reach the downloader. This has to precede the
    // Connecter, whose peers can set them off.
    session.downloader = downloader.get();
    choker =
        std::make_unique<Choker>(session, options.config.maxUploads, static_cast<int32_t>(options.config.minUploads));

    settings_.wire = PeerWireSettings::FromConfig(options.config);
    settings_.wire.infoHash = torrent.infoHash;
    settings_.wire.peerId = PeerIdOf(options.peerTag);
    settings_.wire.numPieces = torrent.Pieces();
    // The configured rate is scaled by 1024: 50 becomes 51200.
    settings_.maxUploadRate = options.config.maxUploadRate * 1024;
    settings_.maxConnections = options.config.maxAllowIn;
    uploads_.all = &upload_;
    uploads_.toLocalPeers = &toLocal_;
    uploads_.whileFast = &uploadFast_;
    RemakeConnecter();
  }

  // Destroys the Connecter (its connections with it) and makes a new one.
  void RemakeConnecter() {
    // The old one is destroyed first. Assigning the new one directly would construct it while the
    // old one still held its connections in the same choker and downloader.
    connecter.reset();
    connecter = std::make_unique<ConnecterType>(session, *downloader, *choker, wrapper, settings_, uploads_);
  }

  // The explicit order matters because the rate measures and settings are declared after these
  // pointers and so are destroyed before them; left to the members' own order, the Connecter and
  // downloader would outlive measures they point to. The session's link is cut only after the
  // connections are gone, so what they give back can still be forwarded, and before the downloader
  // goes, so it never dangles.
  ~ComponentSet() {
    connecter.reset();
    session.downloader = nullptr;
    choker.reset();
    downloader.reset();
  }

  bool Ready() const { return opened_ && !wrapper.StorageFailed(); }
  const Torrent& Content() const { return torrent_; }
  RateMeasure& UploadMeasure() { return upload_; }
  RateMeasure& DownloadMeasure() { return downloaded_; }
  RateMeasure& LocalUploadMeasure() { return toLocal_; }
  RateMeasure& FastUploadMeasure() { return uploadFast_; }
  RateMeasure& FastDownloadMeasure() { return downloadFast_; }
  PieceReportCounters& Report() { return report_; }

  // Session, storage and wrapper are declared in this order so that the wrapper, which points to
  // the other two, is destroyed first.
  TestSession session;
  Storage storage;
  StorageWrapper wrapper;
  std::unique_ptr<PiecePicker> picker;
  std::unique_ptr<PieceDownloader> downloader;
  std::unique_ptr<Choker> choker;
  std::unique_ptr<ConnecterType> connecter;

 private:
  // Held by reference, and the wrapper keeps a pointer to its hashes, so the torrent must outlive
  // the set; a temporary will not do.
  const Torrent& torrent_;
  SetOptions options_;
  // Kept as members so that RemakeConnecter can build another Connecter with the same settings and
  // measures.
  ConnecterSettings settings_;
  UploadMeasures uploads_;
  bool opened_ = false;
  // The wrapper receives the address of this flag; nothing here raises it.
  std::atomic<uint8_t> stop_{0};
  PieceReportCounters report_{};
  RateMeasure upload_, downloaded_, fromPeers_, fromLocal_, toLocal_, uploadFast_, downloadFast_;
  TimeLeftEstimator timeLeft_;
};

}  // namespace PeerSetTest
