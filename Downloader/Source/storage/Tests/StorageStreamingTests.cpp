// Streaming mode over the real streaming layer: the download's file is one
// that a manifest lists, reads and writes of it carry the streamed flag, so
// a write delivers a block to streaming's storage and a read never waits for
// the network.

#include "Corvane/Sys/File.h"
#include "Streaming/Control/StreamingControl.h"
#include "Streaming/Http/HttpClient.h"
#include "TestSupport/HttpServer/HttpServer.h"
#include "storage/Tests/StorageFixture.h"

using namespace StorageTest;
namespace Control = Corvane::Streaming;

namespace {

constexpr int32_t kMd5Size = 16384;
constexpr int64_t kFileSize = 3 * kMd5Size + 100;
const char kGame[] = "C:\\game\\Data\\Game.tqx";

class StorageStreamingThreads : public StorageFixture {
 protected:
  void SetUp() override {
    Corvane::URL::SetUseSystemProxy(false);
    // The server holds nothing: every byte the test sees came from the
    // storage's own delivery.
    std::string manifest = "server=s0\nlocation=" + server_.Url("") + "/\ncandeactivate=1\nmaxretry=1\n";
    manifest += "serverpath=p\npath=files/\ntransport=t\nmd5size=" + std::to_string(kMd5Size) +
                "\nsplitsize=" + std::to_string(kMd5Size * 64) + "\n";
    manifest +=
        "file=Data\\Game.tqx\nname=Data\\Game.tqx\nsize=" + std::to_string(kFileSize) + "\npath=p\ntransportitem=t\n";
    TestSupport::WriteHostFile(root_.Host("game/Installer.mfil"), manifest);
    ASSERT_TRUE(Corvane::File::CreateDirectoryPlain("C:\\game\\Data", true));
    ASSERT_TRUE(Control::InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false));
  }
  void TearDown() override { Control::Shutdown(); }

  TestSupport::HttpServer server_;
};

TEST_F(StorageStreamingThreads, WritesDeliverAndReadsDoNotWait) {
  {
    Storage storage;
    const int64_t block = Control::GetBlockSize();
    EXPECT_FALSE(storage.SetStreamingMode(block, block / 2));  // pieces of whole blocks only
    EXPECT_FALSE(storage.SetStreamingMode(block / 2, block));  // the alignment is the block
    ASSERT_TRUE(storage.SetStreamingMode(block, 2 * block));
    ASSERT_TRUE(storage.Open({{kGame, kFileSize}}, false, false));
    Corvane::FileHandle* handle = storage.Records().at(kGame).handle;
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(Control::IsStreamedFile(handle));

    const std::string data = Pattern(kMd5Size, 21);
    ASSERT_TRUE(storage.Write(0, data.data(), kMd5Size));
    const std::vector<uint8_t> back = storage.Read(0, kMd5Size, 0);
    EXPECT_TRUE(std::string(back.begin(), back.end()) == data);
    // Not there yet: zeros without waiting, or a failure when asked to fail.
    const std::vector<uint8_t> missing = storage.Read(kMd5Size, 100, 0);
    EXPECT_EQ(missing, std::vector<uint8_t>(100, 0));
    std::string into(100, 'x');
    EXPECT_EQ(storage.ReadInto(kMd5Size, into.data(), 100, 2), -1);
    std::string first(kMd5Size, 'x');
    EXPECT_EQ(storage.ReadInto(0, first.data(), kMd5Size, 2), kMd5Size);
    EXPECT_TRUE(first == data);
    int64_t at = -1;
    EXPECT_TRUE(storage.FindOffset(handle, 5, &at));
    EXPECT_EQ(at, 5);
    EXPECT_TRUE(storage.Finalize());  // nothing to do for streamed files
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST(StorageStreamingMode, NeedsStreamingRunning) {
  Storage storage;
  ASSERT_FALSE(Control::IsInitialized());
  EXPECT_FALSE(storage.SetStreamingMode(Control::GetBlockSize(), Control::GetBlockSize()));
  EXPECT_FALSE(storage.IsStreaming());
}

}  // namespace
