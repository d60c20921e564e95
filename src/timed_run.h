// The timed run of one test: its worker threads on the opened test file,
// the sampler of their progress and the collection of their figures into
// the test's result and detail. Calls platform only.
#ifndef KESTRUM_SRC_TIMED_RUN_H_
#define KESTRUM_SRC_TIMED_RUN_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "engine_figures.h"
#include "histogram.h"
#include "io_shared.h"
#include "kestrum.h"
#include "test_file.h"

// What the runner needs to run one test. On the threads engine a test
// runs threads x in_flight workers, each with one synchronous transfer;
// the seed's tests have in_flight 1 and `threads` as their queue depth.
// `read_pct` is 100 for a read test, 0 for a write test and 1..99 for a
// mix, where each transfer is a read with that chance; is_read stays 1
// only for read_pct 100. `data` is the content of write buffers
// (KESTRUM_DATA_*), `engine` KESTRUM_ENGINE_*. `one_pass` 1 (a plan row
// of duration 0) makes the test one sequential write pass over the file,
// from block 0 to the last whole block, timed until it ends; duration_ms
// is then 0. Otherwise a duration_ms of 0 or less ends the sampling at its
// first pass.
struct test_spec {
  int32_t is_read;
  int32_t is_random;
  uint32_t block_size;
  int32_t threads;
  int32_t duration_ms;
  int32_t in_flight = 1;
  int32_t read_pct = -1;  // -1: from is_read (100 or 0)
  int32_t data = KESTRUM_DATA_SEED;
  int32_t engine = KESTRUM_ENGINE_THREADS;
  // The run id of the session's row, stamped into unique data
  // (ks_stamp_sectors): distinct for every row of every session.
  uint64_t run_id = 0;
  int32_t one_pass = 0;
};

// The figures of one direction of a test.
struct test_figures {
  std::atomic<double> mbps{0.0};
  std::atomic<double> iops{0.0};
  std::atomic<double> lat_us{0.0};
};

// The measurement of one test. The runner stores the figures, then `done`
// with release order; a reader that loads `done` == 1 with acquire order
// sees this test's figures. mbps, iops and lat_us count every transfer;
// `read` and `write` the transfers of each direction alone (for a read
// test `read` equals the whole, for a write test `write` does; a mix has
// both).
struct test_result {
  std::atomic<int32_t> done{0};
  std::atomic<double> mbps{0.0};    // 10^6 bytes per second
  std::atomic<double> iops{0.0};    // completed transfers per second
  std::atomic<double> lat_us{0.0};  // mean time of one transfer, microseconds
  test_figures read;
  test_figures write;
};

// The direction of a transfer, as the mixes' figures are indexed.
constexpr int32_t KS_DIR_READ = 0;
constexpr int32_t KS_DIR_WRITE = 1;

// The sampling pass of the runner, and the most intervals one test keeps: a
// pass lasts at least KS_SAMPLE_MS, so the longest test has one interval per
// KS_SAMPLE_MS of its duration, and one more as margin.
constexpr int32_t KS_SAMPLE_MS = 250;
constexpr int32_t KS_MAX_INTERVALS = KESTRUM_MAX_DURATION_MS / KS_SAMPLE_MS + 1;
// A sampling interval longer than this (four passes) means the process was
// stopped or starved while it ran: the test lost that time from its figures.
constexpr double KS_PAUSED_INTERVAL_MS = 1000.0;

// The phases of a test_detail.
constexpr int32_t KS_DETAIL_IDLE = 0;     // the test has not begun
constexpr int32_t KS_DETAIL_RUNNING = 1;  // io fields set; ops and series grow
constexpr int32_t KS_DETAIL_FINAL = 2;    // everything final

