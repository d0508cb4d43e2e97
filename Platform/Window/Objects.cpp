// The object model: initialisation, the class table, static picture
// objects, data copies, media, injected failures.

#include "Platform/Window/Objects.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "Corvane/Sys/Mutex.h"
#include "GraphicsBridge.h"
#include "ObjectBase.h"

namespace Platform::Window {

using namespace Internal;

namespace Internal {

// Allocated on the heap and not freed, so an object destroyed late in process shutdown still finds
// a counter to decrement.
std::atomic<int64_t>& LiveObjects() {
  static std::atomic<int64_t>* n = new std::atomic<int64_t>(0);
  return *n;
}

namespace {

// One entry per fault kind, guarded by `lock`. A fired entry stays in the map with `armed` false
// until the kind is injected again or the map is cleared.
struct Faults {
  Corvane::Mutex lock;
  struct Entry {
    HRESULT result = S_OK;
    int32_t skip = 0;
    bool armed = false;
  };
  std::map<ObjectFault, Entry> entries;
};

Faults& TheFaults() {
  static Faults* f = new Faults;
  return *f;
}

}  // namespace

// With a skip of 2, the first two calls count down and return S_OK, the third returns the injected
// result and disarms the entry, and the fourth returns S_OK again. The callers below test the
// result with Failed, so an injected success code is used up without effect.
HRESULT TakeObjectFault(ObjectFault fault) {
  Faults& f = TheFaults();
  Corvane::ScopedLock hold(f.lock);
  auto it = f.entries.find(fault);
  if (it == f.entries.end() || !it->second.armed) return S_OK;
  if (it->second.skip > 0) {
    it->second.skip--;
    return S_OK;
  }
  it->second.armed = false;
  return it->second.result;
}

}  // namespace Internal

void InjectObjectFault(ObjectFault fault, HRESULT result, int32_t skip) {
  Faults& f = TheFaults();
  Corvane::ScopedLock hold(f.lock);
  // Overwrites an earlier entry for the same kind, so injections do not queue: the newest result
  // and skip count win even if the earlier one has not fired.
  f.entries[fault] = Faults::Entry{result, skip, true};
}

void ClearObjectFaults() {
  Faults& f = TheFaults();
  Corvane::ScopedLock hold(f.lock);
  f.entries.clear();
}

int64_t LiveObjectCount() { return LiveObjects().load(); }

// ---- Initialisation ------------------------------------------------------------

namespace {
thread_local int32_t t_initialized = 0;
}  // namespace

// The count is per thread. The first call gives S_OK and nested calls give S_FALSE, which is a
// success code too, so each call needs its own UninitializeObjects before ObjectsInitialized turns
// false.
HRESULT InitializeObjects() { return t_initialized++ == 0 ? S_OK : S_FALSE; }

void UninitializeObjects() {
  // A surplus call leaves the count at zero. At -1 the next InitializeObjects would answer S_FALSE
  // and leave the thread uninitialised.
  if (t_initialized > 0) t_initialized--;
}

bool ObjectsInitialized() { return t_initialized > 0; }

// ---- Texts ---------------------------------------------------------------------------

char16_t* DuplicateObjectText(const char16_t* text) {
  if (!text) return nullptr;
  size_t n = 0;
  while (text[n]) ++n;
  // One unit more than the length, so the copy takes the terminator along: "ab" needs three units.
  // The array form of new has to be paired with FreeObjectText, which uses delete[].
  auto* out = new char16_t[n + 1];
  std::memcpy(out, text, (n + 1) * sizeof(char16_t));
  return out;
}

void FreeObjectText(char16_t* text) { delete[] text; }

// ---- Class table ------------------------------------------------------------------

namespace {

struct GuidLess {
  // Orders by raw bytes, not by the numeric value of the fields. The map needs just a consistent
  // order in which equal identifiers compare equal.
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

struct ClassTable {
  Corvane::Mutex lock;
  std::map<CLSID, ObjectFactory, GuidLess> factories;
};

ClassTable& Classes() {
  static ClassTable* t = new ClassTable;
  return *t;
}

}  // namespace

void RegisterObjectClass(const CLSID& id, ObjectFactory factory) {
  ClassTable& t = Classes();
  Corvane::ScopedLock hold(t.lock);
  t.factories[id] = std::move(factory);
}

void UnregisterObjectClass(const CLSID& id) {
  ClassTable& t = Classes();
  Corvane::ScopedLock hold(t.lock);
  t.factories.erase(id);
}

HRESULT CreateObject(const CLSID& id, const IID& iid, uint32_t renderOption, FORMATETC* format, IOleClientSite* site,
                     IStorage* storage, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The factory is copied out and called after the lock is released. It may then register classes
  // or create further objects itself, and an unregistration on another thread cannot pull it away
  // during the call.
  ObjectFactory factory;
  {
    ClassTable& t = Classes();
    Corvane::ScopedLock hold(t.lock);
    auto it = t.factories.find(id);
    if (it == t.factories.end()) return REGDB_E_CLASSNOTREG;
    factory = it->second;
  }
  return factory(iid, renderOption, format, site, storage, out);
}

// ---- Media and data --------------------------------------------------------------------

uintptr_t DuplicateData(uintptr_t handle, uint16_t format, uint32_t) {
  if (Failed(TakeObjectFault(ObjectFault::DuplicateData))) return 0;
  // Bitmaps are the one format copied here; any other format gives 0, the same answer as a
  // failure.
  if (format != CF_BITMAP) return 0;
  HBITMAP copy = DuplicateBitmap(FromParam<HBITMAP>(handle));
  return ToParam(copy);
}

// When pUnkForRelease is set, that object owns the contents, so the handle or interface must not
// be released here as well. Otherwise `tymed` selects the union member to free. The reset at the
// end keeps a second call from releasing the same thing again.
void ReleaseStorageMedium(STGMEDIUM* medium) {
  if (!medium) return;
  if (medium->pUnkForRelease) {
    medium->pUnkForRelease->Release();
  } else {
    switch (medium->tymed) {
      case TYMED_GDI:
        if (medium->hBitmap) DeleteBitmapObject(medium->hBitmap);
        break;
      case TYMED_ISTREAM:
        if (medium->pstm) medium->pstm->Release();
        break;
      case TYMED_ISTORAGE:
        if (medium->pstg) medium->pstg->Release();
        break;
      default:
        break;
    }
  }
  *medium = STGMEDIUM{};
}

HRESULT SetContainedObject(IUnknown* object, bool contained) {
  if (!object) return E_INVALIDARG;
  IRunnableObject* runnable = nullptr;
  // An object without IRunnableObject has no containment state to set, so that counts as success,
  // not as an error.
  if (Failed(object->QueryInterface(IID_IRunnableObject, reinterpret_cast<void**>(&runnable))) || !runnable) {
    return S_OK;
  }
  HRESULT hr = runnable->SetContainedObject(contained);
  runnable->Release();
  return hr;
}

// ---- Static picture objects --------------------------------------------------------------

namespace {

constexpr int32_t kHimetricPerInch = 2540;
constexpr int32_t kPixelsPerInch = 96;

class StaticPicture final : public Object<IOleObject, IPictureSource> {
 public:
  // Takes over the medium: the copy is shallow and the destructor releases it, so the caller must
  // not release its own afterwards. The site stays shared and gets its own reference.
  StaticPicture(const STGMEDIUM& medium, IOleClientSite* site) : medium_(medium), site_(site) {
    if (site_) site_->AddRef();
  }

