// Entry of the wallpaper host. It reads no command line.
#include "host/main.h"

int main() { return RunHost(); }
