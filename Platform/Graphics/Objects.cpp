/*
 * Creates, finds, selects and destroys the graphics objects behind the handle types, and works out
 * where a device context may paint. Handles are numbers looked up in one process-wide table that
 * hands out shared pointers, so a found object stays alive while in use even if its handle is
 * removed meanwhile. Contexts hold their bitmap, pen, brush and font the same way, and a selection
 * count keeps a selected bitmap from being deleted. Clips are kept in device pixels and merged on
 * demand into a cached rectangle list, so a change of target or clip must invalidate that cache
 * before the next drawing.
 */
#include "Objects.h"

#include <algorithm>
#include <cstring>

#include "Platform/Graphics/Surface.h"

namespace Platform::Graphics {
namespace Detail {

ObjectTable& ObjectTable::Instance() {
  static ObjectTable* table = new ObjectTable;  // never destroyed: handles outlive static teardown
  return *table;
}

uint32_t ObjectTable::Add(std::shared_ptr<Object> object) {
  uint32_t h = next_.fetch_add(1, std::memory_order_relaxed);
  // 0 means "no object" to Find, so when the counter wraps around to it the next number is taken
  // instead.
  if (h == 0) h = next_.fetch_add(1, std::memory_order_relaxed);
  // The handle is written before the object enters the map, so whoever finds it there already sees
  // its number.
  object->handle = h;
  std::lock_guard lock(mutex_);
  // Stock objects are left out of the live counts, so the stock flag must be set before Add. The
  // kind is read here because the next line moves the pointer away.
  if (!object->stock) ++counts_[static_cast<size_t>(object->kind)];
  objects_.emplace(h, std::move(object));
  return h;
}

// The answer is a shared pointer taken under the lock: a Remove on another thread drops the
// table's reference, but the object lives until the caller lets go too.
std::shared_ptr<Object> ObjectTable::Find(uint32_t handle) const {
  if (handle == 0) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = objects_.find(handle);
  return it == objects_.end() ? nullptr : it->second;
}

bool ObjectTable::Remove(uint32_t handle) {
  std::shared_ptr<Object> gone;  // released outside the lock
  // Declared after gone and therefore destroyed before it: the mutex is free again by the time
  // what may be the last reference runs the object's destructor.
  std::lock_guard lock(mutex_);
  auto it = objects_.find(handle);
  if (it == objects_.end()) return false;
  gone = std::move(it->second);
  objects_.erase(it);
  if (!gone->stock) --counts_[static_cast<size_t>(gone->kind)];
  return true;
}

size_t ObjectTable::LiveCount(ObjectKind kind) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<size_t>(kind)];
}

std::shared_ptr<BitmapObject> GetBitmap(HBITMAP h) {
  return ObjectTable::Instance().Get<BitmapObject>(h.Value(), ObjectKind::Bitmap);
}
std::shared_ptr<PenObject> GetPen(HPEN h) { return ObjectTable::Instance().Get<PenObject>(h.Value(), ObjectKind::Pen); }
std::shared_ptr<BrushObject> GetBrush(HBRUSH h) {
  return ObjectTable::Instance().Get<BrushObject>(h.Value(), ObjectKind::Brush);
}
std::shared_ptr<FontObject> GetFont(HFONT h) {
  return ObjectTable::Instance().Get<FontObject>(h.Value(), ObjectKind::Font);
}
std::shared_ptr<RegionObject> GetRegion(HRGN h) {
  return ObjectTable::Instance().Get<RegionObject>(h.Value(), ObjectKind::Region);
}
std::shared_ptr<IconObject> GetIcon(HICON h) {
  return ObjectTable::Instance().Get<IconObject>(h.Value(), ObjectKind::Icon);
}
std::shared_ptr<DcObject> GetDc(HDC h) {
  return ObjectTable::Instance().Get<DcObject>(h.Value(), ObjectKind::DeviceContext);
}

// DeleteObject and SelectObject consult this count for bitmaps only. None is accepted here and in
// ReleaseSelection, so callers need not test a slot first.
void AddSelection(const std::shared_ptr<Object>& object) {
  if (object) object->selections.fetch_add(1);
}

void ReleaseSelection(const std::shared_ptr<Object>& object) {
  if (object) object->selections.fetch_sub(1);
}

// The bitmap starts with all pixels 0 and has no handle yet; the caller puts it into the table. A
// size that BitmapSizeAllowed refuses gives none, before anything is allocated.
std::shared_ptr<BitmapObject> NewBitmap(int32_t width, int32_t height) {
  if (!BitmapSizeAllowed(width, height)) return nullptr;
  auto b = std::make_shared<BitmapObject>();
  b->width = width;
  b->height = height;
  b->pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  return b;
}

