// Sessions and the manager over scripted engine objects: numbering, starts
// and stops, the order of the caller's notices, rebuilds and the pacing of
// queued connects. The session and manager threads are real.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Manager/DownloadManager.h"
#include "Manager/Tests/ScriptedEngine.h"

namespace {

using ManagerTest::ScopedScript;
using ManagerTest::WaitUntil;

// The caller's notices in the order they came.
struct Notices {
  // The callbacks append from other threads while the test thread reads, so every access to seen
  // holds this lock.
  std::mutex lock;
  std::vector<std::string> seen;
  void Add(const std::string& what) {
    std::lock_guard hold(lock);
    seen.push_back(what);
  }
  // Answers a copy, so a test can search the list without the lock while further notices arrive.
  std::vector<std::string> Seen() {
    std::lock_guard hold(lock);
    return seen;
  }
  // Counts in the copy from Seen, which has released the lock by then. Holding the lock here
  // around that call would deadlock, since std::mutex is not recursive.
  size_t Count(const std::string& what) {
    const std::vector<std::string> all = Seen();
    return static_cast<size_t>(std::count(all.begin(), all.end(), what));
  }
};

// The user data is cast without a check, so it must point to a living Notices before a callback
// can fire; Notify and Add set it.
void AllComplete(void* data) { static_cast<Notices*>(data)->Add("all complete"); }
void AllStopped(void* data) { static_cast<Notices*>(data)->Add("all stopped"); }
void SessionComplete(DownloadItem*, void* data) { static_cast<Notices*>(data)->Add("complete"); }
// The result becomes part of the text, so tests can tell the endings apart: "end 1" is failed,
// "end 2" complete and "end 3" stopped.
void SessionEnd(DownloadItem*, uint32_t result, void* data) {
  static_cast<Notices*>(data)->Add("end " + std::to_string(result));
}

// Counts the rebuilds of a session. The override does not call the base method, and the counter is
// atomic because the test thread reads it while the session runs.
class Restarts : public CQVDownloadSession {
 public:
  using CQVDownloadSession::CQVDownloadSession;
  void OnRestart() override { restarts++; }
  std::atomic<int> restarts{0};
};

class Manager : public CQVDownloadManager {
 public:
  // Every session of this manager is a Restarts, which is what makes the static_cast in Add valid.
  CDownloadSession* CreateSession() override { return new Restarts(this); }
};

class DownloadManagerThreads : public ::testing::Test {
 protected:
  // The manager thread has to end before the sessions are destroyed, because it works through
  // their list. All this happens while the fixture's members still exist, so late notices find
  // notices_ alive. A test that destroys a session itself must take it out of sessions_ first, or
  // it would be destroyed twice here.
  void TearDown() override {
    manager_.StopAll();
    manager_.WaitForThread();
    for (CQVDownloadSession* s : sessions_) manager_.DestroySession(s);
  }
  // The callbacks are set before AddSession, so a session in the manager's list already has them.
  // Answers the last session made, or null for a count of 0.
  Restarts* Add(int count = 1) {
    Restarts* last = nullptr;
    for (int i = 0; i < count; ++i) {
      last = static_cast<Restarts*>(manager_.CreateSession());
      last->completeCallback = SessionComplete;
      last->endCallback = SessionEnd;
      last->userData = &notices_;
      sessions_.push_back(last);
      manager_.AddSession(last);
    }
    return last;
  }
  // Optional: without it the manager's callbacks stay null and only the sessions' own notices are
  // recorded. Tests call it before StartAll so that no notice is missed.
  void Notify() {
    manager_.allCompleteCallback = AllComplete;
    manager_.allStoppedCallback = AllStopped;
    manager_.userData = &notices_;
  }
  // The sessions in the manager's order (the set's order of addresses).
  std::vector<CQVDownloadSession*> Ordered() {
    // Sorts a copy, so sessions_ keeps the order of creation, which may differ from the order of
    // addresses.
    std::vector<CQVDownloadSession*> ordered = sessions_;
    std::sort(ordered.begin(), ordered.end());
    return ordered;
  }

  // Members are destroyed in reverse order, so the script outlives the manager, but notices_ goes
  // before manager_. No callback may therefore be due any more once TearDown returns.
  ScopedScript script_;
  Manager manager_;
  Notices notices_;
  std::vector<CQVDownloadSession*> sessions_;
};

TEST_F(DownloadManagerThreads, OneSessionHasNoPrefix) {
  Add();
  ASSERT_EQ(manager_.StartAll(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return script_.script.running.load() == 1; }));
  // StartAll numbers even a lone session, replacing the initial -1; only the prefix and the
  // multi-session mark stay off.
  EXPECT_EQ(sessions_[0]->index.load(), 0);
  EXPECT_EQ(sessions_[0]->logPrefix, "");
  std::lock_guard hold(script_.script.lock);
  EXPECT_EQ(script_.script.prefixes, std::vector<std::string>{""});
  EXPECT_EQ(script_.script.multi, std::vector<bool>{false});
}

