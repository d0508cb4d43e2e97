/*
 * Checks the firewall store by what its calls answer, by what a later read returns and by the
 * exact bytes of the file on disk. The tests that touch the disk open a ScopedDataRoot first and
 * count on finding no store there. Damaged stores are written by hand and must still hold the same
 * bytes after the refused changes. The last two tests fork: one kills a child at a chosen stage of
 * a save, the other lets two children save at once. The parent then judges by the children's wait
 * status and by reading the store they left.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "Platform/Firewall/Firewall.h"
#include "Platform/StateFiles/StateFiles.h"
#include "TestSupport/TempDir.h"

using namespace Platform;
using Firewall::AuthorizedApplication;

TEST(Firewall, AddsReplacesInPlaceAndRemoves) {
  TestSupport::ScopedDataRoot root;
  std::vector<AuthorizedApplication> list;
  ASSERT_TRUE(Firewall::ListApplications(&list));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(Firewall::AddApplication({"C:\\Games\\Velmora\\Velmora.exe", "Velmora II", true}), Firewall::kOk);
  EXPECT_EQ(Firewall::AddApplication({"C:\\Corvane\\Launcher.exe", "Corvane Launcher", true}), Firewall::kOk);
  // The same program in another case and with the other separator is the same entry.
  EXPECT_EQ(Firewall::AddApplication({"c:/games/velmora/VELMORA.EXE", "Velmora \"2\"", false}), Firewall::kOk);
  ASSERT_TRUE(Firewall::ListApplications(&list));
  // The first entry keeps the place and the path spelling of the first add; only its name and flag
  // come from the third call.
  EXPECT_EQ(list, (std::vector<AuthorizedApplication>{{"C:\\Games\\Velmora\\Velmora.exe", "Velmora \"2\"", false},
                                                      {"C:\\Corvane\\Launcher.exe", "Corvane Launcher", true}}));
  // Inside the quotes the store puts a backslash before each backslash and quote, so the name
  // Velmora "2" is stored as "Velmora \"2\"". The C++ literal escapes that once more.
  EXPECT_EQ(TestSupport::ReadHostFile(Firewall::StorePath()),
            "corvane-firewall 1\n"
            "app \"C:\\\\Games\\\\Velmora\\\\Velmora.exe\" \"Velmora \\\"2\\\"\" disabled\n"
            "app \"C:\\\\Corvane\\\\Launcher.exe\" \"Corvane Launcher\" enabled\n"
            "end\n");
  EXPECT_EQ(Firewall::FindApplication("C:\\CORVANE\\launcher.exe")->name, "Corvane Launcher");
  EXPECT_EQ(Firewall::RemoveApplication("C:\\Corvane\\Launcher.exe"), Firewall::kOk);
  // The first removal took the entry out, so the same call now finds nothing to remove.
  EXPECT_EQ(Firewall::RemoveApplication("C:\\Corvane\\Launcher.exe"), Firewall::kErrorNotFound);
  EXPECT_FALSE(Firewall::FindApplication("C:\\Corvane\\Launcher.exe"));
}

TEST(Firewall, RefusesBadArgumentsAnUnreachableServiceAndADamagedStore) {
  TestSupport::ScopedDataRoot root;
  EXPECT_EQ(Firewall::AddApplication({"", "x", true}), Firewall::kErrorInvalidArgument);
  EXPECT_EQ(Firewall::AddApplication({"C:\\a.exe", "", true}), Firewall::kErrorInvalidArgument);
  // The length 6 is needed: without it the string would end at the NUL and become the valid path
  // C:\a, and the case would test nothing.
  EXPECT_EQ(Firewall::AddApplication({std::string("C:\\a\0b", 6), "x", true}), Firewall::kErrorInvalidArgument);
  {
    // The inner block ends the guard's life before the calls below, which need the service back.
    Firewall::ScopedUnreachable away;
    EXPECT_FALSE(Firewall::IsReachable());
    EXPECT_EQ(Firewall::AddApplication({"C:\\a.exe", "A", true}), Firewall::kErrorFail);
  }
  EXPECT_TRUE(Firewall::IsReachable());
  std::vector<AuthorizedApplication> list;
  ASSERT_TRUE(Firewall::ListApplications(&list));
  // None of the refused adds may have left an entry behind.
  EXPECT_TRUE(list.empty());
  // The flag word must be "enabled" or "disabled"; "maybe" damages an otherwise well-formed store.
  const std::string damaged = "corvane-firewall 1\napp \"C:\\\\a.exe\" \"A\" maybe\nend\n";
  TestSupport::WriteHostFile(Firewall::StorePath(), damaged);
  EXPECT_FALSE(Firewall::ListApplications(&list));
  // Saving the new program would mean replacing a store whose contents could not be read, so the
  // add has to fail and leave the bytes as they are.
  EXPECT_EQ(Firewall::AddApplication({"C:\\b.exe", "B", true}), Firewall::kErrorFail);
  EXPECT_EQ(TestSupport::ReadHostFile(Firewall::StorePath()), damaged);
}

TEST(Firewall, ParseRefusesWhatFormatWouldNotWrite) {
  // In order: no text, an unknown header number, no end line, a line after the end, one path
  // listed twice (they differ only in case), an empty path, a missing flag, and an end line
  // without its newline.
  const char* bad[] = {
      "",
      "corvane-firewall 2\nend\n",
      "corvane-firewall 1\n",
      "corvane-firewall 1\nend\napp \"a\" \"b\" enabled\n",
      "corvane-firewall 1\napp \"a\" \"b\" enabled\napp \"A\" \"c\" enabled\nend\n",
      "corvane-firewall 1\napp \"\" \"b\" enabled\nend\n",
      "corvane-firewall 1\napp \"a\" \"b\"\nend\n",
      "corvane-firewall 1\nend",
  };
  std::vector<AuthorizedApplication> list;
  for (const char* text : bad) EXPECT_FALSE(Firewall::ParseStore(text, &list)) << text;
}

TEST(FirewallThreads, ConcurrentAddsAreAllKept) {
  TestSupport::ScopedDataRoot root;
  std::vector<std::thread> threads;
  // The paths run from p0_0 to p3_9 and never repeat, so no add replaces another and 4 threads of
  // 10 adds must leave 40 entries. Two overlapping read-change-save cycles would drop one and
  // lower the count.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i)
        Firewall::AddApplication({"C:\\p" + std::to_string(t) + "_" + std::to_string(i) + ".exe", "n", true});
    });
  for (std::thread& thread : threads) thread.join();
  std::vector<AuthorizedApplication> list;
  ASSERT_TRUE(Firewall::ListApplications(&list));
  EXPECT_EQ(list.size(), 40u);
}

// Mixes the calls in an order unlike that of the file, so that the text compared below also fixes
// the order in which the parts are written.
TEST(FirewallState, ScriptedSeriesGivesTheGoldenStore) {
  TestSupport::ScopedDataRoot root;
  bool on = false;
  ASSERT_EQ(Firewall::GetFirewallEnabled(&on), Firewall::kOk);
  EXPECT_TRUE(on);  // a fresh machine has it on
  ASSERT_EQ(Firewall::GetServiceEnabled(Firewall::kServiceUpnp, &on), Firewall::kOk);
  EXPECT_FALSE(on);
  EXPECT_EQ(Firewall::AddOpenPort({6881, Firewall::kProtocolTcp, "Corvane Downloader: 6881", true}), Firewall::kOk);
  // Port and protocol together identify an entry, so 6881 UDP stands beside 6881 TCP. Unlike a
  // program, a port may have an empty name.
  EXPECT_EQ(Firewall::AddOpenPort({6881, Firewall::kProtocolUdp, "", false}), Firewall::kOk);
  EXPECT_EQ(Firewall::AddApplication({"C:\\Corvane\\Downloader.exe", "Corvane Downloader", true}), Firewall::kOk);
  EXPECT_EQ(Firewall::SetServiceEnabled(Firewall::kServiceUpnp, true), Firewall::kOk);
  EXPECT_EQ(Firewall::AddOpenPort({3724, Firewall::kProtocolTcp, "Velmora", true}), Firewall::kOk);
  // Replaces the TCP entry alone and keeps it ahead of the UDP one.
  EXPECT_EQ(Firewall::AddOpenPort({6881, Firewall::kProtocolTcp, "renamed", false}), Firewall::kOk);
  // 3724 is listed for TCP only, so the UDP removal must miss it.
  EXPECT_EQ(Firewall::RemoveOpenPort(3724, Firewall::kProtocolUdp), Firewall::kErrorNotFound);
  EXPECT_EQ(Firewall::RemoveOpenPort(3724, Firewall::kProtocolTcp), Firewall::kOk);
  EXPECT_EQ(Firewall::SetFirewallEnabled(false), Firewall::kOk);
  // Switches come first, then programs, then ports: the program line stands above the ports
  // although it was added after two of them.
  EXPECT_EQ(TestSupport::ReadHostFile(Firewall::StorePath()),
            "corvane-firewall 1\n"
            "firewall off\n"
            "service upnp enabled\n"
            "app \"C:\\\\Corvane\\\\Downloader.exe\" \"Corvane Downloader\" enabled\n"
            "port 6881 tcp \"renamed\" disabled\n"
            "port 6881 udp \"\" disabled\n"
            "end\n");
  EXPECT_EQ(Firewall::FindOpenPort(6881, Firewall::kProtocolUdp)->name, "");
  EXPECT_FALSE(Firewall::FindOpenPort(3724, Firewall::kProtocolTcp));
  // Back at the defaults the switches write no line: stores of the
  // applications alone read as before.
  EXPECT_EQ(Firewall::SetFirewallEnabled(true), Firewall::kOk);
  EXPECT_EQ(Firewall::SetServiceEnabled(Firewall::kServiceUpnp, false), Firewall::kOk);
  EXPECT_EQ(Firewall::RemoveOpenPort(6881, Firewall::kProtocolTcp), Firewall::kOk);
  EXPECT_EQ(Firewall::RemoveOpenPort(6881, Firewall::kProtocolUdp), Firewall::kOk);
  // With the switches at their defaults and the ports gone, the file must equal the text of a
  // store that only ever held this program.
  EXPECT_EQ(TestSupport::ReadHostFile(Firewall::StorePath()),
            Firewall::FormatStore({{"C:\\Corvane\\Downloader.exe", "Corvane Downloader", true}}));
}

TEST(FirewallState, RefusesBadPortsServicesAndDamage) {
  TestSupport::ScopedDataRoot root;
  // 0 and 65536 lie just outside the valid range of 1 to 65535 on either side.
  EXPECT_EQ(Firewall::AddOpenPort({0, Firewall::kProtocolTcp, "x", true}), Firewall::kErrorInvalidArgument);
  EXPECT_EQ(Firewall::AddOpenPort({65536, Firewall::kProtocolTcp, "x", true}), Firewall::kErrorInvalidArgument);
  EXPECT_EQ(Firewall::AddOpenPort({80, 1, "x", true}), Firewall::kErrorInvalidArgument);
  EXPECT_EQ(Firewall::SetServiceEnabled(Firewall::kServiceRemoteDesktop, true), Firewall::kErrorInvalidArgument);
  const std::string damaged = "corvane-firewall 1\nport 80 tcp \"a\" maybe\nend\n";
  TestSupport::WriteHostFile(Firewall::StorePath(), damaged);
  bool on = true;
  // A read tells the caller that the store is damaged, while the changes below answer the general
  // kErrorFail.
  EXPECT_EQ(Firewall::GetFirewallEnabled(&on), Firewall::kErrorDamaged);
  EXPECT_EQ(Firewall::SetFirewallEnabled(false), Firewall::kErrorFail);
  EXPECT_EQ(Firewall::AddOpenPort({81, Firewall::kProtocolTcp, "b", true}), Firewall::kErrorFail);
  EXPECT_EQ(TestSupport::ReadHostFile(Firewall::StorePath()), damaged);
  // Each text breaks one rule of the format: a switch at its default is not written, no line comes
  // twice, the order is firewall, service, programs, ports, and port numbers are plain decimals
  // from 1 to 65535 with no leading zero. Port 80 as 0x50 or 080 is refused for that reason, since
  // it would be written back differently.
  const char* bad[] = {
      "corvane-firewall 1\nfirewall on\nend\n",
      "corvane-firewall 1\nfirewall off\nfirewall off\nend\n",
      "corvane-firewall 1\nservice upnp enabled\nfirewall off\nend\n",
      "corvane-firewall 1\nservice upnp disabled\nend\n",
      "corvane-firewall 1\nservice rdp enabled\nend\n",
      "corvane-firewall 1\nport 80 tcp \"a\" enabled\napp \"a\" \"b\" enabled\nend\n",
      "corvane-firewall 1\nport 80 tcp \"a\" enabled\nport 80 tcp \"b\" enabled\nend\n",
      "corvane-firewall 1\nport 0x50 tcp \"a\" enabled\nend\n",
      "corvane-firewall 1\nport 080 tcp \"a\" enabled\nend\n",
      "corvane-firewall 1\nport 0 tcp \"a\" enabled\nend\n",
      "corvane-firewall 1\nport 70000 tcp \"a\" enabled\nend\n",
      "corvane-firewall 1\nport 80 icmp \"a\" enabled\nend\n",
      "corvane-firewall 1\nport 80 tcp a enabled\nend\n",
  };
  Firewall::FirewallState state;
  for (const char* text : bad) EXPECT_FALSE(Firewall::ParseState(text, &state)) << text;
}

namespace {

// Ends the process in the middle of a save, after the temporary file holds
// half the new store.
void DieHalfWay(Platform::StateFiles::ReplaceStage stage, const std::string&) {
  // SIGKILL cannot be caught, so no destructor or clean-up runs, much as in a real crash.
  if (stage == Platform::StateFiles::ReplaceStage::HalfWritten) kill(getpid(), SIGKILL);
}
// Ends the process once the new file has taken the store's name: the change must then count as
// saved.
void DieAfterRename(Platform::StateFiles::ReplaceStage stage, const std::string&) {
  if (stage == Platform::StateFiles::ReplaceStage::Renamed) kill(getpid(), SIGKILL);
}

// Runs the body in a forked child and returns the raw wait status, to be read with WIFSIGNALED and
// its kin. The child leaves through _exit, so it neither returns into the test runner nor runs the
// exit handlers inherited from the parent.
int RunChild(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST(FirewallState, KilledDuringASaveLeavesAStoreThatParses) {
  TestSupport::ScopedDataRoot root;
  ASSERT_EQ(Firewall::AddOpenPort({6881, Firewall::kProtocolTcp, "before", true}), Firewall::kOk);
  const std::string before = TestSupport::ReadHostFile(Firewall::StorePath());
  int status = RunChild([] {
    // Set after the fork, the hook exists only in the child's memory and cannot kill the test
    // process.
    Platform::StateFiles::SetReplaceHook(&DieHalfWay);
    Firewall::AddOpenPort({6882, Firewall::kProtocolTcp, "lost", true});
  });
  // A child whose hook never fired would exit normally with 0, so this proves that the save was
  // really cut short.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(TestSupport::ReadHostFile(Firewall::StorePath()), before);
  status = RunChild([] {
    Platform::StateFiles::SetReplaceHook(&DieAfterRename);
    Firewall::SetServiceEnabled(Firewall::kServiceUpnp, true);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  Firewall::FirewallState state;
  // Killed after the rename, the second child left its whole new state behind.
  ASSERT_TRUE(Firewall::ReadState(&state));
  EXPECT_TRUE(state.upnpServiceEnabled);
  // Only 6881 is there; 6882 went with the half-written file.
  ASSERT_EQ(state.ports.size(), 1u);
  // The next save goes on from there.
  EXPECT_EQ(Firewall::AddOpenPort({6883, Firewall::kProtocolTcp, "after", true}), Firewall::kOk);
  ASSERT_TRUE(Firewall::ReadState(&state));
  EXPECT_EQ(state.ports.size(), 2u);
}

TEST(FirewallState, TwoProcessesChangingAtOnceLoseNothing) {
  TestSupport::ScopedDataRoot root;
  // Switched off before the fork, so that both children inherit it for their 75 saves.
  Platform::StateFiles::SetFlushToDisk(false);
  // One stands for the installer (programs), one for the downloader (ports
  // and the service).
  std::vector<pid_t> children;
  for (int who = 0; who < 2; ++who) {
    const pid_t pid = fork();
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < 25; ++i) {
        // Each child changes parts that the other never touches, so anything missing at the end
        // was overwritten by a save based on an old read.
        if (who == 0)
          ok &= Firewall::AddApplication({"C:\\Games\\p" + std::to_string(i) + ".exe", "p", true}) == Firewall::kOk;
        else
          ok &= Firewall::AddOpenPort({7000 + i, Firewall::kProtocolTcp, "d", true}) == Firewall::kOk &&
                Firewall::SetServiceEnabled(Firewall::kServiceUpnp, i % 2 == 0) == Firewall::kOk;
      }
      // A failed expectation inside the child would not reach the parent's results, so the outcome
      // travels as the exit code.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The setting belongs to the whole process, so it is put back for the tests that follow.
  Platform::StateFiles::SetFlushToDisk(true);
  Firewall::FirewallState state;
  ASSERT_TRUE(Firewall::ReadState(&state));
  EXPECT_EQ(state.applications.size(), 25u);
  EXPECT_EQ(state.ports.size(), 25u);
  // The last round has i = 24, which is even, so the service ends up enabled.
  EXPECT_TRUE(state.upnpServiceEnabled);
}
