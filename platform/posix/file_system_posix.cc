#include "platform/file_system.h"

#include <filesystem>
#include <system_error>

namespace platform {

bool DeleteTree(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // symlink_status: a link named by |path| itself is removed as a link, never followed.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return false;
  // remove_all removes links inside the tree as links and never enters their targets.
  std::filesystem::remove_all(path, ec);
  if (ec) return false;
  return !std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace platform
