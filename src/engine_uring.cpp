// The io_uring engine of engine_uring.h: the rings of one test's threads,
// their registered buffers and files, the thread that keeps its ring's
// transfers in flight, the sampler of their byte counters and the
// collection of their figures. Calls the system and liburing only through
// g_ks_sys, and platform for the clock, buffers, threads and sleep.
#include "engine_uring.h"

#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/uio.h>

#include "histogram.h"
#include "io_shared.h"
#include "kestrum.h"
#include "platform.h"

namespace {

#ifndef KESTRUM_LATENCY_HISTOGRAM
#define KESTRUM_LATENCY_HISTOGRAM 1
#endif
constexpr bool kRecordLatency = KESTRUM_LATENCY_HISTOGRAM != 0;

// The setup flags asked of every ring, and the order in which they are
// dropped when the kernel refuses them with EINVAL (an older kernel): the
// deferred task work needs the single issuer, and without the single issuer
// the ring need not start disabled, since it no longer matters which thread
// creates it. A disabled ring is made here, registered here, and enabled by
// its own thread, which thereby becomes its only issuer.
constexpr uint32_t kRingFlags = IORING_SETUP_R_DISABLED | IORING_SETUP_SINGLE_ISSUER |
                                IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_COOP_TASKRUN;
constexpr uint32_t kDropOrder[] = {IORING_SETUP_DEFER_TASKRUN, IORING_SETUP_SINGLE_ISSUER,
                                   IORING_SETUP_COOP_TASKRUN, IORING_SETUP_R_DISABLED};

// The seed of the content of transfer slot `slot` (0-based over the row),
// apart from the seeds of the threads' block choice.
constexpr uint64_t content_seed(int32_t slot) {
  return ks_worker_seed(KESTRUM_MAX_THREADS + slot);
}

inline uint64_t elapsed_ns(double t0_ms, double t1_ms) {
  const double ns = (t1_ms - t0_ms) * 1e6;
  if (!(ns > 0.0)) return 0;
  if (ns >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(ns + 0.5);  // NOLINT(bugprone-incorrect-roundings): ns > 0
}

// One transfer slot of a ring: its buffers (slot j's are the ring's
// registered buffers j and, in a mix, in_flight + j) and the clock reading
// of the submission that carries its transfer.
struct transfer_slot {
  char* buf;       // what writes write
  char* read_buf;  // where reads go: buf, or a buffer of its own in a mix
  double submit_ms;
  uint64_t writes;  // writes so far, for the stamps of unique data
  int32_t index;    // the slot's place in the row, for those stamps
  int32_t is_read;
};

struct alignas(128) worker_histogram {
  ks_histogram h;
};

// One thread of the row and its ring. The runner fills everything up to
// `latency` before the thread starts and reads the rest after the join;
// `bytes` is the only field the runner reads while the thread runs
// (through atomic_ref).
struct alignas(128) ring_thread {
  io_uring ring;
  int32_t ring_live;      // the ring exists: queue_exit it
  int32_t enable;         // made disabled: the thread enables it
  int32_t fd;             // descriptor of the transfers (fixed index 0 when registered)
  int32_t own_fd;         // fd is this thread's own open: close it
  int32_t fixed_file;
  int32_t fixed_buffers;
  int32_t in_flight;
  int32_t read_pct;
  int32_t pass_once;      // one sequential pass over the file, then end
  int32_t unique_data;    // write buffers stamped before every write
  int32_t mix;            // reads and writes both: reads have buffers of their own
  uint64_t run_id;
  uint32_t block_size;
  int32_t is_random;
  // 1 once the file system was seen to carry out transfers inside the
  // submission, blocking the thread: from then on each goes to the
  // kernel's workers (IOSQE_ASYNC), so the depth holds there too.
  int32_t hand_off;
  uint64_t block_count;
  uint64_t rng;           // block choice and the read/write draw of mixes
  transfer_slot* slots;
  int32_t* pending;       // slots prepared and not yet submitted, in order
  std::atomic<uint64_t>* cursor;
  const std::atomic<int32_t>* cancel;
  const std::atomic<int32_t>* stop;
  std::atomic<int32_t>* running;
  ks_histogram* latency;        // reads, or every transfer but a mix's writes
  ks_histogram* latency_write;  // a mix's writes; `latency` otherwise
  // The thread's own, read after the join.
  uint64_t bytes;
  uint64_t ops;
  double lat_ms;
  uint64_t read_ops;    // of `ops`, the reads
  double read_lat_ms;   // of `lat_ms`, the reads'
  int32_t failed;       // slots that ended on a failure
  int32_t error;        // errno of the earliest of them
  double error_ms;
  double depth_ms[KS_DEPTH_BUCKETS];
  double depth_area;    // transfers in flight x milliseconds
  double run_ms;
  uint64_t cpu_user_us;
  uint64_t cpu_system_us;
};

// Whether a submission made with nothing else in flight (`before` 0), that
// returned with all of its transfers completed (`done`), after `ms`, was
// carried out inside the call by a file system that waits for each (a
// user-space or network one): then the ring's depth is one. A copy from
// memory takes well under 100 us per transfer plus 0.5 ms per MiB; such a
// file system takes at least its round trip for each.
bool blocked_inline(const ring_thread* w, int32_t before, int32_t submitted, unsigned done,
                    double ms) {
  if (before != 0 || submitted < 2 || done < static_cast<unsigned>(submitted)) return false;
  const double per_transfer = 0.1 + static_cast<double>(w->block_size) / 2e6;
  return ms > per_transfer * static_cast<double>(submitted);
}

bool should_stop(const ring_thread* w) {
  return w->stop->load(std::memory_order_relaxed) != 0 || ks_cancelled(w->cancel);
}

void note_failure(ring_thread* w, int32_t err, double at_ms) {
  if (w->failed == 0) {
    w->error = err;
    w->error_ms = at_ms;
  }
  ++w->failed;
}

void add_depth(ring_thread* w, int32_t depth, double ms) {
  if (!(ms > 0.0)) return;
  w->depth_ms[ks_depth_bucket(depth)] += ms;
  w->depth_area += static_cast<double>(depth) * ms;
  w->run_ms += ms;
}

// Prepares slot `s`'s next transfer on the ring. False when there is none
// (the pass over the file is complete): the slot ends.
bool prepare(ring_thread* w, int32_t s) {
  uint64_t block;
  if (w->is_random != 0) {
    block = ks_xorshift(&w->rng) % w->block_count;
  } else {
    block = w->cursor->fetch_add(1, std::memory_order_relaxed);
    if (w->pass_once != 0 && block >= w->block_count) return false;
    block %= w->block_count;
  }
  transfer_slot* t = &w->slots[s];
  if (w->read_pct >= 100) {
    t->is_read = 1;
  } else if (w->read_pct <= 0) {
    t->is_read = 0;
  } else {
    t->is_read = (ks_xorshift(&w->rng) >> 11) % 100 < static_cast<uint64_t>(w->read_pct) ? 1 : 0;
  }
  const uint64_t offset = block * w->block_size;
  if (t->is_read == 0 && w->unique_data != 0) {
    ks_stamp_sectors(t->buf, w->block_size, offset, ks_write_sequence(t->index, t->writes),
                     w->run_id);
  }
  if (t->is_read == 0) ++t->writes;
  // Never null: the ring has at least in_flight entries, and no more than
  // in_flight transfers are ever prepared or in flight.
  io_uring_sqe* sqe = io_uring_get_sqe(&w->ring);
  const int fd = w->fixed_file != 0 ? 0 : w->fd;
  if (w->fixed_buffers != 0) {
    if (t->is_read != 0) {
      io_uring_prep_read_fixed(sqe, fd, t->read_buf, w->block_size, offset,
                               w->mix != 0 ? w->in_flight + s : s);
    } else {
      io_uring_prep_write_fixed(sqe, fd, t->buf, w->block_size, offset, s);
    }
  } else if (t->is_read != 0) {
    io_uring_prep_read(sqe, fd, t->read_buf, w->block_size, offset);
  } else {
    io_uring_prep_write(sqe, fd, t->buf, w->block_size, offset);
  }
  if (w->fixed_file != 0) sqe->flags |= IOSQE_FIXED_FILE;
  if (w->hand_off != 0) sqe->flags |= IOSQE_ASYNC;
  io_uring_sqe_set_data64(sqe, static_cast<uint64_t>(s));
  return true;
}

// The body of one thread: enables its ring, keeps its slots' transfers in
// flight until the stop or cancel flag (or, for one pass, the end of the
// file), then reaps every transfer still in flight before it ends.
void* ring_worker(void* p) {
  ring_thread* w = static_cast<ring_thread*>(p);
  std::atomic_ref<uint64_t> shared_bytes(w->bytes);
  rusage ru0 = {};
  (void)g_ks_sys.getrusage(RUSAGE_THREAD, &ru0);
  int32_t fatal = 0;  // errno that ended the ring: no more submissions
  if (w->enable != 0) {
    const int r = g_ks_sys.io_uring_enable_rings(&w->ring);
    if (r < 0) fatal = -r;
  }
  int32_t npending = 0;
  int32_t in_kernel = 0;
  for (int32_t s = 0; s < w->in_flight; ++s) {
    if (fatal != 0) {
      note_failure(w, fatal, ks_now_ms());
    } else if (!should_stop(w) && prepare(w, s)) {
      w->pending[npending++] = s;
    }
  }
  uint64_t bytes = 0;
  double mark_ms = ks_now_ms();
  while (npending > 0 || in_kernel > 0) {
    const double sub_ms = ks_now_ms();
    add_depth(w, in_kernel, sub_ms - mark_ms);
    int r;
    int32_t submitted = 0;
    const int32_t in_kernel_before = in_kernel;
    if (fatal == 0 && npending > 0) {
      for (int32_t i = 0; i < npending; ++i) w->slots[w->pending[i]].submit_ms = sub_ms;
      r = g_ks_sys.io_uring_submit_and_wait(&w->ring, 1);
      if (r > 0) {
        // The ring takes its entries in order; any not taken stay prepared.
        submitted = r;
        in_kernel += r;
        npending -= r;
        memmove(w->pending, w->pending + r, sizeof(int32_t) * static_cast<size_t>(npending));
      } else if (r == -EINTR) {
        continue;
      } else if ((r == 0 || r == -EAGAIN || r == -EBUSY) && in_kernel > 0) {
        // The kernel holds new entries back until completions are reaped:
        // wait for one, then submit the rest again.
        io_uring_cqe* first = nullptr;
        r = g_ks_sys.io_uring_wait_cqe(&w->ring, &first);
        if (r == -EINTR) continue;
        if (r < 0) {
          fatal = -r;
          for (int32_t i = 0; i < npending; ++i) note_failure(w, fatal, sub_ms);
          npending = 0;
        }
      } else {
        // The ring cannot submit: every slot of it ends on this failure,
        // the prepared ones now (they stay unsubmitted: only the waits
        // below, which submit nothing, enter the ring from here on), the
        // ones in flight once reaped.
        fatal = r < 0 ? -r : EIO;
        for (int32_t i = 0; i < npending; ++i) note_failure(w, fatal, sub_ms);
        npending = 0;
      }
    } else {
      io_uring_cqe* first = nullptr;
      r = g_ks_sys.io_uring_wait_cqe(&w->ring, &first);
      if (r == -EINTR) continue;
      if (r < 0) {
        // Nothing more can be reaped: the ones in flight end on it. The
        // ring's exit then waits for them in the kernel.
        const int32_t err = -r;
        for (int32_t i = 0; i < in_kernel; ++i) note_failure(w, err, sub_ms);
        in_kernel = 0;
        break;
      }
    }
    const double reap_ms = ks_now_ms();
    add_depth(w, in_kernel, reap_ms - sub_ms);
    const bool stopping = fatal != 0 || should_stop(w);
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&w->ring, head, cqe) {
      ++seen;
      --in_kernel;
      const int32_t s = static_cast<int32_t>(io_uring_cqe_get_data64(cqe));
      const int32_t res = cqe->res;
      if (res != static_cast<int32_t>(w->block_size)) {
        // A failure or a short transfer ends the slot; the errno of a
        // short one is EIO.
        note_failure(w, res < 0 ? -res : EIO, reap_ms);
        continue;
      }
      bytes += w->block_size;
      ++w->ops;
      const double took_ms = reap_ms - w->slots[s].submit_ms;
      w->lat_ms += took_ms;
      const bool was_read = w->slots[s].is_read != 0;
      if (was_read) {
        ++w->read_ops;
        w->read_lat_ms += took_ms;
      }
      if constexpr (kRecordLatency) {
        ks_histogram_record(was_read ? w->latency : w->latency_write,
                            elapsed_ns(w->slots[s].submit_ms, reap_ms));
      }
      if (fatal != 0) {
        note_failure(w, fatal, reap_ms);
      } else if (!stopping && prepare(w, s)) {
        // The replacement goes to the kernel at once, on its own: held
        // back until every completion of the batch is reaped, and then
        // submitted with the others, it waited in user space and reached
        // the device as part of a batch, which a virtio disk served about
        // a third slower (88-94 K IOPS against 121-132 K at RND4K Q32T1,
        // the same depth). One that the ring does not take now (a full
        // submission queue, an interrupted call) stays prepared for the
        // submission at the top of the loop; one the ring refuses ends the
        // ring as a refused submission there does.
        w->slots[s].submit_ms = ks_now_ms();
        const int sr = npending == 0 ? g_ks_sys.io_uring_submit_and_wait(&w->ring, 0) : 0;
        if (sr == 1) {
          ++in_kernel;
        } else if (sr < 0 && sr != -EINTR && sr != -EAGAIN && sr != -EBUSY) {
          fatal = -sr;
          note_failure(w, fatal, w->slots[s].submit_ms);
        } else {
          w->pending[npending++] = s;
        }
      }
    }
    io_uring_cq_advance(&w->ring, seen);
    if (w->hand_off == 0 && blocked_inline(w, in_kernel_before, submitted, seen, reap_ms - sub_ms)) {
      w->hand_off = 1;
    }
    shared_bytes.store(bytes, std::memory_order_relaxed);
    mark_ms = reap_ms;
  }
  add_depth(w, 0, ks_now_ms() - mark_ms);
  rusage ru1 = {};
  if (g_ks_sys.getrusage(RUSAGE_THREAD, &ru1) == 0) {
    w->cpu_user_us = ks_rusage_us(ru1.ru_utime) - ks_rusage_us(ru0.ru_utime);
    w->cpu_system_us = ks_rusage_us(ru1.ru_stime) - ks_rusage_us(ru0.ru_stime);
  }
  w->running->fetch_sub(1, std::memory_order_release);
  return nullptr;
}

// The rings of one test and what their threads share. Lives on the
// runner's stack: the threads point into it until they are joined.
struct ring_pool {
  ring_thread* threads = nullptr;
  worker_histogram* latency = nullptr;
  transfer_slot* slots = nullptr;
  int32_t* pending = nullptr;
  iovec* iov = nullptr;
  pthread_t* tids = nullptr;
  ks_arena buffers;
  int32_t count = 0;    // records in use (rings made or being made)
  int32_t started = 0;  // threads started
  std::atomic<int32_t> stop{0};
  std::atomic<int32_t> running{0};
  std::atomic<uint64_t> cursor{0};
};

// Releases the rings (and with them their registrations), the threads'
// own descriptors, the records and the buffers. Only after the threads
// are joined.
void release_pool(ring_pool* p) {
  for (int32_t i = 0; p->threads != nullptr && i < p->count; ++i) {
    ring_thread* w = &p->threads[i];
    if (w->ring_live != 0) g_ks_sys.io_uring_queue_exit(&w->ring);
    if (w->own_fd != 0) g_ks_sys.close(w->fd);
  }
  ks_aligned_free(p->threads);
  ks_aligned_free(p->latency);
  free(p->slots);
  free(p->pending);
  free(p->iov);
  free(p->tids);
  ks_arena_free(&p->buffers);
  p->threads = nullptr;
  p->latency = nullptr;
  p->slots = nullptr;
  p->pending = nullptr;
  p->iov = nullptr;
  p->tids = nullptr;
  p->count = 0;
}

// Makes a ring of `entries` with `*flags`, dropping the flags the kernel
// refuses with EINVAL (in kDropOrder) from *flags. Returns 0 or -errno.
int32_t make_ring(io_uring* ring, unsigned entries, uint32_t* flags) {
  for (size_t drop = 0;; ++drop) {
    io_uring_params params;
    memset(&params, 0, sizeof params);
    params.flags = *flags;
    const int r = g_ks_sys.io_uring_queue_init_params(entries, ring, &params);
    if (r != -EINVAL) return r;
    while (drop < sizeof kDropOrder / sizeof kDropOrder[0] && (*flags & kDropOrder[drop]) == 0) {
      ++drop;
    }
    if (drop == sizeof kDropOrder / sizeof kDropOrder[0]) return r;
    *flags &= ~kDropOrder[drop];
  }
}

// A descriptor of the thread's own on the test file, without the
// non-blocking flag of the test's open (with it the ring would answer a
// transfer that cannot start at once with EAGAIN instead of waiting), or
// -1 when it cannot be had.
int own_descriptor(const ks_file* file, int32_t read_pct) {
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", file->fd);
  const bool direct = file->io_mode == KS_IO_DIRECT || file->io_mode == KS_IO_PAGE_CACHE;
  const int access = read_pct >= 100 ? O_RDONLY : read_pct <= 0 ? O_WRONLY : O_RDWR;
  return g_ks_sys.open(self, access | (direct ? O_DIRECT : 0) | O_CLOEXEC, 0);
}

bool refused(int32_t r) { return r == -ENOSYS || r == -EPERM || r == -EACCES; }

// Allocates the records and the buffers, fills the buffers (a write test's
// with its content) and makes, registers and readies every ring. Returns
// 0, KS_URING_REFUSED when the first ring is refused, or -errno; on any
// but 0 nothing stays allocated.
int32_t set_up(ring_pool* p, ks_file* file, uint64_t file_size, const test_spec* spec,
               int32_t read_pct, const std::atomic<int32_t>* cancel, ks_engine_figures* fig,
               int32_t* refusal) {
  const int32_t threads = spec->threads;
  const int32_t in_flight = spec->in_flight;
  const size_t slots = static_cast<size_t>(threads) * static_cast<size_t>(in_flight);
  const bool mix = read_pct > 0 && read_pct < 100;
  const size_t buffers = mix ? 2 * slots : slots;
  const size_t records = sizeof(ring_thread) * static_cast<size_t>(threads);
  p->threads = static_cast<ring_thread*>(ks_aligned_alloc(records));
  // Two histograms per thread: a mix keeps its reads' and writes' apart.
  p->latency = static_cast<worker_histogram*>(
      ks_aligned_alloc(sizeof(worker_histogram) * 2 * static_cast<size_t>(threads)));
  p->slots = static_cast<transfer_slot*>(g_ks_sys.calloc(slots, sizeof(transfer_slot)));
  p->pending = static_cast<int32_t*>(g_ks_sys.calloc(slots, sizeof(int32_t)));
  p->iov = static_cast<iovec*>(g_ks_sys.calloc(buffers, sizeof(iovec)));
  p->tids = static_cast<pthread_t*>(
      g_ks_sys.calloc(static_cast<size_t>(threads), sizeof(pthread_t)));
  int32_t r = p->threads == nullptr || p->latency == nullptr || p->slots == nullptr ||
                      p->pending == nullptr || p->iov == nullptr || p->tids == nullptr
                  ? -ENOMEM
                  : 0;
  if (r == 0) {
    r = ks_arena_map(&p->buffers, spec->block_size, static_cast<int32_t>(buffers),
                     spec->block_size > 4096 ? 1 : 0);
  }
  if (r != 0) {
    release_pool(p);
    return r;
  }
  memset(static_cast<void*>(p->threads), 0, records);
  const bool unique = spec->data == KESTRUM_DATA_UNIQUE;
  // Buffer k of the arena is iovec k. Ring t registers its slots' write
  // buffers, then (in a mix) their read buffers: iovecs t * per_ring on.
  const size_t per_ring = mix ? 2 * static_cast<size_t>(in_flight) : in_flight;
  for (size_t i = 0; i < slots; ++i) {
    transfer_slot* t = &p->slots[i];
    const size_t ring = i / static_cast<size_t>(in_flight);
    const size_t j = i % static_cast<size_t>(in_flight);
    const size_t write_k = ring * per_ring + j;
    const size_t read_k = mix ? write_k + static_cast<size_t>(in_flight) : write_k;
    t->buf = p->buffers.base + write_k * spec->block_size;
    t->read_buf = p->buffers.base + read_k * spec->block_size;
    t->index = static_cast<int32_t>(i);
    uint64_t rng = content_seed(static_cast<int32_t>(i));
    if (read_pct < 100 && spec->data != KESTRUM_DATA_ZEROS) {
      ks_store_words(reinterpret_cast<uint64_t*>(t->buf), spec->block_size / 8, &rng);
    } else {
      memset(t->buf, 0, spec->block_size);
    }
    if (mix) memset(t->read_buf, 0, spec->block_size);
  }
  for (size_t k = 0; k < buffers; ++k) {
    p->iov[k].iov_base = p->buffers.base + k * spec->block_size;
    p->iov[k].iov_len = spec->block_size;
  }
  uint32_t flags = kRingFlags;
  bool all_buffers = true;
  bool all_files = true;
  for (; p->count < threads; ++p->count) {
    ring_thread* w = &p->threads[p->count];
    const size_t first = static_cast<size_t>(p->count) * static_cast<size_t>(in_flight);
    const size_t first_buffer = static_cast<size_t>(p->count) * per_ring;
    r = make_ring(&w->ring, static_cast<unsigned>(in_flight), &flags);
    if (r != 0) {
      if (p->count == 0 && refused(r)) *refusal = -r;
      break;
    }
    w->ring_live = 1;
    w->enable = (flags & IORING_SETUP_R_DISABLED) != 0 ? 1 : 0;
    // Registered buffers are pinned and count against RLIMIT_MEMLOCK; a
    // ring refused them transfers from the same buffers unregistered.
    w->fixed_buffers =
        g_ks_sys.io_uring_register_buffers(&w->ring, &p->iov[first_buffer],
                                           static_cast<unsigned>(per_ring)) == 0
            ? 1
            : 0;
    const int own = own_descriptor(file, read_pct);
    w->fd = own >= 0 ? own : file->fd;
    w->own_fd = own >= 0 ? 1 : 0;
    w->fixed_file = g_ks_sys.io_uring_register_files(&w->ring, &w->fd, 1) == 0 ? 1 : 0;
    all_buffers = all_buffers && w->fixed_buffers != 0;
    all_files = all_files && w->fixed_file != 0;
    ks_histogram_reset(&p->latency[2 * static_cast<ptrdiff_t>(p->count)].h);
    ks_histogram_reset(&p->latency[2 * static_cast<ptrdiff_t>(p->count) + 1].h);
    w->latency = &p->latency[2 * static_cast<ptrdiff_t>(p->count)].h;
    w->latency_write = mix ? &p->latency[2 * static_cast<ptrdiff_t>(p->count) + 1].h : w->latency;
    w->in_flight = in_flight;
    w->read_pct = read_pct;
    w->pass_once = spec->duration_ms == 0 ? 1 : 0;
    w->unique_data = unique ? 1 : 0;
    w->mix = mix ? 1 : 0;
    w->run_id = spec->run_id;
    w->block_size = spec->block_size;
    w->is_random = spec->is_random;
    w->block_count = file_size / spec->block_size;
    w->rng = ks_worker_seed(p->count);
    w->slots = &p->slots[first];
    w->pending = &p->pending[first];
    w->cursor = &p->cursor;
    w->cancel = cancel;
    w->stop = &p->stop;
    w->running = &p->running;
  }
  if (r != 0) {
    release_pool(p);
    return *refusal != 0 ? KS_URING_REFUSED : r;
  }
  fig->ring_flags = flags;
  fig->buffers_registered = all_buffers ? 1 : 0;
  fig->file_registered = all_files ? 1 : 0;
  return 0;
}

// Starts the threads. Returns 0 or the negated error of a start that
// failed: then the ones that did start are stopped and joined.
int32_t start_threads(ring_pool* p) {
  for (; p->started < p->count; ++p->started) {
    p->running.fetch_add(1, std::memory_order_relaxed);
    const int err = ks_thread_create(&p->tids[p->started], ring_worker,
                                     &p->threads[p->started]);
    if (err != 0) {
      p->running.fetch_sub(1, std::memory_order_relaxed);
      p->stop.store(1, std::memory_order_relaxed);
      for (int32_t i = 0; i < p->started; ++i) g_ks_sys.pthread_join(p->tids[i], nullptr);
      return -err;
    }
  }
  return 0;
}

uint64_t sum_bytes(const ring_pool* p) {
  uint64_t sum = 0;
  for (int32_t i = 0; i < p->started; ++i) {
    sum += std::atomic_ref<uint64_t>(p->threads[i].bytes).load(std::memory_order_relaxed);
  }
  return sum;
}

uint64_t pool_bytes(const void* ctx) { return sum_bytes(static_cast<const ring_pool*>(ctx)); }

// Whether every thread of a pass has ended (acquire: their figures are
// complete).
bool pool_over(const void* ctx) {
  return static_cast<const ring_pool*>(ctx)->running.load(std::memory_order_acquire) == 0;
}

struct pool_totals {
  uint64_t bytes = 0;
  uint64_t ops = 0;
  double lat_ms = 0.0;
  uint64_t read_ops = 0;
  double read_lat_ms = 0.0;
  int32_t failed = 0;
  int32_t first_error = 0;
};

pool_totals add_up(const ring_pool* p, ks_engine_figures* fig) {
  pool_totals t;
  double first_ms = 0.0;
  double depth_ms[KS_DEPTH_BUCKETS] = {};
  double area = 0.0;
  double run_ms = 0.0;
  for (int32_t i = 0; i < p->started; ++i) {
    const ring_thread& w = p->threads[i];
    t.bytes += w.bytes;
    t.ops += w.ops;
    t.lat_ms += w.lat_ms;
    t.read_ops += w.read_ops;
    t.read_lat_ms += w.read_lat_ms;
    fig->cpu_user_us += w.cpu_user_us;
    fig->cpu_system_us += w.cpu_system_us;
    fig->handed_off += w.hand_off;
    for (int32_t b = 0; b < KS_DEPTH_BUCKETS; ++b) depth_ms[b] += w.depth_ms[b];
    area += w.depth_area;
    run_ms += w.run_ms;
    if (w.failed == 0) continue;
    if (t.failed == 0 || w.error_ms < first_ms) {
      t.first_error = w.error;
      first_ms = w.error_ms;
    }
    t.failed += w.failed;
  }
  if (run_ms > 0.0) {
    fig->depth_mean = area / run_ms;
    for (int32_t b = 0; b < KS_DEPTH_BUCKETS; ++b) {
      fig->depth_pct[b] = 100.0 * depth_ms[b] / run_ms;
    }
  }
  return t;
}

void publish_detail(const ring_pool* p, const pool_totals& t, uint32_t block_size, bool mix,
                    test_detail* d) {
  ks_histogram_reset(&d->histogram);
  ks_histogram_reset(&d->dir_histogram[KS_DIR_READ]);
  ks_histogram_reset(&d->dir_histogram[KS_DIR_WRITE]);
  for (int32_t i = 0; i < 2 * p->started; ++i) {
    ks_histogram_merge(&d->histogram, &p->latency[i].h);
    if (mix) ks_histogram_merge(&d->dir_histogram[i % 2], &p->latency[i].h);
  }
  d->dir_ops[KS_DIR_READ] = t.read_ops;
  d->dir_ops[KS_DIR_WRITE] = t.ops - t.read_ops;
  d->dir_bytes[KS_DIR_READ] = t.read_ops * block_size;
  d->dir_bytes[KS_DIR_WRITE] = (t.ops - t.read_ops) * block_size;
  d->worker_errors = t.failed;
  d->worker_errno = t.first_error;
  d->ops.store(t.ops, std::memory_order_relaxed);
  d->phase.store(KS_DETAIL_FINAL, std::memory_order_release);
}

int32_t collect(const pool_totals& t, int32_t slots, double start_ms, uint32_t block_size,
                test_result* result, std::atomic<double>* live_mbps) {
  if (t.failed != 0 && (t.failed >= slots || t.ops == 0)) return -t.first_error;
  double elapsed_s = (ks_now_ms() - start_ms) / 1000.0;
  if (elapsed_s <= 0.0) elapsed_s = 0.001;
  const double mbps = (static_cast<double>(t.bytes) / 1e6) / elapsed_s;
  result->mbps.store(mbps, std::memory_order_relaxed);
  result->iops.store(static_cast<double>(t.ops) / elapsed_s, std::memory_order_relaxed);
  result->lat_us.store(
      t.ops != 0 ? (t.lat_ms / static_cast<double>(t.ops)) * 1000.0 : 0.0,
      std::memory_order_relaxed);
  ks_store_figures(&result->read, t.read_ops, t.read_lat_ms, block_size, elapsed_s);
  ks_store_figures(&result->write, t.ops - t.read_ops, t.lat_ms - t.read_lat_ms, block_size,
                elapsed_s);
  result->done.store(1, std::memory_order_release);
  if (live_mbps != nullptr) live_mbps->store(mbps, std::memory_order_relaxed);
  return 0;
}

}  // namespace

