/*
 * Puts the skin on two existing dialogs, a progress window and a message window, by attaching
 * widgets to the controls they already have. The progress side is driven by a layout table:
 * SetTable and AddImages fill it, Apply moves the controls and makes their widgets, and DrawTexts
 * paints texts during the dialog's paint. The message side places its few controls by hand and
 * mirrors the rich edit's scroll state in a skinned bar. Bitmaps come from each dialog's own
 * images_, so widgets have to let go before those are released. RegisterSkinnedDialogs hands both
 * to the program through two small adapter objects.
 */
#include "UI/Skin/SkinnedDialogs.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "Engine/LocalizedText.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Icons.h"
#include "Platform/Graphics/Text.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Window.h"
#include "UI/Messages/MessageDialog.h"
#include "UI/Progress/ProgressWindow.h"

namespace G = Platform::Graphics;
namespace W = Platform::Window;

// ---- Layout tables -----------------------------------------------------------------------------

namespace {

constexpr uint32_t kPageFrameId = 1067;
constexpr uint32_t kBarId = 1022;
constexpr uint32_t kStatusId = 1024;
constexpr uint32_t kButtonId = 1004;
constexpr uint32_t kSecondId = 1005;
constexpr uint32_t kTextId = 1032;
constexpr uint32_t kScrollPlaceId = 1100;

// Caption, frame and modal frame: the skinned frame draws its own.
constexpr uint32_t kFrameStyles = 0xC40080;
constexpr G::COLORREF kDisabledTextColour = 0x7F7F7F;

// A text colour left at 0 means "not set": ResolveAnchors replaces it with the table's default.
SkinControlRecord Record(uint32_t id, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t flags,
                         G::COLORREF text = 0) {
  SkinControlRecord record;
  record.controlId = id;
  record.x = x;
  record.y = y;
  record.width = width;
  record.height = height;
  record.flags = flags;
  record.textColour = text;
  return record;
}

}  // namespace

// A negative x or y counts back from the client area's right or bottom edge. The closing record
// with id 0 ends the walks over the table, so it must stay last and no real control may use that
// id.
SkinControlRecord ProgressLayoutWithNotes[5] = {Record(kPageFrameId, 20, 52, 490, 308, 0x90),
                                                Record(kBarId, 13, -80, 503, 26, 0x82),
                                                Record(kStatusId, 30, -41, 356, 19, 0x20A0, 0xC8C8C8),
                                                Record(kButtonId, 399, -48, 111, 33, 0x84), Record(0, 0, 0, 0, 0, 0)};
// Same places as the table above; the one difference is the extra 0x4000 flag bit on the page
// frame.
SkinControlRecord ProgressLayoutPlain[5] = {Record(kPageFrameId, 20, 52, 490, 308, 0x4090),
                                            Record(kBarId, 13, -80, 503, 26, 0x82),
                                            Record(kStatusId, 30, -41, 356, 19, 0x20A0, 0xC8C8C8),
                                            Record(kButtonId, 399, -48, 111, 33, 0x84), Record(0, 0, 0, 0, 0, 0)};

// ---- SkinControlTable ----------------------------------------------------------------------------

SkinControlTable::~SkinControlTable() { Clear(); }

void SkinControlTable::Clear() {
  // The table made these widgets: the records forget them, then each
  // detaches from its window (which still exists) as it goes.
  if (table_ != nullptr) {
    // Pointers are cleared just where they match a widget in owned_, so this must run before
    // owned_ is emptied; a widget set by someone else stays in its record.
    for (SkinControlRecord* record = table_; record->controlId != 0; ++record) {
      for (const auto& widget : owned_) {
        if (record->widget == widget.get()) record->widget = nullptr;
      }
    }
  }
  owned_.clear();
  images_.clear();
  table_ = nullptr;
  background_ = HBITMAP{};
  defaultTextColour = 0;
  defaultBackgroundColour = 0xFFFFFF;
  resolved_ = false;
}

// The table is kept by pointer and written to later, so it must outlive its use here. resolved_ is
// not reset, so a table set after an earlier one was applied needs Clear first, or its anchors
// stay unresolved.
void SkinControlTable::SetTable(SkinControlRecord* table, HBITMAP background) {
  table_ = table;
  background_ = background;
}

