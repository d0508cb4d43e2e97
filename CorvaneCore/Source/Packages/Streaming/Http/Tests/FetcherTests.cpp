/*
 * Runs two fetchers and a post callback against a loopback HTTP server and checks what each leaves
 * behind: collected text and status, a file under its final name or none at all, an echoed answer.
 * A test scripts the server, starts the request, waits for the completion event and then for an
 * idle client, and only afterwards reads the callback object. That order matters because the
 * callbacks live on the test's stack while the client is still calling them. The file tests name
 * their targets under C:\dl and look at the same folder on the host through a scoped data root.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Corvane/Sys/Event.h"
#include "Streaming/Http/Fetchers.h"
#include "Streaming/Http/HttpClient.h"
#include "TestSupport/HttpServer/HttpServer.h"
#include "TestSupport/TempDir.h"
#include "Tests/TestCallback.h"

using namespace Corvane;
using TestSupport::HttpFault;
using TestSupport::HttpServer;

namespace {

// Wait is true only when the event fires within 60 seconds and the client then goes idle. The
// first condition short-circuits, so a lost completion fails the test instead of going on to the
// idle check.
struct Waiter {
  Event done;
  Waiter() { Event::Create(done); }
  bool Wait() { return Event::WaitTimeout(60000, done) != nullptr && HttpTest::WaitIdle(); }
};

// Directory iteration has no fixed order, so the names are sorted to make them comparable with a
// literal list.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TextFetcher, CollectsTextAndStatus) {
  URL::SetUseSystemProxy(false);
  HttpServer server;
  server.SetFile("/t", "hello text");
  server.SetFile("/empty", "ignored");
  // The fault turns the answer for this path into a 204, so the file's text must not reach the
  // fetcher.
  server.AddFault("/empty", HttpFault::Status(204));
  Waiter w;
  std::string url = server.Url("/t");
  Pellam::TextFetcher fetcher(url.c_str(), &w.done, 7);
  ASSERT_TRUE(URL::StartRequest(url.c_str(), &fetcher));
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(fetcher.Status(), 200u);
  EXPECT_EQ(fetcher.Text(), "hello text");
  EXPECT_EQ(fetcher.GetNumber(), 7u);
  EXPECT_TRUE(fetcher.QueryFlag());

  // A 204 empties text that the object already held.
  ASSERT_TRUE(URL::StartRequest(server.Url("/empty").c_str(), &fetcher));
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(fetcher.Status(), 204u);
  EXPECT_EQ(fetcher.Text(), "");
}

TEST(TextFetcher, UnreachableServerLeavesStatusZero) {
  uint16_t port;
  {
    // The server is destroyed at the end of this block, which leaves a port number that was real a
    // moment ago and that nothing is expected to listen on.
    HttpServer gone;
    port = gone.Port();
  }
  Waiter w;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/t";
  Pellam::TextFetcher fetcher(url.c_str(), &w.done, 0);
  ASSERT_TRUE(URL::StartRequest(url.c_str(), &fetcher));
  ASSERT_TRUE(w.Wait());
  // No status line ever arrived, so the status keeps its zero; a server's error answer would have
  // left its code here.
  EXPECT_EQ(fetcher.Status(), 0u);
  EXPECT_EQ(fetcher.Text(), "");
}

class FileFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    URL::SetUseSystemProxy(false);
    std::filesystem::create_directories(root.Host("dl"));
    // The body is 3 MiB (3145728 bytes). The 4 selects the pattern and has to match the first
    // argument of HttpServer::Pattern where the file is compared.
    server.SetPatternFile("/big", 3 << 20, 4);
  }
  // Runs one download into C:\dl\<name>; returns the fetcher's target afterwards.
  std::string Download(const std::string& path, const std::string& target, URL::DownloadResult* result = nullptr) {
    // Stores the result before handing it to the base class, so that it is in place by the time
    // the base can wake the waiting test.
    struct Recorder : Pellam::FileFetcher {
      using FileFetcher::FileFetcher;
      URL::DownloadResult result = URL::Ok;
      void OnComplete(URL::DownloadResult r) override {
        result = r;
        FileFetcher::OnComplete(r);
      }
    };
    Waiter w;
    std::string url = server.Url(path);
    Recorder fetcher(url.c_str(), target.c_str(), &w.done, 1);
    EXPECT_TRUE(URL::StartRequest(url.c_str(), &fetcher));
    EXPECT_TRUE(w.Wait());
    if (result) *result = fetcher.result;
    // The tests read this as the outcome: the full target path after a success, an empty string
    // after a failure.
    return fetcher.Target();
  }
  TestSupport::ScopedDataRoot root;
  HttpServer server;
};

TEST_F(FileFetcherTest, WholeBodyLandsUnderTheTargetName) {
  // An older file already has the name, so the test covers replacement as well as creation.
  TestSupport::WriteHostFile(root.Host("dl/big.bin"), "old");
  URL::DownloadResult result;
  EXPECT_EQ(Download("/big", "C:\\dl\\big.bin", &result), "C:\\dl\\big.bin");
  EXPECT_EQ(result, URL::Ok);
  EXPECT_EQ(TestSupport::ReadHostFile(root.Host("dl/big.bin")), HttpServer::Pattern(4, 0, 3 << 20));
  // The folder must hold the target alone; a leftover working file would appear as a second name.
  EXPECT_EQ(Names(root.Host("dl")), std::vector<std::string>{"big.bin"});
}

TEST_F(FileFetcherTest, FailedDownloadLeavesNoPartialFile) {
  // The first two faults strike mid-body, for example after 1 MiB of 3 MiB, when data has already
  // been handed over. The 404 fails before any file content is due.
  struct Case {
    const char* name;
    HttpFault fault;
  } cases[] = {{"truncated", HttpFault::TruncateAfter(1 << 20)},
               {"reset", HttpFault::ResetAfter(100000)},
               {"not found", HttpFault::Status(404)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearFaults();
    server.AddFault("/big", c.fault);
    URL::DownloadResult result;
    EXPECT_EQ(Download("/big", "C:\\dl\\new.bin", &result), "");
    EXPECT_NE(result, URL::Ok);
    // This relies on the folder being empty at the start of each round, which is why old.bin is
    // removed at the end of the loop.
    EXPECT_TRUE(Names(root.Host("dl")).empty());
    // An older file under the name survives a failed replacement.
    TestSupport::WriteHostFile(root.Host("dl/old.bin"), "old");
    EXPECT_EQ(Download("/big", "C:\\dl\\old.bin"), "");
    EXPECT_EQ(TestSupport::ReadHostFile(root.Host("dl/old.bin")), "old");
    EXPECT_EQ(Names(root.Host("dl")), std::vector<std::string>{"old.bin"});
    std::filesystem::remove(root.Host("dl/old.bin"));
  }
}

TEST_F(FileFetcherTest, TargetThatCannotBeCreatedRefusesTheData) {
  URL::DownloadResult result;
  // The parent folder does not exist, so the fetcher cannot open a file and turns the data down;
  // the client reports that as Refused, not as a transport failure. An empty target name ends the
  // same way.
  EXPECT_EQ(Download("/big", "C:\\no\\such\\folder\\f.bin", &result), "");
  EXPECT_EQ(result, URL::Refused);
  EXPECT_EQ(Download("/big", "", &result), "");
  EXPECT_EQ(result, URL::Refused);
}

TEST_F(FileFetcherTest, EmptyBodyMakesAnEmptyFile) {
  // With zero bytes there is nothing to write, yet the download still has to count as a success
  // and report its target.
  server.SetFile("/zero", "");
  EXPECT_EQ(Download("/zero", "C:\\dl\\zero.bin"), "C:\\dl\\zero.bin");
  EXPECT_EQ(TestSupport::ReadHostFile(root.Host("dl/zero.bin")), "");
}

TEST(HttpPostCallback, PostsTextAndCollectsTheAnswer) {
  URL::SetUseSystemProxy(false);
  HttpServer server;
  server.SetEcho("/post");
  HttpPostCallback post("a=1&b=two");
  post.SetTimeout(4000);
  EXPECT_EQ(post.GetTimeout(), 4000u);
  EXPECT_STREQ(post.GetDefaultContentType(), "text/html");
  ASSERT_TRUE(URL::StartRequest(server.Url("/post").c_str(), &post));
  // This callback brings its own completion event, so the test waits on that one and then for the
  // idle client, the same two steps as Waiter.
  ASSERT_NE(Event::WaitTimeout(60000, post.Done()), nullptr);
  ASSERT_TRUE(HttpTest::WaitIdle());
  EXPECT_EQ(post.Result(), URL::Ok);
  EXPECT_EQ(post.Response(), "a=1&b=two");
  // The text "a=1&b=two" has 9 characters, and the echo sends it back unchanged, so the received
  // count and the request's Content-Length are both 9.
  EXPECT_EQ(post.Received(), 9u);
  auto log = server.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_TRUE(log[0].HasLine("Content-Type: text/html"));
  EXPECT_TRUE(log[0].HasLine("Content-Length: 9"));
}

}  // namespace
