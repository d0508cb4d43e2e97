/*
 * Starts two virtual X servers at once and checks that their displays differ, that a program run
 * on one sees that server's screen size, and that a program which cannot be found gives a nonzero
 * status.
 */
#include <gtest/gtest.h>

#include "TestSupport/Tools.h"
#include "TestSupport/X11/Xvfb.h"

namespace {

TEST(Xvfb, TwoServersOnTheirOwnDisplays) {
  if (!TestSupport::HasTool("Xvfb") || !TestSupport::HasTool("xdpyinfo")) GTEST_SKIP() << "Xvfb or xdpyinfo missing";
  TestSupport::X11::Xvfb a(640, 480), b;
  ASSERT_TRUE(a.Running());
  ASSERT_TRUE(b.Running());
  EXPECT_NE(a.Display(), b.Display());
  std::string info;
  EXPECT_EQ(a.Run({"xdpyinfo"}, &info), 0);
  EXPECT_NE(info.find("640x480 pixels"), std::string::npos) << info.substr(0, 400);
  EXPECT_NE(a.Run({"no-such-program-at-all"}), 0);
}

}  // namespace
