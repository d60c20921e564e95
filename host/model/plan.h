// The library's test plan as the CLI names and shows it: for each of the
// eight tests its mask bit, command-line name, the library's label, the
// result row that holds it, its pattern and its thread count; and the four
// result rows. Options, progress, reports and the help text all read this
// one table.
#ifndef KESTRUM_HOST_MODEL_PLAN_H_
#define KESTRUM_HOST_MODEL_PLAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum.h"
#include "model/error.h"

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

// Number of tests selected by `mask` (bits of a plan's rows).
constexpr int count_tests(uint32_t mask) { return __builtin_popcount(mask); }

// 1-based position of test `index` among the tests selected by `mask`.
constexpr int ordinal_of(uint32_t mask, int index) {
  return count_tests(mask & ((2u << index) - 1));
}

// The most runs one invocation makes; a saved document holds no more.
inline constexpr int kMaxRuns = 100;

// The largest test file of a plan, in MiB (1 PiB): the library takes what
// the file system has room for; the host's bound only keeps the figure
// within its types.
inline constexpr int32_t kPlanMaxSizeMb = int32_t{1} << 30;

// The most tests one plan holds: the library's limit of rows. Arrays that
// hold a figure per test are this long and indexed like the plan's rows.
inline constexpr int kMaxTests = KESTRUM_PLAN_MAX_ROWS;
static_assert(kMaxTests >= kTestCount);

// One test of a plan as the library runs it (a kestrum_row): a read, a
// write or a mix of both over one access pattern. The label, name and key
// are made from these fields alone, so a row read back from a document
// shows exactly as the row that ran.
struct Row {
  bool random = false;             // random blocks, else sequential from one cursor
  int read_pct = 100;              // 100 read, 0 write, 1..99 a mix
  uint32_t block_size = 1u << 20;  // bytes: a power of two, KESTRUM_MIN_BLOCK..KESTRUM_MAX_BLOCK
  int in_flight = 1;               // transfers in flight per thread, 1..KESTRUM_MAX_IN_FLIGHT
  int threads = 1;                 // 1..KESTRUM_MAX_THREADS
  // One sequential write pass over the whole file, timed until it ends,
  // in place of a timed test.
  bool pass = false;
  // How long the row runs; 0 is the plan's time per test.
  uint32_t duration_ms = 0;

  bool write() const { return read_pct == 0; }
  bool mix() const { return read_pct > 0 && read_pct < 100; }
  // The same access pattern, whatever the direction.
  bool same_shape(const Row& o) const {
    return random == o.random && block_size == o.block_size && in_flight == o.in_flight &&
           threads == o.threads && pass == o.pass && duration_ms == o.duration_ms;
  }
  // The time the library is given for the row in a plan of `plan_ms` per
  // test: 0 for the pass.
  uint32_t library_ms(uint32_t plan_ms) const { return pass ? 0 : duration_ms ? duration_ms : plan_ms; }
  bool operator==(const Row&) const = default;
};

// "SEQ128K Q32T1", "RND4K Q1T1", "SEQ512 Q1T1": the pattern of `r`.
std::string row_name(const Row& r);
// "SEQ128K Q32T1 Read", "RND4K Q1T1 Mix70": the library's label of `r`.
std::string row_label(const Row& r);
// seq128k-q32t1-read, rnd4k-q1t1-mix70: the command-line name of `r`.
std::string row_key(const Row& r);
// seq128k-q32t1: the command-line name of the pattern of `r`.
std::string row_pattern_key(const Row& r);

// The rows a command-line name stands for, of the plan's time each: a
// test (seq128k-q32t1-read, rnd4k-q1t1-mix70: one row) or a pattern
// (rnd4k-q1t1: its read and its write row). Case, ' ' and '_' as for
// --tests. Fails with the reason for a name outside the library's limits.
Result<std::vector<Row>> parse_row_key(std::string_view key);

// Why `rows` cannot run as one plan on `engine` (KESTRUM_ENGINE_*), or
// nothing: 1 to kMaxTests rows, each within the library's limits, their
// buffers (block size x in flight x threads) within KESTRUM_MAX_BUFFER_MB,
// and on the threads engine their workers (in flight x threads) within
// KESTRUM_MAX_WORKERS.
std::optional<Error> check_rows(const std::vector<Row>& rows, int engine);

// The engine a plan of `rows` runs on unless the user chose one: the
// library's choice, io_uring where the kernel allows it (so that "Q32T1"
// is 32 transfers in flight from one thread), else threads. The seed's
// eight tests with the seed's data still run as kestrum_start runs them,
// on threads, unless io_uring is asked for by name.
int default_engine(const std::vector<Row>& rows);

// The seed's eight tests (kPlan) as rows of the plan's time, in bit order.
std::vector<Row> seed_rows();

// The named sets of rows the CLI and the bindings offer.
struct Profile {
  const char* name;     // "default", "peak", ...
  const char* summary;  // what it runs, for --help and the manual
};
inline constexpr Profile kProfiles[] = {
    {"default", "SEQ1M Q8T1, SEQ1M Q1T1, RND4K Q32T1, RND4K Q1T1, read and write"},
    {"peak", "SEQ1M Q8T1 and RND4K Q32T16, read and write: the device's most"},
    {"real-world", "SEQ1M Q1T1 and RND4K Q1T1, read and write: one transfer at a time"},
    {"flash", "SEQ1M Q8T1, SEQ128K Q32T1, RND4K Q32T16, RND4K Q1T1, read, write"},
    {"mix", "the eight tests and RND4K Q1T1 Mix70 (70% reads, 30% writes)"},
    {"sustained", "one SEQ1M write pass over the whole file, and MB/s over time"},
};

