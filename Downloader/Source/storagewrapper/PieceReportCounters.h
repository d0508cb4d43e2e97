#pragma once
// The bad-piece words of a download's statistics report, in the order the
// report packs them (the re-check count goes into the high half).

#include <cstdint>

struct PieceReportCounters {
  int32_t lostPieces = 0;        // had, then found broken
  int32_t badFromHttp = 0;       // failed pieces from HTTP direct
  int32_t badFromPeers = 0;      // failed pieces from peers
  int32_t badFromStreaming = 0;  // failed pieces from streaming
  int32_t finalRechecks = 0;     // final re-checks run
};
