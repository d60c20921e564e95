// The device table of device_share.h: per slot, whether its session runs,
// its device, and how many sessions arrived on that device since.
//
// A test of session A is shared when another session B was on A's device
// at some moment of the test. B's presence spans from its start to the end
// of its driver. Either B was present when the test began (the scan at its
// start sees it), or B arrived later and, on arriving, counted itself in
// A's `met` (the count at the test's end differs from the one at its
// start). Every access is sequentially consistent: B stores its presence
// before it reads A's, and A reads its count before it scans for B, so at
// least one of the two sees the other.
#include "device_share.h"

#include <atomic>

#include "kestrum.h"

namespace {

std::atomic<int32_t> g_present[KESTRUM_MAX_SESSIONS];
std::atomic<uint64_t> g_device[KESTRUM_MAX_SESSIONS];
std::atomic<uint32_t> g_met[KESTRUM_MAX_SESSIONS];

bool valid(int32_t slot) { return slot >= 0 && slot < KESTRUM_MAX_SESSIONS; }

// Whether a session other than `slot` is on `slot`'s device now.
bool another_on_device(int32_t slot) {
  const uint64_t dev = g_device[slot].load(std::memory_order_seq_cst);
  for (int32_t j = 0; j < KESTRUM_MAX_SESSIONS; ++j) {
    if (j == slot || g_present[j].load(std::memory_order_seq_cst) == 0) continue;
    if (g_device[j].load(std::memory_order_seq_cst) == dev) return true;
  }
  return false;
}

}  // namespace

void ks_share_enter(int32_t slot, uint64_t dev) {
  if (!valid(slot)) return;
  g_device[slot].store(dev, std::memory_order_seq_cst);
  g_present[slot].store(1, std::memory_order_seq_cst);
  for (int32_t j = 0; j < KESTRUM_MAX_SESSIONS; ++j) {
    if (j == slot || g_present[j].load(std::memory_order_seq_cst) == 0) continue;
    if (g_device[j].load(std::memory_order_seq_cst) == dev) {
      g_met[j].fetch_add(1, std::memory_order_seq_cst);
    }
  }
}

void ks_share_leave(int32_t slot) {
  if (valid(slot)) g_present[slot].store(0, std::memory_order_seq_cst);
}

ks_share_mark ks_share_begin(int32_t slot) {
  if (!valid(slot) || g_present[slot].load(std::memory_order_seq_cst) == 0) return {0, 0};
  const uint32_t met = g_met[slot].load(std::memory_order_seq_cst);
  return {met, another_on_device(slot) ? 1 : 0};
}

bool ks_share_end(int32_t slot, const ks_share_mark& mark) {
  if (!valid(slot) || g_present[slot].load(std::memory_order_seq_cst) == 0) return false;
  return mark.shared != 0 || g_met[slot].load(std::memory_order_seq_cst) != mark.met;
}

void ks_share_forget_all() {
  for (std::atomic<int32_t>& p : g_present) p.store(0, std::memory_order_seq_cst);
}
