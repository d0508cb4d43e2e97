#include "UI/Browser/BrowserHost.h"

#include "Platform/Window/Constants.h"
#include "Platform/Window/Window.h"

namespace W = Platform::Window;
namespace B = Platform::Browser;

namespace {

using W::E_NOINTERFACE;
using W::E_NOTIMPL;
using W::HRESULT;
using W::S_FALSE;
using W::S_OK;

constexpr char16_t kHostName[] = u"My Host Name";

// The host's interfaces count nothing: they live exactly as long as the
// record, which the host frees itself.
HRESULT AnswerSite(BrowserHostRecord* record, const W::IID& id, void** out);

class ClientSite final : public W::IOleClientSite {
 public:
  explicit ClientSite(BrowserHostRecord* record) : record_(record) {}
  HRESULT QueryInterface(const W::IID& id, void** out) override { return AnswerSite(record_, id, out); }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT SaveObject() override { return E_NOTIMPL; }
  HRESULT GetMoniker(uint32_t, uint32_t, W::IMoniker**) override { return E_NOTIMPL; }
  HRESULT GetContainer(W::IOleContainer** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT ShowObject() override { return S_OK; }
  HRESULT OnShowWindow(bool) override { return E_NOTIMPL; }
  HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }

 private:
  BrowserHostRecord* record_;
};

class InPlaceSite final : public W::IOleInPlaceSite {
 public:
  explicit InPlaceSite(BrowserHostRecord* record) : record_(record) {}
  HRESULT QueryInterface(const W::IID& id, void** out) override { return AnswerSite(record_, id, out); }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT GetWindow(W::HWND* out) override {
    if (out) *out = record_->frameWindow;
    return S_OK;
  }
  HRESULT ContextSensitiveHelp(bool) override { return E_NOTIMPL; }
  HRESULT CanInPlaceActivate() override { return S_OK; }
  HRESULT OnInPlaceActivate() override { return S_OK; }
  HRESULT OnUIActivate() override { return S_OK; }
  HRESULT GetWindowContext(W::IOleInPlaceFrame** frame, W::IOleInPlaceUIWindow** document, W::RECT*, W::RECT*,
                           W::OLEINPLACEFRAMEINFO* info) override {
    // The rectangles stay as the browser passed them: it places itself
    // through the control interface.
    if (frame) *frame = record_->inPlaceFrame;
    if (document) *document = nullptr;
    if (info) {
      info->fMDIApp = false;
      info->hwndFrame = record_->frameWindow;
      info->haccel = 0;
      info->cAccelEntries = 0;
    }
    return S_OK;
  }
  HRESULT Scroll(W::SIZE) override { return E_NOTIMPL; }
  HRESULT OnUIDeactivate(bool) override { return S_OK; }
  HRESULT OnInPlaceDeactivate() override { return S_OK; }
  HRESULT DiscardUndoState() override { return E_NOTIMPL; }
  HRESULT DeactivateAndUndo() override { return E_NOTIMPL; }
  HRESULT OnPosRectChange(const W::RECT* position) override {
    W::IOleInPlaceObject* object = nullptr;
    if (record_->browser &&
        W::Succeeded(record_->browser->QueryInterface(W::IID_IOleInPlaceObject, reinterpret_cast<void**>(&object))) &&
        object) {
      object->SetObjectRects(position, position);
      object->Release();
    }
    return S_OK;
  }