namespace {

struct Stock {
  // Indexed by the stock object numbers, 0 to 19. Numbers without an object stay null, and
  // GetStockObject answers an empty handle for them.
  std::shared_ptr<Object> objects[20];
  std::shared_ptr<BitmapObject> defaultBitmap;  // what a new memory context holds
};

template <class T>
std::shared_ptr<T> MakeStock() {
  auto o = std::make_shared<T>();
  // Set before the object reaches the table, where Add and Remove skip flagged objects in their
  // counts and DeleteObject leaves them alone.
  o->stock = true;
  return o;
}

std::shared_ptr<FontObject> MakeStockFont(int32_t height, int32_t weight, const char16_t* face) {
  LOGFONTW lf;
  lf.lfHeight = height;
  lf.lfWeight = weight;
  lf.lfCharSet = DEFAULT_CHARSET;
  // Copies at most 31 characters; the record starts zeroed, so the name stays terminated even when
  // it is cut.
  for (size_t i = 0; face[i] != 0 && i + 1 < std::size(lf.lfFaceName); ++i) lf.lfFaceName[i] = face[i];
  auto f = MakeFontObject(lf);
  f->stock = true;
  return f;
}

Stock& Stocks() {
  // Built once, at first use, and kept for the life of the process. The initialisation of a
  // function-local static is thread-safe, so two threads asking first still share one set.
  static Stock* stock = [] {
    auto* s = new Stock;
    auto brush = [&](int id, uint32_t style, COLORREF c) {
      auto b = MakeStock<BrushObject>();
      b->style = style;
      b->colour = c;
      s->objects[id] = b;
    };
    auto pen = [&](int id, int style, COLORREF c) {
      auto p = MakeStock<PenObject>();
      p->style = style;
      p->colour = c;
      s->objects[id] = p;
    };
    brush(WHITE_BRUSH, BS_SOLID, 0xFFFFFF);
    brush(LTGRAY_BRUSH, BS_SOLID, 0xC0C0C0);
    brush(GRAY_BRUSH, BS_SOLID, 0x808080);
    brush(DKGRAY_BRUSH, BS_SOLID, 0x404040);
    brush(BLACK_BRUSH, BS_SOLID, 0x000000);
    brush(NULL_BRUSH, BS_NULL, 0);
    brush(DC_BRUSH, BS_SOLID, 0);  // colour comes from the context
    pen(WHITE_PEN, PS_SOLID, 0xFFFFFF);
    pen(BLACK_PEN, PS_SOLID, 0x000000);
    pen(NULL_PEN, PS_NULL, 0);
    // The colour here is not used for drawing: PenOf recognises this object and takes the
    // context's dcPenColour.
    pen(DC_PEN, PS_SOLID, 0);
    // A positive height is the whole cell (16 pixels), a negative one the character height alone
    // (11 pixels), as LOGFONTW defines it.
    s->objects[SYSTEM_FONT] = MakeStockFont(16, FW_BOLD, u"System");
    s->objects[ANSI_VAR_FONT] = MakeStockFont(-11, FW_NORMAL, u"MS Sans Serif");
    s->objects[DEFAULT_GUI_FONT] = MakeStockFont(-11, FW_NORMAL, u"MS Shell Dlg");
    s->defaultBitmap = MakeStock<BitmapObject>();
    s->defaultBitmap->width = 1;
    s->defaultBitmap->height = 1;
    s->defaultBitmap->pixels.assign(1, 0);
    for (auto& o : s->objects) {
      if (o) ObjectTable::Instance().Add(o);
    }
    // It has no stock number but needs a handle: SelectObject returns that handle when the first
    // real bitmap goes into a memory context, and the caller passes it back to deselect that
    // bitmap.
    ObjectTable::Instance().Add(s->defaultBitmap);
    return s;
  }();
  return *stock;
}

}  // namespace

// The number is used as an index unchecked, so it must be within 0 to 19. A number that belongs to
// a pen or brush, or to nothing, gives none.
std::shared_ptr<FontObject> StockFont(int which) {
  auto o = Stocks().objects[which];
  return o && o->kind == ObjectKind::Font ? std::static_pointer_cast<FontObject>(o) : nullptr;
}

ResolvedPen PenOf(const DcObject& dc) {
  ResolvedPen r;
  // No pen and the null pen both return the record untouched, without the visible mark set below.
  if (!dc.pen || dc.pen->style == PS_NULL) return r;
  r.visible = true;
  r.width = std::max(1, dc.pen->width);
  r.style = dc.pen->style;
  // Recognised by identity, not by colour or style: only the one stock DC_PEN follows the
  // context's own pen colour.
  const bool isDcPen = dc.pen->stock && dc.pen == Stocks().objects[DC_PEN];
  r.pixel = PixelFromColor(isDcPen ? dc.dcPenColour : dc.pen->colour);
  return r;
}

