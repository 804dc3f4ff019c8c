#ifndef PLATFORM_WINDOW_HANDLE_H_
#define PLATFORM_WINDOW_HANDLE_H_

#include <cstdint>

namespace platform {

// Names a top-level window: on this platform an X11 window id, on others the system's handle
// value. 0 names no window.
using WindowHandle = std::uintptr_t;

}  // namespace platform

#endif  // PLATFORM_WINDOW_HANDLE_H_
