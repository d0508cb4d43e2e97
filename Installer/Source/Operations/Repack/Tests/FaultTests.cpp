// What a failing read, write, stop or job leaves behind: retries and their
// log lines, sizes that cannot be held, and a target folder that is as it was
// whenever the install does not succeed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/InstallLog.h"
#include "Repack/InstallerJobs.h"
#include "Repack/RepackTarget.h"
#include "Repack/Tests/RepackFixture.h"
#include "Tessel/IO/IOUnit.h"
#include "TestSupport/FileLayers/FileLayers.h"

namespace {

using namespace RepackTest;
using Corvane::Jobs::JobSlotArray;
using Corvane::Jobs::RefPtr;

class RepackFaults : public RepackScript {
 protected:
  // The base fixture comes first because PutArchive needs its folders. The fixed seed makes the
  // text the same in every run; a.txt is stored compressed and b.txt is not.
  void SetUp() override {
    RepackScript::SetUp();
    std::mt19937 rng(31);
    text_ = Bytes(rng, 60000, true);
    PutArchive("src.tqx", {{"a.txt", text_, true}, {"b.txt", "bee", false}});
  }
  // The status queue and the retry clock are global, so leftovers would leak into the next test.
  void TearDown() override {
    InstallerState::Instance().GetStatusQueue().Clear();
    ReadRetryPolicy::SetClock(nullptr);
    RepackScript::TearDown();
  }

