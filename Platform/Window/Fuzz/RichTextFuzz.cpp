// Texts from scripts, archives and servers put into a rich text control and
// worked on: the first byte picks the code page (UTF-16, UTF-8, 8-bit), the
// next two the control's width, then the text; the last eight bytes drive a
// selection, a format change and scrolling. The control must keep its
// invariants: the view's runs hold the text, lines cover it, the scroll
// position stays in range.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"

using namespace Platform::Window;

namespace {

HWND Control() {
  static HWND h = [] {
    LoadRichEditLibrary();
    return CreateWindow(0, kRichEditClass, u"", WS_POPUP | ES_MULTILINE | WS_VSCROLL, 0, 0, 200, 80, HWND{}, 0,
                        HINSTANCE{}, nullptr);
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 11) return 0;
  HWND edit = Control();
  const uint8_t page = data[0];
  const int32_t width = 8 + (data[1] | (data[2] << 8)) % 600;
  const uint8_t* ops = data + size - 8;
  const uint8_t* body = data + 3;
  const size_t bodySize = size - 11;
  SetWindowPosition(edit, HWND{}, 0, 0, width, 80, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  SendMessage(edit, WM_SETTEXT, 0, PtrToLParam(u""));

  SETTEXTEX st{ST_SELECTION, 1200};
  std::u16string wide;
  std::string narrow;
  const void* text;
  if (page % 3 == 0) {
    wide.resize(bodySize / 2);
    if (!wide.empty()) std::memcpy(wide.data(), body, wide.size() * 2);
    for (char16_t& c : wide)
      if (c == 0) c = u' ';
    text = wide.c_str();
  } else {
    st.codepage = page % 3 == 1 ? 65001 : 1252;
    narrow.assign(reinterpret_cast<const char*>(body), bodySize);
    for (char& c : narrow)
      if (c == 0) c = ' ';
    text = narrow.c_str();
  }
  SendMessage(edit, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&st), reinterpret_cast<LPARAM>(text));

  CHARRANGE range{static_cast<int8_t>(ops[0]) * 3, static_cast<int8_t>(ops[1]) * 5};
  SendMessage(edit, EM_EXSETSEL, 0, PtrToLParam(&range));
  CHARFORMAT2W f;
  f.dwMask = CFM_SIZE | CFM_BOLD | CFM_COLOR;
  f.yHeight = (ops[2] | (ops[3] << 8)) * 4;
  f.dwEffects = ops[4] & 1 ? CFE_BOLD : 0;
  f.crTextColor = 0x00C0FF;
  SendMessage(edit, EM_SETCHARFORMAT, ops[5] & 1 ? SCF_SELECTION : SCF_ALL, PtrToLParam(&f));
  SendMessage(edit, EM_REPLACESEL, 0, PtrToLParam(u"\u00E9\r\n"));
  SendMessage(edit, EM_SCROLL, ops[6] % 8, 0);
  SendMessage(edit, WM_VSCROLL, MakeWParam(SB_THUMBPOSITION, ops[7] * 37u), 0);

  RichTextView v;
  if (!GetRichTextView(edit, &v)) std::abort();
  size_t units = 0;
  for (const RichTextRun& r : v.runs) units += r.text.size();
  int32_t covered = 0;
  for (const RichTextLine& l : v.lines) {
    if (l.firstChar != covered || l.length < 0 || l.height <= 0) std::abort();
    covered += l.length;
  }
  if (static_cast<size_t>(covered) != units) std::abort();
  SCROLLINFO si;
  si.fMask = SIF_ALL;
  GetScrollInfo(edit, SB_VERT, &si);
  if (si.nPos < 0 || si.nPos > std::max(0, v.documentHeight - 80)) std::abort();
  MSG m;
  while (PeekMessage(&m, HWND{}, 0, 0, PM_REMOVE)) {
  }
  return 0;
}