// What a test's figures are made of, beyond its test_result: the I/O mode,
// the transfers, the throughput of each sampling pass, the workers' failures
// and the merged latency histogram. One writer (the runner), any number of
// readers on other threads:
// - `phase` goes from KS_DETAIL_IDLE to KS_DETAIL_RUNNING, stored with
//   release order once io_mode, io_checked and huge_buffers are in place,
//   then to
//   KS_DETAIL_FINAL, stored with release order once worker_errors,
//   worker_errno, histogram and the final ops are in place; a reader loads
//   it with acquire order and reads a plain field only in a phase that
//   announces it. The runner never writes a plain field again after that.
// - `ops` and the series grow while the test runs: ops and each interval's
//   two figures are stored (relaxed) before `intervals` counts them with
//   release order; a reader loads `intervals` with acquire order and then
//   reads that many entries.
struct test_detail {
  std::atomic<int32_t> phase{KS_DETAIL_IDLE};
  int32_t io_mode = KS_IO_DIRECT;
  int32_t io_checked = 0;
  // 1 when every transfer buffer of the test lay on transparent huge pages
  // before its clock started; always 0 for buffers of one page (4 KiB).
  int32_t huge_buffers = 0;
  int32_t worker_errors = 0;  // workers that ended on a failure
  int32_t worker_errno = 0;   // errno of the earliest of those failures
  std::atomic<uint64_t> ops{0};  // transfers completed (so far, while running)
  std::atomic<int32_t> intervals{0};
  std::atomic<double> interval_mbps[KS_MAX_INTERVALS] = {};  // 10^6 bytes/s
  std::atomic<double> interval_ms[KS_MAX_INTERVALS] = {};    // true length
  ks_histogram histogram = {};  // transfer times of every worker, merged
  // Written by the caller of the runner, not by the runner. `cpus`: the
  // CPUs the test's workers may run on (0 when unknown), stored before the
  // runner publishes KS_DETAIL_RUNNING, which announces it.
  // `shared_device`: 1 once another session was found on the test's device
  // during the test (at its start, then at its end); read at any phase.
  int32_t cpus = 0;
  std::atomic<int32_t> shared_device{0};
  // Also the caller's (cpu_quota.h), around the run: `effective_cpus`, the
  // CPUs the workers could use at most, affinity and CPU quota together
  // (0 when neither is known), stored before KS_DETAIL_RUNNING and lowered
  // at the end should the quota have tightened. The throttling by a CPU
  // quota over the test (quota periods begun, periods held back, time held
  // back summed over CPUs) is in place once `throttle_known` is 1, stored
  // with release order after them; it stays 0 without the counters.
  std::atomic<double> effective_cpus{0.0};
  std::atomic<int32_t> throttle_known{0};
  uint64_t quota_periods = 0;
  uint64_t throttled_periods = 0;
  uint64_t throttled_us = 0;
  // The engine that ran the test, its depth and its threads' CPU time.
  ks_engine_figures engine;
  // A mix's transfers of each direction (KS_DIR_*): their count, the
  // bytes they moved and their times; final at KS_DETAIL_FINAL, like
  // `histogram`, which holds both directions' transfers. Left empty for a
  // test of one direction.
  uint64_t dir_ops[2] = {};
  uint64_t dir_bytes[2] = {};
  ks_histogram dir_histogram[2] = {};
  // How often the series was folded to keep a long sequential pass whole
  // in KS_MAX_INTERVALS entries: each entry then covers 2^folds sampling
  // passes, and interval_ms keeps its true length. Stored before the
  // `intervals` that announces the folded series.
  std::atomic<int32_t> folds{0};
  // The runner's: the real-time clock (ns) when the test's clock started,
  // which is where its series begins (each entry ends its length after
  // the one before), and when its workers were joined; read in
  // KS_DETAIL_FINAL.
  std::atomic<int64_t> start_rt_ns{0};
  std::atomic<int64_t> end_rt_ns{0};
  // The driver's, for a row of a schedule that it skipped as late (the
  // phase stays KS_DETAIL_IDLE): the reason, complete before `late` is
  // stored as 1 with release order.
  char late_reason[96] = {};
  std::atomic<int32_t> late{0};
};

// The detail's series as a sampler builds it. Each entry covers `span`
// sampling passes (1 until the series has been folded); the passes since
// the last entry wait in `pending_*`. Value-initialise one per test.
struct ks_series {
  int32_t span = 1;
  int32_t pending_passes = 0;
  double pending_bytes = 0.0;
  double pending_ms = 0.0;
};

// Adds one sampling pass of `bytes` over `length_ms` to d's series: an
// entry once `span` passes are together (or at `last`, the end of the
// test). A full series (KS_MAX_INTERVALS entries) is folded first: entries
// 2k and 2k+1 become entry k, with their true length and the throughput
// over it, an odd last entry goes back into the pending passes, `span`
// doubles and d->folds counts it; so a test of any length keeps its whole
// course. Each entry is stored (relaxed) before `intervals` announces it
// (release); a reader that loaded the count before a fold may read some
// entries already folded, each value whole. The sampler's thread only.
void ks_series_add(test_detail* d, ks_series* st, double bytes, double length_ms, bool last);

