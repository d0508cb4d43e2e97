/*
 * Opens one X connection, caches the default screen's visual, depth and atoms, and turns window
 * requests into Xlib calls that rely on them. Open must succeed first, because the window methods
 * test lost_, not display_. Pixels go from the caller's buffer to the server as they are when the
 * visual matches, otherwise through a converted copy. If the connection breaks, Xlib calls back
 * into MarkLost, and the guards turn requests into no-ops until Open succeeds again. Protocol
 * errors are dropped, so callers get no word of a request the server refused.
 */
#include "XDisplay.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
// clang-format on

#include <algorithm>
#include <bit>
#include <cstring>

namespace Platform::Presenter {
namespace {

// A protocol error about a window that went away meanwhile must not end
// the program, which is what Xlib's default handler does.
int IgnoreXError(::Display*, XErrorEvent*) { return 0; }

// A lost connection (the server went away) must not end the program either:
// Xlib would exit after this handler unless an exit handler says otherwise.
int QuietIoError(::Display*) { return 0; }
// Runs inside the Xlib call that met the broken connection. Because it returns, that call returns
// too instead of ending the process.
void MarkLost(::Display*, void* self) { static_cast<XDisplay*>(self)->MarkLost(); }

}  // namespace

XDisplay::~XDisplay() { Close(); }

bool XDisplay::Open(const std::string& name) {
  Close();
  // Both handlers are process-wide, and they are set before connecting so that they already cover
  // the first requests.
  XSetErrorHandler(IgnoreXError);
  XSetIOErrorHandler(QuietIoError);
  display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display_ == nullptr) return false;
  lost_ = false;
  // Xlib keeps this pointer, so the object must stay at its address while connected. The qualified
  // name is needed because plain MarkLost would find the member here.
  XSetIOErrorExitHandler(display_, ::Platform::Presenter::MarkLost, this);
  screen_ = DefaultScreen(display_);
  root_ = RootWindow(display_, screen_);
  Visual* visual = DefaultVisual(display_, screen_);
  visual_ = visual;
  depth_ = DefaultDepth(display_, screen_);
  redMask_ = visual->red_mask;
  greenMask_ = visual->green_mask;
  blueMask_ = visual->blue_mask;
  int bitsPerPixel = 0;
  int count = 0;
  if (XPixmapFormatValues* formats = XListPixmapFormats(display_, &count)) {
    for (int i = 0; i < count; ++i) {
      // Depth and storage size differ: a depth of 24 is commonly stored in 32 bits. With no
      // matching format the value stays 0, which forces conversion.
      if (formats[i].depth == depth_) bitsPerPixel = formats[i].bits_per_pixel;
    }
    XFree(formats);
  }
  // With these masks and LSBFirst, pixel 0x00112233 is stored as 33 22 11 00, so PutPixels can
  // hand over its buffer unconverted. A failure of any one condition selects the converting path.
  nativeOrder_ = bitsPerPixel == 32 && redMask_ == 0xFF0000 && greenMask_ == 0xFF00 && blueMask_ == 0xFF &&
                 ImageByteOrder(display_) == LSBFirst;
  int shapeError = 0;
  // HasShape tests for a value of at least 0, so -1 switches SetShape off.
  if (!XShapeQueryExtension(display_, &shapeEvent_, &shapeError)) shapeEvent_ = -1;
  // False asks the server to create a missing name, so the atoms exist even if no other program
  // has used them yet.
  atomProtocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
  atomDelete_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  atomName_ = XInternAtom(display_, "_NET_WM_NAME", False);
  atomUtf8_ = XInternAtom(display_, "UTF8_STRING", False);
  atomIcon_ = XInternAtom(display_, "_NET_WM_ICON", False);
  atomMotifHints_ = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
  gc_ = DefaultGC(display_, screen_);  // Xlib's own: nothing of ours to free if the server goes
  return true;
}

void XDisplay::Close() {
  if (display_ == nullptr) return;
  if (lost_) {
    // Xlib marked the connection dead; its record stays, unused.
    display_ = nullptr;
    return;
  }
  gc_ = nullptr;
  // The server destroys the windows made on this connection with it, so their ids are dead
  // afterwards.
  XCloseDisplay(display_);
  display_ = nullptr;
}

// Xlib may already hold events it has read from the socket, so drain NextEvent before waiting on
// this descriptor.
int XDisplay::ConnectionFd() const { return display_ ? ConnectionNumber(display_) : -1; }

