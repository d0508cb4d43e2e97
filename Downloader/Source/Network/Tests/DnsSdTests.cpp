/*
 * Checks the DNS-SD wrapper: name escaping, loading of the platform library, and the way
 * DnsSdPeers registers, browses, resolves and reports peers. Most cases run on FakeDnsSd, which
 * installs itself as the backend and queues replies that are run only when Poll processes them, so
 * the number of polls decides how far a case has come. The fake is declared before the peers that
 * use it and therefore outlives them. A Recorder passed as callback context keeps the reports for
 * comparison.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Network/DnsSd.h"
#include "Network/Tests/FakeDnsSd.h"

namespace {

// Holds strings of its own, so a report stays valid after the callback's arguments are gone.
struct Report {
  std::string name, host;
  uint32_t port;
  int found;
};

struct Recorder {
  std::vector<Report> reports;
  static void Callback(const LocalPeerRecord& record, const char* host, uint32_t port, int found, void* context) {
    static_cast<Recorder*>(context)->reports.push_back({record.name, host, port, found});
  }
};

TEST(DnsSd, FullNamesEscapeBlanksOnly) {
  // A blank becomes a backslash and its decimal code in three digits, 032. The dot between name
  // and type is added by the function.
  EXPECT_EQ(DnsSdFullName("Peer A b", "_qvdn._tcp.", "local."), "Peer\\032A\\032b._qvdn._tcp.local.");
  EXPECT_EQ(DnsSdFullName("QVDN1-ab+/=.\\", "_qvdn._tcp.", "local."), "QVDN1-ab+/=.\\._qvdn._tcp.local.");
}

TEST(DnsSd, WithoutTheLibraryDiscoveryIsOff) {
  const DnsSdBackend none;
  SetDnsSdBackend(&none);
  EXPECT_FALSE(DnsSdAvailable());
  DNSServiceRef ref = nullptr;
  EXPECT_EQ(DNSServiceRegister(&ref, 0, 0, "n", "_qvdn._tcp", nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr),
            kDnsSdNotInitialized);
  EXPECT_EQ(DNSServiceBrowse(&ref, 0, 0, "_qvdn._tcp", nullptr, nullptr, nullptr), kDnsSdNotInitialized);
  EXPECT_EQ(DNSServiceResolve(&ref, 0, 0, "n", "t", "d", nullptr, nullptr), kDnsSdNotInitialized);
  EXPECT_EQ(DNSServiceProcessResult(ref), kDnsSdNotInitialized);
  EXPECT_EQ(DNSServiceRefSockFD(ref), -1);
  DNSServiceRefDeallocate(ref);
  DnsSdPeers peers;
  EXPECT_FALSE(peers.Register("QVDN1-QUJD", "_qvdn._tcp", 6881));
  EXPECT_FALSE(peers.Registered());
  EXPECT_FALSE(peers.Browse("_qvdn._tcp"));
  // With nothing open there is nothing that can fail, so Poll answers true even without a library.
  EXPECT_TRUE(peers.Poll());
  // The empty table is a local of this test, so the backend is reset before it goes out of scope.
  SetDnsSdBackend(nullptr);

  DnsSdBackend table;
  // Starts as a non-null value, so the check below proves that a failed load clears the handle.
  void* handle = reinterpret_cast<void*>(1);
  EXPECT_FALSE(LoadDnsSdLibrary("libcorvane-no-such-library.so.1", &table, &handle));
  EXPECT_EQ(handle, nullptr);
  // A library without the entries (the C library) is refused whole.
  EXPECT_FALSE(LoadDnsSdLibrary("libc.so.6", &table, &handle));
  EXPECT_EQ(table.refDeallocate, nullptr);
  EXPECT_EQ(handle, nullptr);
}

TEST(DnsSd, ThePlatformLibraryHasTheSixEntries) {
  DnsSdBackend table;
  void* handle = nullptr;
  // Only loaded, never called: no daemon is asked and nothing is sent.
  if (!LoadDnsSdLibrary(kDnsSdLibraryName, &table, &handle))
    GTEST_SKIP() << kDnsSdLibraryName << " is not installed (libavahi-compat-libdnssd1)";
  EXPECT_TRUE(table.refDeallocate && table.registerService && table.browse && table.resolve && table.processResult &&
              table.refSockFd);
  // After a successful load the handle is the caller's to close, and the entries in table must not
  // be called after that.
  dlclose(handle);
}

TEST(DnsSd, OwnInstanceIsNeverReported) {
  FakeDnsSd fake;
  fake.SetHost("Own one", {"own.local.", 6881});
  Recorder recorder;
  DnsSdPeers peers;
  peers.SetPeerCallback(&Recorder::Callback, &recorder);
  // Browsing comes first because the fake echoes a registration only to browses that are already
  // live.
  ASSERT_TRUE(peers.Browse("_qvdn._tcp"));
  ASSERT_TRUE(peers.Register("Own one", "_qvdn._tcp", 6881));
  EXPECT_TRUE(peers.Registered());
  // Leaves room for the registration reply, the echoed browse reply and the resolve reply.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(peers.Poll());
  EXPECT_EQ(peers.OwnFullName(), "Own\\032one._qvdn._tcp.local.");
  // The own service is kept and resolved like another peer; only the report to the callback is
  // held back.
  ASSERT_EQ(peers.Peers().size(), 1u);
  EXPECT_EQ(peers.Peers().begin()->second.hostTarget, "own.local.");
  fake.Announce("Own one", "_qvdn._tcp.", false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peers.Poll());
  EXPECT_TRUE(peers.Peers().empty());
  EXPECT_TRUE(recorder.reports.empty());
  // A second registration is refused while the first holds.
  EXPECT_FALSE(peers.Register("Again", "_qvdn._tcp", 6881));
}

TEST(DnsSd, PeersResolveOnePerPollInNameOrder) {
  FakeDnsSd fake;
  fake.SetHost("B peer", {"b.local.", 7002});
  fake.SetHost("A peer", {"a.local.", 7001});
  Recorder recorder;
  DnsSdPeers peers;
  peers.SetPeerCallback(&Recorder::Callback, &recorder);
  ASSERT_TRUE(peers.Browse("_qvdn._tcp"));
  // Each Announce queues a reply of its own and a poll takes one of them, so B is known a poll
  // before A and its resolve starts first despite the name order.
  fake.Announce("B peer", "_qvdn._tcp.", true);
  fake.Announce("A peer", "_qvdn._tcp.", true);
  ASSERT_TRUE(peers.Poll());  // B arrives, its resolve starts
  ASSERT_TRUE(peers.Poll());  // A arrives; B's resolve is in flight
  EXPECT_EQ(fake.Resolves(), (std::vector<std::string>{"B peer"}));
  EXPECT_TRUE(peers.Resolving());
  ASSERT_TRUE(peers.Poll());  // B resolved and reported, A's resolve starts
  ASSERT_EQ(recorder.reports.size(), 1u);
  EXPECT_EQ(recorder.reports[0].name, "B peer");
  EXPECT_EQ(recorder.reports[0].host, "b.local.");
  EXPECT_EQ(recorder.reports[0].port, 7002u);
  EXPECT_EQ(recorder.reports[0].found, 1);
  EXPECT_EQ(fake.Resolves(), (std::vector<std::string>{"B peer", "A peer"}));
  ASSERT_TRUE(peers.Poll());
  ASSERT_EQ(recorder.reports.size(), 2u);
  EXPECT_EQ(recorder.reports[1].name, "A peer");
  // Found in one poll, two peers resolve in name order, one per poll.
  fake.SetHost("D peer", {"d.local.", 7004});
  fake.SetHost("C peer", {"c.local.", 7003});
  DnsSdPeers second;
  Recorder later;
  second.SetPeerCallback(&Recorder::Callback, &later);
  ASSERT_TRUE(second.Browse("_qvdn._tcp"));
  // Also queued for the first browse, but peers is not polled again, so the further resolves come
  // from second alone.
  fake.AnnounceTogether({"D peer", "C peer"}, "_qvdn._tcp.");
  ASSERT_TRUE(second.Poll());
  EXPECT_EQ(second.Peers().size(), 2u);
  // D came first in the reply, yet C is resolved first: the choice is made after the whole reply
  // has been taken in.
  EXPECT_EQ(fake.Resolves().back(), "C peer");
  ASSERT_TRUE(second.Poll());
  ASSERT_EQ(later.reports.size(), 1u);
  EXPECT_EQ(later.reports[0].name, "C peer");
  EXPECT_EQ(fake.Resolves().back(), "D peer");
  ASSERT_TRUE(second.Poll());
  ASSERT_EQ(later.reports.size(), 2u);
  EXPECT_EQ(later.reports[1].name, "D peer");
  EXPECT_EQ(later.reports[1].port, 7004u);
}

TEST(DnsSd, AResolveErrorFreesTheSlotAndAGonePeerIsReported) {
  FakeDnsSd fake;
  fake.SetHost("A peer", {"a.local.", 7001, kDnsSdUnknown});  // the reply reports an error
  // "B peer" has no host: the resolve call itself fails.
  fake.SetHost("C peer", {"c.local.", 7003});
  Recorder recorder;
  DnsSdPeers peers;
  peers.SetPeerCallback(&Recorder::Callback, &recorder);
  ASSERT_TRUE(peers.Browse("_qvdn._tcp"));
  fake.AnnounceTogether({"A peer", "B peer", "C peer"}, "_qvdn._tcp.");
  ASSERT_TRUE(peers.Poll());  // A's resolve starts
  ASSERT_TRUE(peers.Poll());  // A's error frees the slot; B fails at once, C starts
  EXPECT_FALSE(recorder.reports.size());
  // The fake notes a name before it looks for the host, so B is listed although its call failed.
  EXPECT_EQ(fake.Resolves(), (std::vector<std::string>{"A peer", "B peer", "C peer"}));
  ASSERT_TRUE(peers.Poll());
  ASSERT_EQ(recorder.reports.size(), 1u);
  EXPECT_EQ(recorder.reports[0].name, "C peer");
  const auto& table = peers.Peers();
  // The mark stays set after the error reply, which is what keeps A from being resolved again at
  // the next poll.
  EXPECT_EQ(table.at("A\\032peer._qvdn._tcp.local.").resolveStarted, 1);
  EXPECT_EQ(table.at("B\\032peer._qvdn._tcp.local.").resolveFailed, 1);
  // Nothing more is tried until the browse reports them again.
  ASSERT_TRUE(peers.Poll());
  EXPECT_EQ(fake.Resolves().size(), 3u);
  fake.SetHost("B peer", {"b.local.", 7002});
  // A new browse report makes B eligible again. The first poll takes the report and starts the
  // resolve, the second runs its reply.
  fake.Announce("B peer", "_qvdn._tcp.", true);
  ASSERT_TRUE(peers.Poll());
  ASSERT_TRUE(peers.Poll());
  ASSERT_EQ(recorder.reports.size(), 2u);
  EXPECT_EQ(recorder.reports[1].name, "B peer");
  // Gone: reported with its host and port, then dropped.
  fake.Announce("C peer", "_qvdn._tcp.", false);
  ASSERT_TRUE(peers.Poll());
  ASSERT_EQ(recorder.reports.size(), 3u);
  EXPECT_EQ(recorder.reports[2].found, 0);
  EXPECT_EQ(recorder.reports[2].host, "c.local.");
  EXPECT_EQ(recorder.reports[2].port, 7003u);
  EXPECT_EQ(peers.Peers().count("C\\032peer._qvdn._tcp.local."), 0u);
  peers.Stop();
  // Stop has to release the browse reference as well as any resolve; the fake counts those still
  // held.
  EXPECT_EQ(fake.LiveReferences(), 0u);
  EXPECT_TRUE(peers.Peers().empty());
}

TEST(DnsSd, LongNamesAndFailedProcessingAreRefused) {
  FakeDnsSd fake;
  DnsSdPeers peers;
  // A DNS label holds at most 63 bytes. The refused call leaves no registration behind, or the
  // next one would be turned down too.
  EXPECT_FALSE(peers.Register(std::string(64, 'n').c_str(), "_qvdn._tcp", 6881));
  EXPECT_TRUE(peers.Register(std::string(63, 'n').c_str(), "_qvdn._tcp", 6881));
  // A readable socket whose processing fails makes Poll answer false.
  int fds[3];
  ASSERT_EQ(peers.Descriptors(fds, 3), 1);
  // Takes the waiting reply first, so the broken one is all that the next poll finds.
  ASSERT_TRUE(peers.Poll());  // the registration reply
  fake.BreakNextReply();
  EXPECT_FALSE(peers.Poll());
}

}  // namespace
