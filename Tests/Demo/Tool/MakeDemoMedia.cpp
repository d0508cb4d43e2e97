// make_demo_media: writes the install media of the demo game "Velmora II".
//
//   make_demo_media <installer program> <media folder> <theme.ogg> [appended|final]
//                   [--data-file <name in the data archive>=<host file>]...
#include <cstdio>
#include <string>
#include <vector>

#include "Demo/DemoGame.h"

// Parses the command line, loads the host files it names into memory and hands everything to
// Demo::MakeMedia, which does the writing. Each --data-file is read during parsing; the argument
// count and the layout are checked after that, before the theme is read. Usage errors return 2,
// while an unreadable file or a failed MakeMedia returns 1. The setup path goes to standard output
// only on success.
int main(int argc, char** argv) {
  std::vector<std::string> positional;
  Demo::MediaOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data-file" && i + 1 < argc) {
      const std::string pair = argv[++i];
      // Only the first '=' splits, so "a=b=c" names the entry "a" and reads host file "b=c". An
      // empty name is refused.
      const size_t equals = pair.find('=');
      Demo::GameFile file;
      if (equals == std::string::npos || equals == 0 || !Demo::ReadHostFile(pair.substr(equals + 1), &file.data)) {
        std::fprintf(stderr, "cannot read the data file of \"%s\" (name=host file)\n", pair.c_str());
        return 1;
      }
      file.name = pair.substr(0, equals);
      options.extraDataFiles.push_back(std::move(file));
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 3 || positional.size() > 4) {
    std::fprintf(stderr,
                 "usage: %s <installer program> <media folder> <theme.ogg> [appended|final] "
                 "[--data-file <name>=<host file>]...\n",
                 argv[0]);
    return 2;
  }
  const std::string layoutName = positional.size() == 4 ? positional[3] : "appended";
  if (layoutName != "appended" && layoutName != "final") {
    std::fprintf(stderr, "unknown layout \"%s\" (appended or final)\n", layoutName.c_str());
    return 2;
  }
  std::string ogg;
  // An empty theme file counts as a failure too.
  if (!Demo::ReadHostFile(positional[2], &ogg) || ogg.empty()) {
    std::fprintf(stderr, "cannot read the theme %s\n", positional[2].c_str());
    return 1;
  }
  std::string error;
  if (!Demo::MakeMedia(positional[0], positional[1], ogg,
                       layoutName == "final" ? Demo::Layout::kFinal : Demo::Layout::kAppended, options, &error)) {
    std::fprintf(stderr, "make_demo_media: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s/%s\n", positional[1].c_str(), Demo::kSetupName);
  return 0;
}
