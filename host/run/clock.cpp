#include "run/clock.h"

#include <time.h>

namespace kcli {

ClockSync clock_sync_of(const struct timex& tx, int state) {
  ClockSync c;
  if (state < 0) return c;
  c.known = true;
  c.synchronised = state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
  const int64_t unit = (tx.status & STA_NANO) != 0 ? 1 : 1000;
  c.offset_ns = static_cast<int64_t>(tx.offset) * unit;
  // maxerror is always in µs, whatever STA_NANO says of the offset.
  c.max_error_ns = static_cast<int64_t>(tx.maxerror) * 1000;
  return c;
}

ClockSync read_clock_sync() {
  struct timex tx {};
  tx.modes = 0;  // read only
  const int state = adjtimex(&tx);
  return clock_sync_of(tx, state);
}

int64_t realtime_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace kcli
