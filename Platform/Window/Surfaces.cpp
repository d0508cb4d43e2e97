// Surfaces of top-level windows, the device contexts that draw into them,
// screenshots, and the notices of finished painting.

#include "Platform/Window/Surfaces.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "PaintContext.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Icons.h"
#include "Platform/Graphics/Surface.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Observer.h"
#include "Platform/Window/Painting.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Window.h"

namespace Platform::Window {

namespace G = Platform::Graphics;

namespace {

// A window for which GetAncestor finds no root stands as its own top, so callers get the handle
// they passed in rather than null.
HWND TopLevelOf(HWND window) {
  HWND top = GetAncestor(window, GA_ROOT);
  return top ? top : window;
}

// The window's rectangle (or client rectangle) in its top-level window's
// window coordinates, where its surface's (0, 0) lies.
bool RectInTop(HWND window, HWND top, bool client, RECT* out) {
  RECT topRect;
  if (!GetWindowRect(top, &topRect)) return false;
  RECT r;
  if (client) {
    if (!GetClientRect(window, &r)) return false;
    // GetClientRect answers with its corner at (0, 0), so the rectangle still has to be moved to
    // where that corner lies on screen.
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    G::OffsetRect(&r, origin.x, origin.y);
  } else if (!GetWindowRect(window, &r)) {
    return false;
  }
  // Both rectangles are in screen coordinates here. With the top-level window at (100, 50) and a
  // child at (130, 90), the child's corner becomes (30, 40). The result is written on success
  // only, so a caller must test the return value before using it.
  G::OffsetRect(&r, -topRect.left, -topRect.top);
  *out = r;
  return true;
}

// A region object for the scope of one computation.
class Region {
 public:
  // The object owns its handle until the end of the scope, and copying is disabled so that the
  // handle is deleted once. A region that must outlive the scope has to be copied out, as
  // VisiblePart does.
  explicit Region(const RECT& r) : h_(G::CreateRectRgnIndirect(r)) {}
  ~Region() { G::DeleteObject(h_); }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  G::HRGN Get() const { return h_; }
  void And(G::HRGN other) { G::CombineRgn(h_, h_, other, G::RGN_AND); }
  void Subtract(G::HRGN other) { G::CombineRgn(h_, h_, other, G::RGN_DIFF); }
  void And(const RECT& r) {
    Region other(r);
    And(other.Get());
  }
  void Subtract(const RECT& r) {
    Region other(r);
    Subtract(other.Get());
  }

