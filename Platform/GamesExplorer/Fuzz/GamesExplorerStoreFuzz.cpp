// The Games Explorer store and GUID texts are read back from disk and from
// scripts: anything must parse or be refused, and what parses writes back
// to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/GamesExplorer/GamesExplorer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace G = Platform::GamesExplorer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  G::Guid id;
  if (G::ParseGuid(text, &id)) {
    G::Guid again;
    if (!G::ParseGuid(G::FormatGuid(id).substr(1, 36), &again) || !(again == id)) std::abort();
  }
  std::vector<G::Game> games;
  if (!G::ParseStore(text, &games)) return 0;
  const std::string formatted = G::FormatStore(games);
  std::vector<G::Game> again;
  if (!G::ParseStore(formatted, &again) || again != games || G::FormatStore(again) != formatted) std::abort();
  return 0;
}
