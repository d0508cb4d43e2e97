// The browser seam: address texts and variants, and an engine reaching the
// object model's class table.

#include <gtest/gtest.h>

#include "Platform/Browser/Browser.h"

namespace B = Platform::Browser;
namespace W = Platform::Window;

namespace {

TEST(BrowserStrings, CopiesAreFreedThroughTheVariant) {
  // The count covers the whole process, so only the difference from this starting value is
  // checked.
  const int64_t before = B::LiveStringCount();
  B::VARIANT v;
  v.vt = B::VT_BSTR;
  v.bstrVal = B::SysAllocString(u"C:\\notes.html?enUS");
  ASSERT_NE(v.bstrVal, nullptr);
  EXPECT_EQ(std::u16string(v.bstrVal), u"C:\\notes.html?enUS");
  EXPECT_EQ(B::LiveStringCount(), before + 1);
  // The text is freed because vt says VT_BSTR; the variant is then reset, leaving no stale pointer
  // to free twice.
  EXPECT_EQ(B::VariantClear(&v), W::S_OK);
  EXPECT_EQ(v.vt, B::VT_EMPTY);
  EXPECT_EQ(v.bstrVal, nullptr);
  EXPECT_EQ(B::LiveStringCount(), before);
  EXPECT_EQ(B::SysAllocString(nullptr), nullptr);
}

TEST(BrowserStrings, InjectedFailureHitsTheChosenAllocationOnce) {
  // Skipping 1 lets "a" through, fails "b", and leaves "c" unaffected because the failure is used
  // up.
  B::InjectStringAllocationFailure(1);
  B::BSTR first = B::SysAllocString(u"a");
  B::BSTR second = B::SysAllocString(u"b");
  B::BSTR third = B::SysAllocString(u"c");
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  B::SysFreeString(first);
  B::SysFreeString(third);
}

// Makes no object but answers IID_IOleObject with a code of its own, so a test can tell that the
// call and its id reached the engine.
struct CountingEngine : B::BrowserEngine {
  int calls = 0;
  W::IOleClientSite* site = nullptr;
  W::HRESULT CreateBrowser(const W::IID& id, W::IOleClientSite* s, W::IStorage*, void** out) override {
    ++calls;
    site = s;
    *out = nullptr;
    return id == W::IID_IOleObject ? W::E_OUTOFMEMORY : W::E_NOINTERFACE;
  }
};

TEST(BrowserEngineSeam, WithoutAnEngineTheClassIsUnknown) {
  B::RegisterBrowserEngine(nullptr);
  // Starts non-null, so the null check below proves that a failed CreateObject clears it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(W::CreateObject(B::CLSID_WebBrowser, W::IID_IOleObject, W::OLERENDER_DRAW, nullptr, nullptr, nullptr, &out),
            W::REGDB_E_CLASSNOTREG);
  EXPECT_EQ(out, nullptr);

  CountingEngine engine;
  B::RegisterBrowserEngine(&engine);
  EXPECT_EQ(W::CreateObject(B::CLSID_WebBrowser, W::IID_IOleObject, W::OLERENDER_DRAW, nullptr, nullptr, nullptr, &out),
            W::E_OUTOFMEMORY);
  EXPECT_EQ(engine.calls, 1);
  // The engine is a local, so it is unregistered before it goes out of scope.
  B::RegisterBrowserEngine(nullptr);
  EXPECT_EQ(W::CreateObject(B::CLSID_WebBrowser, W::IID_IOleObject, W::OLERENDER_DRAW, nullptr, nullptr, nullptr, &out),
            W::REGDB_E_CLASSNOTREG);
  EXPECT_EQ(engine.calls, 1);
}

}  // namespace
