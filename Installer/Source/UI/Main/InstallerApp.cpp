/*
 * Holds the process-wide state of the installer's UI: the program instance, the main window, the
 * window class record, the caption, the icons and the modeless dialogs. Icons are loaded on first
 * request under a lock and kept until Reset, which returns the state to its beginnings so that a
 * new window can be made. The application's own icon is drawn in code here, at the size asked for,
 * and registered as a resource during static initialization.
 */
#include "UI/Main/InstallerApp.h"

#include "Engine/StartupValues.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Window.h"
#include "UI/Main/InstallerWindow.h"

namespace W = Platform::Window;

namespace {

// The installer's application icon: the first icon of its program file, so
// what ExtractIconExW gives for the running program. A blue tile with a white
// arrow into a tray, drawn to each size asked for.
W::ImageResource DrawApplicationIcon(int32_t size) {
  W::ImageResource image;
  if (size <= 0) size = 32;
  image.width = size;
  image.height = size;
  image.pixels.assign(static_cast<size_t>(size) * static_cast<size_t>(size), 0);
  constexpr Platform::Graphics::Pixel kTile = 0xFF1F4E9A;
  constexpr Platform::Graphics::Pixel kMark = 0xFFFFFFFF;
  const int32_t corner = size / 8;
  for (int32_t y = 0; y < size; ++y) {
    for (int32_t x = 0; x < size; ++x) {
      // Cut corners give the tile its rounded look at every size.
      const int32_t dx = x < corner ? corner - x : (x >= size - corner ? x - (size - 1 - corner) : 0);
      const int32_t dy = y < corner ? corner - y : (y >= size - corner ? y - (size - 1 - corner) : 0);
      if (dx + dy > corner) continue;
      Platform::Graphics::Pixel pixel = kTile;
      const int32_t centre = size / 2;
      // At size 32 the shaft covers rows 5 to 15 and columns 14 to 18. The head follows from row
      // 16, reaching 8 columns to each side and narrowing to 1 at row 23; the tray fills rows 26
      // and 27.
      const bool shaft = y >= size / 6 && y < size / 2 && x >= centre - size / 12 && x <= centre + size / 12;
      const int32_t head = y - size / 2;  // 0 at the widest row of the arrow head
      const bool arrow =
          head >= 0 && head < size / 4 && x >= centre - (size / 4 - head) && x <= centre + (size / 4 - head);
      const bool tray = y >= size * 13 / 16 && y < size * 14 / 16 && x >= size / 5 && x < size - size / 5;
      if (shaft || arrow || tray) pixel = kMark;
      image.pixels[static_cast<size_t>(y) * static_cast<size_t>(size) + static_cast<size_t>(x)] = pixel;
    }
  }
  return image;
}

const W::IconResourceRegistration kApplicationIcon(kApplicationIconId, DrawApplicationIcon);

}  // namespace

InstallerApp& InstallerApp::Instance() {
  static InstallerApp app;
  return app;
}

InstallerApp::InstallerApp() { FillClassRecord(); }

InstallerApp::~InstallerApp() = default;

void InstallerApp::FillClassRecord() {
  classRecord_ = W::WNDCLASSEXW{};
  classRecord_.cbSize = 48;
  classRecord_.style = W::CS_HREDRAW | W::CS_VREDRAW;
  classRecord_.lpfnWndProc = &InstallerWindow::ClassProc;
  classRecord_.hInstance = GetInstance();
  // System icons hold the place until InstallerWindow::Create puts the loaded ones in the record.
  classRecord_.hIcon = W::LoadSystemIcon(W::IDI_APPLICATION);
  classRecord_.hIconSm = W::LoadSystemIcon(W::IDI_APPLICATION);
  classRecord_.hCursor = W::LoadSystemCursor(W::IDC_ARROW);
  // Win32 accepts a system colour index plus one in place of a brush handle, so that index 0 is
  // not taken for no brush.
  classRecord_.hbrBackground = W::HBRUSH{static_cast<uint32_t>(W::COLOR_WINDOW + 1)};
  classRecord_.lpszClassName = className_.c_str();
}

void InstallerApp::SetInstance(W::HINSTANCE instance) {
  instance_.store(instance.Value());
  classRecord_.hInstance = instance;
}

void InstallerApp::SetMainWindow(W::HWND window) { mainWindow_.store(window.Value()); }

void InstallerApp::GetMaxSize(int32_t* width, int32_t* height) const {
  if (width) *width = width_;
  if (height) *height = height_;
}

bool InstallerApp::CloseMainWindow() const {
  const W::HWND window = GetMainWindow();
  return window && W::PostMessage(window, W::WM_CLOSE, 0, 0);
}

void InstallerApp::SetClassName(std::u16string name) {
  className_ = std::move(name);
  // The assignment can move the characters to another buffer, so the record's pointer has to be
  // taken again.
  classRecord_.lpszClassName = className_.c_str();
}

const InstallerIcons& InstallerApp::GetIcons() {
  Corvane::ScopedLock hold(iconsLock_);
  // A fallback icon is kept just like a loaded one, so a later change of the program file has no
  // effect before Reset.
  if (!iconsMade_) {
    icons_ = InstallerWindow::LoadIcons(GetBootstrapExe());
    iconsMade_ = true;
  }
  return icons_;
}

void InstallerApp::Reset() {
  // Comes first, because unregistering needs the class name and instance that are cleared below.
  if (!className_.empty()) W::UnregisterClass(className_.c_str(), GetInstance());
  mainWindow_.store(0);
  instance_.store(0);
  caption_.clear();
  className_.clear();
  modelessDialogs_.clear();
  {
    Corvane::ScopedLock hold(iconsLock_);
    iconsMade_ = false;
    icons_ = InstallerIcons{};
  }
  // Comes last, so that the record picks up the cleared instance and class name.
  FillClassRecord();
}
