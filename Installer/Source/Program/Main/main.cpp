// The installer program.
#include "Program/InstallerMain.h"

int main(int argc, char** argv) { return RunInstallerMain(argc, argv); }