// The brush is passed separately, so one that is not selected can be resolved too; the context
// only supplies the colour for DC_BRUSH. No value means that nothing is to be painted.
std::optional<Pixel> BrushPixelOf(const DcObject& dc, const BrushObject* brush) {
  if (brush == nullptr || brush->style == BS_NULL) return std::nullopt;
  const bool isDcBrush = brush->stock && brush == Stocks().objects[DC_BRUSH].get();
  return PixelFromColor(isDcBrush ? dc.dcBrushColour : brush->colour);
}

// Intersects the target's bounds with the window layer's clip and the program's clip, and caches
// the result until InvalidateClip. On a 100 x 100 target, a system clip (20, 20, 80, 80) and an
// application clip (50, 0, 200, 200) leave (50, 20, 80, 80). Without a target the list is empty.
const std::vector<RECT>& DcObject::ClipRects() {
  if (clipValid) return clipRects;
  clipRects.clear();
  clipBox = {};
  if (target) {
    const RECT bounds{0, 0, target->width, target->height};
    // Starting from the bounds keeps each resulting rectangle inside the bitmap. FillDeviceRect
    // and PlotDevice index pixels without a further range check and depend on this.
    RegionData clip = RegionData::FromRect(bounds);
    if (systemClip) clip = RegionData::Combine(clip, *systemClip, RegionData::Op::And);
    if (appClip) clip = RegionData::Combine(clip, *appClip, RegionData::Op::And);
    clipRects = clip.Rects();
    clipBox = clip.Box();
  }
  clipValid = true;
  return clipRects;
}

// Takes device pixels, so callers add the context's origin first. It overwrites the pixels
// whatever the rop2 mode is; only PlotDevice applies that.
void FillDeviceRect(DcObject& dc, const RECT& deviceRect, Pixel pixel) {
  if (!dc.target || IsRectEmpty(deviceRect)) return;
  auto& t = *dc.target;
  for (const RECT& c : dc.ClipRects()) {
    RECT r;
    if (!IntersectRect(&r, c, deviceRect)) continue;
    for (int32_t y = r.top; y < r.bottom; ++y) {
      Pixel* row = t.pixels.data() + static_cast<size_t>(y) * t.width;
      std::fill(row + r.left, row + r.right, pixel);
    }
  }
}

void PlotDevice(DcObject& dc, int32_t x, int32_t y, Pixel pixel) {
  if (!dc.target) return;
  // Must come before the use of clipBox, which is only up to date once ClipRects has run.
  const auto& clip = dc.ClipRects();
  if (!PtInRect(dc.clipBox, {x, y})) return;
  // With a single rectangle the box is that rectangle, so the test above has already decided and
  // the search is skipped.
  bool inside = clip.size() == 1;
  if (!inside) {
    for (const RECT& c : clip) {
      if (PtInRect(c, {x, y})) {
        inside = true;
        break;
      }
    }
  }
  if (!inside) return;
  Pixel& p = dc.target->pixels[static_cast<size_t>(y) * dc.target->width + x];
  switch (dc.rop2) {
    case R2_XORPEN:
      // The mask leaves the top byte, the alpha, unchanged. Plotting the same pixel twice restores
      // the old colour: 0xFF102030 with 0x00FFFFFF gives 0xFFEFDFCF, and again 0xFF102030.
      p ^= pixel & 0x00FFFFFF;
      break;
    case R2_NOT:
      p ^= 0x00FFFFFF;
      break;
    default:
      p = pixel;
      break;
  }
}

// The callback runs under the same lock that ReadBitmapPixels, WriteBitmapPixels and CopyBitmap
// take, so they never see its work half done. The view must not be kept after the callback
// returns, as the lock is gone by then.
bool WithLockedPixels(HBITMAP bitmap, void (*callback)(const PixelView&, void*), void* context) {
  auto b = GetBitmap(bitmap);
  if (!b) return false;
  std::lock_guard lock(b->mutex);
  callback(PixelView{b->pixels.data(), b->width, b->height}, context);
  return true;
}

}  // namespace Detail

using namespace Detail;

size_t LiveObjectCount(ObjectKind kind) { return ObjectTable::Instance().LiveCount(kind); }

HGDIOBJ GetStockObject(int which) {
  if (which < 0 || which >= 20) return {};
  auto& o = Stocks().objects[which];
  return o ? HGDIOBJ{o->handle} : HGDIOBJ{};
}

bool DeleteObject(HGDIOBJ object) {
  auto o = ObjectTable::Instance().Find(object.Value());
  // Contexts and icons have destroyers of their own, DeleteDC and DestroyIcon; DeleteDC also has
  // selections to give back.
  if (!o || o->kind == ObjectKind::DeviceContext || o->kind == ObjectKind::Icon) return false;
  // Deleting a stock object reports success and changes nothing, so callers need not know where a
  // handle came from.
  if (o->stock) return true;
  // A selected bitmap stays: its context would draw into freed pixels'
  // stand-in. Other objects lose their handle now and live on in the
  // contexts that hold them until they are deselected.
  if (o->kind == ObjectKind::Bitmap && o->selections.load() > 0) return false;
  return ObjectTable::Instance().Remove(o->handle);
}

