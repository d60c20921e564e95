// Finding a block device in sysfs: the helpers that the prechecks (which
// name the device) and the device counters (which read its statistics)
// share, so both resolve a device number the same way.
#ifndef KESTRUM_HOST_RUN_SYSFS_H_
#define KESTRUM_HOST_RUN_SYSFS_H_

#include <optional>
#include <string>

namespace kcli {

// The last component of `path` ("vda1" of ".../block/vda/vda1"); `path`
// itself when it has no '/'.
std::string base_name(const std::string& path);

// The canonical sysfs directory of the block device `major`:`minor`, which
// `sys_root`/dev/block/MAJ:MIN links to; nullopt when the number has no
// block device behind it.
std::optional<std::string> block_device_dir(unsigned major, unsigned minor,
                                            const std::string& sys_root);

}  // namespace kcli

#endif  // KESTRUM_HOST_RUN_SYSFS_H_