// The rows of profile `name` (exact, lower case), each test of the plan's
// time (the sustained pass is timed by the file); nullopt for no profile.
std::optional<std::vector<Row>> profile_rows(std::string_view name);

// "default, peak, real-world, flash, mix or sustained".
std::string profile_names();

// The rows that share a line of the tables: a read row followed by the
// write row of the same pattern forms a pair; any other row (a mix, a
// lone read or write) stands alone. Indexes into the plan's rows, -1 for
// a side the group lacks.
struct RowGroup {
  std::string name;  // "SEQ1M Q8T1"; a mix: its label, "RND4K Q1T1 Mix70"
  std::string key;   // "seq1m-q8t1"; a mix: its key
  int read = -1;
  int write = -1;
  int mix = -1;
};
std::vector<RowGroup> row_groups(const std::vector<Row>& rows);

// Which test data a plan's fill and writes carry (KESTRUM_DATA_*), by name:
// "seed", "unique", "zeros".
const char* data_name(int data);
std::optional<int> parse_data(std::string_view name);

// What a run asks for: the test file's size, the time per test, the tests
// and how many runs go back to back. Every host starts its sessions from
// one of these, and every place that shows the settings reads it whole.
struct RunPlan {
  int32_t size_mb = 0;
  uint32_t duration_ms = 0;
  // Bit i selects rows[i]; for the default profile the bits are the
  // library's test bits of kestrum_start (KESTRUM_SEQ1M_Q8T1_READ ...).
  uint32_t mask = 0;
  int runs = 1;  // 1 to kMaxRuns
  // The tests the mask selects from, in run order: the seed's eight
  // unless a profile or --test chose others.
  std::vector<Row> rows = seed_rows();
  int data = KESTRUM_DATA_SEED;            // KESTRUM_DATA_*
  uint32_t pause_ms = 0;                   // before each test but the first
  int engine = KESTRUM_ENGINE_AUTO;        // KESTRUM_ENGINE_*: how in-flight transfers are kept
  std::string profile = "default";         // the profile the rows came from; "custom" for --test
  // A schedule shared with other hosts: test k (of the selected, in run
  // order) starts at start_at_ns + k x slot_ns on CLOCK_REALTIME; 0 and 0
  // without one.
  int64_t start_at_ns = 0;
  uint64_t slot_ns = 0;

  // Every row's bit.
  uint32_t all_mask() const { return rows.size() >= 32 ? ~0u : (1u << rows.size()) - 1; }
  // The selected rows, in run order, as the library is handed them.
  std::vector<Row> selected_rows() const;
  // Whether the library fills the file before the first test: not when
  // every selected row is a write pass, which writes the file itself.
  bool fills() const;
  // The seed's eight tests with the seed's data on a file kestrum_start
  // takes, io_uring not asked for by name: what kestrum_start runs.
  bool is_seed() const;
};

// The row of `rows` that a report entry labelled `label` stands for: the
// first after index `after` that `mask` selects and whose label it is; -1
// for none. Entries come in run order, so each one's row follows the
// last one's.
int row_of_label(const std::vector<Row>& rows, uint32_t mask, std::string_view label, int after);

// Test i of `plan` (an index into its rows): its label and key.
inline std::string test_label(const RunPlan& plan, int i) { return row_label(plan.rows[static_cast<size_t>(i)]); }
inline std::string test_key(const RunPlan& plan, int i) { return row_key(plan.rows[static_cast<size_t>(i)]); }
inline int test_count(const RunPlan& plan) { return static_cast<int>(plan.rows.size()); }
inline bool test_selected(const RunPlan& plan, int i) {
  return i >= 0 && i < test_count(plan) && i < 32 && (plan.mask & (1u << i)) != 0;
}

// Human-readable list of the selected tests: a pair whose read and write
// tests are both selected is named once, e.g. "SEQ1M Q8T1, RND4K Q1T1 Read".
std::string describe_tests(uint32_t mask);
// The same for the rows of `plan` that its mask selects.
std::string describe_tests(const RunPlan& plan);

// A duration in milliseconds as seconds: "5" or "1.5".
std::string seconds_text(uint32_t ms);

// The engine the selected rows of `plan` run on, as the banner names it,
// given the errno with which the kernel refuses an io_uring ring here (0:
// it makes one): "threads" for the threads engine and for what
// kestrum_start runs, "threads (io_uring refused: EPERM)" when io_uring
// was the choice and the kernel refuses it, else "io_uring"; a write pass
// over the file runs on threads beside them ("io_uring; the pass on
// threads").
std::string engine_line(const RunPlan& plan, int refusal);

// The places that show a plan's settings. Each words them its own way, all
// from the same parts: the size, the time per test, the runs, the tests.
enum class SettingsForm {
  banner,  // "64 MiB, 1 s per test, 3 runs" (the tests get a line of their own)
  header,  // "64 MiB test file, 1 s per test, 2 of 8 tests, 3 runs (median; min-max below)"
  page,    // "64 MiB test file, 1 s per test, 3 runs (median; min–max below it); SEQ1M Q8T1"
  // (header and page name the test data before the runs, "unique test
  // data, 3 runs", unless the plan is_seed)
  measure, // "64 MiB, 1 s per test, SEQ1M Q8T1": what a run measures, whatever its runs
  merged,  // "64 MiB, 1 s per test, SEQ1M Q8T1, 3 runs"
  fio,     // "64 MiB test file, 1 s per test; SEQ1M Q8T1"
};

// The settings of `plan` as `form` shows them (examples above).
std::string settings_text(const RunPlan& plan, SettingsForm form);

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_PLAN_H_
