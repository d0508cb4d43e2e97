/*
 * Finds an internet gateway on the local network and reads, adds and deletes its port mappings by
 * SOAP over plain HTTP. Discover takes the control URL and service type from a gateway's
 * description and stores them in the client. Soap posts to that URL and fails at once while it is
 * empty, so discovery has to come first. Answers pass through UpnpHttpExchange and
 * ParseUpnpHttpAnswer, then ParseUpnpReply flattens them to names and values. Socket waits are cut
 * into slices so that the caller's stop word is noticed. QueryMapping, AddMapping and
 * RemoveMapping combine discovery, protocol check and action.
 */
#include "UpnpIgdClient.h"

#include <arpa/inet.h>
#include <expat.h>
#include <fcntl.h>
#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Corvane/Sys/Socket.h"

namespace {

// Limits head and body together while receiving, and each document again before parsing. It also
// keeps the sizes handed to the parsers well within int.
constexpr size_t kMaxAnswer = 64 * 1024;
constexpr size_t kMaxText = 255;
// Longest single wait in poll, and the length of one discovery round, so it bounds how late a stop
// request is noticed there.
constexpr int kSliceMs = 250;
constexpr int kDiscoveryMs = 5000;
// One budget for connecting, sending and receiving together, not for each step.
constexpr int kExchangeMs = 10000;

std::mutex g_overrideLock;
std::string g_override;

// Returns a copy made under the lock, so the caller can go on using it while another thread sets a
// new override.
std::string DescriptionOverride() {
  std::lock_guard<std::mutex> hold(g_overrideLock);
  return g_override;
}

// A null stop word means the operation cannot be interrupted.
bool Stopped(UpnpStopWord stop) { return stop && stop->load() != 0; }

std::string Cut(std::string text) {
  if (text.size() > kMaxText) text.resize(kMaxText);
  return text;
}

// Works in one pass over the input, so the ampersands it writes are not escaped a second time.
// Apostrophes can stay, because the results go into element text and a double-quoted attribute.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct Url {
  std::string host, path;
  uint16_t port = 80;
};

// Splits what follows the scheme: "router:5000/d.xml" gives host "router", port 5000 and path
// "/d.xml". Without a port the default 80 stays, and without a slash the path is "/". On failure
// out may be partly filled.
bool SplitHttpUrl(const std::string& url, Url* out) {
  if (url.compare(0, 7, "http://") != 0) return false;
  const size_t slash = url.find('/', 7);
  std::string authority = url.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
  out->path = slash == std::string::npos ? "/" : url.substr(slash);
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos) {
    const std::string digits = authority.substr(colon + 1);
    // At most five digits are let through, so strtoul cannot overflow and the range test below
    // sees the real number.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const unsigned long port = std::strtoul(digits.c_str(), nullptr, 10);
    if (port == 0 || port > 65535) return false;
    out->port = static_cast<uint16_t>(port);
    authority.resize(colon);
  }
  out->host = authority;
  return !out->host.empty();
}

// Waits for the socket in slices, testing the stop word between them.
bool WaitFor(int fd, short events, UpnpStopWord stop, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (Stopped(stop)) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // Near the deadline the slice shrinks to the time left: with 100 ms to go, poll waits 100 ms
    // and not 250.
    const int n = poll(&p, 1, static_cast<int>(left < kSliceMs ? left : kSliceMs));
    if (n < 0 && errno != EINTR) return false;
    // An error or hang-up on the socket also makes poll return a positive count. The caller's next
    // socket call then reports it.
    if (n > 0) return true;
  }
}

