// Whether this process may make an io_uring ring: what the library's
// first ring of a row will meet, asked before the run so that the banner
// can say which engine the rows run on. The library decides for itself;
// its detail report names the engine each row ran on.
#ifndef KESTRUM_HOST_RUN_ENGINE_PROBE_H_
#define KESTRUM_HOST_RUN_ENGINE_PROBE_H_

namespace kcli {

// The errno with which the kernel refuses a ring here (ENOSYS: no
// io_uring; EPERM, EACCES: a seccomp filter, kernel.io_uring_disabled or
// the io_uring group), which makes the library run its rows on threads;
// 0 when a ring can be made, or when it fails for another reason, which
// the run itself then reports.
int io_uring_refusal();

}  // namespace kcli

#endif  // KESTRUM_HOST_RUN_ENGINE_PROBE_H_
