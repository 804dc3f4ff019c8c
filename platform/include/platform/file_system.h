#ifndef PLATFORM_FILE_SYSTEM_H_
#define PLATFORM_FILE_SYSTEM_H_

#include <string>

namespace platform {

// Removes |path| and everything below it without asking anything. Symbolic links are removed as
// links: their targets are never entered or touched. Returns true when nothing of |path| remains;
// false when the path does not exist or something could not be removed.
bool DeleteTree(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_FILE_SYSTEM_H_
