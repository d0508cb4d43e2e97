/*
 * Allocates length-prefixed UTF-16 texts, empties the variants that own them, and enters a browser
 * engine in the object model's class table. Each text shares one block with its header, so freeing
 * steps back over the header. One atomic counts live texts and another schedules a single failure.
 */
#include "Platform/Browser/Browser.h"

#include <atomic>
#include <cstring>
#include <new>

namespace Platform::Browser {

namespace W = Platform::Window;

namespace {

std::atomic<int64_t> g_liveStrings{0};
// -1: no failure waiting; otherwise the number of allocations to let through.
std::atomic<int32_t> g_failAfter{-1};

// Each call lowers the counter, and the one that takes it from 0 to -1 fails. With 1, the first
// call passes (1 to 0) and the second fails.
bool TakeStringFailure() {
  int32_t left = g_failAfter.load();
  while (left >= 0) {
    if (g_failAfter.compare_exchange_weak(left, left - 1)) return left == 0;
  }
  return false;
}

// The length sits in front of the text, as the browser's texts carry it.
struct StringHeader {
  uint32_t bytes;
};

}  // namespace

BSTR SysAllocString(const char16_t* text) {
  if (!text) return nullptr;
  // Null text has already returned, so it does not use up a scheduled failure.
  if (TakeStringFailure()) return nullptr;
  size_t length = 0;
  while (text[length]) ++length;
  void* block = ::operator new(sizeof(StringHeader) + (length + 1) * sizeof(char16_t), std::nothrow);
  if (!block) return nullptr;
  auto* header = static_cast<StringHeader*>(block);
  // The terminator is not counted: "a" stores 2.
  header->bytes = static_cast<uint32_t>(length * sizeof(char16_t));
  auto* out = reinterpret_cast<char16_t*>(header + 1);
  std::memcpy(out, text, (length + 1) * sizeof(char16_t));
  g_liveStrings++;
  return out;
}

void SysFreeString(BSTR text) {
  if (!text) return;
  g_liveStrings--;
  ::operator delete(reinterpret_cast<StringHeader*>(text) - 1);
}

int64_t LiveStringCount() { return g_liveStrings.load(); }

// A negative skip becomes 0, as -1 would mean no failure.
void InjectStringAllocationFailure(int32_t skip) { g_failAfter.store(skip < 0 ? 0 : skip); }

void VariantInit(VARIANT* value) {
  if (value) *value = VARIANT{};
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return W::E_INVALIDARG;
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  *value = VARIANT{};
  return W::S_OK;
}

void RegisterBrowserEngine(BrowserEngine* engine) {
  if (!engine) {
    W::UnregisterObjectClass(CLSID_WebBrowser);
    return;
  }
  W::RegisterObjectClass(CLSID_WebBrowser,
                         [engine](const IID& id, uint32_t, W::FORMATETC*, W::IOleClientSite* site, W::IStorage* storage,
                                  void** out) { return engine->CreateBrowser(id, site, storage, out); });
}

}  // namespace Platform::Browser
