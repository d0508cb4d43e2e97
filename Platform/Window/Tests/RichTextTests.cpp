// Rich text and the object model: formats, plain text, inline pictures with
// failures injected at each step, scrolling and its notices; interfaces,
// storage, lock-bytes and the class table.

#include <gtest/gtest.h>

#include <atomic>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Objects.h"
#include "WindowTestSupport.h"

namespace Platform::Window {
namespace {

using namespace Testing;

// Drives a rich edit control through its messages, then tests the object interfaces that its
// inline pictures rest on. A picture goes from a data object into a static object, made with a
// client site and a storage over lock-bytes, and from there into the control; InsertPicture walks
// that path and gives back each reference it was handed. Injected failures stop the path at a
// chosen step, and live-object counts taken before and after show whether anything stayed behind.
// Injections and registered classes outlast the call that made them, so tests clear them again.
class RichText : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // The window class of the control comes with this library, so it has to be loaded before
    // CreateWindow below.
    LoadRichEditLibrary();
    InitializeObjects();
    ClearObjectFaults();
    parent_ = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{0, 0, 400, 300});
    // ES_READONLY keeps out typing only; text and formats set by message still get in, which the
    // tests depend on.
    edit_ = CreateWindow(0, kRichEditClass, u"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY | WS_VSCROLL, 10,
                         10, 300, 130, parent_, 1032, HINSTANCE{}, nullptr);
    Pump();
  }
  void TearDown() override {
    // Drops an injection that a test left unused, so it can't hit the next one.
    // UninitializeObjects then balances the call in SetUp.
    ClearObjectFaults();
    UninitializeObjects();
    WindowTest::TearDown();
  }
  // Puts the text in place of the selection, or at the insertion point when nothing is selected.
  // Code page 1200 marks the text as UTF-16.
  void Insert(const std::u16string& text) {
    SETTEXTEX st{ST_SELECTION, 1200};
    SendMessage(edit_, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&st), PtrToLParam(text.c_str()));
  }
  // Takes a fresh view each time, so a view fetched before a change has to be fetched again to
  // show it.
  RichTextView View() {
    RichTextView v;
    EXPECT_TRUE(GetRichTextView(edit_, &v));
    return v;
  }
  // Joins the runs, because a change of format splits the text into several.
  std::u16string AllText() {
    std::u16string out;
    for (auto& r : View().runs) out += r.text;
    return out;
  }
  HWND parent_;
  HWND edit_;
};

TEST_F(RichText, ClassesComeWithTheLibraryAndTextIsTakenAsWritten) {
  EXPECT_TRUE(edit_);
  // Text that looks like RTF is not parsed: braces and backslashes come back as ordinary
  // characters.
  Insert(u"{\\rtf1\\ansi x}");
  EXPECT_EQ(AllText(), u"{\\rtf1\\ansi x}");
  // ST_DEFAULT replaces the whole text, and 65001 is UTF-8, so the bytes C3 A9 become the one
  // character U+00E9. The line feed is kept as a carriage return.
  SETTEXTEX utf8{ST_DEFAULT, 65001};
  SendMessage(edit_, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&utf8),
              reinterpret_cast<LPARAM>("{\\rtf1 \xC3\xA9}\nzwei"));
  EXPECT_EQ(AllText(), u"{\\rtf1 \u00E9}\rzwei");
  // Code page 0 is the system's ANSI one, in which the single byte E9 is the same accented letter.
  SETTEXTEX ansi{ST_DEFAULT, 0};
  SendMessage(edit_, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&ansi), reinterpret_cast<LPARAM>("caf\xE9"));
  EXPECT_EQ(AllText(), u"caf\u00E9");
  EXPECT_EQ(GetWindowText(edit_), u"caf\u00E9");
  // Both kinds of line end become one carriage return, so the control holds five characters: a,
  // break, b, break, c.
  SendMessage(edit_, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&ansi), reinterpret_cast<LPARAM>("a\r\nb\nc"));
  char16_t buffer[32];
  GETTEXTEX get;
  // The size is in bytes, not characters: 64 for these 32 elements.
  get.cb = sizeof buffer;
  get.flags = GT_USECRLF;
  get.codepage = 1200;
  // Each of the two breaks is written as two characters, so 5 grows to 7; the terminating zero is
  // not counted.
  EXPECT_EQ(SendMessage(edit_, EM_GETTEXTEX, reinterpret_cast<WPARAM>(&get), PtrToLParam(buffer)), 7);
  EXPECT_EQ(std::u16string(buffer), u"a\r\nb\r\nc");
  get.flags = GT_DEFAULT;
  SendMessage(edit_, EM_GETTEXTEX, reinterpret_cast<WPARAM>(&get), PtrToLParam(buffer));
  EXPECT_EQ(std::u16string(buffer), u"a\rb\rc");
  GETTEXTLENGTHEX len;
  // Counts the breaks as they are held, one character each, which gives 5 and not 7.
  EXPECT_EQ(SendMessage(edit_, EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&len), 0), 5);
  // A read-only control takes no typing.
  SetFocus(edit_);
  InjectCharacter(u'q');
  Pump();
  EXPECT_EQ(AllText(), u"a\rb\rc");
}