bool SkinControlTable::AddImages(const SkinControlImages* records, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // A second record for the same control stops the call; the records before it have already been
    // added and stay.
    if (FindImages(records[i].controlId) != nullptr) return false;
    images_.push_back(records[i]);
  }
  return true;
}

// The pointer leads into images_, so it holds only until the next AddImages or Clear.
const SkinControlImages* SkinControlTable::FindImages(uint32_t controlId) const {
  for (const SkinControlImages& record : images_) {
    if (record.controlId == controlId) return &record;
  }
  return nullptr;
}

void SkinControlTable::ResolveAnchors(HWND dialog) {
  // Runs once until Clear. The default colours therefore have to be set before the first Apply or
  // DrawTexts, since later changes no longer reach the records.
  if (resolved_ || table_ == nullptr) return;
  G::RECT client{};
  W::GetClientRect(dialog, &client);
  for (SkinControlRecord* record = table_; record->controlId != 0; ++record) {
    // The result is written back into the record. In a client area from 0 to 460 high, a y of -48
    // becomes 412; 0 and positive values stay as they are.
    if (record->x < 0) record->x = record->x - client.left + client.right;
    if (record->y < 0) record->y = record->y - client.top + client.bottom;
    if (record->textColour == 0) record->textColour = defaultTextColour;
    if (record->backgroundColour == 0) record->backgroundColour = defaultBackgroundColour;
  }
  resolved_ = true;
}

// Makes the record's widget on first use and returns the same one afterwards. owned_ holds it
// while the record keeps a plain pointer, which stays good when the vector grows because the
// widget itself does not move.
template <typename Widget>
Widget* SkinControlTable::WidgetOf(SkinControlRecord& record) {
  if (record.widget == nullptr) {
    owned_.push_back(std::make_unique<Widget>());
    record.widget = owned_.back().get();
  }
  // Gives null when the record already holds a widget of another type; Apply then skips the rest
  // of that control's setup.
  return dynamic_cast<Widget*>(record.widget);
}

// Walks the table and brings the dialog's real controls in line with it. Hiding and disabling work
// for a record by themselves, while moving and skinning need kSkinManaged as well. The kinds are
// tested in a fixed order, so a record with several kind flags becomes the first that matches.
// Calling it again reuses the widgets made before.
void SkinControlTable::Apply(HWND dialog) {
  if (table_ == nullptr) return;
  ResolveAnchors(dialog);
  for (SkinControlRecord* record = table_; record->controlId != 0; ++record) {
    const HWND control = W::GetDialogItem(dialog, static_cast<int32_t>(record->controlId));
    // A record whose control is not in this dialog is passed over, so one table may list more than
    // the dialog has.
    if (!control) continue;
    const uint32_t flags = record->flags;
    if (flags & kSkinHidden) W::ShowWindow(control, W::SW_HIDE);
    if (flags & kSkinDisabled) W::EnableWindow(control, false);
    if (!(flags & kSkinManaged)) continue;
    W::SetWindowPosition(control, HWND{}, record->x, record->y, record->width, record->height, W::SWP_NOZORDER);
    const SkinControlImages* images = FindImages(record->controlId);
    if (flags & (kSkinButton | kSkinCheckButton)) {
      CQVBmpButton* button = WidgetOf<CQVBmpButton>(*record);
      if (button == nullptr) continue;
      if (images != nullptr) {
        button->SetImages(images->images[0], images->images[1], images->images[2], images->images[3],
                          kSkinTransparentColour);
        // Slots 4 and 5 are for check buttons, and slot 4 decides: without it slot 5 is ignored
        // too.
        if ((flags & kSkinCheckButton) && images->images[4])
          button->SetCheckImages(images->images[4], images->images[5]);
      }
      button->Attach(control);
      // The record's position goes along with the background because that picture is the one drawn
      // for the whole dialog, not for this control.
      button->SetBackground(background_, record->x, record->y);
      if (!(flags & kSkinCheckButton)) button->SetCornerCut(5);
      button->SizeToBackground();
    } else if (flags & kSkinStatic) {
      CQVStatic* text = WidgetOf<CQVStatic>(*record);
      if (text == nullptr) continue;
      text->Attach(control);
      text->SetBackground(background_, record->x, record->y);
      // An empty record text leaves the text the control already has.
      if (!record->text.empty()) W::SetWindowText(control, Utf8ToWide(record->text).c_str());
      text->textColour = record->textColour;
      text->backgroundColour = record->backgroundColour;
      text->formatBits =
          ((flags & kSkinCentredVertically) ? G::DT_VCENTER : 0u) | ((flags & kSkinAtTheBottom) ? G::DT_BOTTOM : 0u);
      text->linkStyle = (flags & kSkinLinkStyle) != 0;
      // The colours and format are plain fields whose change does not repaint by itself, so the
      // control is asked to redraw.
      W::InvalidateRect(control, nullptr, true);
    } else if (flags & kSkinProgressBar) {
      CQVProgressBar* bar = WidgetOf<CQVProgressBar>(*record);
      if (bar == nullptr) continue;
      if (images != nullptr) {
        // Leaves 12 pixels free at both ends: a bar 503 wide gets the part from 12 to 491.
        const G::RECT part{12, 0, record->width - 12, record->height};
        bar->SetImages(images->images[0], images->images[1], &part);
      }
      bar->Attach(control);
      bar->SetBackground(background_, record->x, record->y);
      bar->SizeToBackground();
    } else if (flags & kSkinList) {
      CColorListCtrl* list = WidgetOf<CColorListCtrl>(*record);
      if (list == nullptr) continue;
      list->Attach(control);
      list->SetColors(0xFFFFFF, 0, 0);
      list->Header().SetColors(0xFFFFFF, 0, 0, CColorListCtrl::kGridColour);
    }
  }
}