// The new window stays invisible until Map. Xlib picks the id locally, so a nonzero result does
// not prove that the server accepted the request.
XId XDisplay::CreateWindow(const Graphics::RECT& rect) {
  if (lost_) return 0;
  XSetWindowAttributes attributes{};
  attributes.background_pixmap = None;  // no server-side clearing: we always put the whole picture
  attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask |
                          LeaveWindowMask | KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask;
  // X refuses a zero width or height, and IgnoreXError would hide that. An empty 0 by 0 rectangle
  // therefore becomes 1 by 1.
  const unsigned w = static_cast<unsigned>(std::max(1, rect.Width()));
  const unsigned h = static_cast<unsigned>(std::max(1, rect.Height()));
  const Window window = XCreateWindow(display_, root_, rect.left, rect.top, w, h, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWBackPixmap | CWEventMask, &attributes);
  // Without this protocol a window manager closes the window by cutting the whole connection
  // instead of sending a message.
  Atom protocols[1] = {atomDelete_};
  XSetWMProtocols(display_, window, protocols, 1);
  // No decorations: the window layer draws frame and caption itself.
  const long hints[5] = {2 /* decorations given */, 0, 0, 0, 0};
  // Format 32 means an array of C longs to Xlib, even where a long has 64 bits; the count is in
  // elements.
  XChangeProperty(display_, window, atomMotifHints_, atomMotifHints_, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(hints), 5);
  // Placed where the layer put it, not where a window manager likes.
  XSizeHints size{};
  size.flags = USPosition | USSize | PPosition | PSize;
  size.x = rect.left;
  size.y = rect.top;
  size.width = static_cast<int>(w);
  size.height = static_cast<int>(h);
  XSetWMNormalHints(display_, window, &size);
  XWMHints wm{};
  wm.flags = InputHint;
  wm.input = True;
  XSetWMHints(display_, window, &wm);
  return window;
}

void XDisplay::DestroyWindow(XId window) {
  if (lost_) return;
  XDestroyWindow(display_, window);
}
void XDisplay::Map(XId window) {
  if (lost_) return;
  XMapRaised(display_, window);
}
void XDisplay::Unmap(XId window) {
  if (lost_) return;
  XUnmapWindow(display_, window);
}

void XDisplay::MoveResize(XId window, const Graphics::RECT& rect) {
  if (lost_) return;
  XMoveResizeWindow(display_, window, rect.left, rect.top, static_cast<unsigned>(std::max(1, rect.Width())),
                    static_cast<unsigned>(std::max(1, rect.Height())));
}

void XDisplay::Raise(XId window) {
  if (lost_) return;
  XRaiseWindow(display_, window);
}

void XDisplay::Restack(const std::vector<XId>& topFirst) {
  if (lost_) return;
  if (topFirst.empty()) return;
  std::vector<Window> windows(topFirst.begin(), topFirst.end());
  // XRestackWindows leaves the first window where it is and puts the others beneath it, so that
  // one must be raised first. For {A, B, C}, A goes to the top, then B, then C.
  XRaiseWindow(display_, windows.front());
  XRestackWindows(display_, windows.data(), static_cast<int>(windows.size()));
}

