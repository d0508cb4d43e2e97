#pragma once
// Shows the window layer on an X display: every visible top-level window,
// of any thread, as an undecorated X window (the layer draws its own frame
// and caption) with the window's surface as its picture, its region as its
// shape, its title (UTF-8) and its icon; and turns the display's pointer,
// key, focus and close events into the layer's injected input.
//
// Off unless started: without StartPresenter nothing connects to X. One
// thread of its own talks to the server; window threads only leave it
// notices and never wait for it.

#include <string>

#include "Platform/Window/Types.h"

namespace Platform::Presenter {

// Connects to `display` ("" is $DISPLAY) and shows the windows that are
// visible; false when no server answers or it runs already.
bool StartPresenter(const std::string& display = "");
// What the program does at start: the presenter on $DISPLAY when it is set
// and not empty, nothing otherwise. Answers whether it runs.
bool StartPresenterIfDisplaySet();
void StopPresenter();
bool PresenterRunning();
// Waits until every window change and X event so far has been handled and
// has reached the server; false when the presenter does not run or the wait
// passed `timeoutMilliseconds`.
bool SyncPresenter(unsigned timeoutMilliseconds = 30000);
// The X window showing a top-level window, 0 for none. For tests.
unsigned long XWindowOf(Window::HWND window);

}  // namespace Platform::Presenter