void SkinControlTable::DrawTexts(HWND dialog, HDC dc) {
  if (table_ == nullptr) return;
  // Painting can come before Apply, so the anchors are settled here too; if Apply has run, this
  // returns at once.
  ResolveAnchors(dialog);
  for (const SkinControlRecord* record = table_; record->controlId != 0; ++record) {
    if ((record->flags & kSkinHidden) || !(record->flags & kSkinDialogDrawsText)) continue;
    const G::RECT rect{record->x, record->y, record->x + record->width, record->y + record->height};
    // Grey follows the record's flag, not whether the window is enabled at the moment.
    const G::COLORREF colour = (record->flags & kSkinDisabled) ? kDisabledTextColour : record->textColour;
    DrawTextColored(dc, Utf8ToWide(record->text), rect, G::DT_WORDBREAK, G::HFONT{}, colour, 0xFFFFFF, G::TRANSPARENT);
  }
}

// Answers null for an unknown id and also for a known one whose widget has not been made, so ask
// after Apply.
CQVCustomWnd* SkinControlTable::GetWidget(uint32_t controlId) const {
  if (table_ == nullptr) return nullptr;
  for (const SkinControlRecord* record = table_; record->controlId != 0; ++record) {
    if (record->controlId == controlId) return record->widget;
  }
  return nullptr;
}

void SkinControlTable::SetButtonImages(uint32_t controlId, HBITMAP normal, HBITMAP hover, HBITMAP pressed,
                                       HBITMAP disabled) {
  if (table_ == nullptr) return;
  for (SkinControlRecord* record = table_; record->controlId != 0; ++record) {
    if (record->controlId != controlId || !(record->flags & (kSkinManaged | kSkinButton))) continue;
    // Without a button widget in the record, as before Apply, the pictures are dropped and nothing
    // is kept for later.
    if (auto* button = dynamic_cast<CQVBmpButton*>(record->widget)) {
      button->SetImages(normal, hover, pressed, disabled, kSkinTransparentColour);
      if (button->IsAttached()) W::InvalidateRect(button->GetHwnd(), nullptr, false);
    }
    // The first record that fits ends the search.
    return;
  }
}

// ---- Shared steps ---------------------------------------------------------------------------------

