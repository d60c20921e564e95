// Reading a small text file whole: the pseudo-files of procfs and sysfs
// (mount tables, cgroup limits, a device's counters, the CPU's model).
#ifndef KESTRUM_HOST_MODEL_READ_FILE_H_
#define KESTRUM_HOST_MODEL_READ_FILE_H_

#include <string>

namespace kcli {

// The whole text of the file at `path`; empty when it cannot be opened or
// holds nothing, which every caller treats as "not known".
std::string read_file(const std::string& path);

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_READ_FILE_H_
