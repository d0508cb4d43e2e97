// The report-view list with its header: columns, rows with texts, states and
// values, item rectangles, colours, owner-drawn rows (WM_MEASUREITEM,
// WM_DRAWITEM to the parent) and custom drawing (NM_CUSTOMDRAW notices).

#include <algorithm>
#include <cstring>

#include "ControlCommon.h"
#include "Corvane/Sys/Mutex.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Painting.h"
#include "Platform/Window/TextMeasurer.h"

namespace Platform::Window {

using namespace Internal;

namespace {

// ---- Header ------------------------------------------------------------------

struct HeaderItem {
  std::u16string text;
  // Never negative: ApplyHeaderItem raises lower widths to 0.
  int32_t width = 0;
  int32_t format = HDF_LEFT | HDF_STRING;
  LPARAM value = 0;
};

// The header control's data, guarded by its own lock. The list sends it messages for each column
// change, and the column titles are stored only here.
struct HeaderState : Attachment {
  Corvane::Mutex lock;
  std::vector<HeaderItem> items;
  HFONT font;
};

// Returns null for a window without header state. The layer lock is held only for the lookup.
HeaderState* HeaderOf(HWND window) {
  Lock lock = Acquire();
  return StateLocked<HeaderState>(window);
}

// Copies as much as fits and always terminates. room includes the terminator: "column" with room 5
// becomes "colu". A null target or no room leaves everything untouched.
void CopyText(const std::u16string& from, char16_t* to, int32_t room) {
  if (!to || room <= 0) return;
  const size_t n = std::min(from.size(), static_cast<size_t>(room) - 1);
  std::memcpy(to, from.data(), n * sizeof(char16_t));
  to[n] = 0;
}

// Takes over only the fields named in the mask, so a caller can change a width and leave the title
// alone. A null title becomes empty text. Insertion and update share this, and the text is copied
// into the item's own string.
void ApplyHeaderItem(HeaderItem& item, const HDITEMW& in) {
  if (in.mask & HDI_WIDTH) item.width = std::max(0, in.cxy);
  if (in.mask & HDI_TEXT) item.text = in.pszText ? in.pszText : u"";
  if (in.mask & HDI_FORMAT) item.format = in.fmt;
  if (in.mask & HDI_LPARAM) item.value = in.lParam;
}

// Handles one header message under the state lock and asks for the repaint after releasing it. An
// index out of range gives 0, except for insertion, which clamps the position.
LRESULT HeaderMessage(HWND window, HeaderState& s, uint32_t message, WPARAM wParam, LPARAM lParam) {
  bool repaint = false;
  LRESULT result = 0;
  {
    Corvane::ScopedLock hold(s.lock);
    const int32_t n = static_cast<int32_t>(s.items.size());
    const int32_t index = static_cast<int32_t>(wParam);
    switch (message) {
      case HDM_GETITEMCOUNT:
        result = n;
        break;
      case HDM_INSERTITEMW: {
        auto* in = LParamToPtr<HDITEMW>(lParam);
        if (!in) return -1;
        // A position past the end appends, and the result reports the place actually used.
        const int32_t at = std::clamp(index, 0, n);
        HeaderItem item;
        ApplyHeaderItem(item, *in);
        s.items.insert(s.items.begin() + at, item);
        repaint = true;
        result = at;
        break;
      }
      case HDM_DELETEITEM:
        if (index < 0 || index >= n) break;
        s.items.erase(s.items.begin() + index);
        repaint = true;
        result = 1;
        break;
      case HDM_GETITEMW: {
        auto* out = LParamToPtr<HDITEMW>(lParam);
        if (!out || index < 0 || index >= n) break;
        const HeaderItem& item = s.items[static_cast<size_t>(index)];
        if (out->mask & HDI_WIDTH) out->cxy = item.width;
        if (out->mask & HDI_TEXT) CopyText(item.text, out->pszText, out->cchTextMax);
        if (out->mask & HDI_FORMAT) out->fmt = item.format;
        if (out->mask & HDI_LPARAM) out->lParam = item.value;
        result = 1;
        break;
      }
      case HDM_SETITEMW: {
        auto* in = LParamToPtr<HDITEMW>(lParam);
        if (!in || index < 0 || index >= n) break;
        ApplyHeaderItem(s.items[static_cast<size_t>(index)], *in);
        repaint = true;
        result = 1;
        break;
      }
      case HDM_GETITEMRECT: {
        auto* out = LParamToPtr<RECT>(lParam);
        if (!out || index < 0 || index >= n) break;
        int32_t x = 0;
        // Items stand side by side from x = 0, so the left edge is the sum of the widths before
        // it: with widths 50, 80 and 30, item 2 spans 130 to 160.
        for (int32_t i = 0; i < index; ++i) x += s.items[static_cast<size_t>(i)].width;
        *out = RECT{x, 0, x + s.items[static_cast<size_t>(index)].width, ClientOf(window).Height()};
        result = 1;
        break;
      }
      case WM_SETFONT:
        s.font = FromParam<HFONT>(wParam);
        repaint = lParam != 0;
        break;
      case WM_GETFONT:
        result = s.font.Value();
        break;
      default:
        break;
    }
  }
  if (repaint) Repaint(window, false);
  return result;
}

// ---- List ---------------------------------------------------------------------

struct Row {
  // Indexed by sub-item, with the first text at 0. It may be shorter or longer than the column
  // list, so readers must check the size.
  std::vector<std::u16string> texts;
  uint32_t state = 0;
  LPARAM value = 0;
};

// Geometry and format of a column; its title is kept in the header control.
struct Column {
  int32_t width = 0;
  int32_t format = LVCFMT_LEFT;
  int32_t subItem = 0;
};

// What the parent decided for one visible row during the last paint. skip means that the parent
// has drawn the row or asked for no default drawing.
struct RowColours {
  COLORREF text = 0;
  COLORREF background = 0;
  bool skip = false;
};

// All data of one list, guarded by its own lock. Messages to the parent or the header are sent
// with this lock released, so work for them is gathered first and carried out afterwards.
struct ListState : Attachment {
  Corvane::Mutex lock;
  HWND window;
  HWND header;
  std::vector<Column> columns;
  std::vector<Row> rows;
  COLORREF background = 0;
  COLORREF text = 0;
  COLORREF textBackground = 0;
  // Index of the first row shown; handlers that scroll or remove rows keep it clamped.
  int32_t top = 0;
  int32_t rowHeight = 0;  // 0: not measured yet
  uint32_t extendedStyle = 0;
  HFONT font;
  // Entry i belongs to row top + i. Paint writes it just before the painter runs, and
  // GetListViewView reads it back.
  std::vector<RowColours> painted;  // by visible row, from the last paint
};

ListState* ListOf(HWND window) {
  Lock lock = Acquire();
  return StateLocked<ListState>(window);
}

// Returns 0 for a missing or hidden header, so that rows then start at the top of the client area.
int32_t HeaderHeight(const ListState& s) {
  if (!s.header) return 0;
  RECT r;
  GetWindowRect(s.header, &r);
  return IsWindowVisible(s.header) ? r.Height() : 0;
}

// The row height: the parent's answer to WM_MEASUREITEM for owner-drawn
// lists, else the font's line and a margin (state lock not held).
int32_t RowHeightOf(HWND window, ListState& s) {
  {
    Corvane::ScopedLock hold(s.lock);
    if (s.rowHeight > 0) return s.rowHeight;
  }
  int32_t h = GetTextMeasurer().Metrics(s.font).tmHeight + 4;
  // The usual height is offered as a starting value; the parent may overwrite it, and an answer of
  // 0 is ignored. The request goes out with no lock held.
  if (GetWindowStyle(window) & LVS_OWNERDRAWFIXED) {
    MEASUREITEMSTRUCT mi;
    mi.CtlType = ODT_LISTVIEW;
    mi.CtlID = static_cast<uint32_t>(GetControlId(window));
    mi.itemHeight = static_cast<uint32_t>(h);
    if (HWND parent = GetAncestor(window, GA_PARENT)) SendMessage(parent, WM_MEASUREITEM, mi.CtlID, PtrToLParam(&mi));
    if (mi.itemHeight > 0) h = static_cast<int32_t>(mi.itemHeight);
  }
  Corvane::ScopedLock hold(s.lock);
  // Cached so that the parent is not asked on each message; WM_SETFONT sets it back to 0 to force
  // a new measurement.
  s.rowHeight = h;
  return h;
}

int32_t TotalWidth(const ListState& s) {
  int32_t w = 0;
  for (const Column& c : s.columns) w += c.width;
  return w;
}

// Client rectangle of a whole row, as wide as all columns together. With a header of 24, rows of
// 20 and top = 3, row 5 spans y = 24 + 2 * 20 = 64 to 84. Rows above top come out above the
// header's lower edge. The caller holds the state lock.
RECT RowBounds(const ListState& s, int32_t row, int32_t rowHeight, int32_t headerHeight) {
  const int32_t y = headerHeight + (row - s.top) * rowHeight;
  return RECT{0, y, std::max(TotalWidth(s), 0), y + rowHeight};
}

// Narrows the row's rectangle to one column by adding up the widths to its left. A column past the
// end gives an empty rectangle at the right edge.
RECT CellBounds(const ListState& s, int32_t row, int32_t column, int32_t rowHeight, int32_t headerHeight) {
  RECT b = RowBounds(s, row, rowHeight, headerHeight);
  int32_t x = 0;
  for (int32_t c = 0; c < column && static_cast<size_t>(c) < s.columns.size(); ++c)
    x += s.columns[static_cast<size_t>(c)].width;
  const int32_t w = static_cast<size_t>(column) < s.columns.size() ? s.columns[static_cast<size_t>(column)].width : 0;
  return RECT{x, b.top, x + w, b.bottom};
}

// Counts rows that fit completely, at least one. Callers that draw add one more for the row cut
// off at the bottom.
int32_t VisibleRows(HWND window, int32_t rowHeight, int32_t headerHeight) {
  return std::max(1, (ClientOf(window).Height() - headerHeight) / std::max(1, rowHeight));
}

// A dialog parent's answer comes back through its DWLP_MSGRESULT, which the
// default dialog procedure returns.
LRESULT Notify(HWND list, NMHDR& header) {
  HWND parent = GetAncestor(list, GA_PARENT);
  // The sender fields are filled in here for all notices, so callers set only the code and their
  // own data. The header is the first member of the larger notice structures, so the parent can
  // cast its address back to the full one.
  header.hwndFrom = list;
  header.idFrom = static_cast<uintptr_t>(GetControlId(list));
  return parent ? SendMessage(parent, WM_NOTIFY, header.idFrom, PtrToLParam(&header)) : 0;
}

// One state change recorded under the lock, with the values the notice needs, so the row need not
// be looked up again when the notice is sent.
struct StateChange {
  int32_t row;
  uint32_t oldState;
  uint32_t newState;
  LPARAM value;
};

// Sends LVN_ITEMCHANGED for each recorded change, in order. It must run without the state lock,
// because a parent's handler may query the list at once.
void AnnounceChanges(HWND list, const std::vector<StateChange>& changes) {
  for (const StateChange& c : changes) {
    NMLISTVIEW n;
    n.hdr.code = LVN_ITEMCHANGED;
    n.iItem = c.row;
    n.uOldState = c.oldState;
    n.uNewState = c.newState;
    n.uChanged = LVIF_STATE;
    n.lParam = c.value;
    Notify(list, n.hdr);
  }
}

// Sets the state bits of a row (or all rows for -1) under the mask; with
// single selection a newly selected row deselects the others (lock held).
void SetState(ListState& s, HWND window, int32_t row, uint32_t state, uint32_t mask,
              std::vector<StateChange>& changes) {
  const bool single = (GetWindowStyle(window) & LVS_SINGLESEL) != 0;
  // Changes the masked bits only and records a notice only if the state really differs: state 3
  // with mask 2 and new bits 0 becomes 1. Setting the same bits again records nothing.
  auto set = [&](int32_t r, uint32_t st, uint32_t m) {
    Row& x = s.rows[static_cast<size_t>(r)];
    const uint32_t next = (x.state & ~m) | (st & m);
    if (next != x.state) {
      changes.push_back(StateChange{r, x.state, next, x.value});
      x.state = next;
    }
  };
  const int32_t n = static_cast<int32_t>(s.rows.size());
  if (row == -1) {
    for (int32_t r = 0; r < n; ++r) set(r, state, mask);
    return;
  }
  if (row < 0 || row >= n) return;
  // Applies only when the call turns selection on; clearing bits leaves the other rows alone.
  if ((mask & state & LVIS_SELECTED) && single) {
    for (int32_t r = 0; r < n; ++r)
      if (r != row) set(r, 0, LVIS_SELECTED);
  }
  // At most one row should have the focus, whatever the selection style, so the others lose it
  // first.
  if (mask & state & LVIS_FOCUSED) {
    for (int32_t r = 0; r < n; ++r)
      if (r != row) set(r, 0, LVIS_FOCUSED);
  }
  set(row, state, mask);
}

// Scrolls as little as possible: a row above the view becomes the top one, a row below it the last
// whole one. With top 0 and a page of 10, row 12 gives top = 3, showing rows 3 to 12. The final
// clamp avoids empty space after the last row.
void EnsureVisible(HWND window, ListState& s, int32_t row, int32_t rowHeight, int32_t headerHeight) {
  const int32_t page = VisibleRows(window, rowHeight, headerHeight);
  if (row < s.top) s.top = row;
  if (row >= s.top + page) s.top = row - page + 1;
  s.top = std::clamp(s.top, 0, std::max(0, static_cast<int32_t>(s.rows.size()) - page));
}

// Passes the row range to the scroll bar. nMax is the last row index, and nPage the number of
// whole rows.
void PushScroll(HWND window, ListState& s, int32_t rowHeight, int32_t headerHeight) {
  SCROLLINFO si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = 0;
  si.nMax = std::max(0, static_cast<int32_t>(s.rows.size()) - 1);
  si.nPage = static_cast<uint32_t>(VisibleRows(window, rowHeight, headerHeight));
  si.nPos = s.top;
  SetScrollInfo(window, SB_VERT, si, true);
}

// Paints in three steps: copy the rows under the lock, ask the parent about each visible one
// without it, then store the answers in painted and run the painter. With LVS_OWNERDRAWFIXED the
// parent does all the row drawing and the last step is left out.
void Paint(HWND list, ListState& s) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(list, &ps);
  HWND parent = GetAncestor(list, GA_PARENT);
  const int32_t rowHeight = RowHeightOf(list, s);
  const int32_t headerHeight = HeaderHeight(s);
  const bool focused = GetFocus() == list;
  const uint32_t style = GetWindowStyle(list);
  std::vector<int32_t> visible;
  std::vector<Row> rows;
  COLORREF text, textBackground;
  int32_t top;
  {
    Corvane::ScopedLock hold(s.lock);
    top = s.top;
    // One extra row covers the partly visible one at the bottom.
    const int32_t page = VisibleRows(list, rowHeight, headerHeight) + 1;
    for (int32_t r = s.top; r < static_cast<int32_t>(s.rows.size()) && r < s.top + page; ++r) visible.push_back(r);
    // A copy, because the parent runs its own code during the messages below and may change the
    // list; the indices in visible stay valid for this copy.
    rows = s.rows;
    text = s.text;
    textBackground = s.textBackground;
  }
  // Each row starts with the list's colours, which stand unless the parent answers otherwise.
  std::vector<RowColours> colours(visible.size(), RowColours{text, textBackground, false});
  if (style & LVS_OWNERDRAWFIXED) {
    for (size_t i = 0; i < visible.size(); ++i) {
      const int32_t r = visible[i];
      DRAWITEMSTRUCT d;
      d.CtlType = ODT_LISTVIEW;
      d.CtlID = static_cast<uint32_t>(GetControlId(list));
      d.itemID = static_cast<uint32_t>(r);
      d.itemAction = ODA_DRAWENTIRE;
      const uint32_t st = rows[static_cast<size_t>(r)].state;
      if (st & LVIS_SELECTED) d.itemState |= ODS_SELECTED;
      if ((st & LVIS_FOCUSED) && focused) d.itemState |= ODS_FOCUS;
      if (!IsWindowEnabled(list)) d.itemState |= ODS_DISABLED;
      d.hwndItem = list;
      d.hDC = dc;
      {
        // Held only for the rectangle, which depends on top and the columns, and released before
        // the parent is called.
        Corvane::ScopedLock hold(s.lock);
        d.rcItem = RowBounds(s, r, rowHeight, headerHeight);
      }
      d.itemData = static_cast<uintptr_t>(rows[static_cast<size_t>(r)].value);
      colours[i].skip = true;
      if (parent) SendMessage(parent, WM_DRAWITEM, d.CtlID, PtrToLParam(&d));
    }
  } else {
    NMLVCUSTOMDRAW cd;
    cd.nmcd.hdr.code = NM_CUSTOMDRAW;
    cd.nmcd.dwDrawStage = CDDS_PREPAINT;
    cd.nmcd.hdc = dc;
    cd.nmcd.rc = ClientOf(list);
    cd.clrText = text;
    cd.clrTextBk = textBackground;
    const LRESULT prepaint = Notify(list, cd.nmcd.hdr);
    // Rows are announced one by one only if the parent asked for that in its answer to the first
    // notice; otherwise all keep the default colours.
    if (prepaint & CDRF_NOTIFYITEMDRAW) {
      for (size_t i = 0; i < visible.size(); ++i) {
        const int32_t r = visible[i];
        NMLVCUSTOMDRAW item;
        item.nmcd.hdr.code = NM_CUSTOMDRAW;
        item.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
        item.nmcd.hdc = dc;
        {
          Corvane::ScopedLock hold(s.lock);
          item.nmcd.rc = RowBounds(s, r, rowHeight, headerHeight);
        }
        item.nmcd.dwItemSpec = static_cast<uintptr_t>(r);
        const uint32_t st = rows[static_cast<size_t>(r)].state;
        if (st & LVIS_SELECTED) item.nmcd.uItemState |= CDIS_SELECTED;
        if ((st & LVIS_FOCUSED) && focused) item.nmcd.uItemState |= CDIS_FOCUS;
        item.nmcd.lItemlParam = rows[static_cast<size_t>(r)].value;
        item.clrText = text;
        item.clrTextBk = textBackground;
        const LRESULT got = Notify(list, item.nmcd.hdr);
        // Colours written into the notice count only when the answer includes CDRF_NEWFONT.
        if (got & CDRF_NEWFONT) {
          colours[i].text = item.clrText;
          colours[i].background = item.clrTextBk;
        }
        colours[i].skip = (got & CDRF_SKIPDEFAULT) != 0;
      }
    }
  }
  {
    Corvane::ScopedLock hold(s.lock);
    s.painted = colours;
    (void)top;
  }
  // The stored colours must be in place before this call, since the painter obtains them through
  // GetListViewView. Owner-drawn lists leave it out, as it would paint over the parent's rows.
  if (!(style & LVS_OWNERDRAWFIXED)) PaintControl(list, dc);
  EndPaint(list, &ps);
}

// Handles one list message. The heights are found first, because RowHeightOf takes the state lock
// itself and may message the parent. The state then changes under the lock, and header messages,
// notices and the repaint follow once it is released, in that order.
LRESULT ListMessage(HWND window, ListState& s, uint32_t message, WPARAM wParam, LPARAM lParam) {
  const int32_t rowHeight = RowHeightOf(window, s);
  const int32_t headerHeight = HeaderHeight(s);
  std::vector<StateChange> changes;
  bool repaint = false;
  bool scroll = false;
  LRESULT result = 0;
  HWND header;
  // Header work to do after the lock is released. The number encodes both the action and the
  // column: 0 or more inserts there, -1 - index updates, and -100000 - index reads the title.
  // Column 2 becomes 2, -3 or -100002.
  std::vector<std::pair<int32_t, HDITEMW>> headerInserts;
  {
    Corvane::ScopedLock hold(s.lock);
    header = s.header;
    const int32_t n = static_cast<int32_t>(s.rows.size());
    const int32_t index = static_cast<int32_t>(static_cast<intptr_t>(wParam));
    switch (message) {
      case LVM_GETBKCOLOR:
        result = static_cast<LRESULT>(s.background);
        break;
      case LVM_SETBKCOLOR:
        s.background = static_cast<COLORREF>(lParam);
        repaint = true;
        result = 1;
        break;
      case LVM_GETTEXTCOLOR:
        result = static_cast<LRESULT>(s.text);
        break;
      case LVM_SETTEXTCOLOR:
        s.text = static_cast<COLORREF>(lParam);
        repaint = true;
        result = 1;
        break;
      case LVM_GETTEXTBKCOLOR:
        result = static_cast<LRESULT>(s.textBackground);
        break;
      case LVM_SETTEXTBKCOLOR:
        s.textBackground = static_cast<COLORREF>(lParam);
        repaint = true;
        result = 1;
        break;
      case LVM_GETHEADER:
        result = static_cast<LRESULT>(s.header.Value());
        break;
      case LVM_SETEXTENDEDLISTVIEWSTYLE: {
        result = s.extendedStyle;
        // A zero mask means that all bits are replaced. With style 0x21, mask 0x20 and value 0 the
        // new style is 0x01, and the result is the old 0x21.
        const uint32_t mask = wParam ? static_cast<uint32_t>(wParam) : 0xFFFFFFFF;
        s.extendedStyle = (s.extendedStyle & ~mask) | (static_cast<uint32_t>(lParam) & mask);
        repaint = true;
        break;
      }
      case LVM_INSERTCOLUMNW: {
        auto* in = LParamToPtr<LVCOLUMNW>(lParam);
        if (!in) return -1;
        const int32_t at = std::clamp(index, 0, static_cast<int32_t>(s.columns.size()));
        Column c;
        if (in->mask & LVCF_WIDTH) c.width = std::max(0, in->cx);
        if (in->mask & LVCF_FMT) c.format = in->fmt;
        c.subItem = (in->mask & LVCF_SUBITEM) ? in->iSubItem : at;
        s.columns.insert(s.columns.begin() + at, c);
        // Resizes the existing rows to the new column count, with empty text in any added slot.
        for (Row& r : s.rows) r.texts.resize(s.columns.size());
        HDITEMW h;
        h.mask = HDI_WIDTH | HDI_FORMAT | ((in->mask & LVCF_TEXT) ? HDI_TEXT : 0);
        h.cxy = c.width;
        h.fmt = (c.format & LVCFMT_JUSTIFYMASK) | HDF_STRING;
        // Only the caller's pointer is stored; it stays valid because the header message is sent
        // before this call returns.
        h.pszText = in->pszText;
        headerInserts.emplace_back(at, h);
        repaint = true;
        result = at;
        break;
      }
      case LVM_SETCOLUMNW:
      case LVM_GETCOLUMNW: {
        auto* io = LParamToPtr<LVCOLUMNW>(lParam);
        if (!io || index < 0 || static_cast<size_t>(index) >= s.columns.size()) break;
        Column& c = s.columns[static_cast<size_t>(index)];
        if (message == LVM_SETCOLUMNW) {
          if (io->mask & LVCF_WIDTH) c.width = std::max(0, io->cx);
          if (io->mask & LVCF_FMT) c.format = io->fmt;
          HDITEMW h;
          // Width and format are sent from the stored column even if only one was changed, so
          // header and list cannot drift apart.
          h.mask = HDI_WIDTH | HDI_FORMAT | ((io->mask & LVCF_TEXT) ? HDI_TEXT : 0);
          h.cxy = c.width;
          h.fmt = (c.format & LVCFMT_JUSTIFYMASK) | HDF_STRING;
          h.pszText = io->pszText;
          headerInserts.emplace_back(-1 - index, h);
          repaint = true;
        } else {
          if (io->mask & LVCF_WIDTH) io->cx = c.width;
          if (io->mask & LVCF_FMT) io->fmt = c.format;
          if (io->mask & LVCF_SUBITEM) io->iSubItem = c.subItem;
          if ((io->mask & LVCF_TEXT) && header) {
            // The header holds the column texts.
            HDITEMW h;
            h.mask = HDI_TEXT;
            // The header writes the title straight into the caller's buffer when the deferred
            // message runs, after the lock is released.
            h.pszText = io->pszText;
            h.cchTextMax = io->cchTextMax;
            headerInserts.emplace_back(-100000 - index, h);
          }
        }
        result = 1;
        break;
      }
      case LVM_GETCOLUMNWIDTH:
        result = (index >= 0 && static_cast<size_t>(index) < s.columns.size())
                     ? s.columns[static_cast<size_t>(index)].width
                     : 0;
        break;
      case LVM_SETCOLUMNWIDTH:
        if (index >= 0 && static_cast<size_t>(index) < s.columns.size()) {
          s.columns[static_cast<size_t>(index)].width =
              std::max<int32_t>(0, static_cast<int32_t>(SignedLoWord(lParam)));
          HDITEMW h;
          h.mask = HDI_WIDTH;
          h.cxy = s.columns[static_cast<size_t>(index)].width;
          headerInserts.emplace_back(-1 - index, h);
          repaint = true;
          result = 1;
        }
        break;
      case LVM_GETITEMCOUNT:
        result = n;
        break;
      case LVM_INSERTITEMW: {
        auto* in = LParamToPtr<LVITEMW>(lParam);
        // A row is created through its first column only; other cells are filled in later with
        // LVM_SETITEMTEXTW or LVM_SETITEMW.
        if (!in || in->iSubItem != 0) return -1;
        const int32_t at = std::clamp(in->iItem, 0, n);
        Row r;
        r.texts.resize(std::max<size_t>(1, s.columns.size()));
        if ((in->mask & LVIF_TEXT) && in->pszText) r.texts[0] = in->pszText;
        if (in->mask & LVIF_STATE) r.state = in->state & in->stateMask;
        if (in->mask & LVIF_PARAM) r.value = in->lParam;
        s.rows.insert(s.rows.begin() + at, r);
        repaint = scroll = true;
        result = at;
        break;
      }
      case LVM_DELETEITEM:
        if (index < 0 || index >= n) break;
        s.rows.erase(s.rows.begin() + index);
        // Keeps top on an existing row when the end of the list is removed, or at 0 once the list
        // is empty.
        s.top = std::clamp(s.top, 0, std::max(0, static_cast<int32_t>(s.rows.size()) - 1));
        repaint = scroll = true;
        result = 1;
        break;
      case LVM_DELETEALLITEMS:
        s.rows.clear();
        s.top = 0;
        repaint = scroll = true;
        result = 1;
        break;
      case LVM_SETITEMW:
      case LVM_SETITEMTEXTW: {
        auto* in = LParamToPtr<LVITEMW>(lParam);
        // LVM_SETITEMW names the row in the structure, LVM_SETITEMTEXTW in wParam. A null
        // structure becomes row -1 and fails the range test.
        const int32_t row = message == LVM_SETITEMW ? (in ? in->iItem : -1) : index;
        if (!in || row < 0 || row >= n) break;
        Row& r = s.rows[static_cast<size_t>(row)];
        const size_t column = static_cast<size_t>(std::max(0, in->iSubItem));
        // Text may be set for a sub-item that has no column yet, so the row grows to hold it.
        if (column >= r.texts.size()) r.texts.resize(column + 1);
        if (message == LVM_SETITEMTEXTW || (in->mask & LVIF_TEXT)) r.texts[column] = in->pszText ? in->pszText : u"";
        // The value belongs to the whole row, so it is accepted only with sub-item 0.
        if (message == LVM_SETITEMW && (in->mask & LVIF_PARAM) && column == 0) r.value = in->lParam;
        if (message == LVM_SETITEMW && (in->mask & LVIF_STATE))
          SetState(s, window, row, in->state, in->stateMask, changes);
        repaint = true;
        result = 1;
        break;
      }
      case LVM_GETITEMW:
      case LVM_GETITEMTEXTW: {
        auto* out = LParamToPtr<LVITEMW>(lParam);
        const int32_t row = message == LVM_GETITEMW ? (out ? out->iItem : -1) : index;
        if (!out || row < 0 || row >= n) break;
        const Row& r = s.rows[static_cast<size_t>(row)];
        const size_t column = static_cast<size_t>(std::max(0, out->iSubItem));
        const std::u16string text = column < r.texts.size() ? r.texts[column] : std::u16string();
        if (message == LVM_GETITEMTEXTW || (out->mask & LVIF_TEXT)) CopyText(text, out->pszText, out->cchTextMax);
        if (message == LVM_GETITEMW) {
          if (out->mask & LVIF_STATE) out->state = r.state & out->stateMask;
          if (out->mask & LVIF_PARAM) out->lParam = r.value;
          result = 1;
        } else {
          // The text form returns the number of characters that fit, without the terminator: 8
          // characters with cchTextMax 5 give 4.
          result = static_cast<LRESULT>(std::min(text.size(), static_cast<size_t>(std::max(0, out->cchTextMax - 1))));
        }
        break;
      }
      case LVM_SETITEMSTATE: {
        auto* in = LParamToPtr<LVITEMW>(lParam);
        if (!in) break;
        SetState(s, window, index, in->state, in->stateMask, changes);
        repaint = true;
        result = 1;
        break;
      }
      case LVM_GETITEMSTATE:
        result =
            (index >= 0 && index < n) ? (s.rows[static_cast<size_t>(index)].state & static_cast<uint32_t>(lParam)) : 0;
        break;
      case LVM_GETNEXTITEM: {
        result = -1;
        const uint32_t flags = static_cast<uint32_t>(lParam);
        // The search starts after the given row, so -1 starts at row 0 and the last result can be
        // passed in to continue. When both flags are set, a row must match both; -1 means that
        // none was found.
        for (int32_t r = index + 1; r < n; ++r) {
          const uint32_t st = s.rows[static_cast<size_t>(r)].state;
          if ((flags & LVNI_SELECTED) && !(st & LVIS_SELECTED)) continue;
          if ((flags & LVNI_FOCUSED) && !(st & LVIS_FOCUSED)) continue;
          result = r;
          break;
        }
        break;
      }
      case LVM_GETITEMRECT: {
        auto* r = LParamToPtr<RECT>(lParam);
        if (!r || index < 0 || index >= n) break;
        // The caller passes the wanted part in left, so it must be read before the rectangle is
        // overwritten.
        const int32_t code = r->left;
        if (code == LVIR_BOUNDS) {
          *r = RowBounds(s, index, rowHeight, headerHeight);
        } else if (code == LVIR_ICON) {
          // No icon is drawn, so its rectangle has no width and sits at the left edge of the first
          // column.
          RECT b = CellBounds(s, index, 0, rowHeight, headerHeight);
          *r = RECT{b.left, b.top, b.left, b.bottom};
        } else {
          *r = CellBounds(s, index, 0, rowHeight, headerHeight);
        }
        result = 1;
        break;
      }
      case LVM_GETSUBITEMRECT: {
        auto* r = LParamToPtr<RECT>(lParam);
        if (!r || index < 0 || index >= n) break;
        *r = r->top == 0 && r->left == LVIR_BOUNDS ? RowBounds(s, index, rowHeight, headerHeight)
                                                   : CellBounds(s, index, r->top, rowHeight, headerHeight);
        result = 1;
        break;
      }
      case LVM_HITTEST: {
        auto* h = LParamToPtr<LVHITTESTINFO>(lParam);
        if (!h) break;
        h->iItem = -1;
        h->flags = 1;  // nowhere
        const int32_t y = h->pt.y - headerHeight;
        if (y >= 0 && h->pt.x >= 0 && h->pt.x < TotalWidth(s)) {
          // With a header of 24, rows of 20 and top = 5, a point at y = 70 gives 46 / 20 = 2 and
          // so row 7.
          const int32_t r = s.top + y / std::max(1, rowHeight);
          if (r < n) {
            h->iItem = r;
            h->flags = 4;  // on the label
          }
        }
        result = h->iItem;
        break;
      }
      case LVM_ENSUREVISIBLE:
        if (index >= 0 && index < n) {
          EnsureVisible(window, s, index, rowHeight, headerHeight);
          repaint = scroll = true;
        }
        result = 1;
        break;
      case LVM_GETTOPINDEX:
        result = s.top;
        break;
      case LVM_GETCOUNTPERPAGE:
        result = VisibleRows(window, rowHeight, headerHeight);
        break;
      case WM_VSCROLL: {
        const int32_t page = VisibleRows(window, rowHeight, headerHeight);
        int32_t top = s.top;
        switch (LoWord(wParam)) {
          case SB_LINEUP:
            top--;
            break;
          case SB_LINEDOWN:
            top++;
            break;
          case SB_PAGEUP:
            top -= page;
            break;
          case SB_PAGEDOWN:
            top += page;
            break;
          case SB_THUMBTRACK:
          case SB_THUMBPOSITION:
            top = HiWord(wParam);
            break;
          default:
            break;
        }
        // The last page stays full: 100 rows with 10 visible allow a top of at most 90, and a list
        // shorter than a page stays at 0.
        s.top = std::clamp(top, 0, std::max(0, n - page));
        repaint = scroll = true;
        break;
      }
      case WM_MOUSEWHEEL: {
        const int32_t page = VisibleRows(window, rowHeight, headerHeight);
        s.top = std::clamp(s.top - 3 * SignedHiWord(wParam) / WHEEL_DELTA, 0, std::max(0, n - page));
        repaint = scroll = true;
        break;
      }
      case WM_LBUTTONDOWN: {
        const POINT p = PointFromLParam(lParam);
        const int32_t y = p.y - headerHeight;
        if (y >= 0 && p.x < TotalWidth(s)) {
          const int32_t r = s.top + y / std::max(1, rowHeight);
          if (r < n) {
            // Without Ctrl the old selection is cleared first. If row 2 had selection and focus
            // and row 5 is clicked, three changes are recorded: row 2 loses selection, then focus,
            // and row 5 gains both.
            if (!(GetKeyState(VK_CONTROL) < 0)) SetState(s, window, -1, 0, LVIS_SELECTED, changes);
            SetState(s, window, r, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED, changes);
          }
        }
        repaint = true;
        break;
      }
      case WM_KEYDOWN: {
        // -1 stands for no focused row, so Down then goes to row 0. On an empty list Down and End
        // also give -1, and nothing moves.
        int32_t focus = -1;
        for (int32_t r = 0; r < n; ++r)
          if (s.rows[static_cast<size_t>(r)].state & LVIS_FOCUSED) focus = r;
        int32_t next = focus;
        if (wParam == VK_DOWN) next = std::min(n - 1, focus + 1);
        if (wParam == VK_UP) next = std::max(0, focus - 1);
        if (wParam == VK_HOME) next = 0;
        if (wParam == VK_END) next = n - 1;
        if (next != focus && next >= 0) {
          SetState(s, window, -1, 0, LVIS_SELECTED, changes);
          SetState(s, window, next, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED, changes);
          EnsureVisible(window, s, next, rowHeight, headerHeight);
          repaint = scroll = true;
        }
        break;
      }
      case WM_SETFONT:
        s.font = FromParam<HFONT>(wParam);
        // Forces a new measurement at the next message, which also asks the parent again for
        // owner-drawn lists.
        s.rowHeight = 0;
        repaint = lParam != 0;
        break;
      case WM_GETFONT:
        result = s.font.Value();
        break;
      default:
        break;
    }
    if (scroll) PushScroll(window, s, rowHeight, headerHeight);
  }
  // Carries out the header work with the state lock released, undoing the encoding above: -3 gives
  // -1 - (-3) = 2, and -100002 gives -100000 + 100002 = 2. The update range ends where the reading
  // range begins.
  for (auto& [at, item] : headerInserts) {
    if (!header) break;
    if (at >= 0) {
      SendMessage(header, HDM_INSERTITEMW, static_cast<WPARAM>(at), PtrToLParam(&item));
    } else if (at > -100000) {
      SendMessage(header, HDM_SETITEMW, static_cast<WPARAM>(-1 - at), PtrToLParam(&item));
    } else {
      SendMessage(header, HDM_GETITEMW, static_cast<WPARAM>(-100000 - at), PtrToLParam(&item));
    }
  }
  AnnounceChanges(window, changes);
  // NM_CLICK follows the state notices, so a parent that reads the selection on a click finds the
  // new one.
  if (message == WM_LBUTTONDOWN) {
    NMHDR click;
    click.code = NM_CLICK;
    Notify(window, click);
  }
  if (repaint) Repaint(window, false);
  return result;
}

}  // namespace

