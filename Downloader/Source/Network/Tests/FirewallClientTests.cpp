/*
 * Runs the firewall client, and the network configuration built on it, against a firewall store
 * inside a temporary data root, so the host's own firewall state is not the one under test. The
 * FirewallClient tests read the pre-existing and already-enabled flags that an enabling call hands
 * back, and pass the same variables to the removal, which decides by them. The NetworkConfig tests
 * go one level up: EnableFirewall runs groups of steps and records what it found, and
 * DisableFirewall undoes them from that record. Checks compare the store's state with a state read
 * earlier, and the log lines with exact lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Network/FirewallClient.h"
#include "Network/NetworkConfig.h"
#include "Platform/Firewall/Firewall.h"
#include "TestSupport/TempDir.h"

namespace Fw = Platform::Firewall;

namespace {

constexpr const char* kProgram = "C:\\Program Files\\Corvane\\Downloader.exe";

// Answers a marker instead of throwing when the store cannot be read. A before-and-after
// comparison therefore also holds when there was no file at either time, and fails when a call
// created one.
std::string StoreText() {
  try {
    return TestSupport::ReadHostFile(Fw::StorePath());
  } catch (...) {
    return "<none>";
  }
}

// Each change has to fail by itself here, including the removal at the end, because a caller may
// go on after ConnectToFirewall has answered false.
TEST(FirewallClient, FirewallOffFailsEveryChangeAndWritesNothing) {
  TestSupport::ScopedDataRoot root;
  ASSERT_EQ(Fw::SetFirewallEnabled(false), Fw::kOk);
  // Read after the switch is turned off, so that whatever the switch itself does to the store is
  // not counted against the client.
  const std::string before = StoreText();
  FirewallClient client;
  EXPECT_FALSE(client.ConnectToFirewall());
  EXPECT_STREQ(client.ErrorText(), "Microsoft firewall is turned off.");
  // The 7 is neither of the flag's values: reading 0 afterwards shows that the failing call wrote
  // the output and did not leave it as it was.
  uint8_t pre = 0, on = 7;
  EXPECT_FALSE(client.SetUPnPService(&on, 1));
  EXPECT_EQ(on, 0);
  EXPECT_STREQ(client.ErrorText(), "Microsoft firewall is turned off.");
  EXPECT_FALSE(client.EnableFirewallPort(&pre, &on, 6881, Fw::kProtocolTcp, "p", 1));
  EXPECT_STREQ(client.ErrorText(), "Microsoft firewall is turned off.");
  EXPECT_FALSE(client.EnableFirewallProgram(&pre, &on, kProgram, "Corvane Downloader", 1));
  EXPECT_STREQ(client.ErrorText(), "Microsoft firewall is turned off.");
  EXPECT_FALSE(client.EnableFirewallProgram(&pre, &on, kProgram, "Corvane Downloader", 0));
  EXPECT_EQ(StoreText(), before);
}

// Two failures with different texts: a firewall that cannot be reached gives the COM error in
// decimal, while a store that cannot be read gives the same text as a firewall that is off.
TEST(FirewallClient, UnreachableAndDamagedFirewallsFailWithTheirTexts) {
  TestSupport::ScopedDataRoot root;
  FirewallClient client;
  {
    // Lives only in this block, so the second half fails because of the damaged store and not
    // because the firewall is away.
    Fw::ScopedUnreachable away;
    EXPECT_FALSE(client.ConnectToFirewall());
    // The number is the HRESULT 0x80004005 (E_FAIL) printed as a signed 32-bit value: 2147500037 -
    // 4294967296 = -2147467259.
    EXPECT_STREQ(client.ErrorText(),
                 "Microsoft firewall(ConnectToFirewall) NetFwMgr CoCreateInstance failed: -2147467259");
  }
  const std::string damaged = "corvane-firewall 1\nport x\nend\n";
  TestSupport::WriteHostFile(Fw::StorePath(), damaged);
  uint8_t pre = 0, on = 0;
  EXPECT_FALSE(client.EnableFirewallProgram(&pre, &on, kProgram, "Corvane Downloader", 1));
  EXPECT_STREQ(client.ErrorText(), "Microsoft firewall is turned off.");
  // A store that does not parse must stay byte for byte as it was; writing a fresh one over it
  // would lose the entries it still holds.
  EXPECT_EQ(StoreText(), damaged);
}

// The flags travel from call to call: pre tells whether the entry existed before the client
// touched it, on whether it was enabled then. The removal reads them back, so a caller must keep
// the pair belonging to each program and not mix them.
TEST(FirewallClient, ProgramCases) {
  TestSupport::ScopedDataRoot root;
  FirewallClient client;
  ASSERT_TRUE(client.ConnectToFirewall());
  // Already authorised and enabled: both flags, nothing changed, and the
  // removal with those flags leaves it.
  ASSERT_EQ(Fw::AddApplication({kProgram, "Old name", true}), Fw::kOk);
  uint8_t pre = 0, on = 0;
  EXPECT_TRUE(client.EnableFirewallProgram(&pre, &on, kProgram, "Corvane Downloader", 1));
  EXPECT_EQ(pre, 1);
  EXPECT_EQ(on, 1);
  EXPECT_TRUE(client.EnableFirewallProgram(&pre, &on, kProgram, "Corvane Downloader", 0));
  // The entry keeps "Old name": one that is already there is not renamed to the text passed in.
  EXPECT_EQ(Fw::FindApplication(kProgram), (Fw::AuthorizedApplication{kProgram, "Old name", true}));
  // Authorised but disabled: enabled for the run, left enabled after.
  ASSERT_EQ(Fw::AddApplication({kProgram, "Old name", false}), Fw::kOk);
  // Still 1 from the case above, so it is cleared to show that the next call sets it.
  pre = 0;
  EXPECT_TRUE(client.EnableFirewallProgram(&pre, &on, kProgram, "Corvane Downloader", 1));
  EXPECT_EQ(pre, 1);
  // The flag holds the state found, not the state reached: it is 0 although the next check sees
  // the entry enabled.
  EXPECT_EQ(on, 0);
  EXPECT_TRUE(Fw::FindApplication(kProgram)->enabled);
  EXPECT_TRUE(client.EnableFirewallProgram(&pre, &on, kProgram, "Corvane Downloader", 0));
  EXPECT_TRUE(Fw::FindApplication(kProgram)->enabled);
  // New: added, then removed again; removing it twice still answers true.
  const char* other = "C:\\Other\\Tool.exe";
  // A stale 1 would make the removal below treat this new entry as someone else's and leave it in
  // place.
  pre = 0;
  EXPECT_TRUE(client.EnableFirewallProgram(&pre, &on, other, "Tool", 1));
  EXPECT_EQ(pre, 0);
  EXPECT_EQ(Fw::FindApplication(other), (Fw::AuthorizedApplication{other, "Tool", true}));
  EXPECT_TRUE(client.EnableFirewallProgram(&pre, &on, other, "Tool", 0));
  EXPECT_FALSE(Fw::FindApplication(other));
  EXPECT_TRUE(client.EnableFirewallProgram(&pre, &on, other, "Tool", 0));
}

// No ConnectToFirewall call comes first, so the port and service calls have to reach the firewall
// on their own.
TEST(FirewallClient, PortCasesAndTheUpnpService) {
  TestSupport::ScopedDataRoot root;
  FirewallClient client;
  uint8_t pre = 0, on = 0;
  // Never added: Remove is called and answers true.
  EXPECT_TRUE(client.EnableFirewallPort(&pre, &on, 6881, Fw::kProtocolTcp, "", 0));
  // Port 0 passes on removal as well; a value is refused only in the adding calls further down.
  EXPECT_TRUE(client.EnableFirewallPort(&pre, &on, 0, Fw::kProtocolTcp, "", 0));
  EXPECT_TRUE(client.EnableFirewallPort(&pre, &on, 6881, Fw::kProtocolTcp, "Corvane Downloader: 6881", 1));
  EXPECT_EQ(pre, 0);
  EXPECT_EQ(Fw::FindOpenPort(6881, Fw::kProtocolTcp),
            (Fw::OpenPort{6881, Fw::kProtocolTcp, "Corvane Downloader: 6881", true}));
  // The name is empty here, so the rule is found by port and protocol alone.
  EXPECT_TRUE(client.EnableFirewallPort(&pre, &on, 6881, Fw::kProtocolTcp, "", 0));
  EXPECT_FALSE(Fw::FindOpenPort(6881, Fw::kProtocolTcp));
  // A disabled port found: enabled, pre-existing, kept at the removal.
  ASSERT_EQ(Fw::AddOpenPort({3724, Fw::kProtocolTcp, "theirs", false}), Fw::kOk);
  EXPECT_TRUE(client.EnableFirewallPort(&pre, &on, 3724, Fw::kProtocolTcp, "mine", 1));
  EXPECT_EQ(pre, 1);
  EXPECT_EQ(on, 0);
  EXPECT_TRUE(client.EnableFirewallPort(&pre, &on, 3724, Fw::kProtocolTcp, "", 0));
  // Enabled by the client and left so, under its old name: "mine" was not written over "theirs".
  EXPECT_EQ(Fw::FindOpenPort(3724, Fw::kProtocolTcp), (Fw::OpenPort{3724, Fw::kProtocolTcp, "theirs", true}));
  pre = 0;
  // 70000 is above 65535, the highest port. The code in the text is 0x80070057 (E_INVALIDARG) as a
  // signed number, 2147942487 - 4294967296 = -2147024809.
  EXPECT_FALSE(client.EnableFirewallPort(&pre, &on, 70000, Fw::kProtocolTcp, "x", 1));
  EXPECT_STREQ(client.ErrorText(), "Microsoft firewall(EnableFirewallPort) put_Port: failed: -2147024809");
  // Port 80 is valid, so the call gets past the port and fails at the protocol; the text names the
  // step that refused.
  EXPECT_FALSE(client.EnableFirewallPort(&pre, &on, 80, 1, "x", 1));
  EXPECT_STREQ(client.ErrorText(), "Microsoft firewall(EnableFirewallPort) put_Protocol: failed: -2147024809");

  // Receives the state before each call: 0 at the first enabling, 1 at the second, which finds the
  // service already on.
  uint8_t was = 0;
  EXPECT_TRUE(client.SetUPnPService(&was, 1));
  EXPECT_EQ(was, 0);
  EXPECT_TRUE(client.SetUPnPService(&was, 1));
  EXPECT_EQ(was, 1);
  // Turns the service off although was holds 1. Unlike pre in a port removal, the flag does not
  // hold the change back, so keeping a service that was on before is up to the caller.
  EXPECT_TRUE(client.SetUPnPService(&was, 0));
  // Starts as true, so the false expected below can only come from the query.
  bool enabled = true;
  ASSERT_EQ(Fw::GetServiceEnabled(Fw::kServiceUpnp, &enabled), Fw::kOk);
  EXPECT_FALSE(enabled);
}

// The limit counts bytes. In the last check 258 letters and a two-byte character make 260; a cut
// at 259 would keep half the character, so both of its bytes go and 258 remain.
TEST(FirewallClient, LongTextsAreCutTo259) {
  TestSupport::ScopedDataRoot root;
  // The path has 3 + 300 + 4 = 307 characters. Cut to 259 it keeps the drive and 256 of the
  // letters and loses its extension.
  const std::string path = "C:\\" + std::string(300, 'p') + ".exe", name = std::string(300, 'n');
  FirewallClient client;
  uint8_t pre = 0, on = 0;
  EXPECT_TRUE(client.EnableFirewallProgram(&pre, &on, path.c_str(), name.c_str(), 1));
  std::vector<Fw::AuthorizedApplication> list;
  ASSERT_TRUE(Fw::ListApplications(&list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].imagePath, path.substr(0, 259));
  EXPECT_EQ(list[0].name, name.substr(0, 259));
  // A cut never splits a UTF-8 sequence.
  EXPECT_EQ(FirewallText((std::string(258, 'a') + "\xC3\xA9").c_str()), std::string(258, 'a'));
}

struct LogLines {
  std::vector<std::string> lines;
  // Static, since the callback is a plain function pointer; the object comes back through the
  // context number. The text is copied, so it need not outlive the call.
  static void Add(const char* text, uintptr_t context) {
    reinterpret_cast<LogLines*>(context)->lines.emplace_back(text);
  }
};

// The order of the members matters: the data root exists before the configuration and goes after
// it, and the log outlives the object that holds its address. For the same reason a fixture must
// not be moved once it is built.
struct ConfigFixture {
  TestSupport::ScopedDataRoot root;
  LogLines log;
  CNetworkConfig net;
  ConfigFixture() {
    net.SetLogCallback(&LogLines::Add, reinterpret_cast<uintptr_t>(&log));
    net.SetProgramPath(kProgram);
  }
  // Hands the lines over and leaves the list empty, so each check sees only what was logged since
  // the last one.
  std::vector<std::string> Take() { return std::exchange(log.lines, {}); }
};

// Mode 0 does the UPnP service and the program, mode 1 the port; both create the interface first.
// A step logs a title and then its outcome, so mode 0 gives 3 * 2 = 6 lines and mode 1 gives 4.
TEST(NetworkConfig, ModesZeroOneAndTheirRestore) {
  ConfigFixture f;
  EXPECT_TRUE(f.net.EnableFirewall(0, 0));
  EXPECT_EQ(f.Take(), (std::vector<std::string>{"Creating Firewall interface", "Success!",
                                                "Enabling Microsoft Firewall UPnP Framework", "Success!",
                                                "Enabling Corvane Downloader on Windows Firewall", "Success!"}));
  EXPECT_TRUE(f.net.EnableFirewall(6881, 1));
  EXPECT_EQ(f.Take(),
            (std::vector<std::string>{"Creating Firewall interface", "Success!",
                                      "Creating Microsoft Firewall Rule: Corvane Downloader: 6881", "Success!"}));
  EXPECT_EQ(f.net.FirewallPort(), 6881);
  Fw::FirewallState state;
  ASSERT_TRUE(Fw::ReadState(&state));
  EXPECT_TRUE(state.upnpServiceEnabled);
  EXPECT_EQ(state.applications, (std::vector<Fw::AuthorizedApplication>{{kProgram, "Corvane Downloader", true}}));
  EXPECT_EQ(state.ports, (std::vector<Fw::OpenPort>{{6881, Fw::kProtocolTcp, "Corvane Downloader: 6881", true}}));
  f.net.DisableFirewall();
  EXPECT_EQ(f.Take(), (std::vector<std::string>{"Restoring UPnP value to false under Windows Firewall", "Success!",
                                                "Removing port 6881 from Windows Firewall", "Success!",
                                                "Disabling Corvane Downloader for Windows Firewall", "Success!"}));
  ASSERT_TRUE(Fw::ReadState(&state));
  // Equal to a default state because the data root started empty: the service is off again and
  // both entries are gone.
  EXPECT_EQ(state, Fw::FirewallState());
}

TEST(NetworkConfig, WhatWasThereBeforeStaysAsItWas) {
  ConfigFixture f;
  ASSERT_EQ(Fw::SetServiceEnabled(Fw::kServiceUpnp, true), Fw::kOk);
  ASSERT_EQ(Fw::AddApplication({kProgram, "Corvane Downloader", true}), Fw::kOk);
  // The rule carries a foreign name but is still recognised as present, which shows again that the
  // name plays no part in the match.
  ASSERT_EQ(Fw::AddOpenPort({6881, Fw::kProtocolTcp, "someone's", true}), Fw::kOk);
  Fw::FirewallState before;
  ASSERT_TRUE(Fw::ReadState(&before));
  EXPECT_TRUE(f.net.EnableFirewall(0, 0));
  EXPECT_TRUE(f.net.EnableFirewall(6881, 1));
  EXPECT_TRUE(f.net.UpnpServiceWasEnabled());
  EXPECT_TRUE(f.net.ProgramPreExisting() && f.net.ProgramAlreadyEnabled());
  EXPECT_TRUE(f.net.PortPreExisting() && f.net.PortAlreadyEnabled());
  // Drops the lines of the enabling, so that index 0 below is the first line of the restore.
  f.Take();
  f.net.DisableFirewall();
  EXPECT_EQ(f.Take()[0], "Restoring UPnP value to true under Windows Firewall");
  Fw::FirewallState after;
  ASSERT_TRUE(Fw::ReadState(&after));
  EXPECT_EQ(after, before);
}

TEST(NetworkConfig, FirewallOffAndOtherModes) {
  {
    ConfigFixture f;
    ASSERT_EQ(Fw::SetFirewallEnabled(false), Fw::kOk);
    EXPECT_FALSE(f.net.EnableFirewall(0, 0));
    EXPECT_EQ(f.Take(), (std::vector<std::string>{"Creating Firewall interface",
                                                  "Microsoft firewall not present or turned off (disabled)."}));
    // Nothing was changed, and this flag is what makes the DisableFirewall call below stay silent.
    EXPECT_FALSE(f.net.FirewallChanged());
    f.net.DisableFirewall();
    EXPECT_TRUE(f.Take().empty());
  }
  {
    ConfigFixture f;
    const std::string before = StoreText();
    // A mode with no steps of its own answers false, yet the interface was created before that, so
    // the configuration counts as changed and a restore will run.
    EXPECT_FALSE(f.net.EnableFirewall(6881, 2));
    EXPECT_TRUE(f.net.FirewallChanged());
    EXPECT_EQ(f.Take(), (std::vector<std::string>{"Creating Firewall interface", "Success!"}));
    EXPECT_EQ(StoreText(), before);
    // The restore runs all three steps; none finds anything to undo.
    f.net.DisableFirewall();
    EXPECT_EQ(f.Take().size(), 6u);
    Fw::FirewallState state;
    ASSERT_TRUE(Fw::ReadState(&state));
    EXPECT_EQ(state, Fw::FirewallState());
  }
  {
    // A failing step is logged with the client's text.
    ConfigFixture f;
    ASSERT_TRUE(f.net.EnableFirewall(0, 0));
    f.Take();
    ASSERT_EQ(Fw::SetFirewallEnabled(false), Fw::kOk);
    EXPECT_FALSE(f.net.EnableFirewall(6881, 1));
    // Turned on again so that the failure logged below comes from the damaged store and not from
    // this switch.
    ASSERT_EQ(Fw::SetFirewallEnabled(true), Fw::kOk);
    f.Take();
    const std::string damaged = "corvane-firewall 1\nbroken\nend\n";
    TestSupport::WriteHostFile(Fw::StorePath(), damaged);
    f.net.DisableFirewall();
    const std::vector<std::string> lines = f.Take();
    // A failing step does not end the restore: the three steps still log two lines each, and index
    // 1 is the outcome of the first.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "Error -- Microsoft firewall is turned off.");
    EXPECT_EQ(StoreText(), damaged);
  }
}

}  // namespace
