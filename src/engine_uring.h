// The io_uring engine of the timed run: each thread of a row owns a ring
// and keeps the row's in_flight transfers submitted on it, submitting a new
// one for every completion it reaps. Calls the system and liburing only
// through g_ks_sys, and platform for the clock, buffers, threads and sleep.
#ifndef KESTRUM_SRC_ENGINE_URING_H_
#define KESTRUM_SRC_ENGINE_URING_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "engine_figures.h"
#include "test_file.h"
#include "timed_run.h"

// ks_run_uring's answer when the kernel refuses io_uring itself (no such
// call, ENOSYS; forbidden by a seccomp filter or kernel.io_uring_disabled,
// EPERM or EACCES): nothing ran, and detail->engine (when given) holds the
// threads engine with the refusal's errno. Never an errno, never
// KS_CANCELLED.
constexpr int32_t KS_URING_REFUSED = 2;

// Runs one test as ks_run_test does, with spec->threads threads of
// spec->in_flight transfers each, and with the same results: 0 measured,
// KS_CANCELLED, -EINVAL for bad arguments, -ENOMEM, -errno of a ring that
// could not be set up, or of the earliest transfer failure when every
// transfer slot failed or none completed and one failed. A transfer slot
// whose completion carries an error (or moves fewer bytes than asked, EIO)
// ends alone, as a worker of the threads engine does: the ring goes on with
// the others, and the slot counts in the detail's worker_errors. Latency is
// per transfer, from the clock read just before the submission that carried
// it to the clock read after the wait that reaped it. The arena's buffers
// and the file are registered with each ring where the kernel allows it;
// ring flags the kernel refuses are dropped. Stops within one sampling
// pass of *cancel, after reaping every transfer in flight: no ring,
// registration or descriptor outlives the call. Returns KS_URING_REFUSED
// (and runs nothing) when io_uring is refused.
int32_t ks_run_uring(ks_file* file, uint64_t file_size, const test_spec* spec,
                     const std::atomic<int32_t>* cancel, std::atomic<double>* live_mbps,
                     test_result* result, test_detail* detail);

// The longest text of ks_engine_detail_json, with its NUL.
constexpr size_t KS_ENGINE_DETAIL_CAP = 768;

// Writes the engine's part of one test's detail report into `out` (`cap`
// bytes, NUL-terminated): keys that begin with a comma, to follow the
// test's other keys, read from `f` as the detail's `phase` announces it
// (the CPU and depth figures only at KS_DETAIL_FINAL). Returns the length
// written, or `cap` when it did not fit. Numbers in the C locale's form;
// the caller holds the thread in it.
size_t ks_engine_detail_json(const ks_engine_figures& f, int32_t phase, uint64_t ops,
                             char* out, size_t cap);

#endif  // KESTRUM_SRC_ENGINE_URING_H_
