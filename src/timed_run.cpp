// The timed run of timed_run.h: the worker pool with its arena of
// buffers, the workers, the sampler of their byte counters and the
// collection of their figures. Calls the system only through g_ks_sys, and
// platform for the clock, buffers, threads, sleep and locks.
#include "timed_run.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "engine_uring.h"
#include "histogram.h"
#include "io_shared.h"
#include "kestrum.h"
#include "platform.h"
#include "thread_annotations.h"

namespace {

constexpr int32_t kMaxThreads = 64;

// The build option KESTRUM_LATENCY_HISTOGRAM=OFF compiles the per-transfer
// histogram update out, so that its cost can be measured against the same
// build without it; the detail report then has no latency figures.
#ifndef KESTRUM_LATENCY_HISTOGRAM
#define KESTRUM_LATENCY_HISTOGRAM 1
#endif
constexpr bool kRecordLatency = KESTRUM_LATENCY_HISTOGRAM != 0;

// The next block of a sequential test, shared by its workers.
struct block_cursor {
  ks_mutex lock = KS_MUTEX_INIT;
  uint64_t next KS_GUARDED_BY(lock) = 0;
};

uint64_t take_block(block_cursor* c) KS_EXCLUDES(c->lock) {
  ks_mutex_lock(&c->lock);
  const uint64_t block = c->next++;
  ks_mutex_unlock(&c->lock);
  return block;
}

// A transfer's time, two clock readings apart, in whole nanoseconds
// (rounded; 0 for a clock that did not advance, the histogram's last bucket
// for anything beyond 2^64 ns).
inline uint64_t elapsed_ns(double t0_ms, double t1_ms) {
  const double ns = (t1_ms - t0_ms) * 1e6;
  if (!(ns > 0.0)) return 0;
  if (ns >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(ns + 0.5);  // NOLINT(bugprone-incorrect-roundings): ns > 0
}

// One worker's latency histogram, padded to whole cache lines so that two
// workers' histograms never share one.
struct alignas(128) worker_histogram {
  ks_histogram h;
};

// One worker's record, shared with the runner. Padded to its own cache
// lines so that the per-transfer store of `bytes` does not slow the other
// workers. `bytes` is accessed through atomic_ref (the runner samples it);
// `ops`, `lat_ms`, `error` (the errno of the worker's failure, 0 for none),
// `error_ms` (when it failed) and the histogram are read only after the
// join, as are the user and system CPU time the worker's thread spent
// transferring. `buf` is the worker's own transfer buffer in the run's arena, in
// place (and, for a write test, filled) before the worker starts; `fd` the
// descriptor it transfers through: its own open of the test file
// (`own_fd` 1), or the test's shared one where a second open failed.
struct alignas(128) worker_ctx {
  int32_t fd;
  int32_t own_fd;
  void* buf;
  const test_spec* spec;
  uint64_t block_count;
  const std::atomic<int32_t>* cancel;
  const std::atomic<int32_t>* stop;
  uint64_t rng;
  uint64_t bytes;
  uint64_t ops;
  double lat_ms;
  int32_t error;
  double error_ms;
  block_cursor* cursor;
  ks_histogram* latency;
  uint64_t cpu_user_us;
  uint64_t cpu_system_us;
};

static_assert(sizeof(worker_ctx) == 128, "one worker record in one pair of cache lines");

void* worker_fn(void* p) {
  worker_ctx* w = static_cast<worker_ctx*>(p);
  uint64_t rng = w->rng;
  const uint32_t block_size = w->spec->block_size;
  const bool is_read = w->spec->is_read != 0;
  const bool is_random = w->spec->is_random != 0;
  const uint64_t block_count = w->block_count;
  const int fd = w->fd;
  const std::atomic<int32_t>* stop = w->stop;
  const std::atomic<int32_t>* cancel = w->cancel;
  ks_histogram* latency = w->latency;
  void* const buf = w->buf;
  std::atomic_ref<uint64_t> shared_bytes(w->bytes);
  rusage ru0 = {};
  (void)g_ks_sys.getrusage(RUSAGE_THREAD, &ru0);

  uint64_t bytes = 0;
  uint64_t ops = 0;
  double lat_ms = 0.0;
  for (;;) {
    if (stop->load(std::memory_order_relaxed) != 0) break;
    if (ks_cancelled(cancel)) break;
    uint64_t block;
    if (is_random) {
      block = ks_xorshift(&rng) % block_count;
    } else {
      block = take_block(w->cursor) % block_count;
    }
    const off_t offset = static_cast<off_t>(block * block_size);
    const double t0 = ks_now_ms();
    const ssize_t n = ks_retry_interrupted([&] {
      return is_read ? g_ks_sys.pread(fd, buf, block_size, offset)
                     : g_ks_sys.pwrite(fd, buf, block_size, offset);
    });
    const double t1 = ks_now_ms();
    if (n != static_cast<ssize_t>(block_size)) {
      w->error = n < 0 ? errno : EIO;
      w->error_ms = t1;
      break;
    }
    bytes += block_size;
    ++ops;
    lat_ms += t1 - t0;
    if constexpr (kRecordLatency) ks_histogram_record(latency, elapsed_ns(t0, t1));
    shared_bytes.store(bytes, std::memory_order_relaxed);
  }
  w->ops = ops;
  w->lat_ms = lat_ms;
  rusage ru1 = {};
  if (g_ks_sys.getrusage(RUSAGE_THREAD, &ru1) == 0) {
    w->cpu_user_us = ks_rusage_us(ru1.ru_utime) - ks_rusage_us(ru0.ru_utime);
    w->cpu_system_us = ks_rusage_us(ru1.ru_stime) - ks_rusage_us(ru0.ru_stime);
  }
  return nullptr;
}

void zero_result(test_result* r) {
  r->done.store(0, std::memory_order_relaxed);
  r->mbps.store(0.0, std::memory_order_relaxed);
  r->iops.store(0.0, std::memory_order_relaxed);
  r->lat_us.store(0.0, std::memory_order_relaxed);
}

// The workers of one test and what they share. Lives on the runner's
// stack: the workers point into it and into its arena until they are
// joined.
struct worker_pool {
  worker_ctx* workers = nullptr;
  worker_histogram* latency = nullptr;
  pthread_t* tids = nullptr;
  ks_arena buffers;
  int32_t started = 0;
  std::atomic<int32_t> stop{0};
  block_cursor cursor;
};

// Releases the records, the workers' own descriptors and the buffers;
// afterwards the pool holds no worker. Only after the workers are joined.
void release_pool(worker_pool* p) {
  for (int32_t i = 0; p->workers != nullptr && i < p->started; ++i) {
    if (p->workers[i].own_fd != 0) g_ks_sys.close(p->workers[i].fd);
  }
  ks_aligned_free(p->workers);
  ks_aligned_free(p->latency);
  free(p->tids);
  ks_arena_free(&p->buffers);
  p->workers = nullptr;
  p->latency = nullptr;
  p->tids = nullptr;
  p->started = 0;
}

// A buffer larger than a page can be physically scattered: one transfer
// then takes many segments, which some devices pay for per segment. Such
// buffers go on transparent huge pages where the kernel grants them.
bool wants_huge_pages(uint32_t block_size) { return block_size > 4096; }

// Allocates the records and the buffers of `threads` workers, every buffer
// touched (a write test's filled with its worker's content) so that its
// pages are in place before the test's clock starts. Worker i's seed is
// left in workers[i].rng as it stands after the content. Returns 0, or
// -ENOMEM (or the mapping's -errno): then nothing stays allocated.
int32_t allocate_pool(worker_pool* p, int32_t threads, const test_spec* spec) {
  const size_t records_size = sizeof(worker_ctx) * static_cast<size_t>(threads);
  p->workers = static_cast<worker_ctx*>(ks_aligned_alloc(records_size));
  p->latency = static_cast<worker_histogram*>(
      ks_aligned_alloc(sizeof(worker_histogram) * static_cast<size_t>(threads)));
  p->tids = static_cast<pthread_t*>(
      g_ks_sys.calloc(static_cast<size_t>(threads), sizeof(pthread_t)));
  int32_t r = p->workers == nullptr || p->latency == nullptr || p->tids == nullptr ? -ENOMEM
                                                                                     : 0;
  if (r == 0) {
    r = ks_arena_map(&p->buffers, spec->block_size, threads,
                     wants_huge_pages(spec->block_size) ? 1 : 0);
  }
  if (r != 0) {
    release_pool(p);
    return r;
  }
  memset(static_cast<void*>(p->workers), 0, records_size);
  for (int32_t i = 0; i < threads; ++i) {
    ks_histogram_reset(&p->latency[i].h);
    worker_ctx* w = &p->workers[i];
    w->buf = p->buffers.base + static_cast<size_t>(i) * spec->block_size;
    w->rng = ks_worker_seed(i);
    if (spec->is_read == 0) {
      ks_store_words(static_cast<uint64_t*>(w->buf), spec->block_size / 8, &w->rng);
    } else {
      memset(w->buf, 0, spec->block_size);
    }
  }
  return 0;
}

// Stops the started workers and waits for each (never a thread id that was
// not filled in).
void stop_workers(worker_pool* p) {
  p->stop.store(1, std::memory_order_relaxed);
  for (int32_t i = 0; i < p->started; ++i) g_ks_sys.pthread_join(p->tids[i], nullptr);
}

// A descriptor of its own on the test file for one worker: an open of the
// same file (through /proc/self/fd, which never looks the name up) with
// the test's access mode and direct-I/O flag. Workers that share one
// descriptor bounce its open file's reference count between their CPUs
// on every transfer, which at 4 KiB on a fast device cost over half the
// cycles; the other programs we compare with open per thread. Returns the
// descriptor, or -1 when it cannot be had: the worker then shares the
// test's descriptor, which only costs speed.
int own_descriptor(const ks_file* file, const test_spec* spec) {
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", file->fd);
  const bool direct = file->io_mode == KS_IO_DIRECT || file->io_mode == KS_IO_PAGE_CACHE;
  const int flags =
      (spec->is_read != 0 ? O_RDONLY : O_WRONLY) | (direct ? O_DIRECT : 0) | O_CLOEXEC;
  return g_ks_sys.open(self, flags, 0);
}

// Starts `threads` workers of an allocated pool. Returns 0 or the negated
// error of a start that failed: then the workers that did start are
// stopped and joined, and nothing stays allocated.
int32_t start_workers(worker_pool* p, int32_t threads, ks_file* file, const test_spec* spec,
                      uint64_t block_count, const std::atomic<int32_t>* cancel) {
  for (; p->started < threads; ++p->started) {
    worker_ctx* w = &p->workers[p->started];
    w->latency = &p->latency[p->started].h;
    const int own = threads > 1 ? own_descriptor(file, spec) : -1;
    w->fd = own >= 0 ? own : file->fd;
    w->own_fd = own >= 0 ? 1 : 0;
    w->spec = spec;
    w->block_count = block_count;
    w->cancel = cancel;
    w->stop = &p->stop;
    w->cursor = &p->cursor;
    const int err = ks_thread_create(&p->tids[p->started], worker_fn, w);
    if (err != 0) {
      // The run is not measured with fewer workers.
      if (w->own_fd != 0) g_ks_sys.close(w->fd);
      stop_workers(p);
      release_pool(p);
      return -err;
    }
  }
  return 0;
}

uint64_t sum_bytes(const worker_pool* p) {
  uint64_t sum = 0;
  for (int32_t i = 0; i < p->started; ++i) {
    sum += std::atomic_ref<uint64_t>(p->workers[i].bytes).load(std::memory_order_relaxed);
  }
  return sum;
}

// Sleeps until KS_SAMPLE_MS after `from_ms`. A sleep that a signal cut short
// is continued, so every pass lasts a full KS_SAMPLE_MS and a test never
// has more than KS_MAX_INTERVALS of them. True when *cancel was set first.
bool sleep_pass(double from_ms, const std::atomic<int32_t>* cancel) {
  int32_t left_ms = KS_SAMPLE_MS;
  for (;;) {
    ks_sleep_ms(left_ms);
    const double left = from_ms + static_cast<double>(KS_SAMPLE_MS) - ks_now_ms();
    if (left <= 0.0) return false;
    if (ks_cancelled(cancel)) return true;
    left_ms = left >= KS_SAMPLE_MS ? KS_SAMPLE_MS : static_cast<int32_t>(left) + 1;
  }
}

// Appends one pass to the detail's series (while there is room).
void add_interval(test_detail* d, double mbps, double length_ms) {
  const int32_t n = d->intervals.load(std::memory_order_relaxed);
  if (n >= KS_MAX_INTERVALS) return;
  d->interval_mbps[n].store(mbps, std::memory_order_relaxed);
  d->interval_ms[n].store(length_ms, std::memory_order_relaxed);
  d->intervals.store(n + 1, std::memory_order_release);
}

// Samples the workers every KS_SAMPLE_MS into *live_mbps and the detail's
// series and transfer count (either may be null) until `duration_ms` after
// `start_ms` or until *cancel is set. True when cancelled.
bool sample(const worker_pool* p, double start_ms, int32_t duration_ms, uint32_t block_size,
            const std::atomic<int32_t>* cancel, std::atomic<double>* live_mbps,
            test_detail* detail) {
  const double deadline = start_ms + static_cast<double>(duration_ms);
  double prev_ms = start_ms;
  uint64_t prev_bytes = 0;
  for (;;) {
    if (ks_now_ms() >= deadline) return false;
    if (ks_cancelled(cancel)) return true;
    if (sleep_pass(prev_ms, cancel)) return true;
    const uint64_t sum = sum_bytes(p);
    const double now = ks_now_ms();
    if (now > prev_ms) {
      const double mbps =
          (static_cast<double>(sum - prev_bytes) / 1e6) / ((now - prev_ms) / 1000.0);
      if (live_mbps != nullptr) live_mbps->store(mbps, std::memory_order_relaxed);
      if (detail != nullptr) {
        detail->ops.store(sum / block_size, std::memory_order_relaxed);
        add_interval(detail, mbps, now - prev_ms);
      }
    }
    prev_ms = now;
    prev_bytes = sum;
  }
}

// The joined workers' figures, added up.
struct pool_totals {
  uint64_t bytes = 0;
  uint64_t ops = 0;
  double lat_ms = 0.0;
  int32_t failed = 0;       // workers that ended on a failure
  int32_t first_error = 0;  // errno of the earliest failure
  uint64_t cpu_user_us = 0;
  uint64_t cpu_system_us = 0;
};

pool_totals add_up(const worker_pool* p) {
  pool_totals t;
  double first_ms = 0.0;
  for (int32_t i = 0; i < p->started; ++i) {
    const worker_ctx& w = p->workers[i];
    t.bytes += w.bytes;
    t.ops += w.ops;
    t.lat_ms += w.lat_ms;
    t.cpu_user_us += w.cpu_user_us;
    t.cpu_system_us += w.cpu_system_us;
    if (w.error == 0) continue;
    if (t.failed == 0 || w.error_ms < first_ms) {
      t.first_error = w.error;
      first_ms = w.error_ms;
    }
    ++t.failed;
  }
  return t;
}

// Publishes the joined workers' detail: their merged histogram, failures
// and transfer count, then KS_DETAIL_FINAL.
void publish_detail(const worker_pool* p, const pool_totals& t, test_detail* d) {
  ks_histogram_reset(&d->histogram);
  for (int32_t i = 0; i < p->started; ++i) {
    ks_histogram_merge(&d->histogram, &p->latency[i].h);
  }
  d->worker_errors = t.failed;
  d->worker_errno = t.first_error;
  d->ops.store(t.ops, std::memory_order_relaxed);
  d->phase.store(KS_DETAIL_FINAL, std::memory_order_release);
}

// Publishes the joined workers' figures in *result, timed from `start_ms`
// until now. Returns 0, or -errno of the earliest failure when every worker
// failed or no transfer completed and one failed: then the test was not
// measured and the result stays zero.
int32_t collect(const worker_pool* p, const pool_totals& t, double start_ms,
                test_result* result, std::atomic<double>* live_mbps) {
  const uint64_t total_bytes = t.bytes;
  const uint64_t total_ops = t.ops;
  const double lat_ms = t.lat_ms;
  if (t.failed != 0 && (t.failed == p->started || total_ops == 0)) return -t.first_error;

  double elapsed_s = (ks_now_ms() - start_ms) / 1000.0;
  if (elapsed_s <= 0.0) elapsed_s = 0.001;
  const double mbps = (static_cast<double>(total_bytes) / 1e6) / elapsed_s;
  result->mbps.store(mbps, std::memory_order_relaxed);
  result->iops.store(static_cast<double>(total_ops) / elapsed_s,
                     std::memory_order_relaxed);
  result->lat_us.store(
      total_ops != 0 ? (lat_ms / static_cast<double>(total_ops)) * 1000.0 : 0.0,
      std::memory_order_relaxed);
  result->done.store(1, std::memory_order_release);
  if (live_mbps != nullptr) live_mbps->store(mbps, std::memory_order_relaxed);
  return 0;
}

}  // namespace

int32_t ks_run_test(ks_file* file, uint64_t file_size, const test_spec* spec,
                    const std::atomic<int32_t>* cancel,
                    std::atomic<double>* live_mbps, test_result* result,
                    test_detail* detail) {
  if (spec->engine != KESTRUM_ENGINE_THREADS) {
    const int32_t r = ks_run_uring(file, file_size, spec, cancel, live_mbps, result, detail);
    if (r != KS_URING_REFUSED) return r;
    // io_uring refused: the threads engine runs the test, and the detail
    // keeps the refusal.
  } else if (detail != nullptr) {
    detail->engine = ks_engine_figures{};
    detail->engine.engine = KESTRUM_ENGINE_THREADS;
    detail->engine.in_flight = spec->in_flight;
    detail->engine.threads = spec->threads;
  }
  zero_result(result);
  const int32_t threads = spec->threads;
  const uint32_t block_size = spec->block_size;
  if (threads < 1 || threads > kMaxThreads || block_size == 0 ||
      static_cast<uint64_t>(block_size) > file_size) {
    return -EINVAL;
  }
  worker_pool pool;
  const int32_t allocated = allocate_pool(&pool, threads, spec);
  if (detail != nullptr) {
    detail->io_mode = file->io_mode;
    detail->io_checked = file->io_checked;
    detail->huge_buffers =
        allocated == 0 && wants_huge_pages(block_size) && ks_arena_is_huge(&pool.buffers) ? 1
                                                                                          : 0;
    detail->ops.store(0, std::memory_order_relaxed);
    detail->intervals.store(0, std::memory_order_relaxed);
    detail->phase.store(KS_DETAIL_RUNNING, std::memory_order_release);
  }
  const int32_t started =
      allocated != 0
          ? allocated
          : start_workers(&pool, threads, file, spec, file_size / block_size, cancel);
  if (started != 0) {
    if (detail != nullptr) publish_detail(&pool, pool_totals{}, detail);
    return started;
  }
  const double start_ms = ks_now_ms();
  const bool was_cancelled =
      sample(&pool, start_ms, spec->duration_ms, block_size, cancel, live_mbps, detail);
  stop_workers(&pool);
  const pool_totals totals = add_up(&pool);
  if (detail != nullptr) {
    // Each worker has one transfer in flight while it transfers: the depth
    // per thread of the row is the workers' busy time over the test's.
    const double elapsed_ms = ks_now_ms() - start_ms;
    ks_engine_figures* e = &detail->engine;
    e->depth_mean = elapsed_ms > 0.0 && spec->threads > 0
                        ? totals.lat_ms / elapsed_ms / static_cast<double>(spec->threads)
                        : 0.0;
    e->cpu_user_us = totals.cpu_user_us;
    e->cpu_system_us = totals.cpu_system_us;
    publish_detail(&pool, totals, detail);
  }
  const int32_t r =
      was_cancelled ? KS_CANCELLED : collect(&pool, totals, start_ms, result, live_mbps);
  release_pool(&pool);
  return r;
}
