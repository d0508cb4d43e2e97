// Hostile peers on real 127.0.0.1 sockets through the glue, one scripted
// Python peer per row, while an honest peer of the same download exchanges
// pieces with this side throughout. Each row shows its outcome (closed with
// its log line, or left open), that no block was written outside its piece,
// that the receive buffer stayed bounded, and that the honest exchange went
// on unharmed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PeerWire/Tests/Processes.h"
#include "PeerWire/Tests/WireFixture.h"
#include "TestSupport/Tools.h"

namespace WireTest {
namespace {

constexpr int32_t kPieceLength = 262144;
constexpr int32_t kPieces = 12;
// This side holds 0-3, the honest peer 4-7; 8-11 only hostile peers claim.
const std::vector<int32_t> kOurPieces = {0, 1, 2, 3};

enum class Special {
  kNone,
  kDirtyAddress,  // the peer's address and port are in the dirty list first
  kNoHandshake,   // the clock passes 30 s before any handshake
  kSilence,       // the clock passes 61 s after the handshake
  kFlood,         // bytes poured in while this side does not step the connection
};

struct HostileRow {
  const char* name;
  Special special;
  // Commands after the opening (connect, handshake, reading this side's
  // handshake and bitfield); with kNoHandshake nothing is opened. {HASH},
  // {ID}, {HONESTID}, {PORT} are filled in.
  std::vector<std::string> commands;
  bool closes;
  // Closed rows: the connection's log has it. Open rows: the line the row
  // waits for before it looks.
  const char* logLine;
  bool opens = true;  // the usual opening is sent first
};
void PrintTo(const HostileRow& r, std::ostream* os) { *os << r.name; }

std::string Hex(const std::vector<uint8_t>& bytes) { return ToHex(bytes); }
std::string Send(const std::vector<uint8_t>& bytes) { return "send " + Hex(bytes); }
std::vector<uint8_t> Piece(uint32_t index, uint32_t begin, size_t length, uint8_t fill) {
  std::vector<uint8_t> payload = Cat({U32(index), U32(begin)});
  payload.resize(8 + length, fill);
  return MsgBytes(7, payload);
}
// The hostile peer claims piece 8, unchokes this side and waits for its request.
const std::vector<std::string> kServePiece8 = {Send(MsgBytes(5, {0x00, 0x80})), "recvmsg 2", "msg 1", "recvmsg 6"};
const std::vector<std::string> kInterested = {"msg 2", "recvmsg 1"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const HostileRow kRows[] = {
    {"LengthOneAboveTheLongest", Special::kNone, {"send 0002000107"}, true, "peer trying to send too much data:131073"},
    {"LengthAllBitsSet", Special::kNone, {"send ffffffff07"}, true, "peer trying to send too much data:4294967295"},
    {"Id9", Special::kNone, {"send 0000000109"}, true, "got unknown message"},
    {"Id20", Special::kNone, {"send 00000003140000"}, true, "got unknown message"},
    {"Id255", Special::kNone, {"send 00000001ff"}, true, "got unknown message"},
    {"BitfieldOneByteShort", Special::kNone, {Send(MsgBytes(5, {0xFF}))}, true, "bitfield received was too small!"},
    {"Bitfield64KiB",
     Special::kNone,
     {Send(MsgBytes(5, std::vector<uint8_t>(65536, 0xFF)))},
     false,
     "peer missing total: 0 of 12"},
    {"HaveOfPieceCount", Special::kNone, {"msg 4 12"}, true, "peer sent a HAVE for a piece > numPieces!"},
    {"HaveAllBitsSet", Special::kNone, {"msg 4 4294967295"}, true, "peer sent a HAVE for a piece > numPieces!"},
    {"RequestOutOfRange", Special::kNone, Join(kInterested, {"msg 6 12 0 16384"}), true,
     "Request asked for piece > numPieces:12"},
    {"RequestOfLength0", Special::kNone, Join(kInterested, {"msg 6 0 0 0"}), true, "recv request: 0,0,0"},
    {"RequestOfLength131073", Special::kNone, Join(kInterested, {"msg 6 0 0 131073"}), true,
     "recv request: 0,0,131073"},
    {"RequestOfLength0x80000000", Special::kNone, Join(kInterested, {"msg 6 0 0 2147483648"}), true,
     "recv request: 0,0,2147483648"},
    {"RequestPastThePiece", Special::kNone, Join(kInterested, {"msg 6 0 262100 16384", "msg 6 1 0 16384", "recvmsg 7"}),
     false, "sent piece: 1,0,16384"},
    {"PieceOutOfRange", Special::kNone, {Send(Piece(12, 0, 16, 0x11))}, true, "Piece msg index > numPieces:12"},
    {"PieceBeginPastThePiece", Special::kNone, Join(kServePiece8, {Send(Piece(8, kPieceLength, 16, 0x22))}), false,
     "recv piece: 8,262144,16"},
    {"LongestBlockForA16KiBRequest", Special::kNone, Join(kServePiece8, {Send(Piece(8, 0, 131063, 0x33))}), false,
     "recv piece: 8,0,131063"},
    {"CancelOfUnknownRequest", Special::kNone, {"msg 8 1 0 16384"}, false, "recv cancel: 1,0,16384"},
    {"CancelOfLength12",
     Special::kNone,
     {"send 0000000c080000000100000000000040"},
     true,
     "Invalid size for a cancel msg:12"},
    {"TooManyBadPieces",
     Special::kNone,
     {Send(MsgBytes(5, {0x00, 0xF0})), "recvmsg 2", "msg 1", "garbage 1000"},
     true,
     "Peer sent too many bad pieces"},
    {"BadFirstByte",
     Special::kNone,
     {"handshake {HASH} {ID} 426974546f7272656e742070726f746f636f6c 18"},
     true,
     "Invalid handshake",
     false},
    {"WrongInfoHash",
     Special::kNone,
     {"handshake 00112233445566778899aabbccddeeff00112233 {ID}"},
     true,
     "Invalid handshake",
     false},
    {"DirtyAddress", Special::kDirtyAddress, {}, true, "dirty peer! peer sent bad data before"},
    {"DuplicatePeerId", Special::kNone, {"handshake {HASH} {HONESTID}"}, true, "already connected to this peer", false},
    {"NoHandshakeFor30Seconds", Special::kNoHandshake, {}, true, "closing connection...", false},
    {"SilenceFor60Seconds", Special::kSilence, {}, true, "sent keepalive"},
    {"FloodFasterThanSteps", Special::kFlood, {}, false, "recv have 1"},
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

int StatusField(const std::string& status, const std::string& name) {
  const size_t at = status.find(name + "=");
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + name.size() + 1));
}

class HostilePeerThreads : public WireFixture, public ::testing::WithParamInterface<HostileRow> {
 protected:
  void SetUp() override {
    if (!TestSupport::HasTool("python3")) GTEST_SKIP() << "python3 is not installed";
    WireFixture::SetUp();
    MakeHarness(Torrent::Make(kPieceLength, kPieces, kPieceLength, 3), kOurPieces);
    contentFile_ = dir_.Join("content.bin");
    TestSupport::WriteHostFile(contentFile_,
                               std::string(harness_->torrent_.content.begin(), harness_->torrent_.content.end()));
    harness_->StartSessionThread();
    ASSERT_TRUE(honest_.Start());
    const std::string answer = honest_.Command(
        "honest " + std::to_string(harness_->listenPort_) + " " + ToHex(harness_->torrent_.infoHash.bytes.data(), 20) +
        " " + ToHex(HonestId()) + " " + contentFile_ + " " + std::to_string(kPieceLength) + " 4,5,6,7 0,1,2,3");
    ASSERT_EQ(answer.rfind("HONEST ", 0), 0u) << answer;
    honestPort_ = static_cast<uint16_t>(std::stoi(answer.substr(7)));
    // The honest peer has given this side its pieces and is taking blocks.
    ASSERT_TRUE(harness_->WaitFor([&] { return harness_->piecesCompleted_ == 4; }));
    ASSERT_TRUE(WaitUntil([&] { return StatusField(honest_.Command("status"), "got") >= 8; }));
  }

