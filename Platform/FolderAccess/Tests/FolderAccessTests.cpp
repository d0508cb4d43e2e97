/*
 * Checks that a granted request is recorded word for word while the folder's mode stays as it was,
 * that a refused one leaves no trace, and that a damaged record is reported. The folders are made
 * on the host under a ScopedDataRoot and then named in requests by their Windows paths.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Platform/Config.h"
#include "Platform/FolderAccess/FolderAccess.h"
#include "TestSupport/TempDir.h"

using namespace Platform;
using FolderAccess::Grant;

namespace {

mode_t ModeOf(const std::string& host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 ? st.st_mode : 0;
}

}  // namespace

TEST(FolderAccess, GrantsAreRecordedAndFoldersLeftAlone) {
  TestSupport::ScopedDataRoot root;
  std::filesystem::create_directories(root.Host("Program Files/Velmora II"));
  std::filesystem::create_directories(root.Host("ProgramData/Corvane"));
  const mode_t before = ModeOf(root.Host("Program Files/Velmora II"));
  const Grant a{"C:\\Program Files\\Velmora II\\", "BUILTIN\\Users", 0xD01F01FF, 3};
  // Names the existing ProgramData/Corvane in another case. The folder must be found, yet the
  // record keeps the caller's spelling, just as it keeps the closing backslash of the first path.
  const Grant b{"c:\\programdata\\CORVANE", "BUILTIN\\Users", 0xD01F01FF, 3};
  EXPECT_EQ(FolderAccess::RequestGrant(a), 0u);
  EXPECT_EQ(FolderAccess::RequestGrant(b), 0u);  // case-blind, as the file layer finds folders
  EXPECT_EQ(ModeOf(root.Host("Program Files/Velmora II")), before);
  std::vector<Grant> grants;
  ASSERT_TRUE(FolderAccess::RecordedGrants(&grants));
  EXPECT_EQ(grants, (std::vector<Grant>{a, b}));
  EXPECT_EQ(TestSupport::ReadHostFile(FolderAccess::RecordPath()),
            "corvane-folder-access 1\n"
            "grant \"C:\\\\Program Files\\\\Velmora II\\\\\" \"BUILTIN\\\\Users\" 0xd01f01ff 3\n"
            "grant \"c:\\\\programdata\\\\CORVANE\" \"BUILTIN\\\\Users\" 0xd01f01ff 3\n");
}

TEST(FolderAccess, RefusedRequestsRecordNothing) {
  TestSupport::ScopedDataRoot root;
  std::filesystem::create_directories(root.Host("Games"));
  TestSupport::WriteHostFile(root.Host("file.txt"), "x");
  // A missing folder and a plain file both answer kErrorFileNotFound; an unmapped drive and a path
  // without a drive answer kErrorPathNotFound.
  struct Case {
    const char* folder;
    uint32_t error;
  } cases[] = {
      {"C:\\Missing", FolderAccess::kErrorFileNotFound},
      {"C:\\file.txt", FolderAccess::kErrorFileNotFound},
      {"Q:\\Games", FolderAccess::kErrorPathNotFound},
      {"Games", FolderAccess::kErrorPathNotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderAccess::RequestGrant({c.folder, "BUILTIN\\Users", 1, 3}), c.error) << c.folder;
  }
  {
    // C:\Games exists, so the answer 5 can only come from the guard.
    FolderAccess::ScopedRefusal refuse([](const Grant& g) { return g.folder == "C:\\Games" ? 5u : 0u; });
    EXPECT_EQ(FolderAccess::RequestGrant({"C:\\Games", "BUILTIN\\Users", 1, 3}), 5u);
  }
  // The stale entry shows that reading a record that was never written empties the list instead of
  // leaving it alone.
  std::vector<Grant> grants{{"stale", "", 0, 0}};
  ASSERT_TRUE(FolderAccess::RecordedGrants(&grants));
  EXPECT_TRUE(grants.empty());
  // The same request goes through once the guard is gone, and becomes the only one recorded.
  EXPECT_EQ(FolderAccess::RequestGrant({"C:\\Games", "BUILTIN\\Users", 1, 3}), 0u);
  ASSERT_TRUE(FolderAccess::RecordedGrants(&grants));
  EXPECT_EQ(grants.size(), 1u);
}

TEST(FolderAccess, ADamagedRecordIsReported) {
  const char* bad[] = {
      "grant \"C:\\\\x\" \"u\" 1 3\n",                           // no header
      "corvane-folder-access 1\ngrant \"C:\\\\x\" \"u\" 1\n",    // a field short
      "corvane-folder-access 1\ngrant \"C:\\\\x\" \"u\" 1 3",    // no final newline
      "corvane-folder-access 1\nallow \"C:\\\\x\" \"u\" 1 3\n",  // unknown line
      "corvane-folder-access 1\ngrant \"C:\\\\x\" \"u\" 1 3 4\n",
  };
  for (const char* text : bad) {
    std::vector<Grant> grants;
    EXPECT_FALSE(FolderAccess::ParseGrantRecord(text, &grants)) << text;
    // The list must not keep the grants read before the bad line.
    EXPECT_TRUE(grants.empty());
  }
}
