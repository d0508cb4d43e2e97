#pragma once
// The skinned look of the progress window (dialog 107) and of the message
// dialog (108). The progress dialog lays out and skins its controls from a
// static layout table; the message dialog puts its text, scroll bar and
// buttons at fixed places. Both load their pictures afresh at each attach
// and release them at each detach.
//
//   RegisterSkinnedDialogs();  // at start-up, before the skin archive opens
//
// The progress dialog lives in SkinnedDialogs and is used by the UI thread
// only. Every shown message dialog gets a CErrorDlg of its own, attached
// and detached on that dialog's thread, since message dialogs run on the
// thread that asks for them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Graphics/Basics.h"
#include "UI/Skin/BmpWidgets.h"
#include "UI/Skin/CustomWnd.h"
#include "UI/Skin/OwnerDrawn.h"
#include "UI/Skin/SkinResources.h"

// The program icon of both skinned dialogs' captions.
inline constexpr int32_t kSkinnedDialogIconId = 174;

// Layout record flags.
inline constexpr uint32_t kSkinList = 0x01;
inline constexpr uint32_t kSkinProgressBar = 0x02;
inline constexpr uint32_t kSkinButton = 0x04;
inline constexpr uint32_t kSkinCheckButton = 0x08;
inline constexpr uint32_t kSkinNoEffect = 0x10;
inline constexpr uint32_t kSkinStatic = 0x20;
inline constexpr uint32_t kSkinManaged = 0x80;
inline constexpr uint32_t kSkinDialogDrawsText = 0x800;
inline constexpr uint32_t kSkinLinkStyle = 0x1000;
inline constexpr uint32_t kSkinCentredVertically = 0x2000;
inline constexpr uint32_t kSkinHidden = 0x4000;
inline constexpr uint32_t kSkinDisabled = 0x8000;
inline constexpr uint32_t kSkinAtTheBottom = 0x80000;

// One control of a layout table; a control id of 0 ends the table.
struct SkinControlRecord {
  uint32_t controlId = 0;
  // Dialog client coordinates; a negative value counts from the right or
  // bottom edge until the table is resolved.
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::string text;  // given to a static; empty keeps its own
  uint32_t flags = 0;
  CQVCustomWnd* widget = nullptr;
  Platform::Graphics::COLORREF textColour = 0;        // 0: the table's default
  Platform::Graphics::COLORREF backgroundColour = 0;  // 0: the table's default
};

// Pictures of one control: a button's normal, hover, pressed, disabled and
// two check marks; a bar's fill and empty.
struct SkinControlImages {
  uint32_t controlId = 0;
  Platform::Graphics::HBITMAP images[6];
};

class SkinControlTable {
 public:
  using HWND = Platform::Window::HWND;
  using HDC = Platform::Graphics::HDC;
  using HBITMAP = Platform::Graphics::HBITMAP;
  using COLORREF = Platform::Graphics::COLORREF;

  SkinControlTable() = default;
  SkinControlTable(const SkinControlTable&) = delete;
  SkinControlTable& operator=(const SkinControlTable&) = delete;
  ~SkinControlTable();

  // Deletes the widgets the table made (they detach while their windows
  // exist), empties the pictures, forgets table and background, resets the
  // default colours and the resolved flag.
  void Clear();
  void SetTable(SkinControlRecord* table, HBITMAP background);
  // Appends in order; stops at a control id already present (false).
  bool AddImages(const SkinControlImages* records, size_t count);
  // Once: negative coordinates against the dialog's client rectangle and
  // zero colours to the defaults, written into the records themselves.
  void ResolveAnchors(HWND dialog);
  // Places the managed controls and attaches the widget of each one's kind;
  // a record whose control does not exist is skipped.
  void Apply(HWND dialog);
  // The records whose text the dialog draws.
  void DrawTexts(HWND dialog, HDC dc);
  CQVCustomWnd* GetWidget(uint32_t controlId) const;
  // The first managed or button record's button gets these pictures.
  void SetButtonImages(uint32_t controlId, HBITMAP normal, HBITMAP hover, HBITMAP pressed, HBITMAP disabled);

