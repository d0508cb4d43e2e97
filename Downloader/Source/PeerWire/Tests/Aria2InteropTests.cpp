// The peer wire against aria2c, both ways, on 127.0.0.1 with discovery,
// local peer search and peer exchange off: this side downloading from an
// aria2c seed through the glue, and aria2c downloading from this side's
// upload over a complete Storage and its piece state, found through an opentracker the test
// starts and told of this side by one announce.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "LoadResponse.h"
#include "PeerWire/Tests/Processes.h"
#include "PeerWire/Tests/WireFixture.h"
#include "TestSupport/LoopbackHttp.h"
#include "TestSupport/Tools.h"
#include "Tests/Programs.h"
#include "TextUtilities.h"
#include "btsession/DownloadStatus.h"
#include "storage.h"
#include "storagewrapper.h"

namespace WireTest {
namespace {

// The program name comes first because BackgroundProgram::Start passes the whole list as argv and
// runs argv[0]. Callers append their own options and the torrent file. With the discovery options
// off, a connection comes about only through a direct connect or the tracker, so each test knows
// where its peers come from.
std::vector<std::string> Aria2Common(uint16_t listenPort) {
  return {"aria2c",
          "--enable-dht=false",
          "--enable-dht6=false",
          "--bt-enable-lpd=false",
          "--enable-peer-exchange=false",
          "--bt-external-ip=127.0.0.1",
          "--listen-port=" + std::to_string(listenPort),
          "--console-log-level=notice",
          "--summary-interval=0",
          "--file-allocation=none",
          "--check-certificate=false"};
}

// What the piece state needs of a session that only seeds.
class SeedingSession : public StorageWrapperSession {
 public:
  explicit SeedingSession(const Sha1Digest& hash) : hash_(hash) {}
  DownloadStatus& Status() override { return status_; }
  void PublishStatus() override {}
  // Of the callbacks that return nothing, this is the only one that records anything; the others
  // do nothing, since a session that only seeds has no pieces to ask for again.
  void OnDownloadComplete() override { status_.state = DownloadStatus::kComplete; }
  void MarkComplete() override {}
  void CheckDiskSpace() override {}
  void LogTo(int32_t, const char*, const std::string&) override {}
  void RequestPieceAgain(int32_t) override {}
  void PieceLost(int32_t) override {}
  void CountBadPiece(SenderToken) override {}
  Sha1Digest InfoHash() const override { return hash_; }
  std::string ResumeFileName() const override { return "CRVSEED.meta"; }
  std::string LogSubfolder() const override { return ""; }
  bool RestartOnBrokenPiece() const override { return false; }
  bool TestMode() const override { return false; }

 private:
  Sha1Digest hash_;
  DownloadStatus status_;
};

class Aria2InteropThreads : public WireFixture {
 protected:
  // The tools are looked for before the base fixture is set up. GTEST_SKIP returns from SetUp and
  // the test body does not run, but GoogleTest still calls TearDown, then on a fixture whose base
  // SetUp was not reached.
  void SetUp() override {
    for (const char* tool : {"aria2c", "mktorrent"})
      if (!TestSupport::HasTool(tool)) GTEST_SKIP() << tool << " is not installed";
    WireFixture::SetUp();
  }

