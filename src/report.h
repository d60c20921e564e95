// The JSON texts the host reads: the progress, result and detail report of
// a session, the text for a bad id, and the escaping of texts inside them.
#ifndef KESTRUM_SRC_REPORT_H_
#define KESTRUM_SRC_REPORT_H_

#include <stddef.h>

#include "histogram.h"
#include "plan.h"
#include "timed_run.h"

struct bench_session;

// The widest text each part of the detail report can take, from its
// formats: a test object's keys and fixed values (the label, 20-digit ops,
// its three figures clamped below 10^12, seven latencies of at most 20
// characters, the errno name, the CPU count,
// the shared flag and the paused count), one series
// figure (clamped below 10^12, "%.1f", and its comma), one histogram bucket
// ([11-digit bound,20-digit count] and its comma), and the head with the
// failure's errno name and text.
constexpr size_t KS_DETAIL_TEST_FIXED = 880;
constexpr size_t KS_DETAIL_FIGURE = 15;
constexpr size_t KS_DETAIL_BUCKET = 35;
constexpr size_t KS_DETAIL_HEAD = 256;
// A test's CPU fields: the effective CPUs (clamped below 10^12) and three
// 20-digit counters of the quota's throttling with their keys.
constexpr size_t KS_DETAIL_TEST_CPU = 160;
// A plan's test adds its row's settings (six numbers with their keys),
// and a mix two direction objects: their keys, 20-digit ops, three
// figures and seven latencies, each with a histogram of its own.
constexpr size_t KS_DETAIL_TEST_PLAN = 160;
constexpr size_t KS_DETAIL_DIRECTION = 320;
constexpr size_t KS_DETAIL_HISTOGRAM = size_t{KS_HIST_BUCKETS} * KS_DETAIL_BUCKET;
// A plan's test adds its engine's part as well (KS_ENGINE_DETAIL_CAP).
constexpr size_t KS_DETAIL_TEST_ENGINE = 768;
// A plan's test adds its times on the real-time clock: its start and end
// and each series entry's end (19 digits and a comma), or the late reason
// of a row a schedule skipped.
constexpr size_t KS_DETAIL_TEST_TIMES = 180;
constexpr size_t KS_DETAIL_TIME = 21;
// The detail report's buffer: every row of the largest plan, each a mix
// with a full series and every bucket of its three histograms nonzero,
// and the NUL. Its pages are touched only as far as a report reaches.
constexpr size_t KS_DETAIL_JSON_CAP =
    KS_DETAIL_HEAD +
    size_t{KS_MAX_ROWS} *
        (KS_DETAIL_TEST_FIXED + KS_DETAIL_TEST_CPU + KS_DETAIL_TEST_PLAN +
         KS_DETAIL_TEST_ENGINE + KS_DETAIL_TEST_TIMES +
         size_t{KS_MAX_INTERVALS} * KS_DETAIL_TIME +
         size_t{2} * size_t{KS_MAX_INTERVALS} * KS_DETAIL_FIGURE +
         size_t{3} * KS_DETAIL_HISTOGRAM + size_t{2} * KS_DETAIL_DIRECTION) +
    1;

// The constant text every report returns for a bad id.
extern const char KS_BAD_ID_TEXT[];

// Writes the session's progress report into s->progress_json and returns
// it. Reads the figures the driver publishes; never blocks.
const char* ks_report_progress(bench_session* s);

// Writes the session's result report (or, in KESTRUM_STATE_ERROR, its error
// text) into s->result_json and returns it. Never blocks.
const char* ks_report_result(bench_session* s);

// Writes the session's detail report into `out` (capacity `cap`, at least
// KS_DETAIL_JSON_CAP for every case to fit) and returns it:
// per started test its I/O mode, transfers, latency percentiles, throughput
// series, worker failures, histogram, allowed CPUs, whether another session
// shared its device, its paused intervals, its effective CPUs and a CPU
// quota's throttling, and the failure's errno in KESTRUM_STATE_ERROR.
// Numbers are formatted in the C locale whatever the calling thread's
// locale is. Reads only what the runner has published;
// never blocks.
const char* ks_report_detail(const bench_session* s, char* out, size_t cap);

// Copies `src` into `dst` (capacity `cap` >= 3, always NUL-terminated) so
// that it can stand inside a JSON string: '"' and '\\' are escaped, control
// characters dropped, valid UTF-8 copied whole and every byte that is not
// part of valid UTF-8 replaced by U+FFFD. A text that does not fit is cut
// between characters, never inside an escape or a UTF-8 sequence.
void json_escape(const char* src, char* dst, size_t cap);

#endif  // KESTRUM_SRC_REPORT_H_
