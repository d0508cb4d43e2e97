// The bytes this side puts on the wire, and the acceptance rules for what
// a peer sends, over real glue connections on 127.0.0.1 with a blocking
// socket as the peer.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "PeerWire/Tests/WireFixture.h"

namespace WireTest {
namespace {

// 12 pieces of 32 KiB: the packed set is two bytes.
Torrent SmallTorrent() { return Torrent::Make(32768, 12, 32768, 7); }

// Both identities are exactly 20 bytes, the size of the peer id and info hash fields in a
// handshake. The hex form spells out the same 20 characters, so the two constants must change
// together.
const char* const kGoldenPeerId = "CRV-golden-peer-id-1";
const char* const kGoldenPeerIdHex = "4352562d676f6c64656e2d706565722d69642d31";
const char* const kGoldenHashHex = "0102030405060708090a0b0c0d0e0f1011121314";

// --- What this side sends ----------------------------------------------------

class GoldenBytesThreads : public WireFixture {
 protected:
  // Leaves the connection with this side's handshake sent and none received from the peer. The
  // fixed id and hash go into the settings before the peer connects, so the handshake written by
  // the first step carries them and its bytes can be compared literally.
  uint32_t OpenGolden(RawPeer& peer, const std::vector<int32_t>& pieces) {
    Harness& h = MakeHarness(SmallTorrent(), pieces);
    h.settings_.peerId = kGoldenPeerId;
    // This replaces the hash in the settings, so a test that later answers with a peer handshake
    // has to build it from settings_.infoHash.
    h.settings_.infoHash = Sha1Digest::FromBytes(FromHex(kGoldenHashHex).data());
    EXPECT_TRUE(peer.Connect(h.listenPort_));
    const uint32_t handle = WaitHandle(peer);
    h.StepOne(handle);  // sends the handshake
    return handle;
  }
};

TEST_F(GoldenBytesThreads, HandshakeWithoutPiecesIsAloneAndReservedBytesAreZero) {
  RawPeer peer;
  OpenGolden(peer, {});
  // 68 bytes in wire order: the length byte 0x13 (19), the 19-byte protocol name, 8 reserved
  // bytes, the 20-byte info hash and the 20-byte peer id.
  EXPECT_EQ(peer.ReadHex(68), std::string("13") + "426974546f7272656e742070726f746f636f6c" + "0000000000000000" +
                                  kGoldenHashHex + kGoldenPeerIdHex);
  // With no pieces held, no bitfield may follow, not even one of all zeros.
  EXPECT_TRUE(peer.ReadAvailable(100).empty());
  EXPECT_TRUE(Has(LogOf(peer.LocalPort()), "sent handshake"));
}

TEST_F(GoldenBytesThreads, HandshakeIsFollowedByTheBitfieldOfHeldPieces) {
  RawPeer peer;
  OpenGolden(peer, {0, 9, 11});
  // Takes the handshake off the stream so that the next read starts at the bitfield message. Its
  // length prefix is 3: one byte for id 5 and two for the packed set of 12 pieces.
  peer.Read(68);
  // Pieces 0, 9 and 11: 1000 0000, 0101 0000.
  EXPECT_EQ(peer.ReadHex(7), "00000003058050");
  EXPECT_TRUE(Has(LogOf(peer.LocalPort()), "sent bitfield"));
}

// One send call with the complete message it must produce, length prefix included, and the text it
// must leave in the connection's log.
struct SendCase {
  const char* name;
  std::function<void(PeerConnection&)> send;
  const char* hex;
  const char* logLine;
};
// GoogleTest picks this overload up by name and prints the case name in failure output in place of
// a dump of the struct's bytes.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

// Derives from the golden fixture to reuse OpenGolden, so each case starts right after this side's
// handshake.
class GoldenSendThreads : public GoldenBytesThreads, public ::testing::WithParamInterface<SendCase> {};

TEST_P(GoldenSendThreads, BytesAndLogLine) {
  const SendCase& c = GetParam();
  RawPeer peer;
  const uint32_t handle = OpenGolden(peer, {});
  peer.Read(68);
  // The connection is looked up and used inside the same locked call, so the pointer from Find
  // never outlives the lock. The returned 0 is not used.
  harness_->Locked([&] {
    c.send(*harness_->Find(handle));
    return 0;
  });
  // Two hex digits stand for one byte: the 10 digits of a choke make a read of 5 bytes. The read
  // after it then shows that the call wrote nothing beyond the expected message.
  const size_t size = std::string(c.hex).size() / 2;
  EXPECT_EQ(peer.ReadHex(size), c.hex);
  EXPECT_TRUE(peer.ReadAvailable(50).empty());
  EXPECT_TRUE(Has(LogOf(peer.LocalPort()), c.logLine));
}

// The four-byte big-endian length counts the id and the payload but not itself: a have is 1 + 4 =
// 5, a request or cancel 1 + 12 = 13 (0x0d), the piece below 1 + 8 + 3 = 12 (0x0c). Some indexes
// lie far outside the 12-piece torrent, which shows that sending does no range check. The cancel
// index 0x80000001 has its top bit set, so a signed conversion in the log text would show up as a
// negative number.
const SendCase kSendCases[] = {
    {"Choke", [](PeerConnection& c) { c.SendChoke(); }, "0000000100", "sent choke"},
    {"Unchoke", [](PeerConnection& c) { c.SendUnchoke(); }, "0000000101", "sent unchoke"},
    {"Interested", [](PeerConnection& c) { c.SendInterested(); }, "0000000102", "sent interested"},
    {"NotInterested", [](PeerConnection& c) { c.SendNotInterested(); }, "0000000103", "sent not interested"},
    {"Have", [](PeerConnection& c) { c.SendHave(0x01020304); }, "000000050401020304", "sent have: 16909060"},
    {"Bitfield",
     [](PeerConnection& c) {
       // The argument is already packed, and its bytes go out unchanged after the length and the
       // id.
       c.SendBitfield({0xFF, 0x80});
     },
     "0000000305ff80", "sent bitfield"},
    {"Request", [](PeerConnection& c) { c.SendRequest(7, 16384, 16384); }, "0000000d06000000070000400000004000",
     "sent request: 7,16384,16384"},
    {"Cancel", [](PeerConnection& c) { c.SendCancel(0x80000001, 0, 131072); }, "0000000d08800000010000000000020000",
     "sent cancel: 2147483649,0,131072"},
    {"Piece",
     [](PeerConnection& c) {
       const uint8_t data[3] = {'a', 'b', 'c'};
       c.SendPiece(2, 16, data, 3);
     },
     "0000000c070000000200000010616263", "sent piece: 2,16,3"},
};
// The generator turns the case name into the test's suffix. GoogleTest needs these names to be
// unique within the suite and made of letters, digits and underscores, which limits what a new
// case may be called.
INSTANTIATE_TEST_SUITE_P(Messages, GoldenSendThreads, ::testing::ValuesIn(kSendCases),
                         [](const ::testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

TEST_F(GoldenBytesThreads, KeepAliveIsFourZeroBytes) {
  RawPeer peer;
  const uint32_t handle = OpenGolden(peer, {});
  peer.Read(68);
  // Completes the handshake with the golden hash from the settings. The hash in torrent_ would not
  // match what this connection expects.
  Deliver(peer, handle, PeerHandshake(harness_->settings_.infoHash, MakePeerId("peer")));
  // The harness clock is moved by hand, so 40 seconds pass without any real waiting.
  harness_->now_ += 40;
  ASSERT_TRUE(peer.Send(U32(0)));  // so the peer is not idle
  // The peer's four bytes must have arrived before the step runs. Otherwise the step could see a
  // peer that has been silent for the whole 40 seconds.
  ASSERT_TRUE(WaitBuffered(handle, 4));
  harness_->StepOne(handle);
  // A keep-alive is a length prefix of zero with no id after it.
  EXPECT_EQ(peer.ReadHex(4), "00000000");
  EXPECT_TRUE(Has(LogOf(peer.LocalPort()), "sent keepalive"));
}

TEST_F(GoldenBytesThreads, NothingGoesOutOnceClosedButTheLogLinesStay) {
  RawPeer peer;
  const uint32_t handle = OpenGolden(peer, {});
  peer.Read(68);
  // Closing and sending happen in one locked call, so no step can run between them and the
  // connection can still be reached after Close. The log text of a send does not depend on the
  // socket still being there: "sent have: 1" is expected although the connection was closed first.
  harness_->Locked([&] {
    PeerConnection& c = *harness_->Find(handle);
    c.Close();
    c.SendHave(1);
    c.SendChoke();
    return 0;
  });
  EXPECT_TRUE(peer.WaitClosed());
  const std::vector<std::string> log = LogOf(peer.LocalPort());
  EXPECT_TRUE(Has(log, "closing connection..."));
  EXPECT_TRUE(Has(log, "closed m_hNetConn"));
  EXPECT_TRUE(Has(log, "sent have: 1"));
}

// --- What a peer sends ---------------------------------------------------------

struct MessageCase {
  const char* name;
  std::vector<uint8_t> bytes;  // sent after the handshakes
  bool closes;
  const char* logLine;  // on the connection's log; "" for none
  const char* call;     // the last call the download side got; "" for none
};
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

// Builds a piece message with filler data. The resize keeps the 8 header bytes and appends
// dataLength bytes of 0x5A, so the length prefix comes to 1 + 8 + dataLength.
std::vector<uint8_t> PieceMessage(uint32_t index, uint32_t begin, size_t dataLength) {
  std::vector<uint8_t> payload = Cat({U32(index), U32(begin)});
  payload.resize(8 + dataLength, 0x5A);
  return MsgBytes(7, payload);
}

class WireEdgeThreads : public WireFixture, public ::testing::WithParamInterface<MessageCase> {};

// Delivers one case to a connection that has finished its handshakes, then checks four things:
// whether it is still open, the last call made to the download side, the log, and that no input is
// left over.
TEST_P(WireEdgeThreads, AcceptedOrClosed) {
  const MessageCase& c = GetParam();
  MakeHarness(SmallTorrent(), {0, 1});
  RawPeer peer;
  const uint32_t handle = Open(peer);
  Deliver(peer, handle, c.bytes);
  const bool closedNow = !IsOpen(handle);
  EXPECT_EQ(closedNow, c.closes);
  const std::vector<std::string> calls = harness_->Locked([&] { return harness_->CallsOfPort(peer.LocalPort()); });
  ASSERT_FALSE(calls.empty());
  // An empty call is a real expectation: ConnectionMade must still be the latest entry, so the
  // message was not passed on to the download side.
  EXPECT_EQ(calls.back(), *c.call ? c.call : "ConnectionMade");
  const std::vector<std::string> log = LogOf(peer.LocalPort());
  // An empty logLine skips this check. It does not assert that the log stayed silent.
  if (*c.logLine) {
    EXPECT_TRUE(Has(log, c.logLine)) << c.logLine;
  }
  if (c.closes) {
    EXPECT_TRUE(Has(log, "closing connection..."));
    EXPECT_TRUE(peer.WaitClosed());
  } else {
    // A connection that stays open must have consumed the whole message, including payload it
    // ignores. Leftover bytes would be read as the start of the next message.
    EXPECT_EQ(harness_->Locked([&] { return harness_->Find(handle)->BufferedBytes(); }), 0u);
  }
  // Holds for the whole table, including the pieces whose data would run past the end of their
  // piece.
  EXPECT_EQ(harness_->Locked([&] { return harness_->outOfPieceWrites_; }), 0);
}

// The cases sit on the limits. Twelve pieces fill FF F0, so the low four bits of 80 0F are spare
// and only piece 0 counts, leaving 11 missing. The longest message is 131072 bytes, 1 + 8 + 131063
// of data; 131073 closes on the prefix, though only one byte follows it. In a piece of 32768
// bytes, begin 32767 with one byte fits, while two bytes, or begin 32768, is logged without a
// GotPiece and without closing. The long choke is followed by an unchoke to prove that extra
// payload is skipped.
const MessageCase kMessageCases[] = {
    {"KeepAlive", U32(0), false, "", ""},
    {"BitfieldOfExactSize", MsgBytes(5, {0xFF, 0xF0}), false, "peer missing total: 0 of 12",
     "GotBitfield 12 missing 0"},
    {"BitfieldOneByteShort", MsgBytes(5, {0xFF}), true, "bitfield received was too small!", ""},
    {"BitfieldLongerExtraBitsIgnored", MsgBytes(5, {0x80, 0x0F, 0xFF, 0xFF}), false, "peer missing total: 11 of 12",
     "GotBitfield 12 missing 11"},
    {"BitfieldEmpty", MsgBytes(5, {}), true, "bitfield received was too small!", ""},
    {"HaveOfLastPiece", Msg(4, {11}), false, "recv have 11", "GotHave 11"},
    {"HaveOfPieceCount", Msg(4, {12}), true, "peer sent a HAVE for a piece > numPieces!", ""},
    {"HaveOfHighestIndex", Msg(4, {0xFFFFFFFF}), true, "peer sent a HAVE for a piece > numPieces!", ""},
    {"HaveOfLengthSix", RawMsg(6, {4, 0, 0, 0, 1, 0}), true, "Invalid size for a have msg:6", ""},
    {"PieceOfOneByte", RawMsg(10, {7, 0, 0, 0, 5, 0, 0, 0, 0, 0xAB}), false, "recv piece: 5,0,1", "GotPiece 5,0,1"},
    {"PieceWithoutData", RawMsg(9, {7, 0, 0, 0, 5, 0, 0, 0, 0}), true, "Invalid size for a piece msg:9", ""},
    {"LongestMessageAccepted", PieceMessage(5, 0, 131063), false, "recv piece: 5,0,131063", ""},
    {"MessageOneByteTooLong", RawMsg(131073, {7}), true, "peer trying to send too much data:131073", ""},
    {"LengthAllBitsSet", RawMsg(0xFFFFFFFF, {7}), true, "peer trying to send too much data:4294967295", ""},
    {"PieceOfPieceCount", PieceMessage(12, 0, 16), true, "Piece msg index > numPieces:12", ""},
    {"PieceBeginPastItsPiece", PieceMessage(5, 32768, 1), false, "recv piece: 5,32768,1", ""},
    {"PieceReachingPastItsPiece", PieceMessage(5, 32767, 2), false, "recv piece: 5,32767,2", ""},
    {"PieceAtTheEndOfItsPiece", PieceMessage(5, 32767, 1), false, "recv piece: 5,32767,1", "GotPiece 5,32767,1"},
    {"ChokeWithFourExtraBytes", Cat({RawMsg(5, {0, 1, 2, 3, 4}), Msg(1, {})}), false, "recv unchoke", "GotUnchoke"},
    {"UnknownId9", RawMsg(1, {9}), true, "got unknown message", ""},
    {"UnknownId20", RawMsg(3, {20, 0, 0}), true, "got unknown message", ""},
    {"UnknownId255", RawMsg(1, {255}), true, "got unknown message", ""},
    {"RequestOfLength12", RawMsg(12, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64}), true, "Invalid size for a request msg:12",
     ""},
    {"RequestOfPieceCount", Msg(6, {12, 0, 16384}), true, "Request asked for piece > numPieces:12", ""},
    {"CancelOfLength12", RawMsg(12, {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64}), true, "Invalid size for a cancel msg:12",
     ""},
    {"CancelOfPieceCount", Msg(8, {12, 0, 16384}), true, "Cancel index > numPieces:12", ""},
    {"CancelOfUnknownRequest", Msg(8, {3, 0, 16384}), false, "recv cancel: 3,0,16384", ""},
};
INSTANTIATE_TEST_SUITE_P(Messages, WireEdgeThreads, ::testing::ValuesIn(kMessageCases),
                         [](const ::testing::TestParamInfo<MessageCase>& info) {
                           return std::string(info.param.name);
                         });

// Plain fixture for rules that need several steps, several peers or a moved clock, and so do not
// fit a table of single messages.
class WireRulesThreads : public WireFixture {};

TEST_F(WireRulesThreads, HandshakeAndBitfieldInOneSegmentTakeTwoSteps) {
  MakeHarness(SmallTorrent(), {});
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(harness_->listenPort_));
  const uint32_t handle = WaitHandle(peer);
  const std::vector<uint8_t> both =
      Cat({PeerHandshake(harness_->torrent_.infoHash, MakePeerId("peer")), MsgBytes(5, {0xFF, 0xF0})});
  ASSERT_TRUE(peer.Send(both));
  // Waits for all 75 bytes, 68 of handshake and 7 of bitfield, so that the first step really has
  // both messages in front of it.
  ASSERT_TRUE(WaitBuffered(handle, both.size()));
  harness_->StepOne(handle);
  EXPECT_EQ(harness_->Locked([&] { return harness_->CallsOfPort(peer.LocalPort()); }),
            std::vector<std::string>({"ConnectionMade"}));
  // The step stops after the handshake and leaves the bitfield untouched: 4 length bytes, the id
  // and 2 packed bytes make 7.
  EXPECT_EQ(harness_->Locked([&] { return harness_->Find(handle)->BufferedBytes(); }), 7u);
  harness_->StepOne(handle);
  EXPECT_EQ(harness_->Locked([&] { return harness_->CallsOfPort(peer.LocalPort()); }),
            std::vector<std::string>({"ConnectionMade", "GotBitfield 12 missing 0"}));
}

// The bytes come from a function because the info hash they need is known only after the harness
// has made its torrent.
struct HandshakeCase {
  const char* name;
  std::function<std::vector<uint8_t>(const Sha1Digest&)> bytes;
  bool accepted;
};
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class HandshakeThreads : public WireFixture, public ::testing::WithParamInterface<HandshakeCase> {};

// Rejection has to show in three places at once: the connection is closed, the log says "Invalid
// handshake", and the peer is not entered in seen_.
TEST_P(HandshakeThreads, AcceptedOnlyWithByte19AndTheInfoHash) {
  const HandshakeCase& c = GetParam();
  MakeHarness(SmallTorrent(), {});
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(harness_->listenPort_));
  const uint32_t handle = WaitHandle(peer);
  Deliver(peer, handle, c.bytes(harness_->torrent_.infoHash));
  EXPECT_EQ(IsOpen(handle), c.accepted);
  const std::vector<std::string> log = LogOf(peer.LocalPort());
  EXPECT_TRUE(Has(log, "processing handshake"));
  EXPECT_EQ(Has(log, "Invalid handshake"), !c.accepted);
  EXPECT_EQ(harness_->Locked([&] { return harness_->seen_.size(); }), c.accepted ? 1u : 0u);
  // The peer got this side's handshake either way.
  EXPECT_EQ(peer.Read(68).size(), 68u);
}

// Overwrites part of a valid handshake without changing its length, so a case differs from the
// standard one in a single field. The replacement must fit: at plus its size may not exceed 68.
// Fields start at 0 (length byte), 1 (name), 20 (reserved), 28 (info hash) and 48 (peer id).
std::vector<uint8_t> Edited(const Sha1Digest& hash, size_t at, const std::string& replacement) {
  std::vector<uint8_t> b = PeerHandshake(hash, MakePeerId("peer"));
  std::copy(replacement.begin(), replacement.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

// The name and the reserved bytes may differ, but the first byte and the hash may not. The
// replacement name is also 19 characters long, so it covers exactly its field. Offset 47 is the
// last hash byte, 28 + 19, and flipping its lowest bit guarantees a different value, whatever the
// torrent's hash is.
const HandshakeCase kHandshakeCases[] = {
    {"Standard", [](const Sha1Digest& h) { return PeerHandshake(h, MakePeerId("peer")); }, true},
    {"OtherProtocolName", [](const Sha1Digest& h) { return Edited(h, 1, "Some other protocol"); }, true},
    {"ReservedBitsSet", [](const Sha1Digest& h) { return Edited(h, 20, std::string(8, '\xFF')); }, true},
    {"FirstByte18", [](const Sha1Digest& h) { return Edited(h, 0, "\x12"); }, false},
    {"FirstByteOfAnEncryptedStart", [](const Sha1Digest& h) { return Edited(h, 0, "\xC7"); }, false},
    {"WrongInfoHash",
     [](const Sha1Digest& h) { return Edited(h, 47, std::string(1, static_cast<char>(h.bytes[19] ^ 1))); }, false},
};
INSTANTIATE_TEST_SUITE_P(Handshakes, HandshakeThreads, ::testing::ValuesIn(kHandshakeCases),
                         [](const ::testing::TestParamInfo<HandshakeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(WireRulesThreads, NoHandshakeWithin30SecondsCloses) {
  MakeHarness(SmallTorrent(), {});
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(harness_->listenPort_));
  const uint32_t handle = WaitHandle(peer);
  // Every byte is 19, so the first byte is valid and the input fails only by being incomplete.
  ASSERT_TRUE(peer.Send(std::vector<uint8_t>(67, 19)));  // one byte short of a handshake
  ASSERT_TRUE(WaitBuffered(handle, 67));
  // Tests both sides of the limit: still open at 29 seconds, closed at 30. The partial handshake
  // does not extend the time, and it is never processed.
  harness_->now_ += 29;
  harness_->StepOne(handle);
  EXPECT_TRUE(IsOpen(handle));
  harness_->now_ += 1;
  harness_->StepOne(handle);
  EXPECT_FALSE(IsOpen(handle));
  EXPECT_FALSE(Has(LogOf(peer.LocalPort()), "processing handshake"));
  EXPECT_TRUE(peer.WaitClosed());
}

TEST_F(WireRulesThreads, RequestWhileChokedIsDroppedAndWhileNotInterestedCloses) {
  MakeHarness(SmallTorrent(), {0, 1});
  // With automatic unchoking off, the first peer stays choked even after it declares interest,
  // which is the state the dropped request needs.
  harness_->autoUnchoke_ = false;
  RawPeer interested;
  const uint32_t a = Open(interested);
  Deliver(interested, a, Msg(2, {}));
  Deliver(interested, a, Msg(6, {0, 0, 16384}));
  EXPECT_TRUE(IsOpen(a));
  EXPECT_EQ(harness_->Locked([&] { return harness_->Find(a)->Upload().BufferedRequests(); }), 0u);
  // The choked peer gets no answer at all: no piece and no unchoke.
  EXPECT_TRUE(interested.ReadAvailable(100).empty());

  RawPeer uninterested;
  // A different peer id is needed because a second connection with the same id would be refused.
  // This peer never sends interested, so its request closes the connection.
  const uint32_t b = Open(uninterested, MakePeerId("other"));
  Deliver(uninterested, b, Msg(6, {0, 0, 16384}));
  EXPECT_FALSE(IsOpen(b));
  EXPECT_EQ(harness_->Locked([&] { return harness_->getPieceCalls_; }), 0);
}

TEST_F(WireRulesThreads, UnchokedRequestIsServedWithTheHeldBytes) {
  MakeHarness(SmallTorrent(), {0, 1});
  RawPeer peer;
  const uint32_t handle = Open(peer);
  Deliver(peer, handle, Msg(2, {}));
  // Reading the unchoke also clears it from the stream, so the next read begins at the piece
  // message.
  EXPECT_EQ(peer.ReadHex(5), "0000000101");  // unchoked by the choker
  Deliver(peer, handle, Msg(6, {1, 100, 16384}));
  const std::vector<uint8_t> piece = peer.Read(13 + 16384);
  ASSERT_EQ(piece.size(), 13u + 16384);
  // The prefix 0x4009 is 16393: the id, 8 bytes of index and begin, and 16384 of data. Begin 100
  // appears as 0x64.
  EXPECT_EQ(ToHex(piece.data(), 13), "00004009070000000100000064");
  // Piece 1 starts one piece length into the content, so the requested range begins at 32768 +
  // 100.
  const uint8_t* expected = harness_->torrent_.content.data() + 32768 + 100;
  EXPECT_TRUE(std::equal(piece.begin() + 13, piece.end(), expected));
  // Both totals count the 16384 data bytes and leave out the 13 bytes of message header.
  EXPECT_EQ(harness_->Locked([&] { return harness_->Find(handle)->BytesUploaded(); }), 16384);
  EXPECT_EQ(harness_->Locked([&] { return harness_->uploaded_; }), 16384);
}

TEST_F(WireRulesThreads, The101stBufferedRequestIsAcceptedAndThe102ndCloses) {
  MakeHarness(SmallTorrent(), {0, 1});
  RawPeer peer;
  const uint32_t handle = Open(peer);
  Deliver(peer, handle, Msg(2, {}));
  // Throttling keeps the requests in the buffer. Without it they would be served as they came in
  // and the count could not build up.
  harness_->Locked([&] { return harness_->uploadThrottled_ = true; });
  std::vector<uint8_t> requests;
  // Each request has its own begin, 0 to 100, so no two are alike and all 101 must be counted.
  for (uint32_t k = 0; k < 101; ++k) {
    const std::vector<uint8_t> r = Msg(6, {0, k, 1});
    requests.insert(requests.end(), r.begin(), r.end());
  }
  Deliver(peer, handle, requests);
  EXPECT_TRUE(IsOpen(handle));
  EXPECT_EQ(harness_->Locked([&] { return harness_->Find(handle)->Upload().BufferedRequests(); }), 101u);
  Deliver(peer, handle, Msg(6, {0, 101, 1}));
  EXPECT_FALSE(IsOpen(handle));
}

TEST_F(WireRulesThreads, TwoCancelsWithDifferentLengthsRemoveOneRequest) {
  MakeHarness(SmallTorrent(), {0, 1});
  RawPeer peer;
  const uint32_t handle = Open(peer);
  Deliver(peer, handle, Msg(2, {}));
  EXPECT_EQ(peer.ReadHex(5), "0000000101");
  harness_->Locked([&] { return harness_->uploadThrottled_ = true; });
  // Two requests wait, at begin 0 and begin 16384. Both cancels name begin 0, one with length 100
  // and one with the requested length, and together they may remove just the first request. The
  // spare cancel neither closes the connection nor touches the other request.
  Deliver(peer, handle, Cat({Msg(6, {0, 0, 16384}), Msg(6, {0, 16384, 16384})}));
  Deliver(peer, handle, Cat({Msg(8, {0, 0, 100}), Msg(8, {0, 0, 16384})}));
  EXPECT_TRUE(IsOpen(handle));
  EXPECT_EQ(harness_->Locked([&] { return harness_->Find(handle)->Upload().BufferedRequests(); }), 1u);
  // Lifting the throttle lets the next step serve what is left. The header shows begin 0x4000, so
  // the survivor is the second request, and nothing follows its data.
  harness_->Locked([&] { return harness_->uploadThrottled_ = false; });
  harness_->StepOne(handle);
  const std::vector<uint8_t> piece = peer.Read(13);
  EXPECT_EQ(ToHex(piece), "00004009070000000000004000");
  peer.Read(16384);
  EXPECT_TRUE(peer.ReadAvailable(100).empty());
}

TEST_F(WireRulesThreads, OneConnectionPerPeerIdAndAReconnectAfterTheFirstIsGone) {
  MakeHarness(SmallTorrent(), {});
  const std::string id = MakePeerId("twice");
  RawPeer first;
  const uint32_t a = Open(first, id);
  EXPECT_TRUE(IsOpen(a));

  RawPeer second;
  ASSERT_TRUE(second.Connect(harness_->listenPort_));
  const uint32_t b = WaitHandle(second);
  // The first connection is still open under this id, so an otherwise valid handshake is refused.
  Deliver(second, b, PeerHandshake(harness_->torrent_.infoHash, id));
  EXPECT_FALSE(IsOpen(b));
  const std::vector<std::string> log = LogOf(second.LocalPort());
  EXPECT_TRUE(Has(log, "already connected to this peer"));
  EXPECT_TRUE(Has(log, "Invalid handshake"));
  harness_->DropClosed();
  // Dropping the refused connection must not release the id, because it still belongs to the first
  // one. If it did, a further duplicate would be let in.
  EXPECT_EQ(harness_->Locked([&] { return harness_->seen_.count(id); }), 1u);

  harness_->Locked([&] {
    harness_->Find(a)->Close();
    return 0;
  });
  // The id becomes free once its owner has been closed and dropped, and only then can the third
  // connection use it.
  harness_->DropClosed();
  EXPECT_EQ(harness_->Locked([&] { return harness_->seen_.count(id); }), 0u);

  RawPeer third;
  const uint32_t c = Open(third, id);
  EXPECT_TRUE(IsOpen(c));
  // Two connections were dropped, the refused one and the first, and both are counted.
  EXPECT_EQ(harness_->Locked([&] { return harness_->lostDownloads_; }), 2);
}

TEST_F(WireRulesThreads, DirtyAddressIsRefusedOnlyWithItsPort) {
  MakeHarness(SmallTorrent(), {});
  RawPeer clean;
  RawPeer dirty;
  ASSERT_TRUE(dirty.Connect(harness_->listenPort_));
  const uint32_t d = WaitHandle(dirty);
  // The entry is address and port together. The port is known only after connecting, and the entry
  // has to be there before the handshake is delivered, since that is when the peer is refused. The
  // clean peer shares the address but has another port, so it gets in.
  harness_->Locked([&] { return harness_->dirty_.insert("127.0.0.1:" + std::to_string(dirty.LocalPort())); });
  Deliver(dirty, d, PeerHandshake(harness_->torrent_.infoHash, MakePeerId("dirty")));
  EXPECT_FALSE(IsOpen(d));
  EXPECT_TRUE(Has(LogOf(dirty.LocalPort()), "dirty peer! peer sent bad data before"));
  const uint32_t c = Open(clean, MakePeerId("clean"));
  EXPECT_TRUE(IsOpen(c));
}

TEST_F(WireRulesThreads, IncomingSeenOnlyForAcceptedPeersThatDiscoveryDoesNotKnow) {
  MakeHarness(SmallTorrent(), {});
  // The id is registered before the peer connects. The local peer also has to come first, while
  // the flag is still false; after the remote peer has set it, the check would prove nothing.
  harness_->localPeerIds_.insert(MakePeerId("local"));
  RawPeer local;
  Open(local, MakePeerId("local"));
  EXPECT_FALSE(harness_->Locked([&] { return harness_->incomingSeen_; }));
  RawPeer remote;
  Open(remote, MakePeerId("remote"));
  EXPECT_TRUE(harness_->Locked([&] { return harness_->incomingSeen_; }));
}

struct ShareCase {
  const char* name;
  uint32_t waiting;
  uint32_t peerLimit;
  uint32_t lastOpenSecond;  // still open this long after the start
  uint32_t closedSecond;    // 0: never closes
};
void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

// Runs the upload time rule against different numbers of waiting peers and slots, with the harness
// clock in place of real time.
class UploadShareThreads : public WireFixture, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(UploadShareThreads, TimeLimitFollowsTheWaitingPeers) {
  const ShareCase& c = GetParam();
  MakeHarness(SmallTorrent(), {});
  // Switches the rule on. Without this flag the same waiting peers close nothing, as
  // UploadShareRuleNeedsTheModeFlag shows.
  harness_->config_.fastProfileA = true;
  harness_->waitingPeers_ = c.waiting;
  harness_->peerLimit_ = c.peerLimit;
  const uint32_t start = harness_->now_;
  RawPeer peer;
  const uint32_t handle = Open(peer);
  // A keep-alive from the peer at each look, so only the rule can close it.
  auto lookAt = [&](uint32_t second) {
    // Seconds are counted from the start, not from the previous look, so the looks have to go
    // forward in time.
    harness_->now_ = start + second;
    Deliver(peer, handle, U32(0));
    return IsOpen(handle);
  };
  EXPECT_TRUE(lookAt(c.lastOpenSecond / 2));
  EXPECT_TRUE(lookAt(c.lastOpenSecond));
  // The limit itself is still allowed: with 30 seconds the connection is open at 30 and closed at
  // 31. The log reports the limit and not the elapsed time, which is why it is compared with
  // lastOpenSecond.
  if (c.closedSecond) {
    EXPECT_FALSE(lookAt(c.closedSecond));
    EXPECT_TRUE(Has(LogOf(peer.LocalPort()), "Peer got too many bytes or too long duration: bytes=2097152, time=" +
                                                 std::to_string(c.lastOpenSecond)));
  }
}

const ShareCase kShareCases[] = {
    {"ManyWaitingPeersLimitTo30Seconds", 100, 10, 30, 31},
    {"NoWaitingPeersNoLimit", 0, 10, 5000, 0},
    {"TenWaitingForFortySlotsLimitTo172Seconds", 10, 40, 172, 173},
};
INSTANTIATE_TEST_SUITE_P(Rule, UploadShareThreads, ::testing::ValuesIn(kShareCases),
                         [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

TEST_F(WireRulesThreads, UploadShareRuleNeedsTheModeFlag) {
  MakeHarness(SmallTorrent(), {});
  harness_->waitingPeers_ = 100;
  harness_->peerLimit_ = 10;
  RawPeer peer;
  const uint32_t handle = Open(peer);
  // 59 seconds is well past the 30-second limit that 100 waiting peers and 10 slots give when the
  // flag is set.
  harness_->now_ += 59;
  Deliver(peer, handle, U32(0));
  EXPECT_TRUE(IsOpen(handle));
}

TEST_F(WireRulesThreads, GetInfoSnapshot) {
  MakeHarness(SmallTorrent(), {0, 1});
  RawPeer peer;
  const uint32_t handle = Open(peer);
  // C0 30 marks pieces 0, 1, 10 and 11. This side holds 0 and 1, so 10 and 11 make the peer
  // interesting, and the completion is 4 of 12.
  Deliver(peer, handle, Cat({MsgBytes(5, {0xC0, 0x30}), Msg(2, {})}));
  EXPECT_EQ(peer.ReadHex(10), "00000001020000000101");  // interested in its pieces, then unchoked
  harness_->now_ += 7;
  // The snapshot is taken under the lock and returned by value, so the checks below can run
  // without it.
  const ConnectionInfo info = harness_->Locked([&] { return harness_->Find(handle)->GetInfo(); });
  EXPECT_EQ(info.address, "127.0.0.1:" + std::to_string(peer.LocalPort()));
  EXPECT_EQ(std::string(info.peerId.begin(), info.peerId.end()), MakePeerId("peer"));
  EXPECT_FALSE(info.locallyInitiated);
  // The peer never sent an unchoke, so it still counts as choking this side, while the reply read
  // above shows that this side has unchoked it.
  EXPECT_TRUE(info.peerChokesUs);
  EXPECT_FALSE(info.weChokePeer);
  EXPECT_TRUE(info.weAreInterested);
  EXPECT_TRUE(info.peerIsInterested);
  EXPECT_FALSE(info.reservedFlag);
  EXPECT_DOUBLE_EQ(info.completion, 4.0 / 12);
  EXPECT_EQ(info.secondsConnected, 7u);
  EXPECT_EQ(info.localPeer, 0u);
  EXPECT_EQ(info.queuedSendBytes, 0);
}

TEST_F(WireRulesThreads, LocallyInitiatedConnectionToAListeningPeer) {
  MakeHarness(SmallTorrent(), {});
  Corvane::SocketHandle listener = Corvane::kInvalidSocket;
  // Port 0 lets the system choose a free port, which is read back afterwards. The test never
  // accepts: the system completes the TCP connection for a listening socket by itself.
  ASSERT_TRUE(Corvane::Socket::Listen(0, &listener, false, 4, -1, -1, INADDR_LOOPBACK));
  const uint16_t port = Corvane::Socket::GetLocalPort(listener);
  const uint32_t handle = harness_->ConnectOut(port);
  // The connection shows up some time after ConnectOut returns its handle, so the test waits until
  // it can be found before asking it anything.
  ASSERT_TRUE(harness_->WaitFor([&] { return harness_->Find(handle) != nullptr; }));
  EXPECT_TRUE(harness_->Locked([&] { return harness_->Find(handle)->IsLocallyInitiated(); }));
  EXPECT_EQ(harness_->Locked([&] { return harness_->Find(handle)->AddressText(); }),
            "127.0.0.1:" + std::to_string(port));
  Corvane::Socket::Close(&listener, false);
}

}  // namespace
}  // namespace WireTest
