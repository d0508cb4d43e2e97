/*
 * Runs the port mapping code against a scripted gateway on loopback. The gateway's description
 * address goes in through a process-wide override, so each helper that sets it also clears it.
 * MapPort takes a mode: 2 is the UPnP library, 1 the Windows interfaces, 10 the library and then
 * Windows. It records what it found on the gateway, and UPnP_Shutdown uses that record to remove
 * or restore the mapping. Tests compare the gateway's own table with the log lines, and one last
 * test does a real search inside a network namespace of its own.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "Network/NetworkConfig.h"
#include "Network/UpnpEngine.h"
#include "Network/UpnpIgdClient.h"
#include "TestSupport/LineProgram.h"
#include "TestSupport/Network/NetworkNamespace.h"
#include "TestSupport/Paths.h"
#include "TestSupport/Tools.h"

namespace {

// The tests' gateway on 127.0.0.1, reached by its description address:
// nothing is searched for on the network.
class FakeGateway {
 public:
  // The script picks the port and reports it in its first line: "port 40123" becomes 40123 from
  // the sixth character on. Only then is the description address known and set. Any failure before
  // that answers false, and the test is skipped.
  bool Start() {
    if (!TestSupport::HasTool("python3")) return false;
    if (!program_.Start({"python3", TestSupport::SourcePath("Downloader/Source/Network/Tests/fake_igd.py")}))
      return false;
    const std::string line = program_.ReadLine(60);
    if (line.rfind("port ", 0) != 0) return false;
    port_ = std::stoi(line.substr(5));
    SetIgdDescriptionOverride(DescriptionUrl());
    return true;
  }
  // The override belongs to the whole process; left set, it would send the next test to a gateway
  // that is gone.
  ~FakeGateway() { SetIgdDescriptionOverride(""); }
  std::string DescriptionUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rootDesc.xml"; }
  // One line out and one line back. What a command sets up, such as a broken description or a
  // refused action, lasts until another command changes it.
  std::string Command(const std::string& line) { return program_.Command(line, 60); }
  std::string ReadLine() { return program_.ReadLine(60); }
  std::string Table() { return Command("table"); }
  std::string Actions() { return Command("log"); }

 private:
  TestSupport::LineProgram program_;
  int port_ = 0;
};

// A port nobody listens on for as long as the object lives: bound, never
// listening, so no other test can take it meanwhile.
class RefusingAddress {
 public:
  // Port 0 lets the system choose a free one, and getsockname tells which. Because the socket
  // never listens, a connection to it is refused at once instead of waiting for a timeout.
  RefusingAddress() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t length = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/rootDesc.xml";
    SetIgdDescriptionOverride(url_);
  }
  ~RefusingAddress() {
    // Cleared before the socket is closed, because after that another program could take the port.
    SetIgdDescriptionOverride("");
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::string url_;
};

struct LogLines {
  std::vector<std::string> lines;
  // The context number carries the object's address through the plain function pointer; the text
  // is copied during the call.
  static void Add(const char* text, uintptr_t context) {
    reinterpret_cast<LogLines*>(context)->lines.emplace_back(text);
  }
  // Compares whole lines, so a line that merely contains the text does not count.
  bool Has(const std::string& line) const {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }
};

// A macro because the skip works by returning from the function it stands in; inside a helper it
// would leave the helper and the test would run on.
#define START_GATEWAY(gateway) \
  if (!(gateway).Start()) GTEST_SKIP() << "python3 is needed for the test gateway"

// These six lines come before the one with the device address, which therefore has index 6.
const std::vector<std::string> kDeviceLines = {
    "Creating UPnP interface", "Getting UPnPDevice Information",
    "UPnP device Found:",      "Manufacturer: Corvane Test Networks",
    "Model: Test Gateway",     "Model Number: TG-1",
};

// Stops at the end of a short list, so a missing line shows up as a failed comparison and not as a
// read past the end.
std::vector<std::string> Head(const std::vector<std::string>& lines, size_t n) {
  return std::vector<std::string>(lines.begin(), lines.begin() + std::min(n, lines.size()));
}

// Upper and lower case count the same, and the word must end at a space or at the end of the text:
// "TCP extra" is TCP, "TCPX" is nothing. The answer is the upper-case form, or null for unknown
// text and for a null pointer.
TEST(UpnpProtocol, NormalizeProtocol) {
  const std::pair<const char*, const char*> cases[] = {
      {"TCP", "TCP"},  {"tcp", "TCP"}, {"uDp", "UDP"},    {"TCP extra", "TCP"}, {"TCPX", nullptr},
      {"TC", nullptr}, {"", nullptr},  {"ICMP", nullptr}, {" TCP", nullptr},
  };
  for (const auto& [text, expected] : cases) {
    const char* got = NormalizeProtocol(text);
    if (!expected)
      EXPECT_EQ(got, nullptr) << text;
    else
      EXPECT_STREQ(got, expected) << text;
  }
  EXPECT_EQ(NormalizeProtocol(nullptr), nullptr);
}

// The nested device repeats two of the tags, and its model name even comes before the outer one,
// so taking the first match would give "inner". Entities are decoded, 300 letters are cut to 255,
// and a tag that is absent gives an empty text.
TEST(UpnpDescription, DeviceTextsAreTheRootDevicesAndCut) {
  IgdDeviceTexts texts;
  ASSERT_TRUE(ParseIgdDeviceTexts(
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><manufacturer>Maker &amp; Co</manufacturer>"
      "<deviceList><device><manufacturer>inner</manufacturer><modelName>inner</modelName></device></deviceList>"
      "<modelName>" +
          std::string(300, 'm') + "</modelName><modelNumber>7</modelNumber></device></root>",
      &texts));
  EXPECT_EQ(texts.manufacturer, "Maker & Co");
  EXPECT_EQ(texts.model, std::string(255, 'm'));
  EXPECT_EQ(texts.modelNumber, "7");
  EXPECT_EQ(texts.presentationUrl, "");
  // A document that is never closed is refused as a whole, although a device element was opened.
  EXPECT_FALSE(ParseIgdDeviceTexts("<root><device>", &texts));
  EXPECT_FALSE(ParseIgdDeviceTexts(std::string(70000, ' '), &texts));
}

TEST(UpnpMapping, LibraryPathMapsAndRemovesAFreePort) {
  FakeGateway gateway;
  START_GATEWAY(gateway);
  LogLines log;
  CNetworkConfig net;
  net.SetLogCallback(&LogLines::Add, reinterpret_cast<uintptr_t>(&log));
  EXPECT_TRUE(net.MapPort("127.0.0.1", 6881, 2, nullptr));
  std::vector<std::string> expected = kDeviceLines;
  // The device address contains the port chosen by the gateway, so its entry is a placeholder: the
  // loop skips index 6, and only the beginning of that line is checked.
  expected.insert(expected.end(),
                  {"Device URL: (checked below)", "Could not find port mappings on UPnP Device.",
                   "Add UPnP Device port forward: 6881", "External port has been successfully mapped."});
  ASSERT_EQ(log.lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    if (i != 6) {
      EXPECT_EQ(log.lines[i], expected[i]) << i;
    }
  EXPECT_EQ(log.lines[6].rfind("Device URL: http://127.0.0.1:", 0), 0u);
  EXPECT_TRUE(net.Mapped());
  EXPECT_TRUE(net.GatewayFound());
  EXPECT_EQ(net.MappingMethod(), 2);
  EXPECT_FALSE(net.MappedThroughWindows());
  EXPECT_STREQ(net.Model(), "Test Gateway");
  // Keeps the line about adding the port, not the success line that was logged last.
  EXPECT_STREQ(net.StatusText(), "Add UPnP Device port forward: 6881");
  EXPECT_EQ(gateway.Table(),
            "table [{\"ext\": \"6881\", \"proto\": \"TCP\", \"int\": \"6881\", \"client\": \"127.0.0.1\", \"enabled\": "
            "\"1\", \"desc\": \"Corvane Downloader\"}]");
  // Emptied so that the next comparison holds the lines of the shutdown alone.
  log.lines.clear();
  net.UPnP_Shutdown();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Removing port 6881 from UPnP device", "begin - UPnP_Shutdown",
                                                 "end - UPnP_Shutdown", "Success!"}));
  // Asked of the gateway itself: the log could report success while the mapping was still there.
  EXPECT_EQ(gateway.Table(), "table []");
  log.lines.clear();
  net.UPnP_Shutdown();  // restored once
  EXPECT_TRUE(log.lines.empty());
}

// Stands for a mapping to this computer that was there before the session, once enabled and once
// disabled.
struct PreExisting {
  const char* name;
  const char* enabled;  // of the mapping found
  bool addsMapping;     // the session changes the gateway
  const char* tableAfter;
};

class UpnpPreExisting : public testing::TestWithParam<PreExisting> {};

// The mapping counts as this computer's because of its address; its different text does not
// matter. In both cases the port is mapped during the session and must not be deleted at the end.
TEST_P(UpnpPreExisting, OwnMappingIsPutBackAsItWas) {
  FakeGateway gateway;
  START_GATEWAY(gateway);
  gateway.Command(std::string("map 6881 TCP 127.0.0.1 6881 ") + GetParam().enabled + " their text");
  LogLines log;
  CNetworkConfig net;
  net.SetLogCallback(&LogLines::Add, reinterpret_cast<uintptr_t>(&log));
  EXPECT_TRUE(net.MapPort("127.0.0.1", 6881, 2, nullptr));
  EXPECT_TRUE(net.Mapped());
  EXPECT_TRUE(net.MappingPreExisting());
  EXPECT_EQ(net.MappingEnabledBefore(), GetParam().enabled[0] == '1');
  // An enabled mapping is used as it is and only a disabled one is added again, so exactly one of
  // these two lines is logged.
  EXPECT_EQ(log.Has("Port-mapping already exists."), !GetParam().addsMapping);
  EXPECT_EQ(log.Has("Add UPnP Device port forward: 6881"), GetParam().addsMapping);
  log.lines.clear();
  net.UPnP_Shutdown();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"begin - UPnP_Shutdown", "end - UPnP_Shutdown", "Success!"}));
  // The shutdown writes the mapping back through the library with the enabled state it found but
  // with the client's own text. This also happens in the enabled case, where the session itself
  // had added nothing.
  EXPECT_EQ(gateway.Table(), GetParam().tableAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Found, UpnpPreExisting,
    testing::Values(PreExisting{"Enabled", "1", false,
                                "table [{\"ext\": \"6881\", \"proto\": \"TCP\", \"int\": \"6881\", \"client\": "
                                "\"127.0.0.1\", \"enabled\": \"1\", \"desc\": \"Corvane Downloader\"}]"},
                    PreExisting{"Disabled", "0", true,
                                "table [{\"ext\": \"6881\", \"proto\": \"TCP\", \"int\": \"6881\", \"client\": "
                                "\"127.0.0.1\", \"enabled\": \"0\", \"desc\": \"Corvane Downloader\"}]"}),
    [](const testing::TestParamInfo<PreExisting>& info) { return std::string(info.param.name); });

// MapPort answers true although nothing was mapped: the answer says that the attempt ran to its
// end, and Mapped tells whether the port is open. Callers need both.
TEST(UpnpMapping, AnotherComputersMappingIsLeftAloneOnBothPaths) {
  FakeGateway gateway;
  START_GATEWAY(gateway);
  gateway.Command("map 6881 TCP 192.0.2.50 6881 1 someone else");
  // Taken once before both modes, so neither the mapping nor the shutdown of either one may alter
  // the entry.
  const std::string before = gateway.Table();
  for (int mode : {2, 1}) {
    LogLines log;
    CNetworkConfig net;
    net.SetLogCallback(&LogLines::Add, reinterpret_cast<uintptr_t>(&log));
    EXPECT_TRUE(net.MapPort("127.0.0.1", 6881, mode, nullptr));
    EXPECT_FALSE(net.Mapped()) << mode;
    EXPECT_TRUE(log.Has("Port 6881 is mapped to another computer (192.0.2.50); it is left alone.")) << mode;
    net.UPnP_Shutdown();
    EXPECT_EQ(gateway.Table(), before) << mode;
  }
  // The table alone could not show a mapping that was deleted and added again, so the list of
  // actions is searched too.
  EXPECT_EQ(gateway.Actions().find("AddPortMapping"), std::string::npos);
  EXPECT_EQ(gateway.Actions().find("DeletePortMapping"), std::string::npos);
}

// Mode 1 logs its own first line, and its shutdown lacks the begin and end lines of the library
// path, which shows which of the two paths ran.
TEST(UpnpMapping, MachineInterfacesPathAndAnEmptyTable) {
  FakeGateway gateway;
  START_GATEWAY(gateway);
  LogLines log;
  CNetworkConfig net;
  net.SetLogCallback(&LogLines::Add, reinterpret_cast<uintptr_t>(&log));
  EXPECT_TRUE(net.MapPort("127.0.0.1", 6881, 1, nullptr));
  ASSERT_GE(log.lines.size(), 9u);
  EXPECT_EQ(Head(log.lines, 4),
            (std::vector<std::string>{"Creating Windows UPnPEngine interface", "Getting UPnPDevice Information",
                                      "UPnP Device Found:", "Manufacturer: Corvane Test Networks"}));
  // No mapping at all: the count fails, the mapping is still added.
  EXPECT_TRUE(log.Has("Could not find port mappings on UPnP Device."));
  EXPECT_TRUE(log.Has("External port has been successfully mapped."));
  // This line belongs to the library path, so mode 1 did not try it.
  EXPECT_FALSE(log.Has("Creating UPnP interface"));
  EXPECT_TRUE(net.Mapped() && net.MappedThroughWindows());
  EXPECT_EQ(net.MappingMethod(), 1);
  EXPECT_NE(gateway.Table(), "table []");
  // A disabled mapping of ours is enabled for the session and disabled at the end.
  log.lines.clear();
  net.UPnP_Shutdown();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Removing port 6881 from UPnP device", "Success!"}));
  EXPECT_EQ(gateway.Table(), "table []");
  // Left over from no session of ours: a disabled mapping with a foreign text, placed in the table
  // that the first half left empty.
  gateway.Command("map 6881 TCP 127.0.0.1 6881 0 theirs");
  CNetworkConfig again;
  EXPECT_TRUE(again.MapPort("127.0.0.1", 6881, 1, nullptr));
  EXPECT_TRUE(again.Mapped() && again.MappingPreExisting() && !again.MappingEnabledBefore());
  // The text stays "theirs" on this path: the existing mapping is switched on and later off, not
  // written anew as the library path does.
  EXPECT_NE(gateway.Table().find("\"enabled\": \"1\", \"desc\": \"theirs\""), std::string::npos);
  again.UPnP_Shutdown();
  EXPECT_NE(gateway.Table().find("\"enabled\": \"0\", \"desc\": \"theirs\""), std::string::npos);
}

// Finding no gateway is not an error: modes 2 and 10 both answer true and leave the port unmapped.
// Only a stop makes MapPort answer false here.
TEST(UpnpMapping, NoGatewayModesAndFallback) {
  RefusingAddress nobody;
  {
    LogLines log;
    CNetworkConfig net;
    net.SetLogCallback(&LogLines::Add, reinterpret_cast<uintptr_t>(&log));
    EXPECT_TRUE(net.MapPort("127.0.0.1", 6881, 2, nullptr));
    EXPECT_FALSE(net.Mapped());
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Creating UPnP interface", "Getting UPnPDevice Information",
                                                   "No UPnP Device Found."}));
  }
  {
    LogLines log;
    CNetworkConfig net;
    net.SetLogCallback(&LogLines::Add, reinterpret_cast<uintptr_t>(&log));
    // The library's three lines come first, then the same search through the Windows interfaces,
    // which is tried because the library found nothing.
    EXPECT_TRUE(net.MapPort("127.0.0.1", 6881, 10, nullptr));
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Creating UPnP interface", "Getting UPnPDevice Information",
                                                   "No UPnP Device Found.", "Creating Windows UPnPEngine interface",
                                                   "Getting UPnPDevice Information", "No UPnP Device Found."}));
    // 0 means that neither path mapped the port.
    EXPECT_EQ(net.MappingMethod(), 0);
  }
  {
    // A stop set after the library failed ends the mapping there.
    std::atomic<uint32_t> stop{1};
    LogLines log;
    CNetworkConfig net;
    net.SetLogCallback(&LogLines::Add, reinterpret_cast<uintptr_t>(&log));
    EXPECT_FALSE(net.MapPort("127.0.0.1", 6881, 10, &stop));
    EXPECT_FALSE(log.Has("Creating Windows UPnPEngine interface"));
  }
}

// The gateway keeps each setting until told otherwise, so every part has to set the earlier one
// back to good before it breaks the next thing; otherwise a later check could pass for the wrong
// reason.
TEST(UpnpMapping, BadDescriptionsAndRefusalsFindNoDevice) {
  FakeGateway gateway;
  START_GATEWAY(gateway);
  for (const char* kind : {"badxml", "noservice", "huge"}) {
    gateway.Command(std::string("desc ") + kind);
    LogLines log;
    CNetworkConfig net;
    net.SetLogCallback(&LogLines::Add, reinterpret_cast<uintptr_t>(&log));
    EXPECT_TRUE(net.MapPort("127.0.0.1", 6881, 2, nullptr));
    EXPECT_TRUE(log.Has("No UPnP Device Found.")) << kind;
    EXPECT_FALSE(net.GatewayFound()) << kind;
  }
  gateway.Command("desc longtexts");
  {
    CNetworkConfig net;
    EXPECT_TRUE(net.MapPort("127.0.0.1", 6881, 2, nullptr));
    // The texts are cut to 255 characters, and the mapping goes on with the cut texts.
    EXPECT_EQ(std::string(net.Manufacturer()), std::string(255, 'L'));
    EXPECT_EQ(std::string(net.DeviceUrl()), std::string(255, 'L'));
    net.UPnP_Shutdown();
  }
  gateway.Command("desc good");
  // The description is good again, but a gateway without a connection is not taken as a device.
  gateway.Command("status Disconnected");
  {
    LogLines log;
    CNetworkConfig net;
    net.SetLogCallback(&LogLines::Add, reinterpret_cast<uintptr_t>(&log));
    EXPECT_TRUE(net.MapPort("127.0.0.1", 6881, 2, nullptr));
    EXPECT_TRUE(log.Has("No UPnP Device Found."));
  }
  // Connected again, so the device is found and the refused action is the only thing that fails.
  gateway.Command("status Connected");
  gateway.Command("fail AddPortMapping 501");
  {
    LogLines log;
    CNetworkConfig net;
    net.SetLogCallback(&LogLines::Add, reinterpret_cast<uintptr_t>(&log));
    EXPECT_TRUE(net.MapPort("127.0.0.1", 6881, 2, nullptr));
    EXPECT_TRUE(log.Has("Unable to successfully forward port."));
    EXPECT_FALSE(net.Mapped());
    // After the refusal the gateway counts as not found, although its description was read.
    EXPECT_FALSE(net.GatewayFound());
  }
  EXPECT_EQ(gateway.Table(), "table []");
}

// The stop has to end an exchange that is already waiting for an answer, not just keep the next
// one from starting.
TEST(UpnpMappingThreads, AStopEndsAStalledExchange) {
  FakeGateway gateway;
  START_GATEWAY(gateway);
  // The description is read before a mapping is added. With the stalls in this order, the first
  // run gets as far as the adding and the second stops at the earlier step.
  for (const char* stalled : {"AddPortMapping", "desc"}) {
    gateway.Command(std::string("stall ") + stalled);
    std::atomic<uint32_t> stop{0};
    CNetworkConfig net;
    // Runs on a thread of its own, because this one has to wait for the gateway's report. The
    // future is declared after net and stop and waits when it is destroyed, so the thread cannot
    // outlive what it uses, even when an assertion ends the test early.
    auto run = std::async(std::launch::async, [&] { return net.MapPort("127.0.0.1", 6881, 2, &stop); });
    // Stop once the gateway holds the request: only the stop can end it
    // (the exchange's own limit is far longer than this test waits).
    EXPECT_EQ(gateway.ReadLine(), std::string("stalled ") + stalled);
    const auto stoppedAt = std::chrono::steady_clock::now();
    stop = 1;
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << stalled;
    const auto took = std::chrono::steady_clock::now() - stoppedAt;
    EXPECT_FALSE(run.get()) << stalled;
    EXPECT_FALSE(net.Mapped());
    // Reported, not asserted: one slice is 250 ms.
    RecordProperty(std::string("stop_ms_") + stalled,
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
}

}  // namespace

namespace {

// SSDP only where the test owns the whole network: a namespace of its own
// with multicast on its loopback, the gateway answering searches there.
TEST(UpnpSsdp, DiscoveryFindsTheGatewayInsideItsOwnNamespace) {
  if (!TestSupport::HasTool("ip") || !TestSupport::HasTool("python3"))
    GTEST_SKIP() << "needs ip (iproute2) and python3";
  // Entered before the gateway is started, so that the gateway inherits the same namespace and
  // both see the same loopback.
  TestSupport::OwnNetworkNamespace space;
  if (!space.Entered()) GTEST_SKIP() << "no network namespace: " << space.Why();
  // Both commands run in this thread's namespace, the only one they can see.
  ASSERT_EQ(std::system("ip link set lo multicast on && ip route add 239.0.0.0/8 dev lo"), 0);
  TestSupport::LineProgram gateway;
  ASSERT_TRUE(gateway.Start({"python3", TestSupport::SourcePath("Downloader/Source/Network/Tests/fake_igd.py"),
                             "--bind", "127.0.0.1", "--ssdp"}));
  ASSERT_EQ(gateway.ReadLine(60).rfind("port ", 0), 0u);
  // With an address set, discovery would go straight to it; empty, it has to search.
  SetIgdDescriptionOverride("");
  // The gateway may take a moment to join the group: discovery is asked
  // again until it answers (each attempt ends by itself after 5 s).
  UpnpIgdClient client;
  int connected = 0;
  bool found = false;
  for (int attempt = 0; attempt < 12 && !found; ++attempt) found = client.Discover(&connected, nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(client.Texts().model, "Test Gateway");
  EXPECT_EQ(client.LanAddress(), "127.0.0.1");
  EXPECT_EQ(client.ControlUrl().rfind("http://127.0.0.1:", 0), 0u);
  // Uses what the search returned, so the control address is shown to work and not merely to look
  // right.
  EXPECT_TRUE(client.AddMapping("127.0.0.1", 6881, "TCP", "Corvane Downloader", 1, false, nullptr));
  EXPECT_TRUE(client.RemoveMapping(6881, "TCP", false, nullptr));
  // A stop word ends discovery between its rounds.
  std::atomic<uint32_t> stop{1};
  EXPECT_FALSE(client.Discover(&connected, &stop));
}

}  // namespace
