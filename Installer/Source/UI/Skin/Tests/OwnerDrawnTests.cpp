/*
 * Drives a skinned scroll bar, a colour edit and a colour list through real windows and checks
 * their geometry, the messages they send and the pixels they paint. The fixture gives each test a
 * fresh parent window with a ParentRecorder attached, which keeps what the controls report and
 * answers their drawing requests. A test sends messages or injects mouse input in screen
 * coordinates, moves a manual clock where time matters, pumps the queue, and then reads the
 * recorder's notes or a captured image. Scroll bar tests call MakeBar first, because the
 * coordinate helpers work on the window it creates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Graphics/Text.h"
#include "Platform/Window/Input.h"
#include "UI/Skin/OwnerDrawn.h"
#include "WidgetTestSupport.h"

namespace {

using namespace SkinTests;

// What a parent hears from its children, and its answers: WM_VSCROLL and
// WM_SKIN_CHILDPAINT are kept, WM_DRAWITEM of a list row goes to the list,
// NM_CUSTOMDRAW of one row gets other colours.
class ParentRecorder : public CQVCustomWnd {
 public:
  struct Note {
    uint32_t message;
    W::WPARAM wParam;
    W::LPARAM lParam;
  };
  // Returns 0 when the message is answered here and *result holds the answer, and 1 to let it go
  // on. Kept messages also return 1, so recording a scroll does not consume it.
  int WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) override {
    if (message == W::WM_VSCROLL || message == WM_SKIN_CHILDPAINT) notes.push_back({message, wParam, lParam});
    if (message == W::WM_DRAWITEM) {
      const auto* item = W::LParamToPtr<const W::DRAWITEMSTRUCT>(lParam);
      // An owner-drawn list view sends WM_DRAWITEM to its parent, not to itself. Sending it back
      // to hwndItem lets the object attached to the list draw the row.
      if (item->CtlType == W::ODT_LISTVIEW) {
        *result = W::SendMessage(item->hwndItem, W::WM_DRAWITEM, wParam, lParam);
        return 0;
      }
    }
    if (message == W::WM_NOTIFY) {
      auto* draw = W::LParamToPtr<W::NMLVCUSTOMDRAW>(lParam);
      // The code is tested first because only the NMHDR at the front is common to all WM_NOTIFY
      // structures. The draw stage and item may be read only once the code says this is a custom
      // draw.
      if (draw->nmcd.hdr.code == W::NM_CUSTOMDRAW && draw->nmcd.dwDrawStage == W::CDDS_ITEMPREPAINT &&
          draw->nmcd.dwItemSpec == customRow) {
        // Colours are 0x00BBGGRR, so the text is orange (red FF, green C0) and the background a
        // dark green. CDRF_NEWFONT tells the sender that the structure was changed.
        draw->clrText = 0x00C0FF;
        draw->clrTextBk = 0x004000;
        *result = W::CDRF_NEWFONT;
        return 0;
      }
    }
    return 1;
  }
  std::vector<uint32_t> ScrollCodes() const {
    std::vector<uint32_t> codes;
    for (const Note& n : notes)
      if (n.message == W::WM_VSCROLL) codes.push_back(W::LoWord(n.wParam));
    return codes;
  }
  // (code, position) of each WM_VSCROLL.
  std::vector<std::pair<uint32_t, int32_t>> Scrolls() const {
    std::vector<std::pair<uint32_t, int32_t>> out;
    // WM_VSCROLL packs the code in the low word of wParam and the position in the word above it,
    // so a thumb message at 830 comes out as (SB_THUMBTRACK, 830).
    for (const Note& n : notes)
      if (n.message == W::WM_VSCROLL) out.emplace_back(W::LoWord(n.wParam), static_cast<int32_t>(n.wParam >> 16));
    return out;
  }

  std::vector<Note> notes;
  // Index of the one row that gets the other colours; the list test relies on it being row 1,
  // between the selected row 0 and the plain row 2.
  uintptr_t customRow = 1;
};

class OwnerDrawn : public testing::Test {
 protected:
  void SetUp() override {
    // The control classes have to be registered before a test can create a list view or rich edit,
    // and the manual clock is in place before the first window exists.
    W::InitCommonControls();
    W::LoadRichEditLibrary();
    W::SetClock(&clock_);
    parent_ = MakeWindow(400, 320);
    ASSERT_TRUE(recorder_.Attach(parent_));
  }
  void TearDown() override {
    // Both objects let go of their windows before the parent is destroyed, which takes its
    // children with it. Detach also runs on a bar that was never attached, in the tests without
    // MakeBar. The clock is put back last because clock_ dies with the fixture.
    bar_.Detach();
    recorder_.Detach();
    if (W::IsWindow(parent_)) W::DestroyWindow(parent_);
    Pump();
    W::SetClock(nullptr);
  }
  // The scroll bar on a placeholder static whose track is 200 pixels.
  void MakeBar(int32_t minimum, int32_t maximum, int32_t page) {
    // The window is the track plus one arrow at each end, so the track stays 200 pixels whatever
    // arrow height the system reports, and the expected numbers hold everywhere.
    const int32_t arrow = W::GetSystemMetric(W::SM_CYVSCROLL);
    placeholder_ = W::CreateWindow(0, W::kStaticClass, u"Static", W::WS_CHILD | W::WS_VISIBLE, 300, 10, 17,
                                   200 + 2 * arrow, parent_, 1100, W::HINSTANCE{}, nullptr);
    ASSERT_TRUE(bar_.Attach(placeholder_));
    bar_.SetPage(page, false);
    ASSERT_TRUE(bar_.SetRange(minimum, maximum, false));
  }
  G::POINT Screen(W::HWND window, int32_t x, int32_t y) {
    G::POINT point{x, y};
    W::ClientToScreen(window, &point);
    return point;
  }
  // The bar's rectangles are relative to the placeholder's client area, while injected mouse input
  // needs screen points. Valid only after MakeBar has set placeholder_.
  G::POINT CentreOf(const G::RECT& r) { return Screen(placeholder_, (r.left + r.right) / 2, (r.top + r.bottom) / 2); }

  W::ManualClock clock_;
  W::HWND parent_;
  // Set by MakeBar only; the edit and list tests never use it.
  W::HWND placeholder_;
  ParentRecorder recorder_;
  CQVScrollBar bar_;
};

// ---- Scroll bar geometry ---------------------------------------------------------------------

struct ThumbCase {
  const char* name;
  // The range is inclusive of maximum, but the thumb reaches its end at maximum minus page: 1000 -
  // 170 = 830.
  int32_t minimum, maximum, page, position;
  // For a page of 170 in 1000 the height is 200 * 170 / 1000 = 34, which leaves 200 - 34 = 166
  // pixels of travel. Position 415 of 830 then gives an offset of 166 * 415 / 830 = 83.
  int32_t thumbHeight, thumbOffset;  // offset of the thumb's top below the up arrow
  int32_t positionAtBottom;          // PosFromThumb with the thumb at the bottom
};

class ScrollBarThumb : public OwnerDrawn, public testing::WithParamInterface<ThumbCase> {};

// Checks the mapping both ways, from position to thumb rectangle and from thumb back to position.
// Rows whose page covers the range, is missing (-1) or has an empty range expect a thumb that
// fills the track and position 0.
TEST_P(ScrollBarThumb, HeightAndPlaceFollowRangePageAndPosition) {
  const ThumbCase& c = GetParam();
  MakeBar(c.minimum, c.maximum, c.page);
  bar_.SetPos(c.position, false);
  const int32_t arrow = bar_.GetArrowHeight();
  // The window is 17 pixels wide, so a box from 1 to 16 leaves a one-pixel border on either side.
  // The border also takes the top row above this arrow and the bottom row below the other one.
  EXPECT_EQ(bar_.GetUpArrow(), (G::RECT{1, 1, 16, arrow}));
  EXPECT_EQ(bar_.GetDownArrow(), (G::RECT{1, 200 + arrow, 16, 200 + 2 * arrow - 1}));
  EXPECT_EQ(bar_.GetThumbHeight(), c.thumbHeight);
  const G::RECT thumb = bar_.GetThumb();
  EXPECT_EQ(thumb.top - arrow, c.thumbOffset);
  EXPECT_EQ(thumb.bottom - thumb.top, c.thumbHeight);
  // The page areas fill the rest of the track.
  EXPECT_EQ(bar_.GetPageUpArea().bottom - bar_.GetPageUpArea().top, c.thumbOffset);
  // Thumb bottom plus page-down height must meet the top of the down arrow, so no pixel of the
  // track belongs to two parts or to none.
  EXPECT_EQ(thumb.bottom + (bar_.GetPageDownArea().bottom - bar_.GetPageDownArea().top), 200 + arrow);
  // PosFromThumb takes the thumb's top in client coordinates, arrow included. With a height of 34
  // this is arrow + 166, giving 830; with a height of 200 it is the arrow height itself, giving 0.
  EXPECT_EQ(bar_.PosFromThumb(200 + arrow - c.thumbHeight), c.positionAtBottom);
  EXPECT_EQ(bar_.PosFromThumb(arrow), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ScrollBarThumb,
                         testing::Values(ThumbCase{"PageOf170AtTheTop", 0, 1000, 170, 0, 34, 0, 830},
                                         ThumbCase{"PageOf170AtMaximumMinusPage", 0, 1000, 170, 830, 34, 166, 830},
                                         ThumbCase{"PageOf170AtTheMaximum", 0, 1000, 170, 1000, 34, 166, 830},
                                         ThumbCase{"PageOf170HalfWay", 0, 1000, 170, 415, 34, 83, 830},
                                         ThumbCase{"PageAsLargeAsTheRange", 0, 1000, 1000, 500, 200, 0, 0},
                                         ThumbCase{"PageLargerThanTheRange", 0, 100, 5000, 50, 200, 0, 0},
                                         ThumbCase{"NoPage", 0, 1000, -1, 500, 200, 0, 0},
                                         ThumbCase{"EmptyRange", 0, 0, 170, 0, 200, 0, 0}),
                         [](const testing::TestParamInfo<ThumbCase>& info) { return std::string(info.param.name); });

TEST_F(OwnerDrawn, RangeAndPositionOutsideAreRefused) {
  MakeBar(0, 1000, 170);
  EXPECT_FALSE(bar_.SetRange(10, 9, true));
  EXPECT_EQ(bar_.GetMaximum(), 1000);
  // SetPos returns the previous position, here the initial 0, but also returns 0 when it refuses.
  // The two cannot be told apart by the result, so GetPos below has to prove that 600 survived
  // both refusals.
  EXPECT_EQ(bar_.SetPos(400, false), 0);
  EXPECT_EQ(bar_.SetPos(600, false), 400);
  EXPECT_EQ(bar_.SetPos(1001, false), 0);
  EXPECT_EQ(bar_.SetPos(-1, false), 0);
  EXPECT_EQ(bar_.GetPos(), 600);
  // A narrower range pulls the position in.
  EXPECT_TRUE(bar_.SetRange(0, 300, false));
  EXPECT_EQ(bar_.GetPos(), 300);
}

// ---- Scroll bar mouse ------------------------------------------------------------------------

TEST_F(OwnerDrawn, DraggingTheThumbTracksLiveRefusesPositionsAndAppliesAPendingRangeAtRelease) {
  // Page 170 in 1000 gives 166 pixels of travel for 830 positions, five positions per pixel.
  MakeBar(0, 1000, 170);
  const G::RECT thumb = bar_.GetThumb();
  const G::POINT start = CentreOf(thumb);
  W::InjectMouseButton(W::MouseButton::Left, true, start);
  Pump();
  EXPECT_TRUE(bar_.IsDragging());
  EXPECT_TRUE(recorder_.Scrolls().empty());  // the thumb posts nothing when pressed
  // 83 pixels down is half the travel, so the bar reports 83 * 5 = 415.
  W::InjectMouseMove(G::POINT{start.x, start.y + 83});
  Pump();
  EXPECT_EQ(bar_.GetThumb().top, thumb.top + 83);
  // The document cannot pull the thumb; a new range waits.
  EXPECT_EQ(bar_.SetPos(100, true), 0);
  // Accepted, yet GetMaximum keeps the old value until the button is released. Applied at once,
  // 2000 would shrink the thumb to 200 * 170 / 2000 = 17 pixels under the mouse and change what
  // each pixel means.
  EXPECT_TRUE(bar_.SetRange(0, 2000, true));
  EXPECT_EQ(bar_.GetMaximum(), 1000);
  W::InjectMouseMove(G::POINT{start.x, start.y + 500});  // beyond the track: held at its end
  Pump();
  EXPECT_EQ(bar_.GetThumb().bottom, bar_.GetDownArrow().top);
  W::InjectMouseButton(W::MouseButton::Left, false, G::POINT{start.x, start.y + 500});
  Pump();
  // Both moves report with the old range, so the end of the track is 830. The release repeats the
  // last position as SB_THUMBPOSITION before SB_ENDSCROLL, whose position is 0.
  const std::vector<std::pair<uint32_t, int32_t>> expected = {
      {W::SB_THUMBTRACK, 415}, {W::SB_THUMBTRACK, 830}, {W::SB_THUMBPOSITION, 830}, {W::SB_ENDSCROLL, 0}};
  EXPECT_EQ(recorder_.Scrolls(), expected);
  EXPECT_FALSE(bar_.IsTracking());
  EXPECT_EQ(bar_.GetMaximum(), 2000);
  for (const ParentRecorder::Note& n : recorder_.notes) {
    if (n.message == W::WM_VSCROLL) {
      // lParam carries the bar's window handle, by which a parent can tell one scroll bar from
      // another.
      EXPECT_EQ(n.lParam, static_cast<W::LPARAM>(G::ToParam(placeholder_)));
    }
  }
  // After the release the document sets the position again.
  EXPECT_EQ(bar_.SetPos(830, false), 0);
  EXPECT_EQ(bar_.GetPos(), 830);
}

TEST_F(OwnerDrawn, AThumbFillingTheTrackReportsPositionZero) {
  // Thumb and track are both 200 pixels, so there is no travel and a plain pixel ratio would
  // divide by zero. The drag must still send its messages, all with position 0.
  MakeBar(0, 1000, 1000);
  const G::POINT start = CentreOf(bar_.GetThumb());
  W::InjectMouseButton(W::MouseButton::Left, true, start);
  Pump();
  W::InjectMouseMove(G::POINT{start.x, start.y + 40});
  Pump();
  W::InjectMouseButton(W::MouseButton::Left, false, G::POINT{start.x, start.y + 40});
  Pump();
  const std::vector<std::pair<uint32_t, int32_t>> expected = {
      {W::SB_THUMBTRACK, 0}, {W::SB_THUMBPOSITION, 0}, {W::SB_ENDSCROLL, 0}};
  EXPECT_EQ(recorder_.Scrolls(), expected);
}

TEST_F(OwnerDrawn, HoldingTheDownArrowRepeatsAfter250MsThenEvery50MsAndPausesOffTheArrow) {
  MakeBar(0, 1000, 170);
  const G::POINT on = CentreOf(bar_.GetDownArrow());
  // Still inside the bar's window but on another part, so the pause depends on the pressed part
  // and not on leaving the window.
  const G::POINT off = CentreOf(bar_.GetPageDownArea());
  auto lines = [&] {
    size_t n = 0;
    for (uint32_t code : recorder_.ScrollCodes()) n += code == W::SB_LINEDOWN;
    return n;
  };
  W::InjectMouseButton(W::MouseButton::Left, true, on);
  Pump();
  EXPECT_EQ(lines(), 1u);  // at once
  // One millisecond short of the first delay, then exactly on it, so a repeat that is early or
  // late fails.
  clock_.Advance(249);
  Pump();
  EXPECT_EQ(lines(), 1u);
  clock_.Advance(1);
  Pump();
  EXPECT_EQ(lines(), 2u);  // at 250 ms
  for (size_t step = 3; step <= 5; ++step) {
    clock_.Advance(49);
    Pump();
    EXPECT_EQ(lines(), step - 1);
    clock_.Advance(1);
    Pump();
    EXPECT_EQ(lines(), step);  // every 50 ms
  }
  W::InjectMouseMove(off);
  Pump();
  clock_.Advance(100);
  Pump();
  clock_.Advance(50);
  Pump();
  EXPECT_EQ(lines(), 5u);  // paused while the mouse is off the arrow
  W::InjectMouseMove(on);
  Pump();
  // One interval after returning brings one line, so the 150 ms spent off the arrow are not made
  // up.
  clock_.Advance(50);
  Pump();
  EXPECT_EQ(lines(), 6u);
  W::InjectMouseButton(W::MouseButton::Left, false, on);
  Pump();
  // Another 250 ms after the release, enough for either delay, must bring no further line and no
  // second SB_ENDSCROLL.
  clock_.Advance(50);
  Pump();
  clock_.Advance(200);
  Pump();
  std::vector<uint32_t> codes = recorder_.ScrollCodes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), W::SB_ENDSCROLL);
  EXPECT_EQ(lines(), 6u);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), W::SB_ENDSCROLL), 1);
}

TEST_F(OwnerDrawn, PressingTheOtherPartsPostsTheirSteps) {
  MakeBar(0, 1000, 170);
  // Puts the thumb 83 pixels down and leaves 200 - 83 - 34 = 83 below it, so both page areas have
  // a centre to press. The recorder never moves the bar in answer, so the rectangles taken for the
  // loop stay valid.
  bar_.SetPos(415, false);
  struct Press {
    G::RECT part;
    uint32_t code;
  };
  for (const Press& press : {Press{bar_.GetUpArrow(), W::SB_LINEUP}, Press{bar_.GetPageUpArea(), W::SB_PAGEUP},
                             Press{bar_.GetPageDownArea(), W::SB_PAGEDOWN}}) {
    recorder_.notes.clear();
    const G::POINT at = CentreOf(press.part);
    W::InjectMouseButton(W::MouseButton::Left, true, at);
    // Press and release are both queued before the pump. The 250 ms that follow show that a short
    // click leaves no repeat behind.
    W::InjectMouseButton(W::MouseButton::Left, false, at);
    Pump();
    clock_.Advance(250);
    Pump();
    EXPECT_EQ(recorder_.ScrollCodes(), (std::vector<uint32_t>{press.code, W::SB_ENDSCROLL}));
  }
}

TEST_F(OwnerDrawn, ScrollBarPaintsTrackArrowsGlyphsAndThumbInTheSkinColours) {
  MakeBar(0, 1000, 170);
  bar_.SetPos(415, true);
  Pump();
  G::Image image = Capture(parent_);
  Keep(image, "scrollbar");
  // Maps a point of the bar to the parent's client area, which the capture covers. The image is
  // held by reference, so the same lambda reads the second capture after image is reassigned.
  auto at = [&](int32_t x, int32_t y) {
    G::POINT p{x, y};
    W::ClientToScreen(placeholder_, &p);
    W::ScreenToClient(parent_, &p);
    return At(image, p.x, p.y);
  };
  const G::RECT up = bar_.GetUpArrow();
  const G::RECT down = bar_.GetDownArrow();
  const G::RECT thumb = bar_.GetThumb();
  EXPECT_EQ(at(0, 0), 0x2F2F2Fu);                             // the border
  EXPECT_EQ(at(8, bar_.GetPageUpArea().top + 5), 0x161616u);  // the track
  EXPECT_EQ(at(up.left + 2, up.top + 2), 0x585858u);          // an arrow's box
  EXPECT_EQ(at(thumb.left + 3, thumb.top + 5), 0x585858u);    // the thumb
  EXPECT_EQ(at(thumb.left, thumb.top + 5), 0x2F2F2Fu);        // its border
  const int32_t cx = (up.left + up.right) / 2;
  // Up: tip, then 3, 5 and 7 pixels below it; down: the same above its tip.
  for (int32_t row = 0; row <= 3; ++row) {
    SCOPED_TRACE(row);
    // Row r runs from cx - r to cx + r, so row 3 is 7 pixels wide. Both ends must have the glyph
    // colour and the pixel just outside the box colour, which fixes the exact width.
    EXPECT_EQ(at(cx - row, up.top + 6 + row), 0x2F2F2Fu);
    EXPECT_EQ(at(cx + row, up.top + 6 + row), 0x2F2F2Fu);
    EXPECT_EQ(at(cx - row - 1, up.top + 6 + row), 0x585858u);
    EXPECT_EQ(at(cx + row, down.top + 10 - row), 0x2F2F2Fu);
    EXPECT_EQ(at(cx + row + 1, down.top + 10 - row), 0x585858u);
  }
  // Pressed, an arrow's frame turns to the box colour and its glyph moves a
  // pixel right and down.
  W::InjectMouseButton(W::MouseButton::Left, true, CentreOf(up));
  Pump();
  image = Capture(parent_);
  Keep(image, "scrollbar-pressed");
  EXPECT_EQ(at(up.left, up.top + 3), 0x585858u);
  EXPECT_EQ(at(cx + 1, up.top + 7), 0x2F2F2Fu);
  // The tip's old place must be box colour again, or the glyph was drawn twice instead of moved.
  EXPECT_EQ(at(cx, up.top + 6), 0x585858u);
  W::InjectMouseButton(W::MouseButton::Left, false, CentreOf(up));
  Pump();
}

// ---- CColorEdit ---------------------------------------------------------------------------------

TEST_F(OwnerDrawn, ColourEditCoversItsWindowSwallowsFrameMessagesAndAsksTheParentToPaint) {
  // The border and vertical scroll bar are there so that the control starts with a client area
  // smaller than its window.
  const W::HWND edit = W::CreateWindow(0, W::kRichEditClass, u"",
                                       W::WS_CHILD | W::WS_VISIBLE | W::WS_BORDER | W::WS_VSCROLL | W::ES_MULTILINE, 20,
                                       20, 200, 100, parent_, 1032, W::HINSTANCE{}, nullptr);
  ASSERT_TRUE(edit);
  G::RECT client{};
  W::GetClientRect(edit, &client);
  EXPECT_LT(client.right, 200);  // frame and scroll bar
  CColorEdit colour;
  ASSERT_TRUE(colour.Attach(edit));
  colour.SetHideFrame(true);
  // From the client's corner inside the border to the window's far edges:
  // no scroll bar and no right or bottom border are left.
  W::GetClientRect(edit, &client);
  G::RECT outer{};
  W::GetWindowRect(edit, &outer);
  G::POINT corner{0, 0};
  W::ClientToScreen(edit, &corner);
  // The left and top borders still count in the client's origin, so the client measures 200 - 1 by
  // 100 - 1.
  EXPECT_EQ(corner.x - outer.left, 1);
  EXPECT_EQ(client.right - client.left, 200 - (corner.x - outer.left));
  EXPECT_EQ(client.bottom - client.top, 100 - (corner.y - outer.top));
  // Changing the style sends WM_STYLECHANGING first, where the bit is taken out again before the
  // window stores it.
  W::SetWindowValue(edit, W::GWL_EXSTYLE, static_cast<intptr_t>(W::WS_EX_LEFTSCROLLBAR));
  EXPECT_FALSE(W::GetWindowValue(edit, W::GWL_EXSTYLE) & W::WS_EX_LEFTSCROLLBAR);
  // Drops requests from creation and attaching, so only the repaint forced below can satisfy the
  // check.
  recorder_.notes.clear();
  W::InvalidateRect(edit, nullptr, true);
  Pump();
  bool asked = false;
  for (const ParentRecorder::Note& n : recorder_.notes)
    asked |= n.message == WM_SKIN_CHILDPAINT && n.wParam == G::ToParam(edit);
  EXPECT_TRUE(asked);
  colour.Detach();
  W::DestroyWindow(edit);
}

TEST_F(OwnerDrawn, ColourEditKeepsFrameMessagesFromTheControl) {
  // A recording window stands for the control: what reaches its procedure
  // was let through.
  const W::HWND child = W::CreateWindow(0, kTestClass, u"", W::WS_CHILD | W::WS_VISIBLE | W::WS_BORDER, 20, 20, 100, 50,
                                        parent_, 7, W::HINSTANCE{}, nullptr);
  CColorEdit colour;
  ASSERT_TRUE(colour.Attach(child));
  // Forgets what arrived while the window was created and attached, because the list is compared
  // as a whole below.
  Recorded().clear();
  for (uint32_t message : {W::WM_NCPAINT, W::WM_NCMOUSEMOVE, W::WM_NCLBUTTONDOWN, W::WM_PRINTCLIENT}) {
    W::SendMessage(child, message, 0, 0);
  }
  W::STYLESTRUCT styles{0, W::WS_EX_LEFTSCROLLBAR};
  // The attached object edits the STYLESTRUCT in place: the left scroll bar bit leaves styleNew,
  // and the message itself does not reach the control either.
  W::SendMessage(child, W::WM_STYLECHANGING, static_cast<W::WPARAM>(W::GWL_EXSTYLE), W::PtrToLParam(&styles));
  EXPECT_EQ(styles.styleNew, 0u);
  // The counterpart to the swallowed messages: an unrelated one must arrive and its answer must
  // come back unchanged. Without it, an object that blocked everything would pass.
  EXPECT_EQ(W::SendMessage(child, kAsk, 0, 0), 0x1234);
  EXPECT_EQ(Recorded(), std::vector<uint32_t>{kAsk});
  colour.Detach();
  W::DestroyWindow(child);
}

// ---- CColorListCtrl ------------------------------------------------------------------------------

TEST_F(OwnerDrawn, ColourListDrawsRowsHighlightGridCustomColoursAndItsHeader) {
  // Owner-drawn report mode makes the list ask its parent for each row, which the recorder hands
  // back. LVS_SHOWSELALWAYS keeps the selection visible although the list has no focus here.
  const W::HWND list =
      W::CreateWindow(0, W::kListViewClass, u"",
                      W::WS_CHILD | W::WS_VISIBLE | W::LVS_REPORT | W::LVS_OWNERDRAWFIXED | W::LVS_SHOWSELALWAYS, 10,
                      10, 360, 200, parent_, 40, W::HINSTANCE{}, nullptr);
  ASSERT_TRUE(list);
  char16_t name[] = u"Name";
  char16_t size[] = u"Size";
  W::LVCOLUMNW column;
  column.mask = W::LVCF_TEXT | W::LVCF_WIDTH | W::LVCF_FMT;
  column.cx = 200;
  column.pszText = name;
  W::SendMessage(list, W::LVM_INSERTCOLUMNW, 0, W::PtrToLParam(&column));
  column.cx = 100;
  column.fmt = W::LVCFMT_RIGHT;
  column.pszText = size;
  W::SendMessage(list, W::LVM_INSERTCOLUMNW, 1, W::PtrToLParam(&column));
  for (int i = 0; i < 3; ++i) {
    std::u16string label = u"r" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    W::LVITEMW item;
    item.mask = W::LVIF_TEXT | W::LVIF_STATE;
    item.iItem = i;
    item.pszText = label.data();
    item.state = i == 0 ? W::LVIS_SELECTED : 0;
    item.stateMask = W::LVIS_SELECTED;
    W::SendMessage(list, W::LVM_INSERTITEMW, 0, W::PtrToLParam(&item));
    std::u16string sub = u"12";
    // The structure is reused for the second column, with only the text in the mask.
    item.mask = W::LVIF_TEXT;
    item.iSubItem = 1;
    item.pszText = sub.data();
    W::SendMessage(list, W::LVM_SETITEMTEXTW, static_cast<W::WPARAM>(i), W::PtrToLParam(&item));
  }
  CColorListCtrl colours;
  // Set before Attach, and the control's own background and text colours are expected to match
  // right after it, so attaching passes them on.
  colours.SetColors(0xFFFFFF, 0, 0);
  ASSERT_TRUE(colours.Attach(list));
  colours.Header().SetColors(0xFFFFFF, 0, 0, CColorListCtrl::kGridColour);
  EXPECT_EQ(W::SendMessage(list, W::LVM_GETBKCOLOR, 0, 0), 0);
  EXPECT_EQ(W::SendMessage(list, W::LVM_GETTEXTCOLOR, 0, 0), 0xFFFFFF);
  const W::HWND header = G::FromParam<W::HWND>(W::SendMessage(list, W::LVM_GETHEADER, 0, 0));
  ASSERT_TRUE(colours.Header().IsAttached());
  EXPECT_EQ(colours.Header().GetHwnd(), header);
  W::InvalidateRect(list, nullptr, true);
  // The header is a window of its own and is invalidated separately.
  W::InvalidateRect(header, nullptr, true);
  Pump();
  const G::Image image = Capture(parent_);
  Keep(image, "colour-list");
  auto at = [&](W::HWND window, int32_t x, int32_t y) {
    G::POINT p{x, y};
    W::ClientToScreen(window, &p);
    W::ScreenToClient(parent_, &p);
    return At(image, p.x, p.y);
  };
  auto rect = [&](int32_t row, int32_t code) {
    // LVM_GETITEMRECT reads the wanted part from the left field and then overwrites the whole
    // rectangle with the answer.
    G::RECT r{code, 0, 0, 0};
    W::SendMessage(list, W::LVM_GETITEMRECT, static_cast<W::WPARAM>(row), W::PtrToLParam(&r));
    return r;
  };
  const G::RECT label0 = rect(0, W::LVIR_LABEL);
  const G::RECT bounds1 = rect(1, W::LVIR_BOUNDS);
  const G::RECT bounds2 = rect(2, W::LVIR_BOUNDS);
  // Row 0 is selected: its first column's label in the highlight colour.
  EXPECT_EQ(at(list, label0.right - 4, label0.top + 2), CColorListCtrl::kHighlightColour);
  // Row 1 takes the parent's colours; row 2 the list's background.
  EXPECT_EQ(at(list, 150, bounds1.top + 2), 0x004000u);
  EXPECT_EQ(at(list, 150, bounds2.top + 2), 0u);
  EXPECT_EQ(at(list, 340, bounds2.top + 2), 0u);  // past the columns, to the client's end
  // Grid lines below the rows and around the further column.
  EXPECT_EQ(at(list, 150, bounds2.bottom - 1), CColorListCtrl::kGridColour);
  // The last pixel of the second column: 200 + 100 - 1.
  EXPECT_EQ(at(list, 299, bounds2.top + 3), CColorListCtrl::kGridColour);
  // Texts: white on the list's rows, the parent's orange on row 1.
  auto count = [&](const G::RECT& r, G::COLORREF colour) {
    int32_t n = 0;
    for (int32_t y = r.top; y < r.bottom; ++y)
      for (int32_t x = r.left; x < r.right; ++x) n += at(list, x, y) == colour;
    return n;
  };
  EXPECT_GT(count(rect(2, W::LVIR_LABEL), 0xFFFFFF), 0);
  EXPECT_GT(count(rect(1, W::LVIR_LABEL), 0x00C0FF), 0);
  // The parent's colour must replace the white text, not merely be drawn along with it.
  EXPECT_EQ(count(rect(1, W::LVIR_LABEL), 0xFFFFFF), 0);
  // The size column is right-aligned: its text sits in the cell's right half.
  EXPECT_EQ(count(G::RECT{200, bounds2.top + 1, 250, bounds2.bottom - 1}, 0xFFFFFF), 0);
  EXPECT_GT(count(G::RECT{250, bounds2.top + 1, 299, bounds2.bottom - 1}, 0xFFFFFF), 0);

  // The header: filled, lines at the items' edges and bottom, its texts as
  // drawn by the drawing layer in the same font.
  G::RECT item0{}, item1{};
  W::SendMessage(header, W::HDM_GETITEMRECT, 0, W::PtrToLParam(&item0));
  W::SendMessage(header, W::HDM_GETITEMRECT, 1, W::PtrToLParam(&item1));
  EXPECT_EQ(at(header, item0.right - 1, item0.top + 4), CColorListCtrl::kGridColour);
  EXPECT_EQ(at(header, item1.left, item1.top + 4), CColorListCtrl::kGridColour);
  EXPECT_EQ(at(header, item0.left, item0.top + 4), 0u);  // no line left of the first item
  EXPECT_EQ(at(header, item0.left + 3, item0.bottom - 1), CColorListCtrl::kGridColour);
  EXPECT_EQ(at(header, item0.left + 2, item0.top + 1), 0u);
  G::HFONT font = G::FromParam<G::HFONT>(W::SendMessage(header, W::WM_GETFONT, 0, 0));
  // WM_GETFONT answers null when a control uses the system font, so the reference must select that
  // one.
  if (!font) font = G::HFONT(G::GetStockObject(G::SYSTEM_FONT));
  for (const auto& [item, text, align] :
       {std::tuple{item0, std::u16string(u"Name"), 0u}, std::tuple{item1, std::u16string(u"Size"), G::DT_RIGHT}}) {
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    // The header text keeps 5 pixels free on the left and right and 2 above and below. A 200-pixel
    // item thus has a 190-pixel text area, compared below from offset (5, 2).
    const int32_t w = item.right - item.left - 10;
    const int32_t h = item.bottom - item.top - 4;
    const G::HBITMAP reference = MakeBitmap(w, h, [](int, int) { return G::COLORREF{0}; });
    const G::HDC dc = G::CreateCompatibleDC(G::HDC{});
    const G::HGDIOBJ old = G::SelectObject(dc, reference);
    DrawTextColored(dc, text, G::RECT{0, 0, w, h},
                    G::DT_END_ELLIPSIS | G::DT_NOPREFIX | G::DT_SINGLELINE | G::DT_VCENTER | align, font, 0xFFFFFF, 0,
                    G::OPAQUE);
    int32_t differing = 0, lit = 0;
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const G::COLORREF expected = G::GetPixel(dc, x, y) & 0xFFFFFF;
        // Counts the reference's own text pixels, since two blank areas would also show no
        // difference.
        lit += expected == 0xFFFFFF;
        differing += at(header, item.left + 5 + x, item.top + 2 + y) != expected;
      }
    }
    EXPECT_GT(lit, 0);
    EXPECT_EQ(differing, 0);
    // A bitmap must not be deleted while it is selected into a device context, so the old one goes
    // back first.
    G::SelectObject(dc, old);
    G::DeleteDC(dc);
    G::DeleteObject(reference);
  }
  // Detaching the list also releases its header, and both happen while the windows still exist.
  colours.Detach();
  EXPECT_FALSE(colours.Header().IsAttached());
  W::DestroyWindow(list);
}

}  // namespace