// Joins the chunks of an HTTP body. For a chunk of size 4 at position 0, the data starts at 3 and
// the next size line at 9. A body that ends before the zero-sized chunk is rejected; whatever
// follows that chunk is ignored.
bool DecodeChunked(const std::string& body, std::string* out) {
  size_t pos = 0;
  out->clear();
  for (;;) {
    const size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) return false;
    const std::string sizeText = body.substr(pos, eol - pos);
    char* end = nullptr;
    // The size is hexadecimal, and parsing stops at the first other character, so a chunk
    // extension after a semicolon is skipped.
    const unsigned long size = std::strtoul(sizeText.c_str(), &end, 16);
    if (end == sizeText.c_str()) return false;
    pos = eol + 2;
    if (size == 0) return true;
    // Compared by subtraction, because adding a huge size to pos could wrap around. pos is at most
    // body.size() here, since the line end was found inside the body.
    if (size > body.size() - pos) return false;
    out->append(body, pos, size);
    // The extra 2 steps over the line break that closes the chunk's data.
    pos += size + 2;
    if (pos > body.size()) return false;
  }
}

// Changes ASCII letters only, so the result does not depend on the locale and positions stay the
// same.
std::string LowerCopy(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// --- Description texts ---------------------------------------------------------

struct TextParse {
  std::vector<std::string> path;
  IgdDeviceTexts* texts;
  std::string* current = nullptr;
  bool rootDeviceSeen = false;
};

// Drops a namespace prefix, so that prefixed and plain element names compare equal.
std::string LocalName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

void XMLCALL TextStart(void* data, const char* name, const char**) {
  auto* p = static_cast<TextParse*>(data);
  p->path.push_back(LocalName(name));
  p->current = nullptr;
  // Only the root device's own fields: root/device/<field>.
  if (p->path.size() == 3 && p->path[0] == "root" && p->path[1] == "device") {
    // The exact depth of 3 keeps out embedded devices, whose fields lie deeper, below the root
    // device's deviceList.
    const std::string& field = p->path[2];
    if (field == "manufacturer") p->current = &p->texts->manufacturer;
    if (field == "modelName") p->current = &p->texts->model;
    if (field == "modelNumber") p->current = &p->texts->modelNumber;
    if (field == "presentationURL") p->current = &p->texts->presentationUrl;
    // A repeated field starts afresh, so the last one wins instead of being joined to the earlier
    // text.
    if (p->current) p->current->clear();
  }
}

void XMLCALL TextEnd(void* data, const char*) {
  auto* p = static_cast<TextParse*>(data);
  if (!p->path.empty()) p->path.pop_back();
  // Set to null even when a nested child closes, so text that follows a child inside a field is
  // not collected.
  p->current = nullptr;
}

// Expat may deliver one text in several pieces, without a terminator, so pieces are appended by
// length. With 250 bytes held and 10 arriving, room is 5 and the last 5 are dropped.
void XMLCALL TextData(void* data, const char* s, int length) {
  auto* p = static_cast<TextParse*>(data);
  if (!p->current || length <= 0) return;
  const size_t room = kMaxText > p->current->size() ? kMaxText - p->current->size() : 0;
  p->current->append(s, static_cast<size_t>(length) < room ? static_cast<size_t>(length) : room);
}

}  // namespace

// Applies to all clients in the process from their next Discover on: a non-empty URL replaces the
// network search, an empty one brings it back. A gateway already held by a client is not affected.
void SetIgdDescriptionOverride(const std::string& url) {
  std::lock_guard<std::mutex> hold(g_overrideLock);
  g_override = url;
}

// Accepts the name in either case, alone or followed by a space: "tcp" and "UDP x" pass, "TCPX"
// does not. The result is a string literal, so it stays valid after the input is gone.
const char* NormalizeProtocol(const char* text) {
  // The length test comes first because text[3] is read next; with exactly three characters that
  // is the terminator.
  if (!text || std::strlen(text) < 3) return nullptr;
  if (text[3] != '\0' && text[3] != ' ') return nullptr;
  if (strncasecmp(text, "TCP", 3) == 0) return "TCP";
  if (strncasecmp(text, "UDP", 3) == 0) return "UDP";
  return nullptr;
}

