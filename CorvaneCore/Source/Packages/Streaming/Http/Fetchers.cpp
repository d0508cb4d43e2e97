/*
 * Receives HTTP answers for the download client: one class gathers the body in memory, one writes
 * it to disk, and one sends a POST and keeps the reply. The client's response reader drives them
 * in order: status, length when known, body pieces, then OnComplete. OnComplete signals an event
 * as its last act, so a waiter finds the results settled. The two fetchers borrow that event and
 * accept null, while the POST class creates and closes its own. Each object must outlive its
 * request.
 */
#include "Streaming/Http/Fetchers.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "Corvane/Sys/File.h"

namespace Pellam {

using Corvane::Event;
using Corvane::URL::DownloadResult;

// --- TextFetcher -----------------------------------------------------------

TextFetcher::TextFetcher(const char* url, Event* done, uint32_t number)
    : url_(url ? url : ""), done_(done), number_(number) {}
TextFetcher::~TextFetcher() = default;

void TextFetcher::OnStatusCode(uint32_t status) { status_ = status; }
bool TextFetcher::QueryFlag() { return true; }

bool TextFetcher::OnData(const char* data, uint32_t length) {
  if (data && length >= 1) text_.append(data, length);
  return true;
}

void TextFetcher::OnComplete(DownloadResult result) {
  // A 204 answer has no body, so text_ ends empty; after a failure the pieces already received
  // stay.
  if (result == Corvane::URL::Ok && status_ == 204) text_.clear();
  if (done_) Event::Signal(*done_);
}

uint32_t TextFetcher::GetNumber() { return number_; }

// --- FileFetcher -----------------------------------------------------------

FileFetcher::FileFetcher(const char* url, const char* target, Event* done, uint32_t number)
    : url_(url ? url : ""), target_(target ? target : ""), done_(done), number_(number) {}

FileFetcher::~FileFetcher() {
  // Still open here means OnComplete never ran, so the partial file is removed.
  if (file_) {
    Corvane::File::Close(file_);
    Corvane::File::Delete(temporary_.c_str());
  }
}

void FileFetcher::OnContentLength(int64_t length) { contentLength_ = length; }
void FileFetcher::OnStatusCode(uint32_t status) { status_ = status; }
bool FileFetcher::QueryFlag() { return true; }

bool FileFetcher::OpenTemporary() {
  static std::atomic<uint32_t> counter{0};
  // The odd multiplier gives successive counts different products, so two calls in the same clock
  // tick still get different names.
  uint32_t salt = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                  (counter.fetch_add(1) * 2654435761u);
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%08x.temp", salt);
  temporary_ = target_ + suffix;
  return Corvane::File::Open(temporary_.c_str(), Corvane::kFileRead | Corvane::kFileWrite | Corvane::kFileCreate,
                             &file_);
}

bool FileFetcher::OnData(const char* data, uint32_t length) {
  if (target_.empty()) return false;
  // Opened at the first piece, so a request that fails before any body creates no file.
  if (!file_ && !OpenTemporary()) {
    file_ = nullptr;
    return false;
  }
  return Corvane::File::WriteCount(file_, data, length);
}

void FileFetcher::OnComplete(DownloadResult result) {
  bool ok = result == Corvane::URL::Ok && !target_.empty();
  // A complete body that happened to be empty is still a file.
  if (ok && !file_) ok = OpenTemporary();
  if (file_) {
    // Close stands first so that it runs even when ok is already false; a failed close fails the
    // download too.
    ok = Corvane::File::Close(file_) && ok;
    file_ = nullptr;
  }
  if (ok) {
    // The rename never replaces; the old file goes only once the new one is whole.
    if (Corvane::File::IsFile(target_.c_str())) ok = Corvane::File::Delete(target_.c_str());
    ok = ok && Corvane::File::Move(temporary_.c_str(), target_.c_str());
  }
  if (!ok) {
    if (!temporary_.empty()) Corvane::File::Delete(temporary_.c_str());
    // After completion, target_ is non-empty only if the file is in place.
    target_.clear();
  }
  temporary_.clear();
  if (done_) Event::Signal(*done_);
}

uint32_t FileFetcher::GetNumber() { return number_; }

}  // namespace Pellam

// --- HttpPostCallback --------------------------------------------------------

HttpPostCallback::HttpPostCallback(const char* postData, uint32_t timeoutMs)
    : timeout_(timeoutMs), postData_(postData ? postData : "") {
  Corvane::Event::Create(done_);
}

HttpPostCallback::~HttpPostCallback() { Corvane::Event::Close(done_); }

uint32_t HttpPostCallback::GetTimeout() { return timeout_; }
bool HttpPostCallback::QueryFlag() { return true; }
// Never null, so even an empty body makes StartRequest send a POST.
const char* HttpPostCallback::GetPostData() { return postData_.c_str(); }

bool HttpPostCallback::OnData(const char* data, uint32_t length) {
  if (data && length >= 1) {
    response_.append(data, length);
    received_ += length;
  }
  return true;
}

void HttpPostCallback::OnComplete(Corvane::URL::DownloadResult result) {
  result_ = result;
  Corvane::Event::Signal(done_);
}

// StartRequest reads the time-out once, so a later change misses the request in flight; 0 turns
// the idle limit off.
void HttpPostCallback::SetTimeout(uint32_t milliseconds) { timeout_ = milliseconds; }
const char* HttpPostCallback::GetDefaultContentType() { return "text/html"; }
