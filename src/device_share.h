// Which sessions of this library instance run on which device, so that a
// test can tell whether another session's load on its device was in its
// figures. Calls nothing and takes no lock.
#ifndef KESTRUM_SRC_DEVICE_SHARE_H_
#define KESTRUM_SRC_DEVICE_SHARE_H_

#include <stdint.h>

// What a test saw of other sessions on its device at its start.
struct ks_share_mark {
  uint32_t met;    // the count of sessions that arrived, then
  int32_t shared;  // 1 when another session was on the device, then
};

// Records that the session of slot `slot` (0..KESTRUM_MAX_SESSIONS-1) runs
// on device `dev` (st_dev of its directory) from now until
// ks_share_leave, and tells every session already on that device that one
// arrived. Called by kestrum_start with the slot lock held, before the
// session's driver starts.
void ks_share_enter(int32_t slot, uint64_t dev);

// The session of `slot` no longer runs (its driver has ended its work). A
// slot that never entered, or -1, does nothing.
void ks_share_leave(int32_t slot);

// At the start of a test of the session of `slot` (-1: no slot, nothing is
// ever shared).
ks_share_mark ks_share_begin(int32_t slot);

// At the end of that test: true when another session ran on the same
// device at any moment between the two calls.
bool ks_share_end(int32_t slot, const ks_share_mark& mark);

// In a forked child: no session of the parent runs here.
void ks_share_forget_all();

#endif  // KESTRUM_SRC_DEVICE_SHARE_H_
