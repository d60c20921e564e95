// The test plans: the eight tests that the bits of a kestrum_start mask
// select, and the rows of a session, with their labels, whether they came
// from that table or from a host's kestrum_plan. Also the check of a
// host's plan against the limits of the header.
#ifndef KESTRUM_SRC_PLAN_H_
#define KESTRUM_SRC_PLAN_H_

#include <stddef.h>
#include <stdint.h>

#include "kestrum.h"
#include "timed_run.h"

constexpr int32_t KS_TESTS = 8;
// The most rows one session holds: a plan's, or the eight of the mask.
constexpr int32_t KS_MAX_ROWS = KESTRUM_PLAN_MAX_ROWS;
static_assert(KS_MAX_ROWS >= KS_TESTS, "a session holds the eight tests of a mask");

// One test. Rows 2k and 2k+1 are the read and the write test of result row
// k and share its row name and its block size, threads and pattern.
struct ks_plan_entry {
  const char* label;     // the progress report's current_test, the error texts
  const char* row_name;  // the result report's row of the pair
  test_spec spec;        // duration_ms 0: the session's duration is set per run
};

// Row i is the test of mask bit i (KESTRUM_SEQ1M_Q8T1_READ is bit 0).
extern const ks_plan_entry KS_PLAN[KS_TESTS];

// The longest label: "SEQ512K Q256T64 Write", "RND64M Q256T64 Mix99".
constexpr size_t KS_LABEL_CAP = 32;
constexpr size_t KS_ROW_NAME_CAP = 24;

// A row of a session, held in the session with its own texts. `selected`
// is 0 for a test of the table that the mask leaves out (the row keeps its
// place, so that the 1.0 reports find every test at its bit).
struct ks_session_row {
  char label[KS_LABEL_CAP];
  char name[KS_ROW_NAME_CAP];
  test_spec spec;
  int32_t selected;
};

// The rows of a kestrum_start session: the eight tests of KS_PLAN at
// their bits, selected by `mask`, with their texts; *count becomes 8.
void ks_rows_from_mask(uint32_t mask, ks_session_row* rows, int32_t* count);

// Builds the row name ("SEQ128K Q32T1") and the label ("SEQ128K Q32T1
// Read", "RND4K Q1T1 Mix70") of a plan row: SEQ or RND, the block size
// (512, 1K..512K, 1M..64M), Q the transfers in flight per thread, T the
// threads, then Read, Write or MixNN for the read share. Both texts always
// end with a NUL inside their capacities (at least KS_ROW_NAME_CAP and
// KS_LABEL_CAP for every row inside the limits).
void ks_row_texts(uint32_t random, uint32_t read_pct, uint32_t block_size, uint32_t in_flight,
                  uint32_t threads, char* name, size_t name_cap, char* label, size_t label_cap);

// A host's plan as a session runs it, once checked.
struct ks_plan_copy {
  int32_t row_count;
  ks_session_row rows[KS_MAX_ROWS];
  uint64_t size_mb;
  uint32_t pause_ms;
  uint32_t data;    // KESTRUM_DATA_*
  uint32_t engine;  // KESTRUM_ENGINE_* as the rows run it (never AUTO)
  int64_t start_at_ns;  // the schedule: row k at start_at_ns + k x slot_ns
  uint64_t slot_ns;     // (CLOCK_REALTIME); both 0 without one
};

// The bytes of memory that a row may take for its transfer buffers:
// KESTRUM_MAX_BUFFER_MB, and at most half of what the kernel reports
// available (MemAvailable of /proc/meminfo, read through g_ks_sys). 0 when
// the kernel does not say: then only KESTRUM_MAX_BUFFER_MB binds.
uint64_t ks_buffer_limit_bytes();

// Checks `plan` against the limits of kestrum.h and copies it into *out
// with every row's texts and spec (the engine resolved: AUTO runs the
// threads engine, and the threads engine is the only one taken here).
// Reads only the fields that plan->size and each row's size cover; a row
// size is the stride of the array. `buffer_limit` is the most bytes of
// buffers one row may take (ks_buffer_limit_bytes(); 0 for
// KESTRUM_MAX_BUFFER_MB alone). Returns 0, or -EINVAL for the first limit
// that a field misses; *out is then unspecified.
int32_t ks_plan_check(const kestrum_plan* plan, uint64_t buffer_limit, ks_plan_copy* out);

#endif  // KESTRUM_SRC_PLAN_H_
