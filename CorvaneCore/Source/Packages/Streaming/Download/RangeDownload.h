#pragma once
// Range downloads of manifest files into memory. A range is read from a
// local file ("file://") or from an HTTP server ("http://"). On HTTP servers
// a file with a transport is stored in its server layout: the data cut into
// MD5 blocks of md5Size bytes, each followed by the 32 hexadecimal digits of
// its MD5, and the whole cut into parts of splitSize data bytes (with their
// trailers), part k at "<address>.<k>"; with a split size of 0 the stored
// bytes are one part at the address itself. A download aligns the wanted range to
// whole blocks, fetches the parts it touches with byte-range requests,
// checks every block and copies only the plain bytes asked for.
//
// What is refused: an answer that is not the range asked for (a 200 that
// ignored the Range header, a Content-Range that starts elsewhere or ends
// before the range's end, a length that disagrees with it), a block whose MD5
// does not match, a transport whose MD5 block size is not positive or whose split
// size is negative or not a whole number of blocks (refused per file when it
// is fetched; the manifest still loads). Failures are reported once per call in the
// range-download category (21) as "<reason> - <URL>". A 206 that starts at
// the range and runs past its end is accepted: the bytes asked for are kept
// and the rest is cancelled (the client then drops the connection).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Corvane/Sys/Event.h"
#include "Corvane/Sys/Md5.h"
#include "Manifest/ManifestItems.h"
#include "Streaming/Http/DownloadCallback.h"

namespace Corvane::Streaming {

// One request of the download threads.
struct DownloadRecord {
  const Manifests::TransportItem* transport = nullptr;  // none: the plain file
  std::string url;
  int32_t maxRetry = 5;  // attempts per piece; below 1 still makes one
};

// Process-wide settings of range downloads, read at the start of each call.
// Tests scale the times down and watch the attempts.
struct TransportSettings {
  uint32_t timeoutMs = 10000;      // first time-out, doubled after each attempt that timed out ...
  uint32_t maxTimeoutMs = 160000;  // ... up to this
  bool flag = true;                // the callbacks' QueryFlag
  std::string cookieName;
  std::string cookieData;
  uint32_t retrySleepMs = 10;                        // after a request that did not start or did not succeed
  std::function<void(uint32_t milliseconds)> sleep;  // default Thread::Sleep
  // Called before each attempt: piece URL, 1-based attempt, time-out.
  std::function<void(const std::string& url, int attempt, uint32_t timeoutMs)> onAttempt;
};
void SetTransportSettings(const TransportSettings& settings);
// While set, running downloads end at their next look (the HTTP client asks
// every few hundred milliseconds) and no further attempt starts: shutdown
// does not wait for a stalled server.
void SetTransfersCancelled(bool cancelled);
bool TransfersCancelled();
TransportSettings GetTransportSettings();

// One server request of a download: the server range (inclusive) and the
// plain data bytes it contributes.
struct DownloadPiece {
  std::string url;
  int64_t first = 0;
  int64_t last = 0;
  uint32_t copyLength = 0;
};

namespace Transport {

// Where the callbacks of one download tell its caller that an answer's head
// was taken or an answer ended, so several parts can be awaited at once.
struct PartSignals {
  std::mutex lock;
  std::condition_variable changed;
};

class TransportHttpCallback : public URL::DownloadCallback {
 public:
  TransportHttpCallback(uint32_t capacity, std::string* output, const TransportSettings& settings);
  ~TransportHttpCallback() override;

