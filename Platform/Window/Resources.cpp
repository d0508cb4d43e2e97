// The program's resource table and the system's icons.

#include "Platform/Window/Resources.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "Corvane/Sys/Mutex.h"
#include "GraphicsBridge.h"
#include "Platform/Window/Constants.h"

namespace Platform::Window {

using namespace Internal;

namespace {

// Keeps dialog templates, bitmaps and icons by number and turns pictures into handles on request.
// Registering a picture stores its maker; the first Find call runs that maker under the table's
// lock and caches the result, and later calls return the same pointer, which holds until the id is
// registered again. System icon ids without a maker fall back to pictures drawn on a Canvas, where
// shapes are painted back to front and then packed into pixels. The Load functions build handles
// from what Find returns.
struct Table {
  Corvane::Mutex lock;
  std::map<int32_t, std::unique_ptr<DialogTemplate>> dialogs;
  std::map<int32_t, std::function<ImageResource()>> bitmapMakers;
  std::map<int32_t, std::unique_ptr<ImageResource>> bitmaps;
  std::map<int32_t, std::function<ImageResource(int32_t)>> iconMakers;
  std::map<std::pair<int32_t, int32_t>, std::unique_ptr<ImageResource>> icons;
  std::map<int32_t, HICON> systemIcons;
};

Table& TheTable() {
  static Table* t = new Table;
  return *t;
}

// ---- Drawing the system icons ------------------------------------------------
//
// Pictures are drawn at 4 x 4 samples per pixel and averaged, so edges are
// smooth at every size.

struct Canvas {
  int32_t size;
  std::vector<float> r, g, b, a;
  explicit Canvas(int32_t s) : size(s), r(s * s), g(s * s), b(s * s), a(s * s) {}

  // Paints with colour where `inside(x, y)` holds; x and y run over 0..1.
  template <class Inside>
  void Paint(uint32_t rgb, Inside inside) {
    const float cr = static_cast<float>((rgb >> 16) & 0xFF) / 255.f;
    const float cg = static_cast<float>((rgb >> 8) & 0xFF) / 255.f;
    const float cb = static_cast<float>(rgb & 0xFF) / 255.f;
    for (int32_t y = 0; y < size; ++y) {
      for (int32_t x = 0; x < size; ++x) {
        int hits = 0;
        // Samples sit at the centres of the grid cells: 0.125, 0.375, 0.625 and 0.875 of the way
        // across the pixel, then divided by size to fall in 0..1.
        for (int sy = 0; sy < 4; ++sy)
          for (int sx = 0; sx < 4; ++sx)
            if (inside((x + (sx + 0.5f) / 4.f) / size, (y + (sy + 0.5f) / 4.f) / size)) ++hits;
        if (!hits) continue;
        const float cover = hits / 16.f;
        const size_t i = static_cast<size_t>(y * size + x);
        // Blends the new colour over the old by coverage: 8 hits of 16 give 0.5, so half of the
        // old value stays and half of the new is added.
        r[i] = r[i] * (1 - cover) + cr * cover;
        g[i] = g[i] * (1 - cover) + cg * cover;
        b[i] = b[i] * (1 - cover) + cb * cover;
        a[i] = a[i] * (1 - cover) + cover;
      }
    }
  }

  ImageResource Image() const {
    ImageResource img;
    img.width = img.height = size;
    img.pixels.resize(static_cast<size_t>(size) * size);
    for (size_t i = 0; i < img.pixels.size(); ++i) {
      // The clamp catches values that rounding in the division by alpha pushes just past 1, which
      // would spill into the next channel's bits.
      auto byte = [](float v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.f, 1.f) * 255.f)); };
      const float alpha = a[i];
      // The samples hold colour over transparency (premultiplied); pixels keep it straight.
      const float k = alpha > 0 ? 1.f / alpha : 0.f;
      // Alpha goes in the top byte, then red, green and blue. A half-covered edge of pure red
      // holds r 0.5 and a 0.5; k is 2, so it becomes alpha 128 with red 255.
      img.pixels[i] = (byte(alpha) << 24) | (byte(r[i] * k) << 16) | (byte(g[i] * k) << 8) | byte(b[i] * k);
    }
    return img;
  }
};

bool InCircle(float x, float y, float cx, float cy, float radius) {
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

// Left and top edges belong to the rectangle, right and bottom do not, so rectangles that share an
// edge never claim the same sample.
bool InRect(float x, float y, float l, float t, float r, float b) { return x >= l && x < r && y >= t && y < b; }

// Distance of a point from a segment, for strokes.
float SegmentDistance(float x, float y, float ax, float ay, float bx, float by) {
  const float dx = bx - ax, dy = by - ay;
  // Projects the point onto the line; t is 0 at a and 1 at b. The two ends must differ, or the
  // division is by zero.
  float t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy);
  // Holding t to 0..1 measures to the nearer end for points beyond the segment, which gives
  // strokes round caps.
  t = std::clamp(t, 0.f, 1.f);
  const float px = ax + t * dx - x, py = ay + t * dy - y;
  return std::sqrt(px * px + py * py);
}