 private:
  G::HRGN h_;
};

// The part of a window a window is seen through: its rectangle cut by its
// own region, in top-level coordinates.
void AndWindowShape(Region& into, HWND window, HWND top) {
  const G::HRGN shape = GetWindowRegion(window);
  if (!shape) return;
  RECT where;
  if (!RectInTop(window, top, false, &where)) return;
  // The shape is relative to the window's own corner and belongs to the window. It is copied
  // before it is shifted, otherwise each computation would move the window's real region.
  Region moved(RECT{0, 0, 0, 0});
  G::CombineRgn(moved.Get(), shape, HRGN{}, G::RGN_COPY);
  G::OffsetRgn(moved.Get(), where.left, where.top);
  into.And(moved.Get());
}

void SubtractWindow(Region& from, HWND window, HWND top) {
  RECT where;
  // A hidden window covers nothing, so it leaves the region as it is.
  if (!IsWindowVisible(window) || !RectInTop(window, top, false, &where)) return;
  const G::HRGN shape = GetWindowRegion(window);
  if (!shape) {
    from.Subtract(where);
    return;
  }
  Region moved(RECT{0, 0, 0, 0});
  G::CombineRgn(moved.Get(), shape, HRGN{}, G::RGN_COPY);
  G::OffsetRgn(moved.Get(), where.left, where.top);
  // The shape may reach past the window's rectangle, but the window covers nothing out there, so
  // that surplus must not be taken away.
  moved.And(where);
  from.Subtract(moved.Get());
}

// Siblings above a window, nearest first, in z-order.
std::vector<HWND> SiblingsAbove(HWND window) {
  std::vector<HWND> above;
  for (HWND h = GetRelatedWindow(window, GW_HWNDPREV); h; h = GetRelatedWindow(h, GW_HWNDPREV)) above.push_back(h);
  return above;
}

// What a window's context may paint, in its top-level window's coordinates:
// its (client) rectangle within every ancestor's client area, cut by the
// window regions along the way, without the siblings above windows that
// clip siblings and without its children when it clips them.
G::HRGN VisiblePart(HWND window, bool client, const std::vector<RECT>* area) {
  // The returned region belongs to the caller, who deletes it. An empty handle means that the
  // window's rectangle could not be found.
  const HWND top = TopLevelOf(window);
  RECT self;
  if (!RectInTop(window, top, client, &self)) return {};
  Region vis(self);
  // A null area means no limit, while an empty list leaves the update region empty, so that
  // nothing can be painted.
  if (area) {
    // The update area, given in client coordinates.
    Region update(RECT{0, 0, 0, 0});
    for (RECT r : *area) {
      // Moves the rectangle from client to top-level coordinates. This works because the caller
      // that passes an area also asks for the client rectangle, whose corner is then self's
      // corner.
      G::OffsetRect(&r, self.left, self.top);
      Region part(r);
      G::CombineRgn(update.Get(), update.Get(), part.Get(), G::RGN_OR);
    }
    vis.And(update.Get());
  }
  for (HWND w = window; w;) {
    AndWindowShape(vis, w, top);
    const uint32_t style = GetWindowStyle(w);
    // The style is tested first because GetParent can answer a popup's owner, and an owner does
    // not clip the windows it owns.
    const HWND parent = (style & WS_CHILD) ? GetParent(w) : HWND{};
    if (!parent) break;
    // This is tested at each level of the climb: a sibling lying over the window's parent hides
    // the window too, provided the parent clips its siblings.
    if (style & WS_CLIPSIBLINGS) {
      for (HWND s : SiblingsAbove(w)) SubtractWindow(vis, s, top);
    }
    RECT parentClient;
    if (RectInTop(parent, top, true, &parentClient)) vis.And(parentClient);
    w = parent;
  }
  if (GetWindowStyle(window) & WS_CLIPCHILDREN) {
    for (HWND c = GetRelatedWindow(window, GW_CHILD); c; c = GetRelatedWindow(c, GW_HWNDNEXT)) {
      SubtractWindow(vis, c, top);
    }
  }
  // The destructor of vis deletes its handle on return, so the result goes out as a separate copy.
  G::HRGN out = G::CreateRectRgn(0, 0, 0, 0);
  G::CombineRgn(out, vis.Get(), HRGN{}, G::RGN_COPY);
  return out;
}

// Makes a title fit for a file name: ASCII letters and digits stay, and a run of anything else
// becomes one dash. "Save As..." gives "Save-As-" and, with the last dash dropped, "Save-As". The
// result has at most 40 characters and is never empty.
std::string Sanitized(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (out.size() >= 40) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "window" : out;
}

// Keeps one bitmap for each top-level window that has been asked for, into which the window and
// its children draw. As a window observer it also takes the automatic screenshots and drops the
// bitmap when its window goes. One mutex guards the state; it is not recursive, so methods leave
// it before they call listeners, the window layer or each other's locking parts.
class Surfaces final : public WindowObserver {
 public:
  Surfaces() {
    if (const char* folder = std::getenv("CORVANE_SCREENSHOT_DIR")) folder_ = folder;
    AddWindowObserver(this);
  }

  // Makes the surface on first use and replaces it when the window's size has changed. The handle
  // stays owned by this class, and a later call may retire it, so callers should ask again rather
  // than keep it. Child windows get none, because they draw into their top-level window's surface.
  G::HBITMAP SurfaceOf(HWND top) {
    if (!IsWindow(top) || (GetWindowStyle(top) & WS_CHILD)) return {};
    RECT r;
    GetWindowRect(top, &r);
    // A window of no width or height still gets a bitmap of at least one pixel each way.
    const int32_t w = std::max(1, r.Width()), h = std::max(1, r.Height());
    std::lock_guard lock(mutex_);
    Retire();
    auto it = surfaces_.find(top.Value());
    if (it != surfaces_.end()) {
      const G::SIZE size = G::GetBitmapDimensions(it->second);
      if (size.cx == w && size.cy == h) return it->second;
      // Resized: a new surface keeps what the old one showed where both overlap.
      const G::HBITMAP bigger = Resized(it->second, w, h);
      // A context may still have the old bitmap selected, so it is parked here instead of being
      // dropped. The Retire call that follows frees it at once if nothing holds it.
      retired_.push_back(it->second);
      it->second = bigger;
      Retire();
      return bigger;
    }
    const G::HBITMAP made = G::CreateBitmap(w, h);
    // A failed creation is not recorded, so the next call tries again.
    if (made) surfaces_[top.Value()] = made;
    return made;
  }

