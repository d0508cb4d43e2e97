#pragma once
// The web browser part as the installer hosts it: the object the browser
// class makes (an IOleObject that also answers IWebBrowser2), the UI handler
// interface a host offers it, the address texts and variants the browser
// takes, and the seam through which a browser engine plugs in.
//
//   class MyEngine : public Platform::Browser::BrowserEngine { ... };
//   Platform::Browser::RegisterBrowserEngine(&engine);   // null removes it
//
// Without an engine, CreateObject(CLSID_WebBrowser, ...) answers
// REGDB_E_CLASSNOTREG. Everything here runs on the thread that hosts the
// browser.

#include <cstdint>

#include "Platform/Window/Objects.h"

namespace Platform::Browser {

using Window::CLSID;
using Window::HRESULT;
using Window::IID;

// The published ids.
inline constexpr CLSID CLSID_WebBrowser{0x8856F961, 0x340A, 0x11D0, {0xA9, 0x6B, 0x00, 0xC0, 0x4F, 0xD7, 0x05, 0xA2}};
inline constexpr IID IID_IWebBrowser2{0xD30C1661, 0xCDAF, 0x11D0, {0x8A, 0x3E, 0x00, 0xC0, 0x4F, 0xC9, 0xE2, 0x6E}};
inline constexpr IID IID_IDocHostUIHandler{
    0xBD3F23C0, 0xD43E, 0x11CF, {0x89, 0x3B, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x1A}};

// ---- Address texts and variants ----------------------------------------------------

// A counted UTF-16 text the browser takes; null is the empty text.
using BSTR = char16_t*;
BSTR SysAllocString(const char16_t* text);
void SysFreeString(BSTR text);
// Texts allocated and not freed (tests see leaks).
int64_t LiveStringCount();
// The next `skip`-th SysAllocString after this call fails once (tests).
void InjectStringAllocationFailure(int32_t skip = 0);

inline constexpr uint16_t VT_EMPTY = 0;
inline constexpr uint16_t VT_I4 = 3;
inline constexpr uint16_t VT_BSTR = 8;

struct VARIANT {
  uint16_t vt = VT_EMPTY;
  BSTR bstrVal = nullptr;
  int32_t lVal = 0;
};
void VariantInit(VARIANT* value);
// Frees what the variant holds and empties it.
HRESULT VariantClear(VARIANT* value);

// ---- Interfaces ----------------------------------------------------------------------

struct IOleCommandTarget : Window::IUnknown {};
struct IDispatch : Window::IUnknown {};
struct IDropTarget : Window::IUnknown {};

struct DOCHOSTUIINFO {
  uint32_t cbSize = 0;
  uint32_t dwFlags = 0;
  uint32_t dwDoubleClick = 0;
  char16_t* pchHostCss = nullptr;
  char16_t* pchHostNS = nullptr;
};

// What the browser asks of its host about menus, keys and the look.
struct IDocHostUIHandler : Window::IUnknown {
  virtual HRESULT ShowContextMenu(uint32_t id, Window::POINT* point, Window::IUnknown* commands, IDispatch* object) = 0;
  virtual HRESULT GetHostInfo(DOCHOSTUIINFO* info) = 0;
  virtual HRESULT ShowUI(uint32_t id, Window::IOleInPlaceActiveObject* active, IOleCommandTarget* commands,
                         Window::IOleInPlaceFrame* frame, Window::IOleInPlaceUIWindow* document) = 0;
  virtual HRESULT HideUI() = 0;
  virtual HRESULT UpdateUI() = 0;
  virtual HRESULT EnableModeless(bool enable) = 0;
  virtual HRESULT OnDocWindowActivate(bool activate) = 0;
  virtual HRESULT OnFrameWindowActivate(bool activate) = 0;
  virtual HRESULT ResizeBorder(const Window::RECT* border, Window::IOleInPlaceUIWindow* window, bool frameWindow) = 0;
  virtual HRESULT TranslateAccelerator(Window::MSG* message, const Window::GUID* group, uint32_t command) = 0;
  virtual HRESULT GetOptionKeyPath(char16_t** key, uint32_t reserved) = 0;
  virtual HRESULT GetDropTarget(IDropTarget* target, IDropTarget** out) = 0;
  virtual HRESULT GetExternal(IDispatch** out) = 0;
  virtual HRESULT TranslateUrl(uint32_t translate, const char16_t* url, char16_t** out) = 0;
  virtual HRESULT FilterDataObject(Window::IDataObject* in, Window::IDataObject** out) = 0;
};

// The browser part's control interface: only what a host places and points
// it with (position, size and navigation).
struct IWebBrowser2 : Window::IUnknown {
  virtual HRESULT put_Left(int32_t left) = 0;
  virtual HRESULT put_Top(int32_t top) = 0;
  virtual HRESULT put_Width(int32_t width) = 0;
  virtual HRESULT put_Height(int32_t height) = 0;
  // url: a VT_BSTR address or local path; the others may be null.
  virtual HRESULT Navigate2(VARIANT* url, VARIANT* flags, VARIANT* target, VARIANT* postData, VARIANT* headers) = 0;
};

// ---- The engine seam -----------------------------------------------------------------

// Makes browser objects for the class CLSID_WebBrowser. The object is made
// for the host's client site (which answers IOleInPlaceSite and
// IDocHostUIHandler through QueryInterface) and storage; it answers
// IOleObject (host names, contained object, the show verb, close, release)
// and IWebBrowser2.
class BrowserEngine {
 public:
  virtual ~BrowserEngine() = default;
  virtual HRESULT CreateBrowser(const IID& id, Window::IOleClientSite* site, Window::IStorage* storage, void** out) = 0;
};

// Registers the engine as the class CLSID_WebBrowser of the object model;
// null unregisters it. The engine must outlive its registration.
void RegisterBrowserEngine(BrowserEngine* engine);

}  // namespace Platform::Browser
