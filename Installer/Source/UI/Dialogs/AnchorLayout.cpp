/*
 * Resizes dialog controls in proportion to how the dialog looked when it opened. HandleMessage
 * drives it: WM_INITDIALOG copies the caller's table, measures the controls into the copy and
 * stores it by window; each WM_SIZE fetches that copy and rearranges from it; WM_NCDESTROY drops
 * it. Since every layout starts from the first measurements and not from the last layout, rounding
 * errors do not pile up over many resizes.
 */
#include "UI/Dialogs/AnchorLayout.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "Corvane/Sys/Mutex.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Window.h"

namespace W = Platform::Window;

namespace {

// The measured tables of the dialogs that are open, one copy per dialog
// window. Dialogs run on several threads (the message dialog on any), so the
// copies sit behind a lock, and window calls are made only outside it.
class MeasuredTables {
 public:
  static MeasuredTables& Instance() {
    // Never deleted, so dialog threads still running at process exit do not meet a destroyed table
    // or lock.
    static MeasuredTables* tables = new MeasuredTables();
    return *tables;
  }

  void Store(W::HWND dialog, std::vector<AnchorEntry> table) {
    Corvane::ScopedLock hold(lock_);
    tables_[dialog.Value()] = std::move(table);
  }
  std::vector<AnchorEntry> Copy(W::HWND dialog) {
    Corvane::ScopedLock hold(lock_);
    auto found = tables_.find(dialog.Value());
    // An unknown dialog gives an empty table, so a WM_SIZE that arrives before WM_INITDIALOG moves
    // nothing.
    return found == tables_.end() ? std::vector<AnchorEntry>() : found->second;
  }
  void Drop(W::HWND dialog) {
    Corvane::ScopedLock hold(lock_);
    tables_.erase(dialog.Value());
  }

 private:
  Corvane::Mutex lock_;
  std::unordered_map<uint32_t, std::vector<AnchorEntry>> tables_;
};

// The reference of an entry in screen coordinates: the dialog's client area,
// or the reference control's window rectangle.
bool ReferenceOnScreen(W::HWND dialog, uint16_t referenceId, W::RECT* out) {
  if (referenceId == 0) {
    W::RECT client;
    if (!W::GetClientRect(dialog, &client)) return false;
    W::POINT corners[2] = {{client.left, client.top}, {client.right, client.bottom}};
    // An empty window handle stands for the screen, so both corners go from client to screen
    // coordinates.
    W::MapWindowPoints(dialog, W::HWND{}, corners, 2);
    *out = W::RECT{corners[0].x, corners[0].y, corners[1].x, corners[1].y};
    return true;
  }
  const W::HWND reference = W::GetDialogItem(dialog, referenceId);
  return reference && W::GetWindowRect(reference, out);
}

// MoveWindow places a child in its parent's client coordinates, while the rectangles are read in
// screen coordinates.
W::RECT ToClient(W::HWND dialog, const W::RECT& screen) {
  W::POINT corners[2] = {{screen.left, screen.top}, {screen.right, screen.bottom}};
  W::MapWindowPoints(W::HWND{}, dialog, corners, 2);
  return W::RECT{corners[0].x, corners[0].y, corners[1].x, corners[1].y};
}

// A measured part plus its share of the gain, in single precision as the
// layout has always computed it, truncated toward zero.
int32_t Share(uint16_t part, int32_t gain, int32_t flexibleSum) {
  // With part 100, gain 50 and flexibleSum 200 the result is 100 + 50 * 100 / 200 = 125; a gain of
  // -50 gives 75. flexibleSum must not be 0, which Arrange checks first.
  const float value = static_cast<float>(part);
  return static_cast<int32_t>(value + static_cast<float>(gain) * value / static_cast<float>(flexibleSum));
}

void LimitTracking(W::MINMAXINFO* info, int32_t minimumWidth, int32_t minimumHeight, int32_t maximumWidth,
                   int32_t maximumHeight) {
  // Added to the heights only; the widths are used as passed.
  const int32_t extra = W::GetSystemMetric(W::SM_CYFRAME) + W::GetSystemMetric(W::SM_CYSIZE);
  // Keeps the additions below from overflowing when a caller passes a huge height as "no limit".
  // With extra at 30, 0x7FFFFFFF is first cut to 0x7FFFFFE1, and the sum is exactly 0x7FFFFFFF.
  const int32_t cap = 0x7FFFFFFF - extra;
  info->ptMinTrackSize.x = std::max(info->ptMinTrackSize.x, minimumWidth);
  info->ptMinTrackSize.y = std::max(info->ptMinTrackSize.y, std::min(minimumHeight, cap) + extra);
  info->ptMaxTrackSize.x = std::min(maximumWidth, info->ptMaxSize.x);
  info->ptMaxTrackSize.y = std::min(std::min(maximumHeight, cap) + extra, info->ptMaxSize.y);
}

}  // namespace

