#pragma once
// Keeps a resizable dialog's controls in place: each control's distances to
// its reference (the client area, or another control) are measured when the
// dialog initialises, and when the dialog is resized the flexible parts
// share what the reference gained or lost.
//
//   static const AnchorEntry kAnchors[] = {
//       {1067, 0, kAnchorWidth | kAnchorHeight},
//       {1004, 0, kAnchorLeftGap | kAnchorTopGap},
//   };
//   AnchorLayout::HandleMessage(dialog, message, wParam, lParam, 400, 300, kAnchorUnlimited,
//                               kAnchorUnlimited, kAnchors, 2);
//
// The table a dialog kind gives is never written: each dialog window keeps
// its own copy, measured at WM_INITDIALOG and dropped with the window, so
// two dialogs of one kind open at once (on two threads) never share one.

#include <cstdint>

#include "Platform/Window/Types.h"

inline constexpr uint16_t kAnchorWidth = 0x01;
inline constexpr uint16_t kAnchorHeight = 0x02;
inline constexpr uint16_t kAnchorTopGap = 0x04;
inline constexpr uint16_t kAnchorLeftGap = 0x08;
inline constexpr uint16_t kAnchorBottomGap = 0x10;
inline constexpr uint16_t kAnchorRightGap = 0x20;

// A maximum width or height without limit.
inline constexpr int32_t kAnchorUnlimited = 0x7FFFFFFF;

struct AnchorEntry {
  uint16_t controlId = 0;
  uint16_t referenceId = 0;  // 0: the dialog's client area
  uint16_t flags = 0;
  // Measured: the control's place within its reference.
  uint16_t leftGap = 0;
  uint16_t width = 0;
  uint16_t rightGap = 0;
  uint16_t topGap = 0;
  uint16_t height = 0;
  uint16_t bottomGap = 0;
};

class AnchorLayout {
 public:
  // For every message of the dialog: WM_INITDIALOG measures (into the
  // dialog's own copy of the table), WM_SIZE arranges, WM_GETMINMAXINFO
  // limits the tracking size (widths are window widths, heights client
  // heights: the caption and frame are added), WM_NCDESTROY drops the copy.
  static void HandleMessage(Platform::Window::HWND dialog, uint32_t message, Platform::Window::WPARAM wParam,
                            Platform::Window::LPARAM lParam, int32_t minimumWidth, int32_t minimumHeight,
                            int32_t maximumWidth, int32_t maximumHeight, const AnchorEntry* table, uint32_t count);
  // Writes each control's distances to its reference into the entries.
  static void Measure(Platform::Window::HWND dialog, AnchorEntry* table, uint32_t count);
  // Places each control by its entry within its reference as it stands now.
  static void Arrange(Platform::Window::HWND dialog, const AnchorEntry* table, uint32_t count);
  // The measured copy a dialog holds (count entries), or null.
  static bool GetMeasured(Platform::Window::HWND dialog, AnchorEntry* out, uint32_t count);
};