// The sides are tested first, so the 64-bit product cannot overflow. With the limits named in
// Images.h, 16384 x 4096 pixels of 4 bytes are exactly 256 MiB and pass, while 16384 x 4097 fail.
bool BitmapSizeAllowed(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || width > kMaxBitmapSide || height > kMaxBitmapSide) return false;
  return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * sizeof(Pixel) <= kMaxBitmapBytes;
}

HBITMAP CreateBitmap(int32_t width, int32_t height) {
  auto b = NewBitmap(width, height);
  if (!b) return {};
  return HBITMAP{ObjectTable::Instance().Add(b)};
}

// The context is ignored because bitmaps here share one 32-bit pixel format, which suits any
// context.
HBITMAP CreateCompatibleBitmap(HDC, int32_t width, int32_t height) { return CreateBitmap(width, height); }

// The source must hold width x height pixels, rows packed without gaps; there is no count to check
// it against.
HBITMAP CreateBitmapFromPixels(int32_t width, int32_t height, const Pixel* pixels) {
  auto b = NewBitmap(width, height);
  if (!b || pixels == nullptr) return {};
  std::memcpy(b->pixels.data(), pixels, b->pixels.size() * sizeof(Pixel));
  return HBITMAP{ObjectTable::Instance().Add(b)};
}

HBITMAP CopyBitmap(HBITMAP bitmap, int32_t cx, int32_t cy) {
  auto src = GetBitmap(bitmap);
  if (!src) return {};
  std::lock_guard lock(src->mutex);
  // Each side falls back to the source's on its own, without keeping proportions: a 100 x 50
  // bitmap copied with cx 50 and cy 0 becomes 50 x 50.
  const int32_t w = cx > 0 ? cx : src->width;
  const int32_t h = cy > 0 ? cy : src->height;
  auto b = NewBitmap(w, h);
  if (!b) return {};
  if (w == src->width && h == src->height) {
    b->pixels = src->pixels;
  } else {
    for (int32_t y = 0; y < h; ++y) {
      // Takes the source row under the centre of the target row. From 4 rows to 2, rows 0 and 1
      // read source rows 1 and 3; from 2 to 4, the rows read 0, 0, 1, 1. The result stays below
      // the source height, and 64 bits keep the product from overflowing.
      const int32_t syy = static_cast<int32_t>((2 * int64_t{y} + 1) * src->height / (2 * int64_t{h}));
      for (int32_t x = 0; x < w; ++x) {
        const int32_t sxx = static_cast<int32_t>((2 * int64_t{x} + 1) * src->width / (2 * int64_t{w}));
        b->pixels[static_cast<size_t>(y) * w + x] = src->pixels[static_cast<size_t>(syy) * src->width + sxx];
      }
    }
  }
  return HBITMAP{ObjectTable::Instance().Add(b)};
}

bool GetObject(HBITMAP bitmap, BITMAP* out) {
  auto b = GetBitmap(bitmap);
  if (!b || out == nullptr) return false;
  *out = BITMAP{};
  out->bmWidth = b->width;
  out->bmHeight = b->height;
  out->bmWidthBytes = b->width * 4;
  return true;
}

SIZE GetBitmapDimensions(HBITMAP bitmap) {
  auto b = GetBitmap(bitmap);
  return b ? SIZE{b->width, b->height} : SIZE{};
}

bool ReadBitmapPixels(HBITMAP bitmap, std::vector<Pixel>* out, SIZE* size) {
  auto b = GetBitmap(bitmap);
  if (!b || out == nullptr) return false;
  std::lock_guard lock(b->mutex);
  *out = b->pixels;
  if (size) *size = {b->width, b->height};
  return true;
}

bool WriteBitmapPixels(HBITMAP bitmap, const Pixel* pixels, size_t count) {
  auto b = GetBitmap(bitmap);
  if (!b || pixels == nullptr) return false;
  std::lock_guard lock(b->mutex);
  // Only a whole bitmap can be written; any other count is refused before a pixel changes.
  if (count != b->pixels.size()) return false;
  std::memcpy(b->pixels.data(), pixels, count * sizeof(Pixel));
  return true;
}

HPEN CreatePen(int style, int width, COLORREF colour) {
  if (style != PS_SOLID && style != PS_DOT && style != PS_NULL && style != PS_INSIDEFRAME) return {};
  auto p = std::make_shared<PenObject>();
  // An inside-frame pen is stored as a solid one, so GetObject later reports PS_SOLID for it.
  // Widths of 0 and below become 1.
  p->style = style == PS_INSIDEFRAME ? PS_SOLID : style;
  p->width = std::max(1, width);
  p->colour = colour & 0xFFFFFF;
  return HPEN{ObjectTable::Instance().Add(p)};
}

