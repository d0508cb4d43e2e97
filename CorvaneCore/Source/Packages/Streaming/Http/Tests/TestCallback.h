/*
 * Plays the receiving side of a download and keeps a record of what the client asked and
 * delivered. A test fills in the answers first, starts a request with the object, blocks in Wait
 * until OnComplete has run, and then checks the recorded values. The mutex covers the call list,
 * the result and the completion count; the other fields are plain, so set them before the request
 * starts and read them after Wait returns true. WaitIdle serves tests that need the whole client
 * to be quiet, not just one request.
 */
#pragma once
// A recording download callback for the client's tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Streaming/Http/HttpClient.h"

namespace HttpTest {

class RecordingCallback : public Corvane::URL::DownloadCallback {
 public:
  // What the request asks for.
  bool wantsBody = true;
  const char* postData = nullptr;
  const char* contentType = nullptr;
  const char* ifModifiedSince = nullptr;
  int64_t rangeFirst = -1, rangeLast = -1;
  uint32_t timeout = 60000;  // far beyond a busy machine's pauses; time-out tests set their own
  const char* cookieName = nullptr;
  const char* cookieData = nullptr;
  int refuseAtChunk = -1;  // OnData returns false on this chunk (0-based)
  int cancelAtChunk = -1;  // IsCancelled answers true after this chunk
  bool keepBody = true;
  int dataDelayMs = 0;  // each OnData sleeps this long
  // Checks each chunk against expected(offset, length) instead of keeping it.
  bool (*check)(uint64_t offset, const char* data, uint32_t length) = nullptr;

  // What happened.
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> calls;  // operation names in order (OnData once per run)
  std::string body;
  uint64_t received = 0;
  int chunks = 0;
  uint32_t maxChunk = 0;
  bool checkFailed = false;
  uint32_t status = 0;
  bool statusCalls = false;
  std::string lastModified;
  int64_t contentLength = -1;
  int completions = 0;
  Corvane::URL::DownloadResult result = Corvane::URL::Ok;

  // Only back-to-back repeats of OnData or IsCancelled are folded: three OnData calls in a row
  // give one entry, while OnData, IsCancelled, OnData gives three. Any other name is recorded on
  // each call, so an unexpected second call shows up.
  void Note(const char* name) {
    std::lock_guard<std::mutex> g(lock);
    if (!calls.empty() && calls.back() == name && (calls.back() == "OnData" || calls.back() == "IsCancelled")) return;
    calls.emplace_back(name);
  }

  const char* GetIfModifiedSince() override {
    Note("GetIfModifiedSince");
    return ifModifiedSince;
  }
  bool WantsBody() override {
    Note("WantsBody");
    return wantsBody;
  }
  void OnLastModified(const char* text) override {
    Note("OnLastModified");
    lastModified = text;
  }
  void OnContentLength(int64_t length) override {
    Note("OnContentLength");
    contentLength = length;
  }
  void OnResponseStarted() override { Note("OnResponseStarted"); }
  void OnStatusCode(uint32_t s) override {
    Note("OnStatusCode");
    status = s;
    statusCalls = true;
  }
  uint32_t GetTimeout() override {
    Note("GetTimeout");
    return timeout;
  }
  void GetRange(int64_t& first, int64_t& last) override {
    Note("GetRange");
    first = rangeFirst;
    last = rangeLast;
  }
  bool IsCancelled() override {
    Note("IsCancelled");
    // With cancelAtChunk 0 this turns true once the first chunk is counted (1 > 0) and stays true;
    // a negative value never cancels.
    return cancelAtChunk >= 0 && chunks > cancelAtChunk;
  }
  const char* GetPostData() override {
    Note("GetPostData");
    return postData;
  }
  const char* GetContentType() override {
    Note("GetContentType");
    return contentType;
  }
  void GetCookie(const char*& name, const char*& data) override {
    Note("GetCookie");
    name = cookieName;
    data = cookieData;
  }
  bool OnData(const char* data, uint32_t length) override {
    Note("OnData");
    int index = chunks++;
    if (length > maxChunk) maxChunk = length;
    // Runs before received grows, because received is still the offset of this chunk's first byte.
    if (check && !check(received, data, length)) checkFailed = true;
    if (keepBody) body.append(data, length);
    received += length;
    if (dataDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(dataDelayMs));
    // The refused chunk has already been counted, checked and kept by now, so body and received
    // include it.
    return index != refuseAtChunk;
  }
  void OnComplete(Corvane::URL::DownloadResult r) override {
    // Note takes and releases the same non-recursive mutex, so it has to come before the guard
    // below; calling it under the guard would deadlock.
    Note("OnComplete");
    std::lock_guard<std::mutex> g(lock);
    result = r;
    ++completions;
    cv.notify_all();
  }

  bool Wait(int ms = 20000) {
    std::unique_lock<std::mutex> g(lock);
    // The predicate makes a completion that came before the wait count as well. False means the
    // time ran out.
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return completions > 0; });
  }
  std::vector<std::string> Calls() {
    // Returns a copy taken under the lock, so a test can look at the order while the request is
    // still running.
    std::lock_guard<std::mutex> g(lock);
    return calls;
  }
};

// Waits until the client has no request left, so counts are final.
inline bool WaitIdle(int ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (Corvane::URL::PendingRequestCount() != 0) {
    // The deadline is checked only while requests are pending, so an idle client gives true even
    // with ms at 0.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace HttpTest