 private:
  BrowserHostRecord* record_;
};

class InPlaceFrame final : public W::IOleInPlaceFrame {
 public:
  explicit InPlaceFrame(BrowserHostRecord* record) : record_(record) {}
  HRESULT QueryInterface(const W::IID&, void** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT GetWindow(W::HWND* out) override {
    if (out) *out = record_->frameWindow;
    return S_OK;
  }
  HRESULT ContextSensitiveHelp(bool) override { return E_NOTIMPL; }
  HRESULT GetBorder(W::RECT*) override { return E_NOTIMPL; }
  HRESULT RequestBorderSpace(const W::RECT*) override { return E_NOTIMPL; }
  HRESULT SetBorderSpace(const W::RECT*) override { return E_NOTIMPL; }
  HRESULT SetActiveObject(W::IOleInPlaceActiveObject*, const char16_t*) override { return S_OK; }
  HRESULT InsertMenus(uintptr_t, W::OLEMENUGROUPWIDTHS*) override { return E_NOTIMPL; }
  HRESULT SetMenu(uintptr_t, uintptr_t, W::HWND) override { return S_OK; }
  HRESULT RemoveMenus(uintptr_t) override { return E_NOTIMPL; }
  HRESULT SetStatusText(const char16_t*) override { return S_OK; }
  HRESULT EnableModeless(bool) override { return S_OK; }
  HRESULT TranslateAccelerator(W::MSG*, uint16_t) override { return E_NOTIMPL; }

 private:
  BrowserHostRecord* record_;
};

class UiHandler final : public B::IDocHostUIHandler {
 public:
  explicit UiHandler(BrowserHostRecord* record) : record_(record) {}
  HRESULT QueryInterface(const W::IID& id, void** out) override { return AnswerSite(record_, id, out); }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT ShowContextMenu(uint32_t, W::POINT*, W::IUnknown*, B::IDispatch*) override { return S_OK; }
  HRESULT GetHostInfo(B::DOCHOSTUIINFO* info) override {
    if (info) {
      info->cbSize = 20;
      info->dwDoubleClick = 0;
    }
    return S_OK;
  }
  HRESULT ShowUI(uint32_t, W::IOleInPlaceActiveObject*, B::IOleCommandTarget*, W::IOleInPlaceFrame*,
                 W::IOleInPlaceUIWindow*) override {
    return S_OK;
  }
  HRESULT HideUI() override { return S_OK; }
  HRESULT UpdateUI() override { return S_OK; }
  HRESULT EnableModeless(bool) override { return S_OK; }
  HRESULT OnDocWindowActivate(bool) override { return S_OK; }
  HRESULT OnFrameWindowActivate(bool) override { return S_OK; }
  HRESULT ResizeBorder(const W::RECT*, W::IOleInPlaceUIWindow*, bool) override { return S_OK; }
  HRESULT TranslateAccelerator(W::MSG*, const W::GUID*, uint32_t) override { return S_FALSE; }
  HRESULT GetOptionKeyPath(char16_t**, uint32_t) override { return S_FALSE; }
  HRESULT GetDropTarget(B::IDropTarget*, B::IDropTarget**) override { return S_FALSE; }
  HRESULT GetExternal(B::IDispatch** out) override {
    if (out) *out = nullptr;
    return S_FALSE;
  }
  HRESULT TranslateUrl(uint32_t, const char16_t*, char16_t** out) override {
    if (out) *out = nullptr;
    return S_FALSE;
  }
  HRESULT FilterDataObject(W::IDataObject*, W::IDataObject** out) override {
    if (out) *out = nullptr;
    return S_FALSE;
  }