HBRUSH CreateSolidBrush(COLORREF colour) {
  auto b = std::make_shared<BrushObject>();
  b->colour = colour & 0xFFFFFF;
  return HBRUSH{ObjectTable::Instance().Add(b)};
}

bool GetObject(HPEN pen, LOGPEN* out) {
  auto p = GetPen(pen);
  if (!p || out == nullptr) return false;
  *out = LOGPEN{static_cast<uint32_t>(p->style), {p->width, 0}, p->colour};
  return true;
}

bool GetObject(HBRUSH brush, LOGBRUSH* out) {
  auto b = GetBrush(brush);
  if (!b || out == nullptr) return false;
  *out = LOGBRUSH{b->style, b->colour, 0};
  return true;
}

// ---- Device contexts ----------------------------------------------------------

namespace {

// The target is left for the caller to set: the 1 x 1 stock bitmap for a memory context, the
// surface for a window's context.
std::shared_ptr<DcObject> NewDc() {
  auto dc = std::make_shared<DcObject>();
  auto& s = Stocks();
  dc->pen = std::static_pointer_cast<PenObject>(s.objects[BLACK_PEN]);
  dc->brush = std::static_pointer_cast<BrushObject>(s.objects[WHITE_BRUSH]);
  dc->font = std::static_pointer_cast<FontObject>(s.objects[SYSTEM_FONT]);
  return dc;
}

void ReleaseSelections(DcObject& dc) {
  // The stock default bitmap is shared by many contexts and its selections are not counted, here
  // or in SelectObject.
  if (dc.target && !dc.target->stock) ReleaseSelection(dc.target);
  ReleaseSelection(dc.pen);
  ReleaseSelection(dc.brush);
  ReleaseSelection(dc.font);
}

}  // namespace

HDC CreateCompatibleDC(HDC) {
  auto dc = NewDc();
  // Until a bitmap is selected, the clip is this one pixel, so drawing has next to no effect.
  dc->target = Stocks().defaultBitmap;
  return HDC{ObjectTable::Instance().Add(dc)};
}

HDC CreateSurfaceDC(HBITMAP surface, POINT origin, const HRGN visible, uintptr_t owner) {
  auto target = GetBitmap(surface);
  if (!target) return {};
  auto dc = NewDc();
  dc->memory = false;
  dc->owner = owner;
  dc->windowOrigin = origin;
  if (visible) {
    auto r = GetRegion(visible);
    // A bad region must fail before AddSelection below; otherwise the surface would stay counted
    // as selected with no context to release it.
    if (!r) return {};
    std::lock_guard lock(r->mutex);
    // A copy, so the caller may change or delete its region afterwards.
    dc->systemClip = r->data;
  }
  dc->target = std::move(target);
  AddSelection(dc->target);  // no memory context may draw into it meanwhile, nor may it be deleted
  return HDC{ObjectTable::Instance().Add(dc)};
}

bool SetSurfaceDCClip(HDC dc, HRGN visible) {
  auto d = GetDc(dc);
  if (!d || d->memory) return false;
  if (!visible) {
    d->systemClip.reset();
  } else {
    auto r = GetRegion(visible);
    if (!r) return false;
    std::lock_guard lock(r->mutex);
    d->systemClip = r->data;
  }
  // Without this, drawing would go on with the rectangles cached for the old visible part. A
  // failed region lookup above returns earlier and leaves the old clip in force.
  d->InvalidateClip();
  return true;
}

uintptr_t SurfaceDCOwner(HDC dc) {
  auto d = GetDc(dc);
  return d && !d->memory ? d->owner : 0;
}

HBITMAP SurfaceOf(HDC dc) {
  auto d = GetDc(dc);
  return d && d->target && !d->target->stock ? HBITMAP{d->target->handle} : HBITMAP{};
}

