/*
 * Puts a copy of a bitmap into a rich edit control as a static OLE object. InsertRichEditBitmap
 * stores the bitmap handle in a CImageDataObject, builds an in-memory storage and lets OLE make
 * the static object, for which GetData hands out a duplicate of the bitmap. The bitmap must be set
 * before the static object is made, and the caller keeps the original throughout. A failed step
 * returns false, and what was acquired up to then is released on the way out.
 */
#include "UI/Messages/RichEditPicture.h"

namespace W = Platform::Window;

CImageDataObject* CImageDataObject::Create() { return new CImageDataObject(); }

W::HRESULT CImageDataObject::QueryInterface(const W::IID& id, void** out) {
  if (!out) return W::E_POINTER;
  if (id == W::IID_IUnknown || id == W::IID_IDataObject) {
    *out = static_cast<W::IDataObject*>(this);
    AddRef();
    return W::S_OK;
  }
  *out = nullptr;
  return W::E_NOINTERFACE;
}

uint32_t CImageDataObject::AddRef() { return references_.fetch_add(1) + 1; }

uint32_t CImageDataObject::Release() {
  // Kept in a local because references_ is gone once the object is deleted. fetch_sub gives the
  // old count, so a count of 2 returns 1.
  const uint32_t left = references_.fetch_sub(1) - 1;
  if (left == 0) {
    if (releaseMedium_) W::ReleaseStorageMedium(&medium_);
    delete this;
  }
  return left;
}

// Ignores the requested format and offers the bitmap whatever was asked. The receiver owns the
// duplicate and frees it with ReleaseStorageMedium. When nothing could be duplicated, the medium
// stays untouched.
W::HRESULT CImageDataObject::GetData(W::FORMATETC*, W::STGMEDIUM* medium) {
  if (!medium) return W::E_POINTER;
  const uintptr_t copy = W::DuplicateData(medium_.hBitmap.Value(), W::CF_BITMAP, 0);
  if (copy == 0) return W::E_HANDLE;
  *medium = W::STGMEDIUM{};
  medium->tymed = W::TYMED_GDI;
  medium->hBitmap = W::HBITMAP{static_cast<uint32_t>(copy)};
  medium->pUnkForRelease = nullptr;
  return W::S_OK;
}

W::HRESULT CImageDataObject::GetDataHere(W::FORMATETC*, W::STGMEDIUM*) { return W::E_NOTIMPL; }
W::HRESULT CImageDataObject::QueryGetData(W::FORMATETC*) { return W::E_NOTIMPL; }
W::HRESULT CImageDataObject::GetCanonicalFormatEtc(W::FORMATETC*, W::FORMATETC*) { return W::E_NOTIMPL; }

W::HRESULT CImageDataObject::SetData(W::FORMATETC* format, W::STGMEDIUM* medium, bool) {
  // The release argument is not kept: the bitmap stays with the cache.
  if (format) format_ = *format;
  if (medium) medium_ = *medium;
  return W::S_OK;
}

W::HRESULT CImageDataObject::EnumFormatEtc(uint32_t, W::IEnumFORMATETC**) { return W::E_NOTIMPL; }
W::HRESULT CImageDataObject::DAdvise(W::FORMATETC*, uint32_t, W::IAdviseSink*, uint32_t*) { return W::E_NOTIMPL; }
W::HRESULT CImageDataObject::DUnadvise(uint32_t) { return W::E_NOTIMPL; }
W::HRESULT CImageDataObject::EnumDAdvise(W::IEnumSTATDATA**) { return W::E_NOTIMPL; }

void CImageDataObject::SetBitmap(W::HBITMAP bitmap) {
  W::FORMATETC format;
  format.cfFormat = W::CF_BITMAP;
  format.ptd = nullptr;
  format.dwAspect = W::DVASPECT_CONTENT;
  format.lindex = -1;
  format.tymed = W::TYMED_GDI;
  W::STGMEDIUM medium;
  medium.tymed = W::TYMED_GDI;
  medium.hBitmap = bitmap;
  medium.pUnkForRelease = nullptr;
  SetData(&format, &medium, true);
}

W::IOleObject* CImageDataObject::CreateStaticObject(W::IOleClientSite* site, W::IStorage* storage) {
  void* object = nullptr;
  const W::HRESULT result =
      W::CreateStaticObjectFromData(this, W::IID_IOleObject, W::OLERENDER_FORMAT, &format_, site, storage, &object);
  if (W::Failed(result)) return nullptr;
  return static_cast<W::IOleObject*>(object);
}

namespace {

// Releases what it holds when the insertion ends, however it ends.
template <class T>
struct Held {
  T* p = nullptr;
  ~Held() {
    if (p) p->Release();
  }
};

// The object model's use for the calling thread, for the insertion's time.
struct ObjectsInUse {
  bool ok = W::Succeeded(W::InitializeObjects());
  ~ObjectsInUse() {
    if (ok) W::UninitializeObjects();
  }
};

}  // namespace

bool InsertRichEditBitmap(W::IRichEditOle* richEdit, W::HBITMAP bitmap) {
  if (!richEdit || !bitmap) return false;
  // Declared first and so destroyed last: the interfaces held below are released while the object
  // model is still in use.
  ObjectsInUse objects;

  Held<CImageDataObject> data;
  {
    CImageDataObject* made = CImageDataObject::Create();
    void* asked = nullptr;
    // A new object counts zero references; this query takes the first, which data gives back at
    // the end. Without it, the final Release would miss zero and the object would not be deleted.
    made->QueryInterface(W::IID_IDataObject, &asked);
    data.p = made;
  }
  data.p->SetBitmap(bitmap);

  Held<W::IOleClientSite> site;
  if (W::Failed(richEdit->GetClientSite(&site.p)) || !site.p) return false;

  Held<W::ILockBytes> bytes;
  if (W::Failed(W::CreateMemoryLockBytes(&bytes.p)) || !bytes.p) return false;
  Held<W::IStorage> storage;
  if (W::Failed(W::CreateStorageOnLockBytes(bytes.p, W::STGM_SHARE_EXCLUSIVE | W::STGM_CREATE | W::STGM_READWRITE,
                                            &storage.p)) ||
      !storage.p) {
    return false;
  }
  Held<W::IOleObject> object;
  object.p = data.p->CreateStaticObject(site.p, storage.p);
  if (!object.p) return false;

  W::SetContainedObject(object.p, true);
  W::REOBJECT record;
  record.cbStruct = 56;
  // Inserts at the selection, so text sent to the selection afterwards follows the picture.
  record.cp = W::REO_CP_SELECTION;
  if (W::Failed(object.p->GetUserClassID(&record.clsid))) return false;
  record.poleobj = object.p;
  record.pstg = storage.p;
  record.polesite = site.p;
  record.dvaspect = W::DVASPECT_CONTENT;
  // The Held objects drop their references on success too, so the inserted object lives on through
  // the control's own.
  return W::Succeeded(richEdit->InsertObject(&record));
}