  void OnStatusCode(uint32_t status) override;
  void OnContentLength(int64_t length) override;
  void OnContentRange(int64_t first, int64_t last, int64_t total) override;
  uint32_t GetTimeout() override;
  void GetRange(int64_t& first, int64_t& last) override;
  bool IsCancelled() override;
  bool QueryFlag() override;
  void GetCookie(const char*& name, const char*& data) override;
  bool OnData(const char* data, uint32_t length) override;
  void OnComplete(URL::DownloadResult result) override;
  virtual void SetRange(int64_t first, int64_t last);
  virtual void SetCookie(const char* name, const char* data);
  virtual void SetTimeout(uint32_t milliseconds);
  // With a block size above 0 the answer is checked block by block as it
  // arrives (each MD5 block and its trailer) and only the data bytes go to
  // the output; a block that does not match ends the transfer.
  void SetBlocks(int32_t md5Size);
  // Reports to signals from now on: headTaken once the answer passed its
  // range checks and its first data arrived, ended once OnComplete has set
  // the results (both under signals->lock; the callback touches nothing
  // afterwards, so the waiter may reuse or delete it then).
  void SetSignals(PartSignals* signals);
  // The caller gave up on this answer: it ends at the client's next look.
  void Abandon() { abandoned.store(true); }
  void Reset();

  std::string* output;
  std::string cookieName;
  std::string cookieData;
  uint32_t received = 0;
  int64_t rangeFirst = 0;
  int64_t rangeLast = 0;
  uint32_t timeout;
  Event done;
  bool complete = false;
  uint32_t result = 0;
  bool success = false;
  bool rangeRefused = false;  // the answer was not the range asked for
  bool rangeSeen = false;     // the answer named its range
  bool flag;
  // What the answer's head said, checked against the range at its first data.
  int64_t announcedLength = -1;  // Content-Length, -1 for none
  int64_t answerFirst = -1;
  int64_t answerLast = -1;
  bool answerChecked = false;
  // In-flight block checks.
  int32_t md5Size = 0;
  bool md5Failed = false;
  uint64_t consumed = 0;     // stored bytes walked
  bool inBlock = false;      // a block has started
  uint32_t blockData = 0;    // data bytes of the current block
  uint32_t dataSeen = 0;     // of them, seen
  uint32_t trailerSeen = 0;  // trailer characters seen
  char trailer[32] = {};
  Md5Context blockMd5{};
  // Under signals->lock when signals are set.
  PartSignals* signals = nullptr;
  bool headTaken = false;
  bool ended = false;
  std::atomic<bool> abandoned{false};

 private:
  bool AnswerCoversRange() const;
  void Consume(const char* data, uint32_t length);
};

}  // namespace Transport

namespace StreamingTransport {

// Reads [offset, offset + length) of the file into buffer.
bool Fetch(const DownloadRecord& record, void* buffer, int64_t fileSize, int64_t offset, uint32_t length);
bool ReadLocal(const DownloadRecord& record, void* buffer, int64_t fileSize, int64_t offset, uint32_t length);

// The server range [serverFirst, serverLast] of whole blocks (with trailers)
// that holds data bytes [first, last] of a file of fileSize bytes; skip is
// the offset of byte first inside the first block. False for sizes that make
// no sense.
bool AlignToBlocks(int64_t first, int64_t last, int32_t md5Size, int64_t fileSize, int64_t* serverFirst,
                   int64_t* serverLast, int64_t* skip);
// The pieces of a download and the skip into the first piece's data. False
// (with a reason text) for a range or transport that cannot be fetched.
bool PlanPieces(const DownloadRecord& record, int64_t fileSize, int64_t offset, uint32_t length,
                std::vector<DownloadPiece>* pieces, int64_t* skip, const char** reason);
// Checks the blocks of received server bytes and puts their data into out.
// Every block must be md5Size long except a shorter last one, each followed by
// 32 hexadecimal digits of its MD5. False for a mismatch or malformed input.
bool UnpackBlocks(std::string& out, const std::string& received, int32_t md5Size, int64_t first, int64_t last);
// A transport a download can use: a positive MD5 block size and a split size
// of 0 (one part) or a positive whole number of blocks.
bool IsUsableTransport(const Manifests::TransportItem& transport);
// Stored bytes of one split part: splitSize data bytes with their trailers
// (split transports only).
int64_t StoredPartSize(const Manifests::TransportItem& transport);

}  // namespace StreamingTransport

bool DownloadURL(const DownloadRecord& record, void* buffer, int64_t fileSize, int64_t offset, uint32_t length);

}  // namespace Corvane::Streaming
