#pragma once
// Ready-made download callbacks for the simple cases. Each serves one request
// and signals its event (when given) as the last thing it does, so a caller
// starts the request, waits on the event, then reads the fields:
//
//   Corvane::Event done;
//   Corvane::Event::Create(done);
//   Pellam::TextFetcher fetcher(url, &done, 0);
//   if (Corvane::URL::StartRequest(url, &fetcher)) Corvane::Event::Wait(done);
//   if (fetcher.Status() >= 200 && fetcher.Status() <= 299) use(fetcher.Text());

#include <cstdint>
#include <string>

#include "Corvane/Sys/Event.h"
#include "Streaming/Http/DownloadCallback.h"

namespace Corvane {
struct FileHandle;
}

namespace Pellam {

// Collects the body as text.
class TextFetcher : public Corvane::URL::DownloadCallback {
 public:
  TextFetcher(const char* url, Corvane::Event* done, uint32_t number);
  ~TextFetcher() override;

  void OnStatusCode(uint32_t status) override;
  bool QueryFlag() override;
  bool OnData(const char* data, uint32_t length) override;
  void OnComplete(Corvane::URL::DownloadResult result) override;
  virtual uint32_t GetNumber();

  const std::string& Url() const { return url_; }
  const std::string& Text() const { return text_; }
  uint32_t Status() const { return status_; }  // 0 until a response gave one

 private:
  std::string url_;
  std::string text_;
  Corvane::Event* done_;
  uint32_t status_ = 0;
  uint32_t number_;
};

// Writes the body into a file: first under a temporary name beside the
// target, renamed to the target when the whole body arrived. A failed
// download leaves no file under the target name and empties Target().
class FileFetcher : public Corvane::URL::DownloadCallback {
 public:
  FileFetcher(const char* url, const char* target, Corvane::Event* done, uint32_t number);
  ~FileFetcher() override;

  void OnContentLength(int64_t length) override;
  void OnStatusCode(uint32_t status) override;
  bool QueryFlag() override;
  bool OnData(const char* data, uint32_t length) override;
  void OnComplete(Corvane::URL::DownloadResult result) override;
  virtual uint32_t GetNumber();

  void SetTarget(const char* target) { target_ = target ? target : ""; }
  const std::string& Url() const { return url_; }
  const std::string& Target() const { return target_; }
  uint32_t Status() const { return status_; }
  int64_t ContentLength() const { return contentLength_; }  // -1 until the response gave one

 private:
  bool OpenTemporary();

  std::string url_;
  std::string target_;
  Corvane::FileHandle* file_ = nullptr;
  Corvane::Event* done_;
  uint32_t status_ = 0;
  uint32_t number_;
  int64_t contentLength_ = -1;
  std::string temporary_;
};

}  // namespace Pellam

// Posts a text (as "text/html") and collects the answer.
class HttpPostCallback : public Corvane::URL::DownloadCallback {
 public:
  explicit HttpPostCallback(const char* postData = "", uint32_t timeoutMs = 60000);
  ~HttpPostCallback() override;

  uint32_t GetTimeout() override;
  bool QueryFlag() override;
  const char* GetPostData() override;
  bool OnData(const char* data, uint32_t length) override;
  void OnComplete(Corvane::URL::DownloadResult result) override;
  virtual void SetTimeout(uint32_t milliseconds);
  virtual const char* GetDefaultContentType();

  void SetPostData(const char* postData) { postData_ = postData ? postData : ""; }
  Corvane::Event& Done() { return done_; }  // signalled on completion
  const std::string& Response() const { return response_; }
  uint32_t Received() const { return received_; }
  Corvane::URL::DownloadResult Result() const { return result_; }

 private:
  Corvane::Event done_;
  std::string response_;
  uint32_t received_ = 0;
  Corvane::URL::DownloadResult result_ = Corvane::URL::Ok;
  uint32_t timeout_;
  std::string postData_;
};
