// The web browser host against a fake engine: the embed steps and their
// failures, navigation and sizing, the answers of the host's interfaces.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FakeBrowser.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Window.h"
#include "UI/Browser/BrowserHost.h"

namespace W = Platform::Window;
namespace B = Platform::Browser;
using FakeBrowser::Failure;

namespace {

class BrowserHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ =
        W::CreateWindow(0, W::kStaticClass, u"", W::WS_POPUP, 10, 10, 494, 312, W::HWND{}, 0, W::HINSTANCE{}, nullptr);
    ASSERT_TRUE(window_);
  }
  void TearDown() override {
    BrowserHost::Unembed(window_);
    W::DestroyWindow(window_);
    engine_.reset();
  }
  // The engine outlives the browsers it made until the window is gone.
  FakeBrowser::Engine& UseEngine() {
    engine_ = std::make_unique<FakeBrowser::Engine>();
    return *engine_;
  }
  W::HWND window_;
  std::unique_ptr<FakeBrowser::Engine> engine_;
};

TEST_F(BrowserHostTest, WithoutAnEngineThereIsNoBrowserAndNoRecord) {
  B::RegisterBrowserEngine(nullptr);
  EXPECT_EQ(BrowserHost::Embed(window_), -2);
  EXPECT_EQ(BrowserHost::GetRecord(window_), nullptr);
  EXPECT_EQ(W::GetWindowValue(window_, W::GWLP_USERDATA), 0);
  // The calls that follow a failed embed find nothing and do nothing.
  EXPECT_EQ(BrowserHost::Navigate(window_, u"C:\\notes.html"), -5);
  BrowserHost::Resize(window_, 10, 10);
  BrowserHost::Unembed(window_);
}

TEST_F(BrowserHostTest, EmbedShowsTheBrowserInTheWholeClientArea) {
  FakeBrowser::Engine& engine = UseEngine();
  ASSERT_EQ(BrowserHost::Embed(window_), 0);
  BrowserHostRecord* record = BrowserHost::GetRecord(window_);
  ASSERT_NE(record, nullptr);
  EXPECT_NE(record->browser, nullptr);
  EXPECT_EQ(record->frameWindow, window_);
  EXPECT_EQ(engine.browser->Site(), record->clientSite);
  EXPECT_EQ(engine.storage, BrowserHost::GetStorage());
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"create", "host names My Host Name", "contained 1",
                                                    "verb -1 index -1 own site rect 494x312", "left 0", "top 0",
                                                    "width 494", "height 312"}));
  // What the browser learnt from the sites while it showed itself.
  EXPECT_EQ(engine.siteWindow, window_);
  EXPECT_EQ(engine.frame, record->inPlaceFrame);
  EXPECT_FALSE(engine.frameInfo.fMDIApp);
  EXPECT_EQ(engine.frameInfo.hwndFrame, window_);
  EXPECT_EQ(engine.frameInfo.haccel, 0u);
  EXPECT_EQ(engine.frameInfo.cAccelEntries, 0u);
  EXPECT_EQ(engine.hostInfoSize, 20u);

  const int64_t strings = B::LiveStringCount();
  EXPECT_EQ(BrowserHost::Navigate(window_, u"C:\\Notes\\notes.html?enUS"), 0);
  EXPECT_EQ(engine.navigations, std::vector<std::u16string>{u"C:\\Notes\\notes.html?enUS"});
  EXPECT_EQ(B::LiveStringCount(), strings);  // the address copy is freed
  BrowserHost::Resize(window_, 600, 400);
  EXPECT_EQ(engine.width, 600);
  EXPECT_EQ(engine.height, 400);
  EXPECT_EQ(engine.browser->References(), 1);  // every control interface given back

  engine.calls.clear();
  BrowserHost::Unembed(window_);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"close 1 window alive", "released"}));
  EXPECT_EQ(engine.alive, 0);
  EXPECT_EQ(BrowserHost::GetRecord(window_), nullptr);
  engine.calls.clear();
  BrowserHost::Unembed(window_);  // a second time: nothing left
  EXPECT_TRUE(engine.calls.empty());
}

struct EmbedFailureCase {
  const char* name;
  Failure failure;
  int32_t result;
  bool closed;  // the browser existed and was closed
};
void PrintTo(const EmbedFailureCase& c, std::ostream* os) { *os << c.name; }

