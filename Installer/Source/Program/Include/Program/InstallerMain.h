#pragma once
// The installer program's body: the process-wide window facilities, the
// layers above the engine registered behind its seams, the passes. The
// executable's main calls RunInstallerMain; tests run the three steps in a
// child process of their own, with their watchers registered in between.

// The window facilities, the display when there is one, the machine's
// Program Files folders.
void PrepareInstallerProcess();
// Registers the layers above the engine.
void RegisterInstallerLayers();
// The passes and shutdown with main's arguments; the exit code.
int RunInstaller(int argc, const char* const* argv);

// All three.
int RunInstallerMain(int argc, const char* const* argv);