  const SkinControlImages* FindImages(uint32_t controlId) const;
  size_t ImageCount() const { return images_.size(); }
  bool IsResolved() const { return resolved_; }
  SkinControlRecord* GetTable() const { return table_; }
  size_t OwnedWidgetCount() const { return owned_.size(); }

  COLORREF defaultTextColour = 0;
  COLORREF defaultBackgroundColour = 0xFFFFFF;

 private:
  template <typename Widget>
  Widget* WidgetOf(SkinControlRecord& record);

  SkinControlRecord* table_ = nullptr;
  HBITMAP background_;
  std::vector<SkinControlImages> images_;
  // The widgets the table made; records point at them.
  std::vector<std::unique_ptr<CQVCustomWnd>> owned_;
  bool resolved_ = false;
};

// The progress dialog's two layouts (the page frame shown or hidden).
extern SkinControlRecord ProgressLayoutWithNotes[5];
extern SkinControlRecord ProgressLayoutPlain[5];

// WM_DRAWITEM of an owner-drawn button, handed to its widget as
// WM_SKIN_DRAWITEM; 0 for anything else.
Platform::Window::LRESULT ForwardDrawItem(Platform::Window::HWND dialog, Platform::Window::WPARAM wParam,
                                          Platform::Window::LPARAM lParam);

// "{ProductLocaleCode}" of the product data, or "enUS" when it is unknown.
void SetSkinLocale(CSkinResMng& images);

class CProgressDlg : public CQVBmpDlg {
 public:
  CProgressDlg() = default;
  ~CProgressDlg() override;

  int WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnAttach() override;
  void OnDetach() override;
  void Paint(HDC dc) override;

  void SetupControls();
  // The OK pictures for button 1004 (its text and command stay).
  void ShowOkButton();
  // Before attaching: whether the page (the patch notes) is shown.
  void SetPageShown(bool shown) { withPage_ = shown; }
  bool IsPageShown() const { return withPage_; }

  SkinControlTable& Table() { return table_; }
  CSkinResMng& Images() { return images_; }
  CQVProgressBar* Bar() const { return bar_; }

 private:
  SkinControlTable table_;
  CSkinResMng images_;
  CQVProgressBar* bar_ = nullptr;
  bool withPage_ = false;
};

class CErrorDlg : public CQVBmpDlg {
 public:
  CErrorDlg() = default;
  ~CErrorDlg() override;

  int WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnAttach() override;
  void OnDetach() override;

  // Before attaching: the message dialog's button texts.
  void SetButtonTexts(std::u16string_view first, std::u16string_view second);
  void SetupButtons();
  // The OK, cancel or repair pictures by the button's text; none for any
  // other text.
  void ChooseButtonImages(CQVBmpButton& button, std::u16string_view text);
  void PlaceButtons();

  CSkinResMng& Images() { return images_; }
  CQVScrollBar& ScrollBar() { return scrollBar_; }
  CColorEdit& TextEdit() { return edit_; }
  CQVBmpButton& FirstButton() { return first_; }
  CQVBmpButton& SecondButton() { return second_; }
  HWND GetRichEdit() const { return richEdit_; }

 private:
  void SyncScrollBar(bool range);

  CSkinResMng images_;
  HWND richEdit_;
  CColorEdit edit_;
  CQVScrollBar scrollBar_;
  CQVBmpButton first_, second_;
  std::u16string firstText_, secondText_;
};

// The process's skinned progress dialog.
class SkinnedDialogs {
 public:
  CProgressDlg& Progress() { return progress_; }

 private:
  CProgressDlg progress_;
};
// Made once, on first use, from any thread; the progress dialog inside is
// the UI thread's.
SkinnedDialogs& GetSkinnedDialogs();

// Puts the skinned dialogs behind the progress window's and the message
// dialog's skin seams and registers icon 174 (once).
void RegisterSkinnedDialogs();
// The message dialogs' CErrorDlg objects attached now, and the one of a
// dialog (tests; read it only while that dialog's thread is idle).
size_t AttachedErrorDialogCount();
CErrorDlg* FindAttachedErrorDialog(Platform::Window::HWND dialog);
