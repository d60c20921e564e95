/* kestrum: a storage benchmark library with a C interface.
 *
 * A host starts a session on a directory; the library creates a test file
 * there, fills it, runs the selected read/write tests on a thread of its own
 * and deletes the file. The host polls the state and a JSON progress report,
 * fetches a JSON result report (and, for percentiles, throughput over time
 * and the I/O mode, the detail report) once the run has ended, and frees
 * the session.
 *
 * Threading: the calls take no lock apart from the slot claim in
 * kestrum_start and the release in kestrum_free, so several host threads may
 * start and free sessions at once. Calls on one session id must not overlap
 * each other (the report texts live in the session): two threads that fetch
 * the same report of one id at once may each get a torn text, cut or mixed
 * from both writes, though memory stays safe (the buffers are fixed and
 * never freed); serialise the calls of one id. Only kestrum_free blocks.
 * Nothing is ever written to stdout or stderr.
 *
 * fork: in a child of the host, the parent's sessions are not the child's
 * (their threads and files are the parent's): kestrum_status answers -1 for
 * their ids, and cancel, free and the reports treat them as bad ids. The
 * child's own sessions work as in any process.
 */
#ifndef KESTRUM_H_
#define KESTRUM_H_

#include <stdint.h>

#if defined(KESTRUM_BUILDING)
#define KESTRUM_API __attribute__((visibility("default")))
#else
#define KESTRUM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Session states returned by kestrum_status. 3, 4 and 5 are final. */
#define KESTRUM_STATE_PENDING 0   /* started; the run has not begun yet */
#define KESTRUM_STATE_PREPARING 1 /* the test file is being written */
#define KESTRUM_STATE_RUNNING 2   /* the selected tests are running */
#define KESTRUM_STATE_DONE 3      /* every selected test was measured */
#define KESTRUM_STATE_CANCELLED 4 /* stopped by kestrum_cancel/free */
#define KESTRUM_STATE_ERROR 5     /* failed; kestrum_result says why */

/* Failure values of kestrum_start. */
#define KESTRUM_E_ARG -1    /* bad argument, or the directory is busy */
#define KESTRUM_E_FULL -2   /* all KESTRUM_MAX_SESSIONS slots are in use */
#define KESTRUM_E_THREAD -3 /* the run's thread could not be started */

/* Argument limits of kestrum_start, inclusive. */
#define KESTRUM_MAX_SESSIONS 4
#define KESTRUM_MIN_SIZE_MB 64
#define KESTRUM_MAX_SIZE_MB 32768
#define KESTRUM_MIN_DURATION_MS 1000
#define KESTRUM_MAX_DURATION_MS 60000
#define KESTRUM_MAX_DIR_LEN 959
#define KESTRUM_ALL_TESTS 255u

/* The name of the test file that a session creates directly in its
 * directory and deletes when the run ends. */
#define KESTRUM_TEST_FILE_NAME "vokestrum.tmp"

/* Test bits of the mask, in run order. Each pair is a read and a write test.
 * SEQ1M = sequential 1 MiB blocks, RND4K = random 4 KiB blocks; Qn = n
 * worker threads, each with one synchronous transfer outstanding. */
#define KESTRUM_SEQ1M_Q8T1_READ 0x01u
#define KESTRUM_SEQ1M_Q8T1_WRITE 0x02u
#define KESTRUM_SEQ1M_Q1T1_READ 0x04u
#define KESTRUM_SEQ1M_Q1T1_WRITE 0x08u
#define KESTRUM_RND4K_Q32T1_READ 0x10u
#define KESTRUM_RND4K_Q32T1_WRITE 0x20u
#define KESTRUM_RND4K_Q1T1_READ 0x40u
#define KESTRUM_RND4K_Q1T1_WRITE 0x80u

/* Starts a session that benchmarks the storage behind `dir` (read only;
 * copied, so the caller may free it on return). The test file
 * "vokestrum.tmp" is created directly in `dir`, `file_size_mb` MiB long;
 * `test_mask` selects tests by the bits above; each runs `duration_ms`.
 * Returns the session id (0..3), or KESTRUM_E_ARG for an argument outside
 * the limits above or a directory that a running session already uses,
 * KESTRUM_E_FULL when every slot is taken (ended sessions keep their slot
 * until freed), KESTRUM_E_THREAD when the thread cannot be started. Does not
 * wait for the run: the file is created on the session's own thread. A
 * session in `dir` that has reached a final state but is still deleting
 * its file is waited for (a second at most) rather than refused. A relative
 * `dir` is resolved against the working directory at this call. */