int32_t ks_run_uring(ks_file* file, uint64_t file_size, const test_spec* spec,
                     const std::atomic<int32_t>* cancel, std::atomic<double>* live_mbps,
                     test_result* result, test_detail* detail) {
  ks_zero_result(result);
  const int32_t threads = spec->threads;
  const int32_t in_flight = spec->in_flight;
  const uint32_t block_size = spec->block_size;
  const int32_t read_pct = spec->read_pct >= 0 ? spec->read_pct : spec->is_read != 0 ? 100 : 0;
  if (threads < 1 || threads > KESTRUM_MAX_THREADS || in_flight < 1 ||
      in_flight > KESTRUM_MAX_IN_FLIGHT || block_size == 0 ||
      static_cast<uint64_t>(block_size) > file_size || read_pct > 100) {
    return -EINVAL;
  }
  ks_engine_figures fig;
  fig.engine = KESTRUM_ENGINE_IO_URING;
  fig.in_flight = in_flight;
  fig.threads = threads;
  fig.buffered = file->io_mode == KS_IO_DIRECT ? 0 : 1;
  ring_pool pool;
  int32_t refusal = 0;
  const int32_t made = set_up(&pool, file, file_size, spec, read_pct, cancel, &fig, &refusal);
  if (made == KS_URING_REFUSED) {
    if (detail != nullptr) {
      detail->engine = ks_engine_figures{};
      detail->engine.engine = KESTRUM_ENGINE_THREADS;
      detail->engine.fallback_errno = refusal;
      detail->engine.in_flight = in_flight;
      detail->engine.threads = threads;
    }
    return KS_URING_REFUSED;
  }
  if (detail != nullptr) {
    detail->engine = fig;
    detail->io_mode = file->io_mode;
    detail->io_checked = file->io_checked;
    detail->huge_buffers =
        made == 0 && block_size > 4096 && ks_arena_is_huge(&pool.buffers) ? 1 : 0;
    detail->ops.store(0, std::memory_order_relaxed);
    detail->intervals.store(0, std::memory_order_relaxed);
    detail->folds.store(0, std::memory_order_relaxed);
    detail->phase.store(KS_DETAIL_RUNNING, std::memory_order_release);
  }
  const int32_t started = made != 0 ? made : start_threads(&pool);
  if (started != 0) {
    if (detail != nullptr) publish_detail(&pool, pool_totals{}, block_size, false, detail);
    release_pool(&pool);
    return started;
  }
  const double start_ms = ks_now_ms();
  if (detail != nullptr) detail->start_rt_ns.store(ks_realtime_ns(), std::memory_order_relaxed);
  const ks_sample_source source{pool_bytes, pool_over, &pool};
  const bool was_cancelled = ks_sample(&source, start_ms, spec->duration_ms,
                                       spec->duration_ms == 0, block_size, cancel, live_mbps,
                                       detail);
  pool.stop.store(1, std::memory_order_relaxed);
  for (int32_t i = 0; i < pool.started; ++i) g_ks_sys.pthread_join(pool.tids[i], nullptr);
  ks_engine_figures* out = detail != nullptr ? &detail->engine : &fig;
  const pool_totals totals = add_up(&pool, out);
  if (detail != nullptr) {
    detail->end_rt_ns.store(ks_realtime_ns(), std::memory_order_relaxed);
    publish_detail(&pool, totals, block_size, read_pct > 0 && read_pct < 100, detail);
  }
  const int32_t r = was_cancelled
                        ? KS_CANCELLED
                        : collect(totals, threads * in_flight, start_ms, block_size, result, live_mbps);
  release_pool(&pool);
  return r;
}