class BrowserHostEmbedFailure : public BrowserHostTest, public ::testing::WithParamInterface<EmbedFailureCase> {};

TEST_P(BrowserHostEmbedFailure, LeavesNoBrowserNoRecordAndClearedUserData) {
  const EmbedFailureCase& c = GetParam();
  FakeBrowser::Engine& engine = UseEngine();
  engine.failure = c.failure;
  EXPECT_EQ(BrowserHost::Embed(window_), c.result);
  EXPECT_EQ(W::GetWindowValue(window_, W::GWLP_USERDATA), 0);
  EXPECT_EQ(engine.alive, 0);
  EXPECT_EQ(engine.Called("close 1 window alive"), c.closed);
  EXPECT_EQ(engine.Called("navigate"), false);
  EXPECT_EQ(BrowserHost::Navigate(window_, u"C:\\x.html"), -5);
}

INSTANTIATE_TEST_SUITE_P(Steps, BrowserHostEmbedFailure,
                         ::testing::Values(EmbedFailureCase{"Create", Failure::kCreate, -2, false},
                                           EmbedFailureCase{"ContainedObject", Failure::kContained, -3, true},
                                           EmbedFailureCase{"ShowVerb", Failure::kShow, -3, true},
                                           EmbedFailureCase{"ControlInterface", Failure::kControl, -3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrowserHostTest, AddressTextThatCannotBeAllocatedIsMinusSix) {
  FakeBrowser::Engine& engine = UseEngine();
  ASSERT_EQ(BrowserHost::Embed(window_), 0);
  B::InjectStringAllocationFailure();
  EXPECT_EQ(BrowserHost::Navigate(window_, u"C:\\notes.html"), -6);
  EXPECT_TRUE(engine.navigations.empty());
  EXPECT_EQ(engine.browser->References(), 1);
}

// ---- The host's interfaces, as the browser sees them ---------------------------------

struct SiteCase {
  const char* name;
  std::function<W::HRESULT(BrowserHostRecord&)> call;
  W::HRESULT expected;
};
void PrintTo(const SiteCase& c, std::ostream* os) { *os << c.name; }

void* const kUntouched = reinterpret_cast<void*>(0x5A5A);

// The interface the query gives, checked against `want` (null: none).
W::HRESULT Query(W::IUnknown* from, const W::IID& id, void* want) {
  void* out = kUntouched;
  const W::HRESULT hr = from->QueryInterface(id, &out);
  EXPECT_EQ(out, want);
  return hr;
}

std::vector<SiteCase> SiteCases() {
  using R = BrowserHostRecord;
  const W::IID unknownId{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  return {
      {"ClientSiteAsUnknown", [](R& r) { return Query(r.clientSite, W::IID_IUnknown, r.clientSite); }, W::S_OK},
      {"ClientSiteAsClientSite", [](R& r) { return Query(r.clientSite, W::IID_IOleClientSite, r.clientSite); },
       W::S_OK},
      {"ClientSiteAsInPlaceSite", [](R& r) { return Query(r.clientSite, W::IID_IOleInPlaceSite, r.inPlaceSite); },
       W::S_OK},
      {"ClientSiteAsUiHandler", [](R& r) { return Query(r.clientSite, B::IID_IDocHostUIHandler, r.uiHandler); },
       W::S_OK},
      {"ClientSiteAsOther", [unknownId](R& r) { return Query(r.clientSite, unknownId, nullptr); }, W::E_NOINTERFACE},
      {"ClientSiteAsFrame", [](R& r) { return Query(r.clientSite, W::IID_IOleInPlaceFrame, nullptr); },
       W::E_NOINTERFACE},
      {"InPlaceSiteAsUiHandler", [](R& r) { return Query(r.inPlaceSite, B::IID_IDocHostUIHandler, r.uiHandler); },
       W::S_OK},
      {"UiHandlerAsClientSite", [](R& r) { return Query(r.uiHandler, W::IID_IOleClientSite, r.clientSite); }, W::S_OK},
      {"FrameQueryIsNotImplemented", [](R& r) { return Query(r.inPlaceFrame, W::IID_IUnknown, nullptr); },
       W::E_NOTIMPL},
      {"AddRefCountsNothing",
       [](R& r) { return static_cast<W::HRESULT>(r.clientSite->AddRef() + r.uiHandler->Release()); }, 2},
      {"SaveObject", [](R& r) { return r.clientSite->SaveObject(); }, W::E_NOTIMPL},
      {"GetMoniker", [](R& r) { return r.clientSite->GetMoniker(0, 0, nullptr); }, W::E_NOTIMPL},
      {"OnShowWindow", [](R& r) { return r.clientSite->OnShowWindow(true); }, W::E_NOTIMPL},
      {"RequestNewObjectLayout", [](R& r) { return r.clientSite->RequestNewObjectLayout(); }, W::E_NOTIMPL},
      {"GetContainer",
       [](R& r) {
         W::IOleContainer* c = reinterpret_cast<W::IOleContainer*>(kUntouched);
         const W::HRESULT hr = r.clientSite->GetContainer(&c);
         EXPECT_EQ(c, nullptr);
         return hr;
       },
       W::E_NOINTERFACE},
      {"ShowObject", [](R& r) { return r.clientSite->ShowObject(); }, W::S_OK},
      {"SiteGetWindow",
       [](R& r) {
         W::HWND h;
         const W::HRESULT hr = r.inPlaceSite->GetWindow(&h);
         EXPECT_EQ(h, r.frameWindow);
         return hr;
       },
       W::S_OK},
      {"SiteContextHelp", [](R& r) { return r.inPlaceSite->ContextSensitiveHelp(true); }, W::E_NOTIMPL},
      {"SiteScroll",
       [](R& r) {
         return r.inPlaceSite->Scroll(W::SIZE{1, 1});
       },
       W::E_NOTIMPL},
      {"SiteDiscardUndo", [](R& r) { return r.inPlaceSite->DiscardUndoState(); }, W::E_NOTIMPL},
      {"SiteDeactivateAndUndo", [](R& r) { return r.inPlaceSite->DeactivateAndUndo(); }, W::E_NOTIMPL},
      {"CanInPlaceActivate", [](R& r) { return r.inPlaceSite->CanInPlaceActivate(); }, W::S_OK},
      {"OnInPlaceActivate", [](R& r) { return r.inPlaceSite->OnInPlaceActivate(); }, W::S_OK},
      {"OnUIActivate", [](R& r) { return r.inPlaceSite->OnUIActivate(); }, W::S_OK},
      {"OnUIDeactivate", [](R& r) { return r.inPlaceSite->OnUIDeactivate(false); }, W::S_OK},
      {"OnInPlaceDeactivate", [](R& r) { return r.inPlaceSite->OnInPlaceDeactivate(); }, W::S_OK},
      {"GetWindowContextKeepsTheRectangles",
       [](R& r) {
         W::IOleInPlaceFrame* frame = nullptr;
         W::IOleInPlaceUIWindow* document = reinterpret_cast<W::IOleInPlaceUIWindow*>(kUntouched);
         W::RECT position{1, 2, 3, 4}, clip{5, 6, 7, 8};
         W::OLEINPLACEFRAMEINFO info;
         info.fMDIApp = true;
         info.haccel = 7;
         info.cAccelEntries = 3;
         const W::HRESULT hr = r.inPlaceSite->GetWindowContext(&frame, &document, &position, &clip, &info);
         EXPECT_EQ(frame, r.inPlaceFrame);
         EXPECT_EQ(document, nullptr);
         EXPECT_EQ(position, (W::RECT{1, 2, 3, 4}));
         EXPECT_EQ(clip, (W::RECT{5, 6, 7, 8}));
         EXPECT_FALSE(info.fMDIApp);
         EXPECT_EQ(info.hwndFrame, r.frameWindow);
         EXPECT_EQ(info.haccel, 0u);
         EXPECT_EQ(info.cAccelEntries, 0u);
         return hr;
       },
       W::S_OK},
      {"FrameGetWindow",
       [](R& r) {
         W::HWND h;
         const W::HRESULT hr = r.inPlaceFrame->GetWindow(&h);
         EXPECT_EQ(h, r.frameWindow);
         return hr;
       },
       W::S_OK},
      {"FrameContextHelp", [](R& r) { return r.inPlaceFrame->ContextSensitiveHelp(true); }, W::E_NOTIMPL},
      {"FrameGetBorder", [](R& r) { return r.inPlaceFrame->GetBorder(nullptr); }, W::E_NOTIMPL},
      {"FrameRequestBorderSpace", [](R& r) { return r.inPlaceFrame->RequestBorderSpace(nullptr); }, W::E_NOTIMPL},
      {"FrameSetBorderSpace", [](R& r) { return r.inPlaceFrame->SetBorderSpace(nullptr); }, W::E_NOTIMPL},
      {"FrameInsertMenus", [](R& r) { return r.inPlaceFrame->InsertMenus(0, nullptr); }, W::E_NOTIMPL},
      {"FrameRemoveMenus", [](R& r) { return r.inPlaceFrame->RemoveMenus(0); }, W::E_NOTIMPL},
      {"FrameTranslateAccelerator", [](R& r) { return r.inPlaceFrame->TranslateAccelerator(nullptr, 0); },
       W::E_NOTIMPL},
      {"FrameSetActiveObject", [](R& r) { return r.inPlaceFrame->SetActiveObject(nullptr, nullptr); }, W::S_OK},
      {"FrameSetMenu", [](R& r) { return r.inPlaceFrame->SetMenu(0, 0, W::HWND{}); }, W::S_OK},
      {"FrameSetStatusText", [](R& r) { return r.inPlaceFrame->SetStatusText(u"Done"); }, W::S_OK},
      {"FrameEnableModeless", [](R& r) { return r.inPlaceFrame->EnableModeless(false); }, W::S_OK},
      {"ShowContextMenuShowsNone",
       [](R& r) {
         W::POINT p{5, 5};
         return r.uiHandler->ShowContextMenu(0, &p, nullptr, nullptr);
       },
       W::S_OK},
      {"GetHostInfoKeepsTheFlags",
       [](R& r) {
         B::DOCHOSTUIINFO info;
         info.dwFlags = 0x40;
         info.dwDoubleClick = 2;
         const W::HRESULT hr = r.uiHandler->GetHostInfo(&info);
         EXPECT_EQ(info.cbSize, 20u);
         EXPECT_EQ(info.dwDoubleClick, 0u);
         EXPECT_EQ(info.dwFlags, 0x40u);
         return hr;
       },
       W::S_OK},
      {"ShowUI", [](R& r) { return r.uiHandler->ShowUI(0, nullptr, nullptr, nullptr, nullptr); }, W::S_OK},
      {"HideUI", [](R& r) { return r.uiHandler->HideUI(); }, W::S_OK},
      {"UpdateUI", [](R& r) { return r.uiHandler->UpdateUI(); }, W::S_OK},
      {"HandlerEnableModeless", [](R& r) { return r.uiHandler->EnableModeless(true); }, W::S_OK},
      {"OnDocWindowActivate", [](R& r) { return r.uiHandler->OnDocWindowActivate(true); }, W::S_OK},
      {"OnFrameWindowActivate", [](R& r) { return r.uiHandler->OnFrameWindowActivate(true); }, W::S_OK},
      {"ResizeBorder", [](R& r) { return r.uiHandler->ResizeBorder(nullptr, nullptr, true); }, W::S_OK},
      {"HandlerTranslateAccelerator", [](R& r) { return r.uiHandler->TranslateAccelerator(nullptr, nullptr, 0); },
       W::S_FALSE},
      {"GetOptionKeyPath", [](R& r) { return r.uiHandler->GetOptionKeyPath(nullptr, 0); }, W::S_FALSE},
      {"GetDropTarget", [](R& r) { return r.uiHandler->GetDropTarget(nullptr, nullptr); }, W::S_FALSE},
      {"GetExternalIsNone",
       [](R& r) {
         B::IDispatch* d = reinterpret_cast<B::IDispatch*>(kUntouched);
         const W::HRESULT hr = r.uiHandler->GetExternal(&d);
         EXPECT_EQ(d, nullptr);
         return hr;
       },
       W::S_FALSE},
      {"TranslateUrlGivesNone",
       [](R& r) {
         char16_t* out = reinterpret_cast<char16_t*>(kUntouched);
         const W::HRESULT hr = r.uiHandler->TranslateUrl(0, u"http://example.invalid/", &out);
         EXPECT_EQ(out, nullptr);
         return hr;
       },
       W::S_FALSE},
      {"FilterDataObjectGivesNone",
       [](R& r) {
         W::IDataObject* out = reinterpret_cast<W::IDataObject*>(kUntouched);
         const W::HRESULT hr = r.uiHandler->FilterDataObject(nullptr, &out);
         EXPECT_EQ(out, nullptr);
         return hr;
       },
       W::S_FALSE},
  };
}

class BrowserHostSites : public BrowserHostTest, public ::testing::WithParamInterface<SiteCase> {};

TEST_P(BrowserHostSites, AnswerAsTheHostPromises) {
  UseEngine();
  ASSERT_EQ(BrowserHost::Embed(window_), 0);
  BrowserHostRecord* record = BrowserHost::GetRecord(window_);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(GetParam().call(*record), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Methods, BrowserHostSites, ::testing::ValuesIn(SiteCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrowserHostTest, PositionChangeSetsTheObjectRectanglesAndGivesTheInterfaceBack) {
  FakeBrowser::Engine& engine = UseEngine();
  ASSERT_EQ(BrowserHost::Embed(window_), 0);
  BrowserHostRecord* record = BrowserHost::GetRecord(window_);
  const W::RECT moved{3, 4, 300, 200};
  EXPECT_EQ(record->inPlaceSite->OnPosRectChange(&moved), W::S_OK);
  EXPECT_EQ(engine.objectRect, moved);
  EXPECT_EQ(engine.objectClip, moved);
  EXPECT_EQ(engine.browser->References(), 1);
}

struct StorageCase {
  const char* name;
  std::function<W::HRESULT(W::IStorage*)> call;
  W::HRESULT expected;
};
void PrintTo(const StorageCase& c, std::ostream* os) { *os << c.name; }

class BrowserHostStorage : public ::testing::TestWithParam<StorageCase> {};

TEST_P(BrowserHostStorage, StoresNothingButTakesTheClass) {
  EXPECT_EQ(GetParam().call(BrowserHost::GetStorage()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, BrowserHostStorage,
    ::testing::Values(
        StorageCase{"QueryInterface",
                    [](W::IStorage* s) {
                      void* out = kUntouched;
                      const W::HRESULT hr = s->QueryInterface(W::IID_IStorage, &out);
                      EXPECT_EQ(out, nullptr);
                      return hr;
                    },
                    W::E_NOTIMPL},
        StorageCase{"CreateStream", [](W::IStorage* s) { return s->CreateStream(u"a", 0, 0, 0, nullptr); },
                    W::E_NOTIMPL},
        StorageCase{"OpenStream", [](W::IStorage* s) { return s->OpenStream(u"a", nullptr, 0, 0, nullptr); },
                    W::E_NOTIMPL},
        StorageCase{"CreateStorage", [](W::IStorage* s) { return s->CreateStorage(u"a", 0, 0, 0, nullptr); },
                    W::E_NOTIMPL},
        StorageCase{"OpenStorage", [](W::IStorage* s) { return s->OpenStorage(u"a", nullptr, 0, nullptr, 0, nullptr); },
                    W::E_NOTIMPL},
        StorageCase{"CopyTo", [](W::IStorage* s) { return s->CopyTo(0, nullptr, nullptr, nullptr); }, W::E_NOTIMPL},
        StorageCase{"MoveElementTo", [](W::IStorage* s) { return s->MoveElementTo(u"a", nullptr, u"b", 0); },
                    W::E_NOTIMPL},
        StorageCase{"Commit", [](W::IStorage* s) { return s->Commit(0); }, W::E_NOTIMPL},
        StorageCase{"Revert", [](W::IStorage* s) { return s->Revert(); }, W::E_NOTIMPL},
        StorageCase{"EnumElements", [](W::IStorage* s) { return s->EnumElements(0, nullptr, 0, nullptr); },
                    W::E_NOTIMPL},
        StorageCase{"DestroyElement", [](W::IStorage* s) { return s->DestroyElement(u"a"); }, W::E_NOTIMPL},
        StorageCase{"RenameElement", [](W::IStorage* s) { return s->RenameElement(u"a", u"b"); }, W::E_NOTIMPL},
        StorageCase{"SetElementTimes",
                    [](W::IStorage* s) { return s->SetElementTimes(u"a", nullptr, nullptr, nullptr); }, W::E_NOTIMPL},
        StorageCase{"SetStateBits", [](W::IStorage* s) { return s->SetStateBits(1, 1); }, W::E_NOTIMPL},
        StorageCase{"Stat", [](W::IStorage* s) { return s->Stat(nullptr, 0); }, W::E_NOTIMPL},
        StorageCase{"SetClass", [](W::IStorage* s) { return s->SetClass(B::CLSID_WebBrowser); }, W::S_OK}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
