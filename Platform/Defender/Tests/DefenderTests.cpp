#include <gtest/gtest.h>

#include "Platform/Config.h"
#include "Platform/Defender/Defender.h"
#include "TestSupport/TempDir.h"

using namespace Platform;

TEST(Defender, AbsentUntilATestInstallsIt) {
  TestSupport::ScopedDataRoot root;
  EXPECT_EQ(Defender::ClientLibraryPath(), "C:\\Program Files\\Windows Defender\\mpclient.dll");
  EXPECT_EQ(Defender::Client::Load(Defender::ClientLibraryPath()), nullptr);
  EXPECT_FALSE(Defender::InstalledClient());
  Defender::InstallClient({});
  // The path matches in spite of its other case and forward slashes; the next line shows that the
  // folder counts too.
  EXPECT_NE(Defender::Client::Load("c:/program files/windows defender/MPCLIENT.DLL"), nullptr);
  EXPECT_EQ(Defender::Client::Load("C:\\Windows\\System32\\mpclient.dll"), nullptr);
  Defender::RemoveClient();
  EXPECT_EQ(Defender::Client::Load(Defender::ClientLibraryPath()), nullptr);
  EXPECT_TRUE(Defender::RequestLog().empty());
}

TEST(Defender, StatusAndEnableWorkOnTheMachineState) {
  TestSupport::ScopedDataRoot root;
  Defender::ClientSetup setup;
  setup.on = false;
  Defender::InstallClient(setup);
  auto client = Defender::Client::Load(Defender::ClientLibraryPath());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->HasFunction("WDStatus"));
  EXPECT_TRUE(client->HasFunction("WDEnable"));
  EXPECT_FALSE(client->HasFunction("WDDisable"));
  // 9 is neither of the two states, so reading 0 afterwards proves that Status wrote the value.
  uint32_t state = 9;
  EXPECT_EQ(client->Status(&state), 0u);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(client->Enable(true), 0u);
  EXPECT_EQ(client->Status(&state), 0u);
  EXPECT_EQ(state, 1u);
  EXPECT_TRUE(Defender::InstalledClient()->on);
  EXPECT_EQ(Defender::RequestLog(),
            (std::vector<std::string>{"WDStatus -> 0 off", "WDEnable TRUE -> 0", "WDStatus -> 0 on"}));

  setup.on = true;
  setup.statusResult = 0x80004005;
  setup.enableResult = 5;
  setup.hasStatus = false;
  Defender::InstallClient(setup);
  client = Defender::Client::Load(Defender::ClientLibraryPath());
  EXPECT_FALSE(client->HasFunction("WDStatus"));
  // An answer other than 0 must leave the caller's variable alone, so 7 has to survive the call.
  state = 7;
  EXPECT_EQ(client->Status(&state), 0x80004005u);
  EXPECT_EQ(state, 7u);
  EXPECT_EQ(client->Enable(false), 5u);
  // Enable(false) was answered with 5, so the state stays on.
  EXPECT_TRUE(Defender::InstalledClient()->on);
  EXPECT_EQ(Defender::RequestLog().back(), "WDEnable FALSE -> 5");
}

TEST(Defender, DamagedStateFilesAreRefused) {
  // In order: empty text, no end line, another header number, an unknown state word, a function
  // named twice, text after the end, and a result that is no number.
  const char* bad[] = {
      "",
      "corvane-defender 1\nstate on\nstatus-result 0\nenable-result 0\nfunctions WDStatus\n",
      "corvane-defender 2\nstate on\nstatus-result 0\nenable-result 0\nfunctions\nend\n",
      "corvane-defender 1\nstate maybe\nstatus-result 0\nenable-result 0\nfunctions\nend\n",
      "corvane-defender 1\nstate on\nstatus-result 0\nenable-result 0\nfunctions WDStatus WDStatus\nend\n",
      "corvane-defender 1\nstate on\nstatus-result 0\nenable-result 0\nfunctions\nend\nmore\n",
      "corvane-defender 1\nstate on\nstatus-result x\nenable-result 0\nfunctions\nend\n",
  };
  for (const char* text : bad) {
    Defender::ClientSetup setup;
    EXPECT_FALSE(Defender::ParseClientState(text, &setup)) << text;
  }
}