  void Forget(HWND top) {
    std::lock_guard lock(mutex_);
    auto it = surfaces_.find(top.Value());
    if (it == surfaces_.end()) return;
    retired_.push_back(it->second);
    surfaces_.erase(it);
    Retire();
  }

  // Ids count up from 1 and are not handed out again after a removal.
  int AddListener(SurfaceListener l) {
    std::lock_guard lock(mutex_);
    const int id = ++nextListener_;
    listeners_.emplace(id, std::move(l));
    return id;
  }

  void RemoveListener(int id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
  }

  void Painted(HWND top, const RECT& area) {
    // Listeners run on a copy with the mutex released, so they may add or remove listeners or open
    // contexts. One that is removed meanwhile can still receive this notice.
    std::vector<SurfaceListener> copy;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, l] : listeners_) copy.push_back(l);
    }
    for (auto& l : copy) l(top, area);
  }

  std::string Folder() {
    std::lock_guard lock(mutex_);
    return folder_;
  }
  void SetFolder(const std::string& folder) {
    std::lock_guard lock(mutex_);
    folder_ = folder;
  }

  // ---- Window notices ------------------------------------------------------------

  void WindowShown(HWND h) override {
    if (!IsShotWindow(h)) return;
    {
      std::lock_guard lock(mutex_);
      // The insertion fails for a handle already in the set, so showing a window again after
      // hiding it takes no second "shown" picture.
      if (!shownOnce_.insert(h.Value()).second) return;
    }
    Shot(h, "shown", true);
  }
  void WindowHidden(HWND h) override {
    if (IsShotWindow(h)) Shot(h, "hidden", false);
  }
  void WindowDestroyed(HWND h) override {
    // The picture comes before Forget, while the surface still holds what the window last showed.
    // A window already hidden is passed over here.
    if (IsShotWindow(h) && IsWindowVisible(h)) Shot(h, "destroyed", false);
    {
      std::lock_guard lock(mutex_);
      // Without this, a new window given the same handle value would count as already shown.
      shownOnce_.erase(h.Value());
    }
    Forget(h);
  }

 private:
  // Only windows without WS_CHILD are pictured, and an empty folder turns the automatic
  // screenshots off.
  bool IsShotWindow(HWND h) {
    if (GetWindowStyle(h) & WS_CHILD) return false;
    std::lock_guard lock(mutex_);
    return !folder_.empty();
  }

  void Shot(HWND h, const char* event, bool paintFirst) {
    std::string folder;
    unsigned n;
    {
      std::lock_guard lock(mutex_);
      folder = folder_;
      // The number is drawn under the lock, so pictures from several threads get different names
      // and sort in the order they were numbered.
      n = ++shots_;
    }
    // Painting runs the window's own code, so it is done only on the thread that owns the window.
    // From another thread the picture shows what has been painted so far.
    if (paintFirst && GetWindowThreadProcessId(h, nullptr) == GetCurrentThreadId()) {
      RedrawWindow(h, nullptr, HRGN{}, RDW_UPDATENOW | RDW_ALLCHILDREN);
    }
    std::u16string title = GetWindowText(h);
    if (title.empty()) title = GetClassName(h);
    // The longest name fits: 10 digits, 40 characters of title, 9 of "destroyed", 2 dashes and
    // ".png" make 65, plus the terminator.
    char name[96];
    std::snprintf(name, sizeof name, "%04u-%s-%s.png", n, Sanitized(title).c_str(), event);
    SaveWindowScreenshot(h, folder + "/" + name);
  }

  static G::HBITMAP Resized(G::HBITMAP old, int32_t w, int32_t h) {
    const G::HBITMAP made = G::CreateBitmap(w, h);
    HDC to = G::CreateCompatibleDC(HDC{}), from = G::CreateCompatibleDC(HDC{});
    // SelectObject answers the object that was selected before, or null on failure, so a and b
    // serve both as success tests and as what to put back.
    G::HGDIOBJ a = G::SelectObject(to, made), b = G::SelectObject(from, old);
    if (a && b) G::BitBlt(to, 0, 0, w, h, from, 0, 0, G::SRCCOPY);
    // Both bitmaps are deselected again before the contexts go, so that neither counts as in use
    // when it is deleted later.
    if (a) G::SelectObject(to, a);
    if (b) G::SelectObject(from, b);
    G::DeleteDC(to);
    G::DeleteDC(from);
    return made;
  }

  // Surfaces still drawn into by a context are freed once it is given back.
  void Retire() {
    // DeleteObject refuses a bitmap that is still selected. Those stay in the list and are tried
    // again at the next call.
    retired_.erase(std::remove_if(retired_.begin(), retired_.end(), [](G::HBITMAP b) { return G::DeleteObject(b); }),
                   retired_.end());
  }

  std::mutex mutex_;
  // Keyed by the top-level window's handle value; the bitmaps are owned here.
  std::unordered_map<uint32_t, G::HBITMAP> surfaces_;
  std::vector<G::HBITMAP> retired_;
  std::map<int, SurfaceListener> listeners_;
  int nextListener_ = 0;
  std::string folder_;
  std::unordered_set<uint32_t> shownOnce_;
  unsigned shots_ = 0;
};

