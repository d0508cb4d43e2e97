#pragma once
// Media arrival, as the system's device notices report it: when a
// removable or CD-ROM drive of the drive table gets a medium (its host
// folder appears, or it holds another disc than before), every top-level
// window is told with WM_DEVICECHANGE / DBT_DEVICEARRIVAL and a volume
// record (the drive's unit bit, DBTF_MEDIA).
//
//   Platform::Media::MediaWatch watch;       // the provider looks while it is held
//   Platform::Drives::InsertDisc('E', folder, "VELMORA_DISC2");
//   Platform::Media::GetMediaProvider().Poll();  // tests: look now
//
// The notice is posted (the records are the provider's, one per letter,
// alive for the process), so the provider never waits for a window's
// thread; a window reads the record while it handles the message.

#include <cstdint>
#include <string>

#include "Platform/Window/Types.h"

namespace Platform::Media {

inline constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr uint32_t DBT_DEVTYP_VOLUME = 0x00000002;
inline constexpr uint16_t DBTF_MEDIA = 0x0001;
inline constexpr uint16_t DBTF_NET = 0x0002;

struct DEV_BROADCAST_HDR {
  uint32_t dbch_size = 0;
  uint32_t dbch_devicetype = 0;
  uint32_t dbch_reserved = 0;
};

struct DEV_BROADCAST_VOLUME {
  uint32_t dbcv_size = sizeof(DEV_BROADCAST_VOLUME);
  uint32_t dbcv_devicetype = DBT_DEVTYP_VOLUME;
  uint32_t dbcv_reserved = 0;
  uint32_t dbcv_unitmask = 0;  // bit 0 A:, bit 1 B:, ...
  uint16_t dbcv_flags = 0;
};

// The drive letter of the lowest bit of a unit mask ('\0' for none).
char DriveOfUnitMask(uint32_t unitMask);

// The volume record of a medium in the drive (A-Z, case-blind): the
// provider's own, valid for the process; null for another character.
const DEV_BROADCAST_VOLUME* ArrivalRecord(char letter);
// Posts WM_DEVICECHANGE (DBT_DEVICEARRIVAL, the drive's record) to every
// top-level window. False for a character that names no drive.
bool AnnounceArrival(char letter);

class MediaProvider {
 public:
  MediaProvider();
  ~MediaProvider();
  MediaProvider(const MediaProvider&) = delete;
  MediaProvider& operator=(const MediaProvider&) = delete;

  // Looks at the drive table once: every removable or CD-ROM drive whose
  // medium is new since the last look is announced. The letters announced,
  // in order. The first look after construction (or Forget) only learns.
  std::string Poll();
  // The next look announces nothing it has not seen change after it.
  void Forget();

  // A thread that looks every interval while at least one watch is held
  // (the first starts it, the last stops it). Thread-safe.
  void Acquire();
  void Release();
  bool Watching() const;
  // The interval of the looking thread (milliseconds, at least 10).
  void SetInterval(uint32_t milliseconds);

 private:
  struct State;
  State* state_;
};

// The process's provider.
MediaProvider& GetMediaProvider();

// Holds the process's provider's watch for its scope.
class MediaWatch {
 public:
  MediaWatch() { GetMediaProvider().Acquire(); }
  ~MediaWatch() { GetMediaProvider().Release(); }
  MediaWatch(const MediaWatch&) = delete;
  MediaWatch& operator=(const MediaWatch&) = delete;
};

}  // namespace Platform::Media