TEST_F(DownloadManagerThreads, ThreeSessionsArePrefixedInTheSetsOrder) {
  Add(3);
  ASSERT_EQ(manager_.StartAll(), 3u);
  ASSERT_TRUE(WaitUntil([&] { return script_.script.running.load() == 3; }));
  const std::vector<CQVDownloadSession*> ordered = Ordered();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ordered[i]->index.load(), i);
    // The index counts from 0 and the prefix from 1, so index 0 logs as "[1] ".
    EXPECT_EQ(ordered[i]->logPrefix, "[" + std::to_string(i + 1) + "] ");
  }
  std::lock_guard hold(script_.script.lock);
  std::vector<std::string> prefixes = script_.script.prefixes;
  // The session threads reach their engine objects in no fixed order, so the recorded prefixes are
  // sorted before they are compared.
  std::sort(prefixes.begin(), prefixes.end());
  EXPECT_EQ(prefixes, (std::vector<std::string>{"[1] ", "[2] ", "[3] "}));
  EXPECT_EQ(script_.script.multi, (std::vector<bool>{true, true, true}));
}

TEST_F(DownloadManagerThreads, StartAllTwiceStartsOnce) {
  EXPECT_EQ(manager_.StartAll(), 0u);  // nothing queued
  Add();
  EXPECT_EQ(manager_.StartAll(), 1u);
  // The manager is already started, so this answers 0 and must not make a second engine object,
  // which the count of 1 below confirms.
  EXPECT_EQ(manager_.StartAll(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return script_.script.running.load() == 1; }));
  EXPECT_EQ(script_.script.made.load(), 1);
}

TEST_F(DownloadManagerThreads, AllCompleteThenStopThenAllStopped) {
  Notify();
  Add(2);
  manager_.StartAll();
  ASSERT_TRUE(WaitUntil([&] { return script_.script.running.load() == 2; }));
  script_.script.complete.store(true);
  // All-stopped is the last notice expected, so the list read next should be final.
  ASSERT_TRUE(WaitUntil([&] { return notices_.Count("all stopped") == 1; }));
  const std::vector<std::string> seen = notices_.Seen();
  // Both completions, all-complete once, then both sessions stopped
  // (complete: 2), then all-stopped last.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(notices_.Count("complete"), 2u);
  EXPECT_EQ(notices_.Count("all complete"), 1u);
  const auto allComplete = std::find(seen.begin(), seen.end(), "all complete");
  // Counts from the all-complete notice onwards: a session that ended before it would leave only 1
  // here, and a missing notice would give 0.
  EXPECT_EQ(std::count(allComplete, seen.end(), "end 2"), 2);
  EXPECT_EQ(seen.back(), "all stopped");
  EXPECT_EQ(script_.script.shutdowns.load(), 2);
  EXPECT_FALSE(manager_.IsStarted());
}

TEST_F(DownloadManagerThreads, WithoutStopWhenCompleteTheSessionsSeedOn) {
  Notify();
  // Set before the start, because the default of true would stop the session as soon as everything
  // completed.
  manager_.stopWhenComplete = false;
  Add();
  manager_.StartAll();
  script_.script.complete.store(true);
  ASSERT_TRUE(WaitUntil([&] { return notices_.Count("all complete") == 1; }));
  // Still running: the manager keeps asking for queued connects.
  const int asked = script_.script.pendingAsked.load();
  // The count must grow by at least three, which shows that the manager thread still makes its
  // passes after the all-complete notice.
  ASSERT_TRUE(WaitUntil([&] { return script_.script.pendingAsked.load() > asked + 2; }));
  EXPECT_EQ(script_.script.running.load(), 1);
  EXPECT_EQ(notices_.Count("all stopped"), 0u);
}

TEST_F(DownloadManagerThreads, StartAgainAfterEverythingStoppedEndsAtOnce) {
  Notify();
  Add();
  manager_.StartAll();
  script_.script.complete.store(true);
  ASSERT_TRUE(WaitUntil([&] { return notices_.Count("all stopped") == 1; }));
  // StartAll answers 0 while the manager counts as started, so the second start has to wait for
  // the flag to fall.
  ASSERT_TRUE(WaitUntil([&] { return !manager_.IsStarted(); }));
  EXPECT_EQ(manager_.StartAll(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return notices_.Count("all stopped") == 2; }));
  // The session ended with 2 before it began: no second engine, no end notice.
  EXPECT_EQ(script_.script.made.load(), 1);
  EXPECT_EQ(notices_.Count("end 2"), 1u);
}