  // Three files under C:\dl\fixture, described by a metainfo file of 32 KiB
  // pieces whose announce address is the given one.
  void MakeFixture(const std::string& announce) {
    // The sizes add up to 1305000 bytes: 39 full pieces of 32768 and a last one of 27048, so 40 in
    // all. No file ends on a piece boundary, in whatever order they are listed, so some pieces
    // span two files and the last piece is short.
    TestSupport::WriteHostFile(root_.Host("dl/fixture/a.bin"), Bytes(300000, 1));
    TestSupport::WriteHostFile(root_.Host("dl/fixture/sub/b.bin"), Bytes(1000000, 2));
    TestSupport::WriteHostFile(root_.Host("dl/fixture/c.txt"), Bytes(5000, 3));
    torrentFile_ = dir_.Join("fixture.torrent");
    // mktorrent takes the piece length as a power of two: 15 means 32768 bytes.
    ProgramResult made =
        RunProgram({"mktorrent", "-a", announce, "-l", "15", "-o", torrentFile_, root_.Host("dl/fixture")});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string bytes = TestSupport::ReadHostFile(torrentFile_);
    ASSERT_TRUE(ParseResponse(bytes.data(), bytes.size(), &info_));
    ASSERT_EQ(info_.files.size(), 3u);
    std::vector<uint8_t> content;
    // The content is joined in the order of the metainfo's file list, not in the order the files
    // were written above, because the piece hashes run over the files in that order. Another order
    // would give pieces that fail their SHA-1.
    for (const ResponseFileEntry& f : info_.files) {
      const std::string data = TestSupport::ReadHostFile(root_.Host("dl/fixture/" + f.path));
      ASSERT_EQ(static_cast<int64_t>(data.size()), f.length) << f.path;
      content.insert(content.end(), data.begin(), data.end());
    }
    Sha1Digest hash;
    hash.bytes = info_.infoHash;
    torrent_ = Torrent::FromMetainfo(hash, info_.pieceLength, info_.pieces, std::move(content));
    ASSERT_GT(torrent_.numPieces, 30);
  }

  // A linear congruential generator whose unsigned arithmetic wraps by definition, so the same
  // size and seed give the same bytes on each run. Bits 16 to 23 are taken because the low bits of
  // such a generator repeat after short periods.
  static std::string Bytes(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < size; ++i) {
      x = x * 1103515245u + 12345;
      s[i] = static_cast<char>(x >> 16);
    }
    return s;
  }

  // Used in the messages of failed assertions, perhaps before aria2c has created its log. A read
  // that throws gives an empty text, so the assertion's own failure is still the one reported.
  std::string Aria2Log() const {
    try {
      return TestSupport::ReadHostFile(dir_.Join("aria2c.log"));
    } catch (...) {
      return "";
    }
  }

  std::string torrentFile_;
  ResponseInfo info_;
  Torrent torrent_;
};

TEST_F(Aria2InteropThreads, ThisSideDownloadsEveryPieceFromAnAria2Seed) {
  // The test starts no tracker on this port, so aria2c learns of no peer from its announce and the
  // transfer depends on the connection this side opens.
  MakeFixture("http://127.0.0.1:" + std::to_string(Harness::UnusedPort()) + "/announce");
  Harness& h = MakeHarness(torrent_, {});
  h.backlog_ = 5;
  const uint16_t seedPort = Harness::UnusedPort();
  BackgroundProgram seed;
  std::vector<std::string> args = Aria2Common(seedPort);
  // -V makes aria2c check the files already in place and seed them. A seed ratio of 0.0 means no
  // ratio ends the seeding, and the seed time limits it to three minutes. The folder is the parent
  // of fixture, because aria2c adds the torrent's own name to it.
  args.insert(args.end(), {"-V", "--seed-ratio=0.0", "--seed-time=3", "--dir=" + root_.Host("dl"), torrentFile_});
  ASSERT_TRUE(seed.Start(args, dir_.Join("aria2c.log")));
  h.StartSessionThread();

  // aria2c listens once it has checked its files.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The failure count is read before connecting, so a rise above it belongs to an attempt
        // made since. An attempt settles when its connection exists, has failed or was closed
        // again; unless the connection is there, the next one follows after 200 ms.
        const int64_t failures = h.Locked([&] { return h.connectFailures_; });
        const uint32_t handle = h.ConnectOut(seedPort);
        const bool settled = h.WaitFor(
            [&] { return h.Find(handle) != nullptr || h.connectFailures_ > failures || h.ClosedByPort(seedPort); });
        if (settled && h.Find(handle)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      120))
      << Aria2Log();
  ASSERT_TRUE(h.WaitFor([&] { return h.piecesCompleted_ == torrent_.numPieces; }, 180))
      << h.piecesCompleted_ << " of " << torrent_.numPieces << "\n"
      << Aria2Log();
  h.Locked([&] {
    EXPECT_EQ(h.amountLeft_, 0);
    EXPECT_EQ(h.badPiecesSeen_, 0);
    EXPECT_EQ(h.unrequestedBlocks_, 0);
    EXPECT_TRUE(h.StoreIsSound());
    // Every piece passed the metainfo's SHA-1 (the harness checks each as it completes).
    for (int32_t i = 0; i < torrent_.numPieces; ++i) EXPECT_TRUE(h.have_.Get(i)) << i;
    return 0;
  });
  // Both sides complete: this side closes the connection to the seed.
  ASSERT_TRUE(h.WaitFor([&] { return h.ClosedByPort(seedPort) != nullptr; }));
  const ConnectionInfo info = h.Locked([&] { return h.ClosedByPort(seedPort)->info; });
  EXPECT_TRUE(info.locallyInitiated);
  // Exact equality: neither message headers nor a block received twice may be in the figure, which
  // is 1305000 for this fixture.
  EXPECT_EQ(info.bytesDownloaded, torrent_.totalLength);
  EXPECT_DOUBLE_EQ(info.completion, 1.0);
  const std::vector<std::string> calls = h.Locked([&] { return h.CallsOfPort(seedPort); });
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "ConnectionMade");
}

