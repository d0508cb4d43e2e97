/*
 * Answers the three setup calls from a behaviour held in memory and writes a log line for each,
 * without running anything from the library. A call first checks that the library file exists,
 * then takes a copy of the behaviour, looks whether the export is present, records the outcome and
 * answers. The behaviour is shared by the whole process behind a mutex, while the log is a file
 * guarded by its own lock, and RecordedCalls reads it back.
 */
#include "Platform/DirectX/DirectXSetup.h"

#include <cstdio>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Mutex.h"
#include "Platform/Config.h"
#include "Platform/StateFiles/StateFiles.h"

namespace Platform::DirectX {
namespace {

struct BehaviourHolder {
  Corvane::Mutex lock;
  LibraryBehaviour behaviour;
};

// Created on first use and deliberately not deleted, so code that runs while the process shuts
// down still finds a live mutex.
BehaviourHolder& Holder() {
  static BehaviourHolder* holder = new BehaviourHolder;
  return *holder;
}

// A log folder that cannot be made drops the line silently; the call being recorded still gives
// its answer.
void Record(const std::string& line) {
  if (!StateFiles::EnsureFolder(Config::MachineStateRoot())) return;
  StateFiles::ExclusiveLock lock(CallLogPath());
  StateFiles::Append(CallLogPath(), line + "\n");
}

std::string Hex(uint32_t value) {
  // The text takes 10 characters and its terminator, so 16 are enough: 0x1a becomes "0x0000001a".
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", value);
  return text;
}

// The library's file must be there; its code is never touched.
bool Loadable(std::string_view libraryPath, const char* call) {
  // A string_view need not end in a null character, so the path is copied before c_str() is used.
  const std::string path(libraryPath);
  if (Corvane::File::IsFile(path.c_str())) return true;
  Record(std::string(call) + " " + StateFiles::Quote(path) + " no library");
  return false;
}

}  // namespace

void SetLibraryBehaviour(const LibraryBehaviour& behaviour) {
  Corvane::ScopedLock hold(Holder().lock);
  Holder().behaviour = behaviour;
}

void ResetLibraryBehaviour() { SetLibraryBehaviour(LibraryBehaviour{}); }

LibraryBehaviour GetLibraryBehaviour() {
  Corvane::ScopedLock hold(Holder().lock);
  return Holder().behaviour;
}

std::string CallLogPath() { return Config::MachineStateRoot() + "/directx-calls.log"; }

std::optional<int32_t> GetVersion(std::string_view libraryPath, uint32_t* version, uint32_t* revision) {
  constexpr const char* kCall = "DirectXSetupGetVersion";
  if (!Loadable(libraryPath, kCall)) return std::nullopt;
  // The copy keeps one call consistent even if another thread sets a new behaviour halfway
  // through.
  const LibraryBehaviour b = GetLibraryBehaviour();
  const std::string quoted = StateFiles::Quote(std::string(libraryPath));
  // Returning here leaves version and revision as the caller had them.
  if (!b.hasGetVersion) {
    Record(std::string(kCall) + " " + quoted + " no export");
    return std::nullopt;
  }
  *version = b.version;
  *revision = b.revision;
  Record(std::string(kCall) + " " + quoted + " -> 1 " + Hex(b.version) + " " + Hex(b.revision));
  return 1;
}

std::optional<int32_t> ShowEula(std::string_view libraryPath, uint32_t parentWindow) {
  constexpr const char* kCall = "DirectXSetupShowEULA";
  if (!Loadable(libraryPath, kCall)) return std::nullopt;
  const LibraryBehaviour b = GetLibraryBehaviour();
  const std::string quoted = StateFiles::Quote(std::string(libraryPath));
  if (!b.hasShowEula) {
    Record(std::string(kCall) + " " + quoted + " no export");
    return std::nullopt;
  }
  Record(std::string(kCall) + " " + quoted + " " + Hex(parentWindow) + " -> " + std::to_string(b.eulaAnswer));
  return b.eulaAnswer;
}

std::optional<int32_t> Setup(std::string_view libraryPath, uint32_t parentWindow, std::string_view folder,
                             uint32_t flags) {
  constexpr const char* kCall = "DirectXSetupW";
  if (!Loadable(libraryPath, kCall)) return std::nullopt;
  const LibraryBehaviour b = GetLibraryBehaviour();
  const std::string quoted = StateFiles::Quote(std::string(libraryPath));
  if (!b.hasSetup) {
    Record(std::string(kCall) + " " + quoted + " no export");
    return std::nullopt;
  }
  Record(std::string(kCall) + " " + quoted + " " + Hex(parentWindow) + " " + StateFiles::Quote(std::string(folder)) +
         " " + Hex(flags) + " -> " + std::to_string(b.setupResult) + " (recorded; nothing run)");
  return b.setupResult;
}

std::vector<std::string> RecordedCalls() {
  std::string text;
  std::vector<std::string> lines;
  // Any result but Ok, a log not yet written included, gives an empty list.
  if (StateFiles::ReadWhole(CallLogPath(), &text, 16u << 20) != StateFiles::ReadResult::Ok) return lines;
  size_t start = 0;
  // Only text closed by a line end counts: "a\nb" yields just "a".
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

}  // namespace Platform::DirectX
