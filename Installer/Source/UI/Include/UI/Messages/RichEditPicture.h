#pragma once
// Pictures inline in a rich text control: a data object that carries one
// bitmap, and the insertion of a static picture object made from it at the
// insertion point.
//
//   InsertRichEditBitmap(ole, GetSeverityBitmap(InstallerStatus::kError));
//
// The picture object keeps a duplicate of the bitmap (GetData duplicates
// it), so the caller keeps ownership of the one it passed.

#include <atomic>
#include <cstdint>

#include "Platform/Window/Objects.h"

class CImageDataObject final : public Platform::Window::IDataObject {
 public:
  // A new object with no references; QueryInterface gives the first.
  static CImageDataObject* Create();

  Platform::Window::HRESULT QueryInterface(const Platform::Window::IID& id, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  Platform::Window::HRESULT GetData(Platform::Window::FORMATETC* format, Platform::Window::STGMEDIUM* medium) override;
  Platform::Window::HRESULT GetDataHere(Platform::Window::FORMATETC* format,
                                        Platform::Window::STGMEDIUM* medium) override;
  Platform::Window::HRESULT QueryGetData(Platform::Window::FORMATETC* format) override;
  Platform::Window::HRESULT GetCanonicalFormatEtc(Platform::Window::FORMATETC* in,
                                                  Platform::Window::FORMATETC* out) override;
  Platform::Window::HRESULT SetData(Platform::Window::FORMATETC* format, Platform::Window::STGMEDIUM* medium,
                                    bool release) override;
  Platform::Window::HRESULT EnumFormatEtc(uint32_t direction, Platform::Window::IEnumFORMATETC** out) override;
  Platform::Window::HRESULT DAdvise(Platform::Window::FORMATETC* format, uint32_t flags,
                                    Platform::Window::IAdviseSink* sink, uint32_t* connection) override;
  Platform::Window::HRESULT DUnadvise(uint32_t connection) override;
  Platform::Window::HRESULT EnumDAdvise(Platform::Window::IEnumSTATDATA** out) override;

  // CF_BITMAP on TYMED_GDI with the bitmap, which stays the caller's.
  void SetBitmap(Platform::Window::HBITMAP bitmap);
  // A static picture object of the bitmap for the site and storage; null
  // when it cannot be made.
  Platform::Window::IOleObject* CreateStaticObject(Platform::Window::IOleClientSite* site,
                                                   Platform::Window::IStorage* storage);

 private:
  CImageDataObject() = default;
  ~CImageDataObject() = default;

  std::atomic<uint32_t> references_{0};
  bool releaseMedium_ = false;  // never set: the bitmap is the caller's
  Platform::Window::STGMEDIUM medium_;
  Platform::Window::FORMATETC format_;
};

// Inserts the bitmap at the control's insertion point as a static picture
// object. Any failure skips the picture and leaves the control as it was.
// True when the picture went in.
bool InsertRichEditBitmap(Platform::Window::IRichEditOle* richEdit, Platform::Window::HBITMAP bitmap);
