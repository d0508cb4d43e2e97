// The loopback test server seen from a raw socket: what later tests rely on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "TestSupport/HttpServer/HttpServer.h"

using TestSupport::HttpFault;
using TestSupport::HttpServer;

namespace {

// A plain blocking socket, so a test decides the exact bytes sent and sees the answer with its
// head and framing untouched.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() { close(fd_); }
  bool Connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error that the assertion reports;
  // otherwise SIGPIPE could end the whole test program.
  void Send(const std::string& s) { ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Reads until the peer closes or `bytes` arrived.
  std::string Read(size_t bytes) {
    std::string out;
    char buf[4096];
    while (out.size() < bytes) {
      // Asks for no more than is still needed, so the result never exceeds the requested size.
      ssize_t n = recv(fd_, buf, std::min(sizeof buf, bytes - out.size()), 0);
      // Zero means the peer closed and a negative value is an error; both return what has arrived
      // so far.
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }

 private:
  int fd_;
  bool connected_;
};

TEST(HttpServer, PipelinedRequestsOnOneConnection) {
  HttpServer server;
  server.SetFile("/a", "0123456789", "Sat, 01 Jan 2022 10:00:00 GMT");
  RawConnection c(server.Port());
  ASSERT_TRUE(c.Connected());
  // Four requests go out in one write. The last asks for the connection to be closed, which is
  // what ends the Read below. On 10 bytes, the range -3 means the last three, 7 to 9, while 10-
  // starts past the end and gets a 416.
  c.Send(
      "GET /a HTTP/1.1\r\nHost: x\r\nRange: bytes=-3\r\n\r\n"
      "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /a?q=1 HTTP/1.1\r\nHost: x\r\nRange: bytes=10-\r\n\r\n"
      "GET /a HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Sat, 01 Jan 2022 10:00:00 GMT\r\nConnection: close\r\n\r\n");
  std::string all = c.Read(1 << 20);
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t at = all.find(s); at != std::string::npos; at = all.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("HTTP/1.1 206 Partial Content\r\n"), 1u);
  EXPECT_EQ(count("Content-Range: bytes 7-9/10\r\n"), 1u);
  // The next status line follows "789" directly, which shows that the answers come in order and
  // that no stray bytes lie between them.
  EXPECT_NE(all.find("\r\n\r\n789HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(count("HTTP/1.1 416 Range Not Satisfiable\r\n"), 1u);
  EXPECT_EQ(count("Content-Range: bytes */10\r\n"), 1u);
  EXPECT_EQ(count("HTTP/1.1 304 Not Modified\r\n"), 1u);
  EXPECT_EQ(all.find("0123456789"), std::string::npos);  // HEAD sent no body
  auto log = server.Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].method, "HEAD");
  EXPECT_EQ(log[2].target, "/a?q=1");
  EXPECT_EQ(log[2].pathNumber, 3u);
  // Header lines keep the order in which they were sent; Host is number 0.
  EXPECT_EQ(log[3].headerLines.at(1), "If-Modified-Since: Sat, 01 Jan 2022 10:00:00 GMT");
  EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST(HttpServer, FaultsShapeTheBytesOnTheWire) {
  HttpServer server;
  server.SetFile("/f", std::string(1000, 'z'));
  // The numbers tie each fault to one of the three blocks below, so the blocks must keep their
  // order.
  server.AddFault("/f", HttpFault::TruncateAfter(10), 1);
  server.AddFault("/f", HttpFault::Surplus(5), 2);
  server.AddFault("/f", HttpFault::StatusLine("HTTP/1.1 abc"), 3);
  {
    RawConnection c(server.Port());
    c.Send("GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = c.Read(1 << 20);  // the server closes after the short body
    EXPECT_NE(r.find("Content-Length: 1000\r\n"), std::string::npos);
    // Adding 4 skips the blank line that ends the head, leaving the body alone.
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), std::string(10, 'z'));
  }
  {
    RawConnection c(server.Port());
    c.Send("GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = c.Read(1 << 20);
    // The head still announces 1000 bytes; the five X characters are sent beyond that.
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), std::string(1000, 'z') + "XXXXX");
  }
  {
    RawConnection c(server.Port());
    c.Send("GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(c.Read(1 << 20).rfind("HTTP/1.1 abc\r\n", 0), 0u);
  }
}

}  // namespace
