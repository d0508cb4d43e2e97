// The tracker's bencoded answer. Everything in it is outside input: types are
// checked before a value is used, and peers without a usable address or port
// are skipped.

#include "LoadResponse.h"
#include "Tracker/TrackerClient.h"

namespace {

bool IsString(const BencodeValue& v) { return v.type == BencodeValue::kString; }
bool IsInteger(const BencodeValue& v) { return v.type == BencodeValue::kInteger; }

// Both peer formats pass through this check: with an address present, port 6881 is kept while 0
// and 65536 are refused.
bool UsablePeer(const PeerEntry& peer) { return !peer.address.empty() && peer.port >= 1 && peer.port <= 65535; }

// Adds servers from two sources in order: first whatever "url" expands to, then the entries of
// "server list". Both may be present, and nothing removes duplicates between them.
void ReadDirect(const BencodeValue& direct, TrackerReply& reply) {
  if (direct.Has("threshold")) reply.threshold = static_cast<int32_t>(direct["threshold"].integer);
  const BencodeValue& url = direct["url"];
  if (IsString(url)) {
    for (std::string& address : ExpandDirectDownload(url.text)) {
      ServerEntry entry;
      entry.url = std::move(address);
      entry.begin = 0;
      entry.end = -1;
      reply.servers.push_back(std::move(entry));
    }
  }
  const BencodeValue& list = direct["server list"];
  // Returning here keeps the servers already taken from "url"; a missing or mistyped list only
  // ends the reading.
  if (list.type != BencodeValue::kList || !list.list) return;
  for (const BencodeValue& element : *list.list) {
    if (element.type != BencodeValue::kDictionary) continue;
    const BencodeValue& begin = element["begin"];
    const BencodeValue& end = element["end"];
    const BencodeValue& address = element["url"];
    // A server needs all three fields with the right types; one that lacks any is dropped alone
    // and the loop goes on.
    if (!IsInteger(begin) || !IsInteger(end) || !IsString(address)) continue;
    ServerEntry entry;
    entry.url = address.text;
    entry.begin = static_cast<uint32_t>(begin.integer);
    entry.end = static_cast<int32_t>(end.integer);
    reply.servers.push_back(std::move(entry));
  }
}

}  // namespace

// The order of the checks is the order of precedence: undecodable data, then a failure reason,
// then the optional parts, with "peers" last. An early return leaves the later fields at their
// defaults.
TrackerReply TrackerClient::ParseReply(const void* body, size_t size) {
  TrackerReply reply;
  // A bencoded dictionary begins with 'd', so an empty body or an HTML error page is refused
  // before any decoding.
  if (!body || size == 0 || static_cast<const char*>(body)[0] != 'd') {
    reply.bad = true;
    return reply;
  }
  size_t position = 0;
  const BencodeValue root = BencodeValue::Decode(body, &position, size);
  if (root.type != BencodeValue::kDictionary) {
    reply.bad = true;
    return reply;
  }
  if (root.Has("failure reason")) {
    const BencodeValue& v = root["failure reason"];
    reply.failure = true;
    if (IsString(v))
      reply.failureText = v.text;
    else
      reply.failureCode = static_cast<int32_t>(v.integer);
    // A failure needs no "peers", so it returns before that check and is not marked bad.
    return reply;
  }
  if (root.Has("warning")) {
    const BencodeValue& v = root["warning"];
    reply.warning = true;
    if (IsString(v))
      reply.warningText = v.text;
    else
      reply.warningCode = static_cast<int32_t>(v.integer);
  }
  const BencodeValue& direct = root["direct"];
  if (direct.type == BencodeValue::kDictionary) ReadDirect(direct, reply);
  const BencodeValue& ip = root["ip"];
  if (IsString(ip)) reply.externalAddress = ip.text;
  // Only the absence of the key makes the reply bad; an empty list is a valid answer with no
  // peers. The warning, servers and address read above stay filled in either way.
  if (!root.Has("peers")) {
    reply.bad = true;
    return reply;
  }
  const BencodeValue& peers = root["peers"];
  if (peers.type == BencodeValue::kList && peers.list) {
    for (const BencodeValue& element : *peers.list) {
      if (element.type != BencodeValue::kDictionary) continue;
      PeerEntry peer;
      if (IsString(element["ip"])) peer.address = element["ip"].text;
      if (IsInteger(element["port"])) peer.port = static_cast<int32_t>(element["port"].integer);
      // A missing or mistyped "peer id" does not cost the peer its place, since only address and
      // port are checked.
      if (IsString(element["peer id"])) peer.peerId = element["peer id"].text;
      if (UsablePeer(peer)) reply.peers.push_back(std::move(peer));
    }
  } else if (IsString(peers)) {
    std::vector<PeerEntry> compact;
    ParseCompactPeers(peers.text.data(), peers.text.size(), &compact);
    for (PeerEntry& peer : compact)
      if (UsablePeer(peer)) reply.peers.push_back(std::move(peer));
  }
  return reply;
}
