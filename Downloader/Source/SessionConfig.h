#pragma once
// The tuning record of one download and the tuning profiles
// "[Downloader]", "[DownloaderFast]" and "[BackgroundDownloader]". The
// facade builds one with its defaults, the session copies it and the engine
// object copies it again; copies take every field. Each profile value can be
// replaced by a settings key made of the profile's name and the value's name
// ("[Downloader]minUploads").

#include <cstdint>
#include <string>
#include <vector>

#include "TextUtilities.h"

struct SessionConfig {
  SessionConfig() = default;

  // 1-2: the port tried first (0: skip it), then the range tried next.
  uint32_t listenPort = 3724;
  uint32_t minPort = 6881;
  uint32_t maxPort = 6999;
  // 3: upload cap in KiB per second (0: none).
  uint32_t maxUploadRate = 0;
  // 4-6: choker slots, connections, outstanding requests.
  uint32_t minUploads = 4;
  uint32_t maxUploads = 20;
  uint32_t maxAllowIn = 55;
  uint32_t maxRequests = 200;
  uint32_t word7 = 10;
  uint32_t requestSize = 16384;
  uint32_t maxSliceSize = 0x20000;
  uint32_t maxConnectionsPerPeerId = 1;
  uint32_t pieceStateWord = 3;  // handed to the piece-state layer
  uint32_t ratePeriod = 20;     // seconds
  uint32_t rateFudge = 5;       // seconds
  uint32_t rarestFirstCutoff = 4;
  uint32_t snubTime = 30;  // seconds
  uint32_t requestBacklog = 5;
  uint32_t statusInterval = 1000;   // milliseconds
  uint32_t noPieceTimeout = 300;    // seconds
  uint32_t idleTimeout = 60;        // seconds
  uint32_t keepAliveInterval = 40;  // seconds
  uint32_t word19 = 30;
  uint32_t directDownloadThresholdOverride = 0;  // 0: the engine object's own threshold
  bool testMode = false;
  std::string serverUrl;  // added to the response file's server list when set
  bool resolveLocalAddress = true;
  bool exactPort = true;
  bool checkHashes = true;
  int32_t downloadFolderState = -1;  // 0 once a download folder was given
  bool delayFirstAnnounce = false;
  bool optionFlag3 = true;
  bool profileSwitching = true;  // profile changes while running are allowed
  std::string text26;
  int32_t signedWord27 = -2;
  bool preallocate = false;
  bool byte28 = false;
  std::string trackerList;  // replaces the announce address when set; "|" between several
  bool announceDisabled = false;
  bool filterServerAddresses = false;
  bool filterOtherAddresses = false;
  bool filterSpecialAddresses = false;
  bool filterNonSpecialAddresses = false;
  bool closeSeedToSeed = false;
  bool directDownloadDisabled = false;
  bool byte30 = false;
  std::string text31;
  bool bytes32[4] = {false, false, false, false};
  bool chunkedStorage = false;
  bool stopOnLowDisk = false;
  bool resumeFileEnabled = true;
  bool byte33a = false;
  bool restartAllowed = false;
  bool byte33b = false;
  bool uploadBoost = false;
  std::string texts34[5];
  std::vector<uint32_t> numbers34;
  std::string text34;
  std::string downloadFolder;
  std::string comparedFolder;  // compared with downloadFolder by the engine object
  std::string text36b;
  std::string text36c;
  std::string cookieName;
  std::string cookieValue;
  std::string text36f;
  bool streamingMode = false;
  bool byte37 = false;
  bool fastProfileA = false;
  bool fastProfileB = false;
  std::string text38;
  uint32_t word39 = 20;
  uint32_t upnpMode = 10;  // 0: no port mapping
  bool byte41a = false;
  bool localDiscoveryOff = false;
  bool byte41c = false;
  bool byte41d = false;
  std::string text42;
  bool newThreshold = true;
  bool byte44a = false;
  bool byte44b = false;
  bool downloadPaused = false;

  // Each sets its profile's limits, then takes its keys from the settings.
  void ApplyDownloaderProfile(const ProfileSettings& settings);
  void ApplyFastProfile(const ProfileSettings& settings);
  void ApplyBackgroundProfile(const ProfileSettings& settings);
  bool AnyModeFlag() const { return fastProfileA || fastProfileB || chunkedStorage; }
};

// Profile numbers of the engine object.
constexpr uint32_t kProfileDownloader = 0;
constexpr uint32_t kProfileBackground = 1;
constexpr uint32_t kProfileFast = 2;

inline constexpr const char* kDownloaderProfileName = "[Downloader]";
inline constexpr const char* kFastProfileName = "[DownloaderFast]";
inline constexpr const char* kBackgroundProfileName = "[BackgroundDownloader]";

// The engine object's direct-download threshold before any profile.
constexpr uint32_t kDefaultDirectDownloadThreshold = 10485760;

// What a profile change tells the running components.
class ProfileComponents {
 public:
  virtual ~ProfileComponents() = default;
  // The connection layer's sizes for new sockets: receive, then send.
  virtual void SetSocketBufferSizes(uint32_t first, uint32_t second) = 0;
  virtual void SetSlowWrites(bool slow) = 0;
  virtual void SetSlowChecks(bool slow) = 0;
  virtual void SetStorageSlowMode(bool slow) = 0;
  virtual void SetUploadSlots(uint32_t maxUploads, uint32_t minUploads) = 0;
  virtual void SetRequestLimits(uint32_t maxRequests, uint32_t requestBacklog) = 0;
  virtual void SetMaxConnections(uint32_t maxAllowIn) = 0;
  virtual void EnforceMaxConnections() = 0;
};

// The engine object's values that the profile steps read and change.
struct EngineProfileValues {
  SessionConfig config;
  uint32_t directDownloadThreshold = kDefaultDirectDownloadThreshold;
  uint32_t profile = kProfileDownloader;
  uint32_t requestedProfile = kProfileDownloader;
  bool background = false;
  uint32_t nextTrackerCheck = 0;  // milliseconds of the monotonic clock
};

// A profile's limits and keys on the engine object's copy, its direct-download
// threshold and the socket buffer sizes. Numbers other than 1 and 2 mean
// "[Downloader]".
void ApplyProfileSettings(EngineProfileValues& values, uint32_t number, const ProfileSettings& settings,
                          ProfileComponents& components);
// Switches the running engine object to its requested profile when that
// differs and switching is allowed; now is the monotonic clock in
// milliseconds.
void ApplyProfile(EngineProfileValues& values, const ProfileSettings& settings, ProfileComponents& components,
                  uint32_t nowMilliseconds);
