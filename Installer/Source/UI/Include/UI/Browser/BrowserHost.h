#pragma once
// Hosts the web browser part in one of a dialog's own controls (the progress
// window's page frame, 1067): the host offers the browser a window and a
// place and refuses or ignores everything else (no context menu, no
// accelerators, no menus, no status text, no external object).
//
//   if (BrowserHost::Embed(frame) == 0) BrowserHost::Navigate(frame, u"C:\\Notes\\notes.html?enUS");
//   ...
//   BrowserHost::Resize(frame, width, height);
//   BrowserHost::Unembed(frame);  // before the window goes
//
// The product registers no browser engine (Platform/Browser), so Embed
// answers -2 there and callers show no page. UI thread only.

#include <cstdint>

#include "Platform/Browser/Browser.h"
#include "Platform/Window/Objects.h"
#include "Platform/Window/Types.h"

// One per hosting window, kept in that window's user data (GWLP_USERDATA)
// while the browser is embedded. The interface fields point at the host's
// own site objects, which find the record again.
struct BrowserHostRecord {
  Platform::Window::IOleObject* browser = nullptr;
  Platform::Window::IOleClientSite* clientSite = nullptr;
  Platform::Window::IOleInPlaceSite* inPlaceSite = nullptr;
  Platform::Window::IOleInPlaceFrame* inPlaceFrame = nullptr;
  Platform::Window::HWND frameWindow;
  Platform::Browser::IDocHostUIHandler* uiHandler = nullptr;
};

class BrowserHost {
 public:
  // 0 when the browser lives in the window; -2 when it cannot be created
  // (no engine); -3 when it cannot be made a contained object, shown or asked
  // for its control interface. After a failure nothing is left: no browser,
  // no record, the user data cleared.
  static int32_t Embed(Platform::Window::HWND window);
  // 0; -5 when there is no browser control interface; -6 when the address
  // text cannot be allocated. The browser reports its own navigation errors.
  static int32_t Navigate(Platform::Window::HWND window, const char16_t* address);
  // The browser's size in pixels; nothing without a browser.
  static void Resize(Platform::Window::HWND window, int32_t width, int32_t height);
  // Closes and releases the browser and frees the record; nothing when the
  // window has none.
  static void Unembed(Platform::Window::HWND window);

  // The window's record, or null.
  static BrowserHostRecord* GetRecord(Platform::Window::HWND window);
  // The one storage object every browser gets; it stores nothing.
  static Platform::Window::IStorage* GetStorage();
};
