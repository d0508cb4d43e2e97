/*
 * Links a hidden install to the process that controls it, over a socket channel on this machine.
 * Hello creates the channel, connects, stores the engine and starts the watcher thread; until the
 * channel exists the senders just return false. Progress, status text and the finished message go
 * out through the channel, and requests from the other side arrive in HandleRequest. The progress
 * sender and the watcher can both notice a broken link, and the shared flag lost_ lets just one of
 * them tell the engine.
 */
#include "Engine/HiddenModeClient.h"

#include <chrono>
#include <cstring>
#include <string>

#include "Corvane/Sys/Socket.h"
#include "Engine/UiServices.h"

namespace {

// How often the watcher looks whether the controlling process is still there.
constexpr auto kWatchInterval = std::chrono::milliseconds(100);

void ShowProgressOnUiThread(void*) { GetUiServices().ActivateProgressWindow(); }

}  // namespace

HiddenModeClient::HiddenModeClient(uint16_t port) : port_(port) { Corvane::Net::Startup(); }

HiddenModeClient::~HiddenModeClient() {
  {
    std::lock_guard<std::mutex> hold(watchLock_);
    stopWatch_ = true;
  }
  // Wakes the watcher so that the join need not sit out the rest of its interval. The watcher
  // reads channel_, so the channel may go only after the join.
  watchWake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  channel_.reset();
  Corvane::Net::Shutdown();
}

bool HiddenModeClient::Hello(uint32_t id, InstallerEngine* engine, uint32_t processId) {
  channel_ = std::make_unique<Corvane::CommChannel::CClientChannel>();
  channel_->requestHandler = &HiddenModeClient::HandleRequest;
  channel_->userData = this;
  // The controlling process lives on this machine: never another host.
  if (channel_->Connect(port_, "127.0.0.1") != 0) return false;
  // HandleRequest and LinkLost skip the engine while this is still null.
  engine_.store(engine);
  if (!SendAwaitingReply(kHello, id, processId)) return false;
  watcher_ = std::thread([this] { WatchConnection(); });
  return true;
}

bool HiddenModeClient::SendAwaitingReply(uint16_t code, uint32_t first, uint32_t second) {
  if (!channel_ || lost_.load()) return false;
  Corvane::CommMessageHeader message;
  Corvane::CommChannel::CCommChannel::InitMessage(&message, nullptr);
  message.code = code;
  message.param1 = first;
  message.param2 = second;
  Corvane::CommMessageHeader reply;
  Corvane::CommChannel::CCommChannel::InitMessage(&reply, nullptr);
  const int result = channel_->Send(&message, nullptr, &reply);
  Corvane::CommChannel::FreePayload(&reply);
  // A reply with another code or a nonzero param1 counts as a refusal, just like a failed send.
  return result == 0 && reply.code == kReply && reply.param1 == 0;
}

bool HiddenModeClient::SendFinished() { return SendAwaitingReply(kFinished, 1, 0); }

bool HiddenModeClient::SendProgressMessage(uint32_t done, uint32_t total) {
  if (!channel_) return false;
  Corvane::CommMessageHeader message;
  Corvane::CommChannel::CCommChannel::InitMessage(&message, nullptr);
  message.code = kProgress;
  message.param1 = done;
  message.param2 = total;
  if (channel_->Send(&message, nullptr, nullptr) == 0) return true;
  // A failed send alone does not end the link; the loss is reported only when the channel is down
  // as well.
  if (!channel_->IsConnected()) LinkLost();
  return false;
}

bool HiddenModeClient::SendStatusTextMessage(std::string_view text, uint32_t firstFlag, uint32_t secondFlag) {
  if (!channel_) return false;
  const std::string payload(text);  // with its terminating NUL
  Corvane::CommMessageHeader message;
  Corvane::CommChannel::CCommChannel::InitMessage(&message, nullptr);
  message.code = kStatusText;
  message.param1 = firstFlag;
  message.param2 = secondFlag;
  message.param3 = 1;
  // The NUL is counted: "abc" goes out with a length of 4.
  message.payloadLength = static_cast<uint32_t>(payload.size() + 1);
  message.payload = payload.c_str();
  return channel_->Send(&message, nullptr, nullptr) == 0;
}

bool HiddenModeClient::IsConnected() { return channel_ && !lost_.load() && channel_->IsConnected(); }

int32_t HiddenModeClient::HandleRequest(Corvane::CommMessageHeader* header, void* context) {
  auto* client = static_cast<HiddenModeClient*>(context);
  switch (header->code) {
    case kFinished:
      if (InstallerEngine* engine = client->engine_.load()) engine->CloseOnLinkLoss();
      return 0;
    case kShowProgress:
      GetUiServices().RunOnUiThread(&ShowProgressOnUiThread, nullptr, false);
      return 0;
    default:
      return -1;
  }
}

void HiddenModeClient::WatchConnection() {
  std::unique_lock<std::mutex> hold(watchLock_);
  while (!stopWatch_) {
    // The wait can end by timeout, by the destructor's notify or spuriously, so stopWatch_ is read
    // again before the connection is tested.
    watchWake_.wait_for(hold, kWatchInterval);
    if (stopWatch_) break;
    if (!channel_->IsConnected()) {
      // LinkLost calls into the engine, so watchLock_ is released first; the destructor needs the
      // same lock.
      hold.unlock();
      LinkLost();
      return;
    }
  }
}

void HiddenModeClient::LinkLost() {
  if (lost_.exchange(true)) return;
  if (InstallerEngine* engine = engine_.load()) {
    engine->SetHiddenLinkConnected(false);
    engine->CloseOnLinkLoss();
  }
}