// texts is written only when the whole document is well formed. Fields the root device lacks come
// out empty.
bool ParseIgdDeviceTexts(const std::string& description, IgdDeviceTexts* texts) {
  if (description.size() > kMaxAnswer) return false;
  IgdDeviceTexts parsed;
  TextParse state{{}, &parsed};
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return false;
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, &TextStart, &TextEnd);
  XML_SetCharacterDataHandler(parser, &TextData);
  // The final 1 marks the end of the input, which makes expat report a document that breaks off as
  // an error.
  const bool ok = XML_Parse(parser, description.data(), static_cast<int>(description.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok) return false;
  *texts = parsed;
  return true;
}

// Separates a complete HTTP response into status and body. Any status counts as success here, so
// callers test it themselves. The outputs are left alone on failure.
bool ParseUpnpHttpAnswer(const std::string& received, int* status, std::string* answer) {
  if (received.size() > kMaxAnswer) return false;
  const size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  int code = 0;
  if (std::sscanf(received.c_str(), "HTTP/%*d.%*d %d", &code) != 1) return false;
  std::string content = received.substr(headEnd + 4);
  const std::string head = LowerCopy(received.substr(0, headEnd));
  long long contentLength = -1;
  // The leading line break ties the match to the start of a header line, so a longer name that
  // ends the same way is not taken. The 17 below is the length of this search text.
  if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    contentLength = std::strtoll(head.c_str() + at + 17, nullptr, 10);
    if (contentLength < 0 || static_cast<size_t>(contentLength) > kMaxAnswer) return false;
  }
  // Chunked encoding takes precedence over a stated length. With neither, the body is everything
  // received after the head.
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    std::string decoded;
    if (!DecodeChunked(content, &decoded)) return false;
    content = std::move(decoded);
  } else if (contentLength >= 0) {
    // A body shorter than announced means the connection closed too early. Extra bytes are cut
    // off.
    if (content.size() < static_cast<size_t>(contentLength)) return false;
    content.resize(static_cast<size_t>(contentLength));
  }
  *status = code;
  *answer = std::move(content);
  return true;
}

// Nesting is lost in the flat list, and emplace keeps the first value when a name occurs twice.
// Text that yields no pairs gives an empty map and still returns true.
bool ParseUpnpReply(const std::string& body, std::map<std::string, std::string>* values) {
  if (body.size() > kMaxAnswer) return false;
  NameValueParserData data{};
  ParseNameValue(body.data(), static_cast<int>(body.size()), &data);
  values->clear();
  for (NameValue* nv = data.l_head; nv; nv = nv->l_next) values->emplace(nv->name, nv->value);
  // Frees the library's nodes, so the names and values have to be copied into the map before this.
  ClearNameValueList(&data);
  return true;
}

bool ParseUpnpGatewayDescription(const std::string& description, const std::string& location, std::string* control,
                                 std::string* serviceType) {
  if (description.size() > kMaxAnswer) return false;
  IGDdatas data{};
  parserootdesc(description.data(), static_cast<int>(description.size()), &data);
  // Both are needed later: Soap posts to the control URL and names the service type in the body
  // and the SOAPAction header.
  if (data.first.servicetype[0] == '\0' || data.first.controlurl[0] == '\0') return false;
  UPNPUrls urls{};
  // Resolves a relative control URL into a full one, with location as the fallback base. The
  // strings belong to urls, so the result is copied before they are freed.
  GetUPNPUrls(&urls, &data, location.c_str(), 0);
  *control = urls.controlURL ? urls.controlURL : "";
  FreeUPNPUrls(&urls);
  *serviceType = data.first.servicetype;
  return !control->empty();
}

