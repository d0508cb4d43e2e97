#pragma once
// The object model the user interface builds on in place of COM: interface
// ids, reference-counted interfaces with QueryInterface, AddRef and Release
// and their result codes; data objects, OLE embedding interfaces, memory
// lock-bytes and storage, static picture objects, the rich text control's
// object interface, and a class table for objects made by id.
//
// Interfaces keep the platform's method order (their slots), so an object
// written against a Part's slot table lines up. Objects are used on the
// thread that made them unless they say otherwise; reference counts are
// atomic.

#include <cstdint>
#include <functional>

#include "Platform/Window/Controls.h"
#include "Platform/Window/Types.h"

namespace Platform::Window {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT OLE_E_NOTRUNNING = static_cast<HRESULT>(0x80040005u);
inline constexpr HRESULT OLE_E_STATIC = static_cast<HRESULT>(0x8004000Bu);
inline constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064u);
inline constexpr HRESULT DV_E_TYMED = static_cast<HRESULT>(0x80040069u);
inline constexpr HRESULT DV_E_DVASPECT = static_cast<HRESULT>(0x8004006Bu);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
inline constexpr HRESULT STG_E_FILENOTFOUND = static_cast<HRESULT>(0x80030002u);
inline constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005u);
inline constexpr HRESULT STG_E_INSUFFICIENTMEMORY = static_cast<HRESULT>(0x80030008u);
inline constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009u);
inline constexpr HRESULT STG_E_FILEALREADYEXISTS = static_cast<HRESULT>(0x80030050u);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = static_cast<HRESULT>(0x80030057u);
inline constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070u);
inline constexpr HRESULT STG_E_INVALIDFLAG = static_cast<HRESULT>(0x800300FFu);

constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  friend constexpr bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;

