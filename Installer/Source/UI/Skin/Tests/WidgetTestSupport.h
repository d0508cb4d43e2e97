#pragma once
// Test windows for the widgets: a class whose procedure records what reaches
// it, a message pump for the test's own thread, and pixel reads of windows.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Images.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Painting.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Surfaces.h"
#include "Platform/Window/Window.h"
#include "SkinTestSupport.h"

namespace SkinTests {

namespace W = Platform::Window;

inline constexpr uint32_t kAsk = W::WM_APP + 7;  // the recording procedure answers 0x1234
inline constexpr G::COLORREF kClassColour = 0x00C000;
inline constexpr const char16_t* kTestClass = u"SkinTestWindow";

inline std::vector<uint32_t>& Recorded() {
  static std::vector<uint32_t> messages;
  return messages;
}

inline W::LRESULT RecordingProc(W::HWND window, uint32_t message, W::WPARAM wParam, W::LPARAM lParam) {
  Recorded().push_back(message);
  if (message == kAsk) return 0x1234;
  return W::DefaultWindowProcedure(window, message, wParam, lParam);
}

inline void RegisterTestClass() {
  static bool done = false;
  if (done) return;
  W::WNDCLASSEXW record;
  record.style = W::CS_DBLCLKS;
  record.lpfnWndProc = &RecordingProc;
  record.hbrBackground = G::CreateSolidBrush(kClassColour);
  record.lpszClassName = kTestClass;
  done = W::RegisterClass(record) != 0;
}

// A top-level window without a frame (client = window) at (x, y).
inline W::HWND MakeWindow(int32_t width, int32_t height, uint32_t style = 0, int32_t x = 100, int32_t y = 80) {
  RegisterTestClass();
  return W::CreateWindow(0, kTestClass, u"Test", W::WS_POPUP | W::WS_VISIBLE | style, x, y, width, height, W::HWND{}, 0,
                         W::HINSTANCE{}, nullptr);
}

inline void Pump() {
  W::MSG message;
  while (W::PeekMessage(&message, W::HWND{}, 0, 0, W::PM_REMOVE)) {
    W::TranslateMessage(message);
    W::DispatchMessage(message);
  }
}

// The window's pixels as composed, after its due painting.
inline G::Image Capture(W::HWND window) {
  G::Image image;
  EXPECT_TRUE(W::CaptureWindow(window, &image));
  return image;
}

inline G::COLORREF At(const G::Image& image, int x, int y) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return G::CLR_INVALID;
  return G::ColorFromPixel(image.pixels[static_cast<size_t>(y) * image.width + x]) & 0xFFFFFF;
}

// Saves the picture for a look when CORVANE_SKIN_PICTURES names a folder.
inline void Keep(const G::Image& image, const std::string& name) {
  if (const char* folder = std::getenv("CORVANE_SKIN_PICTURES")) {
    G::SavePixelsAsPng(image.pixels.data(), image.width, image.height, std::string(folder) + "/" + name + ".png");
  }
}

}  // namespace SkinTests