bool DeleteDC(HDC dc) {
  auto d = GetDc(dc);
  if (!d) return false;
  // Counts are given back while the pointers are still there. After that the bitmap can be deleted
  // or selected elsewhere, and code still holding this context finds no target and draws nothing.
  ReleaseSelections(*d);
  d->target.reset();
  d->pen.reset();
  d->brush.reset();
  d->font.reset();
  return ObjectTable::Instance().Remove(dc.Value());
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  auto d = GetDc(dc);
  auto o = ObjectTable::Instance().Find(object.Value());
  if (!d || !o) return {};
  auto swap = [&](auto& slot) -> HGDIOBJ {
    using T = typename std::remove_reference_t<decltype(slot)>::element_type;
    auto previous = slot;
    slot = std::static_pointer_cast<T>(o);
    // Selecting the object that is already in the slot leaves its count as it was.
    if (previous != slot) {
      AddSelection(o);
      ReleaseSelection(previous);
    }
    return previous ? HGDIOBJ{previous->handle} : HGDIOBJ{};
  };
  switch (o->kind) {
    case ObjectKind::Bitmap: {
      if (!d->memory) return {};
      auto b = std::static_pointer_cast<BitmapObject>(o);
      // Must precede the selection check: the context's own selection already counts, so selecting
      // the same bitmap again would otherwise be refused.
      if (b == d->target) return object;
      if (!b->stock && b->selections.load() > 0) return {};  // selected elsewhere
      auto previous = d->target;
      d->target = b;
      if (!b->stock) AddSelection(b);
      if (previous && !previous->stock) ReleaseSelection(previous);
      // The clip starts from the target's bounds, so a bitmap of another size needs a new
      // rectangle list.
      d->InvalidateClip();
      return previous ? HGDIOBJ{previous->handle} : HGDIOBJ{};
    }
    case ObjectKind::Pen:
      return swap(d->pen);
    case ObjectKind::Brush:
      return swap(d->brush);
    case ObjectKind::Font:
      return swap(d->font);
    case ObjectKind::Region:
      // For a region the returned value is the clip's complexity code, not the handle of a
      // previous object. The region is copied, so it does not count as selected.
      return HGDIOBJ{static_cast<uint32_t>(SelectClipRgn(dc, HRGN(object)))};
    default:
      return {};
  }
}

HGDIOBJ GetCurrentObject(HDC dc, uint32_t type) {
  auto d = GetDc(dc);
  if (!d) return {};
  std::shared_ptr<Object> o;
  switch (type) {
    case OBJ_PEN:
      o = d->pen;
      break;
    case OBJ_BRUSH:
      o = d->brush;
      break;
    case OBJ_FONT:
      o = d->font;
      break;
    case OBJ_BITMAP:
      // Unlike SurfaceOf, this also answers the stock bitmap of a memory context that has nothing
      // else selected.
      o = d->target;
      break;
    default:
      break;
  }
  return o ? HGDIOBJ{o->handle} : HGDIOBJ{};
}

COLORREF SetTextColor(HDC dc, COLORREF colour) {
  auto d = GetDc(dc);
  if (!d) return CLR_INVALID;
  return std::exchange(d->textColour, colour & 0xFFFFFF);
}
COLORREF GetTextColor(HDC dc) {
  auto d = GetDc(dc);
  return d ? d->textColour : CLR_INVALID;
}
COLORREF SetBkColor(HDC dc, COLORREF colour) {
  auto d = GetDc(dc);
  if (!d) return CLR_INVALID;
  return std::exchange(d->backColour, colour & 0xFFFFFF);
}
COLORREF GetBkColor(HDC dc) {
  auto d = GetDc(dc);
  return d ? d->backColour : CLR_INVALID;
}
int SetBkMode(HDC dc, int mode) {
  auto d = GetDc(dc);
  if (!d || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  return std::exchange(d->backMode, mode);
}
int GetBkMode(HDC dc) {
  auto d = GetDc(dc);
  return d ? d->backMode : 0;
}
// Takes effect only where DC_BRUSH is used, since BrushPixelOf reads this colour for that brush
// alone.
COLORREF SetDCBrushColor(HDC dc, COLORREF colour) {
  auto d = GetDc(dc);
  if (!d) return CLR_INVALID;
  return std::exchange(d->dcBrushColour, colour & 0xFFFFFF);
}
COLORREF SetDCPenColor(HDC dc, COLORREF colour) {
  auto d = GetDc(dc);
  if (!d) return CLR_INVALID;
  return std::exchange(d->dcPenColour, colour & 0xFFFFFF);
}
int SetROP2(HDC dc, int mode) {
  auto d = GetDc(dc);
  // Only the modes that PlotDevice implements are accepted; for others the answer is 0 and the
  // current mode stays.
  if (!d || (mode != R2_NOT && mode != R2_XORPEN && mode != R2_COPYPEN)) return 0;
  return std::exchange(d->rop2, mode);
}

bool SetViewportOrgEx(HDC dc, int32_t x, int32_t y, POINT* previous) {
  auto d = GetDc(dc);
  if (!d) return false;
  if (previous) *previous = d->viewportOrigin;
  // The cached clip stays valid: it is held in device pixels, so moving the origin shifts later
  // drawing but not the clip.
  d->viewportOrigin = {x, y};
  return true;
}
bool GetViewportOrgEx(HDC dc, POINT* out) {
  auto d = GetDc(dc);
  if (!d || out == nullptr) return false;
  *out = d->viewportOrigin;
  return true;
}
bool OffsetViewportOrgEx(HDC dc, int32_t dx, int32_t dy, POINT* previous) {
  auto d = GetDc(dc);
  if (!d) return false;
  if (previous) *previous = d->viewportOrigin;
  d->viewportOrigin.x += dx;
  d->viewportOrigin.y += dy;
  return true;
}

int GetDeviceCaps(HDC dc, int index) {
  auto d = GetDc(dc);
  switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY:
      return 96;
    case BITSPIXEL:
      return 32;
    case HORZRES:
      // The size of the bitmap drawn into, not of a screen; the resolution and colour depth above
      // are answered even without a context.
      return d && d->target ? d->target->width : 0;
    case VERTRES:
      return d && d->target ? d->target->height : 0;
    default:
      return 0;
  }
}

