// Fuzz target over the peer side of a download: four peers, their handshakes
// accepted, send whatever the input says into a Connecter without sockets
// over the real peer wire, download side, choker, picker and piece state of
// a small download on real files. Besides not crashing, after every step:
// the picker counts for each piece the downloads whose peer has it (but for
// pieces put back after they broke); the
// active requests add up, stay within the backlog and inside their pieces;
// outside the end game no block is asked of two peers at once.
//
// Input: one byte of options (bit 0 downloading paused, bits 1-2 the rate
// state), then records of an op byte and, for op 0, a length byte and the
// bytes. op & 3 names the peer; op >> 2: 0 its bytes, 1 a step, 2 the peer
// closes, 3 the choker's round robin, 4 the peer answers its first active
// request (correctly when the first data bit is clear), 5 the piece state
// finds a had piece broken.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DownloaderLog.h"
#include "PeerSet/Tests/ComponentSet.h"
#include "PeerSet/Tests/SocketlessConnecter.h"
#include "PeerSet/Tests/WireBytes.h"
#include "Random.h"

using namespace PeerSetTest;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

const Torrent& Content() {
  static const Torrent t = MakeTorrent({{"a.bin", 70000}, {"b.bin", 6 * 32768 - 70000 - 5000}}, 32768, 61);
  return t;
}

using Set = ComponentSet<SocketlessConnecter>;

// Set once a had piece was asked again: its blocks go to one peer whatever
// its backlog, and the picker puts the piece back as the last choice, not
// with its count of peers.
bool g_wholePieceAsked = false;
std::set<int32_t> g_uncompleted;

void Check(Set& set) {
  PieceDownloader& d = *set.downloader;
  const std::vector<PeerDownload*> downloads = d.Downloads();
  for (int32_t p = 0; p < Content().Pieces(); ++p) {
    if (set.picker->PeerCount(p) < 0 || g_uncompleted.count(p)) continue;
    int32_t having = 0;
    for (PeerDownload* x : downloads) having += x->Have().Get(p) ? 1 : 0;
    Require(set.picker->PeerCount(p) == having);
  }
  int64_t total = 0;
  std::set<std::pair<int32_t, int32_t>> asked;
  const bool endgame = set.wrapper.IsEndgame();
  for (PeerDownload* x : downloads) {
    total += x->ActiveCount();
    if (!g_wholePieceAsked) Require(x->ActiveCount() <= d.RequestBacklog());
    for (const BlockRequest& r : x->ActiveRequests()) {
      Require(r.index >= 0 && r.index < Content().Pieces());
      Require(r.begin >= 0 && r.length > 0 && r.begin + r.length <= Content().LengthOf(r.index));
      if (!endgame) Require(asked.insert({r.index, r.begin}).second);
    }
  }
  Require(total == d.TotalActive());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  DownloaderLog::Instance().SetEnabled(false);
  DownloaderRandom::Instance().Seed(1);
  g_wholePieceAsked = false;
  g_uncompleted.clear();
  TestSupport::ScopedDataRoot root;
  SetOptions options;
  options.config.downloadPaused = (data[0] & 1) != 0;
  auto set = std::make_unique<Set>(root, Content(), options);
  Require(set->Ready());
  set->session.keepLog = false;
  set->session.rateState.store((data[0] >> 1) & 3);
  SocketlessConnecter& c = *set->connecter;

  uint32_t handles[4];
  for (uint32_t i = 0; i < 4; ++i) {
    handles[i] = c.Accept(0x0A000001 + i, 6881);
    c.Feed(handles[i], HandshakeFrom(Content().infoHash, PeerIdOf("fuzz" + std::to_string(i))));
  }
  c.Process();
  Check(*set);

  size_t at = 1;
  while (at < size) {
    const uint8_t op = data[at++];
    const uint32_t h = handles[op & 3];
    switch (op >> 2) {
      case 0: {
        if (at >= size) break;
        const size_t wanted = data[at++];
        const size_t length = std::min(wanted, size - at);
        c.Feed(h, std::string(reinterpret_cast<const char*>(data + at), length));
        at += length;
        break;
      }
      case 1:
        c.Process();
        break;
      case 2:
        c.PeerCloses(h);
        break;
      case 3:
        c.StepChoker();
        break;
      case 4: {
        const bool corrupt = at < size && (data[at++] & 1) != 0;
        PeerConnection* connection = c.FindConnection(h);
        if (!connection || !connection->Download() || connection->Download()->ActiveRequests().empty()) break;
        const BlockRequest r = *connection->Download()->ActiveRequests().begin();
        std::string block = Content().Block(r.index, r.begin, r.length);
        if (corrupt) block[0] ^= 1;
        c.Feed(h, PieceMsg(static_cast<uint32_t>(r.index), static_cast<uint32_t>(r.begin), block));
        break;
      }
      case 5:
        if (at < size) {
          const int32_t piece = data[at++] % Content().Pieces();
          if (set->wrapper.HavePiece(piece)) {
            g_wholePieceAsked = true;
            g_uncompleted.insert(piece);
            set->wrapper.ResetPiece(piece, false, false);
          }
        }
        break;
      default:
        break;
    }
    Check(*set);
  }
  c.Process();
  Check(*set);
  set.reset();
  return 0;
}
