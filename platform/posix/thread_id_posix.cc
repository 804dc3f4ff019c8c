#include "platform/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

std::uint32_t CurrentThreadId() {
  // The kernel's thread id, as process tools show it.
  return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

}  // namespace platform
