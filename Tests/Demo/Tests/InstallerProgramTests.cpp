// The installer program on the demo game's media, run as a child process
// with a data root of its own and no display.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Demo/DemoGame.h"
#include "ProgramRun.h"
#include "TestSupport/Audio/Audio.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tools.h"

namespace {

namespace fs = std::filesystem;

// A set environment variable wins, even an empty one; otherwise the path compiled in through the
// macro is used. SourceFolder works the same way.
std::string BinFolder() {
  const char* bin = std::getenv("CORVANE_BIN_DIR");
  return bin ? bin : CORVANE_BIN_DIR_DEFAULT;
}

std::string SourceFolder() {
  const char* source = std::getenv("CORVANE_SOURCE_DIR");
  return source ? source : CORVANE_SOURCE_DIR_DEFAULT;
}

// Reports no failure of its own: a file that cannot be read is noticed only by the caller's check
// on the returned bytes.
std::string ReadFile(const std::string& path) {
  std::string bytes;
  Demo::ReadHostFile(path, &bytes);
  return bytes;
}

// The samples of a RIFF/WAVE image: its data chunk.
std::string WavData(const std::string& wav) {
  // Chunks start after the 12 byte header: "RIFF", a four byte size and "WAVE".
  size_t at = 12;
  // A chunk header takes 8 bytes, a name and a size. When fewer remain, no data chunk was found
  // and the result is empty.
  while (at + 8 <= wav.size()) {
    uint32_t size = 0;
    // Copied rather than read through a pointer because the offset may be unaligned. The file
    // stores sizes in little-endian order, so this relies on a little-endian host.
    std::memcpy(&size, wav.data() + at + 4, 4);
    // substr stops at the end of the string, so a data chunk cut short gives the bytes that are
    // there.
    if (wav.compare(at, 4, "data") == 0) return wav.substr(at + 8, size);
    // Chunks are padded to an even length and the padding is not part of the size. A chunk of size
    // 5 at offset 12 puts the next one at 12 + 8 + 5 + 1 = 26.
    at += 8 + size + (size & 1);
  }
  return std::string();
}

// Every path below the folder whose name shows a half-done change.
std::vector<std::string> Leftovers(const std::string& folder) {
  std::vector<std::string> found;
  // Links to folders are listed but not entered, which is the iterator's default. A folder that
  // does not exist throws, so callers pass one that does.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The length test lets an entry named just ".temp" pass; something must stand before the
    // ending. An entry named just ".Trash" does count.
    if ((name.size() > 5 && name.ends_with(".temp")) || name.ends_with(".Trash") ||
        name.find("Corvane Installer Temporary Data") != std::string::npos)
      found.push_back(entry.path().string());
  }
  return found;
}

// The install log with the moment of the install (the one value that
// differs from run to run) replaced by a fixed text.
// (A plain scan: <regex> does not build warning-free under the sanitizers.)
std::string WithoutInstallTime(const std::string& log) {
  // " on Sat Dec 19 13:05:09 2026\r\n": A upper case, a lower case, 9 a digit,
  // # a digit or a space.
  static constexpr std::string_view kShape = " on Aaa Aaa #9 99:99:99 9999\r\n";
  // Tells whether a whole install time starts at this offset. Only A, a, 9 and # stand for kinds
  // of characters; the rest, such as the "on" and the line end, must match exactly.
  const auto fits = [&](size_t at) {
    // Keeps the loop below inside the log. The shape is 30 characters long, so with 29 left there
    // can be no match.
    if (at + kShape.size() > log.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      // The character tests of <cctype> are undefined for negative values, which a plain char
      // above 127 may have.
      const unsigned char c = static_cast<unsigned char>(log[at + i]);
      const char want = kShape[i];
      const bool ok = want == 'A'   ? std::isupper(c) != 0
                      : want == 'a' ? std::islower(c) != 0
                      : want == '9' ? std::isdigit(c) != 0
                      : want == '#' ? (c == ' ' || std::isdigit(c) != 0)
                                    : c == static_cast<unsigned char>(want);
      if (!ok) return false;
    }
    return true;
  };
  std::string out;
  // The step depends on the match, 30 characters for a time and one otherwise, so the loop header
  // advances nothing. A log without a time comes back unchanged.
  for (size_t i = 0; i < log.size();) {
    if (fits(i)) {
      out += " on <install time>\r\n";
      i += kShape.size();
    } else {
      out += log[i++];
    }
  }
  return out;
}

