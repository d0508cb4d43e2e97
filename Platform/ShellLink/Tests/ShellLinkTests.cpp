/*
 * Saves links under a temporary data root and checks both the exact text on disk and what loading
 * gives back. Paths go in as C: paths, while root.Host gives the place on the host where the same
 * file must appear. Refusals are tested as plain false results, and the formatter and the URI
 * builder are also called directly.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/ShellLink/ShellLink.h"
#include "TestSupport/TempDir.h"

using namespace Platform;

TEST(ShellLink, SavesADesktopEntryAndReadsItBack) {
  TestSupport::ScopedDataRoot root;
  std::filesystem::create_directories(root.Host("Games/Velmora"));
  const ShellLink::Link link{"C:\\Games\\Velmora\\Velmora II.exe", " Play\tit\\now\n", "C:\\Games\\Velmora\\",
                             "-windowed \"x\""};
  ASSERT_TRUE(ShellLink::Save("C:\\Games\\Velmora\\Play.lnk", link));
  EXPECT_EQ(TestSupport::ReadHostFile(root.Host("Games/Velmora/Play.lnk")),
            "[Desktop Entry]\nVersion=1.0\nType=Link\nName=Play\nComment=\\sPlay\\tit\\\\now\\n\n"
            "URL=" +
                ShellLink::FileUri(root.Host("Games/Velmora/Velmora II.exe")) +
                "\n"
                "X-Corvane-Target=C:\\\\Games\\\\Velmora\\\\Velmora II.exe\n"
                "X-Corvane-WorkingDirectory=C:\\\\Games\\\\Velmora\\\\\n"
                "X-Corvane-Arguments=-windowed \"x\"\n");
  ShellLink::Link back;
  // The same path in another case must find the same file.
  ASSERT_TRUE(ShellLink::Load("c:\\games\\velmora\\PLAY.LNK", &back));
  EXPECT_EQ(back, link);
  // A second save replaces the first whole and leaves no temporary file.
  ASSERT_TRUE(ShellLink::Save("C:\\Games\\Velmora\\Play.lnk", {"C:\\b.exe", "", "", ""}));
  ASSERT_TRUE(ShellLink::Load("C:\\Games\\Velmora\\Play.lnk", &back));
  EXPECT_EQ(back.target, "C:\\b.exe");
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root.Host("Games/Velmora"))) ++entries, (void)e;
  EXPECT_EQ(entries, 1u);
}

TEST(ShellLink, RefusesMissingFoldersAndForeignFiles) {
  TestSupport::ScopedDataRoot root;
  // Save must not create the missing parent folder.
  EXPECT_FALSE(ShellLink::Save("C:\\Nowhere\\Play.lnk", {"C:\\a.exe", "", "", ""}));
  TestSupport::WriteHostFile(root.Host("x.lnk"), "L\0\0\0 binary");
  ShellLink::Link link;
  EXPECT_FALSE(ShellLink::Load("C:\\x.lnk", &link));
  EXPECT_FALSE(ShellLink::Load("C:\\missing.lnk", &link));
}

TEST(ShellLink, ControlCharactersBecomeReplacementCharacters) {
  const std::string text = ShellLink::FormatDesktopEntry("a\x01z", {"C:\\t\x7F.exe", "", "", ""});
  EXPECT_NE(text.find("Name=a\xEF\xBF\xBDz\n"), std::string::npos);
  EXPECT_NE(text.find("X-Corvane-Target=C:\\\\t\xEF\xBF\xBD.exe\n"), std::string::npos);
  // Slashes stay, and ü is escaped as its two UTF-8 bytes, C3 and BC.
  EXPECT_EQ(ShellLink::FileUri("/a b/ü%"), "file:///a%20b/%C3%BC%25");
}
