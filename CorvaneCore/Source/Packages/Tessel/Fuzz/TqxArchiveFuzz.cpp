// Fuzz target over archives from outside: open one from memory, enumerate it
// and read every file it names, whole and from an offset. Seeds: archives
// written by TestSupport/Tqx in many forms (corpus/tqx_archive).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "IO/IOLayers.h"
#include "Tessel/GrFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  System_Tessel::MemoryBuffer memory(size);
  if (size) std::memcpy(memory.Data(), data, size);
  System_Tessel::IOUnitHandle* unit = nullptr;
  if (!System_Tessel::OpenMemoryIOUnit(&unit, &memory)) return 0;
  uint32_t archive = 0;
  if (GrFileOpenArchiveFromFile(unit, "fuzz", 0, GRFILE_OPEN_READ_TABLES, &archive)) {
    std::vector<std::string> names = {"(listfile)", "(attributes)"};
    Corvane::Tessel::Enumerator* e = nullptr;
    if (GrFileOpenArchiveEnumerator(archive, "", 0xB, &e)) {
      char name[1100];
      for (int i = 0; i < 256; ++i) {
        uint32_t r = GrFileEnumeratorNext(e, name, sizeof name);
        if (r != GRFILE_ENUM_FILE && r != GRFILE_ENUM_DELETED_FILE) break;
        names.push_back(name);
      }
      GrFileCloseEnumerator(e);
    }
    for (const auto& n : names) {
      void* buffer = nullptr;
      uint64_t length = 0;
      if (GrFileLoadFile(archive, n.c_str(), &buffer, &length, 1, 0)) GrFileFreeBuffer(buffer);
      GrFileHandle file = nullptr;
      if (GrFileOpenFile(archive, n.c_str(), GRFILE_FILE_REPAIR, &file) == 1) {
        char chunk[777];
        uint32_t got = 0;
        GrFileSetFilePointer(file, 333, nullptr, 0);
        GrFileReadFile(file, chunk, sizeof chunk, &got);
        GrFileCloseFile(file);
      }
    }
    GrFileCloseArchive(archive);
  }
  System_Tessel::IOUnitHandle::Free(unit);
  return 0;
}
