#pragma once
// What the archives in data/previous-writer-*.tqx hold. They were written by
// the writer as it was before empty hash slots were written all 0xFF, the
// listfile was ordered case-blind and every commit rebuilt the hash table:
// they keep showing that archives written then still open, read and take
// changes.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace PreviousWriter {

struct File {
  std::string name;
  std::string data;
  uint32_t flags = 0;  // create flags
  uint64_t time = 0;   // file time set after writing, 0 for none
  uint32_t chunk = 0;  // written in pieces of this size (0: at once)
};

inline std::string Bytes(uint32_t seed, size_t n, int kind) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0:
        s[i] = static_cast<char>(rng());
        break;  // random
      case 1:
        s[i] = "lorem ipsum dolor sit amet\n"[rng() % 27];
        break;  // text
      default:
        s[i] = (rng() % 61 == 0) ? static_cast<char>(rng()) : '\0';  // mostly zeros
    }
  }
  return s;
}

// Archive a, first commit: 4096-byte sectors, 100 bytes of user data,
// compressed tables, methods sparse and zlib (best), CRC-32 and MD5.
inline std::vector<File> FirstCommitA() {
  return {
      {"Data\\Readme.txt", Bytes(1, 9000, 1), 0x200, 0x01D0000000000001ull},
      {"data\\zeros.bin", Bytes(2, 20000, 2), 0x200},
      {"data_x\\Random.bin", Bytes(3, 7000, 0), 0x200},
      {"dataa\\one.txt", Bytes(4, 3000, 1), 0x200, 0x01D0000000000004ull},
      {"Plain\\stored.bin", Bytes(5, 5000, 0), 0},
      {"empty_compressed", "", 0x200},
      {"empty_plain", "", 0},
      {"Sub\\Deep\\Tree\\leaf.dat", Bytes(6, 70000, 1), 0x200, 0, 1000},
      {"exact.bin", Bytes(7, 8192, 1), 0x200},
  };
}
inline const char* kMarkerA = "Gone\\marker.txt";

// Second commit of a, opened read-write: one file removed, one replaced, one added.
inline const char* kRemovedA = "data_x\\Random.bin";
inline File ReplacedA() { return {"Data\\Readme.txt", Bytes(11, 12000, 1), 0x201}; }
inline File AddedA() { return {"later.txt", Bytes(12, 4500, 1), 0x200}; }

// What a holds after both commits.
inline std::vector<File> FinalA() {
  std::vector<File> out;
  for (File f : FirstCommitA()) {
    if (f.name == kRemovedA) continue;
    if (f.name == ReplacedA().name) f = ReplacedA();
    out.push_back(f);
  }
  out.push_back(AddedA());
  return out;
}

// Archive b: 512-byte sectors, defaults otherwise, 300 files.
inline std::vector<File> FilesB() {
  std::vector<File> out;
  for (uint32_t i = 0; i < 300; ++i)
    out.push_back({"f\\" + std::to_string(i) + ".txt", Bytes(100 + i, (i * 37) % 900, i % 3 == 0 ? 0 : 1),
                   i % 4 == 0 ? 0u : 0x200u});
  return out;
}

}  // namespace PreviousWriter
