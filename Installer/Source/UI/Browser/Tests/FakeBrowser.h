/*
 * Stands in for the real browser control so that host code can be tested without one. Engine
 * registers itself while it lives and hands out heap-made Browser objects from CreateBrowser. Each
 * Browser keeps a reference back to its Engine and writes there what the host did: text entries in
 * calls, plus the last sizes, rectangles and URLs. DoVerb and Close call back into the host
 * through its site, so both directions can be checked. The Engine must outlive its browsers,
 * because even the final Release writes to it.
 */
#pragma once
// A browser engine for tests: its browser objects act on the host as a
// browser would (through the client site, the in-place site and the UI
// handler), record every call the host makes on them, and fail where a test
// asks. Register with Platform::Browser::RegisterBrowserEngine.

#include <atomic>
#include <string>
#include <vector>

#include "Platform/Browser/Browser.h"
#include "Platform/Window/Objects.h"
#include "Platform/Window/Window.h"

namespace FakeBrowser {

namespace W = Platform::Window;
namespace B = Platform::Browser;

// Where a browser refuses.
enum class Failure { kNone, kCreate, kContained, kShow, kControl };

// Declared ahead because Browser holds an Engine reference. The Browser methods that touch Engine
// members are defined below Engine, where the type is complete, and are inline because this is a
// header.
struct Engine;

// Reference-counted, with a private destructor, so it can only live on the heap and ends in
// Release.
class Browser final : public W::IOleObject,
                      public B::IWebBrowser2,
                      public W::IOleInPlaceObject,
                      public W::IRunnableObject {
 public:
  Browser(Engine& engine, W::IOleClientSite* site) : engine_(engine), site_(site) {}

  // ---- IUnknown (one count for every interface) ----
  W::HRESULT QueryInterface(const W::IID& id, void** out) override;
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override;

  // ---- IOleObject ----
  W::HRESULT SetClientSite(W::IOleClientSite* site) override {
    // Keeps the bare pointer without AddRef, so the host must keep the site alive for as long as
    // Close or DoVerb may use it.
    site_ = site;
    return W::S_OK;
  }
  W::HRESULT GetClientSite(W::IOleClientSite** out) override {
    *out = site_;
    return W::S_OK;
  }
  W::HRESULT SetHostNames(const char16_t* application, const char16_t* object) override;
  W::HRESULT Close(uint32_t saveOption) override;
  W::HRESULT SetMoniker(uint32_t, W::IMoniker*) override { return W::E_NOTIMPL; }
  W::HRESULT GetMoniker(uint32_t, uint32_t, W::IMoniker**) override { return W::E_NOTIMPL; }
  W::HRESULT InitFromData(W::IDataObject*, bool, uint32_t) override { return W::E_NOTIMPL; }
  W::HRESULT GetClipboardData(uint32_t, W::IDataObject**) override { return W::E_NOTIMPL; }
  W::HRESULT DoVerb(int32_t verb, W::MSG* message, W::IOleClientSite* site, int32_t index, W::HWND parent,
                    const W::RECT* position) override;
  W::HRESULT EnumVerbs(W::IEnumOLEVERB**) override { return W::E_NOTIMPL; }
  W::HRESULT Update() override { return W::S_OK; }
  W::HRESULT IsUpToDate() override { return W::S_OK; }
  W::HRESULT GetUserClassID(W::CLSID* out) override {
    *out = B::CLSID_WebBrowser;
    return W::S_OK;
  }
  W::HRESULT GetUserType(uint32_t, char16_t**) override { return W::E_NOTIMPL; }
  W::HRESULT SetExtent(uint32_t, W::SIZE*) override { return W::E_NOTIMPL; }
  W::HRESULT GetExtent(uint32_t, W::SIZE*) override { return W::E_NOTIMPL; }
  W::HRESULT Advise(W::IAdviseSink*, uint32_t*) override { return W::E_NOTIMPL; }
  W::HRESULT Unadvise(uint32_t) override { return W::E_NOTIMPL; }
  W::HRESULT EnumAdvise(W::IEnumSTATDATA**) override { return W::E_NOTIMPL; }
  W::HRESULT GetMiscStatus(uint32_t, uint32_t*) override { return W::E_NOTIMPL; }
  W::HRESULT SetColorScheme(const void*) override { return W::E_NOTIMPL; }

  // ---- IWebBrowser2 ----
  W::HRESULT put_Left(int32_t left) override;
  W::HRESULT put_Top(int32_t top) override;
  W::HRESULT put_Width(int32_t width) override;
  W::HRESULT put_Height(int32_t height) override;
  W::HRESULT Navigate2(B::VARIANT* url, B::VARIANT*, B::VARIANT*, B::VARIANT*, B::VARIANT*) override;

  // ---- IOleInPlaceObject ----
  W::HRESULT GetWindow(W::HWND* out) override {
    *out = W::HWND{};
    return W::E_NOTIMPL;
  }
  W::HRESULT ContextSensitiveHelp(bool) override { return W::E_NOTIMPL; }
  W::HRESULT InPlaceDeactivate() override { return W::S_OK; }
  W::HRESULT UIDeactivate() override { return W::S_OK; }
  W::HRESULT SetObjectRects(const W::RECT* position, const W::RECT* clip) override;
  W::HRESULT ReactivateAndUndo() override { return W::E_NOTIMPL; }

  // ---- IRunnableObject ----
  W::HRESULT GetRunningClass(W::CLSID* out) override {
    *out = B::CLSID_WebBrowser;
    return W::S_OK;
  }
  W::HRESULT Run(void*) override { return W::S_OK; }
  bool IsRunning() override { return true; }
  W::HRESULT LockRunning(bool, bool) override { return W::S_OK; }
  W::HRESULT SetContainedObject(bool contained) override;

  W::IOleClientSite* Site() const { return site_; }
  int32_t References() const { return references_.load(); }

 private:
  ~Browser() = default;

  Engine& engine_;
  W::IOleClientSite* site_;
  // Starts at one for the creator; CreateBrowser gives that reference back once QueryInterface has
  // taken one for the caller.
  std::atomic<int32_t> references_{1};
};

// Nothing here is reset between browsers: calls and navigations keep growing, and the other fields
// hold the latest value. A test that wants a clean record clears them or makes a new Engine.
struct Engine : B::BrowserEngine {
  // Read at the moment of each call, so a test may change it after the browser was made and the
  // next call obeys.
  Failure failure = Failure::kNone;
  std::vector<std::string> calls;  // in order, see the browser's methods
  std::vector<std::u16string> navigations;
  // Holds no reference, so looking through it does not keep the browser alive.
  Browser* browser = nullptr;  // the last one made, null once released
  W::IStorage* storage = nullptr;
  int32_t made = 0;
  int32_t alive = 0;
  // Stays -1 until the host calls put_Width, which tells "never set" from a width of 0.
  int32_t width = -1;
  int32_t height = -1;
  W::RECT objectRect;
  W::RECT objectClip;
  // What the browser learnt from its host while it showed itself.
  W::HWND siteWindow;
  W::OLEINPLACEFRAMEINFO frameInfo;
  W::IOleInPlaceFrame* frame = nullptr;
  // Stays 0 if the site offers no IDocHostUIHandler, or if that handler leaves cbSize at 0.
  uint32_t hostInfoSize = 0;