// Compares the bytes with the golden file of that name; with
// CORVANE_UPDATE_GOLDEN=1 the golden file is written from them instead.
void ExpectGolden(const std::string& bytes, const std::string& name) {
  const std::string golden = SourceFolder() + "/Tests/Demo/Tests/golden/" + name;
  // Only the exact value "1" switches to writing. In that mode nothing is compared, so a run that
  // updates the files proves nothing about their content.
  if (const char* update = std::getenv("CORVANE_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    // Binary mode keeps the carriage returns of the installer's files as they are, so a later
    // comparison sees the same bytes.
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << bytes;
    return;
  }
  EXPECT_EQ(bytes, ReadFile(golden)) << name << " differs from " << golden
                                     << " (CORVANE_UPDATE_GOLDEN=1 rewrites it for review)";
}

// What the controlling process wrote down: each line as it stands, and the "msg" lines once more
// split into fields. Both lists keep the order of the file, which the tests use to look at the
// first and last message.
struct ControllerRecord {
  std::vector<std::string> lines;
  struct Message {
    uint32_t code, first, second, third, length;
    std::string text;
  };
  std::vector<Message> messages;
  // Matches a whole line, not a part of one.
  bool Has(const std::string& line) const {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }
};

// A message line is "msg", five decimal numbers and a text. For example "msg 32772 0 0 1 3 OK"
// gives code 32772, which the tests write as 0x8004, third 1, length 3 and the text "OK".
ControllerRecord ReadRecord(const std::string& path) {
  ControllerRecord record;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    record.lines.push_back(line);
    // Searching backwards from position 0 can match only there, so this asks whether the line
    // starts with "msg ".
    if (line.rfind("msg ", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    // Zeroed first, so a line with too few numbers leaves zeros in the remaining fields instead of
    // stray values.
    ControllerRecord::Message m{};
    fields >> m.code >> m.first >> m.second >> m.third >> m.length;
    std::getline(fields, m.text);
    // The extraction stops right after the length, so the separating space is still at the front.
    // Just one is removed; further spaces belong to the text.
    if (!m.text.empty() && m.text[0] == ' ') m.text.erase(0, 1);
    record.messages.push_back(m);
  }
  return record;
}

// Gives each test a temporary folder whose drive_c plays the installer's drive C. A path such as
// C:\errors.log on the command line is therefore read back as errors.log below root_. The usual
// order is MakeMedia, then StartController if wanted, then RunSetup, then checks on the files left
// below root_.
class InstallerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, so the tests can rely on these tools and on
    // ogg_ being filled.
    if (!TestSupport::HasTool("oggenc") || !TestSupport::HasTool("oggdec") || !TestSupport::HasTool("python3"))
      GTEST_SKIP() << "oggenc, oggdec or python3 missing";
    root_ = dir_.Join("drive_c");
    fs::create_directories(root_ + "/Media");
    ogg_ = TestSupport::Audio::OggEncode(dir_, "theme", TestSupport::Audio::ToneWav(2, 22050, 30000));
    ASSERT_FALSE(ogg_.empty());
  }

  void TearDown() override {
    // Runs after a failed test too, so a program that would go on for minutes does not outlive it.
    // waitpid collects the killed child so that no zombie stays behind.
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  std::string Installer() const { return BinFolder() + "/installer"; }
  std::string Setup() const { return root_ + "/Media/" + Demo::kSetupName; }
  std::string InstallFolder() const { return root_ + "/Program Files/Corvane/Velmora II/"; }
  // The program logs lie beside drive_c, not in it, so the scans of root_ for leftovers do not see
  // them.
  std::string Output() const { return ReadFile(dir_.Join("installer.log")); }

  // A failed assertion here returns from this helper only; the calling test goes on to its next
  // statement.
  void MakeMedia(Demo::Layout layout = Demo::Layout::kAppended) {
    std::string error;
    ASSERT_TRUE(Demo::MakeMedia(Installer(), root_ + "/Media", ogg_, layout, &error)) << error;
  }

  // Runs the media's setup program with the arguments; its exit code.
  int RunSetup(const std::vector<std::string>& arguments, const std::string& program = std::string()) {
    // An empty program name stands for the media's setup program. The bootstrap test passes a copy
    // in another folder instead.
    DemoTest::ChildProcess child = DemoTest::StartProgram(program.empty() ? Setup() : program, arguments,
                                                          {"CORVANE_DATA_ROOT=" + root_}, dir_.Join("installer.log"));
    // Kept because the first message to the controlling process must carry this process id.
    lastPid_ = child.pid;
    return DemoTest::WaitForProgram(child);
  }

  // The controlling process; its port.
  uint16_t StartController(const std::vector<std::string>& options) {
    // The script takes the path of its record first and the options of the test after it.
    std::vector<std::string> arguments{SourceFolder() + "/Tests/Demo/Tests/controller.py", dir_.Join("controller.txt")};
    arguments.insert(arguments.end(), options.begin(), options.end());
    controller_ = DemoTest::StartProgram("/usr/bin/python3", arguments, {}, dir_.Join("controller.log"), true);
    // The script announces its port on its first line of output, so returning from here means the
    // port is known. Text that is no number gives 0, which a test can check for.
    return static_cast<uint16_t>(std::atoi(DemoTest::ReadLine(controller_).c_str()));
  }

  std::vector<std::string> Launches() const {
    // One entry for each line of the launch record. Tests that forbid a launch expect an empty
    // list.
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(root_ + "/.machine-state/launches.txt"));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  TestSupport::TempDir dir_;
  std::string root_;
  std::string ogg_;
  pid_t lastPid_ = -1;
  // TearDown does not stop this process. Tests call WaitForProgram on it before they read its
  // record, so that the record is complete.
  DemoTest::ChildProcess controller_;
  // Programs a test leaves running on purpose; TearDown kills them.
  std::vector<pid_t> running_;
};

// --- The install ------------------------------------------------------------------------

class DemoInstall : public InstallerProgramTest, public ::testing::WithParamInterface<Demo::Layout> {};

TEST_P(DemoInstall, InstallsEveryFileAndLeavesNothingHalfDone) {
  MakeMedia(GetParam());
  ASSERT_EQ(RunSetup({}), 0) << Output();

  // Built from the same Ogg bytes as the media, so the installed files can be compared byte for
  // byte.
  const std::vector<Demo::GameFile> content = Demo::ContentFiles(ogg_);
  auto contentOf = [&](const std::string& name) {
    for (const Demo::GameFile& file : content)
      if (file.name == name) return file.data;
    // A marker instead of an empty string, so that a misspelled name cannot compare equal to a
    // file that is missing or empty.
    return std::string("<not in the content>");
  };
  EXPECT_EQ(ReadFile(InstallFolder() + "Velmora2.exe"), contentOf("Velmora2.exe"));
  EXPECT_EQ(ReadFile(InstallFolder() + "Readme.txt"), contentOf("Readme.txt"));
  // The theme is installed decoded: the samples oggdec makes of the Ogg.
  const std::vector<uint8_t> samples = TestSupport::Audio::OggDecodeSamples(dir_, "theme");
  const std::string wav = ReadFile(InstallFolder() + "Music/Theme.wav");
  // Stops the test before WavData walks something that has no RIFF header. An empty file fails
  // here as well.
  ASSERT_EQ(wav.compare(0, 4, "RIFF"), 0);
  EXPECT_EQ(WavData(wav), std::string(samples.begin(), samples.end()));
  // The decoded file replaces the Ogg; finding both would mean the source was copied too.
  EXPECT_FALSE(fs::exists(InstallFolder() + "Music/Theme.ogg"));
  for (const std::string& name : Demo::GameArchiveNames()) {
    std::string bytes;
    EXPECT_TRUE(Demo::ReadArchiveFile(InstallFolder() + Demo::kGameArchive, name, &bytes)) << name;
    EXPECT_EQ(bytes, contentOf(name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(InstallFolder() + "Saves"));

  // Both layouts write the same install log and uninstall file.
  const std::string log = ReadFile(InstallFolder() + "InstallLog.html");
  // The replacing function returns its input when it finds no time, so equal strings mean the log
  // holds none in the expected shape.
  EXPECT_NE(WithoutInstallTime(log), log) << "no install time in the log";
  ExpectGolden(WithoutInstallTime(log), "InstallLog.html");
  ExpectGolden(ReadFile(InstallFolder() + "Uninstall.xml"), "Uninstall.xml");
  EXPECT_TRUE(
      fs::exists(root_ + "/ProgramData/Microsoft/Windows/Start Menu/Programs/Corvane/Velmora II/Velmora II.lnk"));
  const std::string userHive = ReadFile(root_ + "/.machine-state/registry/HKEY_CURRENT_USER.reg");
  EXPECT_NE(userHive.find("InstallPath"), std::string::npos);
  EXPECT_NE(userHive.find("Velmora II"), std::string::npos);
  // Shutdown let the launched game through the firewall.
  EXPECT_NE(ReadFile(root_ + "/.machine-state/firewall.txt").find("Velmora2.exe\" \"Corvane Launcher\" enabled"),
            std::string::npos);
  EXPECT_NE(ReadFile(root_ + "/.machine-state/shell-notices.log").find("assocchanged"), std::string::npos);

  // Scans the whole drive, so remains in the media or temporary folders count as well as those in
  // the install folder.
  EXPECT_EQ(Leftovers(root_), std::vector<std::string>());
  // The game the install names is recorded for the end, never started.
  ASSERT_EQ(Launches().size(), 1u);
  // Four backslashes in this literal are two in the file, which records the path with its
  // backslashes doubled. The pass-through parameters appear in a quoted field of such a line; here
  // both fields are empty.
  EXPECT_EQ(Launches()[0], "launch \"C:\\\\Program Files\\\\Corvane\\\\Velmora II\\\\Velmora2.exe\" \"\" \"\" started");
}

INSTANTIATE_TEST_SUITE_P(Layouts, DemoInstall, ::testing::Values(Demo::Layout::kAppended, Demo::Layout::kFinal),
                         [](const auto& info) { return info.param == Demo::Layout::kAppended ? "Appended" : "Final"; });

TEST_F(InstallerProgramTest, ASecondInstallOverTheFirstKeepsOneCopyOfEachFile) {
  MakeMedia();
  ASSERT_EQ(RunSetup({}), 0) << Output();
  // Without this the record of the first run would still be there, and the count of one below
  // would not speak for the second run alone.
  fs::remove(root_ + "/.machine-state/launches.txt");
  ASSERT_EQ(RunSetup({}), 0) << Output();
  EXPECT_EQ(Leftovers(root_), std::vector<std::string>());
  std::string bytes;
  // The archive must still be readable after the second install has gone over it.
  EXPECT_TRUE(Demo::ReadArchiveFile(InstallFolder() + Demo::kGameArchive, "Maps\\Keep.map", &bytes));
  EXPECT_EQ(Launches().size(), 1u);
}

TEST_F(InstallerProgramTest, TheLaunchedGameGetsThePassThroughParametersWithoutQuotes) {
  MakeMedia();
  // The installer receives one argument, "-windowed" -level 2 with its inner quotes. The launch
  // line must hold -windowed -level 2 between a single pair.
  ASSERT_EQ(RunSetup({"--passthroughparams", "\"-windowed\" -level 2"}), 0) << Output();
  ASSERT_EQ(Launches().size(), 1u);
  EXPECT_NE(Launches()[0].find("\"-windowed -level 2\""), std::string::npos) << Launches()[0];
}

TEST_F(InstallerProgramTest, NonDestructiveModeUndoesEverythingAndSaysSo) {
  MakeMedia();
  // The exit code is 1 although the install met no error, since nothing stays installed. This
  // check does not end the test, so the undo is examined in any case.
  EXPECT_EQ(RunSetup({"--nondestructive", "1", "--errors", "C:\\errors.log"}), 1) << Output();
  EXPECT_NE(ReadFile(root_ + "/errors.log").find("non-destructive mode. All changes have been undone."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(InstallFolder() + "Velmora2.exe"));
  EXPECT_EQ(Leftovers(root_), std::vector<std::string>());
  EXPECT_TRUE(Launches().empty());
}

// --- Install start -------------------------------------------------------------------------

struct StartCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::string scriptExtra;
  std::vector<Demo::GameFile> dataFiles;
  std::vector<std::string> arguments;
  // Also decides whether Readme.txt must be installed: present for 0, absent for anything else.
  int exitCode;
  const char* logText;     // in the message log ("" for none)
  const char* outputText;  // on standard error ("" for none)
  const char* notOutput;   // never on standard error ("" for none)
};

class InstallStart : public InstallerProgramTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(InstallStart, ShowsWhatItMustAndInstallsOrNot) {
  const StartCase& c = GetParam();
  Demo::MediaOptions options;
  options.scriptExtra = c.scriptExtra;
  options.extraDataFiles = c.dataFiles;
  std::string error;
  ASSERT_TRUE(Demo::MakeMedia(Installer(), root_ + "/Media", ogg_, Demo::Layout::kAppended, options, &error)) << error;
  EXPECT_EQ(RunSetup(c.arguments), c.exitCode) << Output();
  const std::string& log = ReadFile(root_ + "/errors.log");
  // Looks at the first character, so an empty text skips the check.
  if (*c.logText) {
    EXPECT_NE(log.find(c.logText), std::string::npos) << log;
  }
  if (*c.outputText) {
    EXPECT_NE(Output().find(c.outputText), std::string::npos) << Output();
  }
  // This guard is essential: an empty string is found at position 0 of any output, so the check
  // would fail for each case that gives no text.
  if (*c.notOutput) {
    EXPECT_EQ(Output().find(c.notOutput), std::string::npos) << Output();
  }
  // Checks both directions, that a refused install leaves no readme and that a successful one
  // does.
  EXPECT_EQ(fs::exists(InstallFolder() + "Readme.txt"), c.exitCode == 0);
  EXPECT_EQ(Leftovers(root_), std::vector<std::string>());
}

const std::vector<std::string> kErrorsLog{"--errors", "C:\\errors.log"};

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallStart,
    ::testing::Values(
        StartCase{"ValidateError",
                  "<flunk message=\"The demo refuses to install.\"/>",
                  {},
                  kErrorsLog,
                  1,
                  "  ERROR: The demo refuses to install.",
                  "",
                  ""},
        StartCase{"WarningsInstallWhenNobodyIsAsked",
                  "<warn message=\"Velmora II likes a fast disk.\"/>",
                  {},
                  kErrorsLog,
                  0,
                  "WARNING: Velmora II likes a fast disk.",
                  "",
                  ""},
        StartCase{"ConflictError",
                  "<must_exist path=\"Missing.dat\" type=\"file\" error=\"Velmora II needs Missing.dat.\"/>",
                  {},
                  kErrorsLog,
                  1,
                  "  ERROR: Velmora II needs Missing.dat.",
                  "",
                  ""},
        StartCase{"NotesFromTheNotesFolder",
                  "",
                  {{"InstallCD\\Notes\\Notes.html", "<html>Notes</html>"}},
                  {},
                  0,
                  "",
                  "Notes.html",
                  "patch.html"},
        StartCase{"PatchPageWithoutNotes", "", {{"patch.html", "<html>Patch</html>"}}, {}, 0, "", "patch.html", ""},
        StartCase{"NoPatchNotes",
                  "",
                  {{"InstallCD\\Notes\\Notes.html", "<html>Notes</html>"}},
                  {"--nopatchnotes", "1"},
                  0,
                  "",
                  "",
                  "Notes:"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Start-up -------------------------------------------------------------------------------

struct StartupCase {
  const char* name;
  // What the media folder holds besides the setup program.
  enum Media { kPlainProgram, kBrokenLocalization, kNoProductData, kPatch, kOtherArchive, kDemo } media;
  std::vector<std::string> arguments;
  const char* text;  // in the message log
  int exitCode;
};

class StartupTable : public InstallerProgramTest, public ::testing::WithParamInterface<StartupCase> {
 protected:
  // For kDemo this makes the complete media. The other cases get the bare installer as setup
  // program with the content archive beside it, and differ in the data archive: absent, damaged,
  // incomplete or with additions.
  void MakeCaseMedia(StartupCase::Media media) {
    std::string error;
    const std::vector<Demo::GameFile> content = Demo::ContentFiles(ogg_);
    std::vector<Demo::GameFile> data = Demo::DataArchiveFiles(content);
    if (media == StartupCase::kDemo) return MakeMedia();
    ASSERT_TRUE(fs::copy_file(Installer(), Setup(), fs::copy_options::overwrite_existing));
    ASSERT_TRUE(Demo::WriteArchive(root_ + "/Media/" + Demo::kContentArchive, content, &error)) << error;
    switch (media) {
      case StartupCase::kPlainProgram:
        // Returns before the data archive is written, which is the whole point of this case.
        return;
      case StartupCase::kBrokenLocalization:
        // The element is never closed, so the XML is malformed. This relies on the localization
        // being the first file of the data archive.
        data[0].data = "<localization>\r\nOK OK\r\n";
        break;
      case StartupCase::kNoProductData:
        // Removes the second file, which has to be the product data for this case to mean what its
        // name says.
        data.erase(data.begin() + 1);
        break;
      case StartupCase::kPatch:
        data.push_back({"patch.cmd", "StandaloneBundle\r\n"});
        break;
      case StartupCase::kOtherArchive:
        // The break leads on to the write below, so this media holds the regular data archive as
        // well as other.tqx.
        ASSERT_TRUE(Demo::WriteArchive(root_ + "/Media/other.tqx", {{"Readme.txt", "x"}}, &error)) << error;
        break;
      // Already handled by the early return; listed so that the switch names each value of the
      // enum.
      case StartupCase::kDemo:
        break;
    }
    ASSERT_TRUE(Demo::WriteArchive(root_ + "/Media/" + Demo::kFinalArchive, data, &error)) << error;
  }
};

TEST_P(StartupTable, TextAndExitCode) {
  const StartupCase& c = GetParam();
  MakeCaseMedia(c.media);
  std::vector<std::string> arguments = c.arguments;
  // Added for all cases, because the expected text is looked up in this log.
  arguments.push_back("--errors");
  arguments.push_back("C:\\errors.log");
  EXPECT_EQ(RunSetup(arguments), c.exitCode) << Output();
  const std::string log = ReadFile(root_ + "/errors.log");
  EXPECT_NE(log.find(c.text), std::string::npos) << log;
  // Shutdown ran: the temporary folder is gone whatever failed.
  EXPECT_EQ(Leftovers(root_), std::vector<std::string>());
  // Holds for the whole table, as each case in it ends with exit code 1.
  EXPECT_FALSE(fs::exists(InstallFolder() + "Velmora2.exe"));
}

// 303 characters: the drive, colon and backslash plus 300 letters. Three cases pass it to
// different options.
const std::string kLongPath = "C:\\" + std::string(300, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupTable,
    ::testing::Values(
        StartupCase{"NoDataArchive", StartupCase::kPlainProgram, {}, "  ERROR: There is no patch file to apply.", 1},
        StartupCase{"MalformedLocalization",
                    StartupCase::kBrokenLocalization,
                    {},
                    "The file \"Localization.xml\" could not be loaded.",
                    1},
        StartupCase{"MissingProductData", StartupCase::kNoProductData, {}, "ProductData.xml", 1},
        // Patch planning runs and finds no installed product to patch.
        StartupCase{
            "PatchWithoutAnInstalledProduct", StartupCase::kPatch, {}, "ERROR: <FileVelmora II.exeNotFound>", 1},
        StartupCase{"OptOutWithoutLocalization",
                    StartupCase::kOtherArchive,
                    {"--optout", "other.tqx"},
                    "There is no patch file to apply.",
                    1},
        StartupCase{"PathTooLong", StartupCase::kDemo, {"--path", kLongPath}, "\"path\" is too long", 1},
        StartupCase{"TomesTooLong", StartupCase::kDemo, {"--tomes", kLongPath}, "\"tomes\" is too long", 1},
        StartupCase{
            "DestinationTooLong", StartupCase::kDemo, {"--destination", kLongPath}, "\"destination\" is too long", 1},
        StartupCase{"TomesWithoutTheContent", StartupCase::kDemo, {"--tomes", "C:\\Elsewhere"}, "Velmora2Data.tqx", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallerProgramTest, LeftoverBootstrapFoldersGoButWhatTheirLinksNameStays) {
  const std::string temp = root_ + "/Bootstrap/";
  // The setup program runs from this folder, whose name follows the same pattern as the leftovers.
  // It must survive while its sibling goes.
  const std::string own = temp + "Corvane Installer Bootstrap - 7";
  const std::string sibling = temp + "Corvane Installer Bootstrap - 3";
  fs::create_directories(own);
  fs::create_directories(sibling + "/Sub");
  // Does not match the naming pattern, so the cleanup has to leave it alone.
  fs::create_directories(temp + "Other");
  fs::create_directories(root_ + "/Keep");
  std::ofstream(sibling + "/Sub/left.dat") << "left";
  std::ofstream(root_ + "/Keep/precious.txt") << "precious";
  // A link inside a leftover folder. Deleting the folder must remove the link itself and not
  // follow it into Keep.
  fs::create_directory_symlink(root_ + "/Keep", sibling + "/link");
  // Here the leftover is itself a link with a matching name; it has to go while its target stays.
  fs::create_directory_symlink(root_ + "/Keep", temp + "Corvane Installer Bootstrap - 9");
  MakeMedia();
  const std::string program = own + "/" + Demo::kSetupName;
  fs::copy_file(Setup(), program);
  fs::permissions(program, fs::perms::owner_all);
  // The setup program looks for its content next to itself, so the archive moves along with it.
  fs::copy_file(root_ + "/Media/" + Demo::kContentArchive, own + "/" + Demo::kContentArchive);
  EXPECT_EQ(RunSetup({}, program), 0) << Output();
  EXPECT_FALSE(fs::exists(sibling));
  // symlink_status looks at the link and not at its target, so a link left dangling would still be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp + "Corvane Installer Bootstrap - 9")));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(temp + "Other"));
  EXPECT_EQ(ReadFile(root_ + "/Keep/precious.txt"), "precious");
}

// --- Hidden processing ---------------------------------------------------------------------

TEST_F(InstallerProgramTest, HiddenModeReportsToTheControllingProcess) {
  MakeMedia();
  const uint16_t port = StartController({});
  ASSERT_NE(port, 0);
  ASSERT_EQ(RunSetup({"--hiddenProcessing", "1", "--hiddenPort", std::to_string(port)}), 0) << Output();
  // Waits for the controller to end, so its record is finished before it is read.
  EXPECT_EQ(DemoTest::WaitForProgram(controller_), 0);
  const ControllerRecord record = ReadRecord(dir_.Join("controller.txt"));
  EXPECT_TRUE(record.Has("peer 127.0.0.1"));
  EXPECT_TRUE(record.Has("connect 28672"));
  ASSERT_FALSE(record.messages.empty());
  // The record holds decimal numbers; 0x8001 stands there as 32769.
  EXPECT_EQ(record.messages.front().code, 0x8001u);
  EXPECT_EQ(record.messages.front().first, 1001u);
  EXPECT_EQ(record.messages.front().second, static_cast<uint32_t>(lastPid_));
  uint32_t lastProgress = 0;
  bool preparing = false;
  for (const auto& m : record.messages) {
    if (m.code == 0x8003) {
      EXPECT_EQ(m.second, 1000000u);
      // Progress may repeat a value but not go back. Together with the check after the loop it
      // must climb to 1000000, the total each of these messages carries.
      EXPECT_GE(m.first, lastProgress);
      lastProgress = m.first;
    }
    if (m.code == 0x8004) {
      // The length counts one more than the text: "Preparing to install..." has 23 characters and
      // is reported as 24.
      EXPECT_EQ(m.length, m.text.size() + 1);
      EXPECT_EQ(m.third, 1u);
      preparing = preparing || m.text == "Preparing to install...";
    }
  }
  // Starts from 0, so this also fails when no progress message came at all.
  EXPECT_EQ(lastProgress, 1000000u);
  EXPECT_TRUE(preparing);
  EXPECT_EQ(record.messages.back().code, 0x8002u);
  EXPECT_EQ(record.messages.back().first, 1u);
  // Relies on Readme.txt being the second entry of ContentFiles.
  EXPECT_EQ(ReadFile(InstallFolder() + "Readme.txt"), Demo::ContentFiles(ogg_)[1].data);
  // Nothing is launched in hidden mode.
  EXPECT_TRUE(Launches().empty());
}

TEST_F(InstallerProgramTest, HiddenModeStartUpErrorsArriveAsStatusTexts) {
  // The bare installer without any archive, so the start-up fails before there is anything to
  // install.
  fs::copy_file(Installer(), Setup());
  const uint16_t port = StartController({});
  EXPECT_EQ(RunSetup({"--hiddenProcessing", "1", "--hiddenPort", std::to_string(port)}), 1) << Output();
  DemoTest::WaitForProgram(controller_);
  const ControllerRecord record = ReadRecord(dir_.Join("controller.txt"));
  bool seen = false;
  for (const auto& m : record.messages)
    seen = seen || (m.code == 0x8004 && m.text.find("There is no patch file to apply.") != std::string::npos);
  EXPECT_TRUE(seen);
  EXPECT_EQ(Leftovers(root_), std::vector<std::string>());
}

TEST_F(InstallerProgramTest, NoConnectionWithoutHiddenProcessing) {
  MakeMedia();
  const uint16_t port = StartController({});
  // The port is valid and a controller listens, so only the 0 for hidden processing can keep the
  // installer from connecting.
  ASSERT_EQ(RunSetup({"--hiddenProcessing", "0", "--hiddenPort", std::to_string(port)}), 0) << Output();
  // With no connection the controller may wait on, so it is killed before the test waits for its
  // end.
  kill(controller_.pid, SIGKILL);
  DemoTest::WaitForProgram(controller_);
  // Not even the line about a peer may be there.
  EXPECT_TRUE(ReadRecord(dir_.Join("controller.txt")).lines.empty());
}

// A running copy of the game holds the install in its wait for the game to
// close: the controlling process then stops it, or goes away.
class HiddenStop : public InstallerProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HiddenStop, StopsAndRestoresTheMachine) {
  MakeMedia();
  fs::create_directories(InstallFolder());
  const std::string game = InstallFolder() + "Velmora2.exe";
  // A copy of sleep takes the place of the game, so a process really runs from the path the
  // installer is about to replace.
  fs::copy_file("/bin/sleep", game);
  fs::permissions(game, fs::perms::owner_all);
  // Read before the install, to show afterwards that the stopped install left or put back the same
  // bytes.
  const std::string original = ReadFile(game);
  DemoTest::ChildProcess running = DemoTest::StartProgram(game, {"600"}, {}, dir_.Join("game.log"));
  // Registered at once, so TearDown ends the 600 second sleep whatever the checks below do.
  running_.push_back(running.pid);
  // The option says how the controller acts, and the text is the status message it acts on, so the
  // stop falls into the wait for the game to close.
  const uint16_t port = StartController({GetParam(), "Please close Velmora II"});
  EXPECT_EQ(RunSetup({"--hiddenProcessing", "1", "--hiddenPort", std::to_string(port)}), 1) << Output();
  DemoTest::WaitForProgram(controller_);
  const ControllerRecord record = ReadRecord(dir_.Join("controller.txt"));
  // Confirms that the controller did its part; otherwise an install that failed for another reason
  // could pass the checks below.
  EXPECT_TRUE(record.Has(std::string(GetParam()) == "--stop-on" ? "stop sent" : "died"));
  EXPECT_EQ(ReadFile(game), original);
  EXPECT_FALSE(fs::exists(InstallFolder() + "Readme.txt"));
  EXPECT_FALSE(fs::exists(InstallFolder() + Demo::kGameArchive));
  EXPECT_EQ(Leftovers(root_), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Requests, HiddenStop, ::testing::Values("--stop-on", "--die-on"), [](const auto& info) {
  // The parameters contain dashes, which test names may not, so each is mapped to a plain word.
  return std::string(info.param) == "--stop-on" ? "CloseRequest" : "ControllerGone";
});

}  // namespace