W::LRESULT ForwardDrawItem(W::HWND dialog, W::WPARAM wParam, W::LPARAM lParam) {
  const auto* item = W::LParamToPtr<const W::DRAWITEMSTRUCT>(lParam);
  // A zero wParam means the request comes from a menu, which has no control to forward to. The 0
  // returned here tells both WindowProc callers that nobody drew.
  if (wParam == 0 || item == nullptr || item->CtlType != W::ODT_BUTTON) return 0;
  const W::HWND control = W::GetDialogItem(dialog, static_cast<int32_t>(item->CtlID));
  if (!control) return 0;
  return W::SendMessage(control, WM_SKIN_DRAWITEM, static_cast<W::WPARAM>(item->CtlID), lParam);
}

void SetSkinLocale(CSkinResMng& images) {
  const InstallerProductData& product = InstallerProductData::Instance();
  // A missing product value and one that expands to the placeholder text itself both end up as
  // enUS. Other texts go to SetLocaleText, where fewer than four characters give 0, which
  // LoadImage treats as enUS as well.
  const std::string code =
      product.IsDefined("ProductLocaleCode") ? product.Expand("{ProductLocaleCode}") : "<ProductLocaleCode>";
  if (code == "<ProductLocaleCode>") {
    images.SetLocale(MakeLocaleCode("enUS"));
  } else {
    images.SetLocaleText(code.c_str());
  }
}

namespace {

// File names in the order in which CQVBmpButton::SetImages takes its pictures.
struct PictureSet {
  const char* normal;
  const char* hover;
  const char* pressed;
  const char* disabled;
};
constexpr PictureSet kOkPictures{"btn_ok_normal.jpg", "btn_ok_over.jpg", "btn_ok_down.jpg", "btn_ok_disabled.jpg"};
constexpr PictureSet kCancelPictures{"btn_cancel_normal.jpg", "btn_cancel_over.jpg", "btn_cancel_down.jpg",
                                     "btn_cancel_disabled.jpg"};
constexpr PictureSet kRepairPictures{"btn_repair_normal.jpg", "btn_repair_over.jpg", "btn_repair_down.jpg",
                                     "btn_repair_disabled.jpg"};

// Caption buttons: the normal picture also stands for disabled.
void SetCaptionPictures(CQVBmpDlg& dialog, CSkinResMng& images, int which, const char* normal, const char* over,
                        const char* down) {
  const G::HBITMAP plain = images.LoadImage(normal);
  dialog.SetCaptionButtonImages(which, plain, images.LoadImage(over), images.LoadImage(down), plain);
}

G::HICON LoadCaptionIcon(W::HWND dialog) {
  // Prefers the module that made the dialog and falls back to the program's own when the window
  // has none.
  auto instance = W::HINSTANCE(static_cast<uint32_t>(W::GetWindowValue(dialog, W::GWLP_HINSTANCE)));
  if (!instance) instance = W::GetProgramInstance();
  return W::LoadResourceIcon(instance, kSkinnedDialogIconId, 16, 16);
}

// The program's icon: an amber disc with a dark ring and a light centre on
// nothing, drawn at each size asked for.
W::ImageResource DrawProgramIcon(int32_t size) {
  W::ImageResource image;
  if (size <= 0) size = 32;
  image.width = size;
  image.height = size;
  image.pixels.assign(static_cast<size_t>(size) * size, 0);
  // Pixel positions run from 0 to size - 1, so the middle lies at half of that. For size 32 it is
  // 15.5, with an outer radius of 16.
  const double centre = (size - 1) / 2.0;
  const double outer = size / 2.0;
  for (int32_t y = 0; y < size; ++y) {
    for (int32_t x = 0; x < size; ++x) {
      // Distance as a share of the outer radius. At size 32 the corner pixel gives about 1.37 and
      // stays empty, while pixel (15, 15) gives about 0.04 and takes the centre colour.
      const double d = std::hypot(x - centre, y - centre) / outer;
      G::Pixel pixel = 0;
      // The tests go from the outside in and each later one overwrites: amber down to 0.72, dark
      // down to 0.5, light inside that. Reversing them would leave the whole disc amber.
      if (d <= 1.0) pixel = G::PixelFromColor(0x1A90F0);
      if (d <= 0.72) pixel = G::PixelFromColor(0x202020);
      if (d <= 0.5) pixel = G::PixelFromColor(0x7AD0FF);
      image.pixels[static_cast<size_t>(y) * size + x] = pixel;
    }
  }
  return image;
}

}  // namespace

