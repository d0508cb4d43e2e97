/*
 * Checks that notices come back in sending order, with the association event under its own word
 * and another event under the general one.
 */
#include <gtest/gtest.h>

#include "Platform/Shell/Notices.h"
#include "TestSupport/TempDir.h"

TEST(ShellNotices, EachNoticeIsOneLineOfTheMachine) {
  TestSupport::ScopedDataRoot root;
  EXPECT_TRUE(Platform::Shell::RecordedNotices().empty());
  Platform::Shell::NotifyChange(Platform::Shell::kNoticeAssociationsChanged, 0);
  Platform::Shell::NotifyChange(0x2, 1);
  EXPECT_EQ(Platform::Shell::RecordedNotices(),
            (std::vector<std::string>{"assocchanged 0x08000000 0", "notice 0x00000002 1"}));
}
