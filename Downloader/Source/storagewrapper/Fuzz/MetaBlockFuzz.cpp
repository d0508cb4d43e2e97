// Fuzz target over the load of the resume block. The input is the block
// without its trailer; its info hash and files stamp are set to the
// download's, so that every other byte reaches the parser. The download:
// 9 pieces over three files, the first one on disk. Besides not crashing:
// whether the block is taken or the check runs, the piece state afterwards
// is one it can hold (each position used once, by a piece or a hole; every
// had piece placed; a piece away from home has its own position free; the
// amount left is what the missing pieces add up to; no spare have bit).

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Corvane/Sys/Log.h"
#include "DownloaderLog.h"
#include "Platform/Config.h"
#include "btsession/DownloadStatus.h"
#include "storage.h"
#include "storagewrapper.h"
#include "storagewrapper/MetaBlock.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr int32_t kPieceLength = 40;

class FuzzSession : public StorageWrapperSession {
 public:
  DownloadStatus& Status() override { return status; }
  void PublishStatus() override {}
  void OnDownloadComplete() override { status.state = DownloadStatus::kComplete; }
  void MarkComplete() override {}
  void CheckDiskSpace() override {}
  void LogTo(int32_t, const char*, const std::string&) override {}
  void RequestPieceAgain(int32_t) override {}
  void PieceLost(int32_t) override {}
  void CountBadPiece(SenderToken) override {}
  Sha1Digest InfoHash() const override { return Sha1Digest::Of("fuzz", 4); }
  std::string ResumeFileName() const override { return "CRV00000000.meta"; }
  std::string LogSubfolder() const override { return {}; }
  bool RestartOnBrokenPiece() const override { return false; }
  bool TestMode() const override { return false; }
  DownloadStatus status;
};

std::string g_root;
std::unique_ptr<Storage> g_storage;
std::vector<Sha1Digest> g_hashes;
const std::vector<ResponseFileEntry> kFiles = {{"C:\\dl\\a.bin", 150}, {"C:\\dl\\b.bin", 100}, {"C:\\dl\\c.bin", 90}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Corvane::Log::SetOption(0, Corvane::Log::kOptionDisabled, 1);
  DownloaderLog::Instance().SetEnabled(false);
  char pattern[] = "/tmp/corvane-metablock-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  g_root = pattern;
  Platform::Config::SetDataRoot(g_root);
  std::filesystem::create_directories(g_root + "/dl");
  std::string data(340, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  for (size_t at = 0; at < data.size(); at += kPieceLength) {
    g_hashes.push_back(Sha1Digest::Of(data.data() + at, std::min<size_t>(kPieceLength, data.size() - at)));
  }
  std::ofstream(g_root + "/dl/a.bin.part", std::ios::binary).write(data.data(), 150);
  g_storage = std::make_unique<Storage>();
  g_storage->SetSleepFunction([](uint32_t) {});
  if (!g_storage->Open(kFiles, false, false)) std::abort();
  std::atexit([] {
    g_storage.reset();
    std::filesystem::remove_all(g_root);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSession session;
  std::vector<uint8_t> block(data, data + size);
  if (block.size() >= MetaBlock::kHeaderSize) {
    std::memcpy(block.data() + MetaBlock::kInfoHashAt, session.InfoHash().bytes.data(), 20);
    const uint32_t stamp = g_storage->GetFilesStamp();
    for (int i = 0; i < 4; ++i) block[MetaBlock::kFilesStampAt + i] = static_cast<uint8_t>(stamp >> (8 * i));
  }
  MetaBlock::AppendTrailer(&block);
  g_storage->SetMetaBlock(block);

  StorageWrapper w;
  w.SetSleepFunction([](uint32_t) {});
  std::atomic<uint8_t> stop{0};
  PieceReportCounters report;
  w.Initialize(&session, g_storage.get(), 16, &g_hashes, kPieceLength, true, &stop, false, true, &report);

  const int32_t n = w.NumPieces();
  std::vector<int> used(static_cast<size_t>(n), 0);
  std::vector<int> isHole(static_cast<size_t>(n), 0);
  for (const auto& [piece, position] : w.Places()) {
    Require(piece >= 0 && piece < n && position >= 0 && position < n);
    Require(w.PieceAt(position) == piece);
    ++used[static_cast<size_t>(position)];
  }
  for (int32_t hole : w.Holes()) {
    Require(hole >= 0 && hole < n);
    ++used[static_cast<size_t>(hole)];
    isHole[static_cast<size_t>(hole)] = 1;
  }
  int64_t left = 0;
  for (int32_t i = 0; i < n; ++i) {
    Require(used[static_cast<size_t>(i)] <= 1);
    if (!w.HavePiece(i)) {
      left += w.PieceLength(i);
      continue;
    }
    auto place = w.Places().find(i);
    Require(place != w.Places().end());
    Require(place->second == i || isHole[static_cast<size_t>(i)]);
  }
  Require(left == w.GetAmountLeft());
  const std::vector<uint8_t> have = w.GetHaveBytes();
  Require(have.size() == (static_cast<size_t>(n) + 7) / 8);
  if (n % 8) Require((have.back() & (0xFF >> (n % 8))) == 0);
  return 0;
}
