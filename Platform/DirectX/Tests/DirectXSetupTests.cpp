/*
 * Takes one library path through the whole sequence of no file, no export and answered calls, then
 * compares the complete log with the expected lines.
 */
#include <gtest/gtest.h>

#include "Platform/DirectX/DirectXSetup.h"
#include "TestSupport/TempDir.h"

using namespace Platform;

class DirectXSetupTest : public ::testing::Test {
 protected:
  // The behaviour belongs to the process, not to root_, so without this reset it would carry over
  // into the next test.
  void TearDown() override { DirectX::ResetLibraryBehaviour(); }
  TestSupport::ScopedDataRoot root_;
};

TEST_F(DirectXSetupTest, AnswersFromTheBehaviourAndRecordsEveryCall) {
  const char* library = "C:\\Media\\DirectX\\dsetup.dll";
  uint32_t version = 0, revision = 0;
  EXPECT_FALSE(DirectX::GetVersion(library, &version, &revision));  // no library file
  // The content is no real library; the calls need only a file at that path.
  TestSupport::WriteHostFile(root_.Host("Media/DirectX/dsetup.dll"), "MZ never run");
  EXPECT_FALSE(DirectX::GetVersion(library, &version, &revision));  // no version call by default
  DirectX::LibraryBehaviour b;
  b.hasGetVersion = true;
  b.version = 9;
  b.revision = 0x1a;
  b.eulaAnswer = 7;
  b.setupResult = -9;
  b.hasShowEula = true;
  DirectX::SetLibraryBehaviour(b);
  EXPECT_EQ(DirectX::GetVersion(library, &version, &revision), 1);
  EXPECT_EQ(version, 9u);
  EXPECT_EQ(revision, 0x1au);
  EXPECT_EQ(DirectX::ShowEula(library, 5), 7);
  EXPECT_EQ(DirectX::Setup(library, 5, "C:\\Media\\DirectX\\", 0x10018), -9);
  // Quoting doubles a backslash in the log and the C++ literal doubles it again, so four here
  // stand for one in the path.
  EXPECT_EQ(DirectX::RecordedCalls(),
            (std::vector<std::string>{
                "DirectXSetupGetVersion \"C:\\\\Media\\\\DirectX\\\\dsetup.dll\" no library",
                "DirectXSetupGetVersion \"C:\\\\Media\\\\DirectX\\\\dsetup.dll\" no export",
                "DirectXSetupGetVersion \"C:\\\\Media\\\\DirectX\\\\dsetup.dll\" -> 1 0x00000009 0x0000001a",
                "DirectXSetupShowEULA \"C:\\\\Media\\\\DirectX\\\\dsetup.dll\" 0x00000005 -> 7",
                "DirectXSetupW \"C:\\\\Media\\\\DirectX\\\\dsetup.dll\" 0x00000005 \"C:\\\\Media\\\\DirectX\\\\\" "
                "0x00010018 -> -9 (recorded; nothing run)",
            }));
}
