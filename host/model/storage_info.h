// What a run's directory stands on, as the prechecks found it
// (run/storage.h): the file system, the block device, whether it is memory.
#ifndef KESTRUM_HOST_MODEL_STORAGE_INFO_H_
#define KESTRUM_HOST_MODEL_STORAGE_INFO_H_

#include <cstdint>
#include <optional>
#include <string>

namespace kcli {

// The block device behind a file system: its name ("vda1"), its disk
// ("vda"), the disk's model and rotational flag when sysfs has them, and
// the device's size.
struct DeviceInfo {
  std::string name;
  std::string disk;
  std::string model;
  uint64_t size_bytes = 0;
  std::optional<bool> rotational;
};

struct Storage {
  std::string path;         // canonical absolute directory
  std::string fs_type;      // "ext4"; empty when unknown
  std::string mount_point;  // "/"
  std::string source;       // "/dev/vda"
  std::string device;       // describe_block_device, or empty
  unsigned dev_major = 0;   // the block device's number; 0 when there is none
  unsigned dev_minor = 0;
  bool memory = false;      // tmpfs, ramfs or a RAM-backed disk: not storage
  // The memory file system that holds the files ("tmpfs", "ramfs"; for an
  // overlay, its upper layer's), whose size the memory available limits.
  std::string memory_fs;
};

// The warning for a directory on memory (`s.memory`): "/dev/shm is on
// tmpfs, which is memory: this measures RAM, not storage". Printable.
std::string memory_warning(const Storage& s);

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_STORAGE_INFO_H_
