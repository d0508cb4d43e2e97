// The facade over scripted engine objects: what each call does before and
// after the one-time initialisation, the identity defaults, the options and
// their gate, idle tests, pause and resume, and closing a running download.

#include <gtest/gtest.h>

#include <string>

#include "Corvane/Sys/Event.h"
#include "Corvane/Sys/Socket.h"
#include "Manager/Tests/ScriptedEngine.h"
#include "QVBitTorrent/FacadeState.h"
#include "QVBitTorrent/QVBitTorrent.h"
#include "TestSupport/TempDir.h"
#include "Tests/LogFixture.h"

namespace {

namespace Bt = CQVBitTorrent;
using ManagerTest::ScopedScript;
using ManagerTest::WaitUntil;

// One file of 16 bytes in one piece.
std::string Metainfo() {
  // The piece list holds one 20-byte digest per piece. A 16-byte file with a piece length of 16384
  // makes one piece, so 20 bytes is the exact size. The bytes are filler: the scripted engine
  // never checks data against them.
  std::string pieces(20, '\x11');
  const std::string announce = "http://127.0.0.1:1/announce";
  // Only the announce length is computed (27 here). The other prefixes, such as "5:a.bin" and
  // "12:piece length", are counted by hand, so changing a name means changing its number too. The
  // closing "ee" ends the info dictionary and then the outer one.
  return "d8:announce" + std::to_string(announce.size()) + ":" + announce +
         "4:infod6:lengthi16e4:name5:a.bin12:piece lengthi16384e6:pieces20:" + pieces + "ee";
}

class FacadeThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    // The region table's look-ups stay on this machine: none resolves.
    Corvane::Net::SetResolver([](const std::string&, std::vector<uint32_t>&) { return false; });
    // The file has to exist before Open, which names the same file by its "C:\" path.
    TestSupport::WriteHostFile(root_.Host("Installer.tor"), Metainfo());
    // The facade's state is one shared instance, so whatever an earlier test left initialised
    // would spoil the checks of the calls made before Initialize.
    FacadeState::Instance().Reset();
  }
  // Reset runs here because the fixture's members are still alive. Engines keep a reference to the
  // script, and script_ is the first member to be destroyed after this.
  void TearDown() override {
    FacadeState::Instance().Reset();
    Corvane::Net::SetResolver({});
  }
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. On a failure
  // the test therefore goes on with a null item.
  DownloadItem* Open() {
    DownloadItem* item = Bt::OpenDownload("C:\\Installer.tor", "C:\\");
    EXPECT_NE(item, nullptr);
    return item;
  }

  TestSupport::ScopedDataRoot root_;
  ScopedLogFolder logs_;
  ScopedScript script_;
};

