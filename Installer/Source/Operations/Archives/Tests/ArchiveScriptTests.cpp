// Archive operations run through the engine's parser and phase loops on real
// archives in a temporary data root: the channel stacks stay balanced
// whatever fails, sequence numbers, error texts and signatures.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Archives/ArchiveOperations.h"
#include "Engine/TQXArchive.h"
#include "Tessel/GrFile.h"
#include "TestSupport/Signing/SignedArchives.h"
#include "TestSupport/Tqx/TqxBuilder.h"
#include "Tests/ScriptHarness.h"

namespace {

namespace SignedArchives = TestSupport::Signing;

using ScriptTest::Phase;
using ScriptTest::RunOptions;
using ScriptTest::RunResult;
using TestSupport::Tqx::BuildArchive;

// What one channel looked like to a repack that read from it.
struct ChannelSeen {
  // The three vectors run in parallel, oldest entry first: index i in each describes the same
  // channel entry.
  std::vector<std::string> entries;  // file names of the archives, "null" for a failed open
  std::vector<uint32_t> sequences;
  // -1 for a null entry, which has no archive to ask.
  std::vector<int32_t> priorities;
  std::string which;  // "which.txt" of the newest archive that holds one
};

// Stands in for `repack`: reads "which.txt" from its channel as a repack
// reads its input, newest archive first.
class ArchiveProbe : public FileOperation {
 public:
  // Static, because the engine creates the probes and the tests read the records after the run.
  // Keyed by the id attribute, then by phase. Nothing clears it between two runs of one test, so a
  // test that loops over runs has to do so where an old record could hide a probe that did not
  // run.
  static inline std::map<std::string, std::map<Phase, ChannelSeen>> seen;

  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes) {
    auto* op = new ArchiveProbe;
    // Expat passes names and values alternately and ends the array with a null pointer, hence the
    // step of two. Other attribute names are ignored here, unlike in the real operations.
    for (size_t i = 0; attributes && attributes[i]; i += 2) {
      const std::string_view name = attributes[i];
      if (name == "id") op->id_ = attributes[i + 1];
      // Throws on text that is not a number, so scripts must give digits. Without the attribute
      // the probe reads channel 0.
      if (name == "channel") op->channel_ = static_cast<uint32_t>(std::stoul(attributes[i + 1]));
    }
    out = op;
    return InstallerStatus::Success();
  }
  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  InstallerStatus Preload() override { return Look(Phase::kPreload); }
  InstallerStatus Execute() override { return Look(Phase::kExecute); }

 private:
  InstallerStatus Look(Phase phase) {
    ChannelSeen& s = seen[id_][phase];
    // Starts from an empty record, so a second run of the same id and phase replaces the first one
    // and does not add to it.
    s = {};
    const auto& list = InstallerState::Instance().GetArchiveSearchList(channel_);
    for (const ArchiveEntry* entry : list) {
      std::string name = entry->archive ? GetArchiveDisplayName(entry->archive) : "null";
      // Cuts the folder off: "C:\Installer\outer.tqx" becomes "outer.tqx". For "null" nothing is
      // found, and npos + 1 wraps to 0, which keeps the whole word.
      s.entries.push_back(name.substr(name.find_last_of('\\') + 1));
      s.sequences.push_back(entry->sequence);
      int32_t priority = -1;
      if (entry->archive) GrFileGetArchivePriority(entry->archive, &priority);
      s.priorities.push_back(priority);
    }
    // Goes from the newest entry back and stops at the first archive that yields text. Null
    // entries and archives without the file are passed over, so after a failed open the text comes
    // from an older archive on the same channel.
    for (auto it = list.rbegin(); it != list.rend() && s.which.empty(); ++it) {
      if (!(*it)->archive) continue;
      std::vector<uint8_t> bytes;
      if (!ReadArchivedFile("which.txt", (*it)->archive, bytes).IsError()) s.which.assign(bytes.begin(), bytes.end());
    }
    return InstallerStatus::Success();
  }
  std::string id_;
  uint32_t channel_ = 0;
};