// Sends one request over a new connection and parses the answer. It returns true for any complete
// HTTP answer, whatever its status. localAddress, if given, is filled once connected, even when
// the exchange fails afterwards.
bool UpnpHttpExchange(const std::string& url, const std::string& method, const std::string& headers,
                      const std::string& body, UpnpStopWord stop, int* status, std::string* answer,
                      std::string* localAddress) {
  Url parts;
  if (!SplitHttpUrl(url, &parts) || Stopped(stop)) return false;
  in_addr address{};
  // A numeric address is used directly; the resolver is asked only for names. The time limit
  // starts after that lookup.
  if (inet_pton(AF_INET, parts.host.c_str(), &address) != 1) {
    Corvane::SocketAddress found;
    if (!Corvane::Net::GetHostAddress(parts.host.c_str(), &found)) return false;
    address.s_addr = found.address;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExchangeMs);
  // Non-blocking, so that waiting happens in WaitFor, where the stop word and the deadline are
  // tested.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Closes the socket on every way out of the function from here on.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(parts.port);
  peer.sin_addr = address;
  if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!WaitFor(fd, POLLOUT, stop, deadline)) return false;
    // A writable socket only means that the connection attempt has ended. SO_ERROR tells whether
    // it succeeded.
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  // The connected socket's own address is the one this machine uses towards the gateway. Discover
  // stores it as the LAN address.
  if (localAddress) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    char text[INET_ADDRSTRLEN] = {};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)))
      *localAddress = text;
  }
  std::string request = method + " " + parts.path + " HTTP/1.1\r\nHost: " + parts.host + ":" +
                        std::to_string(parts.port) + "\r\nConnection: close\r\n" + headers;
  // A POST without a body still announces a length of 0, so the server does not wait for more.
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    if (!WaitFor(fd, POLLOUT, stop, deadline)) return false;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
    // SIGPIPE, which would by default end the process.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string received;
  size_t headEnd = std::string::npos;
  long long contentLength = -1;
  for (;;) {
    // Stops as soon as the announced body is there, without waiting for the close. With the blank
    // line at 120 and a length of 500, that is at 624 bytes. Without a length, reading goes on
    // until the server closes, as the request asks it to.
    if (headEnd != std::string::npos && contentLength >= 0 &&
        received.size() - headEnd - 4 >= static_cast<size_t>(contentLength))
      break;
    if (!WaitFor(fd, POLLIN, stop, deadline)) return false;
    char chunk[8192];
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    received.append(chunk, static_cast<size_t>(n));
    if (received.size() > kMaxAnswer) return false;
    // Searches everything received so far, because the blank line may be split between two reads.
    if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = LowerCopy(received.substr(0, headEnd));
      const size_t at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) {
        contentLength = std::strtoll(head.c_str() + at + 17, nullptr, 10);
        if (contentLength < 0 || static_cast<size_t>(contentLength) > kMaxAnswer) return false;
      }
    }
  }
  return ParseUpnpHttpAnswer(received, status, answer);
}

void UpnpIgdClient::Reset() {
  controlUrl_.clear();
  serviceType_.clear();
  descriptionUrl_.clear();
  lanAddress_.clear();
  texts_ = IgdDeviceTexts();
}

// Posts one action and collects its output values. reply may be null and is written only on
// success. A false result with lastError_ at 0 means there was no gateway error code, for example
// because the exchange failed.
bool UpnpIgdClient::Soap(const char* action, const std::vector<std::pair<std::string, std::string>>& args,
                         UpnpStopWord stop, std::map<std::string, std::string>* reply) {
  lastError_ = 0;
  if (controlUrl_.empty()) return false;
  std::string body =
      "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  body += std::string(action) + " xmlns:u=\"" + XmlEscape(serviceType_) + "\">";
  // Arguments go out in the order given, which is why they come as a vector and not as a map.
  // Values are escaped, names are not.
  for (const auto& [name, value] : args) body += "<" + name + ">" + XmlEscape(value) + "</" + name + ">";
  body += "</u:" + std::string(action) + "></s:Body></s:Envelope>\r\n";
  const std::string headers =
      "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + serviceType_ + "#" + action + "\"\r\n";
  int status = 0;
  std::string answer;
  if (!UpnpHttpExchange(controlUrl_, "POST", headers, body, stop, &status, &answer)) return false;
  std::map<std::string, std::string> values;
  ParseUpnpReply(answer, &values);
  // Tested before the HTTP status, because a gateway sends its error code in a fault whose status
  // is not 200. The other order would lose the code.
  if (auto it = values.find("errorCode"); it != values.end()) {
    lastError_ = static_cast<int32_t>(std::strtol(it->second.c_str(), nullptr, 10));
    return false;
  }
  if (status != 200) return false;
  if (reply) *reply = std::move(values);
  return true;
}