void XDisplay::SetTitle(XId window, const std::string& utf8) {
  if (lost_) return;
  XChangeProperty(display_, window, atomName_, atomUtf8_, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
  // Plain WM_NAME for programs that read only that (xdotool's search).
  XStoreName(display_, window, utf8.c_str());
}

void XDisplay::SetIcon(XId window, const Graphics::Image& icon) {
  if (lost_) return;
  if (icon.pixels.empty()) {
    XDeleteProperty(display_, window, atomIcon_);
    return;
  }
  // Format 32 properties hold C longs: width, height, then ARGB pixels.
  std::vector<unsigned long> data;
  // A 16 by 16 icon takes 2 + 256 = 258 elements.
  data.reserve(2 + icon.pixels.size());
  data.push_back(static_cast<unsigned long>(icon.width));
  data.push_back(static_cast<unsigned long>(icon.height));
  for (Graphics::Pixel p : icon.pixels) data.push_back(p);
  XChangeProperty(display_, window, atomIcon_, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
}

void XDisplay::SetShape(XId window, const std::vector<Graphics::RECT>& rects, bool shaped) {
  if (lost_) return;
  if (!HasShape()) return;
  if (!shaped) {
    // A mask of None removes the shape and restores the full rectangle. An empty list with shaped
    // set instead leaves an empty region, and nothing of the window shows.
    XShapeCombineMask(display_, window, ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  std::vector<XRectangle> r;
  for (const auto& rect : rects) {
    if (IsRectEmpty(rect)) continue;
    r.push_back({static_cast<short>(rect.left), static_cast<short>(rect.top), static_cast<unsigned short>(rect.Width()),
                 static_cast<unsigned short>(rect.Height())});
  }
  XShapeCombineRectangles(display_, window, ShapeBounding, 0, 0, r.data(), static_cast<int>(r.size()), ShapeSet,
                          Unsorted);
}

void XDisplay::PutPixels(XId window, const Graphics::Pixel* pixels, int32_t width, int32_t height,
                         const Graphics::RECT& area) {
  if (lost_) return;
  Graphics::RECT r;
  // Clipping keeps Xlib from reading outside the buffer: in a 40 by 20 image, area (-5, 0, 50, 10)
  // becomes (0, 0, 40, 10).
  if (pixels == nullptr || !IntersectRect(&r, area, {0, 0, width, height})) return;
  std::vector<uint32_t> converted;
  char* data = reinterpret_cast<char*>(const_cast<Graphics::Pixel*>(pixels));
  if (!nativeOrder_) {
    // Another visual: the one conversion from our pixels into its masks.
    auto place = [](uint32_t value8, unsigned long mask) -> uint32_t {
      if (mask == 0) return 0;
      // Keeps the top bits of the 8-bit value and moves them under the mask. For mask 0x7E0 the
      // shift is 5 and the width 6, so 0x80 becomes 0x20, then 0x400.
      const int shift = std::countr_zero(mask);
      const int bits = std::popcount(mask);
      return static_cast<uint32_t>(((value8 >> (8 - std::min(bits, 8))) << shift) & mask);
    };
    // The whole image is converted, not just the clipped part, so that r and the row length fit
    // either buffer. The vector must live until XPutImage returns.
    converted.resize(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < converted.size(); ++i) {
      const Graphics::Pixel p = pixels[i];
      converted[i] =
          place((p >> 16) & 0xFF, redMask_) | place((p >> 8) & 0xFF, greenMask_) | place(p & 0xFF, blueMask_);
    }
    data = reinterpret_cast<char*>(converted.data());
  }
  XImage* image = XCreateImage(display_, static_cast<Visual*>(visual_), static_cast<unsigned>(depth_), ZPixmap, 0, data,
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
  if (image == nullptr) return;
  // XCreateImage filled these in from the server's format. They must describe our buffer instead,
  // and Xlib converts from there if the server differs.
  image->byte_order = LSBFirst;
  image->bits_per_pixel = 32;
  XPutImage(display_, window, static_cast<GC>(gc_), image, r.left, r.top, r.left, r.top,
            static_cast<unsigned>(r.Width()), static_cast<unsigned>(r.Height()));
  image->data = nullptr;  // the pixels are not Xlib's to free
  XDestroyImage(image);
}

void XDisplay::GrabPointer(XId window) {
  if (lost_) return;
  // True lets events over this program's other windows still go to those windows; the rest are
  // reported to the grabbing one.
  XGrabPointer(display_, window, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
               GrabModeAsync, None, None, CurrentTime);
}

void XDisplay::UngrabPointer() {
  if (lost_) return;
  XUngrabPointer(display_, CurrentTime);
}
void XDisplay::Flush() {
  if (!lost_) XFlush(display_);
}
void XDisplay::Sync() {
  // Unlike Flush, this waits until the server has handled the requests. False keeps the queued
  // events.
  if (!lost_) XSync(display_, False);
}

bool XDisplay::NextEvent(XEvent* event) {
  // XNextEvent blocks on an empty queue, hence the XPending test, which also flushes buffered
  // requests.
  if (lost_ || XPending(display_) == 0) return false;
  XNextEvent(display_, event);
  return true;
}

bool XDisplay::IsCloseRequest(const XEvent& event) const {
  // Other window manager protocols share this message type, so the first data element must be
  // compared too.
  return event.type == ClientMessage && event.xclient.message_type == atomProtocols_ &&
         static_cast<unsigned long>(event.xclient.data.l[0]) == atomDelete_;
}

}  // namespace Platform::Presenter