 private:
  BrowserHostRecord* record_;
};

// The record with the site objects its interface fields point at.
struct HostRecord : BrowserHostRecord {
  explicit HostRecord(W::HWND window) : client(this), site(this), frame(this), handler(this) {
    clientSite = &client;
    inPlaceSite = &site;
    inPlaceFrame = &frame;
    frameWindow = window;
    uiHandler = &handler;
  }
  ClientSite client;
  InPlaceSite site;
  InPlaceFrame frame;
  UiHandler handler;
};

HRESULT AnswerSite(BrowserHostRecord* record, const W::IID& id, void** out) {
  if (!out) return W::E_POINTER;
  if (id == W::IID_IUnknown || id == W::IID_IOleClientSite) {
    *out = record->clientSite;
  } else if (id == W::IID_IOleInPlaceSite) {
    *out = record->inPlaceSite;
  } else if (id == B::IID_IDocHostUIHandler) {
    *out = record->uiHandler;
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  return S_OK;
}

// Stores nothing; the browser only names its class.
class NullStorage final : public W::IStorage {
 public:
  HRESULT QueryInterface(const W::IID&, void** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT CreateStream(const char16_t*, uint32_t, uint32_t, uint32_t, W::IStream**) override { return E_NOTIMPL; }
  HRESULT OpenStream(const char16_t*, void*, uint32_t, uint32_t, W::IStream**) override { return E_NOTIMPL; }
  HRESULT CreateStorage(const char16_t*, uint32_t, uint32_t, uint32_t, W::IStorage**) override { return E_NOTIMPL; }
  HRESULT OpenStorage(const char16_t*, W::IStorage*, uint32_t, void*, uint32_t, W::IStorage**) override {
    return E_NOTIMPL;
  }
  HRESULT CopyTo(uint32_t, const W::IID*, void*, W::IStorage*) override { return E_NOTIMPL; }
  HRESULT MoveElementTo(const char16_t*, W::IStorage*, const char16_t*, uint32_t) override { return E_NOTIMPL; }
  HRESULT Commit(uint32_t) override { return E_NOTIMPL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT EnumElements(uint32_t, void*, uint32_t, W::IEnumSTATSTG**) override { return E_NOTIMPL; }
  HRESULT DestroyElement(const char16_t*) override { return E_NOTIMPL; }
  HRESULT RenameElement(const char16_t*, const char16_t*) override { return E_NOTIMPL; }
  HRESULT SetElementTimes(const char16_t*, const uint64_t*, const uint64_t*, const uint64_t*) override {
    return E_NOTIMPL;
  }
  HRESULT SetClass(const W::CLSID&) override { return S_OK; }
  HRESULT SetStateBits(uint32_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT Stat(W::STATSTG*, uint32_t) override { return E_NOTIMPL; }
};

B::IWebBrowser2* ControlOf(BrowserHostRecord* record) {
  if (!record || !record->browser) return nullptr;
  B::IWebBrowser2* web = nullptr;
  if (W::Failed(record->browser->QueryInterface(B::IID_IWebBrowser2, reinterpret_cast<void**>(&web)))) return nullptr;
  return web;
}

// Closes and releases the browser, frees the record and clears the user
// data, so nothing points at the freed record.
void DropRecord(W::HWND window, BrowserHostRecord* record) {
  W::SetWindowValue(window, W::GWLP_USERDATA, 0);
  if (record->browser) {
    record->browser->Close(W::OLECLOSE_NOSAVE);
    record->browser->Release();
    record->browser = nullptr;
  }
  delete static_cast<HostRecord*>(record);
}

}  // namespace

BrowserHostRecord* BrowserHost::GetRecord(W::HWND window) {
  return reinterpret_cast<BrowserHostRecord*>(W::GetWindowValue(window, W::GWLP_USERDATA));
}

W::IStorage* BrowserHost::GetStorage() {
  static NullStorage storage;
  return &storage;
}

int32_t BrowserHost::Embed(W::HWND window) {
  // A failed allocation ends the program, so -1 never comes back here.
  auto* record = new HostRecord(window);
  W::IOleObject* browser = nullptr;
  const HRESULT created = W::CreateObject(B::CLSID_WebBrowser, W::IID_IOleObject, W::OLERENDER_DRAW, nullptr,
                                          record->clientSite, GetStorage(), reinterpret_cast<void**>(&browser));
  if (W::Failed(created) || !browser) {
    delete record;
    return -2;
  }
  record->browser = browser;
  W::SetWindowValue(window, W::GWLP_USERDATA, reinterpret_cast<intptr_t>(static_cast<BrowserHostRecord*>(record)));
  browser->SetHostNames(kHostName, nullptr);

  W::RECT client;
  W::GetClientRect(window, &client);
  B::IWebBrowser2* web = nullptr;
  if (W::Failed(W::SetContainedObject(browser, true)) ||
      W::Failed(browser->DoVerb(W::OLEIVERB_SHOW, nullptr, record->clientSite, -1, window, &client)) ||
      W::Failed(browser->QueryInterface(B::IID_IWebBrowser2, reinterpret_cast<void**>(&web))) || !web) {
    DropRecord(window, GetRecord(window));
    return -3;
  }
  web->put_Left(0);
  web->put_Top(0);
  web->put_Width(client.right);
  web->put_Height(client.bottom);
  web->Release();
  return 0;
}

int32_t BrowserHost::Navigate(W::HWND window, const char16_t* address) {
  B::IWebBrowser2* web = ControlOf(GetRecord(window));
  if (!web) return -5;
  B::VARIANT url;
  B::VariantInit(&url);
  url.vt = B::VT_BSTR;
  url.bstrVal = B::SysAllocString(address ? address : u"");
  if (!url.bstrVal) {
    web->Release();
    return -6;
  }
  web->Navigate2(&url, nullptr, nullptr, nullptr, nullptr);
  B::VariantClear(&url);
  web->Release();
  return 0;
}

void BrowserHost::Resize(W::HWND window, int32_t width, int32_t height) {
  B::IWebBrowser2* web = ControlOf(GetRecord(window));
  if (!web) return;
  web->put_Width(width);
  web->put_Height(height);
  web->Release();
}

void BrowserHost::Unembed(W::HWND window) {
  if (BrowserHostRecord* record = GetRecord(window)) DropRecord(window, record);
}