// Base of the script tests: three files in the installer folder, and probes in place of the real
// repack operation.
class ArchiveScript : public ScriptTest::ScriptFixture {
 protected:
  void SetUp() override {
    ScriptFixture::SetUp();
    ArchiveProbe::seen.clear();
    // From here on the repack elements in the scripts create probes.
    OperationFactories::Instance().Register("Repack", &ArchiveProbe::Create);
    Put("outer.tqx", BuildArchive({{"which.txt", "outer"}}));
    // Two files of the same name at different depths: a plain open reads "inner", a view of Sub
    // reads "view", so the text tells which of the two was pushed.
    Put("inner.tqx", BuildArchive({{"which.txt", "inner"}, {"Sub\\which.txt", "view"}}));
    // Present but not an archive, to tell a file that cannot be opened from one that is missing.
    Put("garbage.tqx", std::string(5000, 'x'));
  }
  void TearDown() override {
    OpenArchive::SetLibraryCalls({});
    CloseArchive::SetQueuedRequestCounter(nullptr);
    ScriptFixture::TearDown();
  }
  void Put(const std::string& name, const std::string& bytes) {
    WriteFile(std::string(kInstallerFolder) + name, bytes);
  }
  static ChannelSeen& Seen(const std::string& id, Phase phase = Phase::kExecute) {
    // Indexing creates a missing record, so a probe that never ran looks like one that saw an
    // empty channel. Expectations of an empty channel therefore prove nothing about whether the
    // probe ran.
    return ArchiveProbe::seen[id][phase];
  }
  static bool Unbalanced(const RunResult& run) {
    // Both places are searched because an error inside a nonfatal block ends up in the log and not
    // among the recorded statuses.
    for (const InstallerStatus& s : run.recorded)
      if (s.GetMessage().find("unbalanced") != std::string::npos) return true;
    for (const std::string& line : run.log)
      if (line.find("unbalanced") != std::string::npos) return true;
    return false;
  }
};

// --- Stack balance ---------------------------------------------------------------------

// Library stand-ins: the real call, then the failure a test asks for.
uint32_t gFailCode = 0;
// Fails for names that contain "inner" and passes the rest on to the library, so the outer archive
// of the same script still opens. The failure code is whatever the running case put in gFailCode.
bool BuildFails(System_Tessel::IOUnitHandle* unit, const char* name, int32_t priority, uint32_t flags,
                uint32_t* archive) {
  if (std::string_view(name).find("inner") == std::string_view::npos)
    return GrFileOpenArchiveFromFile(unit, name, priority, flags, archive);
  *archive = 0;
  GrFileSetLastError(gFailCode);
  return false;
}
// Fails for every view, which is enough since only the inner archive asks for one. The archive
// beneath it has been opened for real by then, so this also shows whether that one gets closed.
bool ViewFails(uint32_t, const char*, int32_t, uint32_t* view) {
  *view = 0;
  GrFileSetLastError(5);
  return false;
}

// One way for the inner archive to open or fail. The expectations hold for both channels it is
// tried on.
struct BalanceCase {
  const char* name;
  const char* attributes;  // of the inner archive
  const char* message;     // what the inner open reports ("" for nothing)
  // Left empty when the inner open adds nothing to read; what the repack then sees depends on the
  // channel, which the test works out.
  const char* innerSees;   // "which.txt" as a repack inside reads it from the inner channel
  // Null members mean the library's own calls, so a case replaces just the call it wants to fail.
  OpenArchive::LibraryCalls calls{};
  // Read by BuildFails alone; ViewFails sets its own code 5.
  uint32_t failCode = 0;
};

void PrintTo(const BalanceCase& c, std::ostream* os) { *os << c.name; }

class StackBalance : public ArchiveScript, public ::testing::WithParamInterface<BalanceCase> {};