KESTRUM_API int32_t kestrum_start(const char* dir, int32_t file_size_mb,
                                  uint32_t test_mask, uint32_t duration_ms);

/* Returns the session's state (KESTRUM_STATE_*), or -1 for a bad id (out of
 * range, never started, or freed). Never blocks. */
KESTRUM_API int32_t kestrum_status(int32_t id);

/* Asks the run to stop; returns at once. The state becomes
 * KESTRUM_STATE_CANCELLED within about 250 ms unless the run had already
 * ended. A bad id is ignored. */
KESTRUM_API void kestrum_cancel(int32_t id);

/* Cancels the run, waits until its thread has ended, makes sure no test file
 * is left and releases the id. Blocks for at most about one sampling pass
 * (250 ms) plus the transfers in flight. A bad id, or a second free, is
 * ignored; a free that overlaps another free of the id, or the library's
 * unload, waits for that one to end. Report texts fetched before stay
 * readable until the slot is started again. Ids are reused: once freed, a
 * later kestrum_start may hand out the same id, and a stale second free of
 * it then frees that new session; forget an id when freeing it. */
KESTRUM_API void kestrum_free(int32_t id);

/* Returns "1.0.0", a constant text valid while the library is loaded. */
KESTRUM_API const char* kestrum_version(void);

/* Returns the session's progress as one-line JSON: state, current test
 * label, counts of selected and finished tests, live MB/s, percent of the
 * test file written and an overall percent (0-100). The text is owned by the
 * library and stays valid until the next kestrum_progress call for this id
 * or until a later kestrum_start reuses the slot. A bad id returns the
 * constant text {"error":"bad id"}. Never blocks. */
KESTRUM_API const char* kestrum_progress(int32_t id);

/* Returns the session's result as one-line JSON: the settings and one row
 * per test pair with MB/s (10^6 bytes/s), IOPS and mean latency in
 * microseconds of the read and the write test; in KESTRUM_STATE_ERROR,
 * {"state":5,"error":"..."} instead. Ownership and lifetime as for
 * kestrum_progress, with its own buffer. Never blocks. */
KESTRUM_API const char* kestrum_result(int32_t id);

/* The "schema" of kestrum_detail's report. A change that would break a
 * reader of the report gets a new number. */
#define KESTRUM_DETAIL_SCHEMA 1
/* The "schema" of the result and detail reports of a session that
 * kestrum_start_plan started (KESTRUM_1.2). */
#define KESTRUM_DETAIL_SCHEMA_PLAN 2

/* Returns how the session's figures came about, as one-line JSON (symbol
 * version KESTRUM_1.1; kestrum_version stays "1.0.0"):
 *   {"schema":1,"state":N,"tests":[...]}
 * In KESTRUM_STATE_ERROR also "errno" and "errno_text" after "state": the
 * symbolic name ("ENOSPC") and the English text of the failure that ended
 * the run. One object per selected test that has started, in run order:
 * "test" (the label as in the progress report), "done" (1 once measured),
 * "io" ("direct" or "buffered"), "io_reason" (only when buffered: "EINVAL"
 * when the file system refused direct I/O, "page cache" when it took the
 * flag but reports no direct-I/O alignment, "alignment" when the test's
 * block size is not a multiple of the direct-I/O alignment the kernel
 * reports for the file, or its buffers would miss it), "io_checked" (false
 * when the kernel could not confirm the mode), "ops" (transfers completed),
 * "mbps", "iops" and "mean_lat_us" (the test's figures as the result report
 * gives them, 0 until measured; kept in KESTRUM_STATE_ERROR too, where the
 * result report holds only the error),
 * "lat_us" {"min","p50","p90","p99","p99_9","p99_99","max"} in
 * microseconds from a histogram with buckets of at most 1/128 of their
 * value (a percentile never lies outside min..max; all 0.00 without a
 * transfer), "interval_ms" (250), "mbps_over_time" and
 * "interval_lengths_ms" (MB/s and true length in ms of each sampling
 * interval, at most 241), "worker_errors" (workers that stopped on a
 * failure) with "worker_errno" (the first failure's name) when nonzero, and
 * "histogram_ns": the nonzero buckets as [lower_bound_ns, count] pairs, so
 * that runs can be merged exactly, and "buffer": "huge" when every transfer
 * buffer of the test lay on transparent huge pages (physically contiguous
 * 2 MiB pages) before its clock started, else "pages" (always for 4 KiB
 * blocks; a 1 MiB transfer from ordinary pages takes up to 256 segments,
 * which some devices pay for). Then what the host did to the figures:
 * "cpus" (how many CPUs the test's workers were allowed to run on: they
 * inherit the CPU affinity of the thread that called kestrum_start, which
 * the library leaves as it is; 0 when the kernel does not say),
 * "shared_device" (true when another session of this library, in this
 * process, ran on the same device, st_dev of its directory, at some moment
 * of the test: each measured the other's load too) and "paused_intervals"
 * (sampling intervals longer than 1000 ms, four passes: the process was
 * stopped or starved, and the test's figures are low by that time). Last,
 * "bytes_read" and "bytes_written": what the test's counted transfers moved
 * (whole blocks), to set against the device's own counters. Then what a
 * CPU quota of the process's control group (cgroup v2 cpu.max, v1
 * cpu.cfs_quota_us / cpu.cfs_period_us, the tightest of the group and the
 * groups above it) left the workers: "effective_cpus" (the fewer of "cpus"
 * and quota / period, as a decimal; "cpus" itself without a quota), and,
 * once the test has ended and where the kernel keeps the counters,
 * "quota_periods" (quota periods during the test), "throttled_periods"
 * (those in which the quota held the group back) and "throttled_ms" (the
 * time its threads were held back, summed over the CPUs they were held
 * on, as the kernel counts it). The
 * running test shows its transfers and series so far, its latencies and
 * histogram only once it has ended.
 * Numbers always have a full stop, whatever the host's locale. Ownership
 * and lifetime as for kestrum_result, with its own buffer. A bad id returns
 * the constant text {"error":"bad id"}. Never blocks. */