// The local static is built once, on whichever call comes first, even when several threads race
// for it.
Surfaces& TheSurfaces() {
  static Surfaces* s = new Surfaces;  // observers outlive static teardown
  return *s;
}

// Watching from the start, so that the first window shown is seen.
[[maybe_unused]] const bool g_watching = (TheSurfaces(), true);

// Contexts handed out, for their release: the window, its top-level window
// and the part of the surface they could touch.
struct OpenContext {
  HWND window;
  HWND top;
  // In surface coordinates, the bounding box of the visible part, so it can be larger than what
  // was really drawn.
  RECT bounds;
};

std::mutex g_contextsMutex;
std::unordered_map<uint32_t, OpenContext>& Contexts() {
  static auto* m = new std::unordered_map<uint32_t, OpenContext>;
  return *m;
}

// Joins the surface, the window's offset in it and the visible part into one device context, and
// records it for CloseContext. It answers an empty handle if the window has no surface or
// position.
HDC OpenContextFor(HWND window, bool client, const std::vector<RECT>* area) {
  const HWND top = TopLevelOf(window);
  const G::HBITMAP surface = TheSurfaces().SurfaceOf(top);
  RECT origin;
  if (!surface || !RectInTop(window, top, client, &origin)) return {};
  const G::HRGN visible = VisiblePart(window, client, area);
  // The offset makes drawing at (0, 0) land on the window's or client area's corner within the
  // shared surface.
  const HDC dc = G::CreateSurfaceDC(surface, {origin.left, origin.top}, visible, window.Value());
  RECT bounds{};
  // The box must be read before the region is deleted on the next line.
  G::GetRgnBox(visible, &bounds);
  G::DeleteObject(visible);
  if (!dc) return {};
  std::lock_guard lock(g_contextsMutex);
  Contexts()[dc.Value()] = {window, top, bounds};
  return dc;
}

// Serves both ReleaseDC and the end of painting. A context that is not on record, such as one
// released twice, gives false and is left untouched.
bool CloseContext(HDC dc) {
  OpenContext c;
  {
    std::lock_guard lock(g_contextsMutex);
    auto it = Contexts().find(dc.Value());
    if (it == Contexts().end()) return false;
    c = it->second;
    Contexts().erase(it);
  }
  // The context is gone and the lock is left before listeners run, so a listener may read the
  // surface or open contexts of its own.
  G::DeleteDC(dc);
  // A context that could touch nothing, such as that of a fully covered window, causes no notice.
  if (!G::IsRectEmpty(c.bounds)) TheSurfaces().Painted(c.top, c.bounds);
  return true;
}

// Paints every window of a tree that is not on screen: parents before
// children, lower siblings before higher ones, so the picture is composed
// as the screen would show it.
void PaintTree(HWND window) {
  // A wParam of 1 asks for the whole frame instead of a region of it.
  SendMessage(window, WM_NCPAINT, 1, 0);
  SendMessage(window, WM_PAINT, 0, 0);
  // The handles are gathered before the recursion because handling a paint message may reorder or
  // destroy children. The list runs from the topmost child down, hence the reverse walk below.
  std::vector<HWND> children;
  for (HWND c = GetRelatedWindow(window, GW_CHILD); c; c = GetRelatedWindow(c, GW_HWNDNEXT)) children.push_back(c);
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    // Tests the child's own flag. IsWindowVisible would be false for the entire tree, since an
    // ancestor is hidden.
    if (GetWindowStyle(*it) & WS_VISIBLE) PaintTree(*it);
  }
}

}  // namespace

