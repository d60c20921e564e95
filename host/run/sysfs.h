// Finding a block device in sysfs: the helpers that the prechecks (which
// name the device) and the device counters (which read its statistics)
// share, so both resolve a device number the same way; and what sysfs says
// about the huge pages and the direct-I/O unit a run's transfers meet.
#ifndef KESTRUM_HOST_RUN_SYSFS_H_
#define KESTRUM_HOST_RUN_SYSFS_H_

#include <optional>
#include <string>
#include <string_view>

#include "model/io_host.h"

namespace kcli {

// The last component of `path` ("vda1" of ".../block/vda/vda1"); `path`
// itself when it has no '/'.
std::string base_name(const std::string& path);

// The canonical sysfs directory of the block device `major`:`minor`, which
// `sys_root`/dev/block/MAJ:MIN links to; nullopt when the number has no
// block device behind it.
std::optional<std::string> block_device_dir(unsigned major, unsigned minor,
                                            const std::string& sys_root);

// The mode that a transparent_hugepage/enabled text marks with brackets:
// "madvise" of "always [madvise] never"; empty when none is marked.
std::string bracketed_mode(std::string_view text);

// The machine's huge pages and the direct-I/O unit of the block device
// that holds `dir` (or, while `dir` does not exist, its nearest existing
// parent), read from `sys_root` and `proc_root`/meminfo.
IoHost read_io_host(const std::string& dir, const std::string& sys_root = "/sys",
                    const std::string& proc_root = "/proc");

}  // namespace kcli

#endif  // KESTRUM_HOST_RUN_SYSFS_H_