// ---- CProgressDlg -------------------------------------------------------------------------------

CProgressDlg::~CProgressDlg() {
  // The base destructor could no longer reach this class's OnDetach, so it is called here by its
  // full name while table_ and images_ still exist.
  if (IsAttached()) {
    CProgressDlg::OnDetach();
    RestoreWindow();
  }
}

void CProgressDlg::SetupControls() {
  // Drops widgets and image records from an earlier attach; otherwise AddImages would refuse the
  // same ids and the anchors would count as resolved.
  table_.Clear();
  // The same request as in OnAttach, so the dialog and its controls share one cached bitmap.
  const G::HBITMAP background = images_.LoadImage(withPage_ ? "main_backgnd_patchnote.jpg" : "main_backgnd.jpg");
  table_.SetTable(withPage_ ? ProgressLayoutWithNotes : ProgressLayoutPlain, background);
  // Pictures are needed for the button and the bar alone; the status line is text over the
  // background.
  SkinControlImages records[2];
  records[0].controlId = kButtonId;
  records[0].images[0] = images_.LoadImage(kCancelPictures.normal);
  records[0].images[1] = images_.LoadImage(kCancelPictures.hover);
  records[0].images[2] = images_.LoadImage(kCancelPictures.pressed);
  records[0].images[3] = images_.LoadImage(kCancelPictures.disabled);
  records[1].controlId = kBarId;
  records[1].images[0] = images_.LoadImage("progressbar.bmp");
  records[1].images[1] = images_.LoadImage("progressbar_empty.bmp");
  table_.AddImages(records, 2);
}

void CProgressDlg::OnAttach() {
  // The locale comes first because it decides the folder from which the pictures below are loaded.
  SetSkinLocale(images_);
  SetBackground(images_.LoadImage(withPage_ ? "main_backgnd_patchnote.jpg" : "main_backgnd.jpg"), 0, 0);
  SetupControls();
  SetIcon(LoadCaptionIcon(GetHwnd()));
  SetCaptionPictures(*this, images_, 1, "btn_window_close_normal.bmp", "btn_window_close_over.bmp",
                     "btn_window_close_down.bmp");
  SetCaptionPictures(*this, images_, 2, "btn_window_minimum_normal.bmp", "btn_window_minimum_over.bmp",
                     "btn_window_minimum_down.bmp");
  CQVBmpDlg::OnAttach();
  ModifyStyle(kFrameStyles, W::WS_MINIMIZEBOX, true);
  // Follows the style change because anchors are measured from the client area, whose size depends
  // on the caption and frame styles.
  table_.Apply(GetHwnd());
  // Borrowed from table_, which owns it; null if the dialog has no such control.
  bar_ = dynamic_cast<CQVProgressBar*>(table_.GetWidget(kBarId));
  if (bar_ != nullptr) bar_->SetRange(0, 10000, false);
}

// Takes things down in order of use: the base class lets go of the window, then the borrowed bar_
// is forgotten, then the table destroys its widgets, and the bitmaps those widgets showed are
// deleted last.
void CProgressDlg::OnDetach() {
  CQVBmpDlg::OnDetach();
  bar_ = nullptr;
  table_.Clear();
  images_.ReleaseAll();
}

void CProgressDlg::ShowOkButton() {
  // The cancel button itself is kept and gets other pictures, so its control id does not change.
  table_.SetButtonImages(kButtonId, images_.LoadImage(kOkPictures.normal), images_.LoadImage(kOkPictures.hover),
                         images_.LoadImage(kOkPictures.pressed), images_.LoadImage(kOkPictures.disabled));
}

