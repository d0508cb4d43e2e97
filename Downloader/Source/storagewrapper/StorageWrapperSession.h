#pragma once
// What the piece state needs of its download's engine object: the status
// record and its publication, completion, the disk check, log lines, the
// peer downloads and the time-left estimate, and a few facts of the
// download. The engine object implements it; tests record the calls.
//
// Every call comes from the session thread inside the session step, or
// under the step lock on the streaming path.

#include <cstdint>
#include <string>

#include "Sha1Digest.h"

struct DownloadStatus;

// The peer a block came from, as the download side names its peers (it looks
// the token up again, so a peer that has gone is no harm); 0 for data that
// came from no peer (HTTP direct, streaming).
using SenderToken = uint64_t;

class StorageWrapperSession {
 public:
  virtual ~StorageWrapperSession() = default;

  // The record the piece state writes: state, amount left and its published
  // copy, progress, piece count, piece events, notices, re-check percentage.
  virtual DownloadStatus& Status() = 0;
  // Hands the record to the session.
  virtual void PublishStatus() = 0;
  // The download is complete (state 4).
  virtual void OnDownloadComplete() = 0;
  // The completed flag and time, for the tracker's "completed" announce.
  virtual void MarkComplete() = 0;
  // The free-space check, after every stored piece.
  virtual void CheckDiskSpace() = 0;
  // Writes the text as it is (no further formatting; it carries its own line
  // end) to a log of the session: logNumber 0 with DownloaderLogPath(), or
  // log 1 with "Logs/downloader-testmode.log".
  virtual void LogTo(int32_t logNumber, const char* fileName, const std::string& text) = 0;
  // A piece that was had is missing again: the peer downloads ask for it.
  virtual void RequestPieceAgain(int32_t piece) = 0;
  // Bytes that must be fetched again, for the time-left estimate.
  virtual void PieceLost(int32_t bytes) = 0;
  // The peer sent data of a piece that failed its check.
  virtual void CountBadPiece(SenderToken sender) = 0;

  virtual Sha1Digest InfoHash() const = 0;
  // The resume file's name: "CRV", the announce key and ".meta".
  virtual std::string ResumeFileName() const = 0;
  // The folder below the downloader's log folder that holds this download's
  // "peer.log" (empty: the log folder itself).
  virtual std::string LogSubfolder() const = 0;
  // The configuration's switches.
  virtual bool RestartOnBrokenPiece() const = 0;
  virtual bool TestMode() const = 0;
};