  // The source archive's file opened for its stored bytes, in job data.
  RefPtr<HGrFileJobData> OpenStored(const char* name, uint32_t& archive) {
    // A zero handle opens the archive and hands it back through the reference; passing it again
    // reuses it. The caller closes the job data first and the archive last.
    if (!archive) {
      EXPECT_TRUE(GrFileOpenArchive(Host(std::string(kInstallerFolder) + "src.tqx").c_str(), 0, 0, &archive));
    }
    RefPtr<HGrFileJobData> data(new HGrFileJobData);
    GrFileHandle handle = nullptr;
    // The raw flag makes reads deliver the entry's stored bytes, the form ReadJob passes on to
    // DecompressJob.
    EXPECT_FALSE(TQXFile::OpenFromArchive(name, &DefaultFileView(), archive, GRFILE_FILE_RAW, handle).IsError());
    data->Set(handle);
    return data;
  }
  // Drains the queue, so a second call returns only what was reported since the first.
  std::vector<InstallerStatus> Reports() {
    std::vector<InstallerStatus> out;
    InstallerStatus s;
    while (InstallerState::Instance().GetStatusQueue().TryPop(s)) out.push_back(s);
    return out;
  }
  static size_t RetryLines() {
    size_t n = 0;
    const std::string entry = InstallLog::Instance().GetEntry();
    // The step of one past each match start keeps the search from finding the same line forever.
    for (size_t at = 0; (at = entry.find("Error encountered. Retrying:", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  std::string text_;
};

TEST_F(RepackFaults, AReadThatFailsOnceIsRetriedWithOneLogLine) {
  uint32_t archive = 0;
  RefPtr<HGrFileJobData> data = OpenStored("a.txt", archive);
  RefPtr<ReadJob> job(new ReadJob(0));
  JobSlotArray::Assign(job.Get(), 0, data.Get());
  {
    // The library retries a failed read once itself: two faults fail one
    // read of the job.
    TestSupport::FaultFileLayer faults;
    faults.FailNthRead(1);
    faults.FailNth(Corvane::kFileOpReadAt, 2, 5);
    // The job as a whole succeeds: its first read fails, the second try delivers the bytes.
    ASSERT_TRUE(job->Execute());
    EXPECT_GE(faults.Injected(), 1u);
  }
  auto* stored = static_cast<ManagedBuffer*>(job->GetOutput());
  ASSERT_NE(stored, nullptr);
  // The output holds stored bytes, so its size is the compressed size and not the 60000 bytes of
  // the text.
  EXPECT_EQ(stored->Size(), GrFileGetCompressedSize(data->Get()));
  EXPECT_EQ(RetryLines(), 1u) << InstallLog::Instance().GetEntry();
  // A failure that a retry cures leaves a log line but no status, so it cannot fail an install.
  EXPECT_TRUE(Reports().empty());
  data->Close();
  GrFileCloseArchive(archive);
}

// The counterpart of the test above: the damage is permanent, so the job makes one try, logs one
// retry, then gives up with a single error.
TEST_F(RepackFaults, AReadThatKeepsFailingIsTriedTwiceThenReported) {
  uint32_t archive = 0;
  RefPtr<HGrFileJobData> data = OpenStored("a.txt", archive);
  // The stored bytes now lie past the archive's end.
  std::filesystem::resize_file(Host(std::string(kInstallerFolder) + "src.tqx"), 600);
  RefPtr<ReadJob> job(new ReadJob(0));
  JobSlotArray::Assign(job.Get(), 0, data.Get());
  EXPECT_FALSE(job->Execute());
  EXPECT_EQ(RetryLines(), 1u);
  const std::vector<InstallerStatus> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetSeverity(), InstallerStatus::kError);
  EXPECT_NE(reports[0].GetMessage().find("Media error"), std::string::npos) << reports[0].GetMessage();
  EXPECT_NE(reports[0].GetMessage().find("(ReadJob::Execute)"), std::string::npos);
  // Giving up after the second try must not bring up a disc prompt here.
  EXPECT_TRUE(ui_.MediaRequests().empty());
  data->Close();
  GrFileCloseArchive(archive);
}

// The policy's clock is a plain function without state, so the time it returns lives in a global
// that the test moves.
int64_t gNow = 0;
int64_t FakeSeconds() { return gNow; }

// Drives ShouldRetry directly, one call per attempt. The first two attempts are granted without
// conditions; from the third on, a retry needs a named disc, permission to prompt, a non-empty
// answer and a time within 60 seconds of the second attempt.
TEST_F(RepackFaults, RetriesAfterTheSecondAskForTheInstallerDisc) {
  ReadRetryPolicy::SetClock(&FakeSeconds);
  const InstallerStatus failed = InstallerStatus::Error("read failed");
  // In UserSuppliesTheDisc the third and fourth attempts each use up a "D:\" answer, and the empty
  // one ends it at the fifth, after only 30 seconds. In SixtySecondsAfterTheFirstRetry the second
  // attempt is at 100, so 160 is still allowed and 161 is not, although an answer is left.
  struct Case {
    const char* name;
    const char* media;  // Win32_InstallerData, null for none
    bool allowed;
    std::vector<std::string> answers;  // what the prompt returns, in turn
    std::vector<int64_t> clock;        // the time at each attempt from the second on
    std::vector<bool> expected;        // ShouldRetry per attempt, from the first on
  } cases[] = {
      {"NoDiscNamed", nullptr, true, {}, {0, 1}, {true, true, false}},
      {"StreamingNeverPrompts", "Data.tqx:VELMORA:Data\\Data.tqx", false, {"D:\\"}, {0, 1}, {true, true, false}},
      {"UserSuppliesTheDisc",
       "Data.tqx:VELMORA:Data\\Data.tqx",
       true,
       {"D:\\", "D:\\", ""},
       {0, 10, 20, 30},
       {true, true, true, true, false}},
      {"SixtySecondsAfterTheFirstRetry",
       "Data.tqx:VELMORA:Data\\Data.tqx",
       true,
       {"D:\\", "D:\\"},
       {100, 160, 161},
       {true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's disc entry, so that NoDiscNamed really has none.
    InstallerProductData::Instance().Clear();
    if (c.media) InstallerProductData::Instance().SetLoaded("Win32_InstallerData", c.media);
    ScriptTest::RecordingUi ui;
    for (const std::string& a : c.answers) ui.AnswerMedia(a);
    RegisterUiServices(&ui);
    ReadRetryPolicy policy;
    std::vector<bool> seen;
    for (size_t attempt = 0; attempt < c.expected.size(); ++attempt) {
      // The first attempt has no time of its own, so each clock list is one shorter than its
      // expected list. That attempt sees the time left by the previous case, which does no harm
      // because the 60 seconds count from the second one.
      if (attempt > 0) gNow = c.clock[attempt - 1];
      bool changed = false;
      seen.push_back(policy.ShouldRetry(failed, c.allowed, changed));
      // From the third attempt on, a retry is granted only through a disc the user supplied, so
      // the changed flag must agree with the result.
      if (attempt > 1) {
        EXPECT_EQ(changed, seen.back()) << attempt;
      }
    }
    EXPECT_EQ(seen, c.expected);
    if (std::string(c.name) == "UserSuppliesTheDisc") {
      ASSERT_FALSE(ui.MediaRequests().empty());
      // The data text splits at its colons into title, label and file, in that order.
      EXPECT_EQ(ui.MediaRequests()[0].label, "VELMORA");
      EXPECT_EQ(ui.MediaRequests()[0].file, "Data\\Data.tqx");
      EXPECT_EQ(ui.MediaRequests()[0].title, "Data.tqx");
    }
    // The local ui is destroyed at the end of this pass of the loop, so the fixture's one must be
    // registered again first.
    RegisterUiServices(&ui_);
  }
}

// Both jobs must refuse a size that does not fit 32 bits before they allocate. 5 GiB is
// 5368709120; cut to 32 bits it would be 1073741824, a believable 1 GiB, so a missing check would
// go unnoticed without this test.
TEST_F(RepackFaults, SizesBeyondThirtyTwoBitsAreErrorsNotAllocations) {
  uint32_t archive = 0;
  RefPtr<HGrFileJobData> data = OpenStored("a.txt", archive);
  // Patches the size in the open handle's entry, so no huge archive is needed.
  data->Get()->unit->entry.storedSize = uint64_t{5} << 30;
  RefPtr<ReadJob> read(new ReadJob(0));
  JobSlotArray::Assign(read.Get(), 0, data.Get());
  EXPECT_FALSE(read->Execute());
  std::vector<InstallerStatus> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetMessage(), "File a.txt is over 4 GB. (support) (ReadJob::Execute)");

  // The decompress step: a file claiming 5 GiB of content.
  RefPtr<HGrFileJobData> stored = OpenStored("a.txt", archive);
  RefPtr<ReadJob> good(new ReadJob(0));
  JobSlotArray::Assign(good.Get(), 0, stored.Get());
  // This read has to work, because its output is the real stored data that DecompressJob gets in
  // slot 1. Only the content size claimed by the handle in slot 0 is false.
  ASSERT_TRUE(good->Execute());
  RefPtr<HGrFileJobData> plain(new HGrFileJobData);
  GrFileHandle handle = nullptr;
  ASSERT_FALSE(TQXFile::OpenFromArchive("a.txt", &DefaultFileView(), archive, 0, handle).IsError());
  plain->Set(handle);
  handle->unit->entry.fileSize = uint64_t{5} << 30;
  RefPtr<DecompressJob> expand(new DecompressJob(0));
  JobSlotArray::Assign(expand.Get(), 0, plain.Get());
  JobSlotArray::Assign(expand.Get(), 1, good->GetOutput());
  EXPECT_FALSE(expand->Execute());
  reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetMessage(), "File a.txt is over 4 GB. (support) (DecompressJob::Execute)");
  data->Close();
  stored->Close();
  GrFileCloseArchive(archive);
}

// The line number given to the job must not alter the text or severity of what it reports; it is
// kept apart and read through GetFileListLine.
TEST_F(RepackFaults, ReportsCarryTheFileListLineNoteOnlyAsAMessage) {
  RefPtr<ReadJob> job(new ReadJob(12));
  job->ReportStatus(InstallerStatus::Warning("w"));
  job->ReportStatus(InstallerStatus::Error("e"));
  EXPECT_EQ(Reports(), (std::vector<InstallerStatus>{InstallerStatus::Warning("w"), InstallerStatus::Error("e")}));
  EXPECT_EQ(job->GetFileListLine(), 12u);
}

// --- the target folder after a failure ---------------------------------------------------

class FailedInstall : public RepackFaults {
 protected:
  // The snapshot is taken after both files are in place, so it stands for an existing installation
  // with a plain file and an archive that the scripts then try to replace.
  void SetUp() override {
    RepackFaults::SetUp();
    WriteFile("C:\\Games\\Velmora\\old.dat", "old");
    WriteFile("C:\\Games\\Velmora\\Data\\base.tqx", TestSupport::Tqx::BuildArchive({{"x", "installed"}}));
    before_ = Snapshot(Host(kInstallLocation));
  }
  // Checks both halves of the promise: the run reports failure, and the folder's snapshot equals
  // the one from before. Comparing whole maps also catches an extra file, not just changed
  // content.
  void ExpectUntouched(const RunResult& run) {
    EXPECT_FALSE(run.Succeeded()) << run;
    EXPECT_EQ(Snapshot(Host(kInstallLocation)), before_) << run;
  }
  // Wraps a body so that it repacks from src.tqx into the user's target folder.
  std::string Script(const std::string& body) const {
    return "<install><archive origin=\"installer\" path=\"src.tqx\" channel=\"0\"><target location=\"user\">" + body +
           "</target></archive></install>";
  }
  std::map<std::string, std::string> before_;
};

TEST_F(FailedInstall, AFailedWriteOfAPlainFile) {
  TestSupport::FaultFileLayer faults;
  faults.FailNthWrite(1, 100);
  const RunResult run = Run(Script("<repack_into type=\"file\"><repack from=\"a.txt\" to=\"old.dat\" size=\"1\"/>"
                                   "</repack_into>"),
                            RunOptions::WithoutPreload());
  EXPECT_EQ(faults.Injected(), 1u);
  bool named = false;
  // The message must begin with the staged name, which shows that the failing write went to a
  // ".temp." file and not to old.dat itself.
  for (const InstallerStatus& s : run.recorded)
    named = named || s.GetMessage().find("Error writing C:\\Games\\Velmora\\old.dat.temp.") == 0;
  EXPECT_TRUE(named) << run;
  ExpectUntouched(run);
}

// Same promise for an archive target: the installed base.tqx must keep its old content when the
// new one cannot be written.
TEST_F(FailedInstall, AFailedWriteIntoAnArchive) {
  TestSupport::FaultFileLayer faults;
  faults.FailNthWrite(1);
  const RunResult run =
      Run(Script("<repack_into type=\"tqx\" container=\"Data\\base.tqx\"><repack from=\"a.txt\" size=\"1\"/>"
                 "</repack_into>"),
          RunOptions::WithoutPreload());
  // Only a lower bound, since the test is about what is left behind and not about how often the
  // archive is written.
  EXPECT_GE(faults.Injected(), 1u);
  ExpectUntouched(run);
}

// Asks for a stop when the archive target shows its status line, just
// before it would finish the archive.
class StopAtRelease : public ScriptTest::RecordingUi {
 public:
  // Matching the end of the text works because ReleaseTarget cuts the name right after ".tqx". It
  // checks for a stop straight after this call, so the request set here takes the discard path.
  void SetStatusText(std::string_view text, std::string_view format, uint32_t flag) override {
    RecordingUi::SetStatusText(text, format, flag);
    if (format == "{Installing%s}" && text.size() > 4 && text.substr(text.size() - 4) == ".tqx") {
      stops.fetch_add(1);
      InstallerEngine::Instance().SetStopRequested(true);
    }
  }
  // Atomic, so the count holds whichever thread sets the status text.
  std::atomic<int> stops{0};
};

TEST_F(FailedInstall, AStopWhileTheArchiveIsReleased) {
  StopAtRelease ui;
  RegisterUiServices(&ui);
  const RunResult run = Run(Script("<repack_into type=\"tqx\" container=\"Data\\base.tqx\">"
                                   "<repack from=\"a.txt\" size=\"1\"/></repack_into>"),
                            RunOptions::WithoutPreload());
  // Done before the checks, because ui is local and must not stay registered once the test
  // returns.
  RegisterUiServices(&ui_);
  // Proves that the stop came from the archive's release, and only once; without it the test could
  // pass for another reason.
  EXPECT_EQ(ui.stops.load(), 1);
  EXPECT_EQ(run.failedPhase, "execute") << run;
  ExpectUntouched(run);
}

// The damage shows up only when a job expands the data, outside the element that queued it, so the
// nonfatal wrapper must not turn it into a success.
TEST_F(FailedInstall, AJobErrorInsideNonfatal) {
  std::string corrupt = TestSupport::Tqx::BuildArchive({{"bad.txt", text_, true}, {"good.txt", "good"}});
  // Damage the compressed sectors of bad.txt (behind the header's 32 bytes).
  for (size_t i = 200; i < 2000; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x77);
  WriteFile(std::string(kInstallerFolder) + "corrupt.tqx", corrupt);
  // The first string closes the type attribute early and adds a container attribute, so one script
  // template serves both the archive and the plain file target.
  for (const char* type : {"tqx\" container=\"Data\\base.tqx", "file"}) {
    SCOPED_TRACE(type);
    const RunResult run =
        Run(std::string("<install><archive origin=\"installer\" path=\"corrupt.tqx\" channel=\"0\"><target "
                        "location=\"user\"><repack_into type=\"") +
                type +
                "\"><nonfatal><repack from=\"bad.txt\" to=\"old.dat\" size=\"1\"/></nonfatal>"
                "<repack from=\"good.txt\" size=\"4\"/></repack_into></target></archive></install>",
            RunOptions::WithoutPreload());
    // Looks for the decompress job's own error, so that a run failing for some other reason does
    // not pass as this case.
    bool jobError = false;
    for (const InstallerStatus& s : run.recorded)
      jobError = jobError || (s.GetSeverity() == InstallerStatus::kError &&
                              s.GetMessage().find("DecompressJob::Execute") != std::string::npos);
    EXPECT_TRUE(jobError) << run;
    ExpectUntouched(run);
  }
}

}  // namespace
