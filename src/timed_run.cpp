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

constexpr int32_t kMaxThreads = KESTRUM_MAX_THREADS;
constexpr int32_t kMaxWorkers = KESTRUM_MAX_WORKERS;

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
// `ops`, `lat_ms`, the reads among them (`read_ops`, `read_lat_ms`),
// `error` (the errno of the worker's failure, 0 for none), `error_ms`
// (when it failed), `end_ms` (when it stopped) and the histograms are read
// only after the join, as are the user and system CPU time the worker's
// thread spent transferring. `buf` is the worker's own transfer buffer in
// the run's arena, in place (and, for a write, filled) before the worker
// starts, and `read_buf` the one its reads go to (the same one unless the
// test mixes reads and writes, whose reads must not overwrite what it
// writes); `fd` the descriptor it transfers through: its own open of the
// test file (`own_fd` 1), or the test's shared one where a second open
// failed. `latency[d]` is the histogram of direction d (one and the same
// for a test of one direction). `index` is the worker's place in start
// order, `mix_rng` its generator of read-or-write draws, `ended` the
// count of workers that have stopped, which a sequential pass waits for.
struct alignas(128) worker_ctx {
  int32_t fd;
  int32_t own_fd;
  void* buf;
  void* read_buf;
  const test_spec* spec;
  uint64_t block_count;
  const std::atomic<int32_t>* cancel;
  const std::atomic<int32_t>* stop;
  std::atomic<int32_t>* ended;
  uint64_t rng;
  uint64_t mix_rng;
  uint64_t bytes;
  uint64_t ops;
  double lat_ms;
  uint64_t read_ops;
  double read_lat_ms;
  int32_t error;
  int32_t index;
  double error_ms;
  double end_ms;
  block_cursor* cursor;
  ks_histogram* latency[2];
  uint64_t cpu_user_us;
  uint64_t cpu_system_us;
};

static_assert(sizeof(worker_ctx) == KS_WORKER_RECORD_SIZE,
              "worker records on cache lines of their own");

// A transfer of one worker, timed into its figures and histogram.
// Returns true when it moved the whole block; else it has stored the
// failure's errno (EIO for a short transfer) and its time.
inline bool transfer(worker_ctx* w, int fd, bool read, void* buf, uint32_t block_size,
                     off_t offset, uint64_t* bytes, uint64_t* ops, double* lat_ms,
                     uint64_t* read_ops, double* read_lat_ms) {
  const double t0 = ks_now_ms();
  const ssize_t n = ks_retry_interrupted([&] {
    return read ? g_ks_sys.pread(fd, buf, block_size, offset)
                : g_ks_sys.pwrite(fd, buf, block_size, offset);
  });
  const double t1 = ks_now_ms();
  if (n != static_cast<ssize_t>(block_size)) {
    w->error = n < 0 ? errno : EIO;
    w->error_ms = t1;
    return false;
  }
  *bytes += block_size;
  ++*ops;
  *lat_ms += t1 - t0;
  if (read) {
    ++*read_ops;
    *read_lat_ms += t1 - t0;
  }
  if constexpr (kRecordLatency) {
    ks_histogram_record(w->latency[read ? KS_DIR_READ : KS_DIR_WRITE], elapsed_ns(t0, t1));
  }
  return true;
}

