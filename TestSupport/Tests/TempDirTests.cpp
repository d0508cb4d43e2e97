/*
 * Checks that a TempDir deletes its whole tree when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport/TempDir.h"

TEST(TempDir, RemovesEverythingIncludingReadOnlyEntries) {
  std::string path;
  {
    TestSupport::TempDir dir;
    path = dir.Path();
    const std::string f = dir.WriteFile("a/b/c.txt", "hello");
    EXPECT_EQ(dir.ReadFile("a/b/c.txt"), "hello");
    // An ordinary user can't unlink c.txt from a directory without write permission, so a plain
    // removal would fail here.
    std::filesystem::permissions(dir.Join("a/b"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}