KESTRUM_API const char* kestrum_detail(int32_t id);

/* ---- Interface 1.2: plans of the host's choosing (symbol version
 * KESTRUM_1.2). The seven calls above, their limits and their texts are
 * unchanged; a session started from a plan is polled, cancelled, freed and
 * reported on with the same calls. ---- */

/* Limits of a plan, inclusive. */
#define KESTRUM_PLAN_MAX_ROWS 16
#define KESTRUM_MIN_BLOCK 512u               /* a power of two .. */
#define KESTRUM_MAX_BLOCK (64u << 20)        /* .. up to 64 MiB */
#define KESTRUM_MAX_IN_FLIGHT 256            /* transfers per thread */
#define KESTRUM_MAX_THREADS 64               /* threads of one row */
#define KESTRUM_MAX_WORKERS 256              /* threads engine: in_flight x threads */
#define KESTRUM_MAX_BUFFER_MB 1024           /* block x in_flight x threads */
#define KESTRUM_MAX_PAUSE_MS 600000u         /* pause before each row but the first */
#define KESTRUM_MIN_SLOT_NS 1000000ull        /* a schedule's slot: 1 ms .. */
#define KESTRUM_MAX_SLOT_NS 86400000000000ull /* .. one day */

/* The content of the fill and of every write buffer. */
#define KESTRUM_DATA_SEED 0   /* the pattern of kestrum_start (repeats) */
#define KESTRUM_DATA_UNIQUE 1 /* no two 4 KiB blocks alike, no write repeats one */
#define KESTRUM_DATA_ZEROS 2  /* every byte zero */

/* How a row keeps its transfers in flight. */
#define KESTRUM_ENGINE_AUTO 0    /* io_uring where the kernel allows, else threads */
#define KESTRUM_ENGINE_THREADS 1 /* in_flight x threads workers, one transfer each */
#define KESTRUM_ENGINE_IO_URING 2 /* each thread keeps in_flight transfers on a ring */

/* One test of a plan. `size` is sizeof(struct kestrum_row) as the host
 * was built, the same in every row, and is the stride of the plan's row
 * array: a smaller size than these seven fields is refused, a larger one
 * (a later host's row) is read only as far as these fields.
 *
 * The row's label, in the reports, is made from its fields: SEQ or RND,
 * the block (512, 1K..512K, 1M..64M), Q and the transfers in flight per
 * thread, T and the threads, then Read, Write or MixNN: "SEQ128K Q32T1
 * Read", "RND4K Q32T16 Write", "RND4K Q1T1 Mix70"; the row's name is the
 * label without its last word. The seed's SEQ1M Q8T1 is in_flight 8,
 * threads 1.
 *
 * A block below the file's direct-I/O alignment runs buffered, reported
 * as io "buffered" with io_reason "alignment" in the detail. On the
 * threads engine a row runs in_flight x threads workers (at most
 * KESTRUM_MAX_WORKERS), each with one synchronous transfer of its own
 * buffer; sequential rows take their blocks from one cursor per row,
 * random rows from each worker's generator. On the io_uring engine each of
 * a row's threads owns a ring and keeps in_flight transfers submitted on
 * it, submitting a new one for each completion it reaps; sequential rows
 * share one cursor, random rows draw from each thread's generator, and a
 * transfer's time runs from its submission to its reaping. */