void* worker_fn(void* p) {
  worker_ctx* w = static_cast<worker_ctx*>(p);
  const test_spec* spec = w->spec;
  uint64_t rng = w->rng;
  uint64_t mix_rng = w->mix_rng;
  const uint32_t block_size = spec->block_size;
  const int32_t read_pct = spec->read_pct < 0 ? (spec->is_read != 0 ? 100 : 0) : spec->read_pct;
  const bool is_random = spec->is_random != 0;
  // A sequential pass takes each block once, from the first to the last.
  const bool one_pass = spec->one_pass != 0;
  const bool unique = spec->data == KESTRUM_DATA_UNIQUE;
  const uint64_t run_id = spec->run_id;
  const uint64_t block_count = w->block_count;
  const int fd = w->fd;
  const std::atomic<int32_t>* stop = w->stop;
  const std::atomic<int32_t>* cancel = w->cancel;
  void* const buf = w->buf;
  void* const read_buf = w->read_buf;
  std::atomic_ref<uint64_t> shared_bytes(w->bytes);
  rusage ru0 = {};
  (void)g_ks_sys.getrusage(RUSAGE_THREAD, &ru0);

  uint64_t bytes = 0;
  uint64_t ops = 0;
  double lat_ms = 0.0;
  uint64_t read_ops = 0;
  double read_lat_ms = 0.0;
  uint64_t writes = 0;
  for (;;) {
    if (stop->load(std::memory_order_relaxed) != 0) break;
    if (ks_cancelled(cancel)) break;
    uint64_t block;
    if (is_random) {
      block = ks_xorshift(&rng) % block_count;
    } else {
      block = take_block(w->cursor);
      if (one_pass && block >= block_count) break;
      block %= block_count;
    }
    const bool read = read_pct == 100 || (read_pct != 0 && ks_mix_draw(&mix_rng, read_pct));
    const uint64_t offset = block * block_size;
    if (!read && unique) {
      ks_stamp_sectors(buf, block_size, offset, ks_write_sequence(w->index, writes), run_id);
    }
    if (!read) ++writes;
    if (!transfer(w, fd, read, read ? read_buf : buf, block_size, static_cast<off_t>(offset),
                  &bytes, &ops, &lat_ms, &read_ops, &read_lat_ms)) {
      break;
    }
    shared_bytes.store(bytes, std::memory_order_relaxed);
  }
  w->ops = ops;
  w->lat_ms = lat_ms;
  w->read_ops = read_ops;
  w->read_lat_ms = read_lat_ms;
  w->end_ms = ks_now_ms();
  rusage ru1 = {};
  if (g_ks_sys.getrusage(RUSAGE_THREAD, &ru1) == 0) {
    w->cpu_user_us = ks_rusage_us(ru1.ru_utime) - ks_rusage_us(ru0.ru_utime);
    w->cpu_system_us = ks_rusage_us(ru1.ru_stime) - ks_rusage_us(ru0.ru_stime);
  }
  w->ended->fetch_add(1, std::memory_order_release);
  return nullptr;
}

void zero_figures(test_figures* f) {
  f->mbps.store(0.0, std::memory_order_relaxed);
  f->iops.store(0.0, std::memory_order_relaxed);
  f->lat_us.store(0.0, std::memory_order_relaxed);
}

}  // namespace

void ks_zero_result(test_result* r) {
  r->done.store(0, std::memory_order_relaxed);
  r->mbps.store(0.0, std::memory_order_relaxed);
  r->iops.store(0.0, std::memory_order_relaxed);
  r->lat_us.store(0.0, std::memory_order_relaxed);
  zero_figures(&r->read);
  zero_figures(&r->write);
}