TEST_F(FacadeThreads, BeforeInitializeOnlyExistingItemsWork) {
  EXPECT_EQ(Bt::OpenDownload("C:\\Installer.tor", nullptr), nullptr);
  EXPECT_FALSE(Bt::AddDownload(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(Bt::StartDownloads());
  EXPECT_FALSE(Bt::SetGlobalSettings(nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr));
  // Closing null counts as success even before initialisation, unlike the other calls here that
  // return a result.
  EXPECT_TRUE(Bt::CloseDownload(nullptr));
  EXPECT_FALSE(Bt::IsSessionIdle(nullptr));
  Bt::Pause(nullptr, true);
  Bt::Resume(nullptr);
  Bt::SetIdentity(nullptr, "a", "b", "c");
  const uint8_t on = 1;
  EXPECT_FALSE(Bt::SetOption(nullptr, 0, &on));

  ASSERT_TRUE(Bt::Initialize());
  DownloadItem* item = Open();
  // The flag goes (as at a failed start-up); the item still answers.
  FacadeState::Instance().initialised.store(false);
  EXPECT_TRUE(Bt::IsSessionIdle(item));
  EXPECT_TRUE(Bt::SetOption(item, 0, &on));
  // Adding needs the initialised flag even with a valid item, while the idle test, the options and
  // closing work from the item alone.
  EXPECT_FALSE(Bt::AddDownload(item, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(Bt::CloseDownload(item));
}

TEST_F(FacadeThreads, OpenDownloadRefusesWhatIsNoMetainfoFile) {
  ASSERT_TRUE(Bt::Initialize());
  // This is well-formed bencoding, but its info value is the integer 1 and not a dictionary, so it
  // passes a syntax check and has to fail on content.
  TestSupport::WriteHostFile(root_.Host("broken.tor"), "d4:infoi1ee");
  EXPECT_EQ(Bt::OpenDownload(nullptr, nullptr), nullptr);
  EXPECT_EQ(Bt::OpenDownload("C:\\", nullptr), nullptr);
  EXPECT_EQ(Bt::OpenDownload("C:\\missing.tor", nullptr), nullptr);
  EXPECT_EQ(Bt::OpenDownload("C:\\broken.tor", nullptr), nullptr);
  ASSERT_NE(FacadeState::Instance().ExistingManager(), nullptr);
  // A refused open must leave no half-made session behind in the manager, and no engine may have
  // been built for it.
  EXPECT_EQ(FacadeState::Instance().ExistingManager()->SessionCount(), 0u);
  EXPECT_EQ(script_.script.made.load(), 0);
}

TEST_F(FacadeThreads, IdentityDefaultsAndOptions) {
  ASSERT_TRUE(Bt::Initialize());
  DownloadItem* item = Open();
  CQVDownloadSession* session = item->session;
  EXPECT_EQ(session->config.downloadFolder, "C:\\");
  EXPECT_EQ(session->config.downloadFolderState, 0);
  // Empty strings select the defaults. They are not stored as empty values.
  Bt::SetIdentity(item, "", "", "");
  EXPECT_EQ(session->programName, "VAZER");
  EXPECT_EQ(session->programVersion, "-1");
  EXPECT_EQ(session->programLocale, "Unknown");
  Bt::SetIdentity(item, "KTRV", "4711", "enUS");
  EXPECT_EQ(session->report.programName, "KTRV");  // the report has it for its statistics
  EXPECT_TRUE(session->report.identitySet);

  // Values are passed by address: the switches read a byte, while option 5 takes a string.
  const uint8_t on = 1, off = 0;
  const SessionConfig before = session->config;
  // An unknown option number is accepted with true and leaves the streaming mode as it was.
  EXPECT_TRUE(Bt::SetOption(item, 7, &on));
  EXPECT_EQ(session->config.streamingMode, before.streamingMode);
  EXPECT_TRUE(Bt::SetOption(item, 0, &on));
  EXPECT_TRUE(session->config.streamingMode);
  EXPECT_TRUE(Bt::SetOption(item, 3, &off));
  EXPECT_FALSE(session->config.optionFlag3);
  EXPECT_TRUE(Bt::SetOption(item, 4, &off));
  EXPECT_FALSE(session->config.resumeFileEnabled);
  EXPECT_TRUE(Bt::SetOption(item, 5, "C:\\Installer.tor"));
  EXPECT_EQ(session->streamingMetainfoPath, "C:\\Installer.tor");
  // Option 2 is stored inverted: passing 0 sets the disabled flag to true.
  EXPECT_TRUE(Bt::SetOption(item, 2, &off));
  EXPECT_TRUE(session->directDownloadDisabled.load());

  // Once a state is published options are refused.
  DownloadStatus running;
  // Publishing a status by hand is enough to close the gate, so this test needs no engine or
  // thread.
  running.state = DownloadStatus::kRunning;
  session->SetStatus(running);
  EXPECT_FALSE(Bt::SetOption(item, 0, &off));
  // The refused call must not have written its value: the 1 set earlier is still there.
  EXPECT_TRUE(session->config.streamingMode);
  EXPECT_TRUE(Bt::CloseDownload(item));
}

TEST_F(FacadeThreads, ControlFlagClearedMakesPauseAndResumeDoNothing) {
  ASSERT_TRUE(Bt::Initialize());
  DownloadItem* item = Open();
  CQVDownloadSession* session = item->session;
  const uint8_t off = 0;
  // Option 1 writes the control flag directly. With it at 0, Resume returns without setting it
  // again.
  EXPECT_TRUE(Bt::SetOption(item, 1, &off));
  EXPECT_EQ(session->controlFlag.load(), 0);
  Bt::Resume(item);
  EXPECT_EQ(session->controlFlag.load(), 0);
  EXPECT_FALSE(session->downloadPaused.load());

  // Pause without peers clears the flag too: the Resume after it does nothing.
  const uint8_t on = 1;
  EXPECT_TRUE(Bt::SetOption(item, 1, &on));
  Bt::Pause(item, false);
  EXPECT_EQ(session->controlFlag.load(), 0);
  EXPECT_TRUE(session->directDownloadDisabled.load());
  Bt::Resume(item);
  // A Resume that took effect would have cleared this flag, as the scripted run further down shows
  // on its engine. Finding it still set proves that the call did nothing.
  EXPECT_TRUE(session->directDownloadDisabled.load());
  EXPECT_EQ(session->controlFlag.load(), 0);
  EXPECT_TRUE(Bt::CloseDownload(item));
}

TEST_F(FacadeThreads, TheEnginesSequenceOverAScriptedEngine) {
  ASSERT_TRUE(Bt::Initialize());
  DownloadItem* item = Open();
  Bt::SetIdentity(item, "KTRV", "4711", "enUS");
  const uint8_t on = 1;
  EXPECT_TRUE(Bt::SetOption(item, 0, &on));
  EXPECT_TRUE(Bt::SetOption(item, 4, &on));
  EXPECT_TRUE(Bt::SetOption(item, 5, "C:\\Installer.tor"));
  EXPECT_FALSE(Bt::StartDownloads());  // nothing queued
  EXPECT_TRUE(Bt::IsSessionIdle(item));
  ASSERT_TRUE(Bt::AddDownload(item, nullptr, nullptr, nullptr, nullptr, nullptr));
  Corvane::Event allStopped;
  ASSERT_TRUE(Corvane::Event::Create(allStopped));
  ASSERT_TRUE(Bt::SetGlobalSettings(nullptr, nullptr, false, nullptr, &allStopped, nullptr, nullptr, nullptr));
  ASSERT_TRUE(Bt::StartDownloads());
  // The engine runs on a thread of its own, so StartDownloads can return before Run is entered.
  // The test has to wait before it looks at the running state.
  ASSERT_TRUE(WaitUntil([&] { return script_.script.running.load() == 1; }));
  EXPECT_FALSE(Bt::IsSessionIdle(item));
  {
    // The engine's thread fills args under this lock. The block ends before the next facade calls
    // so that they never run with the lock held.
    std::lock_guard hold(script_.script.lock);
    ASSERT_EQ(script_.script.args.size(), 1u);
    EXPECT_STREQ(script_.script.args[0].metaPath, "C:\\Installer.tor");
    EXPECT_TRUE(script_.script.args[0].config->streamingMode);
  }

  // This pointer is borrowed and is good only until CloseDownload destroys the engine.
  ManagerTest::ScriptedEngine* engine = script_.Last();
  Bt::Pause(item, true);
  EXPECT_TRUE(engine->paused_.load());
  EXPECT_TRUE(engine->directOff_.load());
  // Pausing with peers included leaves the control flag at 1, which is what lets the following
  // Resume work.
  EXPECT_EQ(item->session->controlFlag.load(), 1);
  Bt::Resume(item);
  EXPECT_FALSE(engine->paused_.load());
  EXPECT_FALSE(engine->directOff_.load());

  // Closing while it runs ends the thread and the engine object first.
  EXPECT_TRUE(Bt::CloseDownload(item));
  // No waiting is needed here: by the time CloseDownload returns, Run has ended and the engine is
  // destroyed, so the counters are final.
  EXPECT_EQ(script_.script.running.load(), 0);
  EXPECT_EQ(script_.script.alive.load(), 0);
  EXPECT_EQ(script_.script.shutdowns.load(), 1);
  FacadeState::Instance().Reset();
  // The event is checked after Reset, so the test does not claim that closing the last download
  // sets it by itself.
  EXPECT_NE(Corvane::Event::WaitTimeout(60000, allStopped), nullptr);
}

TEST_F(FacadeThreads, ClosingANeverStartedDownloadTouchesNoThread) {
  ASSERT_TRUE(Bt::Initialize());
  DownloadItem* item = Open();
  ASSERT_TRUE(Bt::AddDownload(item, nullptr, nullptr, nullptr, nullptr, nullptr));
  // Closing also takes the item out of the queue, which is why the StartDownloads below finds
  // nothing to start.
  EXPECT_TRUE(Bt::CloseDownload(item));
  EXPECT_EQ(FacadeState::Instance().ExistingManager()->SessionCount(), 0u);
  EXPECT_FALSE(Bt::StartDownloads());
  EXPECT_EQ(script_.script.made.load(), 0);
}

}  // namespace
