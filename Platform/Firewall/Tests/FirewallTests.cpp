#include <gtest/gtest.h>

#include <thread>

#include "Platform/Firewall/Firewall.h"
#include "TestSupport/TempDir.h"

using namespace Platform;
using Firewall::AuthorizedApplication;

TEST(Firewall, AddsReplacesInPlaceAndRemoves) {
  TestSupport::ScopedDataRoot root;
  std::vector<AuthorizedApplication> list;
  ASSERT_TRUE(Firewall::ListApplications(&list));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(Firewall::AddApplication({"C:\\Games\\Velmora\\Velmora.exe", "Velmora II", true}), Firewall::kOk);
  EXPECT_EQ(Firewall::AddApplication({"C:\\Corvane\\Launcher.exe", "Corvane Launcher", true}), Firewall::kOk);
  // The same program in another case and with the other separator is the same entry.
  EXPECT_EQ(Firewall::AddApplication({"c:/games/velmora/VELMORA.EXE", "Velmora \"2\"", false}), Firewall::kOk);
  ASSERT_TRUE(Firewall::ListApplications(&list));
  EXPECT_EQ(list, (std::vector<AuthorizedApplication>{{"C:\\Games\\Velmora\\Velmora.exe", "Velmora \"2\"", false},
                                                      {"C:\\Corvane\\Launcher.exe", "Corvane Launcher", true}}));
  EXPECT_EQ(TestSupport::ReadHostFile(Firewall::StorePath()),
            "corvane-firewall 1\n"
            "app \"C:\\\\Games\\\\Velmora\\\\Velmora.exe\" \"Velmora \\\"2\\\"\" disabled\n"
            "app \"C:\\\\Corvane\\\\Launcher.exe\" \"Corvane Launcher\" enabled\n"
            "end\n");
  EXPECT_EQ(Firewall::FindApplication("C:\\CORVANE\\launcher.exe")->name, "Corvane Launcher");
  EXPECT_EQ(Firewall::RemoveApplication("C:\\Corvane\\Launcher.exe"), Firewall::kOk);
  EXPECT_EQ(Firewall::RemoveApplication("C:\\Corvane\\Launcher.exe"), Firewall::kErrorNotFound);
  EXPECT_FALSE(Firewall::FindApplication("C:\\Corvane\\Launcher.exe"));
}

TEST(Firewall, RefusesBadArgumentsAnUnreachableServiceAndADamagedStore) {
  TestSupport::ScopedDataRoot root;
  EXPECT_EQ(Firewall::AddApplication({"", "x", true}), Firewall::kErrorInvalidArgument);
  EXPECT_EQ(Firewall::AddApplication({"C:\\a.exe", "", true}), Firewall::kErrorInvalidArgument);
  EXPECT_EQ(Firewall::AddApplication({std::string("C:\\a\0b", 6), "x", true}), Firewall::kErrorInvalidArgument);
  {
    Firewall::ScopedUnreachable away;
    EXPECT_FALSE(Firewall::IsReachable());
    EXPECT_EQ(Firewall::AddApplication({"C:\\a.exe", "A", true}), Firewall::kErrorFail);
  }
  EXPECT_TRUE(Firewall::IsReachable());
  std::vector<AuthorizedApplication> list;
  ASSERT_TRUE(Firewall::ListApplications(&list));
  EXPECT_TRUE(list.empty());
  const std::string damaged = "corvane-firewall 1\napp \"C:\\\\a.exe\" \"A\" maybe\nend\n";
  TestSupport::WriteHostFile(Firewall::StorePath(), damaged);
  EXPECT_FALSE(Firewall::ListApplications(&list));
  EXPECT_EQ(Firewall::AddApplication({"C:\\b.exe", "B", true}), Firewall::kErrorFail);
  EXPECT_EQ(TestSupport::ReadHostFile(Firewall::StorePath()), damaged);
}

TEST(Firewall, ParseRefusesWhatFormatWouldNotWrite) {
  const char* bad[] = {
      "",
      "corvane-firewall 2\nend\n",
      "corvane-firewall 1\n",
      "corvane-firewall 1\nend\napp \"a\" \"b\" enabled\n",
      "corvane-firewall 1\napp \"a\" \"b\" enabled\napp \"A\" \"c\" enabled\nend\n",
      "corvane-firewall 1\napp \"\" \"b\" enabled\nend\n",
      "corvane-firewall 1\napp \"a\" \"b\"\nend\n",
      "corvane-firewall 1\nend",
  };
  std::vector<AuthorizedApplication> list;
  for (const char* text : bad) EXPECT_FALSE(Firewall::ParseStore(text, &list)) << text;
}

TEST(FirewallThreads, ConcurrentAddsAreAllKept) {
  TestSupport::ScopedDataRoot root;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i)
        Firewall::AddApplication({"C:\\p" + std::to_string(t) + "_" + std::to_string(i) + ".exe", "n", true});
    });
  for (std::thread& thread : threads) thread.join();
  std::vector<AuthorizedApplication> list;
  ASSERT_TRUE(Firewall::ListApplications(&list));
  EXPECT_EQ(list.size(), 40u);
}
