// What the kernel says of the wall clock's synchronisation, read once when
// a scheduled run's document is written.
#ifndef KESTRUM_HOST_RUN_CLOCK_H_
#define KESTRUM_HOST_RUN_CLOCK_H_

#include <sys/timex.h>

#include "model/schedule.h"

namespace kcli {

// The kernel's NTP state as ClockSync: `state` is what adjtimex returned
// for `tx` (TIME_ERROR or -1 for a clock the kernel calls unsynchronised
// or a failed call), offsets in ns whether `tx` counts in µs or in ns
// (STA_NANO).
ClockSync clock_sync_of(const struct timex& tx, int state);

// The clock's state now, from adjtimex in read-only mode; `known` false
// when the call fails (a seccomp filter, say). Never blocks, changes
// nothing.
ClockSync read_clock_sync();

// CLOCK_REALTIME now, in ns.
int64_t realtime_ns();

}  // namespace kcli

#endif  // KESTRUM_HOST_RUN_CLOCK_H_
