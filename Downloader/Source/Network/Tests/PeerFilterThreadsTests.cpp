// The peer filter in front of a real Connecter on 127.0.0.1: with the
// switch that refuses addresses outside the server table, a loopback peer
// gets no connection either way.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Network/RegionTable.h"
#include "PeerSet/Tests/GlueFixture.h"

namespace PeerSetTest {
namespace {

const Torrent& Small() {
  static const Torrent t = MakeTorrent({{"f.bin", 2 * 65536}}, 65536, 31);
  return t;
}

class PeerFilterThreads : public GlueSetTest {};

TEST_F(PeerFilterThreads, AFilteredPeerOnLoopbackGetsNoConnection) {
  Corvane::Net::SetResolver([](const std::string&, std::vector<uint32_t>&) { return false; });
  RegionTable table;
  table.Build();
  Corvane::Net::SetResolver({});
  SessionConfig config;
  config.filterOtherAddresses = true;
  Set& set = MakeSet(Small(), false, config);
  set.session.SetFilter([&](uint32_t address) { return IsPeerFilteredBy(set.session.config, address, table); });
  Connecter& c = *set.connecter;

  // Outgoing: a listening peer on loopback is never dialled.
  const int peer = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(peer, 8), 0);
  socklen_t length = sizeof(a);
  getsockname(peer, reinterpret_cast<sockaddr*>(&a), &length);
  const uint16_t peerPort = ntohs(a.sin_port);
  const uint32_t made = NetConnGlue::Instance().outgoingMade.load();
  c.StartConnection("127.0.0.1", peerPort, PeerIdOf("filtered"));
  EXPECT_EQ(NetConnGlue::Instance().outgoingMade.load(), made);
  EXPECT_FALSE(set.session.Logged("attempting to connect to 127.0.0.1:" + std::to_string(peerPort)));

  // Incoming: the connection is closed, and no peer connection is made.
  const uint16_t port = ListenSomewhere(set);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  timeval wait{60, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  char byte;
  bool closed = false;
  ASSERT_TRUE(ProcessUntil(set, [&] {
    const ssize_t n = recv(client, &byte, 1, MSG_DONTWAIT);
    closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    return closed;
  }));
  EXPECT_EQ(c.CountConnections(nullptr, nullptr), 0u);

  // The switch off: the same peer is dialled.
  set.session.config.filterOtherAddresses = false;
  c.StartConnection("127.0.0.1", peerPort, PeerIdOf("allowed"));
  EXPECT_EQ(NetConnGlue::Instance().outgoingMade.load(), made + 1);
  close(client);
  close(peer);
}

}  // namespace
}  // namespace PeerSetTest
