#ifndef PLATFORM_THREAD_ID_H_
#define PLATFORM_THREAD_ID_H_

#include <cstdint>

namespace platform {

// Returns the system-wide identifier of the calling thread (unique among the live threads of the
// system, as shown by process tools). Any thread may call it.
std::uint32_t CurrentThreadId();

}  // namespace platform

#endif  // PLATFORM_THREAD_ID_H_