TEST_F(Aria2InteropThreads, Aria2DownloadsFromThisSidesUploadThroughATracker) {
  if (!TestSupport::HasTool("opentracker")) GTEST_SKIP() << "opentracker is not installed";
  // The port is chosen before the fixture is made because the announce address is written into the
  // torrent file, which aria2c later reads.
  const uint16_t trackerPort = Harness::UnusedPort();
  MakeFixture("http://127.0.0.1:" + std::to_string(trackerPort) + "/announce");

  Storage storage;
  storage.SetDownloadRoot("C:\\dl");
  // A copy, since the storage wants full Windows paths while info_.files must stay relative for
  // the comparison of the downloaded files at the end.
  std::vector<ResponseFileEntry> files = info_.files;
  for (ResponseFileEntry& f : files) f.path = "C:\\dl\\fixture\\" + f.path;
  ASSERT_TRUE(storage.Open(files, false, false));
  std::vector<int32_t> all;
  for (int32_t i = 0; i < torrent_.numPieces; ++i) all.push_back(i);
  Harness& h = MakeHarness(torrent_, all);
  // Blocks go out through the piece state over the files.
  SeedingSession session(torrent_.infoHash);
  StorageWrapper pieces;
  pieces.Initialize(&session, &storage, 16384, &torrent_.hashes, torrent_.pieceLength, true, nullptr, false, false,
                    nullptr);
  // Nothing left to get means that the piece state counts the whole torrent as held before a peer
  // asks for a block; otherwise a later failure could come from the files and not from the wire.
  ASSERT_EQ(pieces.GetAmountLeft(), 0);
  ASSERT_FALSE(pieces.StorageFailed());
  EXPECT_EQ(pieces.GetHaveBytes(), h.HaveBytes());
  h.pieceSource_ = [&](int32_t index, int32_t begin, int32_t length, void* out) {
    return pieces.GetPiece(index, begin, length, out);
  };
  // The session thread reads through the locals above: it ends before they go.
  struct StopFirst {
    Harness& harness;
    // Locals are destroyed in reverse order, so this runs before pieces, session and storage go,
    // also when a failed ASSERT leaves the test early.
    ~StopFirst() { harness.Shutdown(); }
  } stopFirst{h};

  // The tracker knows only this download; as root it locks itself into its
  // folder and drops to nobody, so the folder must be readable to all.
  TestSupport::TempDir trackerDir;
  chmod(trackerDir.Path().c_str(), 0755);
  const std::string hashHex = ToHex(info_.infoHash.data(), 20);
  const std::string whitelist = trackerDir.WriteFile("whitelist", hashHex + "\n");
  chmod(whitelist.c_str(), 0644);
  BackgroundProgram tracker;
  std::vector<std::string> trackerArgs = {
      "opentracker", "-i", "127.0.0.1", "-p", std::to_string(trackerPort), "-P", std::to_string(trackerPort)};
  // Once opentracker has changed its root to the folder given with -d, the whitelist's path is
  // resolved inside it, hence "/whitelist". Without root rights there is no such change, and the
  // full host path is needed.
  if (geteuid() == 0)
    trackerArgs.insert(trackerArgs.end(), {"-d", trackerDir.Path(), "-w", "/whitelist"});
  else
    trackerArgs.insert(trackerArgs.end(), {"-w", whitelist});
  ASSERT_TRUE(tracker.Start(trackerArgs, dir_.Join("opentracker.log"), trackerDir.Path()));

  // One announce of this side's listening port, as a seed.
  const std::string announce = "/announce?info_hash=" + UrlEncode(info_.infoHash.data(), 20) +
                               "&peer_id=" + UrlEncode(h.settings_.peerId) + "&port=" + std::to_string(h.listenPort_) +
                               "&uploaded=0&downloaded=0&left=0&event=started&compact=1";
  std::string reply;
  // The tracker may not be listening yet, so the announce is repeated every 100 ms until a reply
  // holds "interval", a key of a successful answer. With left=0 the tracker counts this side as a
  // seed.
  ASSERT_TRUE(WaitUntil(
      [&] {
        reply = TestSupport::LoopbackHttpGet(trackerPort, announce);
        if (reply.find("interval") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
      },
      60))
      << reply;
  EXPECT_EQ(reply.find("failure"), std::string::npos) << reply;

  h.StartSessionThread();
  TestSupport::TempDir out;
  BackgroundProgram leech;
  std::vector<std::string> args = Aria2Common(Harness::UnusedPort());
  // With a seed time of 0 aria2c exits as soon as its download is complete. The wait below relies
  // on that, and exit code 0 then stands for a finished download.
  args.insert(args.end(), {"--seed-time=0", "--dir=" + out.Path(), torrentFile_});
  ASSERT_TRUE(leech.Start(args, dir_.Join("aria2c.log")));
  int code = -1;
  ASSERT_TRUE(WaitUntil([&] { return leech.Exited(&code); }, 240)) << Aria2Log();
  EXPECT_EQ(code, 0) << Aria2Log();

  for (const ResponseFileEntry& f : info_.files) {
    std::string relative = f.path;
    // Paths from the metainfo may hold backslashes, while both host folders need forward slashes:
    // sub\b.bin becomes sub/b.bin.
    for (char& c : relative)
      if (c == '\\') c = '/';
    EXPECT_EQ(TestSupport::ReadHostFile(out.Join("fixture/" + relative)),
              TestSupport::ReadHostFile(root_.Host("dl/fixture/" + relative)))
        << relative;
  }
  h.Locked([&] {
    // A lower bound, not an equality, because a downloader may ask for the same block more than
    // once.
    EXPECT_GE(h.uploaded_, torrent_.totalLength);
    // aria2c's first, obfuscated start was refused, its plain one served.
    bool refused = false;
    for (const Harness::ClosedConnection& c : h.closed_)
      if (c.peerId.empty()) refused = true;
    EXPECT_TRUE(refused);
    return 0;
  });
  bool invalidLogged = false;
  // The lambda returns the list by value, so the log files are read from a copy, without holding
  // up the session thread.
  for (const Harness::ClosedConnection& c : h.Locked([&] { return h.closed_; })) {
    if (Has(logs_.Lines(c.logPath), "Invalid handshake")) invalidLogged = true;
  }
  EXPECT_TRUE(invalidLogged);
}

}  // namespace
}  // namespace WireTest
