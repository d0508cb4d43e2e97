/*
 * Tests the way from an archive's location text to extracted files on disk, with archives built
 * for each test. The first group checks which archive each kind opens, beside the installer, on a
 * labelled disc or after the prompt, using recorded searches and prompts. The rest extracts:
 * sounds decoded to WAV, names that lead out of the destination, failed writes, the
 * once-per-process record, the fallback from the preload to the main archive, and the texts of
 * decoder failures. Tests that encode sounds are skipped where oggenc is missing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Engine/OggDecompress.h"
#include "MediaFixture.h"
#include "TestSupport/Audio/Audio.h"
#include "TestSupport/FileLayers/FileLayers.h"
#include "TestSupport/Tools.h"

namespace {

using Platform::Config::DriveType;

class InstallerDataTest : public MediaTest {
 protected:
  // Gives the display name of the archive that OpenInstallerDataArchive chose, or the failure
  // text, so that a mismatch shows its reason in the test output. The archive is closed when the
  // local object goes.
  std::string OpenedPath(uint32_t kind) {
    TQXArchive archive;
    const InstallerStatus status = OpenInstallerDataArchive(archive, kind, 0);
    if (status.IsError()) return "failed: " + status.GetMessage();
    return archive.GetDisplayName();
  }
  // The names of the files below a host folder.
  std::vector<std::string> Listing(const std::string& hostFolder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(hostFolder))
      names.push_back(std::filesystem::relative(entry.path(), hostFolder).string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(InstallerDataTest, KindsFallBackToTheInstallerData) {
  for (const char* name : {"internal.tqx", "pre.tqx", "main.tqx", "inst.tqx"})
    WriteArchive(std::string("Installer\\") + name, {{"x.txt", name}});
  Symbols::Instance().Set("InternalArchive", "C:\\Installer\\internal.tqx");
  InstallerProductData& data = InstallerProductData::Instance();
  struct Row {
    const char* preload;
    const char* main;
    const char* installer;
    const char* opened[3];
  };
  // The last column lists the archive for kinds 1 to 3: preload UI, main UI and installer data. In
  // the third row main has no symbol of its own and takes inst.tqx, while preload keeps pre.tqx.
  // In the last row installer data has no symbol and ends at the internal archive.
  const Row rows[] = {
      {nullptr, nullptr, nullptr, {"internal.tqx", "internal.tqx", "internal.tqx"}},
      {nullptr, nullptr, "inst.tqx", {"inst.tqx", "inst.tqx", "inst.tqx"}},
      {"pre.tqx", nullptr, "inst.tqx", {"pre.tqx", "inst.tqx", "inst.tqx"}},
      {"pre.tqx", "main.tqx", nullptr, {"pre.tqx", "main.tqx", "internal.tqx"}},
  };
  for (const Row& row : rows) {
    data.Clear();
    if (row.preload) data.SetLoaded("Win32_PreloadUIData", row.preload);
    if (row.main) data.SetLoaded("Win32_MainUIData", row.main);
    if (row.installer) data.SetLoaded("Win32_InstallerData", row.installer);
    for (uint32_t kind = 1; kind <= 3; ++kind)
      EXPECT_EQ(OpenedPath(kind), std::string("C:\\Installer\\") + row.opened[kind - 1]) << "kind " << kind;
  }
  // Each archive lay beside the installer or was the internal one, so no disc was looked for.
  EXPECT_TRUE(system_.searches.empty());
  EXPECT_EQ(FindOpenArchive(0), 0u);
}

TEST_F(InstallerDataTest, ArchiveOnALabelledDisc) {
  // Drive E: is the disc, drive F: a fixed drive holding the same path.
  Write("media\\disc2\\Data\\inst.tqx", TestSupport::Tqx::BuildArchive({{"x.txt", "disc"}}));
  Write("media\\fixed\\Data\\inst.tqx", TestSupport::Tqx::BuildArchive({{"x.txt", "fixed"}}));
  Platform::Config::SetDrive('E', root_.Host("media\\disc2"), DriveType::CdRom, "GAMEDISC2");
  Platform::Config::SetDrive('F', root_.Host("media\\fixed"), DriveType::Fixed, "");
  // The label is written in another case than the volume's. F: holds the same path on an
  // unlabelled fixed drive, so the path alone must not decide.
  InstallerProductData::Instance().SetLoaded("Win32_InstallerData", "inst.tqx:GameDisc2:Data\\inst.tqx");
  EXPECT_EQ(OpenedPath(kInstallerData), "E:\\Data\\inst.tqx");
  ASSERT_EQ(system_.searches.size(), 1u);
  EXPECT_EQ(system_.searches[0], (std::pair<std::string, std::string>{"GameDisc2", "Data\\inst.tqx"}));
  EXPECT_TRUE(ui_.prompts.empty());

  // Beside the installer it is used, unless the installer itself runs from
  // a disc.
  WriteArchive("Installer\\inst.tqx", {{"x.txt", "beside"}});
  EXPECT_EQ(OpenedPath(kInstallerData), "C:\\Installer\\inst.tqx");
  // G: shows the same host folder as C:\Installer, so G:\inst.tqx exists, but on a disc. The
  // lookup must pass it by and go back to the labelled disc.
  Platform::Config::SetDrive('G', root_.Host("Installer"), DriveType::CdRom, "SETUP");
  StartupValues::Instance().SetBootstrapPath("G:\\");
  EXPECT_EQ(OpenedPath(kInstallerData), "E:\\Data\\inst.tqx");
}

TEST_F(InstallerDataTest, MissingDiscAsksThePrompt) {
  Write("media\\fixed\\Data\\inst.tqx", TestSupport::Tqx::BuildArchive({{"x.txt", "fixed"}}));
  Platform::Config::SetDrive('F', root_.Host("media\\fixed"), DriveType::Fixed, "");
  InstallerProductData::Instance().SetLoaded("Win32_InstallerData", "inst.tqx:GAMEDISC2:Data\\inst.tqx");
  TQXArchive archive;
  // F: holds the right path without the label, so the search fails, the prompt gives no drive, and
  // the result is a cancel with no archive open.
  EXPECT_EQ(OpenInstallerDataArchive(archive, kInstallerData, 0), InstallerStatus::Cancel(""));
  ASSERT_EQ(ui_.prompts.size(), 1u);
  EXPECT_EQ(ui_.prompts[0].label, "GAMEDISC2");
  EXPECT_EQ(ui_.prompts[0].file, "Data\\inst.tqx");
  EXPECT_EQ(ui_.prompts[0].title, "inst.tqx");
  EXPECT_FALSE(archive.IsOpen());
  // The prompt found the disc in F:.
  ui_.answer = "F:\\";
  // The prompt's answer is taken as the drive without another look at its label.
  EXPECT_EQ(OpenedPath(kInstallerData), "F:\\Data\\inst.tqx");
}

TEST_F(InstallerDataTest, LocationWithoutFields) {
  // Without colons the label and the disc path are empty. They are still passed to the search and
  // the prompt, and only the title names the archive.
  InstallerProductData::Instance().SetLoaded("Win32_PreloadUIData", "pre.tqx");
  TQXArchive archive;
  EXPECT_EQ(OpenInstallerDataArchive(archive, kPreloadUIData, 0), InstallerStatus::Cancel(""));
  ASSERT_EQ(system_.searches.size(), 1u);
  EXPECT_EQ(system_.searches[0], (std::pair<std::string, std::string>{"", ""}));
  ASSERT_EQ(ui_.prompts.size(), 1u);
  EXPECT_EQ(ui_.prompts[0].label, "");
  EXPECT_EQ(ui_.prompts[0].file, "");
  EXPECT_EQ(ui_.prompts[0].title, "pre.tqx");
  WriteArchive("Installer\\pre.tqx", {{"x.txt", "beside"}});
  EXPECT_EQ(OpenedPath(kPreloadUIData), "C:\\Installer\\pre.tqx");
}

TEST_F(InstallerDataTest, OggIsExtractedAsWav) {
  if (!TestSupport::HasTool("oggenc")) GTEST_SKIP() << "oggenc missing";
  TestSupport::TempDir work;
  const std::string ogg = TestSupport::Audio::OggEncode(work, "music", TestSupport::Audio::ToneWav(2, 44100, 30000));
  ASSERT_FALSE(ogg.empty());
  WriteArchive("Installer\\inst.tqx", {{"Sound\\music.ogg", ogg}});
  TQXArchive archive;
  ASSERT_EQ(archive.Open("C:\\Installer\\inst.tqx", 2000, 0), InstallerStatus::Success());
  EXPECT_EQ(ExtractTQXFile("C:\\Out\\Sound\\music.ogg", "Sound\\music.ogg", archive.GetHandle()),
            InstallerStatus::Success());
  EXPECT_FALSE(Exists("Out\\Sound\\music.ogg"));
  // A direct decode of the same bytes serves as the reference, so the extraction must neither add
  // nor lose anything.
  std::vector<uint8_t> expected;
  ASSERT_EQ(InstallerDecompressOgg(ogg.data(), static_cast<uint32_t>(ogg.size()), expected),
            InstallerStatus::Success());
  const std::string wav = Read("Out\\Sound\\music.wav");
  EXPECT_EQ(wav, std::string(expected.begin(), expected.end()));
  // 44 bytes of WAV header, then 30000 frames of two 16-bit channels, 4 bytes each: 120044 bytes.
  EXPECT_EQ(wav.size(), 44u + 30000 * 4);
  // Asked for the .ogg name again, it is decoded again (the .ogg is not
  // there); the .wav already in place stays.
  EXPECT_EQ(ExtractTQXFile("C:\\Out\\Sound\\music.ogg", "Sound\\music.ogg", archive.GetHandle()),
            InstallerStatus::Success());
  // One name only: the second decode has left no temporary file beside the .wav.
  EXPECT_EQ(Listing(root_.Host("Out\\Sound")), std::vector<std::string>{"music.wav"});
  // The .wav name of an extraction reads the .ogg from the archive.
  EXPECT_EQ(ExtractInstallerFileFromArchive("Sound\\music.wav", archive.GetHandle(), "C:\\Other\\"),
            InstallerStatus::Success());
  EXPECT_EQ(Read("Other\\Sound\\music.wav"), wav);
}

TEST_F(InstallerDataTest, HostileNamesWriteNothingOutside) {
  WriteArchive("Installer\\inst.tqx", {
                                          {"Pack\\ok.txt", "fine"},
                                          {"Pack\\..\\x", "up"},
                                          {"Pack\\C:\\x", "drive"},
                                          {"Pack\\\\x", "root"},
                                          {"Pack\\a\\..\\..\\x", "up twice"},
                                          {"Pack\\sub\\y.txt", "fine too"},
                                      });
  TQXArchive archive;
  ASSERT_EQ(archive.Open("C:\\Installer\\inst.tqx", 2000, 0), InstallerStatus::Success());
  std::filesystem::create_directories(root_.Host("Dest"));
  // Four of the six names lead out of the folder and two stay inside. The refused ones turn the
  // merged status into an error, yet ok.txt and sub\y.txt are still written.
  const InstallerStatus status = ExtractInstallerFolder(archive.GetHandle(), "Pack\\", "C:\\Dest\\");
  EXPECT_EQ(status.GetSeverity(), InstallerStatus::kError);
  EXPECT_NE(status.GetMessage().find("leaves its folder"), std::string::npos) << status;
  EXPECT_EQ(Listing(root_.Host("Dest")), (std::vector<std::string>{"ok.txt", "sub", "sub/y.txt"}));
  for (const char* outside : {"x", "Dest\\..\\x", "Installer\\x"}) EXPECT_FALSE(Exists(outside)) << outside;
  // Looks over the whole host root, so a file written to an unforeseen place fails the test as
  // well.
  for (const std::string& name : Listing(root_.HostRoot()))
    EXPECT_TRUE(name.rfind("Dest", 0) == 0 || name.rfind("Installer", 0) == 0 || name.rfind(".", 0) == 0 ||
                name.rfind("Users", 0) == 0)
        << name;
  for (const char* name : {"..\\x", "C:\\x", "\\x", "a\\..\\..\\x", "a/../../x"}) {
    EXPECT_FALSE(IsContainedName(name)) << name;
    EXPECT_EQ(ExtractInstallerFileFromArchive(name, archive.GetHandle(), "C:\\Dest\\").GetSeverity(),
              InstallerStatus::kError)
        << name;
  }
  // Dots are refused only as a complete .. component; a..b and ... are ordinary names here.
  for (const char* name : {"a.txt", "a\\b.txt", "a..b\\c", "...\\x"}) EXPECT_TRUE(IsContainedName(name)) << name;
}

TEST_F(InstallerDataTest, FailedWriteLeavesNoTargetAndIsTriedAgain) {
  WriteArchive("Installer\\inst.tqx", {{"big.bin", std::string(100000, 'b')}});
  TQXArchive archive;
  ASSERT_EQ(archive.Open("C:\\Installer\\inst.tqx", 2000, 0), InstallerStatus::Success());
  InstallerStatus status;
  {
    // The faulty layer lasts only for this block, so the second extraction below writes normally.
    TestSupport::FaultFileLayer faults;
    faults.FailNthWrite(1, 4096);
    status = ExtractTQXFile("C:\\Out\\big.bin", "big.bin", archive.GetHandle());
  }
  EXPECT_EQ(status.GetSeverity(), InstallerStatus::kError) << status;
  EXPECT_EQ(Listing(root_.Host("Out")), std::vector<std::string>{});  // no target, no temporary file
  // Works because the failed run left no target: an existing file would have been taken as done.
  EXPECT_EQ(ExtractTQXFile("C:\\Out\\big.bin", "big.bin", archive.GetHandle()), InstallerStatus::Success());
  EXPECT_EQ(Read("Out\\big.bin"), std::string(100000, 'b'));
  // A missing archived file creates nothing either.
  EXPECT_EQ(ExtractTQXFile("C:\\Out\\none.bin", "none.bin", archive.GetHandle()).GetSeverity(),
            InstallerStatus::kError);
  EXPECT_FALSE(Exists("Out\\none.bin"));
}

TEST_F(InstallerDataTest, InstallerDataNamesExtractOncePerProcess) {
  WriteArchive("Installer\\internal.tqx", {{"InstallCD\\Unpack\\page.html", "page"}});
  Symbols::Instance().Set("InternalArchive", "C:\\Installer\\internal.tqx");
  const std::string name = "InstallCD\\Unpack\\page.html";
  // Not in the archive: ERROR, and the name is not recorded.
  EXPECT_EQ(ExtractFromInstallerDataArchive("missing.html", false, kInstallerData, 0).GetSeverity(),
            InstallerStatus::kError);
  // A recorded name would return success here, so the second error shows that failures are not
  // kept.
  EXPECT_EQ(ExtractFromInstallerDataArchive("missing.html", false, kInstallerData, 0).GetSeverity(),
            InstallerStatus::kError);
  // Written under its media name: the map's roots of the archive are
  // stripped.
  const std::string target = TempHost("page.html");
  EXPECT_EQ(ExtractFromInstallerDataArchive(name, false, kInstallerData, 0), InstallerStatus::Success());
  ASSERT_TRUE(HostExists(target));
  // Removed by hand to see whether the next calls write it again.
  std::filesystem::remove(target);
  EXPECT_EQ(ExtractFromInstallerDataArchive(name, false, kInstallerData, 0), InstallerStatus::Success());
  EXPECT_FALSE(HostExists(target));  // recorded: not extracted again
  EXPECT_EQ(ExtractFromInstallerDataArchive(name, false, kPreloadUIData, 0), InstallerStatus::Success());
  EXPECT_TRUE(HostExists(target));  // other kinds are not recorded
  EXPECT_EQ(FindOpenArchive(0), 0u);
}

TEST_F(InstallerDataTest, InstallerFileFromThePreloadElseTheMainArchive) {
  WriteArchive("Installer\\pre.tqx", {{"InstallCD\\Unpack\\first.html", "pre"}});
  WriteArchive("Installer\\main.tqx",
               {{"InstallCD\\Unpack\\first.html", "main"}, {"InstallCD\\Unpack\\second.html", "main"}});
  InstallerProductData::Instance().SetLoaded("Win32_PreloadUIData", "pre.tqx");
  InstallerProductData::Instance().SetLoaded("Win32_MainUIData", "main.tqx");
  // Both archives hold first.html, and the content shows that preload was asked first. The files
  // keep their full archive names below the temporary folder: the map is built from the installer
  // data, and this test sets no Win32_InstallerData.
  EXPECT_EQ(ExtractInstallerFile("InstallCD\\Unpack\\first.html"), InstallerStatus::Success());
  EXPECT_EQ(TestSupport::ReadHostFile(TempHost("InstallCD\\Unpack\\first.html")), "pre");
  // Missing from the preload archive, so it comes from the main one; third.html is in neither and
  // stays an error.
  EXPECT_EQ(ExtractInstallerFile("InstallCD\\Unpack\\second.html"), InstallerStatus::Success());
  EXPECT_EQ(TestSupport::ReadHostFile(TempHost("InstallCD\\Unpack\\second.html")), "main");
  EXPECT_EQ(ExtractInstallerFile("InstallCD\\Unpack\\third.html").GetSeverity(), InstallerStatus::kError);
  InstallerStatus status;
  // The file is already in the temporary folder, so extraction succeeds at once and the path found
  // there is returned.
  EXPECT_EQ(LocateInstallerFile("InstallCD\\Unpack\\second.html", status, true),
            GetTempDataFolder() + "InstallCD\\Unpack\\second.html");
}

TEST_F(InstallerDataTest, DirectFolderExtraction) {
  WriteArchive("Installer\\internal.tqx",
               {{"InstallCD\\Unpack\\Web\\a.html", "a"}, {"InstallCD\\Unpack\\Web\\img\\b.png", "b"}});
  Symbols::Instance().Set("InternalArchive", "C:\\Installer\\internal.tqx");
  // Names are taken relative to the folder, so InstallCD\Unpack\Web\img\b.png becomes img\b.png.
  // The folder name must bring its trailing separator.
  EXPECT_EQ(ExtractFromInstallerDataArchive("InstallCD\\Unpack\\Web\\", true, kInstallerData, 0),
            InstallerStatus::Success());
  EXPECT_EQ(TestSupport::ReadHostFile(TempHost("a.html")), "a");
  EXPECT_EQ(TestSupport::ReadHostFile(TempHost("img\\b.png")), "b");
}

TEST_F(InstallerDataTest, OggFailureTexts) {
  if (!TestSupport::HasTool("oggenc")) GTEST_SKIP() << "oggenc missing";
  TestSupport::TempDir work;
  using TestSupport::Audio::OggEncode;
  using TestSupport::Audio::ToneWav;
  // Six channels are refused outright. The other two streams each differ from low in one property:
  // high in the rate, stereo in the channel count.
  const std::string six = OggEncode(work, "six", ToneWav(6, 44100, 4000));
  const std::string low = OggEncode(work, "low", ToneWav(1, 22050, 8000));
  const std::string high = OggEncode(work, "high", ToneWav(1, 44100, 8000));
  const std::string stereo = OggEncode(work, "stereo", ToneWav(2, 22050, 8000));
  // Ogg streams may be chained by plain concatenation, so low + high is one stream whose rate
  // changes midway. The text gives the new value first, then the old one.
  const struct {
    const char* name;
    std::string bytes;
    const char* text;
  } rows[] = {
      {"six channels", six, "Couldn't decompress Ogg data: channels=6. Call support. (InstallerDecompressOgg)"},
      {"chained rates", low + high,
       "Couldn't decompress Ogg data: sample rate not constant, 44100:22050. Call support. (InstallerDecompressOgg)"},
      {"chained channels", low + stereo,
       "Couldn't decompress Ogg data: channel count not constant, 2:1. Call support. (InstallerDecompressOgg)"},
      {"not ogg", std::string(3000, 'x'),
       "Couldn't decompress Ogg data: ov_open_callbacks=-132. Call support. (InstallerDecompressOgg)"},
      {"truncated", low.substr(0, 60),
       "Couldn't decompress Ogg data: ov_open_callbacks=-132. Call support. (InstallerDecompressOgg)"},
  };
  for (const auto& row : rows) {
    // A marker byte: the output must be unchanged after a failure.
    std::vector<uint8_t> output = {1};
    EXPECT_EQ(InstallerDecompressOgg(row.bytes.data(), static_cast<uint32_t>(row.bytes.size()), output),
              InstallerStatus::Error(row.text))
        << row.name;
    EXPECT_EQ(output, std::vector<uint8_t>{1});
  }
  // Through an extraction, a refused stream leaves no file.
  WriteArchive("Installer\\inst.tqx", {{"six.ogg", six}});
  TQXArchive archive;
  ASSERT_EQ(archive.Open("C:\\Installer\\inst.tqx", 2000, 0), InstallerStatus::Success());
  // rows[0] is the six-channel case, and the extraction has to pass the decoder's text on
  // unchanged.
  EXPECT_EQ(ExtractTQXFile("C:\\Out\\six.ogg", "six.ogg", archive.GetHandle()), InstallerStatus::Error(rows[0].text));
  EXPECT_FALSE(Exists("Out\\six.wav"));
}

}  // namespace