// Nests an inner archive in outer.tqx and looks at the channels before, inside and after it.
// Should a failed open push no entry, the inner close would pop outer.tqx, and the probe named
// after would find channel 0 empty.
TEST_P(StackBalance, EachCloseClosesItsOwnArchive) {
  const BalanceCase& c = GetParam();
  OpenArchive::SetLibraryCalls(c.calls);
  gFailCode = c.failCode;
  // Channel 1 gives the inner archive a stack of its own. Channel 0 puts it on top of outer.tqx,
  // where a pop too many or too few would show.
  for (const char* channel : {"1", "0"}) {
    ArchiveProbe::seen.clear();
    const std::string script = std::string(
                                   "<install><archive origin=\"installer\" path=\"outer.tqx\" channel=\"0\">"
                                   "<repack id=\"before\" channel=\"0\"/><nonfatal>"
                                   "<archive origin=\"installer\" channel=\"") +
                               channel + "\" " + c.attributes + "><repack id=\"inside\" channel=\"" + channel +
                               "\"/></archive></nonfatal><repack id=\"after\" channel=\"0\"/>"
                               "<repack id=\"other\" channel=\"1\"/></archive></install>";
    // Errors inside nonfatal are messages in Execute; Preload only runs with
    // streaming, where they would end the phase.
    const RunResult run = Run(script, RunOptions::WithoutPreload());
    SCOPED_TRACE(std::string("inner channel ") + channel);
    ASSERT_TRUE(run.Succeeded()) << run;
    EXPECT_FALSE(Unbalanced(run)) << run;
    // Nonfatal turns the inner error into a log line, so the run succeeds with no recorded status
    // even in the failing cases; the message is looked for in the log below.
    EXPECT_TRUE(run.recorded.empty()) << run;
    if (*c.message) {
      EXPECT_TRUE(run.Logged(c.message)) << run;
    }
    EXPECT_EQ(Seen("before").entries, std::vector<std::string>{"outer.tqx"});
    // A failed open leaves the channel's older archives to read from.
    const bool sameChannel = std::string(channel) == "0";
    // For example, OptionalMissing expects no text on channel 1, where its null entry is alone,
    // but "outer" on channel 0, where outer.tqx lies beneath it. Opens expects "inner" on both.
    EXPECT_EQ(Seen("inside").which, *c.innerSees ? c.innerSees : sameChannel ? "outer" : "");
    // The count is the same for a good and a failed open, because a null entry counts too:
    // outer.tqx plus the inner entry on channel 0, the inner entry alone on channel 1.
    EXPECT_EQ(Seen("inside").entries.size(), sameChannel ? 2u : 1u);
    // The inner close popped the inner entry, so outer.tqx is still open.
    EXPECT_EQ(Seen("after").entries, std::vector<std::string>{"outer.tqx"});
    EXPECT_EQ(Seen("after").which, "outer");
    // Channel 1 has to be empty again in both rounds: in the first the inner close emptied it, in
    // the second it was never used.
    EXPECT_TRUE(Seen("other").entries.empty());
    // Nothing is left open: a failed view closes its archive.
    EXPECT_EQ(FindOpenArchiveByName("C:\\Installer\\inner.tqx"), 0u);
    EXPECT_EQ(FindOpenArchiveByName("C:\\Installer\\outer.tqx"), 0u);
  }
}