// The program icon of the system: a window with a blue title bar.
ImageResource ApplicationIcon(int32_t size) {
  Canvas c(size);
  c.Paint(0x3C4650, [](float x, float y) { return InRect(x, y, 0.06f, 0.12f, 0.94f, 0.9f); });
  c.Paint(0xF4F4F4, [](float x, float y) { return InRect(x, y, 0.11f, 0.3f, 0.89f, 0.85f); });
  c.Paint(0x2B6CC4, [](float x, float y) { return InRect(x, y, 0.11f, 0.17f, 0.89f, 0.3f); });
  c.Paint(0xE8E8E8, [](float x, float y) { return InRect(x, y, 0.74f, 0.195f, 0.85f, 0.275f); });
  c.Paint(0x9AA4AE, [](float x, float y) {
    return InRect(x, y, 0.2f, 0.42f, 0.8f, 0.47f) || InRect(x, y, 0.2f, 0.55f, 0.65f, 0.6f) ||
           InRect(x, y, 0.2f, 0.68f, 0.72f, 0.73f);
  });
  return c.Image();
}

ImageResource ErrorIcon(int32_t size) {
  Canvas c(size);
  c.Paint(0xD83A2E, [](float x, float y) { return InCircle(x, y, 0.5f, 0.5f, 0.44f); });
  c.Paint(0xFFFFFF, [](float x, float y) {
    return SegmentDistance(x, y, 0.32f, 0.32f, 0.68f, 0.68f) < 0.07f ||
           SegmentDistance(x, y, 0.68f, 0.32f, 0.32f, 0.68f) < 0.07f;
  });
  return c.Image();
}

ImageResource WarningIcon(int32_t size) {
  Canvas c(size);
  c.Paint(0xF2B705, [](float x, float y) {
    // Triangle with its apex at the top centre.
    if (y < 0.08f || y > 0.9f) return false;
    // Half the width grows evenly from 0 at the apex to 0.45 at the base; at y 0.49 it is 0.225,
    // so the row spans 0.275 to 0.725.
    const float half = (y - 0.08f) / 0.82f * 0.45f;
    return x >= 0.5f - half && x <= 0.5f + half;
  });
  c.Paint(0x202020, [](float x, float y) {
    return SegmentDistance(x, y, 0.5f, 0.36f, 0.5f, 0.62f) < 0.055f || InCircle(x, y, 0.5f, 0.76f, 0.06f);
  });
  return c.Image();
}

ImageResource InformationIcon(int32_t size) {
  Canvas c(size);
  c.Paint(0x2B6CC4, [](float x, float y) { return InCircle(x, y, 0.5f, 0.5f, 0.44f); });
  c.Paint(0xFFFFFF, [](float x, float y) {
    return InCircle(x, y, 0.5f, 0.28f, 0.07f) || SegmentDistance(x, y, 0.5f, 0.45f, 0.5f, 0.74f) < 0.065f;
  });
  return c.Image();
}

ImageResource QuestionIcon(int32_t size) {
  Canvas c(size);
  c.Paint(0x2B6CC4, [](float x, float y) { return InCircle(x, y, 0.5f, 0.5f, 0.44f); });
  c.Paint(0xFFFFFF, [](float x, float y) {
    const float d = std::sqrt((x - 0.5f) * (x - 0.5f) + (y - 0.37f) * (y - 0.37f));
    // A ring of radius 0.13 with its lower left quarter cut away, since y grows downward; it ends
    // at (0.5, 0.5), where the stem begins.
    const bool arc = std::abs(d - 0.13f) < 0.055f && !(x < 0.5f && y > 0.37f);
    return arc || SegmentDistance(x, y, 0.5f, 0.5f, 0.5f, 0.6f) < 0.055f || InCircle(x, y, 0.5f, 0.74f, 0.06f);
  });
  return c.Image();
}

}  // namespace

HINSTANCE GetProgramInstance() { return HINSTANCE{0x00400000}; }

void RegisterDialogTemplate(int32_t id, DialogTemplate dialog) {
  Table& t = TheTable();
  Corvane::ScopedLock hold(t.lock);
  // Replacing a template frees the old one, so pointers FindDialogTemplate returned earlier for
  // this id end here.
  t.dialogs[id] = std::make_unique<DialogTemplate>(std::move(dialog));
}

const DialogTemplate* FindDialogTemplate(int32_t id) {
  Table& t = TheTable();
  Corvane::ScopedLock hold(t.lock);
  auto it = t.dialogs.find(id);
  return it == t.dialogs.end() ? nullptr : it->second.get();
}