  Engine() { B::RegisterBrowserEngine(this); }
  ~Engine() override { B::RegisterBrowserEngine(nullptr); }

  W::HRESULT CreateBrowser(const W::IID& id, W::IOleClientSite* site, W::IStorage* storage_, void** out) override {
    *out = nullptr;
    // Recorded before the refusal, so a failed attempt still shows in calls while made, alive and
    // storage stay as they were.
    calls.push_back("create");
    if (failure == Failure::kCreate) return W::E_OUTOFMEMORY;
    storage = storage_;
    browser = new Browser(*this, site);
    ++made;
    ++alive;
    // The count goes from 1 to 2 here if the interface is granted, and the Release below leaves 1
    // for the caller. If it is refused, that Release takes the count to 0: the browser is deleted,
    // "released" is recorded, alive drops back and browser becomes null, while made still counts
    // it.
    W::HRESULT hr = browser->QueryInterface(id, out);
    browser->Release();
    return hr;
  }

  // Compares whole entries, so "close" does not match "close 1 window alive".
  bool Called(const std::string& call) const {
    for (const std::string& c : calls) {
      if (c == call) return true;
    }
    return false;
  }
};

inline W::HRESULT Browser::QueryInterface(const W::IID& id, void** out) {
  // IUnknown is answered with the IOleObject base, so the same pointer comes back each time, as
  // COM identity requires. The casts matter because every base has its own address inside the
  // object and a void pointer cannot be adjusted later.
  if (id == W::IID_IUnknown || id == W::IID_IOleObject) {
    *out = static_cast<W::IOleObject*>(this);
  } else if (id == B::IID_IWebBrowser2) {
    // Refuses only this interface, so a host that asked for IOleObject gets its browser first and
    // fails when it then asks for the control.
    if (engine_.failure == Failure::kControl) {
      *out = nullptr;
      return W::E_NOINTERFACE;
    }
    *out = static_cast<B::IWebBrowser2*>(this);
  } else if (id == W::IID_IOleInPlaceObject) {
    *out = static_cast<W::IOleInPlaceObject*>(this);
  } else if (id == W::IID_IRunnableObject) {
    *out = static_cast<W::IRunnableObject*>(this);
  } else {
    *out = nullptr;
    return W::E_NOINTERFACE;
  }
  AddRef();
  return W::S_OK;
}

inline uint32_t Browser::Release() {
  // Decides on the value returned by the decrement; reading the counter again could see another
  // thread's change.
  const int32_t left = --references_;
  if (left == 0) {
    engine_.calls.push_back("released");
    --engine_.alive;
    // A newer browser may have taken this place already, and then the pointer must stay.
    if (engine_.browser == this) engine_.browser = nullptr;
    delete this;
  }
  return static_cast<uint32_t>(left);
}

inline W::HRESULT Browser::SetHostNames(const char16_t* application, const char16_t* object) {
  std::string name;
  // Narrows each UTF-16 unit to one char, so only ASCII names come out readable. A null
  // application gives an empty name; "Setup" with a null object records "host names Setup".
  for (const char16_t* p = application; p && *p; ++p) name += static_cast<char>(*p);
  engine_.calls.push_back("host names " + name + (object ? " +object" : ""));
  return W::S_OK;
}

inline W::HRESULT Browser::Close(uint32_t saveOption) {
  // Whether the hosting window still stands when the browser is closed.
  W::HWND window;
  W::IOleInPlaceSite* site = nullptr;
  // A missing site, or one without an in-place site, is passed over: the handle stays
  // default-constructed and the call is still recorded.
  if (site_ && W::Succeeded(site_->QueryInterface(W::IID_IOleInPlaceSite, reinterpret_cast<void**>(&site))) && site) {
    site->GetWindow(&window);
    site->OnInPlaceDeactivate();
  }
  // Recorded after OnInPlaceDeactivate, so the window state is the one left by the host's reaction
  // to that notice. Close(1) with the window standing gives "close 1 window alive".
  engine_.calls.push_back(std::string("close ") + std::to_string(saveOption) +
                          (W::IsWindow(window) ? " window alive" : " window gone"));
  return W::S_OK;
}

inline W::HRESULT Browser::DoVerb(int32_t verb, W::MSG* message, W::IOleClientSite* site, int32_t index, W::HWND parent,
                                  const W::RECT* position) {
  // Recorded before any refusal, so a failed verb is visible too. The rectangle shows right and
  // bottom, which equal its size only when it starts at 0,0; a null position reads "-1x-1".
  engine_.calls.push_back("verb " + std::to_string(verb) + " index " + std::to_string(index) +
                          (message ? " message" : "") + (site == site_ ? " own site" : " other site") + " rect " +
                          std::to_string(position ? position->right : -1) + "x" +
                          std::to_string(position ? position->bottom : -1));
  if (engine_.failure == Failure::kShow) return W::E_FAIL;
  // Activation in place, as a browser does it.
  W::IOleInPlaceSite* inPlace = nullptr;
  if (W::Failed(site->QueryInterface(W::IID_IOleInPlaceSite, reinterpret_cast<void**>(&inPlace)))) return W::E_FAIL;
  // Only S_OK lets activation go on; S_FALSE, which is also a success code, counts as the host
  // saying no.
  if (inPlace->CanInPlaceActivate() != W::S_OK) return W::E_FAIL;
  inPlace->OnInPlaceActivate();
  inPlace->GetWindow(&engine_.siteWindow);
  // Not a real object, only a non-null start value that the host is expected to overwrite; it must
  // never be dereferenced.
  W::IOleInPlaceUIWindow* document = reinterpret_cast<W::IOleInPlaceUIWindow*>(1);
  W::RECT pos, clip;
  engine_.frameInfo = W::OLEINPLACEFRAMEINFO{};
  // Set to a nonzero value before the call, so a test can tell whether the host wrote the field:
  // 99 afterwards means it did not.
  engine_.frameInfo.cAccelEntries = 99;
  inPlace->GetWindowContext(&engine_.frame, &document, &pos, &clip, &engine_.frameInfo);
  inPlace->OnUIActivate();
  B::IDocHostUIHandler* handler = nullptr;
  // Asked last, after the site has been told of the UI activation. A site without this handler
  // does not make the verb fail.
  if (W::Succeeded(site->QueryInterface(B::IID_IDocHostUIHandler, reinterpret_cast<void**>(&handler)))) {
    B::DOCHOSTUIINFO info;
    handler->GetHostInfo(&info);
    engine_.hostInfoSize = info.cbSize;
  }
  (void)parent;
  return W::S_OK;
}

inline W::HRESULT Browser::put_Left(int32_t left) {
  engine_.calls.push_back("left " + std::to_string(left));
  return W::S_OK;
}
inline W::HRESULT Browser::put_Top(int32_t top) {
  engine_.calls.push_back("top " + std::to_string(top));
  return W::S_OK;
}
inline W::HRESULT Browser::put_Width(int32_t width) {
  engine_.width = width;
  engine_.calls.push_back("width " + std::to_string(width));
  return W::S_OK;
}
inline W::HRESULT Browser::put_Height(int32_t height) {
  engine_.height = height;
  engine_.calls.push_back("height " + std::to_string(height));
  return W::S_OK;
}

inline W::HRESULT Browser::Navigate2(B::VARIANT* url, B::VARIANT*, B::VARIANT*, B::VARIANT*, B::VARIANT*) {
  engine_.calls.push_back("navigate");
  // Copies the text, so the host may free its string after the call. A URL that is not a string,
  // or is null, leaves "navigate" in calls but adds nothing here, so the two counts can differ.
  if (url && url->vt == B::VT_BSTR && url->bstrVal) engine_.navigations.emplace_back(url->bstrVal);
  return W::S_OK;
}

inline W::HRESULT Browser::SetObjectRects(const W::RECT* position, const W::RECT* clip) {
  // Both rectangles are required and are copied, so they remain readable after the host's own
  // variables are gone.
  engine_.objectRect = *position;
  engine_.objectClip = *clip;
  engine_.calls.push_back("object rects");
  return W::S_OK;
}

inline W::HRESULT Browser::SetContainedObject(bool contained) {
  // Recorded even when the call is about to fail, so a test can see that the host got this far.
  engine_.calls.push_back(std::string("contained ") + (contained ? "1" : "0"));
  return engine_.failure == Failure::kContained ? W::E_FAIL : W::S_OK;
}

}  // namespace FakeBrowser