// The optional cases expect no message even for a file that exists but is no archive. In
// ErrorCodeKeepsItsLowWord the code 0x30007 is reported as 7, its low 16 bits. Code 131 is worded
// as a media error and names the disk, where 0 and 7 give the plain text. A path that climbs out
// of its folder is refused with ConflictManager's message, and still leaves an entry for the close
// to pop.
const BalanceCase kBalanceCases[] = {
    {"Opens", "path=\"inner.tqx\"", "", "inner"},
    {"OpensAView", "path=\"inner.tqx\" view=\"Sub\"", "", "view"},
    {"OptionalMissing", "path=\"missing.tqx\" optional=\"1\"", "", ""},
    {"MissingInsideNonfatal", "path=\"missing.tqx\"",
     "File C:\\Installer\\missing.tqx not found. (support) (OpenArchive::Execute)", ""},
    {"NotAnArchive", "path=\"garbage.tqx\"",
     "Error 108 opening C:\\Installer\\garbage.tqx. (support) (OpenArchive::Execute)", ""},
    {"OptionalNotAnArchive", "path=\"garbage.tqx\" optional=\"1\"", "", ""},
    {"BuildFailsWithLastErrorZero",
     "path=\"inner.tqx\"",
     "Error 0 opening C:\\Installer\\inner.tqx. (support) (OpenArchive::Execute)",
     "",
     {&BuildFails, nullptr},
     0},
    {"MediaError",
     "path=\"inner.tqx\"",
     "Media error 131 reading C:\\Installer\\inner.tqx on disk C:\\. (support) (OpenArchive::Execute)",
     "",
     {&BuildFails, nullptr},
     131},
    {"ErrorCodeKeepsItsLowWord",
     "path=\"inner.tqx\"",
     "Error 7 opening C:\\Installer\\inner.tqx. (support) (OpenArchive::Execute)",
     "",
     {&BuildFails, nullptr},
     0x30007},
    {"FailedView",
     "path=\"inner.tqx\" view=\"Sub\"",
     "Error 5 opening C:\\Installer\\inner.tqx. (support) (OpenArchive::Execute/GrFileOpenArchiveView)",
     "",
     {nullptr, &ViewFails}},
    {"PathLeavesItsFolder", "path=\"..\\Games\\inner.tqx\"",
     "Path \"..\\Games\\inner.tqx\" is outside its folder \"C:\\Installer\\\". (ConflictManager::Confine)", ""},
};

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Opens, StackBalance, ::testing::ValuesIn(kBalanceCases),
                         [](const ::testing::TestParamInfo<BalanceCase>& info) { return info.param.name; });

