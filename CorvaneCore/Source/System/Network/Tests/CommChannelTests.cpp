/*
 * Drives message channels over loopback TCP and checks the wire layout, the matching of replies to
 * requests, the loss of a link, and the limits and timeouts of a server. Most tests pair a channel
 * with an Inbox: the channel calls a handler for what arrives, the handler stores it under the
 * Inbox's lock, and the test thread waits on it there. Handler and user data are set before
 * Connect or Serve, because a client without a handler fails to connect. Some tests talk to raw
 * sockets or to a Python child process instead, and the child reports back through files in a
 * temporary directory.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/CommChannel.h"
#include "Corvane/Sys/Socket.h"
#include "Corvane/Sys/Thread.h"
#include "Network/ChannelSocket.h"
#include "TestSupport/Paths.h"
#include "TestSupport/TempDir.h"

// POSIX leaves this declaration to the program. The spawned children get their environment from
// it.
extern char** environ;

using namespace Corvane;
using namespace Corvane::CommChannel;
using Clock = std::chrono::steady_clock;

namespace {

// What a handler saw, for the test thread to wait on.
struct Inbox {
  // Handlers answer through this pointer, so it must be set before a handler that replies can run.
  CCommChannel* channel = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<CommMessageHeader> messages;  // payload pointers cleared
  // Record pushes one entry here per message, so an index fits both vectors. ClientHandler stores
  // no payloads, and behind it this vector stays empty.
  std::vector<std::string> payloads;
  std::vector<SocketHandle> sockets;
  // Atomic because a test may switch it while the channel is already calling the handler.
  std::atomic<bool> reply{false};  // answer every request that expects a reply
  uint32_t replyOffset = 1;        // reply param1 = request param1 + offset

  // The count is the total since the Inbox was made, not the number of new messages. A message
  // that came before the call counts too, so such a wait returns at once. False means the time ran
  // out.
  bool WaitFor(size_t count, int ms = 10000) {
    std::unique_lock l(lock);
    return changed.wait_for(l, std::chrono::milliseconds(ms), [&] { return messages.size() >= count; });
  }
  size_t Count() {
    std::lock_guard l(lock);
    return messages.size();
  }
};

// Answers first and records afterwards. A client can therefore hold its reply before the request
// shows up in the Inbox, which is why tests still call WaitFor after a Send that was answered.
// With the default offset a request with param1 1001 is answered with 1002.
int32_t Record(CommMessageHeader* h, void* data) {
  auto* inbox = static_cast<Inbox*>(data);
  CommMessageHeader copy = *h;
  std::string payload;
  // Copies by length and not up to a zero byte, so "abc" sent with length 4 is kept as four bytes.
  if (h->payload) payload.assign(static_cast<const char*>(h->payload), h->payloadLength);
  copy.payload = nullptr;
  if (inbox->reply && (h->flags & kFlagExpectsReply)) {
    CommMessageHeader reply;
    CCommChannel::InitMessage(&reply, h);
    reply.code = 0x7001;
    reply.param1 = h->param1 + inbox->replyOffset;
    // A server has to name the connection it answers on, while a client has one link and passes
    // kInvalidSocket.
    inbox->channel->Send(&reply, nullptr, nullptr, inbox->channel->IsClient() ? kInvalidSocket : h->connection);
  }
  // Locked only after the Send, so a slow reply does not keep the test thread from reading the
  // Inbox.
  std::lock_guard l(inbox->lock);
  inbox->messages.push_back(copy);
  inbox->payloads.push_back(payload);
  inbox->changed.notify_all();
  return 0;
}

// The installer's side: answers 0x8006 with param1 + 1, records the rest.
int32_t ClientHandler(CommMessageHeader* h, void* data) {
  auto* inbox = static_cast<Inbox*>(data);
  if (h->code == 0x8006) {
    CommMessageHeader reply;
    CCommChannel::InitMessage(&reply, h);
    reply.code = 0x7001;
    reply.param1 = h->param1 + 1;
    // Sent before the message is recorded, so once a test sees the 0x8006 entry the answer has
    // already been handed to Send.
    inbox->channel->Send(&reply, nullptr, nullptr);
  }
  CommMessageHeader copy = *h;
  copy.payload = nullptr;
  std::lock_guard l(inbox->lock);
  inbox->messages.push_back(copy);
  inbox->changed.notify_all();
  // Codes other than these two return -1, but they have been recorded by then as well.
  return h->code == 0x8005 || h->code == 0x8006 ? 0 : -1;
}

std::string SourceDir() { return TestSupport::SourcePath("CorvaneCore/Source/System/Network/Tests"); }

// Polls every 10 ms, for conditions that have no condition variable to signal them. The last check
// after the deadline counts a change that came during the final sleep.
bool WaitUntil(const std::function<bool()>& done, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Replies wait this long unless a test is about their expiry: a busy
// machine never makes an answered request look unanswered.
constexpr uint32_t kLongLifetime = 240000;

// A server channel in this process with a recording handler.
struct Server {
  // Declared before the channel and so destroyed after it: the Inbox outlives the channel whose
  // handler writes into it.
  Inbox inbox;
  CCommChannel channel{false};
  // Serves on port 0, which lets the system pick a free port, so that tests can run side by side.
  // Tests read the real one from channel.Port().
  explicit Server(bool reply = true) {
    inbox.channel = &channel;
    inbox.reply = reply;
    channel.requestHandler = Record;
    channel.userData = &inbox;
    channel.SetPendingLifetime(kLongLifetime);
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function in a way a
    // constructor does not allow.
    EXPECT_EQ(channel.Serve(0), 0);
  }
};

// The constructor does not connect, so a test can still change the lifetime or the connect timeout
// first. Its Inbox leaves reply off: messages from the server are recorded but not answered.
struct Client {
  Inbox inbox;
  CClientChannel channel;
  Client() {
    inbox.channel = &channel;
    channel.requestHandler = Record;
    channel.userData = &inbox;
    channel.SetPendingLifetime(kLongLifetime);
  }
  int Connect(uint16_t port) { return channel.Connect(port, "127.0.0.1"); }
};

}  // namespace

TEST(CommHeader, SerialisesFieldByFieldLittleEndian) {
  CommMessageHeader h;
  h.byteOrder = 0;
  h.flags = 3;
  h.code = 0x8004;
  h.param1 = 0x11223344;
  h.param2 = 0x55667788;
  h.param3 = 1;
  h.sequence = -2;
  h.payloadLength = 4;
  // The length 4 set above counts the closing zero. A real pointer is used so the test can show
  // that its value is left out of the bytes.
  static const char text[] = "abc";
  h.payload = text;
  uint8_t raw[kHeaderSize];
  Serialise(h, raw);
  // Flags sit at offset 1, code at 4, and the three params at 8, 12 and 16, with the low byte
  // first: 0x8004 becomes 04 80. Bytes not listed are zero in this array, so the comparison also
  // demands zeros in the gaps.
  uint8_t wanted[kHeaderSize] = {0, 3, 0, 0, 0x04, 0x80, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 1};
  // The sequence is signed, and -2 is FE FF FF FF in little-endian two's complement.
  wanted[36] = 0xFE, wanted[37] = 0xFF, wanted[38] = 0xFF, wanted[39] = 0xFF;
  wanted[44] = 4;  // bytes 48..51 stay 0: the pointer never travels
  EXPECT_EQ(0, std::memcmp(raw, wanted, kHeaderSize));

  CommMessageHeader back;
  Parse(raw, sizeof raw, &back);
  EXPECT_EQ(back.code, 0x8004);
  EXPECT_EQ(back.param1, 0x11223344u);
  EXPECT_EQ(back.param3, 1u);
  EXPECT_EQ(back.sequence, -2);
  EXPECT_EQ(back.payloadLength, 4u);
  EXPECT_EQ(back.payload, nullptr);

  // A shorter block leaves the rest zero.
  Parse(raw, 6, &back);
  // Six bytes end just after the code at offsets 4 and 5, so the code is read but param1 at offset
  // 8 is not. The header still held 0x11223344 from the first Parse, so the zero below also shows
  // that old values are cleared.
  EXPECT_EQ(back.code, 0x8004);
  EXPECT_EQ(back.param1, 0u);
}

TEST(CommHeader, InitMessageCopiesSequenceAndMarksReplies) {
  CommMessageHeader request;
  request.sequence = 42;
  request.flags = kFlagExpectsReply;
  request.code = 9;
  CommMessageHeader reply;
  // A leftover value, there to show that InitMessage resets the header and does not only fill in
  // the sequence.
  reply.param1 = 5;
  CCommChannel::InitMessage(&reply, &request);
  EXPECT_EQ(reply.sequence, 42);
  EXPECT_EQ(reply.flags, kFlagIsReply);
  EXPECT_EQ(reply.code, 0);
  EXPECT_EQ(reply.param1, 0u);
  // Without the expects-reply flag in the request the new message is not marked as a reply.
  request.flags = 0;
  CCommChannel::InitMessage(&reply, &request);
  EXPECT_EQ(reply.flags, 0);
}

TEST(CommChannel, ConnectErrors) {
  Inbox inbox;
  CClientChannel a;
  a.requestHandler = Record;
  a.userData = &inbox;
  // A handler is set here, so the missing host is the only thing wrong.
  EXPECT_EQ(a.Connect(1, nullptr), -1);
  EXPECT_EQ(a.LastError(), kErrorNoHost);

  CClientChannel b;
  EXPECT_EQ(b.Connect(1, "127.0.0.1"), -1);
  EXPECT_EQ(b.LastError(), kErrorNoHandler);

  // A loopback port that refuses: bound but not listening, and held for the
  // whole attempt, so no test running beside this one can start listening on
  // it between the channel's retries (nor can a connect pick it as its own
  // source port and meet itself).
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  // The port stays 0, so the system picks a free one at bind, and getsockname tells which.
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  socklen_t boundLength = sizeof bound;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&bound), &boundLength), 0);
  const uint16_t port = ntohs(bound.sin_port);
  CClientChannel c;
  c.requestHandler = Record;
  c.userData = &inbox;
  c.SetConnectTimeout(300000);
  EXPECT_EQ(c.Connect(port, "127.0.0.1"), -1);
  EXPECT_EQ(c.LastError(), kErrorConnect);
  EXPECT_FALSE(c.IsConnected());
  ::close(held);

  CommMessageHeader h;
  // A client that is not connected reports kErrorSend, while the server channel below, given no
  // connection to send to, reports kErrorNoConnection.
  EXPECT_EQ(c.Send(&h, nullptr, nullptr), -1);
  EXPECT_EQ(c.LastError(), kErrorSend);

  CCommChannel server(false);
  EXPECT_EQ(server.Send(&h, nullptr, nullptr), -1);
  EXPECT_EQ(server.LastError(), kErrorNoConnection);
}

TEST(CommChannelThreads, RefusedConnectionRequest) {
  SocketHandle listening = kInvalidSocket;
  ASSERT_TRUE(Socket::Listen(0, &listening, false, 1, -1, -1, INADDR_LOOPBACK));
  const uint16_t port = Socket::GetLocalPort(listening);
  // The thread works on a copy of the handle. The listening socket is closed only after the join,
  // so the handle stays valid while the thread uses it.
  std::thread peer([listening] {
    SocketHandle readList[2] = {listening, kInvalidSocket};
    if (!Socket::Select(readList, nullptr, 5000000)) return;
    SocketHandle s = kInvalidSocket;
    if (!Socket::Accept(listening, &s, nullptr)) return;
    uint8_t raw[kHeaderSize];
    // 52 is the whole header, so the peer answers only a complete connection request.
    if (ChannelSocket::ReceiveBlock(s, raw, kHeaderSize, 1, nullptr) == 52) {
      CommMessageHeader h;
      h.code = 0x7000;  // not 0: the server does not take the client
      Serialise(h, raw);
      ChannelSocket::SendBlock(s, raw, kHeaderSize, nullptr);
    }
    // Keeps the link open for a moment after the answer, so the client can read the refusal before
    // the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Socket::Close(&s, false);
  });
  Inbox inbox;
  CClientChannel client;
  client.requestHandler = Record;
  client.userData = &inbox;
  EXPECT_EQ(client.Connect(port, "127.0.0.1"), -1);
  // A refusal is reported as kErrorReceive, unlike a port that does not listen, which gives
  // kErrorConnect.
  EXPECT_EQ(client.LastError(), kErrorReceive);
  peer.join();
  Socket::Close(&listening, false);
}

TEST(CommChannelThreads, RequestReplyCallbackAndSequenceNumbers) {
  Server server;
  Client client;
  ASSERT_EQ(client.Connect(server.channel.Port()), 0);
  EXPECT_TRUE(client.channel.IsConnected());

  // An ordinary message first: 102.
  CommMessageHeader note;
  note.code = 0x8003;
  ASSERT_EQ(client.channel.Send(&note, nullptr, nullptr), 0);
  // Send writes the number it chose into the caller's header. Requests use 1 to 100, the slots of
  // the pending table, and ordinary messages are numbered above that range.
  EXPECT_EQ(note.sequence, 102);
  ASSERT_TRUE(server.inbox.WaitFor(1));
  EXPECT_EQ(server.inbox.messages[0].sequence, 102);
  EXPECT_EQ(server.inbox.messages[0].flags, 0);

  // A request with a reply buffer.
  CommMessageHeader request, reply;
  request.code = 0x8001;
  request.param1 = 1001;
  // With a reply buffer Send blocks until the answer is in, so the buffer can be read as soon as
  // it returns 0.
  ASSERT_EQ(client.channel.Send(&request, nullptr, &reply), 0);
  EXPECT_GE(request.sequence, 1);
  EXPECT_LE(request.sequence, 100);
  EXPECT_EQ(reply.sequence, request.sequence);
  EXPECT_EQ(reply.flags & kFlagIsReply, kFlagIsReply);
  EXPECT_EQ(reply.code, 0x7001);
  EXPECT_EQ(reply.param1, 1002u);

  // With a payload; and with only a callback.
  static std::atomic<int> calls{0};
  // Static so that a callback without captures can reach it.
  static std::atomic<uint32_t> seen{0};
  calls = 0;  // statics: a repeated run starts from zero
  CommMessageHeader text;
  text.code = 0x8004;
  text.param1 = 7;
  text.payloadLength = 4;
  text.payload = "abc";
  ASSERT_EQ(client.channel.Send(
                &text,
                [](CommMessageHeader* r, void*) {
                  // Stored before the counter goes up, so a test thread that sees calls at 1 also
                  // finds the value here: 7 + 1 = 8.
                  seen = r->param1;
                  calls.fetch_add(1);
                },
                nullptr),
            0);
  ASSERT_TRUE(WaitUntil([] { return calls.load() == 1; }, 60000));
  EXPECT_EQ(seen.load(), 8u);
  ASSERT_TRUE(server.inbox.WaitFor(3));
  // Index 2 because the note and the first request were recorded before it. The expected string
  // has four bytes, the closing zero included.
  EXPECT_EQ(server.inbox.payloads[2], std::string("abc", 4));

  // The server side sends to a connection; the client answers nothing.
  auto connections = server.channel.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_STREQ(connections[0].peerName, "127.0.0.1");
  CommMessageHeader push;
  push.code = 0x8005;
  // The server picks the link by its socket, taken from Connections().
  ASSERT_EQ(server.channel.Send(&push, nullptr, nullptr, connections[0].socket), 0);
  ASSERT_TRUE(client.inbox.WaitFor(1));
  EXPECT_EQ(client.inbox.messages[0].code, 0x8005);
}

// Uses up the table of waiting requests, checks that one more is refused, then frees a single
// entry and sees that very entry used again.
TEST(CommChannelThreads, PendingTableFillsAndFrees) {
  Server server(false);  // records, answers nothing
  Client client;
  ASSERT_EQ(client.Connect(server.channel.Port()), 0);
  static std::atomic<int> answered{0};
  answered = 0;
  auto callback = [](CommMessageHeader*, void*) { answered.fetch_add(1); };
  for (int i = 0; i < kPendingTableSize; ++i) {
    CommMessageHeader h;
    h.code = 0x9000;
    h.param1 = static_cast<uint32_t>(i);
    // With a callback Send returns without waiting for the answer, so one thread can leave the
    // whole table waiting on a silent server.
    ASSERT_EQ(client.channel.Send(&h, callback, nullptr), 0) << i;
  }
  CommMessageHeader extra;
  // The refused request does not reach the server, so its Inbox ends at exactly kPendingTableSize
  // messages.
  EXPECT_EQ(client.channel.Send(&extra, callback, nullptr), -1);
  EXPECT_EQ(client.channel.LastError(), kErrorNoPendingEntry);

  // Answering one frees its entry.
  ASSERT_TRUE(server.inbox.WaitFor(kPendingTableSize));
  CommMessageHeader reply;
  // The requests got sequences 1, 2, 3 and so on, so the message at index 50 carries 51. Answering
  // it frees slot 51, the only free one, and the next request must get that number.
  CCommChannel::InitMessage(&reply, &server.inbox.messages[50]);
  reply.code = 0x7001;
  ASSERT_EQ(server.channel.Send(&reply, nullptr, nullptr, server.channel.Connections()[0].socket), 0);
  ASSERT_TRUE(WaitUntil([] { return answered.load() == 1; }, 60000));
  CommMessageHeader again;
  EXPECT_EQ(client.channel.Send(&again, callback, nullptr), 0);
  EXPECT_EQ(again.sequence, 51);
}

TEST(CommChannelThreads, PeerLossFailsWaitingSendAtOnce) {
  // Held by pointer so that the closer thread can destroy the server while the client still waits.
  auto server = std::make_unique<Server>(false);
  Client client;
  // A lifetime far beyond the bound below, so only the peer's loss can end
  // the send in time, however busy the machine.
  client.channel.SetPendingLifetime(240000);
  ASSERT_EQ(client.Connect(server->channel.Port()), 0);
  std::thread closer([&server] {
    // Waits for the request to arrive, so the link is cut while an answer is outstanding and not
    // before the Send.
    server->inbox.WaitFor(1);
    server.reset();  // closes the connection with the request unanswered
  });
  CommMessageHeader request, reply;
  request.code = 0x8002;
  const auto start = Clock::now();
  EXPECT_EQ(client.channel.Send(&request, nullptr, &reply), -1);
  EXPECT_EQ(client.channel.LastError(), kErrorNoReply);
  // The bound is half the lifetime of 240000 ms, so an entry that merely expired would come too
  // late to pass.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(120));  // not the lifetime
  closer.join();
  // The client's state may change a moment after the failed Send returns. Once it has, new sends
  // fail with kErrorSend and no longer with kErrorNoReply.
  EXPECT_TRUE(WaitUntil([&] { return !client.channel.IsConnected(); }, 60000));
  CommMessageHeader h;
  EXPECT_EQ(client.channel.Send(&h, nullptr, nullptr), -1);
  EXPECT_EQ(client.channel.LastError(), kErrorSend);
}

TEST(CommChannelThreads, StoppingChannelFailsWaitingSend) {
  Server server(false);
  Client client;
  ASSERT_EQ(client.Connect(server.channel.Port()), 0);
  std::thread stopper([&] {
    server.inbox.WaitFor(1);
    // Called from a second thread while the main one is blocked in Send. The blocked Send must be
    // woken and fail, not sit out its long lifetime.
    client.channel.StopThreads();
  });
  CommMessageHeader request, reply;
  EXPECT_EQ(client.channel.Send(&request, nullptr, &reply), -1);
  EXPECT_EQ(client.channel.LastError(), kErrorNoReply);
  stopper.join();
}

// A's request expires in slot 1, the other 99 slots are used once, and B then comes round to slot
// 1. Only a sequence number that differs from A's keeps A's late reply out of B's buffer.
TEST(CommChannelThreads, LateReplyNeverFillsANewerRequest) {
  Server server(false);
  Client client;
  // Short, so that A expires soon. It is raised again once A has failed.
  client.channel.SetPendingLifetime(2500);
  ASSERT_EQ(client.Connect(server.channel.Port()), 0);
  // Connect returns once the client is connected; the server's accept
  // thread registers the connection on its own time.
  ASSERT_TRUE(WaitUntil([&] { return server.channel.Connections().size() == 1; }, 60000));
  const SocketHandle connection = server.channel.Connections()[0].socket;

  // A: expires unanswered (its slot is 1).
  CommMessageHeader a, aReply;
  a.code = 0x9001;
  EXPECT_EQ(client.channel.Send(&a, nullptr, &aReply), -1);
  EXPECT_EQ(client.channel.LastError(), kErrorNoReply);
  EXPECT_EQ(a.sequence, 1);
  client.channel.SetPendingLifetime(kLongLifetime);  // the rest must not expire

  // Cycle the other 99 slots so the next search starts at slot 1 again.
  server.inbox.reply = true;
  static std::atomic<int> done{0};
  done = 0;
  for (int i = 0; i < kPendingTableSize - 1; ++i) {
    CommMessageHeader h;
    h.code = 0x9002;
    ASSERT_EQ(client.channel.Send(
                  &h, [](CommMessageHeader*, void*) { done.fetch_add(1); }, nullptr),
              0);
  }
  // Waits for all 99 answers, so their entries are done with before B is sent.
  ASSERT_TRUE(WaitUntil([] { return done.load() == kPendingTableSize - 1; }, 60000));

  // B: sent while A's reply is still on its way; the late reply arrives
  // first and must be dropped.
  server.inbox.reply = false;
  CommMessageHeader late;
  // Copies A's sequence, which makes this the answer A would have received in time.
  CCommChannel::InitMessage(&late, &a);
  late.code = 0x7001;
  late.param1 = 0xAAAA;
  std::thread answer([&] {
    // A, the 99 fillers and B make 101 messages, so this returns once B has arrived, and back()
    // below is B.
    server.inbox.WaitFor(kPendingTableSize + 1);
    ASSERT_EQ(server.channel.Send(&late, nullptr, nullptr, connection), 0);
    CommMessageHeader bReply;
    CCommChannel::InitMessage(&bReply, &server.inbox.messages.back());
    bReply.code = 0x7001;
    bReply.param1 = 0xBBBB;
    ASSERT_EQ(server.channel.Send(&bReply, nullptr, nullptr, connection), 0);
  });
  CommMessageHeader b, bReply;
  b.code = 0x9003;
  EXPECT_EQ(client.channel.Send(&b, nullptr, &bReply), 0);
  answer.join();
  EXPECT_NE(b.sequence, a.sequence);
  EXPECT_EQ(bReply.sequence, b.sequence);
  // 0xAAAA here would mean that the late reply had been taken for B's.
  EXPECT_EQ(bReply.param1, 0xBBBBu);
}

TEST(CommChannelThreads, StoppingOneChannelLeavesOthersWorking) {
  Server server;
  auto first = std::make_unique<Client>();
  Client second;
  ASSERT_EQ(first->Connect(server.channel.Port()), 0);
  ASSERT_EQ(second.Connect(server.channel.Port()), 0);
  // Destroys one client while another is connected to the same server. The second must go on
  // working.
  first.reset();
  CommMessageHeader request, reply;
  request.param1 = 10;
  EXPECT_EQ(second.channel.Send(&request, nullptr, &reply), 0);
  EXPECT_EQ(reply.param1, 11u);

  Client third;  // made after a channel was stopped
  ASSERT_EQ(third.Connect(server.channel.Port()), 0);
  EXPECT_EQ(third.channel.Send(&request, nullptr, &reply), 0);
  EXPECT_EQ(reply.param1, 11u);
  // The second and third clients remain. The server drops the first in its own time, hence the
  // wait.
  EXPECT_TRUE(WaitUntil([&] { return server.channel.Connections().size() == 2; }, 60000));
}

TEST(CommChannelThreads, AcceptLimitAndFilter) {
  Inbox inbox;
  CCommChannel server(false);
  inbox.channel = &server;
  inbox.reply = true;
  server.requestHandler = Record;
  server.userData = &inbox;
  // The limit is far above what this test needs. The filter lets a connection in by returning 0,
  // here for the loopback address.
  ASSERT_EQ(server.Serve(0, 0xEFFFFFFFu,
                         [](CommConnection* c, void*) -> int32_t {
                           return std::strcmp(c->peerName, "127.0.0.1") == 0 ? 0 : -1;
                         }),
            0);
  Client a;
  ASSERT_EQ(a.Connect(server.Port()), 0);
  CommMessageHeader request, reply;
  EXPECT_EQ(a.channel.Send(&request, nullptr, &reply), 0);
}

// ---- the controlling process in Python -------------------------------------

namespace {

// Runs the script as the listening side. The script picks its port and writes it to a file, and
// its verdict goes to another once it is done.
struct PythonPeer {
  TestSupport::TempDir dir;
  pid_t pid = -1;
  uint16_t port = 0;

  bool Start(int connections) {
    const std::string script = SourceDir() + "/comm_peer.py";
    const std::string portFile = dir.Join("port"), resultFile = dir.Join("result");
    const std::string count = std::to_string(connections);
    // posix_spawn wants pointers to non-const char and a null at the end. The strings are named
    // locals, so they live until the call is over.
    std::vector<char*> argv = {const_cast<char*>("python3"),        const_cast<char*>(script.c_str()),
                               const_cast<char*>(portFile.c_str()), const_cast<char*>(resultFile.c_str()),
                               const_cast<char*>(count.c_str()),    nullptr};
    if (posix_spawn(&pid, "/usr/bin/python3", nullptr, nullptr, argv.data(), environ) != 0) return false;
    return WaitUntil(
        [&] {
          std::ifstream in(portFile);
          int p = 0;
          // Until the script has written its port the read fails and the port stays 0, so the poll
          // goes on.
          if (in >> p) port = static_cast<uint16_t>(p);
          return port != 0;
        },
        20000);
  }
  // The peer's verdict, one line per connection, sorted.
  std::string Finish(int* status) {
    // With WNOHANG waitpid returns 0 while the child runs. Its pid comes back once, when the child
    // has ended and been reaped.
    const bool ended = WaitUntil([&] { return waitpid(pid, status, WNOHANG) == pid; }, 60000);
    if (!ended) {
      kill(pid, SIGKILL);
      // Reaps the killed child. The status then shows a signal and not an exit, so the caller's
      // check fails.
      waitpid(pid, status, 0);
    }
    // Keeps the destructor from signalling a process id that has been reaped and may belong to
    // another process by now.
    pid = -1;
    std::ifstream in(dir.Join("result"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Covers a test that stops at a failed assertion before it calls Finish.
  ~PythonPeer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// One scripted conversation as the client: Hello, then ProgressAndStatus, then Finished. Finished
// reads the Inbox by index, so it counts on being the first to wait for messages on this link.
struct Installer {
  Inbox inbox;
  CClientChannel channel;
  Installer() {
    inbox.channel = &channel;
    channel.requestHandler = ClientHandler;
    channel.userData = &inbox;
    channel.SetPendingLifetime(kLongLifetime);
  }
  // hello with the scenario in the second value; true when answered 0x7001/0.
  bool Hello(uint16_t port, uint32_t scenario) {
    if (channel.Connect(port, "127.0.0.1") != 0) return false;
    CommMessageHeader hello, reply;
    // With no request to answer, InitMessage just prepares a fresh header.
    CCommChannel::InitMessage(&hello, nullptr);
    hello.code = 0x8001;
    hello.param1 = 1001;
    hello.param2 = scenario;
    return channel.Send(&hello, nullptr, &reply) == 0 && reply.code == 0x7001 && reply.param1 == 0;
  }
  void ProgressAndStatus() {
    CommMessageHeader progress;
    progress.code = 0x8003;
    // 500000 of the 1000000 in param2, which is one half.
    progress.param1 = 50 * 10000;
    progress.param2 = 1000000;
    EXPECT_EQ(channel.Send(&progress, nullptr, nullptr), 0);
    CommMessageHeader status;
    status.code = 0x8004;
    status.param3 = 1;
    status.payloadLength = 4;
    status.payload = "abc";
    EXPECT_EQ(channel.Send(&status, nullptr, nullptr), 0);
  }
  // Waits for the peer's 0x8005 before it sends its own 0x8002. A failed ASSERT here leaves only
  // this method, and the test goes on.
  void Finished() {
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.messages[0].code, 0x8005);
    CommMessageHeader finished, reply;
    finished.code = 0x8002;
    finished.param1 = 1;
    ASSERT_EQ(channel.Send(&finished, nullptr, &reply), 0);
    EXPECT_EQ(reply.code, 0x7001);
    EXPECT_EQ(reply.param1, 0u);
    ASSERT_TRUE(inbox.WaitFor(2));
    EXPECT_EQ(inbox.messages[1].code, 0x8006);  // a request, not taken for the reply
  }
};

}  // namespace

TEST(CommChannelThreads, PythonControllingProcess) {
  PythonPeer peer;
  // Four connections: the normal link, the two broken ones and the second normal link.
  ASSERT_TRUE(peer.Start(4));

  {
    // The first link stays up while two broken links come and go.
    Installer normal;
    ASSERT_TRUE(normal.Hello(peer.port, 1));
    normal.ProgressAndStatus();
    for (uint32_t scenario : {2u, 3u}) {
      Installer broken;
      ASSERT_TRUE(broken.Hello(peer.port, scenario));
      // The peer's bad data must end only this link. The normal one, opened earlier, is checked
      // after the loop.
      EXPECT_TRUE(WaitUntil([&] { return !broken.channel.IsConnected(); }, 60000)) << scenario;
      EXPECT_EQ(broken.channel.LastError(), kErrorReceive) << scenario;
    }
    EXPECT_TRUE(normal.channel.IsConnected());
    normal.Finished();
  }
  {
    // A second link after the first one was destroyed.
    Installer again;
    ASSERT_TRUE(again.Hello(peer.port, 1));
    again.ProgressAndStatus();
    again.Finished();
  }
  int status = 0;
  const std::string verdict = peer.Finish(&status);
  // The lines are sorted, so the text does not depend on which connection ended first.
  EXPECT_EQ(verdict, "bad53 closed\nnormal ok\nnormal ok\noversize closed\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << verdict;
}

TEST(CommChannelThreads, PartlySentMessageEndsTheConnection) {
  // A peer that takes the connection request and then reads nothing, with a
  // tiny receive buffer.
  SocketHandle listening = kInvalidSocket;
  ASSERT_TRUE(Socket::Listen(0, &listening, false, 1, 4096, -1, INADDR_LOOPBACK));
  const uint16_t port = Socket::GetLocalPort(listening);
  std::atomic<bool> done{false};
  std::thread peer([&] {
    SocketHandle readList[2] = {listening, kInvalidSocket};
    if (!Socket::Select(readList, nullptr, 5000000)) return;
    SocketHandle s = kInvalidSocket;
    if (!Socket::Accept(listening, &s, nullptr)) return;
    uint8_t raw[kHeaderSize];
    if (ChannelSocket::ReceiveBlock(s, raw, kHeaderSize, 1, nullptr) == 52) {
      // A fresh header has code 0, which accepts the client, unlike the 0x7000 in the refusal
      // test.
      CommMessageHeader h;
      Serialise(h, raw);
      ChannelSocket::SendBlock(s, raw, kHeaderSize, nullptr);
    }
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The socket stays open until the test is done, so the connection ends through the client's
    // own failed send and not through a close by the peer.
    Socket::Close(&s, false);
  });
  Inbox inbox;
  CClientChannel client;
  client.requestHandler = Record;
  client.userData = &inbox;
  ASSERT_EQ(client.Connect(port, "127.0.0.1"), 0);
  // 8 MiB is far more than the small receive buffer takes, so the send stalls with part of the
  // message already out.
  std::vector<uint8_t> big(8u << 20, 0x5A);
  CommMessageHeader h;
  h.code = 0x8004;
  h.payloadLength = static_cast<uint32_t>(big.size());
  h.payload = big.data();
  // After a cut message the peer could no longer tell where the next header starts, so the channel
  // has to drop the link and not just report the error.
  EXPECT_EQ(client.Send(&h, nullptr, nullptr), -1);
  // The reader, finding the connection gone, may report its own failure.
  const int32_t error = client.LastError();
  EXPECT_TRUE(error == kErrorSend || error == kErrorReceive) << error;
  EXPECT_TRUE(WaitUntil([&] { return !client.IsConnected(); }, 60000));
  // Must come before the join, because the peer thread loops until it is set.
  done = true;
  peer.join();
  Socket::Close(&listening, false);
}

namespace {
std::atomic<int> g_secondHandlerCalls{0};
int32_t SecondHandler(CommMessageHeader*, void*) {
  g_secondHandlerCalls.fetch_add(1);
  return 0;
}
// Handles one message, then names its successor in the header and returns kHandlerReplace, so
// later messages on that connection go to SecondHandler.
int32_t SwitchingHandler(CommMessageHeader* h, void* data) {
  Record(h, data);
  h->nextHandler = SecondHandler;
  return kHandlerReplace;
}
}  // namespace

TEST(CommChannelThreads, HandlerResultTwoReplacesTheConnectionsHandler) {
  g_secondHandlerCalls = 0;
  Inbox inbox;
  CCommChannel server(false);
  inbox.channel = &server;
  server.requestHandler = SwitchingHandler;
  server.userData = &inbox;
  ASSERT_EQ(server.Serve(0), 0);
  Client client;
  ThreadRecord* reader = nullptr;
  // The third argument hands out the record of the client's reader thread, which the test has to
  // join and release itself.
  ASSERT_EQ(client.channel.Connect(server.Port(), "127.0.0.1", &reader), 0);
  ASSERT_NE(reader, nullptr);
  for (int i = 0; i < 3; ++i) {
    CommMessageHeader h;
    h.code = static_cast<uint16_t>(0x8100 + i);
    ASSERT_EQ(client.channel.Send(&h, nullptr, nullptr), 0);
  }
  // Of three messages the first goes to SwitchingHandler and the other two to SecondHandler, so
  // the counter stops at 2 and the Inbox holds 1.
  ASSERT_TRUE(WaitUntil([] { return g_secondHandlerCalls.load() == 2; }, 60000));
  EXPECT_EQ(inbox.Count(), 1u);
  // Comes before the join, since the reader runs for as long as the channel is in use.
  client.channel.Destroy();
  EXPECT_TRUE(Thread::Join(reader));  // the handed-out record outlives the channel's use
  Thread::Release(reader);
}

TEST(CommChannelThreads, AcceptLimitEndsTheAcceptThread) {
  Inbox inbox;
  CCommChannel server(false);
  inbox.channel = &server;
  inbox.reply = true;
  server.requestHandler = Record;
  server.userData = &inbox;
  // A limit of 1: after the first client the server stops listening, but it keeps serving the link
  // it has.
  ASSERT_EQ(server.Serve(0, 1), 0);
  Client first;
  ASSERT_EQ(first.Connect(server.Port()), 0);
  CommMessageHeader request, reply;
  EXPECT_EQ(first.channel.Send(&request, nullptr, &reply), 0);
  Client second;
  second.channel.SetConnectTimeout(300000);
  EXPECT_EQ(second.Connect(server.Port()), -1);  // nobody listens any more
  EXPECT_EQ(second.channel.LastError(), kErrorConnect);
  EXPECT_EQ(first.channel.Send(&request, nullptr, &reply), 0);  // the accepted link lives on
}

TEST(CommChannelChild, TerminatesOnSigterm) {
  // Sending SIGTERM to the normal test run would end it, so this is skipped unless the parent test
  // has set the variable.
  if (!std::getenv("CORVANE_CHANNEL_CHILD")) GTEST_SKIP() << "runs as the child of SigtermStillEndsTheProcess";
  Server server;
  Client client;
  ASSERT_EQ(client.Connect(server.channel.Port()), 0);
  raise(SIGTERM);  // no handler of the channel may swallow it
  // Reached only if the signal did not end the process. The child then exits normally, and the
  // parent sees that no signal killed it.
  std::this_thread::sleep_for(std::chrono::seconds(10));
}

// Starts this same test program again with a filter for the one child test, and checks how that
// process ended.
TEST(CommChannelThreads, SigtermStillEndsTheProcess) {
  char exe[4096] = {};
  // readlink adds no closing zero. The zeroed array and the byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // Added to a copy, so this process's own environment stays as it is and the child test is still
  // skipped here.
  env.push_back("CORVANE_CHANNEL_CHILD=1");
  std::vector<char*> envp;
  // The pointers are taken only when env is complete, since a later push_back could move the
  // strings.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=CommChannelChild.TerminatesOnSigterm";
  char* argv[] = {exe, filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// ---- hostile clients of a server (the Python peer as clients) -------------

namespace {

// Runs the script as clients of a server in this process. The mode picks their behaviour, and
// tests follow them through the files they write.
struct HostileClients {
  TestSupport::TempDir dir;
  pid_t pid = -1;

  bool Start(const char* mode, uint16_t port, int count = 1) {
    const std::string script = SourceDir() + "/comm_peer.py";
    const std::string portText = std::to_string(port), countText = std::to_string(count), folder = dir.Path();
    std::vector<char*> argv = {const_cast<char*>("python3"),         const_cast<char*>(script.c_str()),
                               const_cast<char*>("client"),          const_cast<char*>(mode),
                               const_cast<char*>(portText.c_str()),  const_cast<char*>(folder.c_str()),
                               const_cast<char*>(countText.c_str()), nullptr};
    // True means only that the process was started. Tests wait for one of its files before they
    // count on a connection.
    return posix_spawn(&pid, "/usr/bin/python3", nullptr, nullptr, argv.data(), environ) == 0;
  }
  std::string Read(const char* name) {
    // A file that does not exist yet reads as an empty string, which WaitFor takes as nothing said
    // so far.
    std::ifstream in(dir.Join(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits for the file to say something (a generous bound).
  std::string WaitFor(const char* name) {
    WaitUntil([&] { return !Read(name).empty(); }, 60000);
    // After a timeout this is still empty, so the caller's comparison fails and shows it.
    return Read(name);
  }
  void Kill() {
    // Makes a second call harmless, as when the destructor runs after a test has already killed
    // the child.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~HostileClients() { Kill(); }
};

// Unlike Server it does not call Serve, so that each test can set its limits and timeouts first.
struct BoundedServer {
  Inbox inbox;
  CCommChannel channel{false};
  BoundedServer() {
    inbox.channel = &channel;
    inbox.reply = true;
    channel.requestHandler = Record;
    channel.userData = &inbox;
    channel.SetPendingLifetime(kLongLifetime);
  }
  // A request from a well-behaved client of this process, answered.
  bool Exchange() {
    // A new client each time, so the exchange also needs room for one more connection. 41 must
    // come back as 42.
    Client c;
    if (c.Connect(channel.Port()) != 0) return false;
    CommMessageHeader request, reply;
    request.param1 = 41;
    return c.channel.Send(&request, nullptr, &reply) == 0 && reply.param1 == 42;
  }
};

}  // namespace

TEST(CommChannelThreads, DrippedHandshakeNeverHoldsUpAccepting) {
  BoundedServer server;
  server.channel.SetHandshakeTimeout(240000);  // only the drip's own pace could end it
  ASSERT_EQ(server.channel.Serve(0), 0);
  HostileClients drip;
  ASSERT_TRUE(drip.Start("drip", server.channel.Port()));
  ASSERT_EQ(drip.WaitFor("progress"), "started\n");
  EXPECT_TRUE(server.Exchange());
  // An empty result shows that the exchange got through during the slow handshake and not after it
  // had ended.
  EXPECT_TRUE(drip.Read("result").empty());  // still dripping meanwhile
}

TEST(CommChannelThreads, HandshakeTimeOutEndsThatConnection) {
  BoundedServer server;
  // Short, so the dripping client runs into it. The result file then tells that the server closed
  // the link.
  server.channel.SetHandshakeTimeout(300);
  ASSERT_EQ(server.channel.Serve(0), 0);
  HostileClients drip;
  ASSERT_TRUE(drip.Start("drip", server.channel.Port()));
  EXPECT_EQ(drip.WaitFor("result"), "drip closed\n");
  EXPECT_TRUE(server.Exchange());
}

TEST(CommChannelThreads, ConnectionLimitRefusesOnlyTheNewOnes) {
  BoundedServer server;
  server.channel.SetConnectionLimit(8);
  ASSERT_EQ(server.channel.Serve(0), 0);
  HostileClients many;
  ASSERT_TRUE(many.Start("many", server.channel.Port(), 20));
  // Of 20 connections 8 are kept and 12 refused.
  EXPECT_EQ(many.WaitFor("result"), "many 8 12\n");
  EXPECT_EQ(server.channel.Connections().size(), 8u);
  EXPECT_FALSE(server.Exchange());  // full
  // Ending the process closes its sockets. The server then frees those places, and a new client
  // gets in again.
  many.Kill();
  EXPECT_TRUE(WaitUntil([&] { return server.channel.Connections().empty(); }, 60000));
  EXPECT_TRUE(server.Exchange());
}

TEST(CommChannelThreads, BufferedBytesLimitEndsTheConnectionThatPassesIt) {
  BoundedServer server;
  // This is 2621440 bytes. Two payloads take 2097152 and leave 524288, which is too little for a
  // third but plenty for a small message.
  server.channel.SetBufferedBytesLimit((5u << 20) / 2);  // two payloads of 1 MiB fit, a third does not
  ASSERT_EQ(server.channel.Serve(0), 0);
  HostileClients announce;
  ASSERT_TRUE(announce.Start("announce", server.channel.Port(), 4));
  ASSERT_EQ(announce.WaitFor("progress"), "announced\n");
  // Four clients announce a payload, and the two that would pass the limit lose their connections.
  EXPECT_TRUE(WaitUntil([&] { return server.channel.Connections().size() == 2; }, 60000));
  EXPECT_TRUE(server.Exchange());  // small messages still pass
  // The exchange's own connection ends on the server's side a moment after
  // its client is gone; the two announcers stay.
  EXPECT_TRUE(WaitUntil([&] { return server.channel.Connections().size() <= 2; }, 60000));
  // The wait above would also pass if an announcer had been lost, so the exact number is checked
  // here.
  EXPECT_EQ(server.channel.Connections().size(), 2u);
}

TEST(CommChannelThreads, PeerThatNeverReadsHoldsUpOnlyItself) {
  BoundedServer server;
  // Long enough that the stalled send ends only when the peer is killed.
  server.channel.SetSendTimeout(240000);
  ASSERT_EQ(server.channel.Serve(0), 0);
  HostileClients noread;
  ASSERT_TRUE(noread.Start("noread", server.channel.Port()));
  ASSERT_EQ(noread.WaitFor("progress"), "ready\n");
  ASSERT_EQ(server.channel.Connections().size(), 1u);
  const SocketHandle stuck = server.channel.Connections()[0].socket;
  std::atomic<int> failedAt{-1};
  std::thread sender([&] {
    std::vector<uint8_t> payload(256u << 10, 0x33);
    // 256 sends of 256 KiB are 64 MiB, meant to be more than the socket buffers take, so one of
    // the sends has to block.
    for (int i = 0; i < 256; ++i) {
      CommMessageHeader h;
      h.code = 0x8004;
      h.payloadLength = static_cast<uint32_t>(payload.size());
      h.payload = payload.data();
      if (server.channel.Send(&h, nullptr, nullptr, stuck) != 0) {
        failedAt = i;
        return;
      }
    }
  });
  // Waits until a send is really stuck. Otherwise the exchange below could run before there was
  // anything to hold it up.
  ASSERT_TRUE(WaitUntil([&] { return server.channel.SendsWaiting() > 0; }, 60000));
  EXPECT_TRUE(server.Exchange());
  EXPECT_GT(server.channel.SendsWaiting(), 0u);  // the stalled send still waits
  // Must come before the join: the loss of the peer makes the blocked Send fail, and that lets the
  // sender thread return.
  noread.Kill();
  sender.join();
  // Still -1 if no send had failed.
  EXPECT_GE(failedAt.load(), 0);
}

TEST(CommChannelThreads, SendTimeOutEndsTheStalledConnection) {
  BoundedServer server;
  // Short, so that the stalled send itself gives up. The peer stays alive here, unlike in the test
  // above.
  server.channel.SetSendTimeout(300);
  ASSERT_EQ(server.channel.Serve(0), 0);
  HostileClients noread;
  ASSERT_TRUE(noread.Start("noread", server.channel.Port()));
  ASSERT_EQ(noread.WaitFor("progress"), "ready\n");
  ASSERT_EQ(server.channel.Connections().size(), 1u);
  const SocketHandle stuck = server.channel.Connections()[0].socket;
  std::vector<uint8_t> payload(256u << 10, 0x33);
  int sent = 0;
  for (; sent < 256; ++sent) {
    CommMessageHeader h;
    h.code = 0x8004;
    h.payloadLength = static_cast<uint32_t>(payload.size());
    h.payload = payload.data();
    // The first sends may succeed while the buffers fill, so the test asks only that one of the
    // 256 fails, not which.
    if (server.channel.Send(&h, nullptr, nullptr, stuck) != 0) break;
  }
  EXPECT_LT(sent, 256);
  EXPECT_EQ(server.channel.LastError(), kErrorSend);
  // The timeout costs the peer its connection, not just that one message, and the server goes on
  // taking new clients.
  EXPECT_TRUE(WaitUntil([&] { return server.channel.Connections().empty(); }, 60000));
  EXPECT_TRUE(server.Exchange());
}