  HRESULT QueryInterface(const IID& id, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Answer takes a void pointer, so the cast to the right base has to happen here; the two bases
    // lie at different addresses. IUnknown goes through IOleObject each time, which keeps identity
    // comparisons valid.
    if (id == IID_IUnknown || id == IID_IOleObject) return Answer(out, static_cast<IOleObject*>(this));
    if (id == IID_IPictureSource) return Answer(out, static_cast<IPictureSource*>(this));
    return E_NOINTERFACE;
  }

  HRESULT SetClientSite(IOleClientSite* site) override {
    // The new site is referenced before the old one is released. Setting the same site again could
    // otherwise drop its last reference in between.
    if (site) site->AddRef();
    if (site_) site_->Release();
    site_ = site;
    return S_OK;
  }
  HRESULT GetClientSite(IOleClientSite** out) override {
    if (!out) return E_POINTER;
    *out = site_;
    if (site_) site_->AddRef();
    return S_OK;
  }
  HRESULT SetHostNames(const char16_t*, const char16_t*) override { return S_OK; }
  HRESULT Close(uint32_t) override { return S_OK; }
  HRESULT SetMoniker(uint32_t, IMoniker*) override { return E_NOTIMPL; }
  HRESULT GetMoniker(uint32_t, uint32_t, IMoniker** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT InitFromData(IDataObject*, bool, uint32_t) override { return OLE_E_STATIC; }
  HRESULT GetClipboardData(uint32_t, IDataObject** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT DoVerb(int32_t, MSG*, IOleClientSite*, int32_t, HWND, const RECT*) override { return OLE_E_STATIC; }
  HRESULT EnumVerbs(IEnumOLEVERB** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT Update() override { return S_OK; }
  HRESULT IsUpToDate() override { return S_OK; }
  HRESULT GetUserClassID(CLSID* out) override {
    if (!out) return E_POINTER;
    if (HRESULT hr = TakeObjectFault(ObjectFault::StaticObjectClassId); Failed(hr)) return hr;
    *out = CLSID_StaticPicture;
    return S_OK;
  }
  HRESULT GetUserType(uint32_t, char16_t** out) override {
    if (!out) return E_POINTER;
    *out = DuplicateObjectText(u"Picture");
    return S_OK;
  }
  HRESULT SetExtent(uint32_t, SIZE*) override { return E_NOTIMPL; }
  HRESULT GetExtent(uint32_t aspect, SIZE* size) override {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    SIZE px = BitmapSize(medium_.hBitmap);
    // 96 pixels are one inch or 2540 units, so 200 pixels become 5291, rounded down. Multiplying
    // first matters: 50 / 96 would already be 0.
    size->cx = px.cx * kHimetricPerInch / kPixelsPerInch;
    size->cy = px.cy * kHimetricPerInch / kPixelsPerInch;
    return S_OK;
  }
  HRESULT Advise(IAdviseSink*, uint32_t* connection) override {
    if (connection) *connection = 0;
    return E_NOTIMPL;
  }
  HRESULT Unadvise(uint32_t) override { return E_NOTIMPL; }
  HRESULT EnumAdvise(IEnumSTATDATA** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetMiscStatus(uint32_t, uint32_t* status) override {
    if (status) *status = 0;
    return S_OK;
  }
  HRESULT SetColorScheme(const void*) override { return E_NOTIMPL; }

  // The handle is lent, not copied: the object keeps ownership and deletes the bitmap with itself.
  HBITMAP GetPicture() override { return medium_.hBitmap; }

 private:
  ~StaticPicture() override {
    ReleaseStorageMedium(&medium_);
    if (site_) site_->Release();
  }

  STGMEDIUM medium_;
  IOleClientSite* site_;
};

}  // namespace

HRESULT CreateStaticObjectFromData(IDataObject* data, const IID& id, uint32_t renderOption, FORMATETC* format,
                                   IOleClientSite* site, IStorage* storage, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!data || !format) return E_INVALIDARG;
  if (renderOption != OLERENDER_FORMAT && renderOption != OLERENDER_DRAW) return E_INVALIDARG;
  // Taken after the argument checks, so a call with bad arguments does not use up an injected
  // failure.
  if (HRESULT hr = TakeObjectFault(ObjectFault::CreateStaticObject); Failed(hr)) return hr;
  if (format->cfFormat != CF_BITMAP || !(format->tymed & TYMED_GDI)) return DV_E_FORMATETC;
  STGMEDIUM medium;
  HRESULT hr = data->GetData(format, &medium);
  if (Failed(hr)) return hr;
  // The requested `tymed` is a mask, but the delivered one names a single medium and must be
  // exactly TYMED_GDI. GetData has handed over ownership by now, so a rejected medium is released
  // here.
  if (medium.tymed != TYMED_GDI || !medium.hBitmap) {
    ReleaseStorageMedium(&medium);
    return DV_E_TYMED;
  }
  auto* object = new StaticPicture(medium, site);
  if (storage) storage->SetClass(CLSID_StaticPicture);
  // The object starts with one reference and a successful query adds the caller's. Release then
  // drops the first one; if the query failed, that deletes the object together with its bitmap and
  // its hold on the site.
  hr = object->QueryInterface(id, out);
  object->Release();
  return hr;
}

}  // namespace Platform::Window
