// Finding a block device in sysfs.
#include "run/sysfs.h"

#include <limits.h>
#include <stdlib.h>

namespace kcli {

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> block_device_dir(unsigned major, unsigned minor,
                                            const std::string& sys_root) {
  const std::string link =
      sys_root + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  char resolved[PATH_MAX];
  if (realpath(link.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

}  // namespace kcli
