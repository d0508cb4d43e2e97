/*
 * Checks what the manifest readers store, what they refuse and which messages they leave, using
 * literal texts, files below a temporary data root and a local HTTP server. A typical test reads
 * text into its own ManifestInfo, resolves the links between items where that matters, and looks
 * files up by key. Error records pile up in the calling thread's chain, so ClearErrors has to run
 * before a step whose messages are checked. Load settings and the process-wide manifest outlive a
 * test and are therefore reset explicitly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/String.h"
#include "Download/RangeDownload.h"
#include "Manifest/Manifest.h"
#include "Manifest/Tests/ManifestTestUtil.h"
#include "Streaming/Http/HttpClient.h"
#include "TestSupport/HttpServer/HttpServer.h"
#include "TestSupport/TempDir.h"

using namespace Corvane;
using namespace Corvane::Streaming;
using Manifests::ScheduleEntry;
using Manifests::TimeOfDay;
using ManifestTest::ClearErrors;
using ManifestTest::HasMessage;
using ManifestTest::Messages;
using ManifestTest::ReadItems;
using ManifestTest::ReadV1;
using TestSupport::HttpFault;
using TestSupport::HttpServer;

namespace {

// Goes through MakeKey like the readers' own entries, so a test may spell an id with other case or
// slashes. Names in front of "::" ignore functions, which is why File::SetWorkingDirectory below
// still compiles beside this function.
const FileItem* File(const ManifestInfo& m, const char* id) {
  return StreamingManifest::FindFile(m, StreamingPath::MakeKey(id));
}

// root_ is a member, so the data root exists before SetUp runs and is still there during TearDown.
class ManifestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Relative ids are placed under this directory; expected paths such as "C:\Data\Base.tqx"
    // depend on it.
    File::SetWorkingDirectory("C:\\");
    ClearErrors();
    URL::SetUseSystemProxy(false);
  }
  // The settings are process-wide and may hold an onAttempt callback that refers to a test's local
  // variables, so they must not survive the test.
  void TearDown() override { SetManifestLoadSettings({}); }
  TestSupport::ScopedDataRoot root_;
};

using ItemFormat = ManifestFixture;
using Version1Format = ManifestFixture;
using ManifestRefusals = ManifestFixture;
using ManifestIncludes = ManifestFixture;
using ManifestDownload = ManifestFixture;
using ManifestResolve = ManifestFixture;

// A kind line such as "file=" opens an item and the attribute lines after it belong to that item.
// The file names its server path, transport and server by id, and the time slot runs over
// midnight, so Resolve has every sort of link to follow.
const char* kFullItemManifest =
    "version=2\n"
    "parameter=bgpreloadsleep\n"
    "value=250\n"
    "serverpath=base\n"
    "path=games/title/\n"
    "transport=t1\n"
    "md5size=1000\n"
    "splitsize=4000\n"
    "server=main\n"
    "location=http://cdn.example/\n"
    "timeslotid=night\n"
    "maxretry=3\n"
    "candeactivate=1\n"
    "timeslot=night\n"
    "starttime=22:00\n"
    "endtime=2:00\n"
    "usage=50\n"
    "file=Data\\Base.tqx\n"
    "name=Base.tqx\n"
    "size=123456\n"
    "fileversion=v7\n"
    "flags=2\n"
    "path=base\n"
    "transportitem=t1\n"
    "validserver=main\n";

// The references s and f are taken before Resolve and used after it, so the test also relies on
// Resolve changing the items in place.
TEST_F(ItemFormat, ReadsEveryItemKindAndResolves) {
  ManifestInfo m;
  ASSERT_TRUE(ReadItems(m, kFullItemManifest));
  EXPECT_EQ(m.version, 2);
  std::string sleep;
  StreamingManifest::GetParameter(m, "bgpreloadsleep", sleep);
  EXPECT_EQ(sleep, "250");
  StreamingManifest::GetParameter(m, "BGPRELOADSLEEP", sleep);
  // A parameter that is not found empties the output; the "250" from the call before does not
  // stay.
  EXPECT_EQ(sleep, "");  // exact names only
  const ServerItem& s = m.servers.at("main");
  EXPECT_EQ(s.location, "http://cdn.example/");
  EXPECT_EQ(s.maxRetry, 3);
  EXPECT_EQ(s.canDeactivate, 1);
  EXPECT_EQ(s.timeslotIds, std::vector<std::string>{"night"});
  // Other case and the other slash still find the file, because both spellings lead to the same
  // key.
  const FileItem* f = File(m, "data/base.TQX");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->id, "Data\\Base.tqx");
  EXPECT_EQ(f->localPath, "C:\\Data\\Base.tqx");
  EXPECT_EQ(StreamingPath::MakeKey("Data/Base.tqx"), "c:\\data\\base.tqx");
  EXPECT_EQ(f->name, "Base.tqx");
  EXPECT_EQ(f->size, 123456);
  EXPECT_EQ(f->fileVersion, "v7");
  EXPECT_EQ(f->flags, 2u);
  // Until Resolve runs, path holds the id of a server path and transport is null. Afterwards path
  // holds that server path's own text.
  EXPECT_EQ(f->path, "base");
  EXPECT_EQ(f->transport, nullptr);

  ASSERT_TRUE(StreamingManifest::Resolve(m));
  EXPECT_EQ(f->path, "games/title/");
  // The link is a pointer into the manifest's own map, not a copy of the transport.
  ASSERT_EQ(f->transport, &m.transports.at("t1"));
  EXPECT_EQ(f->transport->md5Size, 1000);
  EXPECT_EQ(f->transport->splitSize, 4000);
  // Usage 50 from 22:00 to 2:00 over the default of 100 splits at midnight: 50 from 0:00, 100 from
  // 2:00 and 50 again from 22:00.
  std::vector<ScheduleEntry> night = {{0, 50}, {TimeOfDay(2, 0), 100}, {TimeOfDay(22, 0), 50}};
  EXPECT_EQ(s.schedule, night);
}

// One row of the table tests for both formats. The check also runs after a failed read, since what
// was stored before the failure is part of the expected result.
struct TextCase {
  const char* name;
  const char* text;
  bool ok;
  const char* message;  // a part of the last streaming message, or null for none
  std::function<void(const ManifestInfo&)> check;
};

TEST_F(ItemFormat, Cases) {
  // A failed read does not undo earlier work: "colour" is unknown, yet a.bin keeps its size. An
  // item line needs its line break, so a text that ends in "size=10" fails.
  const TextCase cases[] = {
      {"empty text", "", true, nullptr, [](const ManifestInfo& m) { EXPECT_TRUE(m.files.empty()); }},
      {"kind in capitals", "FILE=a.bin\r\nSIZE=10\r\n", true, nullptr,
       [](const ManifestInfo& m) { EXPECT_EQ(File(m, "a.bin")->size, 10); }},
      {"unknown attribute", "file=a.bin\nsize=10\ncolour=red\n", false, "Tag Parsing failed",
       [](const ManifestInfo& m) { EXPECT_EQ(File(m, "a.bin")->size, 10); }},  // earlier items stay
      {"last line without break", "file=a.bin\nsize=10", false, "GetItemTag failed", nullptr},
      {"line without '='", "file=a.bin\nsize\n", false, "Tag Parsing failed", nullptr},
      {"unknown kind", "folder=x\n", false, "Tag Parsing failed", nullptr},
      {"values keep '='", "serverpath=p\nPath=a=b/?x=1\nparameter=q=1\nvalue=k=v\n", true, nullptr,
       [](const ManifestInfo& m) {
         // Only the first '=' separates name from value: "Path=a=b/?x=1" gives "a=b/?x=1", and
         // "parameter=q=1" declares the id "q=1".
         EXPECT_EQ(m.serverPaths.at("p").path, "a=b/?x=1");
         EXPECT_EQ(m.parameters.at("q=1").value, "k=v");
       }},
      {"blanks trimmed", "  file = a.bin \t\n size =  10 \r\n", true, nullptr,
       [](const ManifestInfo& m) { EXPECT_EQ(File(m, "a.bin")->size, 10); }},
      {"a second declaration replaces the item", "server=s\nlocation=x\nmaxretry=9\nserver=s\n", true, nullptr,
       [](const ManifestInfo& m) {
         // The second "server=s" starts again from a new ServerItem, so location is empty,
         // maxRetry is back at 5 and the schedule holds just the default entry.
         EXPECT_EQ(m.servers.at("s").location, "");
         EXPECT_EQ(m.servers.at("s").maxRetry, 5);
         EXPECT_EQ(m.servers.at("s").schedule, (std::vector<ScheduleEntry>{{0, 100}}));
       }},
      {"numbers stop at the first other character", "file=a.bin\nsize= -12x5\nflags=7z\n", true, nullptr,
       [](const ManifestInfo& m) {
         // "-12x5" is read up to the 'x' and "7z" up to the 'z'; neither is an error for these
         // fields, unlike for transport sizes.
         EXPECT_EQ(File(m, "a.bin")->size, -12);
         EXPECT_EQ(File(m, "a.bin")->flags, 7u);
       }},
      {"version 1 hands the rest to the older reader",
       "version=1\nsource=http://h.example/base/\nData/a.bin;100;v1;2\n", true, nullptr,
       [](const ManifestInfo& m) {
         // Lines after "version=1" use the form name;size;version;flags, which the item reader
         // itself would refuse for lack of a '='.
         EXPECT_EQ(m.version, 1);
         EXPECT_EQ(File(m, "data/a.bin")->size, 100);
         EXPECT_EQ(m.serverPaths.at("old-version1-base").path, "base/");
       }},
      {"valid servers append", "file=a.bin\nvalidserver=x\nvalidserver=y\n", true, nullptr,
       [](const ManifestInfo& m) {
         EXPECT_EQ(File(m, "a.bin")->validServers, (std::vector<std::string>{"x", "y"}));
       }},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Records of the previous case would otherwise count as messages of this one.
    ClearErrors();
    ManifestInfo m;
    EXPECT_EQ(ReadItems(m, c.text), c.ok);
    std::vector<std::string> messages = Messages();
    if (c.message) {
      // Must be an ASSERT: back() on an empty vector is undefined, so the test has to stop here.
      ASSERT_FALSE(messages.empty());
      // Messages() lists the oldest first, so back() is the last one added, which comes from the
      // outermost reader that reported.
      EXPECT_NE(messages.back().find(c.message), std::string::npos) << messages.back();
    } else {
      EXPECT_TRUE(messages.empty()) << messages.front();
    }
    if (c.check) c.check(m);
  }
}

// The older format has one line per file, name;size;version;flags, besides a few "key=value"
// lines.
TEST_F(Version1Format, Cases) {
  const TextCase cases[] = {
      {"four fields", "Data/a.bin;100;v1;2\n", true, nullptr,
       [](const ManifestInfo& m) {
         const FileItem* f = File(m, "Data\\a.bin");
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(f->id, "Data/a.bin");
         EXPECT_EQ(f->name, "Data/a.bin");
         EXPECT_EQ(f->localPath, "C:\\Data\\a.bin");
         EXPECT_EQ(f->size, 100);
         EXPECT_EQ(f->fileVersion, "v1");
         EXPECT_EQ(f->flags, 2u);
         // With no server path of the file's own name in the manifest, the file refers to the
         // fixed id that a "source=" line fills. The transport id is always the file's own name.
         EXPECT_EQ(f->path, "old-version1-base");
         EXPECT_EQ(f->transportItem, "Data/a.bin");
       }},
      {"the last field counts only as the fourth", "Data/a.bin;100;v1", true, nullptr,
       [](const ManifestInfo& m) {
         EXPECT_EQ(File(m, "Data/a.bin")->size, 100);
         // A field not followed by ';' is taken only in fourth place. In "Data/a.bin;100;v1" the
         // "v1" is third and last, so the version stays empty.
         EXPECT_EQ(File(m, "Data/a.bin")->fileVersion, "");
       }},
      {"runs of ';'", "c.bin;;7;;w;;1\n", true, nullptr,
       [](const ManifestInfo& m) {
         // A run of ';' counts as one separator, so "c.bin;;7;;w;;1" has four fields and an empty
         // field cannot be written between two others.
         EXPECT_EQ(File(m, "c.bin")->size, 7);
         EXPECT_EQ(File(m, "c.bin")->fileVersion, "w");
         EXPECT_EQ(File(m, "c.bin")->flags, 1u);
       }},
      {"names may hold '='", "a=b.bin;5;v;0\r\n", true, nullptr,
       [](const ManifestInfo& m) { EXPECT_EQ(File(m, "a=b.bin")->size, 5); }},
      {"source", "source=http://cdn.example//base/sub/\n", true, nullptr,
       [](const ManifestInfo& m) {
         ASSERT_EQ(m.servers.count("http://cdn.example/"), 1u);
         EXPECT_EQ(m.servers.at("http://cdn.example/").location, "http://cdn.example/");
         EXPECT_EQ(m.serverPaths.at("old-version1-base").path, "base/sub/");
       }},
      {"source with another scheme is skipped", "source=ftp://cdn.example/base/\n", true, nullptr,
       [](const ManifestInfo& m) { EXPECT_TRUE(m.servers.empty()); }},
      {"bgpreloadsleep", "BgPreloadSleep=500\n", true, nullptr,
       [](const ManifestInfo& m) { EXPECT_EQ(m.parameters.at("bgpreloadsleep").value, "500"); }},
      {"version 2 refused without a message", "version=2\na.bin;1;v;0\n", false, nullptr,
       [](const ManifestInfo& m) { EXPECT_TRUE(m.files.empty()); }},
      {"empty text", "", true, nullptr, nullptr},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClearErrors();
    ManifestInfo m;
    EXPECT_EQ(ReadV1(m, c.text), c.ok);
    std::vector<std::string> messages = Messages();
    if (c.message) {
      ASSERT_FALSE(messages.empty());
      EXPECT_NE(messages.back().find(c.message), std::string::npos);
    } else {
      EXPECT_TRUE(messages.empty()) << messages.front();
    }
    if (c.check) c.check(m);
  }
}

TEST_F(Version1Format, DirectoriesAndLinksByName) {
  ManifestInfo m;
  // Added before the read, because the older reader looks for a server path of the file's name
  // while it reads the line. big.bin has one and refers to it; small.bin has none and refers to
  // the base path.
  StreamingManifest::AddServerPath(m, "big.bin", "special/");
  TransportItem t("big.bin");
  t.md5Size = 100;
  t.splitSize = 1000;
  StreamingManifest::AddTransport(m, t);
  ASSERT_TRUE(ReadV1(m, "Data/Sub/Dir;0;\nbig.bin;5000;v;0\nsmall.bin;10;v;0\n"));
  // A line with size 0 makes its directory during the read, before Resolve is called.
  EXPECT_TRUE(std::filesystem::is_directory(root_.Host("Data/Sub/Dir")));
  EXPECT_EQ(File(m, "big.bin")->path, "big.bin");
  EXPECT_EQ(File(m, "big.bin")->transportItem, "big.bin");
  EXPECT_EQ(File(m, "small.bin")->path, "old-version1-base");
  // May come after the read, since the files hold only the id and Resolve looks it up.
  StreamingManifest::AddServerPath(m, "old-version1-base", "base/");
  ASSERT_TRUE(StreamingManifest::Resolve(m));
  EXPECT_EQ(File(m, "big.bin")->path, "special/");
  EXPECT_EQ(File(m, "big.bin")->transport, &m.transports.at("big.bin"));
  EXPECT_EQ(File(m, "small.bin")->transport, nullptr);  // version 1: a missing transport is none
  EXPECT_EQ(File(m, "small.bin")->path, "base/");
}

TEST_F(Version1Format, SplitSourceUrl) {
  struct Case {
    const char* url;
    bool ok;
    const char* server;
    const char* path;
  } cases[] = {
      {"http://host/base/", true, "http://host/", "base/"},
      {"HTTP://host///a/b", true, "HTTP://host/", "a/b"},
      {"file://C:/data/x/", true, "file://C:/", "data/x/"},
      {"http://host", false, "", ""},
      {"https://host/a/", false, "", ""},
      {"http:/", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string server, path;
    EXPECT_EQ(Manifests::SplitSourceUrl(c.url, &server, &path), c.ok);
    // What the outputs hold after a refusal is not part of the contract tested here.
    if (c.ok) {
      EXPECT_EQ(server, c.server);
      EXPECT_EQ(path, c.path);
    }
  }
}

// The ids climb out with "..", name a drive, or start at a root or a network share.
// "a/b/../../../evil" goes down two folders and up three, so counting only leading ".." parts
// would not be enough. Both readers must refuse each id.
TEST_F(ManifestRefusals, FileIdsStayInsideTheDataFolder) {
  const char* ids[] = {"..\\evil.bin",     "Data/../../evil.bin", "..",         "C:\\evil.bin",
                       "C:evil.bin",       "/etc/evil.bin",       "\\evil.bin", "\\\\srv\\share\\evil.bin",
                       "a/b/../../../evil"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    ClearErrors();
    ManifestInfo m;
    // Size 0 stands for a directory, so an id that slipped through would show up on disk as a new
    // folder.
    EXPECT_FALSE(ReadItems(m, std::string("file=") + id + "\nsize=0\n"));
    EXPECT_TRUE(HasMessage("outside the data folder")) << Messages().back();
    EXPECT_TRUE(m.files.empty());
    ClearErrors();
    EXPECT_FALSE(ReadV1(m, std::string(id) + ";0;\n"));
    EXPECT_TRUE(HasMessage("outside the data folder"));
    EXPECT_TRUE(m.files.empty());
  }
  // The last id would land here: two folders down and three up from the host root is a sibling of
  // that root.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root_.HostRoot()).parent_path() / "evil"));
  // Names that only look alike are fine.
  ManifestInfo m;
  // Only a whole path component ".." climbs. Dots inside or at the edge of a longer name, and the
  // name "...", are ordinary.
  EXPECT_TRUE(ReadItems(m, "file=a..b/..c/x..\nsize=1\n"));
  EXPECT_TRUE(ReadV1(m, "...;1;v;0\n"));
}

// Random texts from an alphabet rich in the readers' separators (and without
// ':', so no text can name a server) never break a reader or resolve.
TEST_F(ManifestRefusals, RandomTextsNeverBreakTheReaders) {
  const std::string alphabet = "fileservrpathtmnoucd5z=;=;\r\n\r\n 0123456789./\\.";
  // The fixed seed gives the same texts on each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 rng(99);
  for (int i = 0; i < 200; ++i) {
    std::string text(std::uniform_int_distribution<size_t>(0, 200)(rng), ' ');
    for (char& c : text) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    ManifestInfo m;
    // All four readers fill the same manifest, so Resolve also meets mixtures of their items. The
    // results are ignored because most such texts are expected to be refused; what counts is that
    // nothing crashes.
    ReadItems(m, text);
    ReadV1(m, text);
    Transport::ReadDirectFileFromBuffer(m, text.data(), static_cast<uint32_t>(text.size()));
    SourceManifest::ReadDirectFileFromBuffer(m, text.data(), static_cast<uint32_t>(text.size()));
    StreamingManifest::Resolve(m);
    // The rule that must hold however odd the text was: a file that got into the manifest has an
    // id inside the data folder.
    for (const auto& [key, file] : m.files) EXPECT_TRUE(Manifests::IsSafeFileId(file.id.c_str())) << file.id;
    ClearErrors();
    // Folders made for size-0 lines would slow every later lookup.
    for (const auto& e : std::filesystem::directory_iterator(root_.HostRoot())) std::filesystem::remove_all(e);
  }
}

// A transport whose sizes cannot be unpacked does not stop the manifest from
// loading: only its own files fail, when they are fetched.
TEST_F(ManifestRefusals, TransportSizesAreCheckedPerFileNotByTheLoad) {
  // Usable needs a positive md5 size and a split size that is 0 or a multiple of it: 4000 is four
  // times 1000, while 4500 leaves 500 over. "1000abc", the empty text and 99999999999, which
  // exceeds 2^31-1, are all read as -1 and so cannot be used.
  struct Case {
    const char* md5;
    const char* split;
    bool usable;
  } cases[] = {
      {"1000", "4000", true},   {"16384", "16384", true},       {"0", "4000", false},    {"1000", "0", true},
      {"-1000", "4000", false}, {"1000", "-4000", false},       {"1000", "4500", false}, {"1000abc", "4000", false},
      {"", "4000", false},      {"99999999999", "4000", false}, {"0", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.md5) + "/" + c.split);
    ClearErrors();
    ManifestInfo m;
    std::string text = std::string("transport=t\nmd5size=") + c.md5 + "\nsplitsize=" + c.split +
                       "\nfile=a.bin\nsize=10\ntransportitem=t\n";
    ASSERT_TRUE(ReadItems(m, text));
    // Resolve links the file to the transport without judging the sizes; IsUsableTransport does
    // that separately.
    EXPECT_TRUE(StreamingManifest::Resolve(m));
    EXPECT_FALSE(HasMessage("Transport t"));
    ASSERT_EQ(m.transports.count("t"), 1u);
    EXPECT_EQ(StreamingTransport::IsUsableTransport(m.transports.at("t")), c.usable);
    // The older transport manifest loads the same way.
    ManifestInfo v1;
    // The older form is id;md5size;splitsize, and the fields after these do not disturb the read.
    std::string line = std::string("version=1\nt;") + c.md5 + ";" + c.split + ";x;extra\n";
    ASSERT_TRUE(Transport::ReadDirectFileFromBuffer(v1, line.data(), static_cast<uint32_t>(line.size())));
    EXPECT_TRUE(StreamingManifest::Resolve(v1));
  }
  // A transport line without sizes loads too, and cannot be used.
  ManifestInfo m;
  // 7 is the length of "t;1000\n". The line names only one size, yet a transport is still created.
  ASSERT_TRUE(Transport::ReadDirectFileFromBuffer(m, "t;1000\n", 7));
  EXPECT_TRUE(StreamingManifest::Resolve(m));
  ASSERT_EQ(m.transports.size(), 1u);
  EXPECT_FALSE(StreamingTransport::IsUsableTransport(m.transports.begin()->second));
}

TEST_F(ManifestResolve, MissingReferencesFailButTheWalkGoesOn) {
  ManifestInfo m;
  // Several references point to items declared further down, such as path "p" and the time slots.
  // Links are made by Resolve once the whole text is known, so the order of declarations does not
  // matter.
  ASSERT_TRUE(ReadItems(m,
                        "version=2\n"
                        "file=a.bin\nsize=10\npath=nopath\ntransportitem=notransport\n"
                        "file=b.bin\nsize=10\npath=p\n"
                        "serverpath=p\npath=ok/\n"
                        "server=s\ntimeslotid=missing\ntimeslotid=bad\ntimeslotid=day\n"
                        "timeslot=bad\nstarttime=25:00\nendtime=2:00\nusage=1\n"
                        "timeslot=day\nstarttime=9:00\nendtime=17:00\nusage=30\n"
                        "file=Dir\nsize=0\n"));
  EXPECT_FALSE(StreamingManifest::Resolve(m));
  // One call reports all four problems; stopping at the first would leave b.bin without its path
  // and the server without its "day" slot.
  EXPECT_TRUE(HasMessage("unknown server path nopath"));
  // The file small.bin in the older format has no transport either, but there Resolve succeeds and
  // leaves the pointer null.
  EXPECT_TRUE(HasMessage("unknown transport notransport"));  // version 2
  EXPECT_TRUE(HasMessage("unknown time slot missing"));
  // "25:00" was stored as INT64_MIN when the line was read; the complaint comes only now, when a
  // server uses the slot.
  EXPECT_TRUE(HasMessage("Time slot bad has a time outside"));
  EXPECT_EQ(File(m, "b.bin")->path, "ok/");
  // The missing and the bad slot are left out and "day" still applies: 100, then 30 from 9:00,
  // then 100 again from 17:00.
  EXPECT_EQ(m.servers.at("s").schedule,
            (std::vector<ScheduleEntry>{{0, 100}, {TimeOfDay(9, 0), 30}, {TimeOfDay(17, 0), 100}}));
  // In the item format too, a file of size 0 ends up as a directory.
  EXPECT_TRUE(std::filesystem::is_directory(root_.Host("Dir")));
}

// Applies slots one after another to a schedule and compares the entries exactly, so a surplus or
// repeated entry fails as well.
TEST_F(ManifestResolve, ScheduleOverlays) {
  struct Slot {
    int sh, sm, eh, em, usage;
  };
  struct Case {
    const char* name;
    std::vector<Slot> slots;
    std::vector<ScheduleEntry> expected;
  };
  auto T = [](int h, int m) { return TimeOfDay(h, m); };
  // A slot's end brings back the usage that held there before, not simply 100: 3:00 to 4:00 at 20
  // inside 2:00 to 5:00 at 50 returns to 50 at 4:00. Equal start and end cover the whole day and
  // leave one entry. An end of 0:00 means the end of the day, so nothing follows the 20:00 entry.
  const Case cases[] = {
      {"none", {}, {{0, 100}}},
      {"over midnight", {{22, 0, 2, 0, 50}}, {{0, 50}, {T(2, 0), 100}, {T(22, 0), 50}}},
      {"within the day", {{9, 30, 17, 0, 30}}, {{0, 100}, {T(9, 30), 30}, {T(17, 0), 100}}},
      {"two in time order",
       {{1, 0, 3, 0, 10}, {5, 0, 7, 0, 20}},
       {{0, 100}, {T(1, 0), 10}, {T(3, 0), 100}, {T(5, 0), 20}, {T(7, 0), 100}}},
      {"adjacent", {{2, 0, 5, 0, 50}, {5, 0, 7, 0, 20}}, {{0, 100}, {T(2, 0), 50}, {T(5, 0), 20}, {T(7, 0), 100}}},
      {"start equals end: the whole day", {{9, 0, 17, 0, 30}, {8, 0, 8, 0, 70}}, {{0, 70}}},
      {"from midnight", {{0, 0, 6, 0, 0}}, {{0, 0}, {T(6, 0), 100}}},
      {"to the end of the day", {{20, 0, 0, 0, 40}}, {{0, 100}, {T(20, 0), 40}}},
      {"nested slot overlays exactly",
       {{2, 0, 5, 0, 50}, {3, 0, 4, 0, 20}},
       {{0, 100}, {T(2, 0), 50}, {T(3, 0), 20}, {T(4, 0), 50}, {T(5, 0), 100}}},
      {"out of order",
       {{5, 0, 7, 0, 20}, {1, 0, 3, 0, 10}},
       {{0, 100}, {T(1, 0), 10}, {T(3, 0), 100}, {T(5, 0), 20}, {T(7, 0), 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same single entry that a new ServerItem starts with.
    std::vector<ScheduleEntry> schedule = {{0, 100}};
    for (const Slot& s : c.slots) {
      TimeslotItem slot("x");
      slot.startTime = T(s.sh, s.sm);
      slot.endTime = T(s.eh, s.em);
      slot.usage = s.usage;
      // Where slots overlap, the one applied later wins. Separate slots give the same schedule in
      // either order.
      StreamingManifest::ApplyTimeslot(schedule, slot);
    }
    EXPECT_EQ(schedule, c.expected);
  }
}

// --- Files and includes ------------------------------------------------------------

TEST_F(ManifestIncludes, FilesAndNestedManifests) {
  // An item manifest includes an older one, which in turn includes a source and a transport
  // manifest. The "file=a.bin" after the include shows that reading goes on in the outer text.
  TestSupport::WriteHostFile(root_.Host("m/main.txt"),
                             "server=s\nlocation=http://x/\nmanifest=C:\\m\\more.txt\nfile=a.bin\nsize=5\n");
  // "m/tr.txt" is relative to the working directory, not to the folder of the including file; that
  // would have been C:\m\m\tr.txt.
  TestSupport::WriteHostFile(root_.Host("m/more.txt"),
                             "version=1\nsourcemanifest=C:\\m\\src.txt\n"
                             "transportmanifest=m/tr.txt\nb.bin;6;v;0\n");
  TestSupport::WriteHostFile(root_.Host("m/src.txt"), "version=1\nb.bin;http://cdn.example/bpath/\n");
  TestSupport::WriteHostFile(root_.Host("m/tr.txt"), "version=1\nb.bin;1000;4000;0;x;y\n");
  ManifestInfo m;
  ASSERT_TRUE(LoadManifest(m, "C:\\m\\main.txt")) << Messages().back();
  EXPECT_EQ(File(m, "a.bin")->size, 5);
  EXPECT_EQ(File(m, "b.bin")->size, 6);
  // LoadManifest resolves too: path is already the text "bpath/" and the transport is linked,
  // without a call to Resolve here.
  EXPECT_EQ(File(m, "b.bin")->path, "bpath/");
  ASSERT_NE(File(m, "b.bin")->transport, nullptr);
  EXPECT_EQ(File(m, "b.bin")->transport->splitSize, 4000);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(ManifestIncludes, LoadFailures) {
  ManifestInfo m;
  // No path means nothing to load, which counts as success.
  EXPECT_TRUE(LoadManifest(m, nullptr));
  EXPECT_FALSE(LoadManifest(m, "C:\\missing.txt"));
  EXPECT_TRUE(HasMessage("Manifests::ReadDirectFile - LoadFile failed"));
  TestSupport::WriteHostFile(root_.Host("empty.txt"), "");
  ClearErrors();
  EXPECT_FALSE(LoadManifest(m, "C:\\empty.txt"));  // an empty file cannot be loaded
  EXPECT_TRUE(HasMessage("Manifests::ReadDirectFile - LoadFile failed"));
  TestSupport::WriteHostFile(root_.Host("bad.txt"), "nonsense\n");
  // Needed before each step, since the checks with back() and with the full list must see only the
  // records of the next call.
  ClearErrors();
  EXPECT_FALSE(LoadManifest(m, "C:\\bad.txt"));
  EXPECT_EQ(Messages().back(), "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
  ClearErrors();
  EXPECT_FALSE(ReadV1(m, "sourcemanifest=C:\\nosrc.txt\n"));
  // The inner reader reports first and the reader that asked for the include second, so the list
  // reads from cause to consequence.
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"SourceManifest::ReadDirectfile - failed to load file",
                                      "FileManifest::ReadDirectFileFromBuffer - SourceManifest::Initialize failed"}));
  ClearErrors();
  EXPECT_FALSE(ReadV1(m, "transportmanifest=C:\\notr.txt\n"));
  EXPECT_EQ(Messages().back(), "FileManifest::ReadDirectFileFromBuffer - Transport::Initialize failed");
  ClearErrors();
  // In the older format a failed include ends the read, so the line after it is never reached and
  // ignored.bin stays unknown.
  EXPECT_FALSE(ReadV1(m, "manifest=C:\\nov1.txt\nignored.bin;1;v;0\n"));
  EXPECT_EQ(Messages().back(), "FileManifest::ReadDirectFile - LoadFile failed");
  EXPECT_EQ(File(m, "ignored.bin"), nullptr);
}

TEST_F(ManifestIncludes, CyclesAreRefused) {
  // An item manifest that includes itself: the include is refused, the read
  // goes on.
  TestSupport::WriteHostFile(root_.Host("self.txt"), "manifest=c:/SELF.txt\nfile=a.bin\nsize=1\n");
  ManifestInfo m;
  // "c:/SELF.txt" is recognised as the file being read although case and slashes differ; the
  // message quotes it as the manifest wrote it.
  EXPECT_TRUE(LoadManifest(m, "C:\\self.txt"));
  EXPECT_TRUE(HasMessage("Manifest include loops back to c:/SELF.txt"));
  EXPECT_EQ(File(m, "a.bin")->size, 1);
  // Two older manifests that include each other fail.
  TestSupport::WriteHostFile(root_.Host("one.txt"), "version=1\nmanifest=C:\\two.txt\n");
  TestSupport::WriteHostFile(root_.Host("two.txt"), "manifest=C:\\one.txt\n");
  ClearErrors();
  ManifestInfo v1;
  // one.txt includes two.txt, which includes one.txt again. In this format the refused include
  // fails two.txt, and that failure in turn fails one.txt.
  EXPECT_FALSE(FileManifest::ReadDirectFile(v1, "C:\\one.txt"));
  EXPECT_TRUE(HasMessage("Manifest include loops back to C:\\one.txt"));
}

TEST_F(ManifestIncludes, DepthIsLimited) {
  // Four files more than the limit, so the chain would go on if the limit did not hold.
  const int n = kMaxIncludeDepth + 4;
  for (int i = 0; i < n; ++i) {
    // The include stands before the file's own item, so an item is listed only if its text is read
    // on after the nested include returns. The last file includes nothing.
    std::string next = i + 1 < n ? "manifest=C:\\d" + std::to_string(i + 1) + ".txt\n" : "";
    TestSupport::WriteHostFile(root_.Host("d" + std::to_string(i) + ".txt"),
                               next + "file=f" + std::to_string(i) + ".bin\nsize=1\n");
  }
  ManifestInfo m;
  EXPECT_TRUE(LoadManifest(m, "C:\\d0.txt"));
  // d0 to d15 are read and d16 is refused, which leaves one item for each permitted level.
  EXPECT_EQ(m.files.size(), static_cast<size_t>(kMaxIncludeDepth));
  EXPECT_TRUE(HasMessage("Manifest includes nested deeper than 16 at C:\\d16.txt"));
}

// Includes that fan out (every file includes all four of the next level, ten
// levels: a million reads unbounded) stop at the load's include bound.
TEST_F(ManifestIncludes, FanOutIsBoundedPerLoad) {
  // Forty small files are enough, because every file of a level includes the same four files of
  // the next. These repeats are no loops and ten levels stay below the depth limit, so only the
  // include count can stop them.
  const int levels = 10, width = 4;
  for (int level = 0; level < levels; ++level) {
    for (int k = 0; k < width; ++k) {
      std::string text;
      if (level + 1 < levels) {
        for (int j = 0; j < width; ++j)
          text += "manifest=C:\\fan\\" + std::to_string(level + 1) + "_" + std::to_string(j) + ".txt\n";
      }
      text += "file=f" + std::to_string(level) + "_" + std::to_string(k) + ".bin\nsize=1\n";
      TestSupport::WriteHostFile(root_.Host("fan/" + std::to_string(level) + "_" + std::to_string(k) + ".txt"), text);
    }
  }
  ManifestInfo m;
  // Reaching the bound refuses further includes but does not fail the load.
  EXPECT_TRUE(Manifests::ReadDirectFile("C:\\fan\\0_0.txt", m));
  EXPECT_TRUE(HasMessage("Manifest load includes more than 256 manifests"));
  // Every level was reached before the bound (depth first), and the next load
  // has its own budget.
  auto listed = [&](const char* name) {
    for (const auto& [key, file] : m.files) {
      if (String::EqualNoCase(file.id.c_str(), name)) return true;
    }
    return false;
  };
  // Following the first include of each file leads straight down to 9_0, so the deepest level is
  // listed early.
  EXPECT_TRUE(listed("f9_0.bin"));
  ClearErrors();
  ManifestInfo again;
  // 9_0.txt is on the last level and includes nothing, so this load needs a single include and
  // must not feel the count of the load before.
  TestSupport::WriteHostFile(root_.Host("small.txt"), "manifest=C:\\fan\\9_0.txt\nfile=s.bin\nsize=1\n");
  EXPECT_TRUE(Manifests::ReadDirectFile("C:\\small.txt", again));
  EXPECT_FALSE(HasMessage("Manifest load includes more than"));
  // s.bin from the file itself and f9_0.bin from the include.
  EXPECT_EQ(again.files.size(), 2u);
}

// The same big file included again and again stops at the load's byte bound.
TEST_F(ManifestIncludes, BytesAreBoundedPerLoad) {
  std::string big;
  const std::string padding(4000, 'x');
  // The long name lines all overwrite the same field, so the text is large while the manifest
  // keeps only one small item.
  big += "file=big.bin\nsize=1\n";
  while (big.size() < (4u << 20)) big += "name=" + padding + "\n";
  TestSupport::WriteHostFile(root_.Host("big.txt"), big);
  std::string main;
  // Each copy is a little over 4 MiB, so sixteen of them pass the bound of 67108864 bytes, which
  // is 64 MiB. Twenty includes stay far below the limit of 256, so the byte bound is the one that
  // acts.
  for (int i = 0; i < 20; ++i) main += "manifest=C:\\big.txt\n";  // 80 MiB in all
  TestSupport::WriteHostFile(root_.Host("main.txt"), main + "file=main.bin\nsize=1\n");
  ManifestInfo m;
  EXPECT_TRUE(Manifests::ReadDirectFile("C:\\main.txt", m));
  EXPECT_TRUE(HasMessage("Manifest load reads more than 67108864 bytes at C:\\big.txt"));
  // Repeated reads of big.bin replace the same entry, and main.bin is still read after the refused
  // includes.
  EXPECT_EQ(m.files.size(), 2u);
}

// --- Over HTTP -------------------------------------------------------------------------

TEST_F(ManifestDownload, LoadsAndIncludesOverHttp) {
  // The same nesting as with files, but each include is a full address: main.txt leads to v1.txt,
  // which leads to tr.txt and src.txt.
  HttpServer server;
  server.SetFile("/main.txt", "server=s\nlocation=" + server.Url("/") + "\nmanifest=" + server.Url("/v1.txt") +
                                  "\nfile=a.bin\nsize=5\n");
  server.SetFile("/v1.txt", "version=1\ntransportmanifest=" + server.Url("/tr.txt") +
                                "\nsourcemanifest=" + server.Url("/src.txt") + "\nb.bin;6;v;0\n");
  server.SetFile("/tr.txt", "b.bin;100;200;0\n");
  // The '=' inside the address must not turn this into a "key=value" line; the path "x/y=1/" has
  // to arrive whole.
  server.SetFile("/src.txt", "b.bin;http://cdn.example/x/y=1/\n");
  ManifestInfo m;
  ASSERT_TRUE(LoadManifest(m, server.Url("/main.txt").c_str())) << Messages().back();
  EXPECT_EQ(File(m, "a.bin")->size, 5);
  EXPECT_EQ(File(m, "b.bin")->transport->md5Size, 100);
  EXPECT_EQ(File(m, "b.bin")->path, "x/y=1/");
}

TEST_F(ManifestDownload, TimeOutsDoubleAndAreCapped) {
  HttpServer server;
  server.SetFile("/slow.txt", "file=a.bin\nsize=1\n");
  // The delay is longer than the largest time-out used below, 400 ms, so an attempt cannot succeed
  // by waiting.
  server.AddFault("/slow.txt", HttpFault::DelayBeforeHeaders(1500));
  std::vector<uint32_t> timeouts;
  ManifestLoadSettings settings;
  settings.initialTimeoutMs = 25;
  // Captures the local vector by reference, so the settings must be replaced before the vector is
  // gone; TearDown does that.
  settings.onAttempt = [&](int, uint32_t ms) { timeouts.push_back(ms); };
  SetManifestLoadSettings(settings);
  std::string url = server.Url("/slow.txt");
  ManifestInfo m;
  EXPECT_FALSE(FileManifest::ReadIndirectFile(m, url.c_str()));
  // Five attempts, each waiting twice as long as the one before, starting at the 25 ms set above.
  EXPECT_EQ(timeouts, (std::vector<uint32_t>{25, 50, 100, 200, 400}));
  EXPECT_EQ(Messages().back(), "FileManifest::ReadIndirectFile - DownloadURL failed - " + url);
  EXPECT_EQ(ManifestTest::Codes(kErrorCategoryStreaming).back(), 2);

  settings.maxTimeoutMs = 60;
  SetManifestLoadSettings(settings);
  timeouts.clear();
  EXPECT_FALSE(ManifestInfo::ReadIndirectFile(m, url.c_str()));
  // The doubling would give 100 for the third attempt; the cap holds it and the later ones at 60.
  EXPECT_EQ(timeouts, (std::vector<uint32_t>{25, 50, 60, 60, 60}));
  server.ReleaseStalls();
}

TEST_F(ManifestDownload, FailureMessagesAndCodes) {
  HttpServer server;
  server.SetFile("/flaky.txt", "version=1\nt;1000;4000;0\n");
  // The last argument is the number of the request that fails: the first gets status 500, the
  // second no answer, and the third is served normally.
  server.AddFault("/flaky.txt", HttpFault::Status(500), 1);
  server.AddFault("/flaky.txt", HttpFault::CloseWithoutAnswer(), 2);
  ManifestInfo m;
  // Two failed attempts, then the text.
  EXPECT_TRUE(Transport::ReadIndirectFile(m, server.Url("/flaky.txt").c_str()));
  EXPECT_EQ(m.transports.at("t").md5Size, 1000);
  EXPECT_EQ(server.LogFor("/flaky.txt").size(), 3u);
  // Failed attempts leave no records when a later one succeeds.
  EXPECT_TRUE(Messages().empty());

  std::string missing = server.Url("/missing.txt");
  EXPECT_FALSE(SourceManifest::ReadIndirectFile(m, missing.c_str()));
  // Without special settings a download is tried five times, even when the server answers that the
  // file is missing.
  EXPECT_EQ(server.LogFor("/missing.txt").size(), 5u);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"SourceManifest::ReadIndirectFile - DownloadURL failed - " + missing,
                                                  "Failed to load source manifest."}));
  // Both records carry the same code, so a caller can read it from either.
  EXPECT_EQ(ManifestTest::Codes(kErrorCategoryStreaming), (std::vector<int32_t>{3, 3}));
  ClearErrors();
  EXPECT_FALSE(Transport::Initialize(m, missing.c_str()));
  EXPECT_EQ(Messages().back(), "Failed to load transport manifest.");
  // An empty or null address means that no such manifest is wanted, which is a success and not a
  // failed download.
  EXPECT_TRUE(Transport::Initialize(m, ""));
  EXPECT_TRUE(SourceManifest::Initialize(m, nullptr));

  // A request that never starts.
  ClearErrors();
  // No request is made for an address without a host, so there is no download error to pass on:
  // the message has its own wording and the code is 0.
  EXPECT_FALSE(FileManifest::ReadIndirectFile(m, "http://"));
  EXPECT_EQ(Messages().back(), "FileManifest::ReadIndirectFile - DownloadURL failed with no error");
  EXPECT_EQ(ManifestTest::Codes(kErrorCategoryStreaming).back(), 0);
}

TEST_F(ManifestDownload, OversizedAnswerIsRefused) {
  HttpServer server;
  // 1 << 20 is 1048576 bytes, far above the 4096 allowed below.
  server.SetPatternFile("/huge.txt", 1 << 20);
  ManifestLoadSettings settings;
  // A single attempt is enough, as the answer would be just as large the next time.
  settings.attempts = 1;
  settings.maxBytes = 4096;
  SetManifestLoadSettings(settings);
  ManifestInfo m;
  EXPECT_FALSE(ManifestInfo::ReadIndirectFile(m, server.Url("/huge.txt").c_str()));
  // The streaming record takes over the download's own error value, so a refusal for size can be
  // told from a time-out.
  EXPECT_EQ(ManifestTest::Codes(kErrorCategoryStreaming).back(), static_cast<int32_t>(URL::Refused));
}

TEST_F(ManifestFixture, ProcessWideObject) {
  // Drops whatever earlier tests in this process left in the shared manifest.
  DeleteManifest();
  ManifestInfo& m = GetManifest();
  EXPECT_EQ(&m, &GetManifest());
  StreamingManifest::SetParameter("bgpreloadsleep", "100");
  // 11 is the length of the text, which has no line break; the final "0" still counts because it
  // is the fourth field.
  EXPECT_TRUE(FileManifest::ReadDirectFileFromBuffer("a.bin;3;v;0", 11));
  std::string value;
  StreamingManifest::GetParameter("bgpreloadsleep", value);
  EXPECT_EQ(value, "100");
  EXPECT_NE(StreamingManifest::FindFile(StreamingPath::MakeKey("A.BIN")), nullptr);
  // From here on m refers to a deleted object and must not be used; the next line asks for the
  // manifest again and gets an empty one.
  DeleteManifest();
  EXPECT_TRUE(GetManifest().files.empty());
  DeleteManifest();
}

}  // namespace
