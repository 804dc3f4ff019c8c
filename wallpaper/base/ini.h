#ifndef WALLPAPER_BASE_INI_H_
#define WALLPAPER_BASE_INI_H_

#include "base/strings.h"

namespace zarn {
namespace base {

// Reads string values from one settings file in the INI format ("[section]", "key=value").
// Any thread may use it; each read opens the file afresh.
class Ini {
 public:
  // Binds to the file at |path| (full path). A path of 260 characters or more is cut to 259.
  explicit Ini(const wchar_t* path);
  virtual ~Ini();

  // Reads the value of |key| in |section| (names compared without regard to ASCII case) into
  // |value|. Returns true when the key was found (also with an empty value); false, with
  // |value| empty, when the file, the section or the key is missing. With an empty path it
  // returns false and leaves |value| untouched.
  bool ReadString(const wchar_t* section, const wchar_t* key, StringW& value) const;

 private:
  static constexpr std::size_t kPathCapacity = 260;
  wchar_t path_[kPathCapacity];
};

}  // namespace base
}  // namespace zarn

#endif  // WALLPAPER_BASE_INI_H_