TEST_F(RichText, DefaultSelectionAndInsertionFormatsColourTheRuns) {
  // As the skinned message dialog does it: black background, grey default
  // text, an orange heading at the insertion point.
  EXPECT_EQ(SendMessage(edit_, EM_SETBKGNDCOLOR, 0, 0), static_cast<LRESULT>(GetSystemColor(COLOR_WINDOW)));
  CHARFORMAT2W f;
  f.dwMask = CFM_COLOR | CFM_SIZE | CFM_BOLD;
  SendMessage(edit_, EM_GETCHARFORMAT, SCF_DEFAULT, PtrToLParam(&f));
  EXPECT_TRUE(f.dwEffects & CFE_AUTOCOLOR);
  // Heights are in twentieths of a point, so 160 is 8 points.
  EXPECT_EQ(f.yHeight, 160);
  // While the automatic colour is on, crTextColor has no effect, so the bit must go before the
  // grey can show.
  f.dwEffects &= ~CFE_AUTOCOLOR;
  f.crTextColor = 0x00CCCCCC;
  EXPECT_EQ(SendMessage(edit_, EM_SETCHARFORMAT, SCF_DEFAULT, PtrToLParam(&f)), 1);
  CHARFORMAT2W heading;
  heading.dwMask = CFM_COLOR;
  heading.crTextColor = 0x0000C0FF;
  // Nothing is selected, so this sets the format for text inserted next. The mask names only the
  // colour, so the size and weight stay as they were.
  SendMessage(edit_, EM_SETCHARFORMAT, SCF_SELECTION, PtrToLParam(&heading));
  Insert(u"Sorry, a problem occurred\n");
  Insert(u" first message\n");
  const RichTextView v = View();
  EXPECT_EQ(v.background, 0u);
  ASSERT_EQ(v.runs.size(), 1u);  // the later text takes the format before the insertion point
  EXPECT_EQ(v.runs[0].format.crTextColor, 0x0000C0FFu);
  EXPECT_FALSE(v.runs[0].format.dwEffects & CFE_AUTOCOLOR);
  // Text put in from scratch takes the default format.
  SendMessage(edit_, WM_SETTEXT, 0, PtrToLParam(u"plain"));
  // WM_SETTEXT drops the old text along with its orange format, so the grey set by SCF_DEFAULT
  // appears.
  EXPECT_EQ(View().runs[0].format.crTextColor, 0x00CCCCCCu);
  // Formats of a selection, and the mask of what is the same over it.
  CHARRANGE r{0, 2};
  SendMessage(edit_, EM_EXSETSEL, 0, PtrToLParam(&r));
  CHARFORMAT2W bold;
  bold.dwMask = CFM_BOLD;
  bold.dwEffects = CFE_BOLD;
  SendMessage(edit_, EM_SETCHARFORMAT, SCF_SELECTION, PtrToLParam(&bold));
  r = CHARRANGE{0, 5};
  SendMessage(edit_, EM_EXSETSEL, 0, PtrToLParam(&r));
  CHARFORMAT2W mixed;
  const uint32_t mask = static_cast<uint32_t>(SendMessage(edit_, EM_GETCHARFORMAT, SCF_SELECTION, PtrToLParam(&mixed)));
  // The answered mask keeps a bit only where the whole selection agrees. "pl" is bold and "ain" is
  // not, so the bold bit is missing, while the colour is the same throughout.
  EXPECT_FALSE(mask & CFM_BOLD);
  EXPECT_TRUE(mask & CFM_COLOR);
  ASSERT_EQ(View().runs.size(), 2u);
  EXPECT_TRUE(View().runs[0].format.dwEffects & CFE_BOLD);
  EXPECT_EQ(View().runs[0].text, u"pl");
  // Records of the wrong size are refused.
  CHARFORMAT2W bad;
  // The size field tells which version of the record was passed; 12 fits none, so the format is
  // refused with 0.
  bad.cbSize = 12;
  EXPECT_EQ(SendMessage(edit_, EM_SETCHARFORMAT, SCF_DEFAULT, PtrToLParam(&bad)), 0);
}