// The channels share one counter: the inner archive is the first on channel 0 and still gets 6002.
// The inner one also selects its channel with input in place of channel.
TEST_F(ArchiveScript, ArchivesAreNumberedFrom6001InEveryPhaseAndPoppedNewestFirst) {
  const RunResult run =
      Run("<install><archive origin=\"installer\" path=\"outer.tqx\" channel=\"1\">"
          "<archive origin=\"installer\" path=\"inner.tqx\" input=\"0\">"
          "<repack id=\"zero\" channel=\"0\"/><repack id=\"one\" channel=\"1\"/></archive>"
          "<repack id=\"after\" channel=\"1\"/><repack id=\"afterZero\" channel=\"0\"/></archive></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  // Expecting the same numbers in both phases means that the count starts again at 6001 for
  // Execute and does not go on to 6003.
  for (Phase phase : {Phase::kPreload, Phase::kExecute}) {
    EXPECT_EQ(Seen("one", phase).sequences, std::vector<uint32_t>{6001}) << OperationList::PhaseName(phase);
    // The library priority equals the sequence number, so an archive opened later also has the
    // higher priority in the library.
    EXPECT_EQ(Seen("one", phase).priorities, std::vector<int32_t>{6001});
    EXPECT_EQ(Seen("zero", phase).sequences, std::vector<uint32_t>{6002});
    EXPECT_EQ(Seen("zero", phase).priorities, std::vector<int32_t>{6002});
    EXPECT_EQ(Seen("zero", phase).which, "inner");
    // The archive opened second (channel 0) was closed first.
    EXPECT_EQ(Seen("after", phase).entries, std::vector<std::string>{"outer.tqx"});
    EXPECT_TRUE(Seen("afterZero", phase).entries.empty());
  }
}

// Preload treats any target archive as optional, while Execute goes by the attribute alone. The
// same missing file therefore gives a null entry in Preload both times, but in Execute it is an
// error unless optional is set.
TEST_F(ArchiveScript, ATargetArchiveMayBeMissingInPreloadOnly) {
  for (bool optional : {false, true}) {
    ArchiveProbe::seen.clear();
    const RunResult run = Run(std::string("<install><target location=\"user\"><archive origin=\"target\" "
                                          "path=\"Data\\new.tqx\"") +
                              (optional ? " optional=\"1\"" : "") + "><repack id=\"p\"/></archive></target></install>");
    // Checked for both rounds: the repack in Preload finds an entry, although a null one, and the
    // phase goes on.
    EXPECT_EQ(Seen("p", Phase::kPreload).entries, std::vector<std::string>{"null"});
    if (optional) {
      EXPECT_TRUE(run.Succeeded()) << run;
      EXPECT_EQ(Seen("p").entries, std::vector<std::string>{"null"});
    } else {
      // The failed phase is execute, which also shows that Preload let the missing file pass.
      EXPECT_EQ(run.failedPhase, "execute") << run;
      EXPECT_TRUE(run.Recorded(InstallerStatus::kError,
                               "File C:\\Games\\Velmora\\Data\\new.tqx not found. (support) (OpenArchive::Execute)"))
          << run;
    }
  }
}

// With this origin the path stands by itself and is not joined to a folder. A relative one passes
// loading and Validate and is refused when Preload opens it.
TEST_F(ArchiveScript, RootOriginTakesAnAbsolutePath) {
  const RunResult run =
      Run("<install><archive origin=\"root\" path=\"C:\\Installer\\outer.tqx\"><repack id=\"r\"/></archive></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_EQ(Seen("r").which, "outer");
  const RunResult relative =
      Run("<install><archive origin=\"root\" path=\"outer.tqx\"><repack id=\"r\"/></archive></install>");
  EXPECT_EQ(relative.failedPhase, "preload") << relative;
}

TEST_F(ArchiveScript, AttributeAndValidateErrors) {
  // Each case sets one of the two messages and leaves the other null. A loadError comes up while
  // the script is parsed, a validateError only once the operations are checked, and the null one
  // selects the branch below.
  const struct {
    const char* element;
    const char* loadError;
    const char* validateError;
  } cases[] = {
      {"<archive origin=\"installer\">", nullptr, "Path left unspecified. (support) (OpenArchive::Validate)"},
      {"<archive path=\"a.tqx\" channel=\"8\">", nullptr, "Invalid channel 8. (support) (OpenArchive::Validate)"},
      {"<archive path=\"a.tqx\" channel=\"-1\">", nullptr, "Invalid channel -1. (support) (OpenArchive::Validate)"},
      {"<archive path=\"a.tqx\" origin=\"disk\">", "Unrecognized origin \"disk\". (support) (OpenArchive::SetOrigin)",
       nullptr},
      {"<archive path=\"a.tqx\" size=\"1\">", "Unrecognized attribute \"size\". (AttributeParser::Parse)", nullptr},
  };
  // Channels run from 0 to 7, so 8 is the first one refused. The value -1 is kept in an unsigned
  // field, where it is far above 7, yet the message has to show it as -1.
  for (const auto& c : cases) {
    const RunResult run = Run(std::string("<install>") + c.element + "</archive></install>");
    if (c.loadError) {
      EXPECT_EQ(run.load.GetMessage(), c.loadError) << c.element;
      EXPECT_EQ(run.load.GetSeverity(), InstallerStatus::kError);
    } else {
      EXPECT_EQ(run.failedPhase, "validate") << c.element;
      EXPECT_TRUE(run.Recorded(InstallerStatus::kError, c.validateError)) << run;
    }
  }
  // `input` is `channel`, and every origin keyword reads its folder.
  FileOperation* op = nullptr;
  // Built by hand in the form Expat uses, names and values in turn with a null at the end, so that
  // the operation can be inspected without a run.
  const XML_Char* attributes[] = {"input", "3", "origin", "bundle", "path", "x", nullptr};
  ASSERT_FALSE(OpenArchive::Create(op, attributes).IsError());
  EXPECT_EQ(static_cast<OpenArchive*>(op)->GetChannel(), 3u);
  EXPECT_EQ(static_cast<OpenArchive*>(op)->GetOrigin(), OpenArchive::kBundle);
  // Created outside the engine's operation list, so the test has to free it.
  delete op;
  // The words disc and source both give 0; the other four have a number each.
  const std::pair<const char*, uint32_t> origins[] = {{"disc", 0},      {"source", 0}, {"target", 1},
                                                      {"installer", 2}, {"bundle", 3}, {"root", 4}};
  for (const auto& [keyword, number] : origins) {
    OpenArchive archive;
    EXPECT_FALSE(archive.SetOrigin(keyword).IsError());
    EXPECT_EQ(archive.GetOrigin(), number) << keyword;
  }
}

// --- CloseArchive keeps the file for queued streaming requests -------------------------

size_t OpenDescriptorsOf(const std::string& hostPath) {
  // Counts this process's descriptors whose link in /proc/self/fd names the file, which works on
  // Linux only. A link that cannot be read yields an empty path and is not counted.
  size_t n = 0;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code e;
    if (std::filesystem::read_symlink(fd.path(), e) == hostPath) ++n;
  }
  return n;
}

// Runs Preload once with idle queues and once with three waiting requests, and compares what is
// still open afterwards. The file may stay open only in the second round, and only until the
// operation is destroyed.
TEST_F(ArchiveScript, CloseArchiveHoldsTheFileWhileStreamingRequestsWait) {
  const std::string host = Host("C:\\Installer\\outer.tqx");
  for (size_t queued : {0u, 3u}) {
    // Only queue 6 reports requests, so the file is held only if CloseArchive asks about that
    // queue.
    CloseArchive::SetQueuedRequestCounter([queued](int queue) { return queue == 6 ? queued : 0; });
    // No real count is expected to be 99, so the value shows up in the comparison below if the
    // callback never ran.
    size_t openAfterPreload = 99;
    bool held = false;
    // Stops after Preload so that the operations still exist for the checks that follow; the
    // callback looks at them as soon as that phase ends.
    const RunResult run =
        Run("<install><archive origin=\"installer\" path=\"outer.tqx\"><repack id=\"r\"/></archive></install>",
            RunOptions::StopAfter(Phase::kPreload).Between([&](Phase phase) {
              if (phase != Phase::kPreload) return;
              openAfterPreload = OpenDescriptorsOf(host);
              const OperationList& list = InstallerEngine::Instance().GetOperationList();
              // The script has a single archive element and so one CloseArchive, whose answer ends
              // up in held.
              for (size_t i = 0; i < list.Size(); ++i)
                if (auto* close = dynamic_cast<CloseArchive*>(list.At(i))) held = close->HoldsArchiveFile();
            }));
    ASSERT_TRUE(run.Succeeded()) << run;
    // The archive itself was closed by its CloseArchive.
    EXPECT_EQ(FindOpenArchiveByName("C:\\Installer\\outer.tqx"), 0u);
    EXPECT_EQ(held, queued > 0);
    // The archive is closed in both rounds, so the one descriptor left with three requests waiting
    // is the file that CloseArchive kept.
    EXPECT_EQ(openAfterPreload, queued > 0 ? 1u : 0u);
    // Destroys the operations. The destructor of CloseArchive has to give up the kept file, or the
    // next round would start with a descriptor too many.
    InstallerEngine::Instance().GetOperationList().Clear();
    EXPECT_EQ(OpenDescriptorsOf(host), 0u) << "released with the operation";
  }
}

// Calls the phases directly, since a script always pairs the close with an open. The same empty
// stack is accepted in Preload and is an error in Execute.
TEST_F(ArchiveScript, CloseArchiveOnAnEmptyStack) {
  CloseArchive close;
  EXPECT_FALSE(close.Preload().IsError()) << "nothing to pop in Preload";
  const InstallerStatus status = close.Execute();
  EXPECT_EQ(status.GetSeverity(), InstallerStatus::kError);
  EXPECT_EQ(status.GetMessage(), "Archive stack is unbalanced. (InstallerState::PopArchive)");
}

// --- Signatures --------------------------------------------------------------------------

class SignatureScript : public ArchiveScript {
 protected:
  // Always writes a signature attribute. A script without one is spelled out in the test that
  // needs it.
  static std::string Script(const std::string& signature) {
    return "<install><archive origin=\"installer\" path=\"s.tqx\" signature=\"" + signature +
           "\"><repack id=\"r\"/></archive></install>";
  }
  // Flips one byte of the stored "which.txt" in the host file.
  void Tamper() {
    // Goes through the host file system, past the installer's own file layer.
    const std::string host = Host("C:\\Installer\\s.tqx");
    std::string bytes = TestSupport::ReadHostFile(host);
    const size_t at = bytes.find("signed content");
    // Finding the text also confirms that the builder stored it uncompressed. A failed assertion
    // leaves only this helper, and the calling test goes on.
    ASSERT_NE(at, std::string::npos);
    // Flips the case of the first letter: s is 0x73 and becomes 0x53, which is S. The length stays
    // the same, so the archive can still be opened and read.
    bytes[at] ^= 0x20;
    TestSupport::WriteHostFile(host, bytes);
  }
  static constexpr const char* kCorrupt = "File C:\\Installer\\s.tqx is corrupt. Try downloading again.";
  // A member, so that the key setting lasts for the whole test, including runs whose attribute
  // gives no key.
  SignedArchives::ScopedKeySetting keys_;
};

TEST_F(SignatureScript, AValidWeakSignatureIsNotCheckedAgainInExecute) {
  Put("s.tqx", SignedArchives::BuildWeakSigned({{"which.txt", "signed content"}}));
  // The change falls between the two phases of one run. The operation checked the file in Preload
  // and has nothing pending any more, so Execute opens it without another check.
  const RunResult run = Run(Script(""), RunOptions().Between([&](Phase phase) {
    if (phase == Phase::kPreload) Tamper();
  }));
  ASSERT_TRUE(run.Succeeded()) << run;
  // The capital S proves that Execute read the altered file and not data kept from Preload.
  EXPECT_EQ(Seen("r").which, "Signed content") << "read after the change, unchecked";

  // The same change before the install is found in Preload.
  Put("s.tqx", SignedArchives::BuildWeakSigned({{"which.txt", "signed content"}}));
  Tamper();
  const RunResult tampered = Run(Script(""));
  EXPECT_EQ(tampered.failedPhase, "preload") << tampered;
  EXPECT_TRUE(tampered.Recorded(InstallerStatus::kError, kCorrupt)) << tampered;
}

// The archive is signed with a key other than the one in the setting, so the run can only succeed
// if the key and text of the attribute are used. The attribute holds a symbol, so it also has to
// be expanded before it is split into fields.
TEST_F(SignatureScript, StrongSignatureWithTheKeyOfTheAttribute) {
  const std::string archive = BuildArchive({{"which.txt", "signed content"}});
  Put("s.tqx", SignedArchives::AppendStrong(archive, SignedArchives::OtherStrongKey(), "Velmora 1.0"));
  // The generated scripts name the key through a symbol.
  Symbols::Instance().SetLoaded("PublicKey",
                                SignedArchives::SignatureValue(SignedArchives::OtherStrongKey(), "Velmora 1.0"));
  const RunResult run = Run(Script("{PublicKey}"));
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_EQ(Seen("r").which, "signed content");

  // The key setting is used when the attribute gives none.
  Put("s.tqx", SignedArchives::AppendStrong(archive, SignedArchives::StrongKey(), ""));
  EXPECT_TRUE(Run(Script("")).Succeeded());
}

// Runs each bad archive twice, first with the option off and then on. Off, Preload fails with the
// corrupt message; on, the same message is a warning and the install goes through.
TEST_F(SignatureScript, ABadSignatureIsAnErrorOrWithWeakSignatureCheckAWarning) {
  const std::string archive = BuildArchive({{"which.txt", "signed content"}});
  // The name is more than a label: the last case is recognised by it below. The second and third
  // cases differ from a good signature in one part each, the text 1.1 for 1.0 and the key.
  const struct {
    const char* name;
    std::string bytes;
    std::string signature;
  } cases[] = {
      {"unsigned", archive, ""},
      {"other text", SignedArchives::AppendStrong(archive, SignedArchives::OtherStrongKey(), "Velmora 1.0"),
       SignedArchives::SignatureValue(SignedArchives::OtherStrongKey(), "Velmora 1.1")},
      {"other key", SignedArchives::AppendStrong(archive, SignedArchives::OtherStrongKey(), "Velmora 1.0"),
       SignedArchives::SignatureValue(SignedArchives::StrongKey(), "Velmora 1.0")},
      {"signed by another weak key", SignedArchives::BuildWeakSigned({{"which.txt", "x"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "signed by another weak key") {
      // The setting's weak key is no longer the signer's.
      GrFileSetSignatureKeys(nullptr, 0, nullptr, 0, nullptr, 0);
    }
    Put("s.tqx", c.bytes);
    // Set in each round, because the command line is a singleton and the round before left the
    // option on.
    CommandLine::Instance().OnOption(CommandLine::kWeakSignatureCheck, "weaksignaturecheck", "");
    const RunResult strict = Run(Script(c.signature));
    EXPECT_EQ(strict.failedPhase, "preload") << strict;
    EXPECT_TRUE(strict.Recorded(InstallerStatus::kError, kCorrupt)) << strict;

    CommandLine::Instance().OnOption(CommandLine::kWeakSignatureCheck, "weaksignaturecheck", "1");
    const RunResult lenient = Run(Script(c.signature));
    EXPECT_TRUE(lenient.Succeeded()) << lenient;
    // Reported in Preload and again in Execute: the check has not passed.
    EXPECT_EQ(std::count_if(lenient.recorded.begin(), lenient.recorded.end(),
                            [](const InstallerStatus& s) {
                              return s.GetSeverity() == InstallerStatus::kWarning && s.GetMessage() == kCorrupt;
                            }),
              2);
    // A warning does not stop the open, so the repack still finds a real archive and not a null
    // entry.
    EXPECT_FALSE(Seen("r").which.empty()) << "the archive is still pushed";
  }
}

// The archive is unsigned, which fails when the attribute is present. Without the attribute
// nothing is ever pending and it opens normally.
TEST_F(SignatureScript, NoSignatureAttributeChecksNothing) {
  Put("s.tqx", BuildArchive({{"which.txt", "plain"}}));
  const RunResult run =
      Run("<install><archive origin=\"installer\" path=\"s.tqx\"><repack id=\"r\"/></archive></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_EQ(Seen("r").which, "plain");
}

// In "abc/1/x" the pair ab gives 0xab and the lone c is dropped, and the lone 1 leaves the
// exponent without bytes. In "1zz1/ff/a/b" the pair 1z reads as 1 and z1 as 0, and all that
// follows the second slash is text, slash included. A value with too few fields or an empty
// exponent field, such as "0a1b//text", leaves all three parts empty.
TEST(SignatureAttribute, FieldsAndHexadecimalKeyParts) {
  const struct {
    const char* value;
    std::vector<uint8_t> modulus, exponent;
    const char* text;
  } cases[] = {
      {"0a1B/01000100/Velmora", {0x0a, 0x1b}, {0x01, 0x00, 0x01, 0x00}, "Velmora"},
      {"abc/1/x", {0xab}, {}, "x"},
      {"1zz1/ff/a/b", {0x01, 0x00}, {0xff}, "a/b"},
      {"0a1b", {}, {}, ""},
      {"0a1b//text", {}, {}, ""},
      {"", {}, {}, ""},
  };
  for (const auto& c : cases) {
    OpenArchive op;
    EXPECT_FALSE(op.SetSignature(c.value).IsError());
    // Holds for malformed values too: they leave the key parts empty but still ask for a check.
    EXPECT_TRUE(op.IsSignaturePending()) << c.value;
    EXPECT_EQ(op.GetKeyModulus(), c.modulus) << c.value;
    EXPECT_EQ(op.GetKeyExponent(), c.exponent) << c.value;
    EXPECT_EQ(op.GetSignatureText(), c.text) << c.value;
  }
  // A pair that starts with a non-digit still yields a byte, 0. Upper and lower case digits may be
  // mixed, and the single A at the end is dropped.
  EXPECT_EQ(DecodeHexBytes("z1"), std::vector<uint8_t>{0});
  EXPECT_EQ(DecodeHexBytes("FfA"), std::vector<uint8_t>{0xff});
}

}  // namespace
