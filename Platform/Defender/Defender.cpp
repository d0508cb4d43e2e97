/*
 * Stands in for the Windows Defender client library with a small text file under the machine-state
 * root. InstallClient writes that file, and Client::Load yields a client only for the expected
 * library path while the file parses. Status and Enable read the file again on each call, so
 * clients share one on/off state, and both add a line to a request log that RequestLog returns.
 * State and log have separate locks.
 */
#include "Platform/Defender/Defender.h"

#include <cstdio>
#include <filesystem>

#include "Platform/Config.h"
#include "Platform/StateFiles/StateFiles.h"

namespace Platform::Defender {
namespace {

constexpr size_t kMaxFile = 1u << 20;

// Folds ASCII letters only and treats '/' and '\' as equal, so the result does not depend on the
// locale.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x == '/') x = '\\';
    if (y == '/') y = '\\';
    if (x != y) return false;
  }
  return true;
}

// A file that cannot be read and one that does not parse both give nullopt, so callers treat
// either as no client installed.
std::optional<ClientSetup> ReadState() {
  std::string text;
  if (StateFiles::ReadWhole(StatePath(), &text, kMaxFile) != StateFiles::ReadResult::Ok) return std::nullopt;
  ClientSetup setup;
  if (!ParseClientState(text, &setup)) return std::nullopt;
  return setup;
}

void Log(const std::string& line) {
  // Comes first because the lock and the append both name a file inside this folder.
  StateFiles::EnsureFolder(Config::MachineStateRoot());
  StateFiles::ExclusiveLock lock(RequestLogPath());
  StateFiles::Append(RequestLogPath(), line + "\n");
}

}  // namespace

// Both paths are worked out on each call, so they follow a change of the data root.
std::string StatePath() { return Config::MachineStateRoot() + "/defender.txt"; }
std::string RequestLogPath() { return Config::MachineStateRoot() + "/defender-requests.log"; }

std::string ClientLibraryPath() {
  return Config::GetKnownFolder(Config::KnownFolder::ProgramFiles) + "\\Windows Defender\\mpclient.dll";
}

// The line order is fixed by ParseClientState, which accepts no other, so the two must change
// together. With both functions present the fifth line reads "functions WDStatus WDEnable".
std::string FormatClientState(const ClientSetup& s) {
  std::string out = "corvane-defender 1\n";
  out += std::string("state ") + (s.on ? "on" : "off") + "\n";
  out += "status-result " + std::to_string(s.statusResult) + "\n";
  out += "enable-result " + std::to_string(s.enableResult) + "\n";
  out += "functions";
  if (s.hasStatus) out += " WDStatus";
  if (s.hasEnable) out += " WDEnable";
  out += "\nend\n";
  return out;
}

bool ParseClientState(std::string_view text, ClientSetup* setup) {
  ClientSetup s;
  // The flags must come from the functions line alone; a bare "functions" leaves both off and is
  // still accepted.
  s.hasStatus = s.hasEnable = false;
  int seen = 0;  // each line once, in order
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    // The last line needs its newline too, so text cut off in mid-line is rejected.
    if (eol == std::string_view::npos) return false;
    StateFiles::LineTokens tokens(text.substr(pos, eol - pos));
    pos = eol + 1;
    std::string_view word;
    if (!tokens.Word(&word)) return false;
    if (seen == 0) {
      uint32_t version = 0;
      if (word != "corvane-defender" || !tokens.Number(&version) || version != 1) return false;
    } else if (seen == 1) {
      std::string_view state;
      if (word != "state" || !tokens.Word(&state) || (state != "on" && state != "off")) return false;
      s.on = state == "on";
    } else if (seen == 2) {
      if (word != "status-result" || !tokens.Number(&s.statusResult)) return false;
    } else if (seen == 3) {
      if (word != "enable-result" || !tokens.Number(&s.enableResult)) return false;
    } else if (seen == 4) {
      if (word != "functions") return false;
      std::string_view name;
      while (tokens.Word(&name)) {
        if (name == "WDStatus" && !s.hasStatus) {
          s.hasStatus = true;
        } else if (name == "WDEnable" && !s.hasEnable) {
          s.hasEnable = true;
        } else {
          // An unknown name or a repeated one rejects the whole text.
          return false;
        }
      }
    } else if (seen == 5) {
      if (word != "end") return false;
    } else {
      return false;
    }
    // Extra words after the expected ones make a line malformed.
    if (!tokens.AtEnd()) return false;
    ++seen;
  }
  // Fewer than six lines, as with empty text or a missing "end", also fails. The caller's setup is
  // written only past this point, so a failed parse leaves it untouched.
  if (seen != 6) return false;
  *setup = s;
  return true;
}

