#pragma once
// The installer's side of the link to a controlling process in hidden
// processing mode: a client of the local message channel on 127.0.0.1. It
// announces this process (hello), sends progress, status texts and the end
// of an install, and takes two requests: 0x8002 closes the main window (a
// stop while an install runs), 0x8005 shows the progress window.
//
// A connection that goes away (the controlling process ended) ends every
// wait for a reply and closes the main window, so the install stops and the
// machine is restored.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "Corvane/Sys/CommChannel.h"
#include "Engine/InstallerEngine.h"

class HiddenModeClient : public HiddenModeLink {
 public:
  static constexpr uint16_t kHello = 0x8001;
  static constexpr uint16_t kFinished = 0x8002;
  static constexpr uint16_t kProgress = 0x8003;
  static constexpr uint16_t kStatusText = 0x8004;
  static constexpr uint16_t kShowProgress = 0x8005;
  static constexpr uint16_t kReply = 0x7001;
  static constexpr uint32_t kHelloId = 1001;

  explicit HiddenModeClient(uint16_t port);
  ~HiddenModeClient() override;

  // Connects to 127.0.0.1 at the port and sends the hello with the process
  // identifier; true only when the reply is 0x7001 with first value 0.
  bool Hello(uint32_t id, InstallerEngine* engine, uint32_t processId);
  bool SendFinished() override;
  // On a failed send with the connection gone, the main window is closed.
  bool SendProgressMessage(uint32_t done, uint32_t total);
  bool SendStatusTextMessage(std::string_view text, uint32_t firstFlag, uint32_t secondFlag);
  bool IsConnected();

  // HiddenModeLink.
  void SendProgress(uint32_t value, uint32_t scale) override { SendProgressMessage(value, scale); }
  void SendStatusText(std::string_view text) override { SendStatusTextMessage(text, 0, 0); }
  void SendStatusMessage(std::string_view text, uint32_t kind, bool repair) override {
    SendStatusTextMessage(text, kind, repair ? 1 : 0);
  }

  // The request handler of the channel's reader thread.
  static int32_t HandleRequest(Corvane::CommMessageHeader* header, void* context);

 private:
  bool SendAwaitingReply(uint16_t code, uint32_t first, uint32_t second);
  void WatchConnection();
  void LinkLost();

  std::unique_ptr<Corvane::CommChannel::CClientChannel> channel_;
  uint16_t port_;
  std::atomic<InstallerEngine*> engine_{nullptr};
  std::atomic<bool> lost_{false};
  std::mutex watchLock_;
  std::condition_variable watchWake_;
  bool stopWatch_ = false;
  std::thread watcher_;
};
