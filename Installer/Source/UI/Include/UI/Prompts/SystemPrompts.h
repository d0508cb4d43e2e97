#pragma once
// The restart question and the tray notice, on the UI thread (the main
// window and the engine's seam hand them there).
//
//   ShowRestartPrompt(LocalizedText("{Win32_GenericRestartMessage}"));
//   ShowTrayBalloon(GetProductTitle(), LocalizedText("{InstallComplete}"));

#include <string_view>

// Yes/No over the progress window, else the main window, captioned
// "{Win32_RestartRequired}"; Yes restarts (RestartWindows).
void ShowRestartPrompt(std::string_view text);
// The shutdown privilege on NT-based systems (refused: false, nothing
// requested), then the restart service's request (see
// "Platform/Restart/Restart.h": by default recorded and not restarted).
// True only when a restart was started.
bool RestartWindows();

// The main window's tray icon with a balloon (title, text): not before
// Windows 2000, not without a main window, not while a window of this
// process is in front. Texts are cut to their room (127, 63 and 255
// characters) between characters.
void ShowTrayBalloon(std::string_view title, std::string_view text);
// Removes the icon (Windows 2000 or later, with a main window).
void RemoveTrayBalloon();
