// Entry of the wallpaper host. It reads no command line.
//
// The crash filters come first: a fault on another thread writes a dump and ends the process; a
// fault in the host's body writes a dump and the entry returns 0 through the normal exit path.
#include "crash/crash_dump.h"
#include "host/main.h"

int main() { return zarn::base::RunWithCrashGuard(RunHost); }
