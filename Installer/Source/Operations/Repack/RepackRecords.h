#pragma once
// What a `repack` operation hands its converter, and the converter its job
// chain: the eight inputs, the output and the context; and the lookup of an
// input in the archives of its channel.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/InstallerState.h"
#include "Engine/InstallerStatus.h"
#include "Engine/TQXArchive.h"

class RepackTarget;

struct RepackInputs {
  static constexpr uint32_t kCount = 8;
  std::string names[kCount];
  uint32_t channels[kCount] = {};
  FileVariantSelector views[kCount] = {};
};

struct RepackOutput {
  RepackTarget* target = nullptr;
  std::string to;
  std::string options;
};

struct RepackContext {
  uint32_t size = 0xFFFFFFFF;
  bool estimate = false;
  uint32_t fileListLine = 0;
  float weight = 0;
};

// The archives an input may lie in, newest last, with the state's paths the
// lookup of a disk input needs: taken on the install thread, so a patch
// set-up job on the read thread looks up what the script had open then.
struct InputSearch {
  std::vector<ArchiveEntry> archives;
  std::string basePath;
  std::string sourcePath;
  int32_t pass = 0;

  // The state's search list of the channel and its paths now.
  static InputSearch OfChannel(uint32_t channel);
};

// Finds an input: in the archives of the list, newest first (a reused
// archive only for a selector that is not the default one), or, with an
// empty list, on disk where the conflict manager has it at this pass.
// foundArchive is the archive that holds the name (0: none, or on disk);
// name is what the lookup opens. SUCCESS unless the disk path is refused.
InstallerStatus LocateRepackInput(std::string_view path, const FileVariantSelector& view, const InputSearch& search,
                                  uint32_t& foundArchive, std::string& name);