void CProgressDlg::Paint(HDC dc) {
  // The base paints first so that the texts land on top of the background.
  CQVBmpDlg::Paint(dc);
  table_.DrawTexts(GetHwnd(), dc);
}

int CProgressDlg::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (message == W::WM_DRAWITEM) {
    const LRESULT answer = ForwardDrawItem(GetHwnd(), wParam, lParam);
    // Unlike in CErrorDlg, a draw request that nobody answered does not go on to the base class,
    // and *result is left untouched.
    if (answer == 0) return 1;
    *result = answer;
    return 0;
  }
  return CQVBmpDlg::WindowProc(message, wParam, lParam, result);
}

// ---- CErrorDlg -------------------------------------------------------------------------------------

CErrorDlg::~CErrorDlg() {
  if (IsAttached()) {
    CErrorDlg::OnDetach();
    RestoreWindow();
  }
}

// Call before Attach: OnAttach picks the pictures from these texts, and an empty second text hides
// the second button. The texts are copied, so the caller's strings may go away.
void CErrorDlg::SetButtonTexts(std::u16string_view first, std::u16string_view second) {
  firstText_ = std::u16string(first);
  secondText_ = std::u16string(second);
}

// Copies the rich edit's own vertical scroll state to the skinned bar. With range set, the limits
// go over before the position, so that the position is read against the new limits. If the state
// can't be read, the bar stays as it was.
void CErrorDlg::SyncScrollBar(bool range) {
  W::SCROLLINFO info;
  info.fMask = W::SIF_ALL;
  if (!W::GetScrollInfo(richEdit_, W::SB_VERT, &info)) return;
  if (range) scrollBar_.SetRange(info.nMin, info.nMax, false);
  scrollBar_.SetPos(info.nPos, true);
}

void CErrorDlg::OnAttach() {
  const HWND dialog = GetHwnd();
  SetSkinLocale(images_);
  SetBackground(images_.LoadImage("pref_backgnd.jpg"), 0, 0);
  SetIcon(LoadCaptionIcon(dialog));
  SetCaptionPictures(*this, images_, 1, "btn_window_close_normal.bmp", "btn_window_close_over.bmp",
                     "btn_window_close_down.bmp");
  CQVBmpDlg::OnAttach();
  ModifyStyle(kFrameStyles, 0, true);
  richEdit_ = W::GetDialogItem(dialog, kTextId);
  if (richEdit_) {
    const int32_t s = W::GetSystemMetric(W::SM_CXVSCROLL);
    // s is the system's scroll bar width. With 17, the text runs from x 20 to 413 and the bar from
    // 412 to 429, so both together fill the same width whatever s is.
    W::SetWindowPosition(richEdit_, HWND{}, 20, 52, 410 - s, 168, W::SWP_NOZORDER);
    const HWND place = W::GetDialogItem(dialog, kScrollPlaceId);
    if (place) {
      W::SetWindowPosition(place, HWND{}, 429 - s, 52, s, 168, W::SWP_NOZORDER);
      scrollBar_.Attach(place);
      // The page size is fixed here; SyncScrollBar does not carry over the edit's own.
      scrollBar_.SetPage(170, false);
    }
    edit_.Attach(richEdit_);
    edit_.SetHideFrame(true);
    SyncScrollBar(true);
  }
  SetupButtons();
  PlaceButtons();
}

// Shows and skins the second button only when it has a text, and hides it otherwise. The first
// button is skinned whenever the dialog has one. Sizes are taken from the pictures, so those are
// chosen before SizeToBackground.
void CErrorDlg::SetupButtons() {
  const HWND dialog = GetHwnd();
  const HWND second = W::GetDialogItem(dialog, kSecondId);
  if (!secondText_.empty()) {
    if (second) {
      second_.Attach(second);
      ChooseButtonImages(second_, secondText_);
      second_.SizeToBackground();
      second_.SetCornerCut(5);
      W::ShowWindow(second, W::SW_SHOW);
    }
  } else if (second) {
    W::ShowWindow(second, W::SW_HIDE);
  }
  if (const HWND first = W::GetDialogItem(dialog, kButtonId)) {
    first_.Attach(first);
    ChooseButtonImages(first_, firstText_);
    first_.SetCornerCut(5);
    first_.SizeToBackground();
  }
}

