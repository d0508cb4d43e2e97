// The severity pictures of the message dialog, drawn here: a red disc with
// a white cross (error), an amber triangle with a black exclamation mark
// (warning), a blue disc with a white "i" (any other message). The plain set
// sits on the rich text's white, the skinned set on its black.

#include "Messages/SeverityPictures.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "Platform/Window/Resources.h"
#include "UI/Messages/MessageDialog.h"

namespace W = Platform::Window;
using Platform::Graphics::Pixel;

namespace {

constexpr int32_t kSize = 16;
constexpr int32_t kSamples = 4;  // per axis: smooth edges at this small size

struct Colour {
  double r, g, b;
};

enum class Shape { Disc, Triangle };
enum class Mark { Cross, Exclamation, Info };

bool InShape(Shape shape, double x, double y) {
  if (shape == Shape::Disc) {
    const double dx = x - 8.0, dy = y - 8.0;
    return dx * dx + dy * dy <= 7.4 * 7.4;
  }
  // Apex at the top centre, base along the bottom.
  if (y < 1.0 || y > 15.0) return false;
  const double half = (y - 1.0) * 7.5 / 14.0;
  return std::fabs(x - 8.0) <= half;
}

bool InMark(Mark mark, double x, double y) {
  switch (mark) {
    case Mark::Cross: {
      const double dx = x - 8.0, dy = y - 8.0;
      if (std::fabs(dx) > 3.6 || std::fabs(dy) > 3.6) return false;
      return std::fabs(dx - dy) <= 1.2 || std::fabs(dx + dy) <= 1.2;
    }
    case Mark::Exclamation:
      return std::fabs(x - 8.0) <= 1.0 && ((y >= 5.0 && y <= 10.5) || (y >= 12.0 && y <= 14.0));
    case Mark::Info:
      return std::fabs(x - 8.0) <= 1.0 && ((y >= 3.5 && y <= 5.5) || (y >= 7.0 && y <= 12.5));
  }
  return false;
}

W::ImageResource Draw(Shape shape, Mark mark, Colour fill, Colour ink, Colour background) {
  W::ImageResource image;
  image.width = kSize;
  image.height = kSize;
  image.pixels.resize(static_cast<size_t>(kSize) * kSize);
  for (int32_t y = 0; y < kSize; ++y) {
    for (int32_t x = 0; x < kSize; ++x) {
      double r = 0, g = 0, b = 0;
      for (int32_t sy = 0; sy < kSamples; ++sy) {
        for (int32_t sx = 0; sx < kSamples; ++sx) {
          const double px = x + (sx + 0.5) / kSamples, py = y + (sy + 0.5) / kSamples;
          Colour c = background;
          if (InShape(shape, px, py)) c = InMark(mark, px, py) ? ink : fill;
          r += c.r;
          g += c.g;
          b += c.b;
        }
      }
      constexpr double kCount = kSamples * kSamples;
      auto channel = [](double v) { return static_cast<uint32_t>(std::clamp(v / kCount + 0.5, 0.0, 255.0)); };
      image.pixels[static_cast<size_t>(y) * kSize + x] =
          0xFF000000u | (channel(r) << 16) | (channel(g) << 8) | channel(b);
    }
  }
  return image;
}

constexpr Colour kWhite{255, 255, 255};
constexpr Colour kBlack{0, 0, 0};
constexpr Colour kRed{200, 32, 32};
constexpr Colour kAmber{240, 184, 24};
constexpr Colour kBlue{36, 96, 200};
// On black the discs are a little lighter, so they hold against the grey text.
constexpr Colour kSkinRed{232, 64, 48};
constexpr Colour kSkinBlue{72, 136, 232};

}  // namespace

W::ImageResource DrawSeverityPicture(int32_t id) {
  switch (id) {
    case kErrorBitmapId:
      return Draw(Shape::Disc, Mark::Cross, kRed, kWhite, kWhite);
    case kWarningBitmapId:
      return Draw(Shape::Triangle, Mark::Exclamation, kAmber, kBlack, kWhite);
    case kMessageBitmapId:
      return Draw(Shape::Disc, Mark::Info, kBlue, kWhite, kWhite);
    case kSkinnedErrorBitmapId:
      return Draw(Shape::Disc, Mark::Cross, kSkinRed, kWhite, kBlack);
    case kSkinnedWarningBitmapId:
      return Draw(Shape::Triangle, Mark::Exclamation, kAmber, kBlack, kBlack);
    case kSkinnedMessageBitmapId:
      return Draw(Shape::Disc, Mark::Info, kSkinBlue, kWhite, kBlack);
    default:
      return W::ImageResource{};
  }
}

void RegisterSeverityPictures() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int32_t id : {kMessageBitmapId, kWarningBitmapId, kErrorBitmapId, kSkinnedMessageBitmapId,
                       kSkinnedWarningBitmapId, kSkinnedErrorBitmapId}) {
      W::RegisterBitmapResource(id, [id] { return DrawSeverityPicture(id); });
    }
  });
}
