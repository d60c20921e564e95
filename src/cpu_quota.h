// The CPU bandwidth that the kernel's control groups grant the process
// (a quota of CPU time per period) and what their throttling has cost it,
// read at each test's start and end so that a test held back by a quota
// says so instead of passing for the device's figures.
#ifndef KESTRUM_SRC_CPU_QUOTA_H_
#define KESTRUM_SRC_CPU_QUOTA_H_

#include <stdint.h>

#include "timed_run.h"

// One reading of the cpu controller of the process's control group.
// A value-initialised record means: no quota, no counters.
struct ks_cpu_quota {
  // quota / period of the tightest limit on the way from the process's
  // group up to the hierarchy's root, in CPUs; 0 when no group limits it.
  double limit_cpus = 0.0;
  // 1 when the throttling counters below were read (from the group that
  // holds the tightest limit, or the process's own group when none does).
  int32_t have_stat = 0;
  uint64_t nr_periods = 0;    // quota periods that have begun
  uint64_t nr_throttled = 0;  // periods in which the group was held back
  // Time the group's threads were held back, summed over the CPUs they
  // were held on (as the kernel counts it), in microseconds.
  uint64_t throttled_us = 0;
  // The identity of the counters' file: two readings of different groups
  // (the process was moved) are never set against each other.
  uint64_t stat_dev = 0;
  uint64_t stat_ino = 0;
};

// Where the kernel tells the process's groups: its mount table (for where
// each hierarchy is mounted) and its own membership list.
struct ks_cgroup_sources {
  const char* mountinfo;
  const char* cgroup;
};

// /proc/self/mountinfo and /proc/self/cgroup.
extern const ks_cgroup_sources KS_CGROUP_SELF;

// Reads the limit and the counters of the process's cpu controller: the
// unified hierarchy's cpu.max and cpu.stat where the controller is there,
// else the cpu hierarchy's cpu.cfs_quota_us, cpu.cfs_period_us and
// cpu.stat. Returns 0 (a process in no limited group gets a record without
// a limit), or -errno when the membership list or the mount table cannot
// be read; `out` then holds no limit and no counters. Files are read
// through g_ks_sys into fixed buffers on the stack (under 3 KiB); nothing
// is allocated. Any thread.
int32_t ks_cpu_quota_read(const ks_cgroup_sources* src, ks_cpu_quota* out);

// The CPUs a test's workers can use at most: the fewer of the affinity's
// `cpus` (0: unknown) and the quota's CPUs (0: none); 0 when neither is
// known.
double ks_effective_cpus(int32_t cpus, const ks_cpu_quota& q);

// At a test's start, after d->cpus is set and before the runner publishes
// KS_DETAIL_RUNNING: stores the effective CPUs into `d` and returns the
// reading that ks_cpu_test_end sets the end's against.
ks_cpu_quota ks_cpu_test_begin(test_detail* d);

// At the test's end: lowers the effective CPUs should the quota have
// tightened, and publishes the throttling over the test when both readings
// had the counters of the same group.
void ks_cpu_test_end(test_detail* d, const ks_cpu_quota& begin);

#endif  // KESTRUM_SRC_CPU_QUOTA_H_
