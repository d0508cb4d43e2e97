#pragma once
// The pixels of windows: every top-level window owns one surface bitmap of
// its window's size into which it and all its children paint; screenshots
// and the presenter read surfaces.

#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Graphics/Images.h"
#include "Platform/Window/Types.h"

namespace Platform::Window {

// The surface of a top-level window (made on first use), none for other
// windows and gone windows. Owned by the window layer.
HBITMAP GetWindowSurface(HWND topLevel);

// The window as composed (frame, client area and children), hidden or shown:
// a copy of its part of its top-level window's surface. Painting that is
// due is done first when the caller is the window's own thread.
bool CaptureWindow(HWND window, Graphics::Image* out);
// CaptureWindow into a PNG file (host path), whole or not at all.
bool SaveWindowScreenshot(HWND window, const std::string& hostPath);

// Called on the painting thread once a device context of a window is given
// back after drawing: the top-level window and the touched part of its
// surface (window coordinates).
using SurfaceListener = std::function<void(HWND topLevel, const RECT& area)>;
int AddSurfaceListener(SurfaceListener listener);  // answers an id for removal
void RemoveSurfaceListener(int id);

// The folder named by CORVANE_SCREENSHOT_DIR (read once), where every
// top-level window's picture is saved when it is first shown and when it is
// hidden or destroyed; empty when the variable is not set. Tests set it.
std::string ScreenshotFolder();
void SetScreenshotFolder(const std::string& hostFolder);

}  // namespace Platform::Window
