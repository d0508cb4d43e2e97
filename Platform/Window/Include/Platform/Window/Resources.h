#pragma once
// The program's resource table: dialog templates, bitmaps and icons by
// number, compiled into the program (its libraries register them from
// static initialisers), and the system's own icons (pictures drawn here).

#include <cstdint>
#include <functional>
#include <vector>

#include "Platform/Graphics/Basics.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/Types.h"

namespace Platform::Window {

// A picture: rows top-down, B, G, R, A pixels (alpha 0 is transparent).
struct ImageResource {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<Graphics::Pixel> pixels;
};

// The module handle of the program; every resource lives in its one table.
HINSTANCE GetProgramInstance();

// Registering a number again replaces its entry.
void RegisterDialogTemplate(int32_t id, DialogTemplate dialog);
const DialogTemplate* FindDialogTemplate(int32_t id);
// Pictures are made by their function on first use and kept.
void RegisterBitmapResource(int32_t id, std::function<ImageResource()> make);
const ImageResource* FindBitmapResource(int32_t id);
// An icon is made for each size asked for.
void RegisterIconResource(int32_t id, std::function<ImageResource(int32_t size)> make);
const ImageResource* FindIconResource(int32_t id, int32_t size);
// The lowest icon number registered (the program file's own icon, as its
// first icon group would be), 0 for none.
int32_t FirstIconResource();

// Registration from a static initialiser.
struct DialogTemplateRegistration {
  DialogTemplateRegistration(int32_t id, DialogTemplate dialog) { RegisterDialogTemplate(id, std::move(dialog)); }
};
struct BitmapResourceRegistration {
  BitmapResourceRegistration(int32_t id, std::function<ImageResource()> make) {
    RegisterBitmapResource(id, std::move(make));
  }
};
struct IconResourceRegistration {
  IconResourceRegistration(int32_t id, std::function<ImageResource(int32_t)> make) {
    RegisterIconResource(id, std::move(make));
  }
};

// A new bitmap of a resource picture, owned by the caller; none when the
// number is unknown.
HBITMAP LoadResourceBitmap(HINSTANCE instance, int32_t id);
// A new icon of a resource (cx x cy; 0 means the system icon size), owned
// by the caller. The system's IDI_* numbers give its own pictures.
HICON LoadResourceIcon(HINSTANCE instance, int32_t id, int32_t cx, int32_t cy);
// The system's shared icons (IDI_APPLICATION, IDI_ERROR, IDI_WARNING,
// IDI_INFORMATION, IDI_QUESTION), made once and never destroyed.
HICON LoadSystemIcon(int32_t id);
// The system icons' pictures (32 or 16 pixels; other sizes are drawn to size).
ImageResource SystemIconImage(int32_t id, int32_t size);

}  // namespace Platform::Window
