// The library's test plan as the CLI names and shows it: for each of the
// eight tests its mask bit, command-line name, the library's label, the
// result row that holds it, its pattern and its thread count; and the four
// result rows. Options, progress, reports and the help text all read this
// one table.
#ifndef KESTRUM_HOST_MODEL_PLAN_H_
#define KESTRUM_HOST_MODEL_PLAN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum.h"

namespace kcli {

struct PlanTest {
  uint32_t bit;       // KESTRUM_* bit of the mask; tests run in bit order
  const char* key;    // command-line name, "seq1m-q8t1-read"
  const char* label;  // the library's label, "SEQ1M Q8T1 Read"
  int row;            // index into kPlanRows
  bool write;         // false: the row's read test
  bool random;        // RND4K (random 4 KiB blocks), else SEQ1M (sequential 1 MiB)
  int threads;        // worker threads, each with one transfer in flight
};

struct PlanRow {
  const char* key;   // "seq1m-q8t1": both tests of the row
  const char* name;  // the library's row name, "SEQ1M Q8T1"
  uint32_t mask;     // the bits of its read and write test
};

inline constexpr int kTestCount = 8;
inline constexpr int kRowCount = 4;

inline constexpr PlanTest kPlan[kTestCount] = {
    {KESTRUM_SEQ1M_Q8T1_READ, "seq1m-q8t1-read", "SEQ1M Q8T1 Read", 0, false, false, 8},
    {KESTRUM_SEQ1M_Q8T1_WRITE, "seq1m-q8t1-write", "SEQ1M Q8T1 Write", 0, true, false, 8},
    {KESTRUM_SEQ1M_Q1T1_READ, "seq1m-q1t1-read", "SEQ1M Q1T1 Read", 1, false, false, 1},
    {KESTRUM_SEQ1M_Q1T1_WRITE, "seq1m-q1t1-write", "SEQ1M Q1T1 Write", 1, true, false, 1},
    {KESTRUM_RND4K_Q32T1_READ, "rnd4k-q32t1-read", "RND4K Q32T1 Read", 2, false, true, 32},
    {KESTRUM_RND4K_Q32T1_WRITE, "rnd4k-q32t1-write", "RND4K Q32T1 Write", 2, true, true, 32},
    {KESTRUM_RND4K_Q1T1_READ, "rnd4k-q1t1-read", "RND4K Q1T1 Read", 3, false, true, 1},
    {KESTRUM_RND4K_Q1T1_WRITE, "rnd4k-q1t1-write", "RND4K Q1T1 Write", 3, true, true, 1},
};

inline constexpr PlanRow kPlanRows[kRowCount] = {
    {"seq1m-q8t1", "SEQ1M Q8T1", KESTRUM_SEQ1M_Q8T1_READ | KESTRUM_SEQ1M_Q8T1_WRITE},
    {"seq1m-q1t1", "SEQ1M Q1T1", KESTRUM_SEQ1M_Q1T1_READ | KESTRUM_SEQ1M_Q1T1_WRITE},
    {"rnd4k-q32t1", "RND4K Q32T1", KESTRUM_RND4K_Q32T1_READ | KESTRUM_RND4K_Q32T1_WRITE},
    {"rnd4k-q1t1", "RND4K Q1T1", KESTRUM_RND4K_Q1T1_READ | KESTRUM_RND4K_Q1T1_WRITE},
};

// The index in kPlan of the test the library labels `label` ("SEQ1M Q8T1
// Read"), as its reports name it; -1 for none.
constexpr int plan_index(std::string_view label) {
  for (int i = 0; i < kTestCount; ++i) {
    if (label == kPlan[i].label) return i;
  }
  return -1;
}

// The bits of every read test, or of every write test.
constexpr uint32_t plan_mask(bool write) {
  uint32_t m = 0;
  for (const PlanTest& t : kPlan) m |= t.write == write ? t.bit : 0u;
  return m;
}

// The table's order is the library's: test i is bit 1 << i, and a row's
// mask is exactly the bits of the tests that name it.
constexpr bool plan_is_consistent() {
  uint32_t all = 0;
  for (int i = 0; i < kTestCount; ++i) {
    if (kPlan[i].bit != 1u << i) return false;
    if ((kPlanRows[kPlan[i].row].mask & kPlan[i].bit) == 0) return false;
    all |= kPlan[i].bit;
  }
  for (const PlanRow& r : kPlanRows) {
    if (__builtin_popcount(r.mask) != 2 || (r.mask & plan_mask(true)) == 0) return false;
  }
  return all == KESTRUM_ALL_TESTS;
}
static_assert(plan_is_consistent());

// Number of tests selected by `mask`.
constexpr int count_tests(uint32_t mask) { return __builtin_popcount(mask & KESTRUM_ALL_TESTS); }

// 1-based position of test `index` among the tests selected by `mask`.
constexpr int ordinal_of(uint32_t mask, int index) {
  return count_tests(mask & ((2u << index) - 1));
}

// The most runs one invocation makes; a saved document holds no more.
inline constexpr int kMaxRuns = 100;

// What a run asks for: the test file's size, the time per test, the tests
// and how many runs go back to back. Every host starts its sessions from
// one of these, and every place that shows the settings reads it whole.
struct RunPlan {
  int32_t size_mb = 0;
  uint32_t duration_ms = 0;
  uint32_t mask = 0;
  int runs = 1;  // 1 to kMaxRuns
};

// Human-readable list of the selected tests: a pair whose read and write
// tests are both selected is named once, e.g. "SEQ1M Q8T1, RND4K Q1T1 Read".
std::string describe_tests(uint32_t mask);

// A duration in milliseconds as seconds: "5" or "1.5".
std::string seconds_text(uint32_t ms);

// The places that show a plan's settings. Each words them its own way, all
// from the same parts: the size, the time per test, the runs, the tests.
enum class SettingsForm {
  banner,  // "64 MiB, 1 s per test, 3 runs" (the tests get a line of their own)
  header,  // "64 MiB test file, 1 s per test, 2 of 8 tests, 3 runs (median; min-max below)"
  page,    // "64 MiB test file, 1 s per test, 3 runs (median; min–max below it); SEQ1M Q8T1"
  measure, // "64 MiB, 1 s per test, SEQ1M Q8T1": what a run measures, whatever its runs
  merged,  // "64 MiB, 1 s per test, SEQ1M Q8T1, 3 runs"
  fio,     // "64 MiB test file, 1 s per test; SEQ1M Q8T1"
};

// The settings of `plan` as `form` shows them (examples above).
std::string settings_text(const RunPlan& plan, SettingsForm form);

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_PLAN_H_
