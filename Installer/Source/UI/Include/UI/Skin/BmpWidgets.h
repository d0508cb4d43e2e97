#pragma once
// The picture widgets of the skinned look: the dialog frame, buttons from
// four pictures, a progress bar from an empty and a full picture, and static
// texts over the dialog background. None owns the pictures it is given (the
// dialog's CSkinResMng does); each releases what it made itself (fonts,
// regions, icons, child windows) when it is detached.

#include <cstdint>

#include "Platform/Graphics/Basics.h"
#include "UI/Skin/CustomWnd.h"

class CQVBmpButton : public CQVBmpWnd {
 public:
  using COLORREF = Platform::Graphics::COLORREF;
  using HRGN = Platform::Graphics::HRGN;

  CQVBmpButton() = default;
  ~CQVBmpButton() override;

  int WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnAttach() override;
  void OnDetach() override;
  void SizeToBackground() override;

  // Transparent colour 0xFFFF: the chosen picture's pixel (x, y), and when
  // that is 0xFFFF too, its pixel (0, 0).
  void SetImages(HBITMAP normal, HBITMAP hover, HBITMAP pressed, HBITMAP disabled,
                 COLORREF transparent = kTopLeftPixelColour, int32_t pixelX = 0, int32_t pixelY = 0);
  void SetCheckImages(HBITMAP enabled, HBITMAP disabled);
  // An octagon with corners cut by this many pixels when at least 1.
  void SetCornerCut(int32_t cut);
  // Draws the state the record names; false without a normal picture.
  bool DrawButton(const Platform::Window::DRAWITEMSTRUCT& item);

  bool IsHovering() const { return hover_; }
  bool IsChecked() const { return checked_; }
  HBITMAP GetNormalImage() const { return normal_; }
  // The key the picture is drawn with.
  COLORREF TransparentKeyOf(HBITMAP picture);

 private:
  void RebuildRegion();

  HBITMAP normal_, hoverImage_, pressed_, disabled_;
  HBITMAP checkEnabled_, checkDisabled_;
  bool tracking_ = false;
  bool hover_ = false;
  bool checked_ = false;
  int32_t cornerCut_ = 0;
  HRGN region_;
  COLORREF transparent_ = kTopLeftPixelColour;
  int32_t pixelX_ = 0;
  int32_t pixelY_ = 0;
};

class CQVProgressBar : public CQVBmpWnd {
 public:
  using RECT = Platform::Graphics::RECT;

  CQVProgressBar() = default;
  ~CQVProgressBar() override;

  int WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnAttach() override;
  void OnDetach() override;
  void Paint(HDC dc) override;
  void SizeToBackground() override;

  // bar: the part of the control that fills (none: the client rectangle at
  // SizeToBackground).
  void SetImages(HBITMAP fill, HBITMAP empty, const RECT* bar = nullptr);
  void SetRange(int32_t minimum, int32_t maximum, bool repaint);
  void SetPos(int32_t position, bool repaint);

  int32_t GetFillEnd() const { return fillEnd_; }
  RECT GetBar() const { return bar_; }
  // bar left + (bar right - bar left) x (position - minimum) / (maximum -
  // minimum) in 64 bits, kept within the bar; an empty range gives bar left.
  static int32_t ComputeFillEnd(const RECT& bar, int32_t minimum, int32_t maximum, int32_t position);

 private:
  bool Recompute();

  HBITMAP fill_, empty_;
  RECT bar_{0, 0, 0, 0};
  int32_t minimum_ = 0;
  int32_t maximum_ = 100;
  int32_t position_ = 0;
  int32_t fillEnd_ = -1;
};

class CQVStatic : public CQVBmpWnd {
 public:
  using COLORREF = Platform::Graphics::COLORREF;
  using HFONT = Platform::Graphics::HFONT;
  using HICON = Platform::Graphics::HICON;

  CQVStatic() = default;
  ~CQVStatic() override;

  int WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnDetach() override;
  void Paint(HDC dc) override;

  // The DrawTextW format of the static's style over the format bits.
  static uint32_t FormatFor(uint32_t formatBits, uint32_t style);

  COLORREF textColour = 0xFFFFFF;
  COLORREF disabledColour = 0x7F7F7F;
  COLORREF backgroundColour = 0;
  uint32_t formatBits = 0;  // DT_VCENTER or DT_BOTTOM from the layout
  bool linkStyle = false;   // always underlined

  HFONT GetUnderlineFont() const { return underlineFont_; }
  HICON GetIcon() const { return icon_; }

 private:
  bool tracking_ = false;
  bool hover_ = false;
  HFONT underlineFont_;
  HICON icon_;
};

class CQVBmpDlg : public CQVBmpWnd {
 public:
  using HFONT = Platform::Graphics::HFONT;
  using HICON = Platform::Graphics::HICON;
  using HRGN = Platform::Graphics::HRGN;
  using RECT = Platform::Graphics::RECT;

  static constexpr int kCloseButtonId = 255;
  static constexpr int kMinimizeButtonId = 254;
  static constexpr uint32_t kWantClose = 1;
  static constexpr uint32_t kWantMinimize = 2;

  CQVBmpDlg() = default;
  ~CQVBmpDlg() override;

  int WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnAttach() override;
  void OnDetach() override;
  void Paint(HDC dc) override;
  virtual void PlaceCaptionButtons();

  // which 1: the close button, 2: the minimize button. Before attaching.
  void SetCaptionButtonImages(int which, HBITMAP normal, HBITMAP hover, HBITMAP pressed, HBITMAP disabled);
  // The caption icon; the dialog owns it from now on.
  void SetIcon(HICON icon);
  void CreateCaptionButtons();
  void DestroyCaptionButtons();
  void ShapeRegion();
  void InvalidateCaption();

  HWND GetCloseButton() const { return closeWindow_; }
  HWND GetMinimizeButton() const { return minimizeWindow_; }
  HFONT GetCaptionFont() const { return captionFont_; }
  CQVBmpButton& CloseButton() { return close_; }
  CQVBmpButton& MinimizeButton() { return minimize_; }
  RECT CaptionTextRect() const;

 private:
  HICON icon_;
  HRGN region_;
  HWND closeWindow_, minimizeWindow_;
  CQVBmpButton close_, minimize_;
  HBITMAP images_[8];
  uint32_t wanted_ = 0;
  RECT iconRect_{8, 8, 24, 24};
  HFONT captionFont_;
};