// Computes a * b / c in 64 bits, rounded to nearest with halves away from zero: 7 * 3 / 2 gives
// (21 + 1) / 2 = 11, and -7 * 3 / 2 gives -11. A zero divisor or a result beyond 32 bits answers
// -1, which a caller cannot tell from a true -1.
int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  int64_t p = static_cast<int64_t>(a) * b;
  const bool negative = (p < 0) != (c < 0);
  const int64_t ap = p < 0 ? -p : p;
  // Widened before negating, because the smallest 32-bit value has no positive counterpart in 32
  // bits.
  const int64_t ac = c < 0 ? -static_cast<int64_t>(c) : c;
  int64_t q = (ap + ac / 2) / ac;
  if (negative) q = -q;
  if (q > INT32_MAX || q < INT32_MIN) return -1;
  return static_cast<int>(q);
}

// ---- Regions --------------------------------------------------------------------

namespace {

HRGN AddRegion(RegionData data) {
  auto r = std::make_shared<RegionObject>();
  r->data = std::move(data);
  return HRGN{ObjectTable::Instance().Add(r)};
}

RegionData::Op OpOf(int mode) {
  switch (mode) {
    case RGN_AND:
      return RegionData::Op::And;
    case RGN_XOR:
      return RegionData::Op::Xor;
    case RGN_DIFF:
      return RegionData::Op::Diff;
    // RGN_COPY does not get here, as both callers deal with it themselves.
    default:
      return RegionData::Op::Or;
  }
}

// Lets callers combine or compare regions without holding two region locks at once, which could
// deadlock when two threads name the same pair in opposite order.
RegionData CopyOf(const RegionObject& r) {
  std::lock_guard lock(r.mutex);
  return r.data;
}

}  // namespace

HRGN CreateRectRgn(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  return AddRegion(RegionData::FromRect({left, top, right, bottom}));
}
HRGN CreateRectRgnIndirect(const RECT& rect) { return CreateRectRgn(rect.left, rect.top, rect.right, rect.bottom); }

HRGN CreatePolygonRgn(const POINT* points, int count, int fillMode) {
  if (points == nullptr || count < 2 || (fillMode != ALTERNATE && fillMode != WINDING)) return {};
  return AddRegion(RegionData::FromPolygon(points, count, fillMode == WINDING));
}

int CombineRgn(HRGN destination, HRGN a, HRGN b, int mode) {
  auto d = GetRegion(destination);
  auto ra = GetRegion(a);
  if (!d || !ra || mode < RGN_AND || mode > RGN_COPY) return RGN_ERROR;
  RegionData result;
  // A copy needs only the first source, so b may be empty in this mode.
  if (mode == RGN_COPY) {
    result = CopyOf(*ra);
  } else {
    auto rb = GetRegion(b);
    if (!rb) return RGN_ERROR;
    result = RegionData::Combine(CopyOf(*ra), CopyOf(*rb), OpOf(mode));
  }
  // The result was built apart from the destination, which may therefore be one of the sources.
  // Its lock is taken only now, after those of the sources are released.
  std::lock_guard lock(d->mutex);
  d->data = std::move(result);
  return d->data.Complexity();
}

int OffsetRgn(HRGN region, int32_t dx, int32_t dy) {
  auto r = GetRegion(region);
  if (!r) return RGN_ERROR;
  std::lock_guard lock(r->mutex);
  r->data.Offset(dx, dy);
  return r->data.Complexity();
}

bool PtInRegion(HRGN region, int32_t x, int32_t y) {
  auto r = GetRegion(region);
  if (!r) return false;
  std::lock_guard lock(r->mutex);
  return r->data.Contains(x, y);
}

bool RectInRegion(HRGN region, const RECT& rect) {
  auto r = GetRegion(region);
  if (!r) return false;
  std::lock_guard lock(r->mutex);
  return r->data.Intersects(rect);
}

bool EqualRgn(HRGN a, HRGN b) {
  auto ra = GetRegion(a);
  auto rb = GetRegion(b);
  if (!ra || !rb) return false;
  // The copies are made one after the other, so comparing a region with itself does not lock it
  // twice.
  return CopyOf(*ra) == CopyOf(*rb);
}

int GetRgnBox(HRGN region, RECT* box) {
  auto r = GetRegion(region);
  if (!r || box == nullptr) return RGN_ERROR;
  std::lock_guard lock(r->mutex);
  *box = r->data.Box();
  return r->data.Complexity();
}

