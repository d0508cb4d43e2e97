// The engine object over real files: initialisation results and failure
// codes, file layout, identity, the location lock across processes, and the
// step with its notices on a clock, free space and network state the test
// moves by hand.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Corvane/Sys/Log.h"
#include "Platform/Config.h"
#include "btsession/Bandwidth.h"
#include "btsession/Tests/SessionFixture.h"

namespace SessionTest {

// Binds to port 0 on the loopback address so that the system picks an unused port, then gives that
// number back. The socket is closed before returning, so nothing holds the port for the caller,
// who should bind it soon.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  // The address still holds port 0 after bind; only this call fills in the one the system chose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace SessionTest

namespace {

using namespace SessionTest;
namespace fs = std::filesystem;

// Three files of 55000 bytes together, one of them in a subfolder. That total returns below as the
// length, the missing disk space and the report's counters, so changing a size here means changing
// those as well.
Content ThreeFiles() { return MakeContent({{"a.bin", 20000}, {"sub\\b.bin", 30000}, {"c.bin", 5000}}, 16384); }

// Counts files and folders at every depth. A folder that does not exist counts as empty, so a test
// can ask for 0 whether or not the folder was ever made.
size_t CountEntries(const std::string& hostFolder) {
  std::error_code ec;
  if (!fs::exists(hostFolder, ec)) return 0;
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(hostFolder, ec); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

class BtSessionInit : public SessionFixture {};

TEST_F(BtSessionInit, NewDownloadRunsWithItsFilesBelowTheFolderAndName) {
  const Content c = ThreeFiles();
  ASSERT_EQ(Init(MakeResponse(c)), BtSession::kReady);
  EXPECT_EQ(session->GetStatus().state, DownloadStatus::kRunning);
  EXPECT_EQ(session->GetErrorCode(), 0u);
  const std::vector<ResponseFileEntry> files = session->Files();
  ASSERT_EQ(files.size(), 3u);
  // The download's name, Game, is put between the chosen folder and the relative path, and the
  // root path ends with it.
  EXPECT_EQ(files[0].path, "C:\\dl\\Game\\a.bin");
  EXPECT_EQ(files[1].path, "C:\\dl\\Game\\sub\\b.bin");
  EXPECT_EQ(session->GetStatus().rootPath, "C:\\dl\\Game");
  EXPECT_EQ(session->GetStatus().totalLength, 55000u);
  // Either name will do, since the test only asks that Init has created the file: under its final
  // name or with the .part ending.
  EXPECT_TRUE(fs::exists(Host("C:\\dl\\Game\\a.bin.part")) || fs::exists(Host("C:\\dl\\Game\\a.bin")));
  EXPECT_EQ(tracker->announceList, std::vector<std::string>{"http://127.0.0.1:9/announce"});
  EXPECT_EQ(tracker->Count("Start"), 1u);
  EXPECT_TRUE(session->TrackerReady());
  // With nothing else on the ports, the first one of the range is taken.
  EXPECT_EQ(session->GetListenPort(), config.minPort);
  EXPECT_TRUE(Logged("infohash: " + session->GetStatus().infoHashText));
  EXPECT_TRUE(Logged("storage initialized."));
  EXPECT_TRUE(Logged("tracker has been initialized."));
  EXPECT_EQ(sessionLog.front(), "Downloader initializing...");
  // The info hash is the response's own (the digest of the info bytes as
  // they stand), not a re-encoding's.
  const ResponseInfo r = MakeResponse(c);
  uint8_t hash[20];
  session->GetInfoHash(hash);
  EXPECT_EQ(0, memcmp(hash, r.infoHash.data(), 20));
}

TEST_F(BtSessionInit, FileLayoutTable) {
  struct Row {
    const char* name;
    std::string folder;
    bool ignoreRoot;
    bool single;
    bool multi;
    std::vector<std::string> want;
  };
  // The name is not added when the folder already ends in it, and upper or lower case makes no
  // difference there: GAME counts as Game and keeps its spelling. A single file takes the folder
  // setting as its own full path, unless the session is one of several; then the setting is a
  // folder again and the name goes below it.
  const Row rows[] = {
      {"ignore root",
       "C:\\Games",
       true,
       false,
       false,
       {"C:\\Games\\a.bin", "C:\\Games\\sub\\b.bin", "C:\\Games\\c.bin"}},
      {"name added",
       "C:\\Games",
       false,
       false,
       false,
       {"C:\\Games\\Game\\a.bin", "C:\\Games\\Game\\sub\\b.bin", "C:\\Games\\Game\\c.bin"}},
      {"name not added twice",
       "C:\\Games\\GAME",
       false,
       false,
       false,
       {"C:\\Games\\GAME\\a.bin", "C:\\Games\\GAME\\sub\\b.bin", "C:\\Games\\GAME\\c.bin"}},
      {"single file: the folder names the file", "C:\\x\\file.bin", false, true, false, {"C:\\x\\file.bin"}},
      {"single file of several downloads", "C:\\x\\file.bin", false, true, true, {"C:\\x\\file.bin\\Game"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Content c = row.single ? MakeContent({{"Game", 40000}}, 16384) : ThreeFiles();
    c.single = row.single;
    ResponseInfo r = MakeResponse(c);
    r.ignoreRoot = row.ignoreRoot;
    config.downloadFolder = row.folder;
    // The session is made by hand here because SetMultiSession needs the object, and the setting
    // must be in place before Init lays out the paths.
    Make();
    session->SetMultiSession(row.multi);
    ASSERT_EQ(Init(r), BtSession::kReady);
    std::vector<std::string> paths;
    for (const ResponseFileEntry& f : session->Files()) paths.push_back(f.path);
    EXPECT_EQ(paths, row.want);
    // Ends the row's session before the next is made. Rows may use the same location, as the last
    // two do, and a location still held would be refused.
    session->Shutdown();
    session.reset();
  }
}

TEST_F(BtSessionInit, FailureTable) {
  struct Row {
    const char* name;
    // Spoils one thing in otherwise good input: the fixture's config, the response or the profile,
    // which is why all three are passed by reference.
    std::function<void(SessionFixture&, ResponseInfo&, uint32_t&)> set;
    uint32_t result;
    uint32_t code;
    bool createsNothing;
  };
  // Profiles 0 to 2 exist, so 3 is the first unknown one. Both path rows give code 4: one climbs
  // out at once, the other goes down one level and then up two, so looking only at the start of
  // the path would miss it.
  const Row rows[] = {
      {"unknown profile", [](SessionFixture&, ResponseInfo&, uint32_t& p) { p = 3; }, 1, 1, true},
      {"no folder and no chooser",
       [](SessionFixture& f, ResponseInfo&, uint32_t&) { f.config.downloadFolderState = -1; }, 1, 9, true},
      {"a name leaving the folder", [](SessionFixture&, ResponseInfo& r, uint32_t&) { r.files[1].path = "..\\x"; }, 1,
       4, true},
      {"a path climbing out", [](SessionFixture&, ResponseInfo& r, uint32_t&) { r.files[0].path = "a\\..\\..\\b"; }, 1,
       4, true},
      // Last: it creates the files.
      {"empty announce list", [](SessionFixture&, ResponseInfo& r, uint32_t&) { r.announce.clear(); }, 1, 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what an earlier row changed, such as the folder state of -1. gtest calls SetUp once
    // per test and not per row, so it is called again by hand.
    config = SessionConfig();
    SetUp();
    ResponseInfo r = MakeResponse(ThreeFiles());
    uint32_t profile = 0;
    row.set(*this, r, profile);
    EXPECT_EQ(Init(r, profile), row.result);
    EXPECT_EQ(session->GetErrorCode(), row.code);
    if (row.createsNothing) {
      // A refusal must come before anything is written: not even an empty folder may be left
      // behind.
      EXPECT_EQ(CountEntries(Host("C:\\dl")), 0u);
    }
    session->Shutdown();
    session.reset();
  }
}

// a.bin is 20000 bytes long, so the file after it does not begin on a multiple of 16384. Such a
// layout is refused in streaming mode with the same code 4 as a bad path, and the state becomes
// failed.
TEST_F(BtSessionInit, StreamingWithoutAlignmentIsRefused) {
  config.streamingMode = true;
  EXPECT_EQ(Init(MakeResponse(ThreeFiles())), BtSession::kFailed);
  EXPECT_EQ(session->GetErrorCode(), 4u);
  EXPECT_EQ(session->GetStatus().state, DownloadStatus::kFailed);
  EXPECT_TRUE(Logged("It's not a valid torrent file for streaming."));
}

TEST_F(BtSessionInit, NoFreeSpace) {
  struct Row {
    bool stopOnLowDisk;
    uint32_t result, code;
    bool notice16;
  };
  // The same full disk is an error or a mere notice, depending on stopOnLowDisk. With it Init
  // fails with code 2; without it the download is ready and carries the notice.
  for (const Row& row : {Row{true, 1, 2, false}, Row{false, 0, 0, true}}) {
    SCOPED_TRACE(row.stopOnLowDisk);
    SetUp();
    // Set after SetUp, like the free space below, so that preparing the row again cannot undo
    // them.
    config.stopOnLowDisk = row.stopOnLowDisk;
    env.freeSpace = 0;
    EXPECT_EQ(Init(MakeResponse(ThreeFiles())), row.result);
    EXPECT_EQ(session->GetErrorCode(), row.code);
    if (row.code == 2) {
      // The detail of code 2 is the number of bytes needed, here the whole download as nothing is
      // on disk yet.
      EXPECT_EQ(session->GetErrorDetail(), 55000u);
    }
    EXPECT_EQ(session->GetStatus().HasNotice(DownloadStatus::kNoticeLowDisk), row.notice16);
    session->Shutdown();
    session.reset();
  }
}

TEST_F(BtSessionInit, EveryListenPortTakenStillRuns) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Takes the port on all addresses, not just loopback, so the session cannot get it on another
  // one.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  // Narrows the range to the single port just taken, which leaves the session no other to try.
  config.minPort = config.maxPort = ntohs(a.sin_port);
  EXPECT_EQ(Init(MakeResponse(ThreeFiles())), BtSession::kReady);
  EXPECT_TRUE(session->GetStatus().HasNotice(DownloadStatus::kNoticeNoListenPort));
  EXPECT_TRUE(Logged("couldn't start server"));
  // The search stops one past the end of the range: with a range of 5000 to 5000 the port reads
  // 5001. A port above maxPort therefore means that the session is not listening.
  EXPECT_EQ(session->GetListenPort(), config.maxPort + 1);
  close(fd);
}

// The files are written under their final names with the right bytes before Init, whose check then
// finds the download complete without a single step.
TEST_F(BtSessionInit, CompleteDataOnDiskStaysComplete) {
  const Content c = ThreeFiles();
  for (size_t i = 0; i < c.files.size(); ++i) {
    std::string path = "C:\\dl\\Game\\" + c.files[i].first;
    TestSupport::WriteHostFile(Host(path), c.FileData(i));
  }
  EXPECT_EQ(Init(MakeResponse(c)), BtSession::kReady);
  EXPECT_EQ(session->GetStatus().state, DownloadStatus::kComplete);
  EXPECT_TRUE(session->IsFinished());
}

TEST_F(BtSessionInit, StopDuringTheCheckOfAnIncompleteDownloadGivesThree) {
  // Raised before Init, so the check of the files is the first thing to see it. The result then is
  // the stopped one and not a failure.
  stop = 1;
  EXPECT_EQ(Init(MakeResponse(ThreeFiles())), BtSession::kStoppedIncomplete);
  stop = 0;
}

TEST_F(BtSessionInit, PeerIdAndResumeName) {
  ASSERT_EQ(Init(MakeResponse(ThreeFiles())), BtSession::kReady);
  const std::string id = session->GetPeerId();
  ASSERT_EQ(id.size(), 20u);
  // The length is given because the prefix holds a zero byte, at which a plain C string would end
  // after three characters.
  EXPECT_EQ(id.substr(0, 5), std::string("CRV\x00\x02", 5));
  const std::string key = session->GetAnnounceKey();
  ASSERT_EQ(key.size(), 8u);
  EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The resume file is named after the announce key, so a renewed id also means another file name.
  EXPECT_EQ(session->ResumeFileName(), "CRV" + key + ".meta");
  // The same folder gives the same second half only with the same counter:
  // a renewal gives another id and key.
  session->RenewPeerId();
  EXPECT_NE(session->GetPeerId(), id);
  EXPECT_NE(session->GetAnnounceKey(), key);
  // The log folder is the escaped id.
  EXPECT_EQ(session->LogSubfolder(), EscapeFileName(id, true));
  EXPECT_NE(session->GetLog().Path().find("peer.log"), std::string::npos);
}

// Both ids are made for the same folder, so whatever differs between them does not come from the
// folder.
TEST(BtSessionPeerId, FolderChangesOnlyTheSecondPart) {
  std::string a, ka, b, kb;
  BtSession::MakePeerId(&a, &ka, "C:\\one");
  BtSession::MakePeerId(&b, &kb, "C:\\one");
  // The counter moved on: everything after the prefix differs.
  EXPECT_NE(a.substr(5, 10), b.substr(5, 10));
  EXPECT_EQ(a.size(), 20u);
}

// A download location held by another process: 6 after five attempts.
TEST_F(BtSessionInit, LocationHeldByAnotherProcess) {
  // One pipe for each direction: the child reports on fromChild that it has the lock, then waits
  // on toChild until the parent lets it go.
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  // The holder must be a real second process, as this test is about the lock between processes;
  // the one within a process has its own test below.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NamedLockHandle* h = AcquireNamedLock("C:\\dl\\Game");
    const char ok = h ? 'y' : 'n';
    (void)!write(fromChild[1], &ok, 1);
    // Blocks until the parent writes, and the lock stays held for that long.
    char c;
    (void)!read(toChild[0], &c, 1);
    // Leaves without running destructors or the rest of the test program, which belong to the
    // parent.
    _exit(0);
  }
  char ok = 0;
  // Waits until the child has tried for the lock. Without this, Init could run first and take the
  // location itself.
  ASSERT_EQ(read(fromChild[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(Init(MakeResponse(ThreeFiles())), BtSession::kFailed);
  EXPECT_EQ(session->GetErrorCode(), 6u);
  // The refusal comes before the session changes state, so it still reads as created and not as
  // failed, unlike the other failures.
  EXPECT_EQ(session->GetStatus().state, DownloadStatus::kCreated);
  // The waits between attempts go through the test's environment, which counts them.
  EXPECT_EQ(env.sleeps.load(), 5u);
  EXPECT_EQ(session->LocationLockName(), "C:\\dl\\Game");
  (void)!write(toChild[1], "x", 1);
  int status = 0;
  // Waits for the child's end, and with it the release of the lock. The second Init below would
  // otherwise race with a child that is still on its way out.
  waitpid(child, &status, 0);
  close(toChild[0]);
  close(toChild[1]);
  close(fromChild[0]);
  close(fromChild[1]);
  session->Shutdown();
  session.reset();
  // Freed with its holder: the next download takes it.
  SetUp();
  EXPECT_EQ(Init(MakeResponse(ThreeFiles())), BtSession::kReady);
}

TEST_F(BtSessionInit, SecondDownloadOfTheSameFolderInTheProcess) {
  ASSERT_EQ(Init(MakeResponse(ThreeFiles())), BtSession::kReady);
  // The second session gets flags of its own, so that neither session can stop or steer the other
  // through them.
  std::atomic<uint8_t> stop2{0}, engine2{0}, allow2{1}, control2{1};
  BtSession second(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  second.SetEnvironment(&env);
  // Same config and same response, so the same location as the running session. It fails with the
  // code that another process's lock gives, which shows that the lock also holds within one
  // process.
  EXPECT_EQ(second.Initialize(config, &stop2, &engine2, &allow2, &control2, MakeResponse(ThreeFiles()), &settings, 0,
                              nullptr),
            BtSession::kFailed);
  EXPECT_EQ(second.GetErrorCode(), 6u);
  second.Shutdown();
}

// The report outlives the session: the fixture's TearDown shuts the session
// down, and its last status still writes to the report.
class BtSessionReport : public SessionFixture {
 protected:
  CReportParameter report;
};

TEST_F(BtSessionReport, GetsTheIdentityAndCounters) {
  Make(&report);
  ASSERT_EQ(Init(MakeResponse(ThreeFiles())), BtSession::kReady);
  EXPECT_EQ(report.torrentId, session->GetStatus().infoHashText);
  EXPECT_EQ(report.furtherCounters[0], 55000);
  EXPECT_EQ(report.furtherCounters[1], 55000);
  // The start time comes from the environment's clock, which moves only when the test moves it, so
  // an exact comparison is possible.
  EXPECT_EQ(report.startTime, env.NowSeconds());
}

// --- Step ---------------------------------------------------------------------------------

class BtSessionStep : public SessionFixture {
 protected:
  // Brings the session to the point after its first step, which already runs the first tracker
  // check and the first statistics tick. Tests that need the state before that step call Init
  // themselves.
  void Start() {
    ASSERT_EQ(Init(MakeResponse(ThreeFiles())), BtSession::kReady);
    session->Step();
  }
};

// The session looks at the control flag in every step. Off stops the peer side, closes the
// listening port, halves the direct download and raises a notice; on undoes all four and announces
// at once, so that peers are found again without waiting for the next check.
TEST_F(BtSessionStep, ControlFlagOffAndOn) {
  Start();
  ASSERT_FALSE(session->GetConnecter()->IsStopping());
  control = 0;
  session->Step();
  EXPECT_TRUE(session->GetConnecter()->IsStopping());
  EXPECT_TRUE(direct->halved.load());
  EXPECT_TRUE(session->GetStatus().HasNotice(DownloadStatus::kNoticePeerTrafficOff));
  EXPECT_FALSE(session->GetConnecter()->IsListening());
  control = 1;
  session->Step();
  EXPECT_FALSE(session->GetConnecter()->IsStopping());
  EXPECT_TRUE(session->GetConnecter()->IsListening());
  EXPECT_FALSE(direct->halved.load());
  EXPECT_FALSE(session->GetStatus().HasNotice(DownloadStatus::kNoticePeerTrafficOff));
  // Counted at the end, so it also shows that switching off did not announce.
  EXPECT_EQ(tracker->Count("AnnounceNow"), 1u);
}

TEST_F(BtSessionStep, TrackerAndChokerEveryTenSeconds) {
  Start();  // the first step runs the first check
  EXPECT_EQ(tracker->Count("Step"), 1u);
  EXPECT_EQ(tracker->Count("UpdateInterval 010"), 1u);
  // One millisecond short of ten seconds, then exactly ten: the bound itself is included.
  env.AdvanceMs(9999);
  session->Step();
  EXPECT_EQ(tracker->Count("Step"), 1u);
  env.AdvanceMs(1);
  session->Step();
  EXPECT_EQ(tracker->Count("Step"), 2u);
  // Completion announce once.
  session->MarkComplete();
  // Two more checks go by after completion, so a completion announce repeated with each check
  // would be counted twice.
  env.AdvanceMs(10000);
  session->Step();
  env.AdvanceMs(10000);
  session->Step();
  EXPECT_EQ(tracker->Count("Announce 2"), 1u);
}

TEST_F(BtSessionStep, ForbiddenTwiceFailsWith7) {
  Start();
  const uint32_t before = published;
  // The first refusal only raises the notice and lets the download go on; a second one in the next
  // step makes it final. The error detail then carries the HTTP status.
  direct->forbidden = true;
  // One millisecond is far less than the statistics interval, so the publication seen below can
  // only come from the refusal.
  env.AdvanceMs(1);
  session->Step();
  EXPECT_TRUE(session->GetStatus().HasNotice(DownloadStatus::kNoticeNotAuthorized));
  EXPECT_GT(published, before);  // the tick ran in this step
  EXPECT_EQ(session->GetErrorCode(), 0u);
  session->Step();
  EXPECT_EQ(session->GetErrorCode(), 7u);
  EXPECT_EQ(session->GetErrorDetail(), 403u);
  EXPECT_EQ(session->GetStatus().state, DownloadStatus::kFailed);
  EXPECT_TRUE(Logged("HTTP download forbidden. Error: 403"));
}

TEST_F(BtSessionStep, RunEndsWithOneWhenForbiddenTwice) {
  ASSERT_EQ(Init(MakeResponse(ThreeFiles())), BtSession::kReady);
  // Set before Run, whose own loop makes both steps. A failure in the loop still ends with the
  // tracker being told to stop.
  direct->forbidden = true;
  EXPECT_EQ(session->Run(), BtSession::kFailed);
  EXPECT_EQ(session->GetErrorCode(), 7u);
  EXPECT_EQ(tracker->Count("Stop"), 1u);
}

TEST_F(BtSessionStep, LowDiskPausesAndResumes) {
  // Set before Start, so Init sees it first and raises the low disk notice. The first step then
  // replaces that notice by the paused one, which is why the checks below want one and not the
  // other.
  env.freeSpace = 1000;  // below the bytes left at start: notice 16
  Start();
  // 1000 is below 524288 and below the bytes left: paused.
  EXPECT_TRUE(session->IsDiskLow());
  EXPECT_TRUE(session->GetStatus().HasNotice(DownloadStatus::kNoticeDiskFullPaused));
  EXPECT_FALSE(session->GetStatus().HasNotice(DownloadStatus::kNoticeLowDisk));
  EXPECT_TRUE(session->DiskSpacePaused());
  EXPECT_TRUE(Logged("Insufficient disk space, paused downloading but keep uploading."));
  const uint32_t steps = direct->steps.load();
  session->Step();
  EXPECT_EQ(direct->steps.load(), steps);  // no HTTP direct download while low
  // Exactly 524288 is enough to go on: the pause needs less than that.
  env.freeSpace = 524288;
  session->Step();
  EXPECT_FALSE(session->IsDiskLow());
  EXPECT_FALSE(session->GetStatus().HasNotice(DownloadStatus::kNoticeDiskFullPaused));
  EXPECT_TRUE(Logged("There is enough disk space. resumed downloader."));
  // Resuming brings the next tracker check forward to one second from now instead of leaving the
  // usual ten.
  EXPECT_EQ(session->NextTrackerCheck(), env.NowMs() + 1000);
}

TEST_F(BtSessionStep, OfflineRaisesFifteenAndBack) {
  Start();
  env.offline = true;
  session->Step();
  EXPECT_TRUE(session->GetStatus().HasNotice(DownloadStatus::kNoticeOffline));
  // Cleared by hand to show that the session itself sets the flag again once the network is back.
  // The direct download is reset at the same moment, and once only.
  allow = 0;
  env.offline = false;
  session->Step();
  EXPECT_FALSE(session->GetStatus().HasNotice(DownloadStatus::kNoticeOffline));
  EXPECT_EQ(allow.load(), 1);
  EXPECT_EQ(direct->resets.load(), 1u);
}

TEST_F(BtSessionStep, NoIncomingFor300Seconds) {
  ASSERT_EQ(Init(MakeResponse(ThreeFiles())), BtSession::kReady);
  // Raised before Run so that the loop ends at once. Run is needed only because it notes the phase
  // start, from which the 300 s are counted.
  stop = 1;
  session->Run();  // sets the phase start; stopped at once
  stop = 0;
  // Some data, so the start-up wait does not start the phase again.
  session->GetMeasure(2)->Update(100);
  // 299 s must not raise the notice, and one second more must.
  env.AdvanceMs(299000);
  session->Step();
  EXPECT_FALSE(session->GetStatus().HasNotice(DownloadStatus::kNoticeNoIncoming));
  env.AdvanceMs(1000);
  session->Step();
  EXPECT_TRUE(session->GetStatus().HasNotice(DownloadStatus::kNoticeNoIncoming));
  EXPECT_TRUE(session->NoIncomingRaised());
}

TEST_F(BtSessionStep, StatisticsTickPublishesOncePerInterval) {
  Start();
  const uint32_t after = published;
  env.AdvanceMs(10);
  session->Step();
  EXPECT_EQ(published, after);
  // Together with the 10 ms above this makes 1001 ms since the first step, so exactly one more
  // publication is due.
  env.AdvanceMs(991);
  session->Step();
  EXPECT_EQ(published, after + 1);
  EXPECT_EQ(session->GetStatus().noticeLevel, 1u);
  EXPECT_EQ(session->GetStatus().downloadCap, 0u);
}

// Run keeps to its closing steps even when it never gets to step: the tracker is told to stop and
// the peer side is stopped.
TEST_F(BtSessionStep, StoppedBeforeTheFirstStep) {
  ASSERT_EQ(Init(MakeResponse(ThreeFiles())), BtSession::kReady);
  stop = 1;
  EXPECT_EQ(session->Run(), BtSession::kStoppedIncomplete);
  EXPECT_EQ(tracker->Count("Stop"), 1u);
  EXPECT_TRUE(session->GetConnecter()->IsStopping());
}

TEST_F(BtSessionStep, TestModeLog) {
  TestSupport::TempDir folder;
  const std::string windowsFolder = Platform::Paths::FromHostPath(folder.Path()) + "\\";
  const char* old = Corvane::Log::GetFolder(1);
  // Copied at once, because the pointer belongs to the log and the folder is about to be changed.
  const std::string oldFolder = old ? old : "";
  // The option takes the address of the text as a number, so windowsFolder has to stay alive until
  // the folder is set back at the end.
  Corvane::Log::SetOption(1, Corvane::Log::kOptionFolder, reinterpret_cast<uintptr_t>(windowsFolder.c_str()));
  config.testMode = true;
  ASSERT_EQ(Init(MakeResponse(ThreeFiles())), BtSession::kReady);
  // Ends the loop without the stop flag, and Run still answers as for a stopped, incomplete
  // download.
  session->RequestStopLoop();
  EXPECT_EQ(session->Run(), BtSession::kStoppedIncomplete);
  // The log may still hold lines in memory; they must be in the file before it is read.
  Corvane::Log::Flush(1);
  const std::string text = TestSupport::ReadHostFile(folder.Join("Logs/downloader-testmode.log"));
  EXPECT_NE(text.find("Downloader Test Mode Log"), std::string::npos);
  EXPECT_NE(text.find("Done"), std::string::npos);
  EXPECT_LT(text.find("Downloader Test Mode Log"), text.find("Done"));
  EXPECT_FALSE(Corvane::Log::IsEnabled(1));
  // The log settings are shared by the whole process, so the old folder is put back, or none if
  // there was none.
  Corvane::Log::SetOption(1, Corvane::Log::kOptionFolder,
                          reinterpret_cast<uintptr_t>(oldFolder.empty() ? nullptr : oldFolder.c_str()));
}

TEST_F(BtSessionStep, BackgroundProfileCapsAndInterest) {
  // The upload cap comes from the process-wide block, so limits learned in earlier tests would
  // change the figures below.
  BandwidthStats::Instance().ResetForTesting();
  ASSERT_EQ(Init(MakeResponse(ThreeFiles()), kProfileBackground), BtSession::kReady);
  stop = 1;
  session->Run();
  stop = 0;
  // Some data, never above 10000 bytes per second.
  session->GetMeasure(2)->Update(100);
  // The background wait is 300 s. As data has come but never quickly, the state goes to slow, with
  // caps of 3000 down and 0 up.
  env.AdvanceMs(300000);
  session->Step();
  EXPECT_EQ(session->GetRateState(), kRateStateSlow);
  EXPECT_EQ(session->GetStatus().downloadCap, 3000u);
  EXPECT_EQ(session->GetStatus().uploadCap, 0u);
  session->NoteDataArrived();
  // New data takes the session back to start-up at once, but the caps follow only with the next
  // statistics tick, hence the 1001 ms below.
  EXPECT_EQ(session->GetRateState(), kRateStateStartUp);
  env.AdvanceMs(1001);
  session->Step();
  EXPECT_EQ(session->GetStatus().downloadCap, 10000u);
  // With nothing learned since the reset the limit is below the background range, so it is raised
  // to the lower end, 7500.
  EXPECT_EQ(session->GetStatus().uploadCap, 7500u);
}

TEST_F(BtSessionStep, ShutdownEndsTheTrackerRequestBeforeTheComponentsGo) {
  Start();
  // The fixture shuts the session down again in its TearDown, so Shutdown has to bear a second
  // call.
  session->Shutdown();
  std::vector<std::string> calls;
  {
    std::lock_guard<std::mutex> hold(tracker->lock);
    calls = tracker->calls;
  }
  const auto cancel = std::find(calls.begin(), calls.end(), "CancelAndWait");
  const auto destroyed = std::find(calls.begin(), calls.end(), "destroyed");
  ASSERT_NE(cancel, calls.end());
  ASSERT_NE(destroyed, calls.end());
  // A tracker request still under way could use a component already destroyed, so it must be
  // cancelled and waited for first.
  EXPECT_LT(cancel, destroyed);
  EXPECT_TRUE(direct->shutDown.load());
  EXPECT_EQ(session->GetConnecter(), nullptr);
  // The location is free again.
  NamedLockHandle* h = AcquireNamedLock(session->LocationLockName());
  // Taking the lock succeeds only if Shutdown gave it up. The name can still be asked for after
  // the shutdown, and the handle is closed so that later tests find the location free.
  EXPECT_NE(h, nullptr);
  CloseHandleOf(h);
}

}  // namespace
