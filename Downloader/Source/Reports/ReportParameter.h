#pragma once
// The statistics report of one download: figures the engine object fills
// while it runs, sent once when the session ends as one install message under
// the download's own program name, version and locale (and so to the tracker
// of the download's locale). The process's report settings are left as they
// are: the report carries its identity with it.

#include <cstdint>
#include <string>

#include "storagewrapper/PieceReportCounters.h"

class CReportParameter {
 public:
  CReportParameter();
  virtual ~CReportParameter();

  // The figures of a run back to their start; identity and texts stay.
  void Reset();
  void SetIdentity(const std::string& name, const std::string& version, const std::string& locale);
  // Nothing without an identity or a start time.
  void Send();
  // The text Send hands to the install message, for the same figures.
  std::string BuildText() const;
  // The final re-checks in the high half; bits 0-3 for lost pieces and bad
  // pieces from HTTP direct, peers and streaming.
  uint32_t PackedBad() const;

  bool identitySet = false;
  std::string programName, programVersion, programLocale;
  uint8_t backgroundFlag = 0;
  uint8_t localDiscoveryFound = 0;
  uint32_t localPeersMax = 0;
  int32_t onlineServiceFlag = -1;
  int32_t upnpResult = -1;
  std::string deviceName;
  int64_t bytesUp = 0, bytesDown = 0, bytesDownP2p = 0, bytesUpI = 0, bytesDownI = 0, bytesDownB = 0, bytesUpB = 0;
  PieceReportCounters pieces;  // the five "bad" words, in their order
  // Total length, amount left at start, amount left now: kept for the engine
  // object, not sent.
  int64_t furtherCounters[3] = {0, 0, 0};
  std::string torrentId;
  uint32_t startTime = 0, completeTime = 0, endTime = 0;
};
