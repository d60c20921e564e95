#include "run/engine_probe.h"

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kcli {

int io_uring_refusal() {
  io_uring_params params{};
  // The smallest ring there is, closed at once: no memory stays pinned.
  const long fd = syscall(__NR_io_uring_setup, 1, &params);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return 0;
  }
  const int err = errno;
  return err == ENOSYS || err == EPERM || err == EACCES ? err : 0;
}

}  // namespace kcli
