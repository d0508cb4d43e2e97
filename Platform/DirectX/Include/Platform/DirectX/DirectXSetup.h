#pragma once
// DirectX's setup library ("dsetup.dll" in a medium's DirectX folder). No
// code of a medium is ever loaded or run: a "load" succeeds when the library
// file is there, and its calls are answered from the behaviour a test chose
// (SetLibraryBehaviour) and appended to "directx-calls.log" under the
// machine-state root. By default a library has no version call, so the
// installed DirectX counts as up to date.
//
//   std::optional<int32_t> r = Platform::DirectX::GetVersion("D:\\DirectX\\dsetup.dll", &version, &revision);
//   // none: the library is missing or lacks the call

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::DirectX {

struct LibraryBehaviour {
  bool hasGetVersion = false;     // DirectXSetupGetVersion
  bool hasShowEula = true;        // DirectXSetupShowEULA
  bool hasSetup = true;           // DirectXSetupW
  uint32_t version = 0x00040009;  // what GetVersion reports
  uint32_t revision = 0x00000000;
  int32_t eulaAnswer = 6;   // IDYES; anything else refuses
  int32_t setupResult = 0;  // 0 done, 1 done and a restart is needed, negative a failure

  bool operator==(const LibraryBehaviour&) const = default;
};

// Process-wide; ResetLibraryBehaviour brings back the default.
void SetLibraryBehaviour(const LibraryBehaviour& behaviour);
void ResetLibraryBehaviour();
LibraryBehaviour GetLibraryBehaviour();

// Each call "loads" the library at that Windows path (none when the file is
// not there), "binds" its export (none when the behaviour lacks it), answers
// and records one line.
std::optional<int32_t> GetVersion(std::string_view libraryPath, uint32_t* version, uint32_t* revision);
std::optional<int32_t> ShowEula(std::string_view libraryPath, uint32_t parentWindow);
std::optional<int32_t> Setup(std::string_view libraryPath, uint32_t parentWindow, std::string_view folder,
                             uint32_t flags);

// The recorded calls, one text per line without its end.
std::vector<std::string> RecordedCalls();
std::string CallLogPath();

}  // namespace Platform::DirectX