namespace {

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
  std::atomic<int32_t> ended{0};  // workers that have stopped
  block_cursor cursor;
  bool mix = false;  // reads and writes: two histograms and buffers each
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

// The read share of a test: 100 read, 0 write, 1..99 a mix.
int32_t read_share(const test_spec* spec) {
  return spec->read_pct < 0 ? (spec->is_read != 0 ? 100 : 0) : spec->read_pct;
}

// Allocates the records and the buffers of `workers` workers, every buffer
// touched (a write buffer filled with its worker's content: the seed's
// generator words, or zeros) so that its pages are in place before the
// test's clock starts. Worker i's seed is left in workers[i].rng as it
// stands after the content. A mix gives each worker a second buffer for
// its reads and a histogram per direction. Returns 0, or -ENOMEM (or the
// mapping's -errno): then nothing stays allocated.
int32_t allocate_pool(worker_pool* p, int32_t workers, const test_spec* spec) {
  const int32_t share = read_share(spec);
  p->mix = share != 0 && share != 100;
  const int32_t per_worker = p->mix ? 2 : 1;
  const size_t records_size = sizeof(worker_ctx) * static_cast<size_t>(workers);
  p->workers = static_cast<worker_ctx*>(ks_aligned_alloc(records_size));
  p->latency = static_cast<worker_histogram*>(ks_aligned_alloc(
      sizeof(worker_histogram) * static_cast<size_t>(workers) * per_worker));
  p->tids = static_cast<pthread_t*>(
      g_ks_sys.calloc(static_cast<size_t>(workers), sizeof(pthread_t)));
  int32_t r = p->workers == nullptr || p->latency == nullptr || p->tids == nullptr ? -ENOMEM
                                                                                     : 0;
  if (r == 0) {
    r = ks_arena_map(&p->buffers, spec->block_size, workers * per_worker,
                     wants_huge_pages(spec->block_size) ? 1 : 0);
  }
  if (r != 0) {
    release_pool(p);
    return r;
  }
  memset(static_cast<void*>(p->workers), 0, records_size);
  for (int32_t i = 0; i < workers; ++i) {
    worker_ctx* w = &p->workers[i];
    for (int32_t d = 0; d < per_worker; ++d) {
      ks_histogram_reset(&p->latency[static_cast<ptrdiff_t>(i) * per_worker + d].h);
    }
    w->latency[KS_DIR_READ] = &p->latency[static_cast<ptrdiff_t>(i) * per_worker].h;
    w->latency[KS_DIR_WRITE] =
        &p->latency[static_cast<ptrdiff_t>(i) * per_worker + per_worker - 1].h;
    w->buf = p->buffers.base + static_cast<size_t>(i) * static_cast<size_t>(per_worker) * spec->block_size;
    w->read_buf = p->mix ? static_cast<char*>(w->buf) + spec->block_size : w->buf;
    w->index = i;
    w->rng = ks_worker_seed(i);
    w->mix_rng = ks_mix_seed(i);
    if (share == 100) {
      memset(w->buf, 0, spec->block_size);
      continue;
    }
    if (spec->data == KESTRUM_DATA_ZEROS) {
      memset(w->buf, 0, spec->block_size);
    } else {
      ks_store_words(static_cast<uint64_t*>(w->buf), spec->block_size / 8, &w->rng);
    }
    if (p->mix) memset(w->read_buf, 0, spec->block_size);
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
  const int32_t share = read_share(spec);
  const int access = share == 100 ? O_RDONLY : share == 0 ? O_WRONLY : O_RDWR;
  const int flags = access | (direct ? O_DIRECT : 0) | O_CLOEXEC;
  return g_ks_sys.open(self, flags, 0);
}

// Starts `threads` workers of an allocated pool. Returns 0 or the negated
// error of a start that failed: then the workers that did start are
// stopped and joined, and nothing stays allocated.
int32_t start_workers(worker_pool* p, int32_t threads, ks_file* file, const test_spec* spec,
                      uint64_t block_count, const std::atomic<int32_t>* cancel) {
  for (; p->started < threads; ++p->started) {
    worker_ctx* w = &p->workers[p->started];
    const int own = threads > 1 ? own_descriptor(file, spec) : -1;
    w->fd = own >= 0 ? own : file->fd;
    w->own_fd = own >= 0 ? 1 : 0;
    w->spec = spec;
    w->block_count = block_count;
    w->cancel = cancel;
    w->stop = &p->stop;
    w->ended = &p->ended;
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

// Whether every started worker of a sequential pass has stopped.
bool pass_over(const worker_pool* p) {
  return p->ended.load(std::memory_order_acquire) >= p->started;
}

uint64_t pool_bytes(const void* ctx) { return sum_bytes(static_cast<const worker_pool*>(ctx)); }
bool pool_over(const void* ctx) { return pass_over(static_cast<const worker_pool*>(ctx)); }

// How a sampling interval ends.
enum class pass_end { kFull, kCancelled, kPassOver };

// Sleeps until KS_SAMPLE_MS after `from_ms`, continuing a sleep that a
// signal cut short. Ends early when *cancel is set and, for a pass (`pass`
// not null), once its workers have all stopped, which it looks at every
// few milliseconds.
pass_end sleep_pass(double from_ms, const std::atomic<int32_t>* cancel,
                    const ks_sample_source* pass) {
  constexpr int32_t kPassStepMs = 5;
  const int32_t step = pass != nullptr ? kPassStepMs : KS_SAMPLE_MS;
  int32_t left_ms = step;
  for (;;) {
    ks_sleep_ms(left_ms);
    const double left = from_ms + static_cast<double>(KS_SAMPLE_MS) - ks_now_ms();
    if (left <= 0.0) return pass_end::kFull;
    if (ks_cancelled(cancel)) return pass_end::kCancelled;
    if (pass != nullptr && pass->over(pass->ctx)) return pass_end::kPassOver;
    left_ms = left >= step ? step : static_cast<int32_t>(left) + 1;
  }
}

// Folds a full series in place: entries 2k and 2k+1 become entry k, with
// their true length and the throughput over it; an odd last entry goes
// back into the pending passes. Each entry then covers twice the passes.
// A reader that loaded the old count may read some entries already
// folded (each value whole): the count that follows, with release order,
// announces the folded series.
void fold_series(test_detail* d, ks_series* st) {
  const int32_t n = d->intervals.load(std::memory_order_relaxed);
  const int32_t pairs = n / 2;
  for (int32_t k = 0; k < pairs; ++k) {
    const double ms_a = d->interval_ms[static_cast<ptrdiff_t>(2) * k].load(std::memory_order_relaxed);
    const double ms_b = d->interval_ms[static_cast<ptrdiff_t>(2) * k + 1].load(std::memory_order_relaxed);
    const double bytes = d->interval_mbps[static_cast<ptrdiff_t>(2) * k].load(std::memory_order_relaxed) * ms_a +
                         d->interval_mbps[static_cast<ptrdiff_t>(2) * k + 1].load(std::memory_order_relaxed) * ms_b;
    const double ms = ms_a + ms_b;
    d->interval_mbps[k].store(ms > 0.0 ? bytes / ms : 0.0, std::memory_order_relaxed);
    d->interval_ms[k].store(ms, std::memory_order_relaxed);
  }
  if (n % 2 != 0) {
    const double ms = d->interval_ms[n - 1].load(std::memory_order_relaxed);
    // MB/s x ms = 10^3 bytes; the pending bytes are plain bytes.
    st->pending_bytes += d->interval_mbps[n - 1].load(std::memory_order_relaxed) * ms * 1e3;
    st->pending_ms += ms;
    st->pending_passes += st->span;
  }
  st->span *= 2;
  d->folds.store(d->folds.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  d->intervals.store(pairs, std::memory_order_release);
}

}  // namespace

void ks_series_add(test_detail* d, ks_series* st, double bytes, double length_ms,
                   bool last) {
  st->pending_bytes += bytes;
  st->pending_ms += length_ms;
  ++st->pending_passes;
  if (st->pending_passes < st->span && !last) return;
  if (d->intervals.load(std::memory_order_relaxed) >= KS_MAX_INTERVALS) {
    fold_series(d, st);
    if (st->pending_passes < st->span && !last) return;
  }
  const int32_t n = d->intervals.load(std::memory_order_relaxed);
  const double ms = st->pending_ms;
  const double mbps = ms > 0.0 ? (st->pending_bytes / 1e6) / (ms / 1000.0) : 0.0;
  d->interval_mbps[n].store(mbps, std::memory_order_relaxed);
  d->interval_ms[n].store(ms, std::memory_order_relaxed);
  d->intervals.store(n + 1, std::memory_order_release);
  *st = ks_series{st->span, 0, 0.0, 0.0};
}

bool ks_sample(const ks_sample_source* src, double start_ms, int32_t duration_ms, bool one_pass,
               uint32_t block_size, const std::atomic<int32_t>* cancel,
               std::atomic<double>* live_mbps, test_detail* detail) {
  const double deadline = start_ms + static_cast<double>(duration_ms);
  double prev_ms = start_ms;
  uint64_t prev_bytes = 0;
  ks_series series;
  for (;;) {
    if (!one_pass && ks_now_ms() >= deadline) return false;
    if (ks_cancelled(cancel)) return true;
    const pass_end end = one_pass && src->over(src->ctx)
                             ? pass_end::kPassOver
                             : sleep_pass(prev_ms, cancel, one_pass ? src : nullptr);
    if (end == pass_end::kCancelled) return true;
    const uint64_t sum = src->bytes(src->ctx);
    const double now = ks_now_ms();
    if (now > prev_ms) {
      const double mbps =
          (static_cast<double>(sum - prev_bytes) / 1e6) / ((now - prev_ms) / 1000.0);
      if (live_mbps != nullptr) live_mbps->store(mbps, std::memory_order_relaxed);
      if (detail != nullptr) {
        detail->ops.store(sum / block_size, std::memory_order_relaxed);
        ks_series_add(detail, &series, static_cast<double>(sum - prev_bytes), now - prev_ms,
                      end == pass_end::kPassOver);
      }
    }
    if (end == pass_end::kPassOver) return false;
    prev_ms = now;
    prev_bytes = sum;
  }
}

namespace {

// The joined workers' figures, added up.
struct pool_totals {
  uint64_t bytes = 0;
  uint64_t ops = 0;
  double lat_ms = 0.0;
  uint64_t read_ops = 0;
  double read_lat_ms = 0.0;
  double end_ms = 0.0;  // when the last worker stopped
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
    t.read_ops += w.read_ops;
    t.read_lat_ms += w.read_lat_ms;
    if (w.end_ms > t.end_ms) t.end_ms = w.end_ms;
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
void publish_detail(const worker_pool* p, const pool_totals& t, uint32_t block_size,
                    test_detail* d) {
  ks_histogram_reset(&d->histogram);
  ks_histogram_reset(&d->dir_histogram[KS_DIR_READ]);
  ks_histogram_reset(&d->dir_histogram[KS_DIR_WRITE]);
  const int32_t per_worker = p->mix ? 2 : 1;
  for (int32_t i = 0; i < p->started * per_worker; ++i) {
    ks_histogram_merge(&d->histogram, &p->latency[i].h);
    if (p->mix) ks_histogram_merge(&d->dir_histogram[i % 2], &p->latency[i].h);
  }
  if (p->mix) {
    d->dir_ops[KS_DIR_READ] = t.read_ops;
    d->dir_ops[KS_DIR_WRITE] = t.ops - t.read_ops;
    d->dir_bytes[KS_DIR_READ] = t.read_ops * block_size;
    d->dir_bytes[KS_DIR_WRITE] = (t.ops - t.read_ops) * block_size;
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
}  // namespace

void ks_store_figures(test_figures* f, uint64_t ops, double lat_ms, uint32_t block_size,
                   double elapsed_s) {
  const double bytes = static_cast<double>(ops) * static_cast<double>(block_size);
  f->mbps.store((bytes / 1e6) / elapsed_s, std::memory_order_relaxed);
  f->iops.store(static_cast<double>(ops) / elapsed_s, std::memory_order_relaxed);
  f->lat_us.store(ops != 0 ? (lat_ms / static_cast<double>(ops)) * 1000.0 : 0.0,
                  std::memory_order_relaxed);
}

namespace {

int32_t collect(const worker_pool* p, const pool_totals& t, double start_ms, double end_ms,
                uint32_t block_size, test_result* result, std::atomic<double>* live_mbps) {
  const uint64_t total_bytes = t.bytes;
  const uint64_t total_ops = t.ops;
  const double lat_ms = t.lat_ms;
  if (t.failed != 0 && (t.failed == p->started || total_ops == 0)) return -t.first_error;

  double elapsed_s = (end_ms - start_ms) / 1000.0;
  if (elapsed_s <= 0.0) elapsed_s = 0.001;
  const double mbps = (static_cast<double>(total_bytes) / 1e6) / elapsed_s;
  result->mbps.store(mbps, std::memory_order_relaxed);
  result->iops.store(static_cast<double>(total_ops) / elapsed_s,
                     std::memory_order_relaxed);
  result->lat_us.store(
      total_ops != 0 ? (lat_ms / static_cast<double>(total_ops)) * 1000.0 : 0.0,
      std::memory_order_relaxed);
  ks_store_figures(&result->read, t.read_ops, t.read_lat_ms, block_size, elapsed_s);
  ks_store_figures(&result->write, t.ops - t.read_ops, t.lat_ms - t.read_lat_ms, block_size,
                elapsed_s);
  result->done.store(1, std::memory_order_release);
  if (live_mbps != nullptr) live_mbps->store(mbps, std::memory_order_relaxed);
  return 0;
}

}  // namespace

int32_t ks_run_test(ks_file* file, uint64_t file_size, const test_spec* spec,
                    const std::atomic<int32_t>* cancel,
                    std::atomic<double>* live_mbps, test_result* result,
                    test_detail* detail) {
  // The fallback's own copy of the row, which lives until the workers
  // are joined below.
  test_spec capped;
  // A pass over the file runs on the threads engine, whose sampler times
  // it to its last transfer (within a few ms), not to the next sample.
  if (spec->engine != KESTRUM_ENGINE_THREADS && spec->one_pass == 0) {
    const int32_t r = ks_run_uring(file, file_size, spec, cancel, live_mbps, result, detail);
    if (r != KS_URING_REFUSED) return r;
    // io_uring refused: the threads engine runs the test, and the detail
    // keeps the refusal. A row deeper than the threads engine's workers
    // runs at most kMaxWorkers of them, each thread's share of the depth
    // cut; the depth achieved then says how much it fell short.
    if (spec->threads >= 1 && spec->threads <= kMaxThreads &&
        spec->in_flight > kMaxWorkers / spec->threads) {
      capped = *spec;
      capped.in_flight = kMaxWorkers / spec->threads;
      spec = &capped;
    }
  } else if (detail != nullptr) {
    detail->engine = ks_engine_figures{};
    detail->engine.engine = KESTRUM_ENGINE_THREADS;
    detail->engine.in_flight = spec->in_flight;
    detail->engine.threads = spec->threads;
  }
  ks_zero_result(result);
  const int32_t threads = spec->threads;
  const int32_t in_flight = spec->in_flight;
  const uint32_t block_size = spec->block_size;
  const int32_t share = read_share(spec);
  if (threads < 1 || threads > kMaxThreads || in_flight < 1 ||
      in_flight > kMaxWorkers / threads || block_size == 0 ||
      static_cast<uint64_t>(block_size) > file_size || share > 100 ||
      (spec->one_pass != 0 && (spec->is_random != 0 || share != 0))) {
    return -EINVAL;
  }
  // Each worker keeps one synchronous transfer in flight.
  const int32_t workers = threads * in_flight;
  const bool one_pass = spec->one_pass != 0;
  worker_pool pool;
  const int32_t allocated = allocate_pool(&pool, workers, spec);
  if (detail != nullptr) {
    detail->io_mode = file->io_mode;
    detail->io_checked = file->io_checked;
    detail->huge_buffers =
        allocated == 0 && wants_huge_pages(block_size) && ks_arena_is_huge(&pool.buffers) ? 1
                                                                                          : 0;
    detail->ops.store(0, std::memory_order_relaxed);
    detail->intervals.store(0, std::memory_order_relaxed);
    detail->folds.store(0, std::memory_order_relaxed);
    detail->phase.store(KS_DETAIL_RUNNING, std::memory_order_release);
  }
  const int32_t started =
      allocated != 0
          ? allocated
          : start_workers(&pool, workers, file, spec, file_size / block_size, cancel);
  if (started != 0) {
    if (detail != nullptr) publish_detail(&pool, pool_totals{}, block_size, detail);
    return started;
  }
  const double start_ms = ks_now_ms();
  if (detail != nullptr) detail->start_rt_ns.store(ks_realtime_ns(), std::memory_order_relaxed);
  const ks_sample_source source{pool_bytes, pool_over, &pool};
  const bool was_cancelled = ks_sample(&source, start_ms, spec->duration_ms, one_pass,
                                       block_size, cancel, live_mbps, detail);
  stop_workers(&pool);
  const pool_totals totals = add_up(&pool);
  if (detail != nullptr) {
    // Each worker has one transfer in flight while it transfers: the depth
    // per thread of the row is the workers' busy time over the test's (at
    // most in_flight: the first workers' transfers before the clock
    // started count in the busy time, not in the test's).
    const double elapsed_ms = ks_now_ms() - start_ms;
    ks_engine_figures* e = &detail->engine;
    const double busy = elapsed_ms > 0.0 && spec->threads > 0
                            ? totals.lat_ms / elapsed_ms / static_cast<double>(spec->threads)
                            : 0.0;
    e->depth_mean = busy < spec->in_flight ? busy : static_cast<double>(spec->in_flight);
    e->cpu_user_us = totals.cpu_user_us;
    e->cpu_system_us = totals.cpu_system_us;
    detail->end_rt_ns.store(ks_realtime_ns(), std::memory_order_relaxed);
    publish_detail(&pool, totals, block_size, detail);
  }
  // A pass is timed until its last transfer; a timed test until the join.
  const double end_ms = one_pass && totals.end_ms > start_ms ? totals.end_ms : ks_now_ms();
  const int32_t r = was_cancelled ? KS_CANCELLED
                                  : collect(&pool, totals, start_ms, end_ms, block_size,
                                            result, live_mbps);
  release_pool(&pool);
  return r;
}
