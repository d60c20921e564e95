// Finding a block device in sysfs.
#include "run/sysfs.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>

#include "model/read_file.h"

namespace kcli {

namespace {

// The first decimal number of `text`; nullopt when it starts with none.
std::optional<uint64_t> leading_number(const std::string& text) {
  // Blanks before the number are skipped, since meminfo pads its values. Requiring a digit next
  // also turns away "-1", which strtoull would accept and wrap to a huge value.
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos || text[start] < '0' || text[start] > '9') return std::nullopt;
  return std::strtoull(text.c_str() + start, nullptr, 10);
}

// The default huge page size of /proc/meminfo ("Hugepagesize: 2048 kB") in
// KiB; nullopt when it is not there (a kernel without huge pages).
std::optional<uint64_t> default_huge_kib(const std::string& meminfo) {
  const std::string key = "Hugepagesize:";
  const size_t at = meminfo.find(key);
  if (at == std::string::npos) return std::nullopt;
  return leading_number(meminfo.substr(at + key.size()));
}

// The logical block size of the block device `major`:`minor`: its own
// queue's, or for a partition its disk's.
uint32_t logical_block_size(unsigned major, unsigned minor, const std::string& sys_root) {
  const std::optional<std::string> dir = block_device_dir(major, minor, sys_root);
  if (!dir) return 0;
  // A partition's directory (".../vda/vda1") has no queue of its own, so the second path climbs to
  // the disk's. That works because the directory is canonical: ".." of the unresolved link would
  // not lead there by name.
  for (const char* queue : {"/queue/logical_block_size", "/../queue/logical_block_size"}) {
    const std::optional<uint64_t> n = leading_number(read_file(*dir + queue));
    if (n && *n > 0 && *n <= UINT32_MAX) return static_cast<uint32_t>(*n);
  }
  return 0;
}

}  // namespace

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

std::string bracketed_mode(std::string_view text) {
  const size_t open = text.find('[');
  // Without a '[', `open` is npos and this search finds nothing either, so one check afterwards
  // covers both.
  const size_t close = text.find(']', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return "";
  // For "always [madvise] never" the brackets are at 7 and 15, so 7 characters are taken from 8.
  return std::string(text.substr(open + 1, close - open - 1));
}

IoHost read_io_host(const std::string& dir, const std::string& sys_root,
                    const std::string& proc_root) {
  IoHost h;
  const std::string mm = sys_root + "/kernel/mm";
  h.thp = bracketed_mode(read_file(mm + "/transparent_hugepage/enabled"));
  // A missing size compares unequal to 2048, so `pool` then stays unset, as it does for any other
  // default size.
  if (default_huge_kib(read_file(proc_root + "/meminfo")) == 2048u) {
    const std::string pool = mm + "/hugepages/hugepages-2048kB/";
    const std::optional<uint64_t> total = leading_number(read_file(pool + "nr_hugepages"));
    const std::optional<uint64_t> free = leading_number(read_file(pool + "free_hugepages"));
    if (total && free) h.pool = HugePagePool{*total, *free};
  }
  std::string path = dir;
  struct stat st;
  // Climbs one component per failed stat, whatever the error: "/data/a" to "/data" to "/". A
  // relative path that runs out of slashes returns without a direct-I/O unit.
  while (::stat(path.c_str(), &st) != 0) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || path == "/") return h;
    // Cutting at slash 0 would leave an empty path, so the root is named explicitly.
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  // Major 0 marks file systems without a block device of their own, such as tmpfs.
  if (major(st.st_dev) != 0) h.dio_unit = logical_block_size(major(st.st_dev), minor(st.st_dev), sys_root);
  return h;
}

}  // namespace kcli