  static std::string HonestId() { return MakePeerId("honest"); }

  std::string Fill(const std::string& command) const {
    std::string c = Replace(command, "{HASH}", ToHex(harness_->torrent_.infoHash.bytes.data(), 20));
    c = Replace(c, "{ID}", ToHex(MakePeerId("hostile")));
    c = Replace(c, "{HONESTID}", ToHex(HonestId()));
    return Replace(c, "{PORT}", std::to_string(harness_->listenPort_));
  }

  bool HostileClosed(uint16_t port) {
    return harness_->WaitFor([&] { return harness_->ClosedByPort(port) != nullptr; });
  }

  std::string contentFile_;
  ScriptedPeer honest_;
  uint16_t honestPort_ = 0;
};

TEST_P(HostilePeerThreads, OutcomeWhileTheHonestPeerExchanges) {
  const HostileRow& row = GetParam();
  const int gotBefore = StatusField(honest_.Command("status"), "got");
  ScriptedPeer hostile;
  ASSERT_TRUE(hostile.Start());
  if (row.special == Special::kDirtyAddress) {
    const std::string bound = hostile.Command("bind");
    ASSERT_EQ(bound.rfind("BOUND ", 0), 0u) << bound;
    harness_->Locked([&] { return harness_->dirty_.insert("127.0.0.1:" + bound.substr(6)); });
  }
  const std::string connected = hostile.Command(Fill("connect {PORT}"));
  ASSERT_EQ(connected.rfind("CONNECTED ", 0), 0u) << connected;
  const uint16_t port = static_cast<uint16_t>(std::stoi(connected.substr(10)));
  ASSERT_TRUE(harness_->WaitFor([&] { return harness_->HandleByPort(port) != 0 || harness_->ClosedByPort(port); }));
  const uint32_t handle = harness_->Locked([&] { return harness_->HandleByPort(port); });

  if (row.special == Special::kNoHandshake) {
    harness_->now_ += 29;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(harness_->Locked([&] { return harness_->HandleByPort(port) != 0; }));
    harness_->now_ += 1;
  } else if (row.opens) {
    EXPECT_EQ(hostile.Command(Fill("handshake {HASH} {ID}")), "SENT 68");
    EXPECT_EQ(hostile.Command("recv 68").substr(0, 5), "RECV ");
    EXPECT_EQ(hostile.Command("recvmsg 5").substr(0, 4), "MSG ");
  }
  for (const std::string& command : row.commands) {
    const std::string answer = hostile.Command(Fill(command));
    EXPECT_FALSE(answer.empty() || answer.rfind("ERROR", 0) == 0 || answer.rfind("UNKNOWN", 0) == 0)
        << command.substr(0, 60) << " -> " << answer;
    if (command == "recvmsg 7") {
      // The request past the piece was dropped; the next one is answered.
      EXPECT_EQ(answer.substr(0, 4 + 16), "MSG 0000000100000000");
    }
  }

  if (row.special == Special::kSilence) {
    // The honest peer keeps talking while the hostile one stays silent.
    ASSERT_TRUE(harness_->WaitFor([&] {
      PeerConnection* c = harness_->Find(handle);
      return c && c->HandshakeReceived();
    }));
    // The clock moves on only once the honest peer's traffic has reached
    // this side within the current second: however slowly its process runs,
    // only the hostile peer falls silent.
    const uint32_t honest = harness_->Locked([&] { return harness_->HandleByPort(honestPort_); });
    ASSERT_NE(honest, 0u);
    for (int s = 0; s < 61; ++s) {
      ASSERT_TRUE(harness_->WaitFor([&] {
        PeerConnection* c = harness_->Find(honest);
        return c && c->LastDataReceived() == harness_->now_.load();
      })) << "no traffic from the honest peer at second "
          << s;
      harness_->now_ += 1;
    }
  }
  if (row.special == Special::kFlood) {
    harness_->Locked([&] { return harness_->held_.insert(handle); });
    // Haves, keep-alives and the longest message there is, an unrequested block.
    const std::vector<uint8_t> unit = Cat({Msg(4, {1}), U32(0), Msg(4, {2}), Piece(8, 0, 131063, 0x44), Msg(4, {3})});
    EXPECT_EQ(hostile.Command("flood 16000000 " + Hex(unit)), "FLOODING");
    // The glue stops reading once 1 MiB waits: the flood stalls in TCP. The
    // stall counts only once the held connection's buffer has filled, so a
    // pause of the peer's process is not taken for it.
    ASSERT_TRUE(harness_->WaitFor([&] {
      PeerConnection* c = harness_->Find(handle);
      return c && c->BufferedBytes() > 131076u;
    }));
    std::string flooded;
    int same = 0;
    size_t last = 0;
    ASSERT_TRUE(WaitUntil([&] {
      flooded = hostile.Command("flooded");
      const size_t sent = std::stoul(flooded.substr(8));
      same = sent == last ? same + 1 : 0;
      last = sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return same >= 25;
    }));
    EXPECT_LT(last, 16000000u);
    const size_t held = harness_->Locked([&] { return harness_->Find(handle)->BufferedBytes(); });
    EXPECT_LE(held, PeerWire::ReceiveCapacity(131072));
    EXPECT_GT(held, 131076u);
    EXPECT_LE(NetConnGlue::BufferedBytesForTesting(), (2u << 20));
    harness_->Locked([&] { return harness_->held_.erase(handle); });
    ASSERT_TRUE(WaitUntil([&] { return hostile.Command("flooded").find(" 1") != std::string::npos; }, 120));
    ASSERT_TRUE(harness_->WaitFor(
        [&] {
          PeerConnection* c = harness_->Find(handle);
          return c && c->BufferedBytes() == 0 && NetConnGlue::BufferedBytesForTesting() < 65536;
        },
        120));
  }

  if (row.closes) {
    ASSERT_TRUE(HostileClosed(port)) << [&] {
      std::string all;
      for (const std::string& l : LogOf(port)) all += l + "\n";
      return all;
    }();
    EXPECT_EQ(hostile.Command("waiteof 30"), "EOF");
    const std::vector<std::string> log = LogOf(port);
    EXPECT_TRUE(Has(log, row.logLine)) << row.logLine;
    EXPECT_TRUE(Has(log, "closing connection..."));
    if (row.special == Special::kNoHandshake) {
      EXPECT_FALSE(Has(log, "processing handshake"));
    }
    if (std::string(row.logLine) == "Invalid handshake" || row.special == Special::kDirtyAddress ||
        std::string(row.name) == "DuplicatePeerId") {
      EXPECT_TRUE(Has(log, "Invalid handshake"));
    }
    if (std::string(row.name) == "TooManyBadPieces") {
      EXPECT_EQ(harness_->Locked([&] { return harness_->dirty_.count("127.0.0.1:" + std::to_string(port)); }), 1u);
    }
  } else {
    ASSERT_TRUE(WaitUntil([&] { return Has(LogOf(port), row.logLine); })) << row.logLine;
    ASSERT_TRUE(harness_->WaitFor([&] {
      PeerConnection* c = harness_->Find(handle);
      return !c || c->BufferedBytes() == 0;
    }));
    EXPECT_TRUE(harness_->Locked([&] {
      PeerConnection* c = harness_->Find(handle);
      return c && !c->IsClosed();
    }));
    EXPECT_EQ(hostile.Command("waiteof 0.2"), "OPEN");
  }

  // Nothing outside a piece, bounded buffers, and the honest exchange on.
  EXPECT_TRUE(harness_->Locked([&] { return harness_->StoreIsSound(); }));
  EXPECT_EQ(harness_->Locked([&] { return harness_->piecesCompleted_; }), 4);
  EXPECT_LE(harness_->Locked([&] { return harness_->maxBuffered_; }), PeerWire::ReceiveCapacity(131072));
  ASSERT_TRUE(WaitUntil([&] { return StatusField(honest_.Command("status"), "got") >= gotBefore + 16; }));
  const std::string status = honest_.Command("status");
  EXPECT_EQ(StatusField(status, "errors"), 0) << status;
  EXPECT_EQ(StatusField(status, "closed"), 0) << status;
  EXPECT_NE(harness_->Locked([&] { return harness_->HandleByPort(honestPort_); }), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostilePeerThreads, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<HostileRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace WireTest
