// make_demo_media: writes the install media of the demo game "Velmora II".
//
//   make_demo_media <installer program> <media folder> <theme.ogg> [appended|final]
#include <cstdio>
#include <string>

#include "Demo/DemoGame.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s <installer program> <media folder> <theme.ogg> [appended|final]\n", argv[0]);
    return 2;
  }
  const std::string layoutName = argc == 5 ? argv[4] : "appended";
  if (layoutName != "appended" && layoutName != "final") {
    std::fprintf(stderr, "unknown layout \"%s\" (appended or final)\n", layoutName.c_str());
    return 2;
  }
  std::string ogg;
  if (!Demo::ReadHostFile(argv[3], &ogg) || ogg.empty()) {
    std::fprintf(stderr, "cannot read the theme %s\n", argv[3]);
    return 1;
  }
  std::string error;
  if (!Demo::MakeMedia(argv[1], argv[2], ogg, layoutName == "final" ? Demo::Layout::kFinal : Demo::Layout::kAppended,
                       &error)) {
    std::fprintf(stderr, "make_demo_media: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s/%s\n", argv[2], Demo::kSetupName);
  return 0;
}