// The pictures carry the label, so the set is found by comparing the text with the localized
// words. "Install" shares the OK pictures. A text that matches none of them leaves the button's
// pictures unchanged.
void CErrorDlg::ChooseButtonImages(CQVBmpButton& button, std::u16string_view text) {
  const std::string shown = WideToUtf8(text);
  const PictureSet* set = nullptr;
  if (shown == LocalizedText("{OK}") || shown == LocalizedText("{Install}")) {
    set = &kOkPictures;
  } else if (shown == LocalizedText("{Cancel}")) {
    set = &kCancelPictures;
  } else if (shown == LocalizedText("{RepairButton}")) {
    set = &kRepairPictures;
  }
  if (set == nullptr) return;
  button.SetImages(images_.LoadImage(set->normal), images_.LoadImage(set->hover), images_.LoadImage(set->pressed),
                   images_.LoadImage(set->disabled), kSkinTransparentColour);
}

void CErrorDlg::PlaceButtons() {
  G::RECT client{};
  W::GetClientRect(GetHwnd(), &client);
  // Moves without resizing, so the zeros passed as width and height are ignored and the sizes from
  // SetupButtons stay.
  const uint32_t flags = W::SWP_NOSIZE | W::SWP_NOZORDER;
  if (const HWND second = W::GetDialogItem(GetHwnd(), kSecondId)) {
    // The second button stands to the left of the first, with both tops 43 above the bottom edge:
    // a client height of 300 gives y 257.
    W::SetWindowPosition(second, HWND{}, 200, client.bottom - 43, 0, 0, flags);
  }
  if (const HWND first = W::GetDialogItem(GetHwnd(), kButtonId)) {
    W::SetWindowPosition(first, HWND{}, 321, client.bottom - 43, 0, 0, flags);
  }
}

// Returns 0 with *result filled for messages answered here. The scroll and command cases just add
// their work and then let the base class have the message too.
int CErrorDlg::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case W::WM_CTLCOLOREDIT:
    case W::WM_CTLCOLORSTATIC:
      // lParam names the control that asks for colours; the others keep the base class's
      // treatment.
      if (richEdit_ && G::FromParam<HWND>(static_cast<uintptr_t>(lParam)) == richEdit_) {
        const HDC dc = G::FromParam<HDC>(wParam);
        G::SetBkMode(dc, G::OPAQUE);
        G::SetBkColor(dc, 0);
        G::SetTextColor(dc, 0xCCCCCC);
        *result = static_cast<LRESULT>(G::ToParam(G::GetStockObject(G::BLACK_BRUSH)));
        return 0;
      }
      break;
    case W::WM_VSCROLL:
      if (richEdit_ && scrollBar_.IsAttached() &&
          G::FromParam<HWND>(static_cast<uintptr_t>(lParam)) == scrollBar_.GetHwnd()) {
        const uint32_t code = W::LoWord(wParam);
        // The codes up to SB_PAGEDOWN are the line and page steps, the same four that EM_SCROLL
        // takes.
        if (code <= W::SB_PAGEDOWN) {
          W::SendMessage(richEdit_, W::EM_SCROLL, code, 0);
        } else if (code == W::SB_THUMBPOSITION) {
          // wParam is passed on whole because its high word carries the thumb position. The edit
          // may settle elsewhere, so its real position is read back afterwards.
          W::SendMessage(richEdit_, W::WM_VSCROLL, wParam, 0);
          SyncScrollBar(false);
        } else if (code == W::SB_THUMBTRACK) {
          // During a drag the text follows, but the bar is not set from here, which leaves the
          // thumb to the drag until it is dropped.
          W::SendMessage(richEdit_, W::WM_VSCROLL, wParam, 0);
        }
      }
      break;
    case W::WM_DRAWITEM: {
      const LRESULT answer = ForwardDrawItem(GetHwnd(), wParam, lParam);
      if (answer != 0) {
        *result = answer;
        return 0;
      }
      break;
    }
    case W::WM_COMMAND:
      if (richEdit_ && W::LoWord(wParam) == kTextId) {
        const uint32_t code = W::HiWord(wParam);
        // A text change can alter the scroll limits, so they are copied too; scrolling alone
        // changes just the position.
        if (code == W::EN_UPDATE) SyncScrollBar(true);
        if (code == W::EN_VSCROLL) SyncScrollBar(false);
      }
      break;
    default:
      break;
  }
  return CQVBmpDlg::WindowProc(message, wParam, lParam, result);
}

