#pragma once
// One connection to an X server and the undecorated X windows that show
// pixel surfaces on it. Used by the presenter's thread only; nothing here
// knows the window layer.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Graphics/Basics.h"
#include "Platform/Graphics/Images.h"

typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

namespace Platform::Presenter {

using XId = unsigned long;

class XDisplay {
 public:
  XDisplay() = default;
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // Connects ("" is $DISPLAY); false when no server answers.
  bool Open(const std::string& name);
  void Close();
  bool IsOpen() const { return display_ != nullptr; }
  // The server went away; every call does nothing from then on.
  bool Lost() const { return lost_; }
  void MarkLost() { lost_ = true; }
  int ConnectionFd() const;
  ::Display* Native() const { return display_; }
  bool HasShape() const { return shapeEvent_ >= 0; }

  // An undecorated top-level X window at a screen rectangle, asking for the
  // events the presenter turns into input; the window manager's close
  // request arrives as a client message.
  XId CreateWindow(const Graphics::RECT& rect);
  void DestroyWindow(XId window);
  void Map(XId window);
  void Unmap(XId window);
  void MoveResize(XId window, const Graphics::RECT& rect);
  void Raise(XId window);
  // Stacks windows top first.
  void Restack(const std::vector<XId>& topFirst);
  void SetTitle(XId window, const std::string& utf8);
  void SetIcon(XId window, const Graphics::Image& icon);
  // Bounding shape from rectangles in window coordinates; empty: no shape.
  void SetShape(XId window, const std::vector<Graphics::RECT>& rects, bool shaped);
  // Puts pixels (rows top-down, `width` wide) into the window at (0, 0),
  // the part `area` only.
  void PutPixels(XId window, const Graphics::Pixel* pixels, int32_t width, int32_t height, const Graphics::RECT& area);
  void GrabPointer(XId window);
  void UngrabPointer();
  void Flush();
  void Sync();

  // Next queued event, without waiting; false when none is pending.
  bool NextEvent(XEvent* event);
  bool IsCloseRequest(const XEvent& event) const;

 private:
  ::Display* display_ = nullptr;
  std::atomic<bool> lost_{false};
  int screen_ = 0;
  unsigned long root_ = 0;
  void* visual_ = nullptr;
  int depth_ = 0;
  int shapeEvent_ = -1;
  unsigned long atomProtocols_ = 0;
  unsigned long atomDelete_ = 0;
  unsigned long atomName_ = 0;
  unsigned long atomUtf8_ = 0;
  unsigned long atomIcon_ = 0;
  unsigned long atomMotifHints_ = 0;
  void* gc_ = nullptr;
  bool nativeOrder_ = false;  // the visual's pixels are our B, G, R, A bytes
  unsigned long redMask_ = 0, greenMask_ = 0, blueMask_ = 0;
};

}  // namespace Platform::Presenter
