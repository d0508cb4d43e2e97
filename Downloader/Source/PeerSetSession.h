#pragma once
// What the peer side of a download (the Connecter, the per-peer download side
// and the choker) asks of its engine object: its stop and pause state, the
// configuration's switches, the tuning profile in force, the rate state, the
// session log, the peer filter and a few figures. The engine object
// implements it; tests give a small session of their own.
//
// Calls come from the session thread, except those made while a connection
// is made (the peer filter, the session log), which come from the glue's
// worker thread under the Connecter's lock.

#include <cstdint>
#include <string>

struct SessionConfig;

class PeerSetSession {
 public:
  virtual ~PeerSetSession() = default;

  // The engine object's configuration copy: downloadPaused, uploadBoost,
  // closeSeedToSeed, the mode flags.
  virtual const SessionConfig& Config() const = 0;
  // The session was asked to stop.
  virtual bool IsStopping() const = 0;
  // Peer traffic is switched off for now (the control flag is clear): a Stop
  // is a pause that a Resume ends, not the final one.
  virtual bool IsPaused() const = 0;
  // The download is complete.
  virtual bool IsFinished() const = 0;
  // 0 normal, 2 start-up, any other value slow.
  virtual uint32_t GetRateState() const = 0;
  // 0 "[Downloader]", 1 "[BackgroundDownloader]", 2 "[DownloaderFast]".
  virtual uint32_t GetProfile() const = 0;
  // True refuses a connection to or from the address (network order, as the
  // glue keeps it).
  virtual bool IsPeerFiltered(uint32_t address) = 0;
  // One line (without its line end) for the session's log.
  virtual void SessionLog(const std::string& line) = 0;

  // What the peer wire asks through the Connecter.
  virtual bool LocalPeersChanged() const = 0;
  virtual bool IsPeerByDNSSD(const std::string& peerId) = 0;
  // Downloading paused for lack of disk space.
  virtual bool DiskSpacePaused() const = 0;
  // The session's download rate, whole bytes per second.
  virtual double GetDownloadRate() = 0;
  // Peers queued to be connected.
  virtual uint32_t WaitingPeerCount() const = 0;
  // A peer said it is interested.
  virtual void NoteDataArrived() = 0;
};
