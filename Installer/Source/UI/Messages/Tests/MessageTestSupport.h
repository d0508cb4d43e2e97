#pragma once
// The message dialog under test: a "caller" thread that runs it as the
// install thread would, and the user's side (find the dialog, read what it
// shows, press keys and buttons) on the test's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/InstallerStatus.h"
#include "Platform/Graphics/Images.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Painting.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Surfaces.h"
#include "Platform/Window/Window.h"
#include "TestSupport/Paths.h"
#include "TestSupport/TempDir.h"
#include "UI/Messages/MessageDialog.h"

namespace MessageTests {

namespace W = Platform::Window;

// Bounds that only catch what never happens.
inline constexpr auto kBound = std::chrono::seconds(60);

inline bool WaitUntil(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The dialog windows ("#32770") the thread owns now.
inline std::vector<W::HWND> DialogsOf(uint32_t threadId) {
  std::vector<W::HWND> found;
  W::EnumerateThreadWindows(threadId, [&](W::HWND window) {
    if (W::GetClassName(window) == W::kDialogClass && W::IsWindowVisible(window)) found.push_back(window);
    return true;
  });
  return found;
}

inline void SetOption(CommandLine::Option option, const char* value) {
  CommandLine::Instance().OnOption(option, CommandLine::OptionName(option), value);
}

// Runs MessageDialog::Run on a thread of its own.
class Caller {
 public:
  Caller(std::vector<InstallerStatus> statuses, std::string heading, std::string first, std::string second,
         uint32_t defaultAnswer = 1) {
    std::promise<uint32_t> id;
    std::future<uint32_t> idReady = id.get_future();
    thread_ = std::thread([this, &id, statuses = std::move(statuses), heading = std::move(heading),
                           first = std::move(first), second = std::move(second), defaultAnswer]() mutable {
      id.set_value(W::GetCurrentThreadId());
      answer_.store(MessageDialog::Run(statuses, heading, first, second, defaultAnswer));
      done_.store(true);
    });
    threadId_ = idReady.get();
  }
  ~Caller() {
    // A dialog the test could not answer is closed, so a failed test ends.
    int round = 0;
    WaitUntil([&] {
      if (done_.load()) return true;
      if (round++ % 100 == 0) {
        for (W::HWND dialog : DialogsOf(threadId_)) W::PostMessage(dialog, W::WM_CLOSE, 0, 0);
      }
      return false;
    });
    if (thread_.joinable()) thread_.join();
  }

  uint32_t ThreadId() const { return threadId_; }
  // The dialog once it is shown with its texts; none when it never came.
  W::HWND WaitForDialog() {
    W::HWND dialog;
    WaitUntil([&] {
      if (done_.load()) return true;
      std::vector<W::HWND> found = DialogsOf(threadId_);
      if (found.empty()) return false;
      dialog = found.front();
      return W::WaitForThreadIdle(threadId_, 100);
    });
    return dialog;
  }
  // The answer once the call returned; -1 when it never did.
  int Answer() {
    if (!WaitUntil([&] { return done_.load(); })) return -1;
    thread_.join();
    return answer_.load();
  }
  bool Done() const { return done_.load(); }

 private:
  std::thread thread_;
  uint32_t threadId_ = 0;
  std::atomic<int> answer_{0};
  std::atomic<bool> done_{false};
};

inline W::POINT CentreOf(W::HWND window) {
  W::RECT r;
  W::GetWindowRect(window, &r);
  return W::POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

inline void ClickControl(W::HWND dialog, int32_t id) { W::InjectClick(CentreOf(W::GetDialogItem(dialog, id))); }

inline void ClickCloseBox(W::HWND dialog) {
  W::FrameView frame;
  ASSERT_TRUE(W::GetFrameView(dialog, &frame));
  W::RECT r;
  W::GetWindowRect(dialog, &r);
  W::InjectClick(W::POINT{r.left + (frame.closeButton.left + frame.closeButton.right) / 2,
                          r.top + (frame.closeButton.top + frame.closeButton.bottom) / 2});
}

// The rich text as text runs and pictures, pictures written "[#n]".
inline std::u16string ShownText(W::HWND dialog) {
  W::RichTextView view;
  if (!W::GetRichTextView(W::GetDialogItem(dialog, kMessageTextId), &view)) return u"<none>";
  std::u16string text;
  for (const W::RichTextRun& run : view.runs) {
    if (run.objectIndex >= 0) {
      text += u"[#" + std::u16string(1, static_cast<char16_t>(u'0' + run.objectIndex)) + u"]";
    } else {
      text += run.text;
    }
  }
  // The control keeps a paragraph's end as CR, as the platform's does.
  for (char16_t& c : text) {
    if (c == u'\r') c = u'\n';
  }
  return text;
}

// The window's pixels against the checked-in picture
// (Installer/Source/UI/<relative>.png). CORVANE_UPDATE_GOLDENS=1 writes the
// picture instead; a mismatch leaves the window's picture beside the test's
// binary (<name>-actual.png) to look at.
inline void ExpectLooksLikeGolden(W::HWND window, const std::string& relative) {
  Platform::Graphics::Image shot;
  ASSERT_TRUE(W::CaptureWindow(window, &shot));
  const std::string golden = TestSupport::SourcePath("Installer/Source/UI/" + relative + ".png");
  const char* update = std::getenv("CORVANE_UPDATE_GOLDEN");
  if (!update) update = std::getenv("CORVANE_UPDATE_GOLDENS");
  if (update && *update == '1') {
    ASSERT_TRUE(Platform::Graphics::SavePixelsAsPng(shot.pixels.data(), shot.width, shot.height, golden));
    return;
  }
  std::string bytes;
  try {
    bytes = TestSupport::ReadHostFile(golden);
  } catch (...) {
  }
  Platform::Graphics::Image expected;
  const bool decoded =
      Platform::Graphics::DecodePng(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &expected);
  // Red, green and blue (what the picture file keeps of a window); a channel
  // may be off by a little (antialiasing rounding), and at most a few pixels
  // by more.
  constexpr int kChannelTolerance = 24;
  constexpr int kMostDifferingPixels = 40;
  bool same = decoded && expected.width == shot.width && expected.height == shot.height &&
              expected.pixels.size() == shot.pixels.size();
  int differing = 0;
  for (size_t i = 0; same && i < shot.pixels.size(); ++i) {
    for (int shift : {0, 8, 16}) {
      const int a = static_cast<int>((expected.pixels[i] >> shift) & 0xFF);
      const int b = static_cast<int>((shot.pixels[i] >> shift) & 0xFF);
      if (a - b > kChannelTolerance || b - a > kChannelTolerance) {
        ++differing;
        break;
      }
    }
  }
  same = same && differing <= kMostDifferingPixels;
  if (!same) {
    const std::string name = relative.substr(relative.rfind('/') + 1);
    const std::string actual = TestSupport::BinDir() + "/" + name + "-actual.png";
    Platform::Graphics::SavePixelsAsPng(shot.pixels.data(), shot.width, shot.height, actual);
    ADD_FAILURE() << "the window does not look like " << golden << " (" << expected.width << "x" << expected.height
                  << " against " << shot.width << "x" << shot.height << "); see " << actual;
  }
}

}  // namespace MessageTests
