/*
 * Fills a SessionConfig with the limits of one of three tuning profiles, lets settings keys
 * replace them and hands the result to the running components. ApplyProfile is the entry for a
 * live switch: it decides whether anything changes, then calls ApplyProfileSettings, which updates
 * the config, the direct-download threshold and the socket buffers. Only after that may the limits
 * be read from values.config and passed on. At every stage built-in numbers come first and
 * settings keys last, so a key wins.
 */
#include "SessionConfig.h"

#include <string>

namespace {

// The constants below fill this by position, so the field order matters: {4, 20, 200, 55, 5} means
// 20 upload slots, 200 requests and 55 connections at most. Swapping two fields would compile and
// exchange their limits.
struct ProfileLimits {
  uint32_t minUploads;
  uint32_t maxUploads;
  uint32_t maxRequests;
  uint32_t maxAllowIn;
  uint32_t requestBacklog;
};

constexpr ProfileLimits kDownloaderLimits = {4, 20, 200, 55, 5};
constexpr ProfileLimits kFastLimits = {4, 100, 200, 100, 10};
constexpr ProfileLimits kBackgroundLimits = {2, 2, 8, 20, 2};

struct SocketBuffers {
  uint32_t first;   // receive
  uint32_t second;  // send
};
constexpr SocketBuffers kForegroundBuffers = {8192, 32768};
constexpr SocketBuffers kBackgroundBuffers = {3072, 3072};

// Overwrites these five fields only. Others, such as newThreshold and maxUploadRate, keep what an
// earlier profile or the caller left in them.
void SetLimits(SessionConfig& config, const ProfileLimits& limits) {
  config.minUploads = limits.minUploads;
  config.maxUploads = limits.maxUploads;
  config.maxRequests = limits.maxRequests;
  config.maxAllowIn = limits.maxAllowIn;
  config.requestBacklog = limits.requestBacklog;
}

int64_t Key(const ProfileSettings& settings, const char* profile, const char* key) {
  return ProfileValue(settings, (std::string(profile) + key).c_str());
}

// -1 means that no key replaces the value. Zero is a real setting and is stored.
void TakeKeys(SessionConfig& config, const ProfileSettings& settings, const char* profile) {
  struct Field {
    const char* key;
    uint32_t SessionConfig::*field;
  };
  static constexpr Field kFields[] = {
      {"minUploads", &SessionConfig::minUploads},         {"maxUploads", &SessionConfig::maxUploads},
      {"maxRequests", &SessionConfig::maxRequests},       {"maxAllowIn", &SessionConfig::maxAllowIn},
      {"requestBacklog", &SessionConfig::requestBacklog},
  };
  for (const Field& f : kFields) {
    const int64_t v = Key(settings, profile, f.key);
    // The test is made on 64 bits, so 4294967295 is not mistaken for -1. The cast then keeps the
    // low 32 bits: 4294967297 would become 1.
    if (v != -1) config.*f.field = static_cast<uint32_t>(v);
  }
  const int64_t v = Key(settings, profile, "newThreshold");
  if (v != -1) config.newThreshold = v != 0;
}

// Unknown numbers fall back to the downloader name, just as ApplyConfigProfile falls back to its
// limits, so limits and keys come from the same profile.
const char* ProfileName(uint32_t number) {
  if (number == kProfileBackground) return kBackgroundProfileName;
  if (number == kProfileFast) return kFastProfileName;
  return kDownloaderProfileName;
}

void ApplyConfigProfile(SessionConfig& config, uint32_t number, const ProfileSettings& settings) {
  if (number == kProfileBackground)
    config.ApplyBackgroundProfile(settings);
  else if (number == kProfileFast)
    config.ApplyFastProfile(settings);
  else
    config.ApplyDownloaderProfile(settings);
}

}  // namespace

// The order decides which value wins. With both flags set, the second block lowers maxAllowIn from
// 1000 to 100, while maxUploadRate stays 10000 from the first; a maxAllowIn key would replace
// either.
void SessionConfig::ApplyDownloaderProfile(const ProfileSettings& settings) {
  SetLimits(*this, kDownloaderLimits);
  if (fastProfileA) {
    maxUploads = 100;
    maxUploadRate = 10000;
    maxAllowIn = 1000;
  }
  if (fastProfileB) {
    maxUploads = 100;
    maxAllowIn = 100;
    maxConnectionsPerPeerId = 75;
  }
  TakeKeys(*this, settings, kDownloaderProfileName);
}

void SessionConfig::ApplyFastProfile(const ProfileSettings& settings) {
  SetLimits(*this, kFastLimits);
  TakeKeys(*this, settings, kFastProfileName);
}

void SessionConfig::ApplyBackgroundProfile(const ProfileSettings& settings) {
  SetLimits(*this, kBackgroundLimits);
  TakeKeys(*this, settings, kBackgroundProfileName);
}

void ApplyProfileSettings(EngineProfileValues& values, uint32_t number, const ProfileSettings& settings,
                          ProfileComponents& components) {
  ApplyConfigProfile(values.config, number, settings);
  // Zero leaves the current threshold alone. The directDownloadThreshold key is read later and
  // beats the override: override 5 and key 7 give 7.
  if (values.config.directDownloadThresholdOverride != 0)
    values.directDownloadThreshold = values.config.directDownloadThresholdOverride;
  const char* name = ProfileName(number);
  const SocketBuffers buffers = number == kProfileBackground ? kBackgroundBuffers : kForegroundBuffers;
  // The profile's own pair goes out first, so it stays in force unless both buffer keys are
  // present.
  components.SetSocketBufferSizes(buffers.first, buffers.second);
  const int64_t threshold = Key(settings, name, "directDownloadThreshold");
  if (threshold != -1) values.directDownloadThreshold = static_cast<uint32_t>(threshold);
  const int64_t send = Key(settings, name, "SendBufSize");
  const int64_t receive = Key(settings, name, "RcvBufSize");
  if (send != -1 && receive != -1)
    components.SetSocketBufferSizes(static_cast<uint32_t>(send), static_cast<uint32_t>(receive));
}

void ApplyProfile(EngineProfileValues& values, const ProfileSettings& settings, ProfileComponents& components,
                  uint32_t nowMilliseconds) {
  if (!values.config.profileSwitching || values.requestedProfile == values.profile) return;
  const uint32_t old = values.profile;
  // Written back, not just mapped locally: a request for 7 becomes 0 and then matches the stored
  // profile, so the next call returns early instead of applying the profile again.
  if (values.requestedProfile != kProfileBackground && values.requestedProfile != kProfileFast)
    values.requestedProfile = kProfileDownloader;
  const uint32_t requested = values.requestedProfile;
  ApplyProfileSettings(values, requested, settings, components);
  values.background = requested == kProfileBackground;

  components.SetSlowWrites(values.background);
  components.SetSlowChecks(values.background);
  if (!values.config.chunkedStorage) components.SetStorageSlowMode(values.background);
  components.SetUploadSlots(values.config.maxUploads, values.config.minUploads);
  components.SetRequestLimits(values.config.maxRequests, values.config.requestBacklog);
  components.SetMaxConnections(values.config.maxAllowIn);
  // Runs after the new maximum is set. These are the switches that lower the built-in limit, such
  // as 100 to 55 on leaving the fast profile or 55 to 20 on entering the background one.
  if (old == kProfileFast || requested == kProfileBackground) components.EnforceMaxConnections();
  // Leaving the background sets the next tracker check one second ahead: at 5000 it becomes 6000.
  if (old == kProfileBackground) values.nextTrackerCheck = nowMilliseconds + 1000;
  values.profile = requested;
}
