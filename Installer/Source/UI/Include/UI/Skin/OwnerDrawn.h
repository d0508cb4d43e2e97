#pragma once
// Controls of the skinned look drawn in the dark skin colours without
// pictures: a vertical scroll bar that the program draws and drives itself
// (it takes over a static placeholder and scrolls another control through
// its parent), an edit or rich text stripped of its frame and scroll bar so
// that the skinned bar can stand in, and a report list drawn row by row
// with its header. UI thread only.

#include <cstdint>

#include "Platform/Graphics/Basics.h"
#include "UI/Skin/CustomWnd.h"

class CQVScrollBar : public CQVCustomWnd {
 public:
  using RECT = Platform::Graphics::RECT;
  using POINT = Platform::Graphics::POINT;
  using HDC = Platform::Graphics::HDC;

  // The parts HitTest names.
  static constexpr int kNone = 0;
  static constexpr int kUpArrow = 1;
  static constexpr int kDownArrow = 2;
  static constexpr int kThumb = 3;
  static constexpr int kPageUp = 4;
  static constexpr int kPageDown = 5;
  // The first repeat of a held part, then the auto-repeat.
  static constexpr uintptr_t kFirstRepeatTimer = 1115;
  static constexpr uintptr_t kRepeatTimer = 1116;
  static constexpr uint32_t kFirstRepeatDelay = 250;
  static constexpr uint32_t kRepeatDelay = 50;

  CQVScrollBar();
  ~CQVScrollBar() override;

  int WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnAttach() override;
  void OnDetach() override;

  // Refused (false) when maximum < minimum. While the thumb is dragged the
  // range waits until the release.
  bool SetRange(int32_t minimum, int32_t maximum, bool repaint);
  // The previous position; 0, with nothing changed, for a position outside
  // the range or while the thumb is dragged (the document must not pull
  // the thumb away from the mouse).
  int32_t SetPos(int32_t position, bool repaint);
  // A page of 0 or less: none.
  void SetPage(int32_t page, bool repaint);

  void Layout();
  void PlaceThumb(int32_t top);
  // The position a thumb top stands for, without the minimum.
  int32_t PosFromThumb(int32_t top) const;
  // Tested in the order up arrow, down arrow, thumb, page-up, page-down.
  int HitTest(POINT point) const;
  void Paint(HDC dc);

  int32_t GetPos() const { return position_; }
  int32_t GetMinimum() const { return minimum_; }
  int32_t GetMaximum() const { return maximum_; }
  int32_t GetPage() const { return page_; }
  int32_t GetArrowHeight() const { return arrowHeight_; }
  int32_t GetThumbHeight() const { return thumbHeight_; }
  RECT GetUpArrow() const { return up_; }
  RECT GetDownArrow() const { return down_; }
  RECT GetPageUpArea() const { return pageUp_; }
  RECT GetPageDownArea() const { return pageDown_; }
  RECT GetThumb() const { return thumb_; }
  bool IsDragging() const { return tracking_ && pressed_ == kThumb; }
  bool IsTracking() const { return tracking_; }
  int GetPressedPart() const { return pressed_; }

 private:
  void Notify(uint32_t code, int32_t position = 0);
  void NotifyPart(int part);
  void StopTimers();

  int32_t arrowHeight_;
  int32_t thumbHeight_;
  RECT up_{}, down_{}, pageUp_{}, pageDown_{}, thumb_{};
  int32_t minimum_ = 0;
  int32_t maximum_ = 0;
  int32_t position_ = 0;
  int32_t page_ = -1;
  int32_t pressY_ = 0;
  int32_t pressTop_ = 0;
  int32_t lastReported_ = -1;
  int32_t lastDrawnTop_ = -1;
  int pressed_ = kNone;
  int hover_ = kNone;
  bool tracking_ = false;
  bool pendingRange_ = false;
  int32_t pendingMinimum_ = 0;
  int32_t pendingMaximum_ = 0;
  POINT lastMouse_{-1, -1};
};

// An edit or rich text control without its frame and own scroll bar: with
// the hide-frame flag its client area covers the whole window.
class CColorEdit : public CQVCustomWnd {
 public:
  CColorEdit() = default;
  ~CColorEdit() override;

  int WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  // Resizes the window by a pixel and back so that its frame is worked out
  // again.
  void SetHideFrame(bool hide);
  bool GetHideFrame() const { return hideFrame_; }

 private:
  bool hideFrame_ = false;
};

class CColorListHeader : public CQVCustomWnd {
 public:
  using COLORREF = Platform::Graphics::COLORREF;
  using HDC = Platform::Graphics::HDC;

  CColorListHeader() = default;
  ~CColorListHeader() override;

  int WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void SetColors(COLORREF text, COLORREF textBackground, COLORREF fill, COLORREF line);
  void Paint(HDC dc);

  COLORREF GetTextColour() const { return text_; }
  COLORREF GetFillColour() const { return fill_; }
  COLORREF GetLineColour() const { return line_; }

 private:
  COLORREF text_ = 0;
  COLORREF textBackground_ = 0xFFFFFF;
  COLORREF fill_ = 0;
  COLORREF line_ = 0x7F7F7F;
};

// A report-view list drawn row by row; its parent forwards WM_DRAWITEM of
// the list's rows to it.
class CColorListCtrl : public CQVCustomWnd {
 public:
  using COLORREF = Platform::Graphics::COLORREF;

  static constexpr COLORREF kHighlightColour = 0xC56131;
  static constexpr COLORREF kGridColour = 0x393939;

  CColorListCtrl() = default;
  ~CColorListCtrl() override;

  int WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnAttach() override;
  void OnDetach() override;

  void SetColors(COLORREF text, COLORREF textBackground, COLORREF background);
  void SetHideFrame(bool hide);
  void DrawRow(const Platform::Window::DRAWITEMSTRUCT& item);

  CColorListHeader& Header() { return header_; }
  COLORREF GetTextColour() const { return text_; }
  COLORREF GetBackgroundColour() const { return background_; }

 private:
  void SendColors();

  COLORREF text_ = 0;
  COLORREF textBackground_ = 0xFFFFFF;
  COLORREF background_ = 0xFFFFFF;
  CColorListHeader header_;
  bool hideFrame_ = false;
};