// Stores the first gateway that reports a connection, or else the first usable one. In the second
// case it returns true with *connected at 0, so callers that need a working link test both. The
// previous gateway is forgotten at the start.
bool UpnpIgdClient::Discover(int* connected, UpnpStopWord stop) {
  Reset();
  *connected = 0;
  std::vector<std::string> locations;
  const std::string override = DescriptionOverride();
  if (!override.empty()) {
    locations.push_back(override);
  } else {
    // The library's discovery has no stop word: short rounds that test it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDiscoveryMs);
    // Ends with the first round that brings any answer, so a device that replies later is not
    // considered.
    while (locations.empty() && !Stopped(stop) && std::chrono::steady_clock::now() < end) {
      int error = 0;
      UPNPDev* list = upnpDiscover(kSliceMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
      for (UPNPDev* dev = list; dev; dev = dev->pNext)
        if (dev->descURL) locations.push_back(dev->descURL);
      freeUPNPDevlist(list);
    }
  }
  if (locations.empty()) return false;
  bool candidate = false;
  for (const std::string& location : locations) {
    if (Stopped(stop)) return false;
    int status = 0;
    std::string description, lan;
    // A location that cannot be fetched or is no gateway is skipped, since other UPnP devices may
    // have answered the search too.
    if (!UpnpHttpExchange(location, "GET", "", "", stop, &status, &description, &lan) || status != 200) continue;
    IgdDeviceTexts texts;
    if (!ParseIgdDeviceTexts(description, &texts)) continue;
    std::string control, type;
    if (!ParseUpnpGatewayDescription(description, location, &control, &type)) continue;
    // Soap works on the members, so the gateway under test has to be put there first. The old pair
    // is kept to undo that.
    const std::string previousControl = controlUrl_, previousType = serviceType_;
    controlUrl_ = control;
    serviceType_ = type;
    std::map<std::string, std::string> reply;
    const bool up = Soap("GetStatusInfo", {}, stop, &reply) && reply["NewConnectionStatus"] == "Connected";
    // Say A and B are both offline: A is kept as the candidate, and B is tried and undone. If B is
    // connected, it replaces A and the search ends.
    if (up || !candidate) {
      descriptionUrl_ = location;
      lanAddress_ = lan;
      texts_ = texts;
      candidate = true;
    } else {
      controlUrl_ = previousControl;
      serviceType_ = previousType;
    }
    if (up) {
      *connected = 1;
      return true;
    }
  }
  return candidate;
}

bool UpnpIgdClient::EnsureGateway(bool rediscover, UpnpStopWord stop) {
  // A control URL already held is reused without asking the gateway again; rediscover forces a new
  // search.
  if (!controlUrl_.empty() && !rediscover) return true;
  int connected = 0;
  return Discover(&connected, stop) && connected == 1;
}

// A reply without the address field still returns true and gives an empty string.
bool UpnpIgdClient::GetExternalIPAddress(std::string* address, UpnpStopWord stop) {
  std::map<std::string, std::string> reply;
  if (!Soap("GetExternalIPAddress", {}, stop, &reply)) return false;
  *address = Cut(reply["NewExternalIPAddress"]);
  return true;
}

// Ports and the enabled flag are passed as decimal text, and null pointers are not allowed, since
// each argument becomes a std::string. UPNPEngine also calls this for an existing entry to switch
// its flag.
bool UpnpIgdClient::AddPortMapping(const char* externalPort, const char* internalPort, const char* internalClient,
                                   const char* description, const char* protocol, const char* enabled,
                                   UpnpStopWord stop) {
  return Soap("AddPortMapping",
              {{"NewRemoteHost", ""},
               {"NewExternalPort", externalPort},
               {"NewProtocol", protocol},
               {"NewInternalPort", internalPort},
               {"NewInternalClient", internalClient},
               {"NewEnabled", enabled},
               {"NewPortMappingDescription", description},
               {"NewLeaseDuration", "0"}},
              stop, nullptr);
}

bool UpnpIgdClient::GetSpecificPortMappingEntry(const char* externalPort, const char* protocol, UpnpStopWord stop,
                                                IgdPortMapping* entry) {
  std::map<std::string, std::string> reply;
  if (!Soap("GetSpecificPortMappingEntry",
            {{"NewRemoteHost", ""}, {"NewExternalPort", externalPort}, {"NewProtocol", protocol}}, stop, &reply))
    return false;
  IgdPortMapping e;
  // The reply to this action does not repeat the port and protocol, so they are taken from the
  // request.
  e.externalPort = static_cast<int32_t>(std::strtol(externalPort, nullptr, 10));
  e.protocol = protocol;
  e.internalPort = static_cast<int32_t>(std::strtol(reply["NewInternalPort"].c_str(), nullptr, 10));
  e.internalClient = Cut(reply["NewInternalClient"]);
  // Anything that does not start with "0" counts as enabled, including a missing value.
  e.enabled = reply["NewEnabled"].rfind("0", 0) != 0;
  e.description = Cut(reply["NewPortMappingDescription"]);
  *entry = e;
  return true;
}

bool UpnpIgdClient::DeletePortMapping(const char* externalPort, const char* protocol, UpnpStopWord stop) {
  return Soap("DeletePortMapping",
              {{"NewRemoteHost", ""}, {"NewExternalPort", externalPort}, {"NewProtocol", protocol}}, stop, nullptr);
}

// Reads the gateway's list by position, from 0 on. A refused index returns false and leaves entry
// unchanged, which UPNPEngine::HasUPNPDevice takes as the end of the list.
bool UpnpIgdClient::GetGenericPortMappingEntry(int32_t index, UpnpStopWord stop, IgdPortMapping* entry) {
  std::map<std::string, std::string> reply;
  if (!Soap("GetGenericPortMappingEntry", {{"NewPortMappingIndex", std::to_string(index)}}, stop, &reply)) return false;
  IgdPortMapping e;
  e.remoteHost = Cut(reply["NewRemoteHost"]);
  e.externalPort = static_cast<int32_t>(std::strtol(reply["NewExternalPort"].c_str(), nullptr, 10));
  e.protocol = Cut(reply["NewProtocol"]);
  e.internalPort = static_cast<int32_t>(std::strtol(reply["NewInternalPort"].c_str(), nullptr, 10));
  e.internalClient = Cut(reply["NewInternalClient"]);
  e.enabled = reply["NewEnabled"].rfind("0", 0) != 0;
  e.description = Cut(reply["NewPortMappingDescription"]);
  *entry = e;
  return true;
}

// Looks up one external port. When the gateway has no such entry the call returns false and leaves
// the outputs untouched, so *exists at 0 comes only from a reply whose internal port is 0 or
// missing.
bool UpnpIgdClient::QueryMapping(const char* address, int32_t port, const char* protocol, int* exists, int* enabled,
                                 bool rediscover, UpnpStopWord stop, std::string* client) {
  if (!EnsureGateway(rediscover, stop)) return false;
  if (!address) {
    std::fputs("invalid arguments\n", stderr);
    return false;
  }
  const char* proto = NormalizeProtocol(protocol);
  if (!proto) {
    std::fputs("invalid protocol\n", stderr);
    return false;
  }
  if (Stopped(stop)) {
    std::fputs("user break\n", stderr);
    return false;
  }
  std::string external;
  // The result does not decide anything: the lookup goes on even if this call fails.
  GetExternalIPAddress(&external, stop);
  if (Stopped(stop)) return false;
  char portText[16];
  // 16 bytes hold any 32-bit number with sign and terminator.
  std::snprintf(portText, sizeof(portText), "%d", port);
  IgdPortMapping entry;
  if (!GetSpecificPortMappingEntry(portText, proto, stop, &entry)) return false;
  *exists = entry.internalPort != 0 ? 1 : 0;
  *enabled = entry.enabled ? 1 : 0;
  if (client) *client = entry.internalClient;
  return true;
}

// Uses the same port number on both sides. Null text arguments are caught in MapAndVerify, after
// the gateway has been found.
bool UpnpIgdClient::AddMapping(const char* internalClient, int32_t port, const char* protocol, const char* description,
                               int enabled, bool rediscover, UpnpStopWord stop) {
  if (!EnsureGateway(rediscover, stop)) return false;
  const char* proto = NormalizeProtocol(protocol);
  if (!proto) {
    std::fputs("invalid protocol\n", stderr);
    return false;
  }
  if (Stopped(stop)) {
    std::fputs("user break\n", stderr);
    return false;
  }
  char portText[16];
  std::snprintf(portText, sizeof(portText), "%d", port);
  return MapAndVerify(*this, internalClient, portText, portText, proto, enabled ? "1" : "0", description, stop);
}

// Finds the gateway before checking the protocol, so even a call with a bad protocol may start a
// discovery.
bool UpnpIgdClient::RemoveMapping(int32_t port, const char* protocol, bool rediscover, UpnpStopWord stop) {
  if (!EnsureGateway(rediscover, stop)) return false;
  const char* proto = NormalizeProtocol(protocol);
  if (!proto) {
    std::fputs("invalid protocol\n", stderr);
    return false;
  }
  char portText[16];
  std::snprintf(portText, sizeof(portText), "%d", port);
  return UnmapPort(*this, portText, proto, stop);
}

// Adds the mapping, then asks for it again, and succeeds only if the gateway returns the entry.
// The contents of that entry are not compared with the request.
bool MapAndVerify(UpnpIgdClient& client, const char* internalClient, const char* internalPort, const char* externalPort,
                  const char* protocol, const char* enabled, const char* description, UpnpStopWord stop) {
  // Checked up front because building a std::string from a null pointer is undefined.
  if (!internalClient || !internalPort || !externalPort || !protocol || !enabled || !description) {
    std::fputs("Wrong arguments\n", stderr);
    return false;
  }
  const char* proto = NormalizeProtocol(protocol);
  if (!proto) {
    std::fputs("invalid protocol\n", stderr);
    return false;
  }
  std::string external;
  client.GetExternalIPAddress(&external, stop);
  if (!client.AddPortMapping(externalPort, internalPort, internalClient, description, proto, enabled, stop))
    return false;
  IgdPortMapping entry;
  return client.GetSpecificPortMappingEntry(externalPort, proto, stop, &entry);
}

// Deletes by external port and protocol. The stop word is tested inside the exchange, before the
// connection is opened.
bool UnmapPort(UpnpIgdClient& client, const char* port, const char* protocol, UpnpStopWord stop) {
  if (!port || !protocol) {
    std::fputs("invalid arguments\n", stderr);
    return false;
  }
  const char* proto = NormalizeProtocol(protocol);
  if (!proto) {
    std::fputs("protocol invalid\n", stderr);
    return false;
  }
  return client.DeletePortMapping(port, proto, stop);
}
