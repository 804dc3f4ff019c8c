#ifndef PLATFORM_MODULE_H_
#define PLATFORM_MODULE_H_

#include <string>

namespace platform {

// Returns the full path of the running executable (narrow text), or an empty string on failure.
std::string ExecutablePath();

// Returns the path separator of this platform: '/' here.
constexpr char kPathSeparator = '/';

}  // namespace platform

#endif  // PLATFORM_MODULE_H_
