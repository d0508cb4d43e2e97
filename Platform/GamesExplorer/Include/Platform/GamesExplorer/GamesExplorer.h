#pragma once
// Games Explorer (Windows Vista and later): the games registered with it, by
// instance GUID, each with the program that carries its description, its
// install folder and scope. The list is a store file under the
// machine-state root ("games-explorer.txt"). Calls answer HRESULTs.
//
//   Platform::GamesExplorer::Guid id;
//   if (Platform::GamesExplorer::ParseGuid("6B7BF1F4-1F2B-4E8A-9C1D-0A1B2C3D4E5F", &id))
//     hr = Platform::GamesExplorer::AddGame("C:\\Games\\X\\game.exe", "C:\\Games\\X\\", 3, id);

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::GamesExplorer {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};

  bool operator==(const Guid&) const = default;
  bool IsNull() const { return *this == Guid{}; }
};

// The form UuidFromString takes: 8-4-4-4-12 hexadecimal digits (either case),
// no braces, nothing around it. False (and the GUID left zero) otherwise.
bool ParseGuid(std::string_view text, Guid* guid);
// The form StringFromGUID2 prints: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}",
// upper case.
std::string FormatGuid(const Guid& guid);

constexpr uint32_t kScopeCurrentUser = 2;
constexpr uint32_t kScopeAllUsers = 3;

constexpr int32_t kOk = 0;
constexpr int32_t kErrorAlreadyExists = static_cast<int32_t>(0x800700B7);  // AddGame of a known GUID
constexpr int32_t kErrorNotFound = static_cast<int32_t>(0x80070490);       // UpdateGame of an unknown one
constexpr int32_t kErrorInvalidArgument = static_cast<int32_t>(0x80070057);
constexpr int32_t kErrorFail = static_cast<int32_t>(0x80004005);  // unavailable, or the store is damaged
constexpr int32_t kErrorWriteFault = static_cast<int32_t>(0x8007001D);

constexpr size_t kMaxText = 4096;

struct Game {
  Guid id;
  std::string gameExecutable;  // Windows form, as given
  std::string installFolder;
  uint32_t scope = kScopeAllUsers;
  uint32_t updates = 0;  // UpdateGame calls since it was added

  bool operator==(const Game&) const = default;
};

// A null GUID, an empty path or one longer than kMaxText is
// kErrorInvalidArgument; a GUID that is listed kErrorAlreadyExists.
int32_t AddGame(std::string_view gameExecutable, std::string_view installFolder, uint32_t scope, const Guid& id);
int32_t UpdateGame(const Guid& id);
int32_t RemoveGame(const Guid& id);
// In the order they were added; false when the store cannot be read or is
// damaged (it is then never overwritten).
bool ListGames(std::vector<Game>* games);

// Host path of the store: "<machine-state root>/games-explorer.txt".
std::string StorePath();
std::string FormatStore(const std::vector<Game>& games);
bool ParseStore(std::string_view text, std::vector<Game>* games);

// Tests: Games Explorer cannot be created while the guard lives (every call
// answers kErrorFail).
class ScopedUnavailable {
 public:
  ScopedUnavailable();
  ~ScopedUnavailable();
  ScopedUnavailable(const ScopedUnavailable&) = delete;
  ScopedUnavailable& operator=(const ScopedUnavailable&) = delete;
};

}  // namespace Platform::GamesExplorer