struct kestrum_row {
  uint32_t size;
  uint32_t random;      /* 0: sequential blocks from one cursor; 1: random */
  uint32_t read_pct;    /* 100 read, 0 write, 1..99 a mix: each transfer is
                           a read with this chance, drawn from the worker's
                           own generator */
  uint32_t block_size;  /* KESTRUM_MIN_BLOCK..KESTRUM_MAX_BLOCK, power of two */
  uint32_t in_flight;   /* 1..KESTRUM_MAX_IN_FLIGHT per thread */
  uint32_t threads;     /* 1..KESTRUM_MAX_THREADS */
  uint32_t duration_ms; /* KESTRUM_MIN_DURATION_MS..KESTRUM_MAX_DURATION_MS,
                           or 0: one sequential write pass over the whole file
                           (random 0, read_pct 0), from its first block to its
                           last whole one, timed until it ends; it runs on the
                           threads engine whatever the plan's engine, which
                           times it to its last transfer. A plan whose
                           selected rows are all such passes is not filled
                           first: the file is created empty and the first
                           pass writes it from its start, so that the
                           device's write cache meets the pass, not a fill
                           before it */
};

/* A plan. `size` is sizeof(struct kestrum_plan) as the host was built: a
 * size smaller than the fields through `reserved` is refused; a later
 * version of the library reads only the fields a host of that size
 * knows, and gives the others their zero meaning (a host built without
 * start_at_ns and slot_ns runs without a schedule).
 *
 * Memory: the transfer buffers of one row, block_size x in_flight x
 * threads (twice that for a mix, which keeps a read and a write buffer per
 * transfer), must stay within KESTRUM_MAX_BUFFER_MB and within half of
 * the memory the kernel reports available (MemAvailable) at the start.
 *
 * A schedule (start_at_ns above 0) lets hosts that share storage run each
 * row at the same moment: row k starts at start_at_ns + k x slot_ns on the
 * CLOCK_REALTIME clock, whatever the fill took, and the wait for a slot
 * takes the place of the pause. A row that can no longer end inside its
 * slot when the driver reaches it (after a fill that ended late) is
 * skipped as late: never run outside its slot, not measured, and named in
 * the detail report with "late" and the reason; the rows after it still
 * run in theirs. The wait looks at the cancel flag every 250 ms. Each row
 * of a schedule has a duration (no single pass), and its duration plus
 * pause_ms fits in the slot. A plan session's detail report gives each
 * test's "start_ns" and "end_ns" on CLOCK_REALTIME and "interval_end_ns",
 * the end of each entry of its series on the same clock. */
struct kestrum_plan {
  uint32_t size;
  uint32_t row_count;                /* 1..KESTRUM_PLAN_MAX_ROWS */
  const struct kestrum_row* rows;    /* run in this order; read only during
                                        kestrum_start_plan */
  uint64_t file_size_mb;             /* KESTRUM_MIN_SIZE_MB up to the room the
                                        file system has: no 32 GiB cap; a fill
                                        without room fails the run with
                                        ENOSPC (EFBIG past the process's or the
                                        file system's file-size limit) */
  uint32_t pause_ms;                 /* 0..KESTRUM_MAX_PAUSE_MS, waited before
                                        each row but the first, with the cancel
                                        looked at every 250 ms */
  uint32_t data;                     /* KESTRUM_DATA_*: of the fill and every
                                        write. unique stamps each 512-byte
                                        sector with its offset, the worker's
                                        write sequence and the session's run
                                        id */
  uint32_t engine;                   /* KESTRUM_ENGINE_*: AUTO and IO_URING
                                        run each row on io_uring where the
                                        kernel allows it, else on threads
                                        (each test's detail says which) */
  uint32_t reserved;                 /* 0 */
  int64_t start_at_ns;               /* CLOCK_REALTIME ns of row 0's start;
                                        0: no schedule */
  uint64_t slot_ns;                  /* with a schedule: KESTRUM_MIN_SLOT_NS..
                                        KESTRUM_MAX_SLOT_NS, at least each row's
                                        duration plus pause_ms; without: 0 */
};

