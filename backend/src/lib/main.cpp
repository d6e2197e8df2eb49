// The desktop program's entry: everything happens in app_run.
#include "lib/startup.h"

int main(int argc, char** argv) { return velbrin::lib::app_run(argc, argv); }
