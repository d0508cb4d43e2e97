#pragma once
// The drawing objects behind the handles and the one table that names them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Text.h"
#include "RegionData.h"

namespace Platform::Graphics::Detail {

class FontFace;

struct Object {
  explicit Object(ObjectKind k) : kind(k) {}
  virtual ~Object() = default;
  const ObjectKind kind;
  uint32_t handle = 0;
  bool stock = false;
  std::atomic<int> selections{0};  // device contexts holding it
};

struct BitmapObject : Object {
  BitmapObject() : Object(ObjectKind::Bitmap) {}
  std::mutex mutex;  // held while the pixels are read or written
  int32_t width = 0;
  int32_t height = 0;
  std::vector<Pixel> pixels;  // rows top-down
};

struct PenObject : Object {
  PenObject() : Object(ObjectKind::Pen) {}
  int style = PS_SOLID;
  int width = 1;
  COLORREF colour = 0;
};

struct BrushObject : Object {
  BrushObject() : Object(ObjectKind::Brush) {}
  uint32_t style = BS_SOLID;
  COLORREF colour = 0;
};

struct FontObject : Object {
  FontObject() : Object(ObjectKind::Font) {}
  LOGFONTW logfont;
  std::shared_ptr<const FontFace> face;  // the face at its pixel size
};

struct RegionObject : Object {
  RegionObject() : Object(ObjectKind::Region) {}
  mutable std::mutex mutex;
  RegionData data;
};

struct IconObject : Object {
  IconObject() : Object(ObjectKind::Icon) {}
  int32_t width = 0;
  int32_t height = 0;
  std::vector<Pixel> pixels;  // rows top-down, straight (not premultiplied) alpha
};

struct DcObject : Object {
  DcObject() : Object(ObjectKind::DeviceContext) {}
  bool memory = true;   // false: a window's context over its surface
  uintptr_t owner = 0;  // the window of a window's context

  std::shared_ptr<BitmapObject> target;
  std::shared_ptr<PenObject> pen;
  std::shared_ptr<BrushObject> brush;
  std::shared_ptr<FontObject> font;

  COLORREF textColour = 0;
  COLORREF backColour = 0xFFFFFF;
  int backMode = OPAQUE;
  int rop2 = R2_COPYPEN;
  COLORREF dcBrushColour = 0xFFFFFF;
  COLORREF dcPenColour = 0;

  // Device pixel of logical (0, 0): a window's origin in its surface plus
  // the viewport origin.
  POINT windowOrigin{};
  POINT viewportOrigin{};
  POINT current{};

  // In device pixels: the window's visible part, and the clip the program
  // selected (logical coordinates at the time, stored moved to device).
  std::optional<RegionData> systemClip;
  std::optional<RegionData> appClip;

  // Cached effective clip (device pixels), rebuilt when anything above or
  // the target changes.
  bool clipValid = false;
  std::vector<RECT> clipRects;
  RECT clipBox{};

  POINT Origin() const { return {windowOrigin.x + viewportOrigin.x, windowOrigin.y + viewportOrigin.y}; }
  void InvalidateClip() { clipValid = false; }
  const std::vector<RECT>& ClipRects();
};

class ObjectTable {
 public:
  static ObjectTable& Instance();

  uint32_t Add(std::shared_ptr<Object> object);
  std::shared_ptr<Object> Find(uint32_t handle) const;
  template <class T>
  std::shared_ptr<T> Get(uint32_t handle, ObjectKind kind) const {
    auto o = Find(handle);
    if (!o || o->kind != kind) return nullptr;
    return std::static_pointer_cast<T>(o);
  }
  // Removes a handle from the table; the object lives on while referenced.
  bool Remove(uint32_t handle);
  size_t LiveCount(ObjectKind kind) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, std::shared_ptr<Object>> objects_;
  size_t counts_[8] = {};
  // Handles start above the small numbers that stand for colour indexes and
  // stock ids elsewhere, so no message value is mistaken for an object.
  std::atomic<uint32_t> next_{0x10000};
};

std::shared_ptr<BitmapObject> GetBitmap(HBITMAP h);
std::shared_ptr<PenObject> GetPen(HPEN h);
std::shared_ptr<BrushObject> GetBrush(HBRUSH h);
std::shared_ptr<FontObject> GetFont(HFONT h);
std::shared_ptr<RegionObject> GetRegion(HRGN h);
std::shared_ptr<IconObject> GetIcon(HICON h);
std::shared_ptr<DcObject> GetDc(HDC h);

void ReleaseSelection(const std::shared_ptr<Object>& object);
void AddSelection(const std::shared_ptr<Object>& object);

std::shared_ptr<BitmapObject> NewBitmap(int32_t width, int32_t height);  // null beyond the limits
std::shared_ptr<FontObject> StockFont(int which);
// A font object for a record, its face resolved (Text).
std::shared_ptr<FontObject> MakeFontObject(const LOGFONTW& logfont);

// The brush and pen a context draws with, DC_BRUSH and DC_PEN resolved.
struct ResolvedPen {
  bool visible = false;
  int width = 1;
  int style = PS_SOLID;
  Pixel pixel = 0;
};
ResolvedPen PenOf(const DcObject& dc);
std::optional<Pixel> BrushPixelOf(const DcObject& dc, const BrushObject* brush);

// Fills device-pixel rectangles of a target, clipped to the context.
void FillDeviceRect(DcObject& dc, const RECT& deviceRect, Pixel pixel);
// Writes one device pixel through the context's clip and line mode.
void PlotDevice(DcObject& dc, int32_t x, int32_t y, Pixel pixel);

}  // namespace Platform::Graphics::Detail
