#include "Download/RangeDownload.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Md5.h"
#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/String.h"
#include "Corvane/Sys/Thread.h"
#include "Streaming/Http/HttpClient.h"

namespace Corvane::Streaming {

namespace {

constexpr int64_t kTrailer = 32;

// The transport's process-wide settings and cancel flag.
struct TransportState {
  Mutex settingsLock;
  TransportSettings settings;
  std::atomic<bool> transfersCancelled{false};
};

TransportState& RangeState() {
  static TransportState* const state = new TransportState();
  return *state;
}

// Plain bytes of the pieces in flight, one text per slot and thread, kept
// between calls.
thread_local std::vector<std::string> t_receive;

enum Reason {
  kNone = 0,
  kNotStarted = 1,
  kShort = 2,
  kFailed = 3,
  kMd5 = 4,
  kCopiedShort = 5,
  kRangeRefused = 6,
};

const char* ReasonText(int reason, uint32_t result) {
  switch (reason) {
    case kNotStarted:
      return "DownloadURL failed with no error";
    case kShort:
      return "Downloaded smaller than expected";
    case kFailed:
      if (result == URL::TimedOut) return "DownloadURL failed - Timed out";
      if (result == URL::NotFound) return "DownloadURL failed - File not found";
      return "DownloadURL failed";
    case kMd5:
      return "MD5 check failed";
    case kCopiedShort:
      return "Copied smaller than expected";
    case kRangeRefused:
      return "Server did not answer with the range asked for";
    default:
      return "Unknown error";
  }
}

void Report(const char* reason, const std::string& url, uint32_t code) {
  std::string message = std::string(reason) + " - " + url;
  ErrorContext::Report(message.c_str(), static_cast<int32_t>(code), kErrorCategoryRangeDownload);
}

bool ParseHexDigest(const char* text, Md5Digest* digest) {
  for (int i = 0; i < 32; ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  char copy[33];
  std::memcpy(copy, text, 32);
  copy[32] = 0;
  return Md5Digest::FromHex(*digest, copy);
}

void Pause(const TransportSettings& settings) {
  if (settings.sleep) {
    settings.sleep(settings.retrySleepMs);
  } else {
    Thread::Sleep(settings.retrySleepMs);
  }
}

}  // namespace

void SetTransfersCancelled(bool cancelled) { RangeState().transfersCancelled.store(cancelled); }
bool TransfersCancelled() { return RangeState().transfersCancelled.load(); }

void SetTransportSettings(const TransportSettings& settings) {
  ScopedLock hold(RangeState().settingsLock);
  RangeState().settings = settings;
}

TransportSettings GetTransportSettings() {
  ScopedLock hold(RangeState().settingsLock);
  return RangeState().settings;
}

// --- The callback -------------------------------------------------------------

namespace Transport {

TransportHttpCallback::TransportHttpCallback(uint32_t capacity, std::string* out, const TransportSettings& settings)
    : output(out), timeout(settings.timeoutMs), flag(settings.flag) {
  output->clear();
  output->reserve(capacity);
  Event::Create(done);
}

TransportHttpCallback::~TransportHttpCallback() { Event::Close(done); }

void TransportHttpCallback::OnStatusCode(uint32_t status) {
  // Only a 206 carries the range asked for; a 200 is the whole file from its
  // first byte and must not be taken for the range.
  if (status >= 200 && status <= 299 && status != 206) rangeRefused = true;
}

void TransportHttpCallback::OnContentLength(int64_t length) { announcedLength = length; }

void TransportHttpCallback::OnContentRange(int64_t first, int64_t last, int64_t) {
  rangeSeen = true;
  answerFirst = first;
  answerLast = last;
}

bool TransportHttpCallback::AnswerCoversRange() const {
  // The answer must start at the first byte asked for and reach the last; a
  // longer answer is surplus that OnData cuts off. One that starts elsewhere
  // or ends early is other data, whatever its length.
  if (!rangeSeen || answerFirst != rangeFirst || answerLast < rangeLast) return false;
  return announcedLength < 0 || announcedLength == answerLast - answerFirst + 1;
}

uint32_t TransportHttpCallback::GetTimeout() { return timeout; }

void TransportHttpCallback::GetRange(int64_t& first, int64_t& last) {
  first = rangeFirst;
  last = rangeLast;
}

bool TransportHttpCallback::IsCancelled() { return complete || abandoned.load() || TransfersCancelled(); }

bool TransportHttpCallback::QueryFlag() { return flag; }

void TransportHttpCallback::GetCookie(const char*& name, const char*& data) {
  name = cookieName.c_str();
  data = cookieData.c_str();
}

bool TransportHttpCallback::OnData(const char* data, uint32_t length) {
  if (!answerChecked) {
    answerChecked = true;
    if (!AnswerCoversRange()) rangeRefused = true;
    if (!rangeRefused && signals) {
      std::lock_guard hold(signals->lock);
      headTaken = true;
      signals->changed.notify_all();
    }
  }
  if (rangeRefused) return false;
  int64_t wanted = rangeLast - rangeFirst + 1;
  if (static_cast<int64_t>(received) >= wanted) complete = true;
  if (length == 0) return true;
  int64_t take = std::min<int64_t>(length, wanted - static_cast<int64_t>(received));
  if (take > 0) {
    if (md5Size > 0) {
      Consume(data, static_cast<uint32_t>(take));
    } else {
      output->append(data, static_cast<size_t>(take));
    }
    received += static_cast<uint32_t>(take);
  }
  if (md5Failed) complete = true;  // the rest cannot make this answer right
  // Ending as soon as the range is in keeps a server's surplus (or the
  // transport error it causes) from spoiling a complete answer.
  if (take < static_cast<int64_t>(length) || static_cast<int64_t>(received) >= wanted) complete = true;
  return true;
}

void TransportHttpCallback::OnComplete(URL::DownloadResult code) {
  result = code;
  success = (code == URL::Ok || code == URL::Cancelled) && !rangeRefused;
  if (!signals) {
    Event::Signal(done);  // the waiter may reuse or delete us from here on
    return;
  }
  Event::Signal(done);
  std::lock_guard hold(signals->lock);
  ended = true;  // the waiter may reuse or delete us once it sees this
  signals->changed.notify_all();
}

void TransportHttpCallback::SetRange(int64_t first, int64_t last) {
  rangeFirst = first;
  rangeLast = last;
}

void TransportHttpCallback::SetCookie(const char* name, const char* data) {
  cookieName = name ? name : "";
  cookieData = data ? data : "";
}

void TransportHttpCallback::SetTimeout(uint32_t milliseconds) { timeout = milliseconds; }

void TransportHttpCallback::SetBlocks(int32_t size) { md5Size = size > 0 ? size : 0; }

void TransportHttpCallback::SetSignals(PartSignals* s) { signals = s; }

void TransportHttpCallback::Consume(const char* data, uint32_t length) {
  const int64_t wanted = rangeLast - rangeFirst + 1;
  while (length > 0 && !md5Failed) {
    if (!inBlock) {
      // Every block is md5Size long but the last, which ends the range with
      // its trailer.
      const int64_t remaining = wanted - static_cast<int64_t>(consumed);
      if (remaining <= kTrailer) {
        md5Failed = true;  // a trailer without data
        return;
      }
      blockData = static_cast<uint32_t>(std::min<int64_t>(md5Size, remaining - kTrailer));
      dataSeen = 0;
      trailerSeen = 0;
      Md5Init(&blockMd5);
      inBlock = true;
    }
    uint32_t n;
    if (dataSeen < blockData) {
      n = std::min(length, blockData - dataSeen);
      Md5Update(&blockMd5, data, n);
      output->append(data, n);
      dataSeen += n;
    } else {
      n = std::min<uint32_t>(length, static_cast<uint32_t>(kTrailer) - trailerSeen);
      std::memcpy(trailer + trailerSeen, data, n);
      trailerSeen += n;
      if (trailerSeen == kTrailer) {
        Md5Digest stored, actual;
        Md5Final(&blockMd5, &actual);
        if (!ParseHexDigest(trailer, &stored) || !Md5Digest::Equals(stored, actual)) md5Failed = true;
        inBlock = false;
      }
    }
    data += n;
    length -= n;
    consumed += n;
  }
}

void TransportHttpCallback::Reset() {
  output->clear();
  received = 0;
  complete = false;
  success = false;
  rangeRefused = false;
  rangeSeen = false;
  answerChecked = false;
  announcedLength = -1;
  answerFirst = answerLast = -1;
  md5Failed = false;
  consumed = 0;
  inBlock = false;
  headTaken = false;
  ended = false;
  abandoned.store(false);
}

}  // namespace Transport

// --- Layout arithmetic ------------------------------------------------------------

bool StreamingTransport::IsUsableTransport(const Manifests::TransportItem& t) {
  return t.md5Size > 0 && t.splitSize >= 0 && t.splitSize % t.md5Size == 0;
}

int64_t StreamingTransport::StoredPartSize(const Manifests::TransportItem& t) {
  return static_cast<int64_t>(t.splitSize) + static_cast<int64_t>(t.splitSize / t.md5Size) * kTrailer;
}

bool StreamingTransport::AlignToBlocks(int64_t first, int64_t last, int32_t md5Size, int64_t fileSize,
                                       int64_t* serverFirst, int64_t* serverLast, int64_t* skip) {
  if (md5Size <= 0 || first < 0 || last < first || fileSize <= 0 || first >= fileSize) return false;
  int64_t m = md5Size;
  int64_t first0 = first - first % m;
  int64_t lastA = (last + m) - (last + m) % m - 1;
  if (lastA > fileSize - 1) lastA = fileSize - 1;
  *skip = first - first0;
  *serverFirst = first0 + (first0 / m) * kTrailer;
  *serverLast = lastA + (lastA / m + 1) * kTrailer;
  return true;
}

bool StreamingTransport::PlanPieces(const DownloadRecord& record, int64_t fileSize, int64_t offset, uint32_t length,
                                    std::vector<DownloadPiece>* pieces, int64_t* skip, const char** reason) {
  pieces->clear();
  *skip = 0;
  if (offset < 0 || length == 0) {
    *reason = "Range outside the file";
    return false;
  }
  int64_t first = offset, last = offset + static_cast<int64_t>(length) - 1;
  if (!record.transport) {
    pieces->push_back({record.url, first, last, length});
    return true;
  }
  const Manifests::TransportItem& t = *record.transport;
  if (!IsUsableTransport(t)) {
    *reason = "Transport has an invalid md5size or splitsize";
    return false;
  }
  // The layout is computed from the file size: a range beyond it has no
  // trailers to check.
  if (last > fileSize - 1) {
    *reason = "Range outside the file";
    return false;
  }
  int64_t m = t.md5Size, sFirst, sLast;
  if (!AlignToBlocks(first, last, t.md5Size, fileSize, &sFirst, &sLast, skip)) {
    *reason = "Range outside the file";
    return false;
  }
  if (t.splitSize == 0) {
    // One unsplit part: the address itself, aligned and checked like any part.
    pieces->push_back({record.url, sFirst, sLast, length});
    return true;
  }
  int64_t part = StoredPartSize(t);
  int64_t kFirst = sFirst / part, kLast = sLast / part;
  int64_t missing = length;
  for (int64_t k = kFirst; k <= kLast; ++k) {
    DownloadPiece piece;
    piece.url = record.url + "." + std::to_string(k);
    piece.first = k == kFirst ? sFirst % part : 0;
    piece.last = k == kLast ? sLast % part : part - 1;
    int64_t span = piece.last - piece.first + 1;
    int64_t blocks = (span + m + kTrailer - 1) / (m + kTrailer);
    int64_t plain = span - blocks * kTrailer;
    if (k == kFirst) plain -= *skip;
    plain = std::clamp<int64_t>(plain, 0, missing);
    piece.copyLength = static_cast<uint32_t>(plain);
    missing -= plain;
    pieces->push_back(std::move(piece));
  }
  return true;
}

bool StreamingTransport::UnpackBlocks(std::string& out, const std::string& received, int32_t md5Size, int64_t first,
                                      int64_t last) {
  out.clear();
  if (last >= first) out.reserve(static_cast<size_t>(last - first + 1));
  if (received.empty() || md5Size <= 0) return false;
  size_t m = static_cast<size_t>(md5Size);
  size_t p = 0, size = received.size();
  while (p < size) {
    size_t remaining = size - p;
    size_t n = m;
    if (remaining < m + kTrailer) {
      if (remaining <= static_cast<size_t>(kTrailer)) return false;  // a trailer without data
      n = remaining - kTrailer;
    }
    Md5Digest stored, actual;
    if (!ParseHexDigest(received.data() + p + n, &stored)) return false;
    Md5Compute(&actual, received.data() + p, n);
    if (!Md5Digest::Equals(stored, actual)) return false;
    out.append(received, p, n);
    p += n + kTrailer;
  }
  return true;
}

// --- Fetching ----------------------------------------------------------------------

bool StreamingTransport::ReadLocal(const DownloadRecord& record, void* buffer, int64_t, int64_t offset,
                                   uint32_t length) {
  if (record.url.size() < 7) return false;
  FileHandle* handle = nullptr;
  if (!File::Open(record.url.c_str() + 7, kFileRead | kFileShareRead | kFileMustExist, &handle)) return false;
  uint32_t count = length;
  bool ok = File::ReadAt(handle, buffer, offset, &count) && count == length;
  File::Close(handle);
  return ok;
}

bool StreamingTransport::Fetch(const DownloadRecord& record, void* buffer, int64_t fileSize, int64_t offset,
                               uint32_t length) {
  const char* url = record.url.c_str();
  if (length == 0 && offset >= 0) return true;  // nothing to read, nothing to ask a server for
  if (record.url.size() >= 7 && String::EqualNoCaseN(url, "file://", 7)) {
    return ReadLocal(record, buffer, fileSize, offset, length);
  }
  if (record.url.size() >= 7 && String::EqualNoCaseN(url, "http://", 7)) {
    return DownloadURL(record, buffer, fileSize, offset, length);
  }
  Report("Unsupported address", record.url, 0);
  return false;
}

namespace {

// Parts of one range in flight at once; each holds a connection of its own
// (kept alive by the client for the next range).
constexpr size_t kPartsInFlight = 4;

// One piece of a download and its current attempt.
struct PartFetch {
  const DownloadPiece* piece = nullptr;
  Transport::TransportHttpCallback* callback = nullptr;
  int attempts = 0;  // made so far
  bool running = false;
  bool succeeded = false;
  bool failed = false;  // no attempt left, or given up
  bool inBuffer = false;
  int reason = kNone;
  uint32_t result = 0;
};

}  // namespace

// The pieces of a range are fetched together: the next piece is asked for
// once the one before it answered with its range (so a piece that is missing
// on the server stops the download before anything after it is asked for),
// at most kPartsInFlight at a time. Each piece keeps its own attempts; a
// time-out doubles the time-out of every attempt started afterwards. Plain
// bytes reach the caller's buffer in piece order and only from whole checked
// pieces: nothing after a failed piece is copied.
bool DownloadURL(const DownloadRecord& record, void* buffer, int64_t fileSize, int64_t offset, uint32_t length) {
  TransportSettings settings = GetTransportSettings();
  std::vector<DownloadPiece> pieces;
  int64_t skip = 0;
  const char* planFailure = nullptr;
  if (!StreamingTransport::PlanPieces(record, fileSize, offset, length, &pieces, &skip, &planFailure)) {
    Report(planFailure, record.url, 0);
    return false;
  }
  const int32_t m = record.transport ? record.transport->md5Size : 0;
  const int attempts = std::max<int32_t>(record.maxRetry, 1);
  const size_t slots = std::min(pieces.size(), kPartsInFlight);
  if (t_receive.size() < slots) t_receive.resize(slots);

  Transport::PartSignals signals;
  std::vector<PartFetch> parts(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) parts[i].piece = &pieces[i];
  uint32_t timeout = settings.timeoutMs;
  char* out = static_cast<char*>(buffer);
  uint64_t copied = 0;
  size_t next = 0;        // the next piece to start
  size_t copiedUpTo = 0;  // pieces before this one are in the buffer
  size_t firstFailed = pieces.size();
  size_t running = 0;
  bool copyFailed = false;

  // Starts the next attempt of a piece; false when none is left. A request
  // that cannot start counts as an attempt, as before.
  auto startAttempt = [&](PartFetch& part) {
    while (part.attempts < attempts && !TransfersCancelled()) {
      ++part.attempts;
      Transport::TransportHttpCallback* cb = part.callback;
      cb->SetRange(part.piece->first, part.piece->last);
      cb->Reset();
      cb->SetTimeout(timeout);
      if (settings.onAttempt) settings.onAttempt(part.piece->url, part.attempts, timeout);
      if (URL::StartRequest(part.piece->url.c_str(), cb)) {
        part.running = true;
        ++running;
        return true;
      }
      part.reason = kNotStarted;
      Pause(settings);
    }
    return false;
  };
  auto giveUp = [&](size_t i) {
    parts[i].failed = true;
    firstFailed = std::min(firstFailed, i);
    // Pieces after a failed one cannot make the download whole.
    for (size_t k = i + 1; k < next; ++k) {
      if (parts[k].running) parts[k].callback->Abandon();
    }
  };
  // Judges an ended attempt; true when the piece is in.
  auto judge = [&](PartFetch& part) {
    Transport::TransportHttpCallback* cb = part.callback;
    const int64_t span = part.piece->last - part.piece->first + 1;
    part.result = cb->result;
    if (!cb->success) {
      part.reason = cb->rangeRefused ? kRangeRefused : kFailed;
      Pause(settings);
    } else if (m > 0 && cb->md5Failed) {
      part.reason = kMd5;
    } else if (static_cast<int64_t>(cb->received) != span) {
      part.reason = kShort;
    } else {
      return true;
    }
    if (cb->result == URL::TimedOut) {
      uint64_t doubled = static_cast<uint64_t>(cb->timeout) * 2;
      timeout = std::max(timeout, static_cast<uint32_t>(std::min<uint64_t>(doubled, settings.maxTimeoutMs)));
    }
    return false;
  };
  // Copies the checked pieces that are next in order into the buffer.
  auto copyReady = [&]() {
    while (copiedUpTo < parts.size() && parts[copiedUpTo].succeeded && !copyFailed) {
      PartFetch& part = parts[copiedUpTo];
      const std::string& data = *part.callback->output;  // plain data in both cases
      size_t from = (m > 0 && copiedUpTo == 0) ? static_cast<size_t>(skip) : 0;
      size_t n = part.piece->copyLength;
      if (from > data.size() || data.size() - from < n || copied + n > length) {
        part.reason = kCopiedShort;
        part.succeeded = false;
        copyFailed = true;
        giveUp(copiedUpTo);
        return;
      }
      std::memcpy(out + copied, data.data() + from, n);
      copied += n;
      part.inBuffer = true;
      ++copiedUpTo;
    }
  };

  std::unique_lock hold(signals.lock, std::defer_lock);
  for (;;) {
    // Start what may start: in order, each after the one before answered.
    while (firstFailed == pieces.size() && next < pieces.size() && next - copiedUpTo < slots && !TransfersCancelled()) {
      if (next > 0) {
        PartFetch& before = parts[next - 1];
        hold.lock();
        bool answered = before.succeeded || before.inBuffer || (before.running && before.callback->headTaken);
        hold.unlock();
        if (!answered) break;
      }
      PartFetch& part = parts[next];
      std::string* output = &t_receive[next % slots];
      uint64_t span = static_cast<uint64_t>(part.piece->last - part.piece->first + 1);
      part.callback = new Transport::TransportHttpCallback(static_cast<uint32_t>(std::min<uint64_t>(span, UINT32_MAX)),
                                                           output, settings);
      if (!settings.cookieName.empty() && !settings.cookieData.empty()) {
        part.callback->SetCookie(settings.cookieName.c_str(), settings.cookieData.c_str());
      }
      // Blocks are checked and unpacked as they arrive: no second pass.
      part.callback->SetBlocks(m);
      part.callback->SetSignals(&signals);
      ++next;
      if (!startAttempt(part)) giveUp(next - 1);
    }
    if (running == 0) {
      if (firstFailed == pieces.size() && next < pieces.size() && TransfersCancelled()) firstFailed = next;
      if (firstFailed != pieces.size() || next == pieces.size()) break;
      continue;
    }
    // Wait for an answer to end, or for the newest running piece's head
    // (which lets the next one start).
    std::vector<size_t> ended;
    hold.lock();
    signals.changed.wait(hold, [&] {
      for (size_t i = 0; i < next; ++i) {
        if (parts[i].running && parts[i].callback->ended) return true;
      }
      const PartFetch& last = parts[next - 1];
      return next < pieces.size() && firstFailed == pieces.size() && next - copiedUpTo < slots && last.running &&
             last.callback->headTaken && !TransfersCancelled();
    });
    for (size_t i = 0; i < next; ++i) {
      if (parts[i].running && parts[i].callback->ended) ended.push_back(i);
    }
    hold.unlock();
    for (size_t i : ended) {
      PartFetch& part = parts[i];
      part.running = false;
      --running;
      if (judge(part)) {
        part.succeeded = true;
      } else if (i > firstFailed || !startAttempt(part)) {
        giveUp(i);
      }
    }
    copyReady();
  }

  bool success = firstFailed == pieces.size() && copied == length;
  if (!success) {
    size_t at = firstFailed < pieces.size() ? firstFailed : pieces.size() - 1;
    int reason = firstFailed < pieces.size() ? parts[at].reason : kCopiedShort;
    Report(ReasonText(reason, parts[at].result), parts[at].piece->url, parts[at].result);
  }
  for (PartFetch& part : parts) delete part.callback;
  return success;
}

}  // namespace Corvane::Streaming
