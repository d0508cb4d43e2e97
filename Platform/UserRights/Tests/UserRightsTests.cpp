/*
 * Checks the administrator rule on given facts, then that the live answer follows from this
 * process's facts unless a guard overrides it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/UserRights/UserRights.h"

using namespace Platform::UserRights;

TEST(UserRights, AdministratorsAreTheSuperuserAndTheAdministeringGroups) {
  // Names must match whole and in the same case, so "Sudo", "sudoers" and "adm" give no rights.
  struct Case {
    unsigned uid;
    std::vector<std::string> groups;
    bool administrator;
  } cases[] = {
      {0, {}, true},
      {0, {"users"}, true},
      {1000, {}, false},
      {1000, {"users", "audio"}, false},
      {1000, {"users", "sudo"}, true},
      {1000, {"wheel"}, true},
      {1000, {"admin"}, true},
      {1000, {"Sudo", "sudoers", "wheels", "adm"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAdministratorFrom(c.uid, c.groups), c.administrator) << c.uid;
}

TEST(UserRights, TheProcessFactsDecideUnlessATestDoes) {
  EXPECT_EQ(CurrentUserId(), static_cast<unsigned>(geteuid()));
  // Computed, not fixed, because the answer depends on who runs the tests.
  const bool real = IsAdministratorFrom(CurrentUserId(), CurrentGroupNames());
  EXPECT_EQ(IsAdministrator(), real);
  {
    ScopedAdministrator no(false);
    EXPECT_FALSE(IsAdministrator());
    {
      ScopedAdministrator yes(true);
      EXPECT_TRUE(IsAdministrator());
    }
    // The inner guard must bring back the outer guard's answer, not the real one.
    EXPECT_FALSE(IsAdministrator());
  }
  EXPECT_EQ(IsAdministrator(), real);
}