// The widgets let go of their controls before the bitmaps they show are deleted. Clearing
// richEdit_ also switches off the scroll, colour and command handling in WindowProc.
void CErrorDlg::OnDetach() {
  CQVBmpDlg::OnDetach();
  scrollBar_.Detach();
  edit_.Detach();
  first_.Detach();
  second_.Detach();
  images_.ReleaseAll();
  richEdit_ = HWND{};
}

// ---- The seams ---------------------------------------------------------------------------------------

SkinnedDialogs& GetSkinnedDialogs() {
  // Made on first use; a function-local static is made once whichever
  // thread asks first.
  static SkinnedDialogs dialogs;
  return dialogs;
}

namespace {

// Passes the calls on to the one shared progress dialog and holds no state itself.
class SkinnedProgressSeam final : public SkinnedProgressDialog {
 public:
  void SetPageShown(bool shown) override { GetSkinnedDialogs().Progress().SetPageShown(shown); }
  void Attach(W::HWND dialog) override { GetSkinnedDialogs().Progress().Attach(dialog); }
  void Detach() override { GetSkinnedDialogs().Progress().Detach(); }
  void ShowOkButton() override { GetSkinnedDialogs().Progress().ShowOkButton(); }
};

// One CErrorDlg per shown dialog, on that dialog's thread.
class SkinnedMessageSeam final : public SkinnedMessageDialog {
 public:
  void Attach(W::HWND dialog, std::u16string_view first, std::u16string_view second) override {
    auto skin = std::make_unique<CErrorDlg>();
    skin->SetButtonTexts(first, second);
    // A skin that could not attach is destroyed here and never enters the map. Attaching runs
    // outside the lock, which guards the map alone.
    if (!skin->Attach(dialog)) return;
    std::lock_guard<std::mutex> hold(lock_);
    attached_[dialog.Value()] = std::move(skin);
  }
  void Detach(W::HWND dialog) override {
    std::unique_ptr<CErrorDlg> skin;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto found = attached_.find(dialog.Value());
      if (found == attached_.end()) return;
      // Taken out of the map under the lock but detached after it is released, so the window work
      // does not hold up other dialogs' threads. The skin is destroyed when this method returns.
      skin = std::move(found->second);
      attached_.erase(found);
    }
    skin->Detach();
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(lock_);
    return attached_.size();
  }
  // The pointer stays owned by the map and is good only until Detach for the same dialog.
  CErrorDlg* Find(W::HWND dialog) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = attached_.find(dialog.Value());
    return found == attached_.end() ? nullptr : found->second.get();
  }

 private:
  std::mutex lock_;
  std::map<uint32_t, std::unique_ptr<CErrorDlg>> attached_;
};

SkinnedMessageSeam& MessageSeam() {
  // Not deleted, so it is still there for dialogs that close late during shutdown.
  static SkinnedMessageSeam* seam = new SkinnedMessageSeam();
  return *seam;
}

}  // namespace

// May be called more than once: the icon is registered the first time only, and later calls hand
// over the same two objects again.
void RegisterSkinnedDialogs() {
  static std::once_flag once;
  std::call_once(once, [] { W::RegisterIconResource(kSkinnedDialogIconId, &DrawProgramIcon); });
  static SkinnedProgressSeam* progress = new SkinnedProgressSeam();
  RegisterSkinnedProgressDialog(progress);
  RegisterSkinnedMessageDialog(&MessageSeam());
}

size_t AttachedErrorDialogCount() { return MessageSeam().Count(); }
CErrorDlg* FindAttachedErrorDialog(W::HWND dialog) { return MessageSeam().Find(dialog); }
