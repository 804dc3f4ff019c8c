#ifndef WALLPAPER_HOST_MAIN_H_
#define WALLPAPER_HOST_MAIN_H_

#include "net/ipc_msg.h"

// Runs the wallpaper host: the single-instance check, logging, the engine, the command pipe,
// the restore of the last wallpaper, the wait for the stop event and the shutdown. Returns 0 on
// every path. Called once, on the main thread.
int RunHost();

// Carries out one command received on the command pipe; called by the channel on its worker
// tasks, several at once. Commands that arrive once shutdown has begun are dropped.
void OnIPCMsg(const zarn::net::tagIPCMsg& msg);

#endif  // WALLPAPER_HOST_MAIN_H_
