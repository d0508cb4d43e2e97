// The upload throttle: the cap from the upload limit, the boost and the fast
// profile, the wait it sets, and the release of the slowest uploads after it.
//
// Every case uploads its bytes in one go on a fresh measure at one instant
// of the fake clock: the short window then reads bytes / 8 per second, the
// measure's mark lies 5 s back (the fudge), and the wait is
// trunc(5 x rate / cap) - 5 seconds, so a throttle starts at 1.2 x the cap.

#include "PeerSet/Tests/Socketless.h"

namespace PeerSetTest {
namespace {

const Torrent& Four() {
  static const Torrent t = MakeTorrent({{"u.bin", 4 * 65536}}, 65536, 29);
  return t;
}

struct ThrottleCase {
  const char* name;
  bool boost;
  uint32_t profile;
  uint32_t limit;  // bytes per second
  int32_t bytes;
  uint32_t wait;  // 0: not throttled
};

void PrintTo(const ThrottleCase& c, std::ostream* out) { *out << c.name; }

class UploadThrottleTest : public SocketlessTest, public ::testing::WithParamInterface<ThrottleCase> {};

TEST_P(UploadThrottleTest, CapAndWait) {
  const ThrottleCase& c = GetParam();
  SessionConfig config;
  config.uploadBoost = c.boost;
  SocketlessSet& set = Make(Four(), false, config);
  set.session.profile.store(c.profile);
  set.connecter->SetMaxUploadRate(c.limit);
  set.connecter->AccountUpload(c.bytes, false);
  EXPECT_EQ(set.connecter->IsUploadThrottled(), c.wait != 0);
  if (c.wait != 0) {
    const uint32_t now = static_cast<uint32_t>(Corvane::Time::GetSeconds());
    EXPECT_EQ(set.connecter->ThrottleEnd(), now + c.wait);
  }
  EXPECT_EQ(set.UploadMeasure().GetTotal(), c.bytes);
  EXPECT_EQ(set.FastUploadMeasure().GetTotal(), c.profile == kProfileFast ? c.bytes : 0);
}

// 12288 = 3 x 4096 (the boost's floor); x 5 in the fast profile. 286331154
// x 15 is 4294967310: a 32-bit product would wrap to 14 bytes per second.
INSTANTIATE_TEST_SUITE_P(
    Caps, UploadThrottleTest,
    ::testing::Values(ThrottleCase{"BoostAtTwiceTheCap", true, 0, 0, 8 * 24576, 5},
                      ThrottleCase{"BoostAtTheCap", true, 0, 0, 8 * 12288, 0},
                      ThrottleCase{"BoostJustBelowAWait", true, 0, 0, 8 * 14745, 0},
                      ThrottleCase{"BoostAtTheFirstWait", true, 0, 0, 8 * 14746, 1},
                      ThrottleCase{"BoostFastBelowItsCap", true, kProfileFast, 0, 8 * 24576, 0},
                      ThrottleCase{"BoostFastJustBelowAWait", true, kProfileFast, 0, 8 * 73727, 0},
                      ThrottleCase{"BoostFastAtTheFirstWait", true, kProfileFast, 0, 8 * 73728, 1},
                      ThrottleCase{"NoLimitNoBoost", false, 0, 0, 1 << 30, 0},
                      ThrottleCase{"LimitAtTwice", false, 0, 20000, 8 * 40000, 5},
                      ThrottleCase{"BoostTriplesALimit", true, 0, 20000, 8 * 40000, 0},
                      ThrottleCase{"FastTimesFiveNoWrap", true, kProfileFast, 286331154, 1 << 30, 0},
                      ThrottleCase{"FarAboveWaitsTwenty", false, 0, 1000, 8 * 1000000, 20}),
    [](const ::testing::TestParamInfo<ThrottleCase>& info) { return std::string(info.param.name); });

class UploadReleaseTest : public SocketlessTest {};

// While throttled no piece goes out. At the throttle's end the release serves
// the slowest upload first and stops once its sends throttle again.
TEST_F(UploadReleaseTest, AtTheEndTheSlowestUploadIsServedFirstUntilTheThrottleReturns) {
  SocketlessSet& set = Make(Four(), true);
  SocketlessConnecter& c = *set.connecter;
  const uint32_t slow = Connect(set, 0x0A000001, "slow");
  const uint32_t fast = Connect(set, 0x0A000002, "fast");
  for (uint32_t h : {slow, fast}) c.Feed(h, Msg(PeerWire::kInterested));
  c.Process();
  ASSERT_FALSE(c.FindConnection(slow)->Upload().IsChoked());
  ASSERT_FALSE(c.FindConnection(fast)->Upload().IsChoked());
  // Without a limit: "fast" takes three blocks, "slow" one (65536 bytes,
  // 8192 per second on the session's measure).
  for (uint32_t b = 0; b < 3; ++b) c.Feed(fast, Msg(PeerWire::kRequest, {b, 0, 16384}));
  c.Feed(slow, Msg(PeerWire::kRequest, {0, 0, 16384}));
  c.Process();
  ASSERT_EQ(c.TakeSent(fast).size(), 3u);
  ASSERT_EQ(c.TakeSent(slow).size(), 1u);
  ASSERT_FALSE(c.IsUploadThrottled());

  // A limit of 4096: trunc(5 x 8192 / 4096) - 5 = 5 s to wait.
  c.SetMaxUploadRate(4096);
  c.AccountUpload(0, false);
  ASSERT_TRUE(c.IsUploadThrottled());
  const uint32_t start = static_cast<uint32_t>(Corvane::Time::GetSeconds());
  ASSERT_EQ(c.ThrottleEnd(), start + 5);
  for (uint32_t h : {fast, slow}) c.Feed(h, Msg(PeerWire::kRequest, {3, 16384, 16384}));
  c.Process();
  clock_.AdvanceMs(4000);
  c.Process();
  EXPECT_TRUE(c.TakeSent(fast).empty());
  EXPECT_TRUE(c.TakeSent(slow).empty());
  EXPECT_TRUE(c.IsUploadThrottled());

  // At the end, with the limit at 9000 (above the last rate, 8192): "slow"
  // is served; its block makes 81920 bytes in the window, 10240 per second,
  // and trunc(10 x 10240 / 9000) - 10 = 1 s more to wait, so "fast" waits.
  clock_.AdvanceMs(1000);
  c.SetMaxUploadRate(9000);
  c.Process();
  EXPECT_EQ(c.TakeSentText(slow), std::vector<std::string>{"piece 3 16384"});
  EXPECT_TRUE(c.TakeSent(fast).empty());
  EXPECT_TRUE(c.IsUploadThrottled());
  EXPECT_EQ(c.ThrottleEnd(), start + 6);
  EXPECT_TRUE(c.FindConnection(fast)->Upload().HasRequests());
}

}  // namespace
}  // namespace PeerSetTest