/* Starts a session that runs `plan` (copied with its rows; the caller may
 * free both on return) in `dir`, as kestrum_start does: the same
 * directory rules, test file, states and calls (status, cancel, free,
 * progress, result, detail). Returns the session id, or KESTRUM_E_ARG for
 * a null or empty `dir` or one above KESTRUM_MAX_DIR_LEN, a null plan, or
 * a plan outside the limits above (a size smaller than the fields up to
 * `reserved`, a row size smaller than its fields or rows of two sizes,
 * `reserved` not 0, rows whose buffers exceed the memory limit), and the
 * other values of kestrum_start. Reads /proc/meminfo; does not wait for
 * the run.
 *
 * The reports of a plan session (one-line JSON, numbers in the C locale;
 * ownership and lifetime as for the 1.0 reports):
 *
 * kestrum_progress: the shape of a kestrum_start session's, counting the
 * plan's rows: "test_index" is the row (0-based) that runs, or that the
 * pause before it waits for: during a pause the state stays
 * KESTRUM_STATE_RUNNING, "current_test" names the row that comes next and
 * "live_mbps" is 0.0. "percent" is 10.0 + 90.0 x finished rows / rows
 * while the rows run.
 *
 * kestrum_result:
 *   {"schema":2,"state":N,"settings":{"size_mb":S,"data":"seed"|"unique"|
 *    "zeros","pause_ms":P,"engine":"threads"|"io_uring"},"rows":[ROW,...]}
 * with one ROW per plan row, in plan order, also before it has run:
 *   {"test":"RND4K Q1T1 Mix70","name":"RND4K Q1T1","random":1,
 *    "read_pct":70,"block_size":4096,"in_flight":1,"threads":1,
 *    "duration_ms":5000,"done":1,"read":FIG,"write":FIG}
 * where FIG is {"mbps":%.2f,"iops":%.1f,"lat_us":%.1f} (MB/s of 10^6
 * bytes, transfers per second and the mean transfer time in microseconds
 * of that direction's transfers over the row's time). A read row has only
 * "read", a write row only "write", a mix both. "done" is 1 once the row
 * was measured; its figures are 0 until then. In KESTRUM_STATE_ERROR the
 * same object carries "error" (the text of the 1.0 report) after "state",
 * and the rows keep what was measured before the failure.
 *
 * kestrum_detail: the 1.1 report with "schema":2, then "data" and
 * "engine" (as in the result's settings: the engine asked for) after
 * "state" (and its errno keys), and in each
 * test object, after "test", the row's "random", "read_pct",
 * "block_size", "in_flight", "threads" and "duration_ms". "interval_ms"
 * is the nominal length of one series entry: 250, or 250 x 2^k once a
 * long sequential pass has folded its series k times to keep its whole
 * course in at most 241 entries (each fold joins adjacent pairs;
 * "interval_lengths_ms" keeps each entry's true length, and
 * "paused_intervals" counts entries longer than 4 nominal lengths). For a
 * mix the test's figures, percentiles and histogram describe all its
 * transfers, and "read" and "write" objects follow with each direction's
 * "ops", "mbps", "iops", "mean_lat_us", "lat_us" percentiles and
 * "histogram_ns" (the percentiles and buckets once the test has ended);
 * "bytes_read" and "bytes_written" are its two directions' bytes once it
 * has ended.
 * Each test object of a plan also says how its transfers were kept in
 * flight: "engine" ("io_uring" or "threads", the engine that ran the row),
 * with "engine_reason" ("io_uring refused: EPERM", ENOSYS or EACCES) when
 * io_uring was asked for but the kernel refused it (a seccomp profile,
 * kernel.io_uring_disabled, an old kernel) and threads ran; on io_uring
 * "buffers_registered" and "file_registered" (false where the kernel
 * refused the registration: RLIMIT_MEMLOCK limits registered buffers) and
 * "engine_note" for buffered I/O, whose transfers the kernel's own workers
 * may carry beside the row's threads. Once the test has ended:
 * "handed_off_threads" (io_uring threads whose file system carried
 * transfers out inside the submission, which then went to the kernel's
 * workers so the depth held), "depth_mean" (transfers in flight per
 * thread, averaged over the test's time and its threads) and on io_uring
 * "depth_pct" (the share of that time, 0..100, at 0 in flight and at 1,
 * 2-3, 4-7, ... 256 and up, keyed by the bucket's lower bound), then
 * "cpu_user_ms" and "cpu_system_ms" (the CPU time of the row's threads;
 * the kernel's workers are not in it) and "cpu_us_per_op" (both per
 * counted transfer). The tests of kestrum_start keep the 1.1 text. */
KESTRUM_API int32_t kestrum_start_plan(const char* dir, const struct kestrum_plan* plan);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUM_H_ */
