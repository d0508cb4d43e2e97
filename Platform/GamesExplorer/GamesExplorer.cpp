/*
 * Keeps the list of registered games in one text file under the machine-state root. Adding,
 * updating and removing all go through Modify, which locks the store, reads and parses it, lets
 * the caller's function change the list, and writes the whole file anew only if that function
 * succeeded and asked for it. The parser accepts only a complete store with unique, non-null ids,
 * so a damaged file stops a change before anything is written over it.
 */
#include "Platform/GamesExplorer/GamesExplorer.h"

#include <atomic>
#include <cstdio>

#include "Platform/Config.h"
#include "Platform/StateFiles/StateFiles.h"

namespace Platform::GamesExplorer {
namespace {

constexpr std::string_view kHeader = "corvane-games-explorer 1";
constexpr size_t kMaxStore = 16u << 20;

// A count rather than a flag, so that nested ScopedUnavailable guards work: the store is back once
// the last one ends.
std::atomic<int> g_unavailable{0};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// AddGame and ParseStore share this test, so a text that AddGame accepts does not make the store
// unreadable later.
bool AcceptableText(std::string_view text) {
  return !text.empty() && text.size() <= kMaxText && text.find('\0') == std::string_view::npos;
}

bool ReadStore(std::vector<Game>* games) {
  std::string text;
  switch (StateFiles::ReadWhole(StorePath(), &text, kMaxStore)) {
    // No file yet means no games, so the first AddGame starts from an empty list.
    case StateFiles::ReadResult::Missing:
      games->clear();
      return true;
    case StateFiles::ReadResult::Ok:
      return ParseStore(text, games);
    default:
      return false;
  }
}

// Runs a read-change-save cycle under the store's lock; change answers the
// HRESULT and whether to save.
template <class Change>
int32_t Modify(Change change) {
  if (g_unavailable.load() != 0) return kErrorFail;
  if (!StateFiles::EnsureFolder(Config::MachineStateRoot())) return kErrorWriteFault;
  // Covers both the read and the replacement; without it two changes could start from the same
  // list and the later save would drop the earlier one.
  StateFiles::ExclusiveLock lock(StorePath());
  if (!lock.Held()) return kErrorWriteFault;
  std::vector<Game> games;
  // Stops here on a damaged store, since saving would replace it with a list that lacks its games.
  if (!ReadStore(&games)) return kErrorFail;
  bool save = false;
  const int32_t result = change(games, save);
  if (result != kOk || !save) return result;
  return StateFiles::ReplaceWhole(StorePath(), FormatStore(games)) ? kOk : kErrorWriteFault;
}

}  // namespace

// Takes the 36-character form without braces, in either case of letters. On failure the result is
// the null GUID, not a partly filled one.
bool ParseGuid(std::string_view text, Guid* guid) {
  *guid = Guid{};
  if (text.size() != 36) return false;
  uint8_t bytes[16];
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a valid dash
    // and i + 1 is at most 35.
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[b++] = static_cast<uint8_t>(high * 16 + low);
    i += 2;
  }
  Guid g;
  // The text gives the highest byte first: 01020304 becomes data1 = 0x01020304, whatever the
  // host's byte order.
  g.data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g.data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  *guid = g;
  return true;
}

std::string FormatGuid(const Guid& g) {
  // The braced form takes 38 characters and a closing NUL, 39 in all.
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

std::string StorePath() { return Config::MachineStateRoot() + "/games-explorer.txt"; }

std::string FormatStore(const std::vector<Game>& games) {
  std::string out(kHeader);
  out += "\n";
  for (const Game& g : games) {
    std::string id = FormatGuid(g.id);
    // Drops the braces, which ParseGuid does not accept.
    out += "game " + id.substr(1, 36) + " " + StateFiles::Quote(g.gameExecutable) + " " +
           StateFiles::Quote(g.installFolder) + " " + std::to_string(g.scope) + " " + std::to_string(g.updates) + "\n";
  }
  out += "end\n";
  return out;
}

bool ParseStore(std::string_view text, std::vector<Game>* games) {
  // Games are collected here and moved out only at the end, so a refused text leaves the caller's
  // list untouched.
  std::vector<Game> list;
  size_t pos = 0;
  bool header = false, ended = false;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    // Refuses a last line without its newline, and any line after "end".
    if (eol == std::string_view::npos || ended) return false;
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (!header) {
      if (line != kHeader) return false;
      header = true;
      continue;
    }
    StateFiles::LineTokens tokens(line);
    std::string_view word, id;
    if (!tokens.Word(&word)) return false;
    if (word == "end") {
      if (!tokens.AtEnd()) return false;
      ended = true;
      continue;
    }
    Game g;
    if (word != "game" || !tokens.Word(&id) || !ParseGuid(id, &g.id) || g.id.IsNull() ||
        !tokens.Quoted(&g.gameExecutable) || !tokens.Quoted(&g.installFolder) || !tokens.Number(&g.scope) ||
        !tokens.Number(&g.updates) || !tokens.AtEnd())
      return false;
    if (!AcceptableText(g.gameExecutable) || !AcceptableText(g.installFolder)) return false;
    for (const Game& known : list)
      if (known.id == g.id) return false;
    list.push_back(std::move(g));
  }
  // A file cut off between two lines still has whole lines; the missing "end" gives it away.
  if (!ended) return false;
  *games = std::move(list);
  return true;
}

int32_t AddGame(std::string_view gameExecutable, std::string_view installFolder, uint32_t scope, const Guid& id) {
  if (g_unavailable.load() != 0) return kErrorFail;
  if (id.IsNull() || !AcceptableText(gameExecutable) || !AcceptableText(installFolder)) return kErrorInvalidArgument;
  return Modify([&](std::vector<Game>& games, bool& save) {
    // The id alone decides: the same executable may be added again under another id.
    for (const Game& g : games)
      if (g.id == id) return kErrorAlreadyExists;
    Game g;
    g.id = id;
    g.gameExecutable = gameExecutable;
    g.installFolder = installFolder;
    g.scope = scope;
    games.push_back(std::move(g));
    save = true;
    return kOk;
  });
}

int32_t UpdateGame(const Guid& id) {
  return Modify([&](std::vector<Game>& games, bool& save) {
    for (Game& g : games) {
      if (g.id != id) continue;
      // The count is part of the game's line, so it outlives the process.
      ++g.updates;
      save = true;
      return kOk;
    }
    return kErrorNotFound;
  });
}

int32_t RemoveGame(const Guid& id) {
  return Modify([&](std::vector<Game>& games, bool& save) {
    for (auto it = games.begin(); it != games.end(); ++it) {
      if (it->id != id) continue;
      games.erase(it);
      save = true;
      return kOk;
    }
    return kErrorNotFound;
  });
}

bool ListGames(std::vector<Game>* games) { return ReadStore(games); }

ScopedUnavailable::ScopedUnavailable() { g_unavailable.fetch_add(1); }
ScopedUnavailable::~ScopedUnavailable() { g_unavailable.fetch_sub(1); }

}  // namespace Platform::GamesExplorer
