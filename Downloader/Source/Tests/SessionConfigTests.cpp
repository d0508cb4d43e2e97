/*
 * Checks the default session configuration and how a profile number, flags and a settings map turn
 * into limits, buffer sizes and calls on the engine's components. The table test calls
 * ApplyProfileSettings directly and compares the resulting values. The EngineProfile tests set
 * requestedProfile, run ApplyProfile with a time and compare the component calls and the state
 * left behind. RecordingComponents takes the place of real components and writes each call as
 * text, so one expectation covers arguments and order together. Expected numbers are literals, so
 * a deliberate change of a limit has to be repeated here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SessionConfig.h"

using testing::ElementsAre;

namespace {

TEST(SessionConfig, Defaults) {
  // A const object without an initializer compiles only if the type's constructor or member
  // initializers set its members, so this line also guards against a field left uninitialized.
  const SessionConfig c;
  EXPECT_EQ(c.listenPort, 3724u);
  EXPECT_EQ(c.minPort, 6881u);
  EXPECT_EQ(c.maxPort, 6999u);
  EXPECT_EQ(c.maxUploadRate, 0u);
  EXPECT_EQ(c.minUploads, 4u);
  EXPECT_EQ(c.maxUploads, 20u);
  EXPECT_EQ(c.maxAllowIn, 55u);
  EXPECT_EQ(c.maxRequests, 200u);
  EXPECT_EQ(c.word7, 10u);
  EXPECT_EQ(c.requestSize, 16384u);
  EXPECT_EQ(c.maxSliceSize, 131072u);
  EXPECT_EQ(c.maxConnectionsPerPeerId, 1u);
  EXPECT_EQ(c.pieceStateWord, 3u);
  EXPECT_EQ(c.ratePeriod, 20u);
  EXPECT_EQ(c.rateFudge, 5u);
  EXPECT_EQ(c.rarestFirstCutoff, 4u);
  EXPECT_EQ(c.snubTime, 30u);
  EXPECT_EQ(c.requestBacklog, 5u);
  EXPECT_EQ(c.statusInterval, 1000u);
  EXPECT_EQ(c.noPieceTimeout, 300u);
  EXPECT_EQ(c.idleTimeout, 60u);
  EXPECT_EQ(c.keepAliveInterval, 40u);
  EXPECT_EQ(c.word19, 30u);
  EXPECT_EQ(c.directDownloadThresholdOverride, 0u);
  EXPECT_FALSE(c.testMode);
  EXPECT_TRUE(c.resolveLocalAddress && c.exactPort && c.checkHashes);
  EXPECT_EQ(c.downloadFolderState, -1);
  EXPECT_FALSE(c.delayFirstAnnounce);
  EXPECT_TRUE(c.optionFlag3 && c.profileSwitching);
  EXPECT_EQ(c.signedWord27, -2);
  // One expectation covers the group: a single flag that starts as true fails it, but the message
  // does not say which one.
  EXPECT_FALSE(c.preallocate || c.announceDisabled || c.filterServerAddresses || c.filterOtherAddresses ||
               c.filterSpecialAddresses || c.filterNonSpecialAddresses || c.closeSeedToSeed ||
               c.directDownloadDisabled || c.chunkedStorage || c.stopOnLowDisk || c.restartAllowed || c.uploadBoost ||
               c.streamingMode || c.fastProfileA || c.fastProfileB || c.localDiscoveryOff || c.downloadPaused);
  EXPECT_TRUE(c.resumeFileEnabled);
  EXPECT_EQ(c.word39, 20u);
  EXPECT_EQ(c.upnpMode, 10u);
  EXPECT_TRUE(c.newThreshold);
  EXPECT_TRUE(c.serverUrl.empty() && c.trackerList.empty() && c.downloadFolder.empty() && c.cookieName.empty() &&
              c.cookieValue.empty() && c.numbers34.empty());
  EXPECT_FALSE(c.AnyModeFlag());
}

TEST(SessionConfig, AnyModeFlag) {
  // Each round sets one flag on a fresh config, which shows that each of the three is enough by
  // itself. The conditional below yields the member itself, not a copy, so the assignment reaches
  // it: round 1 sets fastProfileB.
  for (int which = 0; which < 3; ++which) {
    SessionConfig c;
    (which == 0 ? c.fastProfileA : which == 1 ? c.fastProfileB : c.chunkedStorage) = true;
    EXPECT_TRUE(c.AnyModeFlag()) << which;
  }
}

// The component calls of a profile change, in order.
class RecordingComponents final : public ProfileComponents {
 public:
  // One text per call, arguments in parameter order. Tests clear it to drop the calls made by
  // their own preparation.
  std::vector<std::string> calls;
  // The sizes from the latest SetSocketBufferSizes call. They stay 0 without such a call, so a
  // skipped call also fails the table test.
  uint32_t first = 0, second = 0;
  void SetSocketBufferSizes(uint32_t a, uint32_t b) override {
    first = a;
    second = b;
    calls.push_back("buffers " + std::to_string(a) + " " + std::to_string(b));
  }
  // std::to_string turns the bool into an int, hence "slowWrites 1" and "slowWrites 0" in the
  // expected lists.
  void SetSlowWrites(bool slow) override { calls.push_back("slowWrites " + std::to_string(slow)); }
  void SetSlowChecks(bool slow) override { calls.push_back("slowChecks " + std::to_string(slow)); }
  void SetStorageSlowMode(bool slow) override { calls.push_back("storageSlow " + std::to_string(slow)); }
  // The maximum comes first: "uploads 20 4" means at most 20 and at least 4.
  void SetUploadSlots(uint32_t max, uint32_t min) override {
    calls.push_back("uploads " + std::to_string(max) + " " + std::to_string(min));
  }
  void SetRequestLimits(uint32_t max, uint32_t backlog) override {
    calls.push_back("requests " + std::to_string(max) + " " + std::to_string(backlog));
  }
  void SetMaxConnections(uint32_t n) override { calls.push_back("connections " + std::to_string(n)); }
  void EnforceMaxConnections() override { calls.push_back("enforce"); }
};

// One row of the table: the inputs first, then the values expected after the call. Rows use
// designated initializers, which must follow the declaration order here. An expected limit without
// a default that a row leaves out becomes 0, so a forgotten one shows up as a failed comparison.
struct ProfileCase {
  const char* name;
  uint32_t profile;
  bool fastA = false;
  bool fastB = false;
  ProfileSettings settings = {};
  uint32_t thresholdOverride = 0;
  // Expected.
  uint32_t minUploads, maxUploads, maxAllowIn, maxRequests, requestBacklog;
  // From here on the defaults describe the common outcome, and a row names only what differs from
  // it.
  uint32_t maxUploadRate = 0;
  uint32_t perPeerId = 1;
  bool newThreshold = true;
  // The pair expected for profiles 0 and 2 in this table; the two rows for profile 1 override it.
  uint32_t bufferFirst = 8192, bufferSecond = 32768;
  uint32_t threshold = kDefaultDirectDownloadThreshold;
};
// Test logs show the case by its name, not as bytes.
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

// Empty on purpose: it only ties the parameter type to the TEST_P below.
class ProfileTable : public testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileTable, EngineProfileSettings) {
  const ProfileCase& c = GetParam();
  EngineProfileValues values;
  // The flags and the override travel inside the config, not as arguments, so they must be set
  // before ApplyProfileSettings runs.
  values.config.fastProfileA = c.fastA;
  values.config.fastProfileB = c.fastB;
  values.config.directDownloadThresholdOverride = c.thresholdOverride;
  RecordingComponents components;
  ApplyProfileSettings(values, c.profile, c.settings, components);
  const SessionConfig& got = values.config;
  EXPECT_EQ(got.minUploads, c.minUploads);
  EXPECT_EQ(got.maxUploads, c.maxUploads);
  EXPECT_EQ(got.maxAllowIn, c.maxAllowIn);
  EXPECT_EQ(got.maxRequests, c.maxRequests);
  EXPECT_EQ(got.requestBacklog, c.requestBacklog);
  EXPECT_EQ(got.maxUploadRate, c.maxUploadRate);
  EXPECT_EQ(got.maxConnectionsPerPeerId, c.perPeerId);
  EXPECT_EQ(got.newThreshold, c.newThreshold);
  // The buffer sizes are compared as the component received them.
  EXPECT_EQ(components.first, c.bufferFirst);
  EXPECT_EQ(components.second, c.bufferSecond);
  EXPECT_EQ(values.directDownloadThreshold, c.threshold);
}

// Rows come in groups that are best read against each other. With both flags, maxAllowIn is 100 as
// for B alone, not the 1000 of A, while A's upload rate of 10000 stays. Profile 7 gives the same
// limits as profile 0. Under profile 0 the "[DownloaderFast]maxUploads" value of 99 has no effect
// and "[Downloader]maxUploads" gives 2. A SendBufSize without RcvBufSize leaves 8192 and 32768,
// while both keys together give 111 and 222.
const ProfileCase kProfileCases[] = {
    {.name = "Downloader",
     .profile = 0,
     .minUploads = 4,
     .maxUploads = 20,
     .maxAllowIn = 55,
     .maxRequests = 200,
     .requestBacklog = 5},
    {.name = "DownloaderFastA",
     .profile = 0,
     .fastA = true,
     .minUploads = 4,
     .maxUploads = 100,
     .maxAllowIn = 1000,
     .maxRequests = 200,
     .requestBacklog = 5,
     .maxUploadRate = 10000},
    {.name = "DownloaderFastB",
     .profile = 0,
     .fastB = true,
     .minUploads = 4,
     .maxUploads = 100,
     .maxAllowIn = 100,
     .maxRequests = 200,
     .requestBacklog = 5,
     .perPeerId = 75},
    // A first, then B over it.
    {.name = "DownloaderBothFlags",
     .profile = 0,
     .fastA = true,
     .fastB = true,
     .minUploads = 4,
     .maxUploads = 100,
     .maxAllowIn = 100,
     .maxRequests = 200,
     .requestBacklog = 5,
     .maxUploadRate = 10000,
     .perPeerId = 75},
    {.name = "Fast",
     .profile = 2,
     .minUploads = 4,
     .maxUploads = 100,
     .maxAllowIn = 100,
     .maxRequests = 200,
     .requestBacklog = 10},
    {.name = "FastIgnoresFlags",
     .profile = 2,
     .fastA = true,
     .minUploads = 4,
     .maxUploads = 100,
     .maxAllowIn = 100,
     .maxRequests = 200,
     .requestBacklog = 10},
    {.name = "BackgroundEmptyMap",
     .profile = 1,
     .minUploads = 2,
     .maxUploads = 2,
     .maxAllowIn = 20,
     .maxRequests = 8,
     .requestBacklog = 2,
     .bufferFirst = 3072,
     .bufferSecond = 3072},
    {.name = "UnknownNumberIsDownloader",
     .profile = 7,
     .minUploads = 4,
     .maxUploads = 20,
     .maxAllowIn = 55,
     .maxRequests = 200,
     .requestBacklog = 5},
    {.name = "KeysOfItsOwnProfile",
     .profile = 0,
     .settings = {{"[Downloader]minUploads", "1"},
                  {"[Downloader]maxUploads", "2"},
                  {"[Downloader]maxRequests", "3"},
                  {"[Downloader]maxAllowIn", "4"},
                  {"[Downloader]requestBacklog", "6"},
                  {"[DownloaderFast]maxUploads", "99"}},
     .minUploads = 1,
     .maxUploads = 2,
     .maxAllowIn = 4,
     .maxRequests = 3,
     .requestBacklog = 6},
    {.name = "NewThresholdZero",
     .profile = 0,
     .settings = {{"[Downloader]newThreshold", "0"}},
     .minUploads = 4,
     .maxUploads = 20,
     .maxAllowIn = 55,
     .maxRequests = 200,
     .requestBacklog = 5,
     .newThreshold = false},
    {.name = "SendBufSizeAloneIsIgnored",
     .profile = 2,
     .settings = {{"[DownloaderFast]SendBufSize", "1000"}},
     .minUploads = 4,
     .maxUploads = 100,
     .maxAllowIn = 100,
     .maxRequests = 200,
     .requestBacklog = 10},
    {.name = "BothBufferKeys",
     .profile = 1,
     .settings = {{"[BackgroundDownloader]SendBufSize", "111"}, {"[BackgroundDownloader]RcvBufSize", "222"}},
     .minUploads = 2,
     .maxUploads = 2,
     .maxAllowIn = 20,
     .maxRequests = 8,
     .requestBacklog = 2,
     .bufferFirst = 111,
     .bufferSecond = 222},
    {.name = "ThresholdOverride",
     .profile = 0,
     .thresholdOverride = 4096,
     .minUploads = 4,
     .maxUploads = 20,
     .maxAllowIn = 55,
     .maxRequests = 200,
     .requestBacklog = 5,
     .threshold = 4096},
    // The key comes after the override.
    {.name = "ThresholdKeyAfterOverride",
     .profile = 0,
     .settings = {{"[Downloader]directDownloadThreshold", "777"}},
     .thresholdOverride = 4096,
     .minUploads = 4,
     .maxUploads = 20,
     .maxAllowIn = 55,
     .maxRequests = 200,
     .requestBacklog = 5,
     .threshold = 777},
};

// The case name becomes part of the test name, so GoogleTest needs it to be unique, not empty and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Profiles, ProfileTable, testing::ValuesIn(kProfileCases),
                         [](const testing::TestParamInfo<ProfileCase>& info) { return info.param.name; });

TEST(EngineProfile, SwitchToBackgroundAndBack) {
  EngineProfileValues values;
  RecordingComponents components;
  const ProfileSettings none;
  // Brings the values to the downloader profile first; the calls this makes are then cleared, so
  // the list below holds the switch alone.
  ApplyProfileSettings(values, 0, none, components);
  components.calls.clear();

  values.requestedProfile = 1;
  ApplyProfile(values, none, components, 5000);
  EXPECT_EQ(values.profile, 1u);
  EXPECT_TRUE(values.background);
  // ElementsAre compares the whole list in order, so an extra, missing or moved call fails. Here
  // the maximum falls from 55 to 20 and "enforce" must come last, after the new maximum has been
  // set.
  EXPECT_THAT(components.calls, ElementsAre("buffers 3072 3072", "slowWrites 1", "slowChecks 1", "storageSlow 1",
                                            "uploads 2 2", "requests 8 2", "connections 20", "enforce"));
  // Entering the background profile at time 5000 leaves the tracker time alone; the way back at
  // 9000 sets it to 9000 + 1000 = 10000.
  EXPECT_EQ(values.nextTrackerCheck, 0u);

  components.calls.clear();
  values.requestedProfile = 0;
  ApplyProfile(values, none, components, 9000);
  EXPECT_EQ(values.profile, 0u);
  EXPECT_FALSE(values.background);
  // Leaving the background profile checks the tracker a second later.
  EXPECT_EQ(values.nextTrackerCheck, 10000u);
  // The way back raises the maximum from 20 to 55, and no "enforce" is expected.
  EXPECT_THAT(components.calls, ElementsAre("buffers 8192 32768", "slowWrites 0", "slowChecks 0", "storageSlow 0",
                                            "uploads 20 4", "requests 200 5", "connections 55"));
}

TEST(EngineProfile, LeavingFastEnforcesTheNewMaximum) {
  EngineProfileValues values;
  // Both numbers are set so that profile 2 looks settled, without its limits ever being applied to
  // the config. "enforce" is still expected below, so it must not depend on finding the fast
  // profile's 100 there.
  values.profile = values.requestedProfile = 2;
  // This flag is why the expected list has no "storageSlow 0", unlike the switch back from the
  // background profile.
  values.config.chunkedStorage = true;
  RecordingComponents components;
  values.requestedProfile = 0;
  ApplyProfile(values, {}, components, 0);
  // Chunked storage keeps its own pace.
  EXPECT_THAT(components.calls, ElementsAre("buffers 8192 32768", "slowWrites 0", "slowChecks 0", "uploads 20 4",
                                            "requests 200 5", "connections 55", "enforce"));
}

TEST(EngineProfile, NothingChangesWithoutARequestOrWithSwitchingOff) {
  EngineProfileValues values;
  RecordingComponents components;
  // No request was made, so this call must leave the components alone.
  ApplyProfile(values, {}, components, 0);
  EXPECT_TRUE(components.calls.empty());
  values.config.profileSwitching = false;
  // Now a request is pending, but switching is off: no calls, and the profile stays 0. The list is
  // not cleared in between because the first half has just shown it to be empty.
  values.requestedProfile = 1;
  ApplyProfile(values, {}, components, 0);
  EXPECT_TRUE(components.calls.empty());
  EXPECT_EQ(values.profile, 0u);
}

TEST(EngineProfile, UnknownRequestRunsTheDownloaderProfileAsZero) {
  EngineProfileValues values;
  // A marker value. Request 7 ends up as profile 0, which is already the current one, so only the
  // change from 3 to 20 shows that the settings were really applied.
  values.config.maxUploads = 3;
  values.requestedProfile = 7;
  RecordingComponents components;
  ApplyProfile(values, {}, components, 0);
  // The request itself is rewritten to 0. It then equals the current profile, the state in which
  // the test above expects no further calls.
  EXPECT_EQ(values.requestedProfile, 0u);
  EXPECT_EQ(values.profile, 0u);
  EXPECT_EQ(values.config.maxUploads, 20u);
  EXPECT_EQ(values.config.maxAllowIn, 55u);
  EXPECT_FALSE(values.background);
}

}  // namespace