// The platform's interface ids (values of the published interfaces).
inline constexpr IID IID_IUnknown{0x00000000, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ILockBytes{0x0000000A, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IStorage{0x0000000B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IStream{0x0000000C, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ISequentialStream{
    0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IMoniker{0x0000000F, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IViewObject{0x0000010D, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDataObject{0x0000010E, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleObject{0x00000112, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleInPlaceObject{0x00000113, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleWindow{0x00000114, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleInPlaceUIWindow{0x00000115, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleInPlaceFrame{0x00000116, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleInPlaceActiveObject{0x00000117, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleClientSite{0x00000118, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleInPlaceSite{0x00000119, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleContainer{0x0000011B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IRunnableObject{0x00000126, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IRichEditOle{0x00020D00, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IRichEditOleCallback{0x00020D03, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The layer's own: a picture object's bitmap, for painting (IPictureSource).
inline constexpr IID IID_IPictureSource{0x6F3A2C10, 0x4B5D, 0x4E21, {0x9A, 0x37, 0x52, 0x10, 0xC4, 0x7E, 0x11, 0x08}};
// The class of the static picture objects CreateStaticObjectFromData makes.
inline constexpr CLSID CLSID_StaticPicture{
    0x6F3A2C11, 0x4B5D, 0x4E21, {0x9A, 0x37, 0x52, 0x10, 0xC4, 0x7E, 0x11, 0x08}};

// ---- Records ------------------------------------------------------------------

inline constexpr uint16_t CF_TEXT = 1;
inline constexpr uint16_t CF_BITMAP = 2;
inline constexpr uint16_t CF_DIB = 8;
inline constexpr uint16_t CF_UNICODETEXT = 13;

inline constexpr uint32_t TYMED_NULL = 0;
inline constexpr uint32_t TYMED_HGLOBAL = 1;
inline constexpr uint32_t TYMED_FILE = 2;
inline constexpr uint32_t TYMED_ISTREAM = 4;
inline constexpr uint32_t TYMED_ISTORAGE = 8;
inline constexpr uint32_t TYMED_GDI = 16;

inline constexpr uint32_t DVASPECT_CONTENT = 1;
inline constexpr uint32_t DVASPECT_THUMBNAIL = 2;
inline constexpr uint32_t DVASPECT_ICON = 4;

inline constexpr uint32_t OLERENDER_NONE = 0;
inline constexpr uint32_t OLERENDER_DRAW = 1;
inline constexpr uint32_t OLERENDER_FORMAT = 2;

inline constexpr uint32_t OLECLOSE_SAVEIFDIRTY = 0;
inline constexpr uint32_t OLECLOSE_NOSAVE = 1;
inline constexpr uint32_t OLECLOSE_PROMPTSAVE = 2;

inline constexpr int32_t OLEIVERB_PRIMARY = 0;
inline constexpr int32_t OLEIVERB_SHOW = -1;
inline constexpr int32_t OLEIVERB_OPEN = -2;
inline constexpr int32_t OLEIVERB_HIDE = -3;
inline constexpr int32_t OLEIVERB_UIACTIVATE = -4;
inline constexpr int32_t OLEIVERB_INPLACEACTIVATE = -5;

inline constexpr uint32_t STGM_READ = 0x00000000;
inline constexpr uint32_t STGM_WRITE = 0x00000001;
inline constexpr uint32_t STGM_READWRITE = 0x00000002;
inline constexpr uint32_t STGM_SHARE_EXCLUSIVE = 0x00000010;
inline constexpr uint32_t STGM_CREATE = 0x00001000;
inline constexpr uint32_t STGM_TRANSACTED = 0x00010000;
inline constexpr uint32_t STGM_DELETEONRELEASE = 0x04000000;

inline constexpr uint32_t STGTY_STORAGE = 1;
inline constexpr uint32_t STGTY_STREAM = 2;
inline constexpr uint32_t STGTY_LOCKBYTES = 3;
inline constexpr uint32_t STATFLAG_DEFAULT = 0;
inline constexpr uint32_t STATFLAG_NONAME = 1;

inline constexpr uint32_t STREAM_SEEK_SET = 0;
inline constexpr uint32_t STREAM_SEEK_CUR = 1;
inline constexpr uint32_t STREAM_SEEK_END = 2;

struct DVTARGETDEVICE;

struct FORMATETC {
  uint16_t cfFormat = 0;
  DVTARGETDEVICE* ptd = nullptr;
  uint32_t dwAspect = DVASPECT_CONTENT;
  int32_t lindex = -1;
  uint32_t tymed = TYMED_NULL;
};

struct IUnknown;
struct IStream;
struct IStorage;

// The data a data object hands over; tymed says which member holds it.
struct STGMEDIUM {
  uint32_t tymed = TYMED_NULL;
  HBITMAP hBitmap;        // TYMED_GDI
  uintptr_t hGlobal = 0;  // TYMED_HGLOBAL
  IStream* pstm = nullptr;
  IStorage* pstg = nullptr;
  IUnknown* pUnkForRelease = nullptr;
};

struct STATSTG {
  char16_t* pwcsName = nullptr;  // freed by the caller with FreeObjectText
  uint32_t type = 0;
  uint64_t cbSize = 0;
  uint64_t mtime = 0;
  uint64_t ctime = 0;
  uint64_t atime = 0;
  uint32_t grfMode = 0;
  uint32_t grfLocksSupported = 0;
  CLSID clsid;
  uint32_t grfStateBits = 0;
};

struct OLEINPLACEFRAMEINFO {
  uint32_t cb = sizeof(OLEINPLACEFRAMEINFO);
  bool fMDIApp = false;
  HWND hwndFrame;
  uintptr_t haccel = 0;
  uint32_t cAccelEntries = 0;
};

struct OLEMENUGROUPWIDTHS {
  int32_t width[6] = {};
};

// ---- Interfaces ------------------------------------------------------------------

struct IUnknown {
  virtual HRESULT QueryInterface(const IID& id, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IMoniker : IUnknown {};
struct IEnumFORMATETC : IUnknown {};
struct IEnumSTATDATA : IUnknown {};
struct IEnumSTATSTG : IUnknown {};
struct IEnumOLEVERB : IUnknown {};
struct IAdviseSink : IUnknown {};
struct IOleInPlaceActiveObject : IUnknown {};

struct IOleContainer : IUnknown {
  virtual HRESULT ParseDisplayName(void* context, const char16_t* name, uint32_t* eaten, IMoniker** out) = 0;
  virtual HRESULT EnumObjects(uint32_t flags, IUnknown** out) = 0;
  virtual HRESULT LockContainer(bool lock) = 0;
};

struct IDataObject : IUnknown {
  virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT QueryGetData(FORMATETC* format) = 0;
  virtual HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) = 0;
  virtual HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, bool release) = 0;
  virtual HRESULT EnumFormatEtc(uint32_t direction, IEnumFORMATETC** out) = 0;
  virtual HRESULT DAdvise(FORMATETC* format, uint32_t flags, IAdviseSink* sink, uint32_t* connection) = 0;
  virtual HRESULT DUnadvise(uint32_t connection) = 0;
  virtual HRESULT EnumDAdvise(IEnumSTATDATA** out) = 0;
};

struct IOleClientSite : IUnknown {
  virtual HRESULT SaveObject() = 0;
  virtual HRESULT GetMoniker(uint32_t assign, uint32_t which, IMoniker** out) = 0;
  virtual HRESULT GetContainer(IOleContainer** out) = 0;
  virtual HRESULT ShowObject() = 0;
  virtual HRESULT OnShowWindow(bool show) = 0;
  virtual HRESULT RequestNewObjectLayout() = 0;
};

struct IOleObject : IUnknown {
  virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
  virtual HRESULT GetClientSite(IOleClientSite** out) = 0;
  virtual HRESULT SetHostNames(const char16_t* application, const char16_t* object) = 0;
  virtual HRESULT Close(uint32_t saveOption) = 0;
  virtual HRESULT SetMoniker(uint32_t which, IMoniker* moniker) = 0;
  virtual HRESULT GetMoniker(uint32_t assign, uint32_t which, IMoniker** out) = 0;
  virtual HRESULT InitFromData(IDataObject* data, bool creation, uint32_t reserved) = 0;
  virtual HRESULT GetClipboardData(uint32_t reserved, IDataObject** out) = 0;
  virtual HRESULT DoVerb(int32_t verb, MSG* message, IOleClientSite* site, int32_t index, HWND parent,
                         const RECT* position) = 0;
  virtual HRESULT EnumVerbs(IEnumOLEVERB** out) = 0;
  virtual HRESULT Update() = 0;
  virtual HRESULT IsUpToDate() = 0;
  virtual HRESULT GetUserClassID(CLSID* out) = 0;
  virtual HRESULT GetUserType(uint32_t form, char16_t** out) = 0;
  virtual HRESULT SetExtent(uint32_t aspect, SIZE* size) = 0;  // HIMETRIC (0.01 mm)
  virtual HRESULT GetExtent(uint32_t aspect, SIZE* size) = 0;
  virtual HRESULT Advise(IAdviseSink* sink, uint32_t* connection) = 0;
  virtual HRESULT Unadvise(uint32_t connection) = 0;
  virtual HRESULT EnumAdvise(IEnumSTATDATA** out) = 0;
  virtual HRESULT GetMiscStatus(uint32_t aspect, uint32_t* status) = 0;
  virtual HRESULT SetColorScheme(const void* palette) = 0;
};

struct IOleWindow : IUnknown {
  virtual HRESULT GetWindow(HWND* out) = 0;
  virtual HRESULT ContextSensitiveHelp(bool enter) = 0;
};

struct IOleInPlaceUIWindow : IOleWindow {
  virtual HRESULT GetBorder(RECT* out) = 0;
  virtual HRESULT RequestBorderSpace(const RECT* widths) = 0;
  virtual HRESULT SetBorderSpace(const RECT* widths) = 0;
  virtual HRESULT SetActiveObject(IOleInPlaceActiveObject* object, const char16_t* name) = 0;
};

struct IOleInPlaceFrame : IOleInPlaceUIWindow {
  virtual HRESULT InsertMenus(uintptr_t menu, OLEMENUGROUPWIDTHS* widths) = 0;
  virtual HRESULT SetMenu(uintptr_t menu, uintptr_t shared, HWND object) = 0;
  virtual HRESULT RemoveMenus(uintptr_t menu) = 0;
  virtual HRESULT SetStatusText(const char16_t* text) = 0;
  virtual HRESULT EnableModeless(bool enable) = 0;
  virtual HRESULT TranslateAccelerator(MSG* message, uint16_t id) = 0;
};

struct IOleInPlaceSite : IOleWindow {
  virtual HRESULT CanInPlaceActivate() = 0;
  virtual HRESULT OnInPlaceActivate() = 0;
  virtual HRESULT OnUIActivate() = 0;
  virtual HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, RECT* position, RECT* clip,
                                   OLEINPLACEFRAMEINFO* info) = 0;
  virtual HRESULT Scroll(SIZE extent) = 0;
  virtual HRESULT OnUIDeactivate(bool undoable) = 0;
  virtual HRESULT OnInPlaceDeactivate() = 0;
  virtual HRESULT DiscardUndoState() = 0;
  virtual HRESULT DeactivateAndUndo() = 0;
  virtual HRESULT OnPosRectChange(const RECT* position) = 0;
};

struct IOleInPlaceObject : IOleWindow {
  virtual HRESULT InPlaceDeactivate() = 0;
  virtual HRESULT UIDeactivate() = 0;
  virtual HRESULT SetObjectRects(const RECT* position, const RECT* clip) = 0;
  virtual HRESULT ReactivateAndUndo() = 0;
};

struct IRunnableObject : IUnknown {
  virtual HRESULT GetRunningClass(CLSID* out) = 0;
  virtual HRESULT Run(void* context) = 0;
  virtual bool IsRunning() = 0;
  virtual HRESULT LockRunning(bool lock, bool lastUnlockCloses) = 0;
  virtual HRESULT SetContainedObject(bool contained) = 0;
};

struct ISequentialStream : IUnknown {
  virtual HRESULT Read(void* buffer, uint32_t size, uint32_t* read) = 0;
  virtual HRESULT Write(const void* buffer, uint32_t size, uint32_t* written) = 0;
};

struct IStream : ISequentialStream {
  virtual HRESULT Seek(int64_t move, uint32_t origin, uint64_t* newPosition) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
  virtual HRESULT CopyTo(IStream* to, uint64_t size, uint64_t* read, uint64_t* written) = 0;
  virtual HRESULT Commit(uint32_t flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(uint64_t offset, uint64_t size, uint32_t type) = 0;
  virtual HRESULT UnlockRegion(uint64_t offset, uint64_t size, uint32_t type) = 0;
  virtual HRESULT Stat(STATSTG* out, uint32_t flags) = 0;
  virtual HRESULT Clone(IStream** out) = 0;
};

struct ILockBytes : IUnknown {
  virtual HRESULT ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t* read) = 0;
  virtual HRESULT WriteAt(uint64_t offset, const void* buffer, uint32_t size, uint32_t* written) = 0;
  virtual HRESULT Flush() = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
  virtual HRESULT LockRegion(uint64_t offset, uint64_t size, uint32_t type) = 0;
  virtual HRESULT UnlockRegion(uint64_t offset, uint64_t size, uint32_t type) = 0;
  virtual HRESULT Stat(STATSTG* out, uint32_t flags) = 0;
};

struct IStorage : IUnknown {
  virtual HRESULT CreateStream(const char16_t* name, uint32_t mode, uint32_t reserved1, uint32_t reserved2,
                               IStream** out) = 0;
  virtual HRESULT OpenStream(const char16_t* name, void* reserved1, uint32_t mode, uint32_t reserved2,
                             IStream** out) = 0;
  virtual HRESULT CreateStorage(const char16_t* name, uint32_t mode, uint32_t reserved1, uint32_t reserved2,
                                IStorage** out) = 0;
  virtual HRESULT OpenStorage(const char16_t* name, IStorage* priority, uint32_t mode, void* exclude, uint32_t reserved,
                              IStorage** out) = 0;
  virtual HRESULT CopyTo(uint32_t excludeCount, const IID* exclude, void* names, IStorage* to) = 0;
  virtual HRESULT MoveElementTo(const char16_t* name, IStorage* to, const char16_t* newName, uint32_t flags) = 0;
  virtual HRESULT Commit(uint32_t flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT EnumElements(uint32_t reserved1, void* reserved2, uint32_t reserved3, IEnumSTATSTG** out) = 0;
  virtual HRESULT DestroyElement(const char16_t* name) = 0;
  virtual HRESULT RenameElement(const char16_t* oldName, const char16_t* newName) = 0;
  virtual HRESULT SetElementTimes(const char16_t* name, const uint64_t* created, const uint64_t* accessed,
                                  const uint64_t* modified) = 0;
  virtual HRESULT SetClass(const CLSID& id) = 0;
  virtual HRESULT SetStateBits(uint32_t bits, uint32_t mask) = 0;
  virtual HRESULT Stat(STATSTG* out, uint32_t flags) = 0;
};

// An inline object of a rich text control.
inline constexpr int32_t REO_CP_SELECTION = -1;
inline constexpr uint32_t REO_GETOBJ_NO_INTERFACES = 0;
inline constexpr uint32_t REO_GETOBJ_POLEOBJ = 1;
inline constexpr uint32_t REO_GETOBJ_PSTG = 2;
inline constexpr uint32_t REO_GETOBJ_POLESITE = 4;
inline constexpr uint32_t REO_GETOBJ_ALL_INTERFACES = 7;

// cbStruct is sizeof(REOBJECT); programs of the original platform passed
// its 32-bit size, 56, which is taken too.
struct REOBJECT {
  uint32_t cbStruct = sizeof(REOBJECT);
  int32_t cp = 0;
  CLSID clsid;
  IOleObject* poleobj = nullptr;
  IStorage* pstg = nullptr;
  IOleClientSite* polesite = nullptr;
  SIZE sizel;  // HIMETRIC; (0, 0) asks the object
  uint32_t dvaspect = DVASPECT_CONTENT;
  uint32_t dwFlags = 0;
  uint32_t dwUser = 0;
};

struct IRichEditOle : IUnknown {
  virtual HRESULT GetClientSite(IOleClientSite** out) = 0;
  virtual int32_t GetObjectCount() = 0;
  virtual int32_t GetLinkCount() = 0;
  virtual HRESULT GetObject(int32_t index, REOBJECT* out, uint32_t flags) = 0;
  virtual HRESULT InsertObject(REOBJECT* object) = 0;
  virtual HRESULT ConvertObject(int32_t index, const CLSID& to, const char* userType) = 0;
  virtual HRESULT ActivateAs(const CLSID& from, const CLSID& to) = 0;
  virtual HRESULT SetHostNames(const char* application, const char* document) = 0;
  virtual HRESULT SetLinkAvailable(int32_t index, bool available) = 0;
  virtual HRESULT SetDvaspect(int32_t index, uint32_t aspect) = 0;
  virtual HRESULT HandsOffStorage(int32_t index) = 0;
  virtual HRESULT SaveCompleted(int32_t index, IStorage* storage) = 0;
  virtual HRESULT InPlaceDeactivate() = 0;
  virtual HRESULT ContextSensitiveHelp(bool enter) = 0;
  virtual HRESULT GetClipboardData(CHARRANGE* range, uint32_t operation, IDataObject** out) = 0;
  virtual HRESULT ImportDataObject(IDataObject* data, uint16_t format, uintptr_t picture) = 0;
};

// A picture object's bitmap (the layer's own interface).
struct IPictureSource : IUnknown {
  virtual HBITMAP GetPicture() = 0;  // owned by the object
};

// ---- Calls ----------------------------------------------------------------------------

// The thread's use of the object model: S_OK for the first, S_FALSE for
// further calls; each is paired with UninitializeObjects.
HRESULT InitializeObjects();
void UninitializeObjects();
bool ObjectsInitialized();  // on the calling thread

// Lock-bytes held in memory (at most 256 MiB; more gives STG_E_MEDIUMFULL).
HRESULT CreateMemoryLockBytes(ILockBytes** out);
// A storage whose elements live in memory and whose Commit writes them to
// the lock-bytes. The storage holds a reference to the lock-bytes.
HRESULT CreateStorageOnLockBytes(ILockBytes* bytes, uint32_t mode, IStorage** out);
// A memory stream.
HRESULT CreateMemoryStream(IStream** out);

// A static picture object from a data object: GetData is called once with
// the format (CF_BITMAP on TYMED_GDI) and the object keeps what it gave (a
// duplicate of the data object's bitmap) until its last release. renderOption
// must be OLERENDER_FORMAT or OLERENDER_DRAW. The storage gets the object's
// class. The object answers IOleObject, IPictureSource and IUnknown.
HRESULT CreateStaticObjectFromData(IDataObject* data, const IID& id, uint32_t renderOption, FORMATETC* format,
                                   IOleClientSite* site, IStorage* storage, void** out);
// A copy of data of a clipboard format: CF_BITMAP handles (a new bitmap);
// 0 when it cannot be copied.
uintptr_t DuplicateData(uintptr_t handle, uint16_t format, uint32_t flags);
// Gives back what a medium holds: through pUnkForRelease when set, else by
// its type (a TYMED_GDI bitmap is deleted).
void ReleaseStorageMedium(STGMEDIUM* medium);
// Marks an object as contained (through its IRunnableObject when it has one).
HRESULT SetContainedObject(IUnknown* object, bool contained);

// Objects made by class id: the product registers none; tests and optional
// engines register theirs.
using ObjectFactory = std::function<HRESULT(const IID& id, uint32_t renderOption, FORMATETC* format,
                                            IOleClientSite* site, IStorage* storage, void** out)>;
void RegisterObjectClass(const CLSID& id, ObjectFactory factory);
void UnregisterObjectClass(const CLSID& id);
// REGDB_E_CLASSNOTREG for a class nobody registered.
HRESULT CreateObject(const CLSID& id, const IID& iid, uint32_t renderOption, FORMATETC* format, IOleClientSite* site,
                     IStorage* storage, void** out);

// Texts an object hands out (STATSTG names, user types).
char16_t* DuplicateObjectText(const char16_t* text);
void FreeObjectText(char16_t* text);

// Failures tests inject: the next call of the kind (after `skip` calls)
// answers `result` once.
enum class ObjectFault : uint8_t {
  CreateLockBytes,
  CreateStorage,
  CreateStaticObject,
  StaticObjectClassId,   // GetUserClassID of a static picture object
  RichEditClientSite,    // IRichEditOle::GetClientSite
  RichEditInsertObject,  // IRichEditOle::InsertObject
  DuplicateData,
};
void InjectObjectFault(ObjectFault fault, HRESULT result, int32_t skip = 0);
void ClearObjectFaults();
// Objects of the layer alive now (lock-bytes, storages, streams, static
// objects, client sites, rich text object interfaces): tests see leaks.
int64_t LiveObjectCount();

}  // namespace Platform::Window