void RegisterBitmapResource(int32_t id, std::function<ImageResource()> make) {
  Table& t = TheTable();
  Corvane::ScopedLock hold(t.lock);
  t.bitmapMakers[id] = std::move(make);
  // Drops the picture made by the previous maker; without this FindBitmapResource would go on
  // returning it.
  t.bitmaps.erase(id);
}

const ImageResource* FindBitmapResource(int32_t id) {
  Table& t = TheTable();
  Corvane::ScopedLock hold(t.lock);
  auto made = t.bitmaps.find(id);
  if (made != t.bitmaps.end()) return made->second.get();
  auto maker = t.bitmapMakers.find(id);
  if (maker == t.bitmapMakers.end()) return nullptr;
  auto image = std::make_unique<ImageResource>(maker->second());
  const ImageResource* out = image.get();
  t.bitmaps[id] = std::move(image);
  return out;
}

void RegisterIconResource(int32_t id, std::function<ImageResource(int32_t size)> make) {
  Table& t = TheTable();
  Corvane::ScopedLock hold(t.lock);
  t.iconMakers[id] = std::move(make);
  // The cache may hold several sizes of this id, and all are stale now. erase returns the next
  // entry, which keeps the walk valid.
  for (auto it = t.icons.begin(); it != t.icons.end();) {
    it = it->first.first == id ? t.icons.erase(it) : std::next(it);
  }
}

int32_t FirstIconResource() {
  Table& t = TheTable();
  Corvane::ScopedLock hold(t.lock);
  // The map is sorted, so this is the lowest registered id; 0 is the answer when none is
  // registered.
  return t.iconMakers.empty() ? 0 : t.iconMakers.begin()->first;
}

const ImageResource* FindIconResource(int32_t id, int32_t size) {
  Table& t = TheTable();
  Corvane::ScopedLock hold(t.lock);
  auto made = t.icons.find({id, size});
  if (made != t.icons.end()) return made->second.get();
  std::unique_ptr<ImageResource> image;
  auto maker = t.iconMakers.find(id);
  if (maker != t.iconMakers.end()) {
    image = std::make_unique<ImageResource>(maker->second(size));
  } else if (id >= IDI_APPLICATION && id <= IDI_INFORMATION) {
    image = std::make_unique<ImageResource>(SystemIconImage(id, size));
  } else {
    return nullptr;
  }
  const ImageResource* out = image.get();
  t.icons[{id, size}] = std::move(image);
  return out;
}

HBITMAP LoadResourceBitmap(HINSTANCE, int32_t id) {
  const ImageResource* img = FindBitmapResource(id);
  if (!img || img->width <= 0 || img->height <= 0) return HBITMAP{};
  return MakeBitmap(img->width, img->height, img->pixels.data());
}

HICON LoadResourceIcon(HINSTANCE, int32_t id, int32_t cx, int32_t cy) {
  if (cx <= 0) cx = 32;
  // A missing height follows the width: 48 by 0 becomes 48 by 48, and 0 by 0 becomes 32 by 32.
  if (cy <= 0) cy = cx;
  // Asks for the larger side, so 16 by 24 looks up size 24; the handle then takes the picture's
  // own width and height.
  const ImageResource* img = FindIconResource(id, std::max(cx, cy));
  if (!img || img->width <= 0) return HICON{};
  return MakeIcon(img->width, img->height, img->pixels.data());
}

HICON LoadSystemIcon(int32_t id) {
  if (id < IDI_APPLICATION || id > IDI_INFORMATION) return HICON{};
  Table& t = TheTable();
  {
    // The lock is let go after this look, because LoadResourceIcon reaches FindIconResource, which
    // takes it again.
    Corvane::ScopedLock hold(t.lock);
    auto it = t.systemIcons.find(id);
    if (it != t.systemIcons.end() && it->second) return it->second;
  }
  HICON icon = LoadResourceIcon(GetProgramInstance(), id, 32, 32);
  Corvane::ScopedLock hold(t.lock);
  auto it = t.systemIcons.find(id);
  // Another thread may have stored an icon while the lock was free. Its handle is kept and the new
  // one destroyed, so callers share one.
  if (it != t.systemIcons.end() && it->second) {
    if (icon) DestroyIconObject(icon);
    return it->second;
  }
  t.systemIcons[id] = icon;
  return icon;
}

ImageResource SystemIconImage(int32_t id, int32_t size) {
  if (size <= 0) size = 32;
  switch (id) {
    case IDI_ERROR:
      return ErrorIcon(size);
    case IDI_WARNING:
      return WarningIcon(size);
    case IDI_INFORMATION:
      return InformationIcon(size);
    case IDI_QUESTION:
      return QuestionIcon(size);
    default:
      return ApplicationIcon(size);
  }
}

}  // namespace Platform::Window
