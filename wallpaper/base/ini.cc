/*
 * Reads string values from a profile file whose path is copied in at construction. ReadString
 * grows its buffer until the value fits, then judges success by the character count and the
 * profile error.
 */
#include "base/ini.h"

#include <cstdint>
#include <memory>
#include <new>

#include "platform/private_profile.h"

namespace zarn {
namespace base {
namespace {

constexpr std::uint32_t kFirstSize = 255;
constexpr std::uint32_t kGrowth = 1024;

}  // namespace

Ini::Ini(const wchar_t* path) : path_{} { CopyToBuffer(path_, kPathCapacity, path); }

Ini::~Ini() = default;

bool Ini::ReadString(const wchar_t* section, const wchar_t* key, StringW& value) const {
  // An empty stored path fails at once and leaves value untouched.
  if (path_[0] == L'\0') return false;
  std::uint32_t size = kFirstSize;
  std::unique_ptr<wchar_t[]> buffer(new (std::nothrow) wchar_t[size]);
  std::uint32_t count = 0;
  std::uint32_t last_error = 0;
  for (;;) {
    if (!buffer) {
      value = StringW();
      return false;
    }
    count = platform::ReadProfileString(section, key, L"", buffer.get(), size, path_);
    last_error = platform::LastProfileError();
    // A value that filled the buffer may have been cut: read it again with more room.
    if (count == 0 || count != size - 1) break;
    // Stops growing before size would overflow; the possibly cut value is returned.
    if (size > UINT32_MAX - kGrowth) break;
    size += kGrowth;
    buffer.reset(new (std::nothrow) wchar_t[size]);
  }
  // An empty value still counts as found when the read reported no error.
  const bool found = count != 0 || last_error == 0;
  value = StringW(buffer.get());
  return found;
}

}  // namespace base
}  // namespace zarn