// What a sampler reads of an engine's workers through `ctx`: the bytes
// they have transferred so far (each worker's count read relaxed), and,
// for a pass over the file, whether every one of them has stopped (with
// acquire order, so that their figures are complete).
struct ks_sample_source {
  uint64_t (*bytes)(const void* ctx);
  bool (*over)(const void* ctx);
  const void* ctx;
};

// Samples the workers every KS_SAMPLE_MS into *live_mbps and the detail's
// series and transfer count (either may be null) until `duration_ms` after
// `start_ms` or until *cancel is set; a pass over the file (`one_pass`)
// until its workers have all stopped, which it looks at every few
// milliseconds, with a last, shorter interval up to then: the pass is
// timed to its last transfer, not to the next sample. A sleep that a
// signal cut short is continued, so every interval lasts a full
// KS_SAMPLE_MS and a test never has more than KS_MAX_INTERVALS of them
// before the series folds. True when cancelled.
bool ks_sample(const ks_sample_source* src, double start_ms, int32_t duration_ms, bool one_pass,
               uint32_t block_size, const std::atomic<int32_t>* cancel,
               std::atomic<double>* live_mbps, test_detail* detail);

// The size of one worker's record in the threads engine (whole cache
// lines; the run allocates one per worker, side by side).
constexpr size_t KS_WORKER_RECORD_SIZE = 256;

// Zeroes a test's result, its figures and both directions', before a run.
void ks_zero_result(test_result* r);

// Stores into *f the figures of `ops` transfers of `block_size` bytes that
// took `lat_ms` in all, over `elapsed_s` (> 0). Both engines use it, so a
// direction's figures mean the same whichever ran the test.
void ks_store_figures(test_figures* f, uint64_t ops, double lat_ms, uint32_t block_size,
                      double elapsed_s);

// The fixed seed of worker `i` (0-based, in start order), the same in every
// run so that random tests visit the same blocks each time.
constexpr uint64_t ks_worker_seed(int32_t i) {
  return (static_cast<uint64_t>(i + 1) * 0x9E3779B97F4A7C15ull) ^ 0xC0FFEEull;
}

// The seed of worker `i`'s read-or-write draws in a mix: a generator of
// its own, so the share of reads does not depend on the blocks drawn.
constexpr uint64_t ks_mix_seed(int32_t i) { return ks_worker_seed(i) ^ 0x5DEECE66Dull; }

// Whether a mix's next transfer is a read: one step of the worker's draw
// generator, a read with the chance read_pct / 100.
inline bool ks_mix_draw(uint64_t* state, int32_t read_pct) {
  return static_cast<int32_t>(ks_xorshift(state) % 100u) < read_pct;
}

// Runs one test on `file` for spec->duration_ms with spec->threads workers
// and stores the figures in *result, which it zeroes first. Every worker's
// transfer buffer is allocated, side by side in one arena (on huge pages
// where the kernel grants them, for blocks above 4 KiB), and touched before
// the workers start; the workers allocate nothing. With more than one
// worker, each transfers through its own open of the file (or through
// file->fd where a second open fails); those are closed before it
// returns. Samples the
// workers every KS_SAMPLE_MS into *live_mbps (may be null) and stops within
// one pass once *cancel (may be null) is set. A worker retries a transfer
// that a signal interrupted (EINTR); any other failure ends that worker,
// which keeps the errno of it. Runs on the caller's thread; `spec` must stay
// valid until it returns. Returns 0 when measured (done = 1); KS_CANCELLED
// when cancelled (result zero); -EINVAL for bad arguments, -ENOMEM when the
// run's records or buffers cannot be allocated, the negated error of a
// worker's thread start (-EAGAIN at a limit of threads or memory), or, when
// every worker failed or no transfer completed and a worker
// failed, -errno of the earliest failure (result zero in each case).
//
// `detail` (may be null) receives the test's detail as test_detail says.
// Once the arguments are valid it goes to KS_DETAIL_RUNNING with the file's
// I/O mode and whether the buffers are on huge pages (read from the
// kernel's accounting of the arena), and it ends KS_DETAIL_FINAL on every later return, cancelled and
// failed tests included, with what was measured until then. Pass a
// value-initialised record, or one that no other thread reads.
int32_t ks_run_test(ks_file* file, uint64_t file_size, const test_spec* spec,
                    const std::atomic<int32_t>* cancel,
                    std::atomic<double>* live_mbps, test_result* result,
                    test_detail* detail = nullptr);


#endif  // KESTRUM_SRC_TIMED_RUN_H_