void InstallClient(const ClientSetup& setup) {
  StateFiles::EnsureFolder(Config::MachineStateRoot());
  // The same lock that Enable holds, so an install cannot fall between its read and its write.
  StateFiles::ExclusiveLock lock(StatePath());
  StateFiles::ReplaceWhole(StatePath(), FormatClientState(setup));
}

void RemoveClient() {
  StateFiles::ExclusiveLock lock(StatePath());
  // The error is dropped, so removing a client that is not installed does nothing.
  std::error_code ec;
  std::filesystem::remove(StatePath(), ec);
}

std::optional<ClientSetup> InstalledClient() { return ReadState(); }

// No library is loaded: the path is compared as text and the setup is copied into the new client.
// Null means a different path or no readable state.
std::unique_ptr<Client> Client::Load(std::string_view libraryPath) {
  if (!EqualNoCase(libraryPath, ClientLibraryPath())) return nullptr;
  const auto setup = ReadState();
  if (!setup) return nullptr;
  return std::unique_ptr<Client>(new Client(*setup));
}

// Answers from the setup copied at load time, so a later install does not change which functions
// this client offers.
bool Client::HasFunction(std::string_view name) const {
  return (name == "WDStatus" && setup_.hasStatus) || (name == "WDEnable" && setup_.hasEnable);
}

uint32_t Client::Status(uint32_t* state) {
  // The state lives on the machine, not in the loaded library.
  const auto now = ReadState();
  // A client can outlive its installation, and then reports 1. Since a missing state never gives
  // 0, the tests for 0 below also guarantee that now holds a value.
  const uint32_t result = now ? now->statusResult : 1;
  // On failure the caller's variable keeps its old value.
  if (result == 0 && state) *state = now->on ? 1 : 0;
  Log("WDStatus -> " + std::to_string(result) + (result == 0 ? (now->on ? " on" : " off") : ""));
  return result;
}

uint32_t Client::Enable(bool enable) {
  uint32_t result = 1;
  {
    // Held from the read to the write, so two callers cannot overwrite each other's change.
    StateFiles::ExclusiveLock lock(StatePath());
    std::string text;
    ClientSetup now;
    if (StateFiles::ReadWhole(StatePath(), &text, kMaxFile) == StateFiles::ReadResult::Ok &&
        ParseClientState(text, &now)) {
      result = now.enableResult;
      // A non-zero configured result is returned with the state unchanged. When the state already
      // matches, the file is not rewritten.
      if (result == 0 && now.on != enable) {
        now.on = enable;
        if (!StateFiles::ReplaceWhole(StatePath(), FormatClientState(now))) result = 1;
      }
    }
  }
  // Logged after the state lock's scope has ended, so the two locks are not held together.
  Log(std::string("WDEnable ") + (enable ? "TRUE" : "FALSE") + " -> " + std::to_string(result));
  return result;
}

std::vector<std::string> RequestLog() {
  std::vector<std::string> lines;
  std::string text;
  // A log that is absent, or that cannot be read within the limit, gives an empty list.
  if (StateFiles::ReadWhole(RequestLogPath(), &text, 16u << 20) != StateFiles::ReadResult::Ok) return lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    // Text after the last newline still counts as a line, while a log that ends in a newline adds
    // no empty entry.
    lines.emplace_back(text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos));
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }
  return lines;
}

}  // namespace Platform::Defender