// Fills a snapshot for the painter: header position, column layout, colours and the visible rows.
// It returns false for a null out or a window that is not a list. The heights are found before
// locking, because RowHeightOf takes the same lock.
bool GetListViewView(HWND list, ListViewView* out) {
  if (!out) return false;
  ListState* s = ListOf(list);
  if (!s) return false;
  const int32_t rowHeight = RowHeightOf(list, *s);
  const int32_t headerHeight = HeaderHeight(*s);
  Corvane::ScopedLock hold(s->lock);
  *out = ListViewView{};
  if (s->header) {
    GetWindowRect(s->header, &out->header);
    POINT o{0, 0};
    ClientToScreen(list, &o);
    // GetWindowRect gives screen coordinates; subtracting the client origin makes them relative to
    // the list. A header at (300, 200) in a client area starting there moves to (0, 0).
    Graphics::OffsetRect(&out->header, -o.x, -o.y);
  }
  for (const Column& c : s->columns) {
    out->columnWidths.push_back(c.width);
    out->columnFormats.push_back(c.format);
  }
  out->background = s->background;
  out->text = s->text;
  out->textBackground = s->textBackground;
  out->topIndex = s->top;
  const int32_t page = VisibleRows(list, rowHeight, headerHeight) + 1;
  for (int32_t r = s->top; r < static_cast<int32_t>(s->rows.size()) && r < s->top + page; ++r) {
    ListViewRowView v;
    v.index = r;
    v.bounds = RowBounds(*s, r, rowHeight, headerHeight);
    v.texts = s->rows[static_cast<size_t>(r)].texts;
    v.state = s->rows[static_cast<size_t>(r)].state;
    const size_t i = static_cast<size_t>(r - s->top);
    // The stored answers can be fewer than the rows now visible, for example before the first
    // paint, so the list's own colours fill the gap.
    v.textColor = i < s->painted.size() ? s->painted[i].text : s->text;
    v.textBackground = i < s->painted.size() ? s->painted[i].background : s->textBackground;
    v.skipDefault = i < s->painted.size() && s->painted[i].skip;
    out->rows.push_back(std::move(v));
  }
  return true;
}

