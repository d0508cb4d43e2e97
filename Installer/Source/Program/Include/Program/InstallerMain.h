#pragma once
// The installer program's body: the process-wide window facilities, the
// layers above the engine registered behind its seams, the passes. The
// executable's main calls it; tests run it in a child process of their own.

// Registers the layers above the engine (once per process).
void RegisterInstallerLayers();

// The whole program; its exit code.
int RunInstallerMain(int argc, const char* const* argv);
