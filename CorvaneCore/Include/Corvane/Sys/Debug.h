#pragma once
// Diagnostics used across the core: standard-error output, the fatal stop,
// the debugger break and the assertion writer.

namespace Corvane::Debug {

// Writes the text to the standard error stream; null does nothing.
void PrintToStderr(const char* text);
// Writes the text (when not null), breaks into an attached debugger and
// ends the process with abort.
[[noreturn]] void FatalError(const char* text);
// Stops in the debugger when one is attached; does nothing otherwise.
void BreakIfDebugged();
bool IsDebuggerAttached();
// Writes the assertion line to the standard error stream and appends it to
// "Errors/Assert.log" below the program's folder, then breaks and aborts.
[[noreturn]] void AssertFailed(const char* sourceFile, int line, const char* expression, const char* message);

}  // namespace Corvane::Debug