TEST_F(DownloadManagerThreads, ASessionStoppedBeforeItsStartEndsWithoutThreadEnd) {
  Notify();
  Add();
  // No thread runs yet, so all this can leave behind is the stop request, which the following
  // StartAll must not lose.
  manager_.StopAll();
  manager_.StartAll();
  ASSERT_TRUE(WaitUntil([&] { return notices_.Count("all stopped") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return !sessions_[0]->IsRunning(); }));
  EXPECT_EQ(script_.script.made.load(), 0);
  // Comparing the whole list also rules out a completion or end notice from the session.
  EXPECT_EQ(notices_.Seen(), std::vector<std::string>{"all stopped"});
}

TEST_F(DownloadManagerThreads, ARebuildRunsAFreshEngineObjectThatCompletes) {
  Notify();
  // One wanted restart gives two engine objects: the first asks for the rebuild, the second runs
  // to completion.
  script_.script.restartsWanted.store(1);
  Restarts* session = Add();
  manager_.StartAll();
  script_.script.complete.store(true);
  ASSERT_TRUE(WaitUntil([&] { return notices_.Count("all stopped") == 1; }));
  EXPECT_EQ(session->restarts.load(), 1);
  EXPECT_EQ(script_.script.made.load(), 2);
  EXPECT_EQ(script_.script.alive.load(), 1);  // the first one is gone
  EXPECT_EQ(notices_.Count("complete"), 1u);
}

TEST_F(DownloadManagerThreads, WithoutRestartsAllowedAFailedRunEnds) {
  Notify();
  script_.script.restartsWanted.store(1);
  // An engine object that wants a rebuild does not get one when its configuration forbids it; the
  // failed run's result 1 goes to the end callback instead.
  script_.script.restartAllowed.store(false);
  Add();
  manager_.StartAll();
  ASSERT_TRUE(WaitUntil([&] { return notices_.Count("end 1") == 1; }));
  EXPECT_EQ(script_.script.made.load(), 1);
}

TEST_F(DownloadManagerThreads, QueuedConnectsWaitWhileFivePerSessionArePending) {
  Add(2);
  script_.script.pending.store(10);  // 5 x 2 sessions
  manager_.StartAll();
  ASSERT_TRUE(WaitUntil([&] { return script_.script.running.load() == 2; }));
  const int asked = script_.script.pendingAsked.load();
  // Waiting for seven more questions proves that the manager did ask, so zero connects means it
  // held them back and not that it had yet to look.
  ASSERT_TRUE(WaitUntil([&] { return script_.script.pendingAsked.load() > asked + 6; }));
  EXPECT_EQ(script_.script.connects.load(), 0);
  // Connects need fewer pending than the limit of 10, so 9 is the highest value that lets them
  // through.
  script_.script.pending.store(9);
  ASSERT_TRUE(WaitUntil([&] { return script_.script.connects.load() >= 4; }));
}

TEST_F(DownloadManagerThreads, DestroyingARunningSessionEndsItsThreadFirst) {
  Notify();
  Add(2);
  manager_.StartAll();
  ASSERT_TRUE(WaitUntil([&] { return script_.script.running.load() == 2; }));
  CQVDownloadSession* gone = sessions_[0];
  // Taken out first, so that TearDown does not destroy the same session again.
  sessions_.erase(sessions_.begin());
  manager_.DestroySession(gone);
  // Checked without waiting: DestroySession may return only when the session's thread has ended
  // and its engine object is deleted. The other session runs on.
  EXPECT_EQ(script_.script.running.load(), 1);
  EXPECT_EQ(script_.script.alive.load(), 1);
  EXPECT_EQ(manager_.SessionCount(), 1u);
  EXPECT_EQ(notices_.Count("end 3"), 1u);
}

TEST_F(DownloadManagerThreads, ADisabledPortMappingAnswersFalse) {
  // The manager is never started here; the callback runs on the test thread, so its answer and the
  // flags can be checked directly.
  Restarts* session = Add();
  session->config.upnpMode = 0;
  EXPECT_FALSE(session->PortMappingCallback("192.0.2.1", 40000));
  // Stopping with no mapping thread: true, the stop flags set, nothing waits.
  EXPECT_TRUE(session->PortMappingCallback("", -1));
  EXPECT_EQ(session->stopRequested.load(), 1);
  EXPECT_EQ(session->stopWord.load(), 1u);
}

}  // namespace