TEST_F(RichText, ScrollingMovesByLinesAndPagesAndTellsTheParentWithoutAMask) {
  // The control reports to its parent by WM_COMMAND, and the log makes those messages visible to
  // the test.
  MessageLog::Instance().Watch({WM_COMMAND});
  std::u16string many;
  for (int i = 0; i < 40; ++i) many += u"line\n";
  Insert(many);
  // Answers the notification codes from this control and takes them out of the log, so each call
  // covers what happened since the one before. The control's handle is in lParam and the code in
  // the high word of wParam.
  auto codes = [&] {
    std::vector<uint32_t> out;
    for (auto& m : MessageLog::Instance().Take())
      if (FromParam<HWND>(m.lParam) == edit_) out.push_back(HiWord(m.wParam));
    return out;
  };
  EXPECT_EQ(codes(), (std::vector<uint32_t>{EN_UPDATE}));  // no EN_CHANGE without ENM_CHANGE
  RECT client;
  GetClientRect(edit_, &client);
  SCROLLINFO si;
  si.fMask = SIF_ALL;
  ASSERT_TRUE(GetScrollInfo(edit_, SB_VERT, &si));
  const RichTextView v = View();
  // Forty line ends make forty lines, plus the empty one after the last break.
  ASSERT_EQ(v.lines.size(), 41u);
  const int32_t line = v.lines[1].top;
  EXPECT_EQ(line, 13);
  EXPECT_EQ(si.nMin, 0);
  // The range is in pixels and includes its last value: 41 lines of 13 make 533, so it runs from 0
  // to 532.
  EXPECT_EQ(si.nMax, 41 * line - 1);
  EXPECT_EQ(si.nPage, static_cast<uint32_t>(client.Height()));
  EXPECT_EQ(si.nPos, 0);
  // The low word is the number of lines moved and the high word says that the message was handled.
  EXPECT_EQ(SendMessage(edit_, EM_SCROLL, SB_LINEDOWN, 0), MakeLong(1, 1));
  GetScrollInfo(edit_, SB_VERT, &si);
  EXPECT_EQ(si.nPos, line);
  EXPECT_EQ(codes(), (std::vector<uint32_t>{EN_VSCROLL}));
  SendMessage(edit_, EM_SCROLL, SB_PAGEDOWN, 0);
  GetScrollInfo(edit_, SB_VERT, &si);
  // A page is the full client height, added to the 13 pixels already scrolled.
  EXPECT_EQ(si.nPos, line + client.Height());
  SendMessage(edit_, WM_VSCROLL, MakeWParam(SB_THUMBPOSITION, 100), 0);
  GetScrollInfo(edit_, SB_VERT, &si);
  // A thumb position is taken to the pixel and not rounded to a line. The first visible line is
  // then 100 / 13 = 7, although its top is cut off.
  EXPECT_EQ(si.nPos, 100);
  EXPECT_EQ(SendMessage(edit_, EM_GETFIRSTVISIBLELINE, 0, 0), 100 / line);
  SendMessage(edit_, WM_VSCROLL, SB_BOTTOM, 0);
  GetScrollInfo(edit_, SB_VERT, &si);
  // The furthest position shows the last page in full, so it is the height of the text, 533, less
  // the client height.
  EXPECT_EQ(si.nPos, 41 * line - client.Height());
  EXPECT_EQ(SendMessage(edit_, EM_SCROLL, SB_LINEDOWN, 0), MakeLong(0, 1));  // at the end
  // Called only to throw away the notices of the scrolling above, so that the next call sees those
  // of the insertion alone.
  codes();
  SendMessage(edit_, EM_SETEVENTMASK, 0, ENM_CHANGE);
  Insert(u"more");
  auto after = codes();
  EXPECT_EQ(after.front(), EN_UPDATE);
  // Looked for anywhere in the list, because inserting text may also scroll and put further
  // notices in between.
  EXPECT_NE(std::find(after.begin(), after.end(), EN_CHANGE), after.end());
}

