/*
 * Builds a small archive on the temporary drive and runs TQXArchive, TQXFile and TQXEnumerator
 * over it. An archive is opened first, and its handle is then passed to the file and listing
 * wrappers; handle 0 stands for a search without a given archive. Failures are compared with their
 * full text, which names the file, the archive and the method. Some tests also call the archive
 * library directly, either to read its last error or to invalidate a handle behind a wrapper's
 * back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Engine/TQXArchive.h"
#include "Engine/TextUtil.h"
#include "FileFixture.h"
#include "TestSupport/FileLayers/FileLayers.h"
#include "TestSupport/Tqx/TqxBuilder.h"

namespace {

using Corvane::kFileOpReadAt;
using TestSupport::Tqx::BuildFile;

class TQXArchiveTest : public WrapperTest {
 protected:
  // The base set-up is called explicitly because this override hides it; without it the localized
  // texts would not be loaded.
  void SetUp() override {
    WrapperTest::SetUp();
    std::vector<BuildFile> files(4);
    files[0].name = "a.txt";
    files[0].data = "alpha contents";
    files[1].name = "dir\\b.txt";
    // Large and compressed, so that reading it back tests unpacking, whereas a.txt is stored with
    // the builder's default setting.
    files[1].data = std::string(10000, 'b');
    files[1].compress = true;
    files[2].name = "gone.txt";
    // Marked as deleted: opening it must fail, yet a listing that asks for deleted entries still
    // shows it.
    files[2].deleted = true;
    files[3].name = "Localization.xml";
    files[3].data = "<localization/>";
    Write("d\\test.tqx", TestSupport::Tqx::BuildArchive(files));
    // Has no archive structure at all, for the tests of a file that exists but cannot be opened as
    // an archive.
    Write("d\\notarchive.tqx", std::string(4096, 'z'));
  }
  static constexpr const char* kArchive = "C:\\d\\test.tqx";
};

TEST_F(TQXArchiveTest, OpenReadAndCloseAFile) {
  TQXArchive archive;
  ASSERT_EQ(archive.Open("C:/d/test.tqx", 1000, 0), InstallerStatus::Success());
  EXPECT_TRUE(archive.IsOpen());
  EXPECT_NE(archive.GetDisplayName().find("test.tqx"), std::string::npos);
  TQXFile file;
  ASSERT_EQ(file.OpenDefaultView("dir\\b.txt", archive.GetHandle()), InstallerStatus::Success());
  EXPECT_EQ(file.GetArchive(), archive.GetHandle());
  EXPECT_EQ(file.GetName(), "dir\\b.txt");
  // The name is converted first, so the comparison does not depend on the separators the archive
  // library hands back.
  EXPECT_EQ(ToNativePath(file.GetArchiveName()), kArchive);
  uint32_t size = 0;
  EXPECT_EQ(file.GetFileSize(size), InstallerStatus::Success());
  EXPECT_EQ(size, 10000u);
  // Sized from GetFileSize, which gives the unpacked length of 10000, because Read needs room for
  // the whole request.
  std::string data(size, '\0');
  EXPECT_EQ(file.Read(size, data.data()), InstallerStatus::Success());
  EXPECT_EQ(data, std::string(10000, 'b'));
  EXPECT_EQ(file.Close(), InstallerStatus::Success());
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(archive.Close(), InstallerStatus::Success());
  EXPECT_FALSE(archive.IsOpen());
}

TEST_F(TQXArchiveTest, AnyOpenArchiveAndTheDisk) {
  TQXArchive archive;
  ASSERT_EQ(archive.Open(kArchive, 1000, 0), InstallerStatus::Success());
  TQXFile inArchive;
  // With handle 0 the open archives are searched, and the file then reports the archive in which
  // it was found.
  ASSERT_EQ(inArchive.OpenDefaultView("a.txt", 0), InstallerStatus::Success());
  EXPECT_EQ(inArchive.GetArchive(), archive.GetHandle());
  Write("d\\loose.txt", "on disk");
  TQXFile onDisk;
  // Handle 0 also reaches files on disk. Such a file has archive handle 0 and a placeholder as its
  // archive name, so callers can tell the two cases apart.
  ASSERT_EQ(onDisk.OpenDefaultView("C:\\d\\loose.txt", 0), InstallerStatus::Success());
  EXPECT_EQ(onDisk.GetArchive(), 0u);
  EXPECT_EQ(onDisk.GetArchiveName(), "<unknown>");
  std::vector<uint8_t> buffer;
  EXPECT_EQ(ReadArchivedFileAnyArchive("a.txt", buffer), InstallerStatus::Success());
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "alpha contents");
  EXPECT_EQ(ReadArchivedFile("Localization.xml", archive.GetHandle(), buffer), InstallerStatus::Success());
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "<localization/>");
  const uint32_t view[4] = {0, 0, 0, 0};
  TQXFile withView;
  // The forward slash is accepted, although the archive stores the name with a backslash.
  EXPECT_EQ(withView.OpenWithView("dir/b.txt", view), InstallerStatus::Success());
}

TEST_F(TQXArchiveTest, ArchiveFailureTexts) {
  TQXArchive archive;
  ASSERT_EQ(archive.Open(kArchive, 1000, 0), InstallerStatus::Success());
  // Taken while the archive is open, since the expected texts below name the archive that blocks
  // the second open.
  const std::string openName = ToNativePath(archive.GetDisplayName());
  EXPECT_EQ(
      archive.Open("C:/d/other.tqx", 1000, 0),
      InstallerStatus::Error("C:\\d\\other.tqx: already open as " + openName + ". Call support. (TQXArchive::Open)"));
  // The text ends in TQXArchive::Open here too, so the message does not show which of the two
  // methods was called.
  EXPECT_EQ(
      archive.OpenOnIOUnit("C:/d/other.tqx", 0, 0, 2000, 0),
      InstallerStatus::Error("C:\\d\\other.tqx: already open as " + openName + ". Call support. (TQXArchive::Open)"));

  TQXArchive missing;
  const InstallerStatus notFound = missing.Open("C:/d/none.tqx", 1000, 0);
  EXPECT_EQ(notFound.GetSeverity(), InstallerStatus::kError);
  // The library's last error is read before another library call can replace it, so the expected
  // number follows what the failed open left behind.
  EXPECT_EQ(notFound.GetMessage(), "Error " + std::to_string(GrFileGetLastError()) +
                                       " opening C:\\d\\none.tqx. Call support. (TQXArchive::Open)");
  EXPECT_FALSE(missing.IsOpen());
  // The file exists, so the failure comes from its contents: 4096 equal bytes give error 108,
  // through both ways of opening.
  EXPECT_EQ(missing.Open("C:/d/notarchive.tqx", 1000, 0),
            InstallerStatus::Error("Error 108 opening C:\\d\\notarchive.tqx. Call support. (TQXArchive::Open)"));
  EXPECT_EQ(missing.OpenOnIOUnit("C:/d/notarchive.tqx", 0, 0, 2000, 0),
            InstallerStatus::Error("Error 108 opening C:\\d\\notarchive.tqx. Call support. (TQXArchive::Open)"));
  EXPECT_FALSE(missing.IsOpen());
  // A closed object closes with SUCCESS and an empty message.
  EXPECT_EQ(missing.Close(), InstallerStatus::Success());

  // An archive closed behind the object's back: the close fails, the handle is cleared.
  ASSERT_TRUE(GrFileCloseArchive(archive.GetHandle()));
  const InstallerStatus closed = archive.Close();
  EXPECT_EQ(closed.GetSeverity(), InstallerStatus::kError);
  EXPECT_EQ(closed.GetMessage(), "Error " + std::to_string(GrFileGetLastError()) +
                                     " closing <unknown>. Call support. (TQXArchive::Close/GrFileCloseArchive)");
  // The handle is dropped despite the error, so a failed close is not repeated by the destructor.
  EXPECT_FALSE(archive.IsOpen());
}

TEST_F(TQXArchiveTest, OpenOnIOUnitLeavesNoExtraReference) {
  {
    TQXArchive archive;
    ASSERT_EQ(archive.OpenOnIOUnit("C:\\d\\test.tqx", 0, 0, 2000, 0), InstallerStatus::Success());
    std::vector<uint8_t> buffer;
    EXPECT_EQ(ReadArchivedFile("a.txt", archive.GetHandle(), buffer), InstallerStatus::Success());
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "alpha contents");
  }
  // Closing the archive released its file: nothing holds it open.
  EXPECT_TRUE(Corvane::File::Delete(kArchive));
}

TEST_F(TQXArchiveTest, FileFailureTexts) {
  TQXArchive archive;
  ASSERT_EQ(archive.Open(kArchive, 1000, 0), InstallerStatus::Success());
  const std::string name = ToNativePath(archive.GetDisplayName());
  TQXFile file;
  // The message shows the name with a backslash although it was asked for with a slash.
  EXPECT_EQ(
      file.Open("no/such.txt", nullptr, archive.GetHandle()),
      InstallerStatus::Error("Error 2 opening no\\such.txt in " + name + ". Call support. (TQXFile::OpenFromArchive)"));
  // Without a particular archive, the text says <any> where the archive name would stand.
  EXPECT_EQ(file.OpenDefaultView("no/such.txt", 0),
            InstallerStatus::Error("Error 2 opening no\\such.txt in <any>. Call support. (TQXFile::OpenFromArchive)"));
  EXPECT_EQ(file.OpenDefaultView("gone.txt", archive.GetHandle()).GetSeverity(), InstallerStatus::kError);
  EXPECT_FALSE(file.IsOpen());
  // A marker value that both failing GetFileSize calls must leave alone.
  uint32_t size = 5;
  EXPECT_EQ(file.GetFileSize(size).GetSeverity(), InstallerStatus::kError);
  EXPECT_NE(file.GetFileSize(size).GetMessage().find("(TQXFile::GetFileSize)"), std::string::npos);
  EXPECT_EQ(size, 5u);

  ASSERT_EQ(file.OpenDefaultView("a.txt", archive.GetHandle()), InstallerStatus::Success());
  char b[128];
  // "alpha contents" has 14 bytes, so a request for 128 comes up short and is reported as media
  // error 38. The text names the file, its archive and the volume.
  EXPECT_EQ(file.Read(128, b), InstallerStatus::Error("Media error 38 reading a.txt in " + name +
                                                      " on C:\\. Call support. (TQXFile::Read)"));
  // The object still holds a.txt, and no Close comes in between: opening a second file on it
  // succeeds, where TQXArchive::Open would refuse.
  ASSERT_EQ(file.OpenDefaultView("dir\\b.txt", archive.GetHandle()), InstallerStatus::Success());
  {
    TestSupport::FaultFileLayer faults;
    // Set before the first read of dir\b.txt. Both faults are used, as in the InstallerFile tests,
    // so that a retry does not hide the failure.
    faults.FailNth(kFileOpReadAt, 1, 5);
    faults.FailNthRead(1);
    EXPECT_EQ(file.Read(100, b), InstallerStatus::Error("Media error 5 reading dir\\b.txt in " + name +
                                                        " on C:\\. Call support. (TQXFile::Read)"));
  }
  // Filled beforehand to show that a failed read by name hands back an empty buffer and not stale
  // bytes.
  std::vector<uint8_t> buffer(4, 1);
  EXPECT_EQ(ReadArchivedFile("none.txt", archive.GetHandle(), buffer).GetSeverity(), InstallerStatus::kError);
  EXPECT_TRUE(buffer.empty());
}

TEST_F(TQXArchiveTest, FilesOf4GiBOrMoreAreRefused) {
  Write("d\\big.bin", "");
  ASSERT_EQ(truncate(Host("d\\big.bin").c_str(), 5ll << 30), 0);
  TQXFile file;
  ASSERT_EQ(file.OpenDefaultView("C:\\d\\big.bin", 0), InstallerStatus::Success());
  uint32_t size = 0;
  // Unlike InstallerFile::GetFileSize, which caps the size and warns, this is an error for a 5 GiB
  // file. The text also lacks the request to call support.
  EXPECT_EQ(file.GetFileSize(size),
            InstallerStatus::Error("C:\\d\\big.bin is 4 GB or more. (TQXFile::GetCompressedFileSize)"));
}

TEST_F(TQXArchiveTest, LocateInArchive) {
  TQXArchive archive;
  ASSERT_EQ(archive.Open(kArchive, 1000, 0), InstallerStatus::Success());
  TQXFile file;
  EXPECT_EQ(file.LocateInArchive(archive.GetHandle(), "a.txt"), InstallerStatus::Success());
  EXPECT_EQ(file.GetArchive(), archive.GetHandle());
  TQXFile other;
  // A file that is not found gives an error with an empty message, so callers have to test the
  // severity and not the text.
  EXPECT_EQ(other.LocateInArchive(archive.GetHandle(), "missing.txt"), InstallerStatus::Error(""));
  EXPECT_EQ(other.GetArchive(), 0u);
}

TEST_F(TQXArchiveTest, EnumerateTheListing) {
  TQXArchive archive;
  ASSERT_EQ(archive.Open(kArchive, 1000, 0), InstallerStatus::Success());
  TQXEnumerator listing;
  // The recursive flag is needed for the entry in the dir folder, and the deleted flag for
  // gone.txt.
  ASSERT_EQ(listing.Open(archive.GetHandle(), "", GRFILE_ENUM_RECURSIVE | GRFILE_ENUM_FILES | GRFILE_ENUM_DELETED),
            InstallerStatus::Success());
  std::set<std::string> files, deleted;
  // Bounds the loop in case the listing does not end; normally the empty name stops it after the
  // four entries.
  for (int guard = 0; guard < 100; ++guard) {
    std::string name;
    // Starts as true so that the check at the end proves Enumerate sets it to false there.
    bool isDeleted = true;
    ASSERT_EQ(listing.Enumerate(name, isDeleted), InstallerStatus::Success());
    if (name.empty()) {
      EXPECT_FALSE(isDeleted);
      break;
    }
    (isDeleted ? deleted : files).insert(name);
  }
  EXPECT_EQ(files, (std::set<std::string>{"a.txt", "dir\\b.txt", "Localization.xml"}));
  EXPECT_EQ(deleted, (std::set<std::string>{"gone.txt"}));
  // At the end the listing keeps answering SUCCESS with an empty name.
  std::string name = "x";
  EXPECT_EQ(listing.Next(name), InstallerStatus::Success());
  EXPECT_EQ(name, "");

  const std::string display = ToNativePath(archive.GetDisplayName());
  // A listing that has reached its end still counts as open and must be closed before it is used
  // again. Both names in the text are the archive's, as that is what a listing is identified by.
  EXPECT_EQ(listing.Open(archive.GetHandle(), "", GRFILE_ENUM_FILES),
            InstallerStatus::Error(display + ": already open as " + display + ". Call support. (TQXEnumerator::Open)"));
  TQXEnumerator folders;
  // Asking for folders alone is accepted by Open; the failure comes with the first entry
  // requested.
  ASSERT_EQ(folders.Open(archive.GetHandle(), "", GRFILE_ENUM_FOLDERS), InstallerStatus::Success());
  EXPECT_EQ(folders.Next(name),
            InstallerStatus::Error("Error 3 reading " + display + ". Call support. (TQXEnumerator::Enumerate)"));

  // Both listings are closed before the archive they read from.
  listing.Close();
  folders.Close();
  TQXEnumerator onClosed;
  // Copied before the archive closes, to have a handle that was valid once and is now stale.
  const uint32_t handle = archive.GetHandle();
  ASSERT_EQ(archive.Close(), InstallerStatus::Success());
  // The stale handle is caught in Open itself, with a text that has no error number, and the
  // listing stays closed.
  EXPECT_EQ(onClosed.Open(handle, "", GRFILE_ENUM_FILES),
            InstallerStatus::Error("Error reading <unknown>. Call support. (TQXEnumerator::Open)"));
  EXPECT_FALSE(onClosed.IsOpen());
}

// A plain TEST without the fixture, because these two placeholders need neither a drive nor loaded
// texts. Handle 0 and a handle that matches no open archive are told apart, and neither yields an
// empty string.
TEST(ArchiveDisplayName, NoArchiveAndAnUnknownOne) {
  EXPECT_EQ(GetArchiveDisplayName(0), "<any>");
  EXPECT_EQ(GetArchiveDisplayName(0x7FFFFFF0u), "<unknown>");
}

}  // namespace