namespace Internal {

// A non-null area limits drawing to the update area, unlike GetDC, which passes null and gets the
// whole visible client area.
HDC OpenPaintContext(HWND window, const std::vector<RECT>& area) { return OpenContextFor(window, true, &area); }
void ClosePaintContext(HWND, HDC dc) { CloseContext(dc); }

}  // namespace Internal

HDC GetDC(HWND window) { return IsWindow(window) ? OpenContextFor(window, true, nullptr) : HDC{}; }
// Passing false for client puts the origin at the window's outer corner, so the frame and caption
// can be drawn.
HDC GetWindowDC(HWND window) { return IsWindow(window) ? OpenContextFor(window, false, nullptr) : HDC{}; }
bool ReleaseDC(HWND, HDC dc) { return CloseContext(dc); }

G::HBITMAP GetWindowSurface(HWND topLevel) { return TheSurfaces().SurfaceOf(topLevel); }

bool CaptureWindow(HWND window, G::Image* out) {
  if (out == nullptr || !IsWindow(window)) return false;
  // Only the owning thread can bring the window up to date first. Other threads get the surface as
  // it stands.
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
    if (IsWindowVisible(window)) {
      RedrawWindow(window, nullptr, HRGN{}, RDW_UPDATENOW | RDW_ALLCHILDREN);
    } else {
      // Nothing paints a hidden window by itself: it is painted whole now.
      RedrawWindow(window, nullptr, HRGN{}, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
      // The invalidation above has to come first, so that WM_PAINT finds the full window as its
      // update area.
      PaintTree(window);
    }
  }
  const HWND top = TopLevelOf(window);
  RECT where;
  if (!RectInTop(window, top, false, &where)) return false;
  std::vector<G::Pixel> pixels;
  G::SIZE size;
  // The pixels come from the surface shared by the whole top-level window, so other windows drawn
  // over this one appear in the picture.
  if (!G::ReadBitmapPixels(TheSurfaces().SurfaceOf(top), &pixels, &size)) return false;
  RECT part;
  // A child can reach past the surface's edge, where there are no pixels to read. If nothing of it
  // lies inside, the capture fails.
  if (!G::IntersectRect(&part, where, {0, 0, size.cx, size.cy})) return false;
  out->width = where.Width();
  out->height = where.Height();
  // The image has the window's full size, and what lies outside the surface stays 0.
  out->pixels.assign(static_cast<size_t>(out->width) * out->height, 0);
  for (int32_t y = part.top; y < part.bottom; ++y) {
    // Copies one row. For a window from x = -5 to 95 on a surface 200 wide, part runs from 0 to
    // 95, so 95 pixels go to columns 5 to 99 of the image.
    std::copy(pixels.begin() + static_cast<ptrdiff_t>(y) * size.cx + part.left,
              pixels.begin() + static_cast<ptrdiff_t>(y) * size.cx + part.right,
              out->pixels.begin() + static_cast<ptrdiff_t>(y - where.top) * out->width + (part.left - where.left));
  }
  return true;
}

bool SaveWindowScreenshot(HWND window, const std::string& hostPath) {
  G::Image image;
  return CaptureWindow(window, &image) && G::SavePixelsAsPng(image.pixels.data(), image.width, image.height, hostPath);
}

int AddSurfaceListener(SurfaceListener listener) { return TheSurfaces().AddListener(std::move(listener)); }
void RemoveSurfaceListener(int id) { TheSurfaces().RemoveListener(id); }
std::string ScreenshotFolder() { return TheSurfaces().Folder(); }
void SetScreenshotFolder(const std::string& hostFolder) { TheSurfaces().SetFolder(hostFolder); }

}  // namespace Platform::Window

namespace Platform::Window {
namespace {

// The running program's file answers the icon of its own resource table.
bool ProgramIconImages(G::Image* large, G::Image* small) {
  const int32_t id = FirstIconResource();
  if (!id) return false;
  auto copy = [](const ImageResource* from, G::Image* to) {
    // A missing or empty icon leaves the target as it was, and the test at the end then decides
    // whether at least one size was found.
    if (!from || from->width <= 0 || from->height <= 0) return;
    to->width = from->width;
    to->height = from->height;
    to->pixels = from->pixels;
  };
  copy(FindIconResource(id, 32), large);
  copy(FindIconResource(id, 16), small);
  return !large->pixels.empty() || !small->pixels.empty();
}

// Registers the source during static initialisation, through the comma expression, so no start-up
// call is needed.
[[maybe_unused]] const bool g_programIcon = (G::SetRunningProgramIconSource(ProgramIconImages), true);

}  // namespace
}  // namespace Platform::Window