void AnchorLayout::HandleMessage(W::HWND dialog, uint32_t message, W::WPARAM, W::LPARAM lParam, int32_t minimumWidth,
                                 int32_t minimumHeight, int32_t maximumWidth, int32_t maximumHeight,
                                 const AnchorEntry* table, uint32_t count) {
  switch (message) {
    case W::WM_INITDIALOG: {
      // The caller's table is left untouched, so several dialogs can share one. A null table
      // counts as empty whatever count says.
      std::vector<AnchorEntry> copy(table, table + (table ? count : 0));
      Measure(dialog, copy.data(), static_cast<uint32_t>(copy.size()));
      MeasuredTables::Instance().Store(dialog, std::move(copy));
      break;
    }
    case W::WM_SIZE: {
      const std::vector<AnchorEntry> copy = MeasuredTables::Instance().Copy(dialog);
      Arrange(dialog, copy.data(), static_cast<uint32_t>(copy.size()));
      break;
    }
    case W::WM_GETMINMAXINFO:
      if (auto* info = W::LParamToPtr<W::MINMAXINFO>(lParam)) {
        LimitTracking(info, minimumWidth, minimumHeight, maximumWidth, maximumHeight);
      }
      break;
    case W::WM_NCDESTROY:
      // Windows can give the same handle value to a later window, which would otherwise find this
      // dialog's measurements.
      MeasuredTables::Instance().Drop(dialog);
      break;
    default:
      break;
  }
}

void AnchorLayout::Measure(W::HWND dialog, AnchorEntry* table, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    AnchorEntry& entry = table[i];
    W::RECT reference, control;
    const W::HWND item = W::GetDialogItem(dialog, entry.controlId);
    if (!item || !ReferenceOnScreen(dialog, entry.referenceId, &reference) || !W::GetWindowRect(item, &control)) {
      // The row keeps the values the caller's table had.
      continue;
    }
    // The three parts add up to the reference's width: in a reference 400 wide, a control from 100
    // to 180 gives 100, 80 and 220.
    entry.leftGap = static_cast<uint16_t>(control.left - reference.left);
    entry.width = static_cast<uint16_t>(control.right - control.left);
    entry.rightGap = static_cast<uint16_t>(reference.right - control.right);
    entry.topGap = static_cast<uint16_t>(control.top - reference.top);
    entry.height = static_cast<uint16_t>(control.bottom - control.top);
    entry.bottomGap = static_cast<uint16_t>(reference.bottom - control.bottom);
  }
}

void AnchorLayout::Arrange(W::HWND dialog, const AnchorEntry* table, uint32_t count) {
  // Rows run in table order, and a reference control is read where it stands now, so its own row
  // must come before the rows that refer to it.
  for (uint32_t i = 0; i < count; ++i) {
    const AnchorEntry& entry = table[i];
    const W::HWND item = W::GetDialogItem(dialog, entry.controlId);
    W::RECT screenReference, screenControl;
    if (!item || !ReferenceOnScreen(dialog, entry.referenceId, &screenReference) ||
        !W::GetWindowRect(item, &screenControl)) {
      continue;
    }
    const W::RECT reference = ToClient(dialog, screenReference);
    const W::RECT current = ToClient(dialog, screenControl);
    const uint16_t flags = entry.flags;

    const int32_t gainX = reference.Width() - (entry.leftGap + entry.width + entry.rightGap);
    const int32_t gainY = reference.Height() - (entry.topGap + entry.height + entry.bottomGap);
    // Only the flagged parts share the gain. Take 100, 80 and 220 in a reference grown to 500,
    // with both gaps flagged: gainX is 100, sumX 320, and leftGap becomes 131. The width stays 80
    // and the right gap takes the remaining 289.
    const int32_t sumX = ((flags & kAnchorLeftGap) ? entry.leftGap : 0) + ((flags & kAnchorWidth) ? entry.width : 0) +
                         ((flags & kAnchorRightGap) ? entry.rightGap : 0);
    const int32_t sumY = ((flags & kAnchorTopGap) ? entry.topGap : 0) + ((flags & kAnchorHeight) ? entry.height : 0) +
                         ((flags & kAnchorBottomGap) ? entry.bottomGap : 0);

    int32_t leftGap = entry.leftGap, width = entry.width, topGap = entry.topGap, height = entry.height;
    // A sum of 0 means that no part may stretch, or that those flagged measured 0; the measured
    // values then stand and the division is avoided.
    if (sumX != 0) {
      if (flags & kAnchorLeftGap) leftGap = Share(entry.leftGap, gainX, sumX);
      if (flags & kAnchorWidth) width = Share(entry.width, gainX, sumX);
    }
    if (sumY != 0) {
      if (flags & kAnchorTopGap) topGap = Share(entry.topGap, gainY, sumY);
      if (flags & kAnchorHeight) height = Share(entry.height, gainY, sumY);
    }

    W::RECT placed;
    placed.left = reference.left + leftGap;
    placed.top = reference.top + topGap;
    placed.right = placed.left + width;
    placed.bottom = placed.top + height;
    // Leaving an unmoved control alone spares it a repaint.
    if (placed == current) continue;
    // Moves without repainting; the invalidated union of old and new place then covers both the
    // uncovered background and the control's new position.
    W::MoveWindow(item, placed.left, placed.top, width, height, false);
    W::RECT changed;
    Platform::Graphics::UnionRect(&changed, current, placed);
    W::InvalidateRect(dialog, &changed, true);
  }
}

bool AnchorLayout::GetMeasured(W::HWND dialog, AnchorEntry* out, uint32_t count) {
  const std::vector<AnchorEntry> copy = MeasuredTables::Instance().Copy(dialog);
  if (copy.empty() || !out) return false;
  // Copies no more than either side holds; entries of out beyond the stored table are not written.
  std::copy_n(copy.begin(), std::min<size_t>(count, copy.size()), out);
  return true;
}
