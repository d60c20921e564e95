// The test plan: the eight tests that the bits of a session's mask select,
// in run order, each with its texts and what the runner needs to run it.
// Holds data only; calls nothing.
#ifndef KESTRUM_SRC_PLAN_H_
#define KESTRUM_SRC_PLAN_H_

#include <stdint.h>

#include "timed_run.h"

constexpr int32_t KS_TESTS = 8;

// One test. Rows 2k and 2k+1 are the read and the write test of result row
// k and share its row name and its block size, threads and pattern.
struct ks_plan_entry {
  const char* label;     // the progress report's current_test, the error texts
  const char* row_name;  // the result report's row of the pair
  test_spec spec;        // duration_ms 0: the session's duration is set per run
};

// Row i is the test of mask bit i (KESTRUM_SEQ1M_Q8T1_READ is bit 0).
extern const ks_plan_entry KS_PLAN[KS_TESTS];

#endif  // KESTRUM_SRC_PLAN_H_
