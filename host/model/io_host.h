// What the machine offers a run's transfers beyond its directory: the pool
// of 2 MiB huge pages and the transparent huge pages that the library's
// 1 MiB transfer buffers ask for, and the direct-I/O unit of the device
// under the directory. run/sysfs.h reads them; the fio jobs match them.
#ifndef KESTRUM_HOST_MODEL_IO_HOST_H_
#define KESTRUM_HOST_MODEL_IO_HOST_H_

#include <cstdint>
#include <optional>
#include <string>

namespace kcli {

// The kernel's pool of 2 MiB huge pages (hugetlbfs, MAP_HUGETLB): how many
// it holds and how many of them nobody has taken.
struct HugePagePool {
  uint64_t total = 0;
  uint64_t free = 0;
};

struct IoHost {
  // nullopt: the kernel has no pool of 2 MiB pages, or its default huge
  // page is of another size (which MAP_HUGETLB would hand out instead).
  std::optional<HugePagePool> pool;
  // The mode of transparent huge pages: "always", "madvise" or "never";
  // empty when the kernel has none or does not say.
  std::string thp;
  // The logical block size of the directory's block device, the unit every
  // direct transfer's offset and length must be a multiple of; 0 when the
  // directory has no block device (tmpfs) or sysfs does not say.
  uint32_t dio_unit = 0;
};

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_IO_HOST_H_
