// The layer's own window classes and their registration.

#include "ControlCommon.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Dialog.h"

namespace Platform::Window {

using namespace Internal;

namespace Internal {

// Adds a class to the list, or returns the record already registered under that name without
// applying the new arguments, so registering twice yields the same record. It takes no lock
// itself; the caller holds the layer lock, as InitCommonControls does.
ClassRecord* AddClassLocked(System& s, const char16_t* name, uint32_t style, WNDPROC procedure, int32_t windowExtra,
                            HBRUSH background, HCURSOR cursor) {
  if (ClassRecord* existing = FindClassIn(s, name)) return existing;
  auto c = std::make_unique<ClassRecord>();
  c->atom = s.nextAtom++;
  c->name = name;
  c->style = style | CS_GLOBALCLASS;
  c->procedure = procedure;
  c->windowExtra = windowExtra;
  c->background = background;
  c->cursor = cursor;
  // Taken before the move, because c is empty afterwards. The record stays at the same heap
  // address when the vector grows.
  ClassRecord* out = c.get();
  s.classes.push_back(std::move(c));
  return out;
}

// Takes no lock, so the caller must already hold the layer lock.
void RegisterSystemClasses(System& s) {
  const HCURSOR arrow{static_cast<uint32_t>(IDC_ARROW)};
  const HCURSOR beam{static_cast<uint32_t>(IDC_IBEAM)};
  AddClassLocked(s, kButtonClass, CS_DBLCLKS, ButtonProcedure, 0, HBRUSH{}, arrow);
  AddClassLocked(s, kStaticClass, CS_DBLCLKS, StaticProcedure, 0, HBRUSH{}, arrow);
  AddClassLocked(s, kEditClass, CS_DBLCLKS, EditProcedure, 0, HBRUSH{}, beam);
  // Dialog windows need DLGWINDOWEXTRA bytes for their DWLP_ values. The brush is a system colour
  // index plus one, the Win32 convention that keeps colour 0 distinct from no brush.
  AddClassLocked(s, kDialogClass, CS_DBLCLKS | CS_SAVEBITS, DefaultDialogProcedure, DLGWINDOWEXTRA,
                 HBRUSH{static_cast<uint32_t>(COLOR_3DFACE + 1)}, arrow);
  AddClassLocked(s, kMenuClass, CS_DBLCLKS | CS_SAVEBITS, MenuWindowProcedure, 0,
                 HBRUSH{static_cast<uint32_t>(COLOR_MENU + 1)}, arrow);
}

}  // namespace Internal

bool InitCommonControls() {
  Lock lock = Acquire();
  System& s = Sys();
  const HCURSOR arrow{static_cast<uint32_t>(IDC_ARROW)};
  AddClassLocked(s, kProgressClass, CS_HREDRAW | CS_VREDRAW, ProgressProcedure, 0, HBRUSH{}, arrow);
  AddClassLocked(s, kListViewClass, CS_DBLCLKS, ListViewProcedure, 0, HBRUSH{}, arrow);
  AddClassLocked(s, kHeaderClass, CS_DBLCLKS, HeaderProcedure, 0, HBRUSH{}, arrow);
  return true;
}

HINSTANCE LoadRichEditLibrary() {
  Lock lock = Acquire();
  System& s = Sys();
  const HCURSOR beam{static_cast<uint32_t>(IDC_IBEAM)};
  AddClassLocked(s, kRichEditClass, CS_DBLCLKS, RichEditProcedure, 0, HBRUSH{}, beam);
  AddClassLocked(s, kRichEditClassW, CS_DBLCLKS, RichEditProcedure, 0, HBRUSH{}, beam);
  // Nothing is loaded, so a fixed nonzero handle tells callers that test for null that the call
  // succeeded.
  return HINSTANCE{0x7E200000};
}

}  // namespace Platform::Window