namespace {

struct json_out {
  char* out;
  size_t cap;
  size_t len;
  bool overflow;
};

__attribute__((format(printf, 2, 3))) void put(json_out* o, const char* fmt, ...) {
  if (o->overflow) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(o->out + o->len, o->cap - o->len, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= o->cap - o->len) {
    o->overflow = true;
    return;
  }
  o->len += static_cast<size_t>(n);
}

const char* errno_label(int32_t e) {
  switch (e) {
    case ENOSYS: return "ENOSYS";
    case EPERM: return "EPERM";
    case EACCES: return "EACCES";
    default: return "refused";
  }
}

}  // namespace

size_t ks_engine_detail_json(const ks_engine_figures& f, int32_t phase, uint64_t ops,
                             char* out, size_t cap) {
  if (cap == 0) return 0;
  out[0] = '\0';
  json_out o = {out, cap, 0, false};
  const bool uring = f.engine == KESTRUM_ENGINE_IO_URING;
  put(&o, ",\"engine\":\"%s\"", uring ? "io_uring" : "threads");
  if (f.fallback_errno != 0) {
    put(&o, ",\"engine_reason\":\"io_uring refused: %s\"", errno_label(f.fallback_errno));
  }
  if (uring) {
    put(&o, ",\"buffers_registered\":%s,\"file_registered\":%s",
        f.buffers_registered != 0 ? "true" : "false",
        f.file_registered != 0 ? "true" : "false");
    if (f.buffered != 0) {
      put(&o, ",\"engine_note\":\"buffered I/O: the kernel's own workers carry "
              "transfers beside the row's threads\"");
    }
  }
  if (phase == KS_DETAIL_FINAL) {
    if (uring && f.handed_off != 0) {
      put(&o, ",\"handed_off_threads\":%d", f.handed_off);
    }
    put(&o, ",\"depth_mean\":%.2f", f.depth_mean);
    if (uring) {
      put(&o, ",\"depth_pct\":{");
      for (int32_t b = 0; b < KS_DEPTH_BUCKETS; ++b) {
        put(&o, "%s\"%d\":%.1f", b == 0 ? "" : ",", ks_depth_bucket_lower(b), f.depth_pct[b]);
      }
      put(&o, "}");
    }
    const uint64_t cpu_us = f.cpu_user_us + f.cpu_system_us;
    put(&o, ",\"cpu_user_ms\":%.1f,\"cpu_system_ms\":%.1f,\"cpu_us_per_op\":%.3f",
        static_cast<double>(f.cpu_user_us) / 1000.0,
        static_cast<double>(f.cpu_system_us) / 1000.0,
        ops != 0 ? static_cast<double>(cpu_us) / static_cast<double>(ops) : 0.0);
  }
  if (o.overflow) {
    out[0] = '\0';
    return cap;
  }
  return o.len;
}
