#ifndef WALLPAPER_CRASH_SIGNAL_SAFE_FORMAT_H_
#define WALLPAPER_CRASH_SIGNAL_SAFE_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace zarn::base {

inline constexpr std::uint32_t kFormatInvalidArgument = 0x80070057;
inline constexpr std::uint32_t kFormatInsufficientBuffer = 0x8007007A;

// Bounded printf-style formatting of wide text into |buffer| of |count| characters, for crash
// handlers: async-signal-safe (no allocation, no locale, no stdio). Results as the bounded
// formatter of the base library: 0 when the text fits; kFormatInsufficientBuffer when it does not
// (the buffer then holds the first count - 1 characters); kFormatInvalidArgument when |count| is 0
// or above 2,147,483,647. The buffer is NUL-terminated whenever count > 0.
//
// Conversions: %d and %ld (signed), %u and %lu (unsigned), each with an optional '0' flag and a
// width; %s and %ls take a wide string (const wchar_t*, null prints "(null)"); %% is a percent
// sign. Anything else makes the call fail with kFormatInvalidArgument and an empty buffer.
std::uint32_t FormatToBufferSignalSafe(wchar_t* buffer, std::size_t count, const wchar_t* format,
                                       ...);

}  // namespace zarn::base

#endif  // WALLPAPER_CRASH_SIGNAL_SAFE_FORMAT_H_