bool SetRectRgn(HRGN region, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  auto r = GetRegion(region);
  if (!r) return false;
  std::lock_guard lock(r->mutex);
  r->data = RegionData::FromRect({left, top, right, bottom});
  return true;
}

std::vector<RECT> GetRegionRects(HRGN region) {
  auto r = GetRegion(region);
  if (!r) return {};
  std::lock_guard lock(r->mutex);
  return r->data.Rects();
}

namespace {

// Rebuilds the list at once and reports the clip that results from all parts, so a simple region
// can still answer NULLREGION when it misses the visible area.
int ClipComplexity(DcObject& d) {
  d.InvalidateClip();
  const auto& rects = d.ClipRects();
  return rects.empty() ? NULLREGION : rects.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

}  // namespace

int ExtSelectClipRgn(HDC dc, HRGN region, int mode) {
  auto d = GetDc(dc);
  if (!d) return RGN_ERROR;
  if (!region) {
    // An empty handle means "no application clip", which makes sense only as a replacement, not as
    // an operand.
    if (mode != RGN_COPY) return RGN_ERROR;
    d->appClip.reset();
    return ClipComplexity(*d);
  }
  auto r = GetRegion(region);
  if (!r) return RGN_ERROR;
  RegionData data = CopyOf(*r);
  const POINT o = d->Origin();
  // The region comes in logical coordinates and is stored in device pixels. The shift is made on a
  // copy, so the caller's region keeps its place.
  data.Offset(o.x, o.y);
  if (mode == RGN_COPY || !d->appClip) {
    if (mode == RGN_COPY || mode == RGN_AND || mode == RGN_OR) {
      d->appClip = std::move(data);
    } else {
      // XOR or DIFF against "everything": start from the target's bounds.
      RegionData all =
          RegionData::FromRect({0, 0, d->target ? d->target->width : 0, d->target ? d->target->height : 0});
      // On a 100 x 100 target, DIFF with a region covering (0, 0, 100, 40) leaves (0, 40, 100,
      // 100).
      d->appClip = RegionData::Combine(all, data, OpOf(mode));
    }
  } else {
    d->appClip = RegionData::Combine(*d->appClip, data, OpOf(mode));
  }
  return ClipComplexity(*d);
}

int SelectClipRgn(HDC dc, HRGN region) { return ExtSelectClipRgn(dc, region, RGN_COPY); }

int IntersectClipRect(HDC dc, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  auto d = GetDc(dc);
  if (!d) return RGN_ERROR;
  const POINT o = d->Origin();
  RegionData rect = RegionData::FromRect({left + o.x, top + o.y, right + o.x, bottom + o.y});
  // No application clip stands for everything, so the intersection is the rectangle itself. Parts
  // outside the target are cut off later in ClipRects.
  d->appClip = d->appClip ? RegionData::Combine(*d->appClip, rect, RegionData::Op::And) : rect;
  return ClipComplexity(*d);
}

int ExcludeClipRect(HDC dc, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  auto d = GetDc(dc);
  if (!d) return RGN_ERROR;
  const POINT o = d->Origin();
  RegionData rect = RegionData::FromRect({left + o.x, top + o.y, right + o.x, bottom + o.y});
  RegionData base =
      d->appClip ? *d->appClip
                 : RegionData::FromRect({0, 0, d->target ? d->target->width : 0, d->target ? d->target->height : 0});
  // Subtracting needs a finite base, hence the target's bounds above when no clip is set. On a 100
  // x 100 target with its origin at (10, 0), excluding (0, 0, 20, 100) removes device columns 10
  // to 29.
  d->appClip = RegionData::Combine(base, rect, RegionData::Op::Diff);
  return ClipComplexity(*d);
}

int GetClipBox(HDC dc, RECT* box) {
  auto d = GetDc(dc);
  if (!d || box == nullptr) return RGN_ERROR;
  // Also refreshes clipBox, which the next line reads.
  const auto& rects = d->ClipRects();
  *box = d->clipBox;
  const POINT o = d->Origin();
  // Back to logical coordinates, the reverse of the shift made when clips are set; an empty clip's
  // box has no place to shift.
  if (!rects.empty()) OffsetRect(box, -o.x, -o.y);
  return rects.empty() ? NULLREGION : rects.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

bool PtVisible(HDC dc, int32_t x, int32_t y) {
  auto d = GetDc(dc);
  if (!d) return false;
  const POINT o = d->Origin();
  // Clip rectangles are in device pixels, so the logical point is moved there before it is tested.
  const POINT p{x + o.x, y + o.y};
  for (const RECT& r : d->ClipRects()) {
    if (PtInRect(r, p)) return true;
  }
  return false;
}

}  // namespace Platform::Graphics
