/*
 * Checks the Games Explorer calls from three sides: GUID text in and out, the results of adding,
 * updating and removing one game, and the refusal to write over a store that cannot be parsed. The
 * two tests that touch the store create a ScopedDataRoot before their first call, then compare the
 * store file byte for byte. A change to the text format therefore fails here, even when reading
 * back what was written still works.
 */
#include <gtest/gtest.h>

#include "Platform/GamesExplorer/GamesExplorer.h"
#include "TestSupport/TempDir.h"

using namespace Platform;

TEST(GamesExplorer, GuidTexts) {
  struct Row {
    const char* text;
    bool parses;
    const char* printed;
  };
  // The refused rows are, in order: braces, a last group one digit short, one digit long, a dash
  // moved by one place at unchanged total length, path text, a digit outside the hexadecimal
  // range, and nothing at all.
  const Row rows[] = {
      {"6b7bf1f4-1f2b-4e8a-9c1d-0a1b2c3d4e5f", true, "{6B7BF1F4-1F2B-4E8A-9C1D-0A1B2C3D4E5F}"},
      {"00000000-0000-0000-0000-000000000001", true, "{00000000-0000-0000-0000-000000000001}"},
      {"{6B7BF1F4-1F2B-4E8A-9C1D-0A1B2C3D4E5F}", false, ""},
      {"6B7BF1F4-1F2B-4E8A-9C1D-0A1B2C3D4E5", false, ""},
      {"6B7BF1F4-1F2B-4E8A-9C1D-0A1B2C3D4E5FF", false, ""},
      {"6B7BF1F41-F2B-4E8A-9C1D-0A1B2C3D4E5F", false, ""},
      {"..\\..\\Windows-0000-0000-0000-00000000", false, ""},
      {"6B7BF1F4-1F2B-4E8A-9C1D-0A1B2C3D4E5G", false, ""},
      {"", false, ""},
  };
  for (const Row& r : rows) {
    GamesExplorer::Guid id;
    EXPECT_EQ(GamesExplorer::ParseGuid(r.text, &id), r.parses) << r.text;
    if (r.parses) {
      EXPECT_EQ(GamesExplorer::FormatGuid(id), r.printed);
    } else {
      EXPECT_TRUE(id.IsNull());
    }
  }
}

TEST(GamesExplorer, AddFailsForAKnownGameAndUpdateCounts) {
  TestSupport::ScopedDataRoot root;
  GamesExplorer::Guid id, other;
  ASSERT_TRUE(GamesExplorer::ParseGuid("6B7BF1F4-1F2B-4E8A-9C1D-0A1B2C3D4E5F", &id));
  ASSERT_TRUE(GamesExplorer::ParseGuid("00000000-0000-0000-0000-000000000002", &other));
  EXPECT_EQ(GamesExplorer::UpdateGame(id), GamesExplorer::kErrorNotFound);
  EXPECT_EQ(GamesExplorer::AddGame("C:\\Games\\Velmora\\Velmora.exe", "C:\\Games\\Velmora\\", 3, id),
            GamesExplorer::kOk);
  // Offers other paths under the same GUID; the store text compared below shows that the first
  // entry is kept.
  EXPECT_EQ(GamesExplorer::AddGame("C:\\elsewhere.exe", "C:\\", 3, id), GamesExplorer::kErrorAlreadyExists);
  EXPECT_EQ(GamesExplorer::UpdateGame(id), GamesExplorer::kOk);
  EXPECT_EQ(GamesExplorer::AddGame("C:\\x.exe", "C:\\", 3, GamesExplorer::Guid{}),
            GamesExplorer::kErrorInvalidArgument);
  // Uses the GUID that is not listed, so only the empty path can be the reason for the refusal.
  EXPECT_EQ(GamesExplorer::AddGame("", "C:\\", 3, other), GamesExplorer::kErrorInvalidArgument);
  // Backslashes are doubled inside the quotes. The last two numbers are the scope, 3, and the
  // update count, 1: the UpdateGame before the add failed and left no trace.
  EXPECT_EQ(TestSupport::ReadHostFile(GamesExplorer::StorePath()),
            "corvane-games-explorer 1\n"
            "game 6B7BF1F4-1F2B-4E8A-9C1D-0A1B2C3D4E5F \"C:\\\\Games\\\\Velmora\\\\Velmora.exe\" "
            "\"C:\\\\Games\\\\Velmora\\\\\" 3 1\n"
            "end\n");
  {
    GamesExplorer::ScopedUnavailable away;
    EXPECT_EQ(GamesExplorer::UpdateGame(id), GamesExplorer::kErrorFail);
  }
  EXPECT_EQ(GamesExplorer::RemoveGame(id), GamesExplorer::kOk);
  std::vector<GamesExplorer::Game> games;
  ASSERT_TRUE(GamesExplorer::ListGames(&games));
  EXPECT_TRUE(games.empty());
}

TEST(GamesExplorer, ADamagedStoreIsNeverOverwritten) {
  TestSupport::ScopedDataRoot root;
  // Header, quoting and end line are in order; the entry is bad because it carries the null GUID.
  const std::string damaged =
      "corvane-games-explorer 1\ngame 00000000-0000-0000-0000-000000000000 \"a\" \"b\" 3 0\nend\n";
  TestSupport::WriteHostFile(GamesExplorer::StorePath(), damaged);
  GamesExplorer::Guid id;
  ASSERT_TRUE(GamesExplorer::ParseGuid("00000000-0000-0000-0000-000000000002", &id));
  EXPECT_EQ(GamesExplorer::AddGame("C:\\x.exe", "C:\\", 3, id), GamesExplorer::kErrorFail);
  EXPECT_EQ(TestSupport::ReadHostFile(GamesExplorer::StorePath()), damaged);
}