// The header's window procedure: it attaches the state at creation, hands item and font messages
// to HeaderMessage, and leaves the drawing to the shared painter.
LRESULT Internal::HeaderProcedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      Attach<HeaderState>(window);
      return DefaultWindowProcedure(window, message, wParam, lParam);
    case HDM_GETITEMCOUNT:
    case HDM_INSERTITEMW:
    case HDM_DELETEITEM:
    case HDM_GETITEMW:
    case HDM_SETITEMW:
    case HDM_GETITEMRECT:
    case WM_SETFONT:
    case WM_GETFONT: {
      HeaderState* s = HeaderOf(window);
      return s ? HeaderMessage(window, *s, message, wParam, lParam) : 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window, &ps);
      PaintControl(window, dc);
      EndPaint(window, &ps);
      return 0;
    }
    default:
      return DefaultWindowProcedure(window, message, wParam, lParam);
  }
}

// The list's window procedure. It sets up the state and the child header, keeps the header as wide
// as the list, and sends list messages and input to ListMessage.
LRESULT Internal::ListViewProcedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE: {
      {
        Lock lock = Acquire();
        if (WindowRecord* w = FindAny(window)) {
          // Built here instead of through Attach, because the system colours must be filled in
          // under the same layer lock.
          auto st = std::make_unique<ListState>();
          st->window = window;
          st->background = Sys().colours[COLOR_WINDOW];
          st->text = Sys().colours[COLOR_WINDOWTEXT];
          st->textBackground = Sys().colours[COLOR_WINDOW];
          w->control = std::move(st);
        }
      }
      return DefaultWindowProcedure(window, message, wParam, lParam);
    }
    case WM_CREATE: {
      ListState* s = ListOf(window);
      const uint32_t style = GetWindowStyle(window);
      if (s && (style & LVS_TYPEMASK) == LVS_REPORT) {
        const int32_t h = GetTextMeasurer().Metrics(HFONT{}).tmHeight + 8;
        // The header is created even with LVS_NOCOLUMNHEADER, but hidden, so titles still have a
        // place to live while HeaderHeight reports 0. Creation happens before the state lock is
        // taken, as it sends messages.
        HWND header = CreateWindow(0, kHeaderClass, nullptr, WS_CHILD | ((style & LVS_NOCOLUMNHEADER) ? 0 : WS_VISIBLE),
                                   0, 0, ClientOf(window).Width(), h, window, 0, HINSTANCE{}, nullptr);
        Corvane::ScopedLock hold(s->lock);
        s->header = header;
      }
      return 0;
    }
    case WM_SIZE: {
      ListState* s = ListOf(window);
      if (s && s->header) {
        RECT r;
        GetWindowRect(s->header, &r);
        // Only the width follows the list; SWP_NOMOVE makes the two zeros irrelevant.
        SetWindowPosition(s->header, HWND{}, 0, 0, LoWord(static_cast<uintptr_t>(lParam)), r.Height(),
                          SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
      }
      return 0;
    }
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
      NMHDR n;
      n.code = message == WM_SETFOCUS ? NM_SETFOCUS : NM_KILLFOCUS;
      Notify(window, n);
      Repaint(window, false);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if (GetFocus() != window) SetFocus(window);
      // The class has CS_DBLCLKS, so the second press of a fast pair arrives as WM_LBUTTONDBLCLK;
      // treating it as a plain press keeps quick clicks selecting rows.
      message = WM_LBUTTONDOWN;
      break;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      ListState* s = ListOf(window);
      if (s) Paint(window, *s);
      return 0;
    }
    case WM_DRAWITEM:
      return 0;
    default:
      break;
  }
  // The whole LVM_ block goes to ListMessage, where a code without a case returns 0 and never
  // reaches the default procedure.
  if ((message >= LVM_FIRST && message < LVM_FIRST + 0x100) || message == WM_VSCROLL || message == WM_MOUSEWHEEL ||
      message == WM_LBUTTONDOWN || message == WM_KEYDOWN || message == WM_SETFONT || message == WM_GETFONT) {
    ListState* s = ListOf(window);
    if (!s) return 0;
    return ListMessage(window, *s, message, wParam, lParam);
  }
  return DefaultWindowProcedure(window, message, wParam, lParam);
}

}  // namespace Platform::Window