// A data object that hands out duplicates of one bitmap, as the message
// dialog's picture object does.
class BitmapData final : public IDataObject {
 public:
  explicit BitmapData(HBITMAP bitmap) : bitmap_(bitmap) {}
  HRESULT QueryInterface(const IID& id, void** out) override {
    // Handing out an interface adds a reference that the caller has to release; a refusal clears
    // the result instead.
    if (id == IID_IUnknown || id == IID_IDataObject) {
      *out = static_cast<IDataObject*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    // The new count is kept in a local because the object, and refs_ with it, may be gone by the
    // time it is returned.
    const uint32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // Hands over a new duplicate on each call. With pUnkForRelease null the receiver owns that
  // duplicate and has to free it, while bitmap_ stays with whoever made this object. The call is
  // counted before the copy is tried, so a failed one counts too.
  HRESULT GetData(FORMATETC*, STGMEDIUM* medium) override {
    ++getDataCalls;
    const uintptr_t copy = DuplicateData(ToParam(bitmap_), CF_BITMAP, 0);
    if (!copy) return E_HANDLE;
    medium->tymed = TYMED_GDI;
    medium->hBitmap = FromParam<HBITMAP>(copy);
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT SetData(FORMATETC*, STGMEDIUM*, bool) override { return S_OK; }
  HRESULT EnumFormatEtc(uint32_t, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT DAdvise(FORMATETC*, uint32_t, IAdviseSink*, uint32_t*) override { return E_NOTIMPL; }
  HRESULT DUnadvise(uint32_t) override { return E_NOTIMPL; }
  HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
  // Lets the tests see how often the picture was really fetched.
  int getDataCalls = 0;

 private:
  // Private, so the object can't live on the stack or be deleted from outside; the last Release
  // does it.
  ~BitmapData() = default;
  HBITMAP bitmap_;
  // Begins at 1, the reference of whoever called new.
  std::atomic<uint32_t> refs_{1};
};

// The picture insertion of the message dialog, step by step; answers the
// step it stopped at (0: inserted).
int InsertPicture(HWND edit, HBITMAP bitmap, int* getDataCalls) {
  IRichEditOle* ole = nullptr;
  SendMessage(edit, EM_GETOLEINTERFACE, 0, PtrToLParam(&ole));
  // A number outside the steps, for a control that gives no interface at all; nothing has been
  // made yet that would need releasing.
  if (!ole) return 9;
  // One reference is held here throughout and given back near the end, whatever step the insertion
  // reaches.
  auto* data = new BitmapData(bitmap);
  int stoppedAt = 0;
  IOleClientSite* site = nullptr;
  ILockBytes* bytes = nullptr;
  IStorage* storage = nullptr;
  IOleObject* object = nullptr;
  FORMATETC format{CF_BITMAP, nullptr, DVASPECT_CONTENT, -1, TYMED_GDI};
  CLSID clsid;
  // Each step needs the results of those before it, so the chain stops at the first failure.
  // Whatever was not reached stays null, and the releases at the bottom go by that.
  if (Failed(ole->GetClientSite(&site)) || !site) {
    stoppedAt = 1;
  } else if (Failed(CreateMemoryLockBytes(&bytes))) {
    stoppedAt = 2;
  } else if (Failed(CreateStorageOnLockBytes(bytes, STGM_SHARE_EXCLUSIVE | STGM_CREATE | STGM_READWRITE, &storage))) {
    stoppedAt = 3;
  } else if (Failed(CreateStaticObjectFromData(data, IID_IOleObject, OLERENDER_FORMAT, &format, site, storage,
                                               reinterpret_cast<void**>(&object)))) {
    stoppedAt = 4;
  } else {
    // Tells the object that it lives inside a container. The answer is not looked at, so it can't
    // stop the insertion.
    SetContainedObject(object, true);
    if (Failed(object->GetUserClassID(&clsid))) {
      stoppedAt = 5;
    } else {
      REOBJECT re;
      re.cbStruct = 56;  // the size the dialog passes
      // Puts the picture in place of the selection, or at the insertion point if there is none.
      re.cp = REO_CP_SELECTION;
      re.clsid = clsid;
      re.poleobj = object;
      re.pstg = storage;
      re.polesite = site;
      re.dvaspect = DVASPECT_CONTENT;
      // Once inserted, the control keeps the references it needs, so the releases below don't take
      // the picture away again.
      if (Failed(ole->InsertObject(&re))) stoppedAt = 6;
    }
  }
  if (object) object->Release();
  if (site) site->Release();
  if (storage) storage->Release();
  if (bytes) bytes->Release();
  *getDataCalls = data->getDataCalls;
  // The call count was copied out first, because this may be the last reference and delete the
  // object.
  data->Release();
  ole->Release();
  return stoppedAt;
}

// One row of the table below: the step made to fail and the number InsertPicture must then answer.
// With stopsAt 0 nothing is injected and fault is ignored.
struct FaultCase {
  const char* name;
  ObjectFault fault;
  int stopsAt;
};

// Found by GoogleTest when it prints a parameter, so messages show the name rather than raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class PictureFaults : public RichText, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PictureFaults, LeaveTheTextInAndNothingBehind) {
  const FaultCase& c = GetParam();
  std::vector<Graphics::Pixel> pixels(12 * 10, 0xFF00FF00u);
  HBITMAP bitmap = Graphics::CreateBitmapFromPixels(12, 10, pixels.data());
  // Taken after the test's own bitmap was made, so that one is part of the baseline and any rise
  // is a leftover copy.
  const size_t bitmapsBefore = Graphics::LiveObjectCount(Graphics::ObjectKind::Bitmap);
  // The control already exists here, so its interface and site are included in this number.
  const int64_t objectsBefore = LiveObjectCount();
  if (c.stopsAt) InjectObjectFault(c.fault, E_FAIL);
  int calls = 0;
  EXPECT_EQ(InsertPicture(edit_, bitmap, &calls), c.stopsAt);
  // The message text is inserted whether or not the picture got in; a failed picture must not cost
  // the user the text.
  Insert(u" message\n");
  RichTextView v = View();
  std::u16string text;
  for (auto& r : v.runs) text += r.text;
  if (c.stopsAt) {
    // The picture left no placeholder. The line end inserted as a line feed reads back as a
    // carriage return.
    EXPECT_EQ(text, u" message\r");
    EXPECT_EQ(Graphics::LiveObjectCount(Graphics::ObjectKind::Bitmap), bitmapsBefore);
  } else {
    // An inline object takes up one character position, held by U+FFFC, the object replacement
    // character.
    EXPECT_EQ(text, u"\uFFFC message\r");
    EXPECT_EQ(calls, 1);  // one GetData
    ASSERT_GE(v.runs.size(), 1u);
    EXPECT_EQ(v.runs[0].objectIndex, 0);
    HBITMAP shown = GetRichTextObjectPicture(edit_, 0);
    EXPECT_TRUE(shown);
    EXPECT_NE(shown, bitmap);  // a duplicate, the original stays the caller's
    EXPECT_EQ(Graphics::GetBitmapDimensions(shown), (SIZE{12, 10}));
    // Exactly one bitmap more, the duplicate made in GetData, which the control holds on to.
    EXPECT_EQ(Graphics::LiveObjectCount(Graphics::ObjectKind::Bitmap), bitmapsBefore + 1);
    // The picture is 10 pixels high and a line of text 13, so the line doesn't grow.
    EXPECT_EQ(v.lines[0].height, 13);  // the picture fits the line
  }
  // Destroying the control must free the duplicate it holds, which brings the bitmap count back to
  // the baseline in every case.
  DestroyWindow(edit_);
  EXPECT_EQ(Graphics::LiveObjectCount(Graphics::ObjectKind::Bitmap), bitmapsBefore);
  EXPECT_EQ(LiveObjectCount(), objectsBefore - 2);  // the control's own object interface and site went too
  Graphics::DeleteObject(bitmap);
}

// The numbers match the steps in InsertPicture. "None" names a fault only to fill the field, since
// its 0 keeps it from being injected.
INSTANTIATE_TEST_SUITE_P(Steps, PictureFaults,
                         ::testing::Values(FaultCase{"None", ObjectFault::CreateLockBytes, 0},
                                           FaultCase{"ClientSite", ObjectFault::RichEditClientSite, 1},
                                           FaultCase{"LockBytes", ObjectFault::CreateLockBytes, 2},
                                           FaultCase{"Storage", ObjectFault::CreateStorage, 3},
                                           FaultCase{"StaticObject", ObjectFault::CreateStaticObject, 4},
                                           FaultCase{"ClassId", ObjectFault::StaticObjectClassId, 5},
                                           FaultCase{"Insert", ObjectFault::RichEditInsertObject, 6}),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return i.param.name; });

// ---- Object model ------------------------------------------------------------------

class ObjectModel : public WindowTest {};

TEST_F(ObjectModel, InitialisationCountsPerThread) {
  EXPECT_EQ(InitializeObjects(), S_OK);
  // S_FALSE still counts as success: objects were already initialised, but this call needs an undo
  // of its own, which is why two follow.
  EXPECT_EQ(InitializeObjects(), S_FALSE);
  EXPECT_TRUE(ObjectsInitialized());
  UninitializeObjects();
  UninitializeObjects();
  EXPECT_FALSE(ObjectsInitialized());
}

TEST_F(ObjectModel, StaticPicturesAnswerTheirInterfacesAndCountReferences) {
  std::vector<Graphics::Pixel> pixels(4 * 4, 0xFFFFFFFFu);
  HBITMAP bitmap = Graphics::CreateBitmapFromPixels(4, 4, pixels.data());
  auto* data = new BitmapData(bitmap);
  FORMATETC format{CF_BITMAP, nullptr, DVASPECT_CONTENT, -1, TYMED_GDI};
  IOleObject* object = nullptr;
  // A static picture can be made without a client site or a storage; both are null here.
  ASSERT_EQ(CreateStaticObjectFromData(data, IID_IOleObject, OLERENDER_FORMAT, &format, nullptr, nullptr,
                                       reinterpret_cast<void**>(&object)),
            S_OK);
  struct Ask {
    IID id;
    HRESULT result;
  };
  // The object offers itself as a picture source but not as a data object or storage, although it
  // was made from a data object.
  for (const Ask& a : {Ask{IID_IUnknown, S_OK}, Ask{IID_IOleObject, S_OK}, Ask{IID_IPictureSource, S_OK},
                       Ask{IID_IDataObject, E_NOINTERFACE}, Ask{IID_IStorage, E_NOINTERFACE}}) {
    // Starts out non-null so that a refusal is seen to clear it and not merely leave it alone.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(a.id, &out), a.result);
    if (a.result == S_OK) {
      EXPECT_NE(out, nullptr);
      // Gives back the reference that came with the interface. Without this the count below would
      // not go from 1 to 2.
      static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  SIZE extent;
  EXPECT_EQ(object->GetExtent(DVASPECT_CONTENT, &extent), S_OK);
  // Extents are in hundredths of a millimetre, 2540 to the inch, at 96 pixels per inch: 4 * 2540 /
  // 96 is 105 in whole numbers.
  EXPECT_EQ(extent, (SIZE{4 * 2540 / 96, 4 * 2540 / 96}));
  CLSID id;
  EXPECT_EQ(object->GetUserClassID(&id), S_OK);
  EXPECT_EQ(id, CLSID_StaticPicture);
  // A static object is only a picture with no program behind it, so it refuses to be activated.
  EXPECT_EQ(object->DoVerb(OLEIVERB_SHOW, nullptr, nullptr, -1, HWND{}, nullptr), OLE_E_STATIC);
  EXPECT_EQ(object->Release(), 0u);
  // Formats other than a bitmap on a GDI medium are refused before GetData.
  FORMATETC text{CF_UNICODETEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  void* none = nullptr;
  EXPECT_EQ(CreateStaticObjectFromData(data, IID_IOleObject, OLERENDER_FORMAT, &text, nullptr, nullptr, &none),
            DV_E_FORMATETC);
  // Still the one call from the first creation, which shows that the refused format never got as
  // far as asking for data.
  EXPECT_EQ(data->getDataCalls, 1);
  data->Release();
  Graphics::DeleteObject(bitmap);
}

TEST_F(ObjectModel, LockBytesAndStorageKeepAndCommitTheirData) {
  ILockBytes* bytes = nullptr;
  ASSERT_EQ(CreateMemoryLockBytes(&bytes), S_OK);
  uint32_t n = 0;
  // Writing past the end is allowed and makes the array grow: four bytes at offset 4 give a size
  // of 8, which the read below confirms.
  EXPECT_EQ(bytes->WriteAt(4, "abcd", 4, &n), S_OK);
  EXPECT_EQ(n, 4u);
  char back[8] = {};
  EXPECT_EQ(bytes->ReadAt(0, back, 8, &n), S_OK);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(std::string(back + 4, 4), "abcd");
  // An offset of 256 MiB is refused as a full medium instead of being allocated. The cast keeps
  // the shift in 64 bits.
  EXPECT_EQ(bytes->WriteAt(uint64_t{256} << 20, "x", 1, &n), STG_E_MEDIUMFULL);
  // Empties the array, so the size checked after the commit comes from the storage alone.
  EXPECT_EQ(bytes->SetSize(0), S_OK);
  IStorage* storage = nullptr;
  EXPECT_EQ(CreateStorageOnLockBytes(bytes, 0x80000000u, &storage), STG_E_INVALIDFLAG);
  ASSERT_EQ(CreateStorageOnLockBytes(bytes, STGM_SHARE_EXCLUSIVE | STGM_CREATE | STGM_READWRITE, &storage), S_OK);
  IStream* stream = nullptr;
  ASSERT_EQ(storage->CreateStream(u"CONTENTS", STGM_READWRITE, 0, 0, &stream), S_OK);
  EXPECT_EQ(stream->Write("picture", 7, &n), S_OK);
  stream->Release();
  // Without STGM_CREATE in the mode, a name already in use is an error and the existing stream is
  // kept.
  EXPECT_EQ(storage->CreateStream(u"CONTENTS", STGM_READWRITE, 0, 0, &stream), STG_E_FILEALREADYEXISTS);
  ASSERT_EQ(storage->OpenStream(u"CONTENTS", nullptr, STGM_READ, 0, &stream), S_OK);
  char read[8] = {};
  // Asks for 8 bytes where 7 were written; n answers the real number, which is why the string is
  // built from n.
  stream->Read(read, 8, &n);
  EXPECT_EQ(std::string(read, n), "picture");
  stream->Release();
  storage->SetClass(CLSID_StaticPicture);
  STATSTG stat;
  storage->Stat(&stat, STATFLAG_NONAME);
  EXPECT_EQ(stat.clsid, CLSID_StaticPicture);
  EXPECT_EQ(storage->Commit(0), S_OK);
  STATSTG bytesStat;
  bytes->Stat(&bytesStat, STATFLAG_NONAME);
  // The commit has put the storage into the lock-bytes, 35 bytes in all. The 2 * 8 is the name
  // CONTENTS in two-byte characters and the 7 is the word "picture".
  EXPECT_EQ(bytesStat.cbSize, 4u + 4u + 2u * 8u + 4u + 7u);
  EXPECT_EQ(storage->RenameElement(u"CONTENTS", u"OTHER"), S_OK);
  // Renaming moves the stream, so the old name no longer finds it.
  EXPECT_EQ(storage->OpenStream(u"CONTENTS", nullptr, STGM_READ, 0, &stream), STG_E_FILENOTFOUND);
  EXPECT_EQ(storage->DestroyElement(u"OTHER"), S_OK);
  storage->Release();
  bytes->Release();
}

TEST_F(ObjectModel, InjectedFailuresComeOnceAfterTheirSkip) {
  // The last argument lets one call through first: the first creation works, the second gets the
  // error, and the third works again because the injection is used up.
  InjectObjectFault(ObjectFault::CreateLockBytes, STG_E_INSUFFICIENTMEMORY, 1);
  ILockBytes* a = nullptr;
  ILockBytes* b = nullptr;
  ILockBytes* c = nullptr;
  EXPECT_EQ(CreateMemoryLockBytes(&a), S_OK);
  EXPECT_EQ(CreateMemoryLockBytes(&b), STG_E_INSUFFICIENTMEMORY);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(CreateMemoryLockBytes(&c), S_OK);
  a->Release();
  c->Release();
  ClearObjectFaults();
}

// An object that exists once and is never freed, so its reference counts are fixed answers and
// QueryInterface adds none. It offers only its runnable side, the part that SetContainedObject
// needs.
struct Runnable final : IOleObject, IRunnableObject {
  HRESULT QueryInterface(const IID& id, void** out) override {
    // The object has two base interfaces, each with a part of its own, so the result must point at
    // the IRunnableObject part and not just at the object.
    if (id == IID_IRunnableObject) {
      *out = static_cast<IRunnableObject*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT GetRunningClass(CLSID*) override { return E_NOTIMPL; }
  HRESULT Run(void*) override { return S_OK; }
  bool IsRunning() override { return true; }
  HRESULT LockRunning(bool, bool) override { return S_OK; }
  // Records the flag even when answer is a failure, so a test can check what was passed on as well
  // as what came back.
  HRESULT SetContainedObject(bool c) override {
    contained = c;
    return answer;
  }
  HRESULT SetClientSite(IOleClientSite*) override { return S_OK; }
  HRESULT GetClientSite(IOleClientSite**) override { return E_NOTIMPL; }
  HRESULT SetHostNames(const char16_t*, const char16_t*) override { return S_OK; }
  HRESULT Close(uint32_t) override { return S_OK; }
  HRESULT SetMoniker(uint32_t, IMoniker*) override { return E_NOTIMPL; }
  HRESULT GetMoniker(uint32_t, uint32_t, IMoniker**) override { return E_NOTIMPL; }
  HRESULT InitFromData(IDataObject*, bool, uint32_t) override { return E_NOTIMPL; }
  HRESULT GetClipboardData(uint32_t, IDataObject**) override { return E_NOTIMPL; }
  HRESULT DoVerb(int32_t, MSG*, IOleClientSite*, int32_t, HWND, const RECT*) override { return S_OK; }
  HRESULT EnumVerbs(IEnumOLEVERB**) override { return E_NOTIMPL; }
  HRESULT Update() override { return S_OK; }
  HRESULT IsUpToDate() override { return S_OK; }
  HRESULT GetUserClassID(CLSID*) override { return E_NOTIMPL; }
  HRESULT GetUserType(uint32_t, char16_t**) override { return E_NOTIMPL; }
  HRESULT SetExtent(uint32_t, SIZE*) override { return E_NOTIMPL; }
  HRESULT GetExtent(uint32_t, SIZE*) override { return E_NOTIMPL; }
  HRESULT Advise(IAdviseSink*, uint32_t*) override { return E_NOTIMPL; }
  HRESULT Unadvise(uint32_t) override { return E_NOTIMPL; }
  HRESULT EnumAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
  HRESULT GetMiscStatus(uint32_t, uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetColorScheme(const void*) override { return E_NOTIMPL; }
  bool contained = false;
  HRESULT answer = S_OK;
};

TEST_F(ObjectModel, ObjectsAreMadeByRegisteredClassesAndContainedThroughTheirRunnable) {
  const CLSID browser{0x8856F961, 0x340A, 0x11D0, {0xA9, 0x6B, 0x00, 0xC0, 0x4F, 0xD7, 0x05, 0xA2}};
  void* out = nullptr;
  // Nothing is registered for this class yet, so creation fails; the same answer is expected again
  // after the class is unregistered.
  EXPECT_EQ(CreateObject(browser, IID_IOleObject, OLERENDER_DRAW, nullptr, nullptr, nullptr, &out),
            REGDB_E_CLASSNOTREG);
  // Static so that the factory lambda can use it without capturing anything.
  static Runnable made;
  RegisterObjectClass(browser, [](const IID&, uint32_t, FORMATETC*, IOleClientSite*, IStorage*, void** o) {
    *o = static_cast<IOleObject*>(&made);
    return S_OK;
  });
  EXPECT_EQ(CreateObject(browser, IID_IOleObject, OLERENDER_DRAW, nullptr, nullptr, nullptr, &out), S_OK);
  EXPECT_EQ(out, static_cast<IOleObject*>(&made));
  // Works through the object's IRunnableObject, found by QueryInterface. The flag reaches made,
  // and its answer is passed back unchanged, as the E_FAIL below shows.
  EXPECT_EQ(SetContainedObject(static_cast<IOleObject*>(&made), true), S_OK);
  EXPECT_TRUE(made.contained);
  made.answer = E_FAIL;
  EXPECT_EQ(SetContainedObject(static_cast<IOleObject*>(&made), false), E_FAIL);
  // The class table outlives this test, so the entry is taken out again.
  UnregisterObjectClass(browser);
  EXPECT_EQ(CreateObject(browser, IID_IOleObject, OLERENDER_DRAW, nullptr, nullptr, nullptr, &out),
            REGDB_E_CLASSNOTREG);
}

}  // namespace
}  // namespace Platform::Window
