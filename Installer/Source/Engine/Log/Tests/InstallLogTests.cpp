/*
 * Checks the install log by comparing whole saved pages with expected text, byte for byte. The
 * fixture fills the global product, text and location values, and Run takes a log through open,
 * write, save and clear, so that repeated runs show how sections pile up. Further tests vary the
 * templates and the old page, then make Save fail at one write after another. A child process is
 * also stopped and killed in the middle of a save, to show that the old page survives. The last
 * test lets four threads write to one log.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/FileStack.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Platform/Config.h"
#include "TestSupport/FileLayers/FileLayers.h"
#include "TestSupport/TempDir.h"

// POSIX leaves it to the program to declare this variable. The kill test uses it to hand its own
// environment on to the child.
extern char** environ;

namespace {

// The built-in header for the log name set in SetUp, spelled out so that a change in the produced
// bytes fails a test. Only the file name part of "Logs\Velmora & Co Install Log" appears in the
// title, with & escaped.
const char kHeader[] =
    "<html>\r\n<head>\r\n  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
    "  <title>Velmora &amp; Co Install Log</title>\r\n  <style type=\"text/css\">\r\n     pre { font-family: serif "
    "}\r\n"
    "  </style>\r\n</head>\r\n<body>\r\n";
const char kFooter[] = "</body>\r\n</html>\r\n";

// Title and lines go in as they are, so callers pass text that is already escaped, and each line
// must end in \r\n.
std::string Section(const std::string& title, const std::string& lines) {
  return "<h2>" + title + "</h2>\r\n<pre>\r\n" + lines + "</pre>\r\n";
}

class InstallLogTest : public testing::Test {
 protected:
  // The values live in process-wide objects, so each is cleared before it is filled. The expected
  // pages depend on these exact names and texts.
  void SetUp() override {
    InstallerLocalization& texts = InstallerLocalization::Instance();
    texts.Clear();
    texts.SetLoaded("Warning", "Warning");
    texts.SetLoaded("Error", "Error");
    texts.SetLoaded("ContactTechSupport", "Call support.");
    texts.SetLoaded("ErrorWriting%s", "Error writing %s.");
    texts.SetLoaded("CouldntCreateFile%s", "Could not create %s.");
    InstallerProductData& product = InstallerProductData::Instance();
    product.Clear();
    product.SetLoaded("LogFileName", "Logs\\Velmora & Co Install Log");
    product.SetLoaded("ProductName", "Velmora II");
    InstallerState::Instance().SetInstallLocation("C:\\Games\\Velmora II");
    TestSupport::WriteHostFile(root_.Host("Games/Velmora II/Logs/keep"), "");
  }
  // The global objects outlive the fixture; without this reset, values from one test would reach
  // the next one in the same process.
  void TearDown() override {
    InstallerState::Instance().ResetForPass();
    InstallerProductData::Instance().Clear();
    InstallerLocalization::Instance().Clear();
  }

  // The host's name for the page that GetFilePath calls C:/Games/Velmora II/Logs/..., so it must
  // agree with the location and log name in SetUp.
  std::string PagePath() const { return root_.Host("Games/Velmora II/Logs/Velmora & Co Install Log.html"); }
  std::string Page() const { return TestSupport::ReadHostFile(PagePath()); }

  // One install run: open, a few lines, save, clear.
  static void Run(InstallLog& log, int run) {
    // A failed ASSERT here returns from Run only, not from the test that called it, so the caller
    // still goes on to its own checks.
    const std::string path = InstallLog::GetFilePath();
    ASSERT_EQ(log.Open(path), InstallerStatus::Success());
    log.Write("Installed C:\\Games\\Velmora II\\run" + std::to_string(run) + ".dat");
    log.AddStatus(InstallerStatus::Warning("run " + std::to_string(run) + " <slow> & late"));
    ASSERT_EQ(log.Save(path), InstallerStatus::Success());
    log.Clear();
  }

  TestSupport::ScopedDataRoot root_;
};

// What Run leaves on the page, after escaping: the brackets and & of its warning become entities,
// and the localized "Warning: " stands in front.
std::string RunLines(int run) {
  return "Installed C:\\Games\\Velmora II\\run" + std::to_string(run) + ".dat\r\nWarning: run " + std::to_string(run) +
         " &lt;slow&gt; &amp; late\r\n";
}

TEST_F(InstallLogTest, FilePathIsTheInstallLocationAndTheLogName) {
  EXPECT_EQ(InstallLog::GetFilePath(), "C:/Games/Velmora II/Logs/Velmora & Co Install Log.html");
  // A location that already ends in a backslash must not get a second separator.
  InstallerState::Instance().SetInstallLocation("C:\\Games\\Velmora II\\");
  EXPECT_EQ(InstallLog::GetFilePath(), "C:/Games/Velmora II/Logs/Velmora & Co Install Log.html");
  // 259 characters still fit; one more would name a file that is not the
  // log, so there is none.
  const std::string name = "L";
  // These fixed parts take 25 characters, so a name of 234 gives exactly 259 and one of 235 gives
  // 260.
  const std::string fixed = "C:/Games/Velmora II/.html";
  InstallerProductData::Instance().SetLoaded("LogFileName", std::string(259 - fixed.size(), 'n'));
  EXPECT_EQ(InstallLog::GetFilePath().size(), 259u);
  InstallerProductData::Instance().SetLoaded("LogFileName", std::string(260 - fixed.size(), 'n'));
  EXPECT_EQ(InstallLog::GetFilePath(), "");
  InstallerState::Instance().SetInstallLocation("");
  EXPECT_EQ(InstallLog::GetFilePath(), "");
}

TEST_F(InstallLogTest, WithoutALogNameNothingIsWrittenButLinesAreCollected) {
  InstallerProductData::Instance().Clear();
  EXPECT_EQ(InstallLog::GetFilePath(), "");
  InstallLog log;
  log.Write("a line");
  EXPECT_TRUE(log.HasEntries());
  // Flush succeeds without a path but does not clear, so the line is still there afterwards.
  EXPECT_EQ(log.Flush(), InstallerStatus::Success());
  EXPECT_TRUE(log.HasEntries());
  EXPECT_FALSE(std::filesystem::exists(PagePath()));
}

TEST_F(InstallLogTest, EveryKindOfLineIsEscaped) {
  InstallLog log;
  log.Write("a < b & c > \"d\"");
  log.AddStatus(InstallerStatus::Error("x<y&z"));
  log.AddStatus(InstallerStatus::Warning("<w>"));
  log.AddStatus(InstallerStatus::Message("m & n"));
  log.AddStatus(InstallerStatus::Cancel("stop <now>"));
  // Neither an error with an empty text nor a plain success adds a line, so the seven calls leave
  // five lines. Message and Cancel get no prefix.
  log.AddStatus(InstallerStatus::Error(""));
  log.AddStatus(InstallerStatus::Success());
  EXPECT_EQ(log.GetEntry(),
            "a &lt; b &amp; c &gt; &quot;d&quot;\r\nError: x&lt;y&amp;z\r\nWarning: &lt;w&gt;\r\nm &amp; n\r\n"
            "stop &lt;now&gt;\r\n");
}

TEST_F(InstallLogTest, ThreeRunsWithTheBuiltInTemplatesNewestFirst) {
  InstallLog log;
  // Each Run opens the page the last one saved and puts its section right after the header, which
  // is why run 3 comes first.
  for (int run = 1; run <= 3; ++run) Run(log, run);
  const std::string title = "Velmora II";
  EXPECT_EQ(Page(), std::string(kHeader) + Section(title, RunLines(3)) + Section(title, RunLines(2)) +
                        Section(title, RunLines(1)) + kFooter);
  EXPECT_FALSE(std::filesystem::exists(PagePath() + ".saving"));
}

TEST_F(InstallLogTest, ThreeRunsWithTemplateFilesAndARegisteredTitle) {
  TestSupport::TempDir templates;
  std::map<std::string, std::string> files = {
      {"InstallLogTemplate/BaseHeader.html", "<html><body class=\"log\">\n"},
      {"InstallLogTemplate/EntryStartToTitle.html", "<div><h3>"},
      {"InstallLogTemplate/EntryTitleToContent.html", "</h3><pre>\n"},
      {"InstallLogTemplate/EntryContentToEnd.html", "</pre></div>\n"},
      {"InstallLogTemplate/BaseFooter.html", "</body></html>\n"},
  };
  for (const auto& [name, text] : files) templates.WriteFile(name, text);
  InstallLog log;
  std::vector<std::string> asked;
  // Records each name it is asked for, so the count below shows that three opens and saves load
  // the templates a single time.
  log.SetTemplateLocator([&](std::string_view name) {
    asked.emplace_back(name);
    return "Z:" + templates.Join(std::string(name));
  });
  int version = 0;
  // A registered title is markup whose texts its formatter escaped: it is written as it is.
  log.RegisterTitleFormatter([&] {
    // The number grows with each call, so the titles 1.1, 1.2 and 1.3 on the page also prove that
    // a save calls the formatter exactly once.
    return "Velmora II 1.0 -&gt; 1." + std::to_string(++version) + " <span class=\"ver\">&lt;beta&gt;</span>";
  });
  for (int run = 1; run <= 3; ++run) Run(log, run);
  EXPECT_EQ(asked.size(), 5u);  // loaded once
  auto section = [&](int run) {
    return "<div><h3>Velmora II 1.0 -&gt; 1." + std::to_string(run) +
           " <span class=\"ver\">&lt;beta&gt;</span></h3><pre>\n" + RunLines(run) + "</pre></div>\n";
  };
  EXPECT_EQ(Page(), "<html><body class=\"log\">\n" + section(3) + section(2) + section(1) + "</body></html>\n");
}

// Without a locator of its own the log asks the installer file lookup:
// here the files beside the installer program.
TEST_F(InstallLogTest, TemplatesAreInstallerFiles) {
  for (const char* name : {"BaseHeader", "EntryStartToTitle", "EntryTitleToContent", "EntryContentToEnd", "BaseFooter"})
    TestSupport::WriteHostFile(root_.Host(std::string("Media/InstallLogTemplate/") + name + ".html"),
                               std::string("{") + name + "}");
  StartupValues::Instance().SetProgramFolder("C:\\Media\\");
  InstallLog log;
  Run(log, 1);
  // TearDown does not reset the startup values, so this test has to do it before it ends.
  StartupValues::Instance().Reset();
  EXPECT_EQ(Page(), "{BaseHeader}{EntryStartToTitle}Velmora II{EntryTitleToContent}" + RunLines(1) +
                        "{EntryContentToEnd}{BaseFooter}");
}

TEST_F(InstallLogTest, OneMissingTemplateMeansTheBuiltInSet) {
  TestSupport::TempDir templates;
  templates.WriteFile("InstallLogTemplate/BaseHeader.html", "<html>mine\n");
  InstallLog log;
  // Finds the header but returns "" for the next template, which ends the loading. The header that
  // was found must not be used either, so "mine" may not show up on the page.
  log.SetTemplateLocator([&](std::string_view name) {
    const std::string host = templates.Join(std::string(name));
    return std::filesystem::exists(host) ? "Z:" + host : std::string();
  });
  Run(log, 1);
  EXPECT_EQ(Page(), std::string(kHeader) + Section("Velmora II", RunLines(1)) + kFooter);
}

TEST_F(InstallLogTest, APageOfOtherTemplatesIsStartedAfresh) {
  {
    InstallLog builtIn;
    Run(builtIn, 1);
  }
  TestSupport::TempDir templates;
  for (const char* name : {"BaseHeader", "EntryStartToTitle", "EntryTitleToContent", "EntryContentToEnd", "BaseFooter"})
    templates.WriteFile(std::string("InstallLogTemplate/") + name + ".html", std::string("[") + name + "]");
  // These fragments have 83 bytes together, less than the built-in page already on disk. The size
  // check therefore lets that page through, and it is the header comparison that rejects it.
  InstallLog withFiles;
  withFiles.SetTemplateLocator([&](std::string_view name) { return "Z:" + templates.Join(std::string(name)); });
  Run(withFiles, 2);
  EXPECT_EQ(Page(), "[BaseHeader][EntryStartToTitle]Velmora II[EntryTitleToContent]" + RunLines(2) +
                        "[EntryContentToEnd][BaseFooter]");
}

// Older sections are kept while the page is below 256 KiB.
TEST_F(InstallLogTest, APageOf262143BytesIsKeptAndOneOf262144IsNot) {
  const std::string older = Section("Velmora II", "an older run\r\n");
  // Everything on the old page except the padding, so that the padding can bring it to exactly the
  // wanted size.
  const size_t frame = std::string(kHeader).size() + std::string(kFooter).size() + older.size();
  for (size_t size : {size_t{262143}, size_t{262144}}) {
    SCOPED_TRACE(size);
    const std::string padding(size - frame, 'x');
    const std::string oldPage = std::string(kHeader) + older + padding + kFooter;
    ASSERT_EQ(oldPage.size(), size);
    TestSupport::WriteHostFile(PagePath(), oldPage);
    InstallLog log;
    Run(log, 1);
    const std::string newSection = Section("Velmora II", RunLines(1));
    // The limit applies to the page Open reads, not to what Save writes. The kept page of 262143
    // bytes grows past the limit here, so a further Open would start afresh.
    if (size < InstallLog::kMaxPageSize)
      EXPECT_EQ(Page(), std::string(kHeader) + newSection + older + padding + kFooter);
    else
      EXPECT_EQ(Page(), std::string(kHeader) + newSection + kFooter);
  }
}

TEST_F(InstallLogTest, SmallOrForeignPagesAreStartedAfresh) {
  const std::string fresh = std::string(kHeader) + Section("Velmora II", RunLines(1)) + kFooter;
  // The 600 filler bytes make the last two pages longer than the fragments together. The size
  // check alone would accept them, so they test the comparison of header and footer.
  const std::string cases[] = {
      std::string(kHeader) + kFooter,  // no longer than the fragments
      "<html><body>someone else's page</body></html>\r\n" + std::string(600, ' '),
      std::string(kHeader) + std::string(600, 'y'),  // cut short: no footer
  };
  for (const std::string& old : cases) {
    TestSupport::WriteHostFile(PagePath(), old);
    InstallLog log;
    Run(log, 1);
    EXPECT_EQ(Page(), fresh);
  }
}

// A save that fails anywhere keeps every older run and leaves nothing beside.
TEST_F(InstallLogTest, AFailingSaveLeavesTheOldPageIntact) {
  {
    InstallLog first;
    Run(first, 1);
  }
  std::string before = Page();
  int failures = 0;
  // Round n makes the n-th write of a save fail. Once n is past the number of writes nothing is
  // injected, the save succeeds and the loop ends; 64 is only an upper bound.
  for (uint32_t n = 1; n <= 64; ++n) {
    SCOPED_TRACE(n);
    InstallLog log;
    const std::string path = InstallLog::GetFilePath();
    ASSERT_EQ(log.Open(path), InstallerStatus::Success());
    // A large entry, so that the save takes more than one write and has several places to fail.
    log.Write(std::string(300000, 'w'));
    InstallerStatus status;
    {
      // The layer lives only around Save, so that opening the log is not disturbed and its writes
      // alone are counted.
      TestSupport::FaultFileLayer faults;
      faults.FailNthWrite(n, 100);
      status = log.Save(path);
      if (faults.Injected() == 0) break;  // past the last write
    }
    ++failures;
    EXPECT_TRUE(status.IsError()) << status;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both pages in full on a mismatch,
    // and a page here can hold 300000 bytes.
    EXPECT_TRUE(Page() == before) << "page changed";
    EXPECT_FALSE(std::filesystem::exists(PagePath() + ".saving"));
  }
  // Guards the loop itself: if the first or second save already went through, hardly any failure
  // point would have been tested.
  EXPECT_GE(failures, 2);
  // The replacement itself failing (the loop's last save went through).
  before = Page();
  InstallLog log;
  const std::string path = InstallLog::GetFilePath();
  ASSERT_EQ(log.Open(path), InstallerStatus::Success());
  log.Write("never shown");
  {
    TestSupport::FaultFileLayer faults;
    // The page exists by now, so Save replaces it with a copy and not with a move; failing the
    // first copy hits just that step. All writes have succeeded before it.
    faults.FailNth(Corvane::kFileOpCopy, 1, Corvane::kErrorWriteFailed);
    EXPECT_EQ(log.Save(path).GetSeverity(), InstallerStatus::kError);
  }
  EXPECT_TRUE(Page() == before) << "page changed";
  EXPECT_FALSE(std::filesystem::exists(PagePath() + ".saving"));
}

TEST_F(InstallLogTest, ALeftoverFromAKilledSaveIsReplaced) {
  // Save has to delete this file before it creates its own under the same name; none of the old
  // text may reach the page.
  TestSupport::WriteHostFile(PagePath() + ".saving", "half a page");
  InstallLog log;
  Run(log, 1);
  EXPECT_EQ(Page(), std::string(kHeader) + Section("Velmora II", RunLines(1)) + kFooter);
  EXPECT_FALSE(std::filesystem::exists(PagePath() + ".saving"));
}

// --- Killed mid-save (a child process) --------------------------------------

// Stops its own process with SIGSTOP at the n-th write, so the parent can
// kill it at that exact point.
class StopAtWriteLayer : public TestSupport::ScopedFileLayer {
 public:
  explicit StopAtWriteLayer(uint32_t n) : ScopedFileLayer(&kTemplate), countdown_(n) {}
  static const Corvane::FileStackLayer kTemplate;

 private:
  static bool Slot(Corvane::FileStackLayer* layer, Corvane::FileRequest* request) {
    auto* self = static_cast<StopAtWriteLayer*>(Owner(layer));
    const uint32_t op = request->operation;
    // The countdown drops only for the two write operations, thanks to the order of the
    // conditions. The process stops before the request is passed on: with n = 3, two writes have
    // gone through and the third has not. SIGSTOP cannot be caught or ignored, so the stop is
    // certain.
    if (self && (op == Corvane::kFileOpWrite || op == Corvane::kFileOpWriteAt) && --self->countdown_ == 0)
      raise(SIGSTOP);
    return Corvane::FileStack::PassThrough(layer, request);
  }
  static constexpr Corvane::FileStackLayer MakeTemplate() {
    Corvane::FileStackLayer layer{};
    layer.identity = &kTemplate;
    // All operations share one slot function; those that are not writes simply pass through.
    for (auto& s : layer.slots) s = &Slot;
    return layer;
  }
  std::atomic<uint32_t> countdown_;
};
// Initialized at compile time, so it is ready before any code runs. It can hold its own address as
// identity because that is a constant too.
constinit const Corvane::FileStackLayer StopAtWriteLayer::kTemplate = StopAtWriteLayer::MakeTemplate();

// Run only as the child of KilledMidSaveLeavesTheOldPageIntact.
TEST_F(InstallLogTest, DISABLED_ChildSavesUntilStopped) {
  const char* root = std::getenv("CORVANE_INSTALL_LOG_CHILD_ROOT");
  const char* at = std::getenv("CORVANE_INSTALL_LOG_CHILD_STOP_AT");
  ASSERT_TRUE(root && at);
  // SetUp gave this process a folder of its own. Pointing C: at the parent's folder makes the save
  // work on the page the parent is watching.
  Platform::Config::SetDriveFolder('C', root);
  InstallLog log;
  const std::string path = InstallLog::GetFilePath();
  ASSERT_EQ(log.Open(path), InstallerStatus::Success());
  for (int i = 0; i < 2000; ++i) log.Write("line " + std::to_string(i) + " of the killed run");
  // Created after Open and the lines, so that the count starts with the first write of Save.
  StopAtWriteLayer stop(static_cast<uint32_t>(std::atoi(at)));
  ASSERT_EQ(log.Save(path), InstallerStatus::Success());
}

TEST_F(InstallLogTest, KilledMidSaveLeavesTheOldPageIntact) {
  {
    InstallLog first;
    Run(first, 1);
  }
  const std::string before = Page();
  char exe[4096] = {};
  // readlink adds no terminator. The array is zeroed and its last byte is held back, so the path
  // still ends in a null.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  bool finished = false;
  int kills = 0;
  // A killed child's own temporary folders go with this one.
  TestSupport::TempDir childTemp;
  // Each round stops the child one write later, until a child gets through its whole save. The
  // bound of 200 keeps the loop finite, and the check on finished reports when it was too small.
  for (int n = 1; n <= 200 && !finished; ++n) {
    // The test's own variables come before the inherited ones, so a lookup from the front finds
    // this TMPDIR first.
    std::vector<std::string> env = {"TMPDIR=" + childTemp.Path(), "CORVANE_INSTALL_LOG_CHILD_ROOT=" + root_.HostRoot(),
                                    "CORVANE_INSTALL_LOG_CHILD_STOP_AT=" + std::to_string(n)};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    // The pointers refer into env, so env must be complete by now: adding another string could
    // move the ones already there.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=InstallLogTest.DISABLED_ChildSavesUntilStopped";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe, filter.data(), disabled.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    // WUNTRACED makes the call return for a stopped child too; without it the parent would wait
    // forever for one that never goes on.
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    if (WIFSTOPPED(status)) {
      // SIGKILL also ends a stopped process. The second wait collects it, so it is gone before the
      // page is read.
      kill(pid, SIGKILL);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ++kills;
      EXPECT_TRUE(Page() == before) << "killed at write " << n;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed at " << n;
      finished = true;
      const std::string page = Page();
      EXPECT_NE(page, before);
      // The last of the 2000 lines and the older run must both be there, so the finished save is
      // complete at both ends.
      EXPECT_NE(page.find("line 1999 of the killed run"), std::string::npos);
      EXPECT_NE(page.find(RunLines(1)), std::string::npos);
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_GE(kills, 2);
  RecordProperty("kills", kills);
  // The next ordinary save works over whatever a kill left.
  InstallLog again;
  Run(again, 3);
  // Only the top of the page is compared, because the sections of the finished child and of run 1
  // follow below it.
  EXPECT_EQ(Page().find(std::string(kHeader) + Section("Velmora II", RunLines(3))), 0u);
}

// --- Threads ----------------------------------------------------------------

TEST(InstallLogThreads, FourWritersLoseNoLine) {
  InstallLog log;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 2000; ++i) {
        // Mixes both ways of adding a line. Message statuses get no localized prefix, so the test
        // needs no fixture texts.
        if (i % 3 == 0)
          log.AddStatus(InstallerStatus::Message("t" + std::to_string(t) + " " + std::to_string(i)));
        else
          log.Write("t" + std::to_string(t) + " " + std::to_string(i));
        if (i % 500 == 0) (void)log.HasEntries();
      }
    });
  for (std::thread& w : writers) w.join();
  const std::string entry = log.GetEntry();
  size_t lines = 0;
  // Steps over the two bytes of each line end found, so that it is counted once; four threads with
  // 2000 lines each make 8000.
  for (size_t at = 0; (at = entry.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 8000u);
  for (int t = 0; t < 4; ++t) EXPECT_NE(entry.find("t" + std::to_string(t) + " 1999\r\n"), std::string::npos);
}

}  // namespace
