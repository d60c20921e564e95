// The JSON texts of the reports and json_escape. Reads the session record
// and formats with the C library, in its C locale; calls nothing else and
// never blocks.
#include "report.h"

#include <errno.h>
#include <locale.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "engine_uring.h"
#include "histogram.h"
#include "interface_version.h"
#include "kestrum.h"
#include "plan.h"
#include "session.h"

namespace {

// `ns` (not negative) to the nearest whole nanosecond, without the C
// library's libm, which the library does not link.
long long nearest_ns(double ns) {
  const auto whole = static_cast<long long>(ns);
  return ns - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
}

const char kPreparing[] = "Preparing test file";

constexpr size_t kDirScratch = 4096;   // 1023 bytes at 3 bytes each, and NUL
constexpr size_t kErrorScratch = 1024;  // 255 bytes at 3 bytes each, and NUL

// Length of the valid UTF-8 sequence (2 to 4 bytes) that starts at `s`, or 0
// when the bytes there are not one (stray continuation, overlong form,
// surrogate, above U+10FFFF, or cut short).
size_t utf8_length(const unsigned char* s) {
  const unsigned char c = s[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(s[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return s[1] >= lo && s[1] <= hi && cont(s[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return s[1] >= lo && s[1] <= hi && cont(s[2]) && cont(s[3]) ? 4 : 0;
  }
  return 0;
}

// The C locale object, made by the first report that needs it and kept
// for the life of the process.
std::atomic<locale_t> g_c_locale{nullptr};

// Switches the calling thread to the C locale, so that a report's numbers
// have a full stop whatever locale the host has set, and returns the
// thread's previous locale for uselocale(previous). When the C locale
// cannot be had nothing is switched and the result is (locale_t)0, which
// uselocale takes as "no change". Allocates only on its first call.
locale_t enter_c_locale() {
  locale_t c = g_c_locale.load(std::memory_order_acquire);
  if (c == nullptr) {
    locale_t made = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (made == nullptr) return static_cast<locale_t>(nullptr);
    if (g_c_locale.compare_exchange_strong(c, made, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      c = made;
    } else {
      freelocale(made);  // another thread's object won; c holds it
    }
  }
  return uselocale(c);
}

// A report being written into a fixed buffer. A piece that does not fit
// marks the text as overflowed; the buffers are sized so that none does.
struct text_out {
  char* buf;
  size_t cap;
  size_t len;
  bool overflow;
};

__attribute__((format(printf, 2, 3))) void put(text_out* o, const char* fmt, ...) {
  if (o->overflow) return;
  va_list args;
  va_start(args, fmt);
  const int n = vsnprintf(o->buf + o->len, o->cap - o->len, fmt, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= o->cap - o->len) {
    o->overflow = true;
    return;
  }
  o->len += static_cast<size_t>(n);
}

// A series figure as the report prints it: NaN and negatives as 0, and
// below 10^12 (MB/s or ms far beyond any device), so that each figure
// keeps to the width the buffer is sized for.
double bounded(double v) {
  if (!(v > 0.0)) return 0.0;
  return v < 1e12 ? v : 999999999999.9;
}

// The symbolic name of an errno value ("ENOSPC") and its English text,
// never translated; a value without a name gives "errno N".
const char* errno_name(int32_t e, char* scratch, size_t cap) {
  const char* name = strerrorname_np(e);
  if (name != nullptr) return name;
  snprintf(scratch, cap, "errno %d", e);
  return scratch;
}

const char* errno_text(int32_t e) {
  const char* text = strerrordesc_np(e);
  return text != nullptr ? text : "Unknown error";
}

const char* io_name(int32_t mode) { return mode == KS_IO_DIRECT ? "direct" : "buffered"; }

// Why a test ran buffered, for io_reason; null for a direct one.
const char* io_reason(int32_t mode) {
  switch (mode) {
    case KS_IO_REFUSED:
      return "EINVAL";
    case KS_IO_PAGE_CACHE:
      return "page cache";
    case KS_IO_NOT_ASKED:
      return "not requested";
    case KS_IO_UNALIGNED:
      return "alignment";
    default:
      return nullptr;
  }
}

// A session's row i: its label and spec, and whether the run takes it. A
// session of kestrum_start holds the eight tests of KS_PLAN at their bits
// and the mask selects; a plan's rows are all its own.
bool row_selected(const bench_session* s, int32_t i) {
  if (s->is_plan != 0) return i < s->row_count;
  return i < KS_TESTS && (s->test_mask & (1u << i)) != 0;
}

int32_t row_total(const bench_session* s) {
  return s->is_plan != 0 ? s->row_count : KS_TESTS;
}

const char* row_label(const bench_session* s, int32_t i) {
  return s->is_plan != 0 ? s->rows[i].label : KS_PLAN[i].label;
}

const test_spec& row_spec(const bench_session* s, int32_t i) {
  return s->is_plan != 0 ? s->rows[i].spec : KS_PLAN[i].spec;
}

int32_t read_share(const test_spec& spec) {
  return spec.read_pct < 0 ? (spec.is_read != 0 ? 100 : 0) : spec.read_pct;
}

bool is_mix(const test_spec& spec) {
  const int32_t share = read_share(spec);
  return share > 0 && share < 100;
}

const char* data_name(uint32_t data) {
  switch (data) {
    case KESTRUM_DATA_UNIQUE:
      return "unique";
    case KESTRUM_DATA_ZEROS:
      return "zeros";
    default:
      return "seed";
  }
}

const char* engine_name(uint32_t engine) {
  return engine == KESTRUM_ENGINE_IO_URING ? "io_uring" : "threads";
}

void put_series(text_out* o, const char* key, const std::atomic<double>* values,
                int32_t n) {
  put(o, ",\"%s\":[", key);
  for (int32_t k = 0; k < n; ++k) {
    put(o, k == 0 ? "%.1f" : ",%.1f", bounded(values[k].load(std::memory_order_relaxed)));
  }
  put(o, "]");
}

// A plan's test on the real-time clock, once it has ended: its start, its
// end and the end of each of its `n` series entries, which follow one
// another from the start; for a row that a schedule skipped, why.
void put_times(text_out* o, const test_detail& d, int32_t n, bool final) {
  if (d.late.load(std::memory_order_acquire) != 0) put(o, ",\"late\":\"%s\"", d.late_reason);
  if (!final) return;
  const int64_t start = d.start_rt_ns.load(std::memory_order_relaxed);
  put(o, ",\"start_ns\":%lld,\"end_ns\":%lld,\"interval_end_ns\":[",
      static_cast<long long>(start),
      static_cast<long long>(d.end_rt_ns.load(std::memory_order_relaxed)));
  double elapsed_ms = 0.0;
  for (int32_t k = 0; k < n; ++k) {
    elapsed_ms += bounded(d.interval_ms[k].load(std::memory_order_relaxed));
    put(o, k == 0 ? "%lld" : ",%lld",
        static_cast<long long>(start + nearest_ns(elapsed_ms * 1e6)));
  }
  put(o, "]");
}

// The latency percentiles of a histogram (all 0 for an empty one or none).
void put_latencies(text_out* o, const ks_histogram* h) {
  static const double kQuantiles[] = {0.5, 0.9, 0.99, 0.999, 0.9999};
  double lat_us[7] = {};
  if (h != nullptr && h->count != 0) {
    lat_us[0] = static_cast<double>(h->min_ns) / 1000.0;
    for (int32_t q = 0; q < 5; ++q) {
      lat_us[q + 1] = static_cast<double>(ks_histogram_percentile(h, kQuantiles[q])) / 1000.0;
    }
    lat_us[6] = static_cast<double>(h->max_ns) / 1000.0;
  }
  put(o,
      ",\"lat_us\":{\"min\":%.2f,\"p50\":%.2f,\"p90\":%.2f,\"p99\":%.2f,"
      "\"p99_9\":%.2f,\"p99_99\":%.2f,\"max\":%.2f}",
      lat_us[0], lat_us[1], lat_us[2], lat_us[3], lat_us[4], lat_us[5], lat_us[6]);
}

// The nonzero buckets of a histogram as "histogram_ns" (empty for none).
void put_buckets(text_out* o, const ks_histogram* h) {
  put(o, ",\"histogram_ns\":[");
  if (h != nullptr) {
    bool first = true;
    for (int32_t i = ks_histogram_next(h, 0); i < KS_HIST_BUCKETS;
         i = ks_histogram_next(h, i + 1)) {
      put(o, first ? "[%llu,%llu]" : ",[%llu,%llu]",
          static_cast<unsigned long long>(ks_histogram_lower(i)),
          static_cast<unsigned long long>(h->counts[i]));
      first = false;
    }
  }
  put(o, "]");
}

// One direction of a mix in its detail: its transfers, figures,
// percentiles and histogram, each once the test has ended.
void put_direction(text_out* o, const char* key, bool final, uint64_t ops,
                   const test_figures& f, const ks_histogram* h) {
  put(o, ",\"%s\":{\"ops\":%llu,\"mbps\":%.2f,\"iops\":%.1f,\"mean_lat_us\":%.1f", key,
      static_cast<unsigned long long>(final ? ops : 0),
      bounded(f.mbps.load(std::memory_order_relaxed)),
      bounded(f.iops.load(std::memory_order_relaxed)),
      bounded(f.lat_us.load(std::memory_order_relaxed)));
  put_latencies(o, final ? h : nullptr);
  put_buckets(o, final ? h : nullptr);
  put(o, "}");
}

// One test of the detail report. `phase` is the detail's phase as loaded
// (acquire) by the caller, RUNNING or FINAL. A plan's test carries its
// row's settings after its label, and a mix each direction's figures.
void put_test(text_out* o, const bench_session* s, int32_t index, int32_t phase,
              const test_detail& d, const test_result& r) {
  const bool final = phase == KS_DETAIL_FINAL;
  const bool plan = s->is_plan != 0;
  const test_spec& spec = row_spec(s, index);
  put(o, "{\"test\":\"%s\"", row_label(s, index));
  if (plan) {
    put(o,
        ",\"random\":%d,\"read_pct\":%d,\"block_size\":%u,\"in_flight\":%d,"
        "\"threads\":%d,\"duration_ms\":%d",
        spec.is_random != 0 ? 1 : 0, read_share(spec), spec.block_size, spec.in_flight,
        spec.threads, spec.duration_ms);
  }
  put(o, ",\"done\":%d,\"io\":\"%s\"", r.done.load(std::memory_order_acquire) != 0 ? 1 : 0,
      io_name(d.io_mode));
  const char* reason = io_reason(d.io_mode);
  if (reason != nullptr) put(o, ",\"io_reason\":\"%s\"", reason);
  // One reading of the count serves "ops" and the bytes below, so the two
  // agree even while the test runs.
  const uint64_t ops = d.ops.load(std::memory_order_relaxed);
  put(o, ",\"io_checked\":%s,\"ops\":%llu", d.io_checked != 0 ? "true" : "false",
      static_cast<unsigned long long>(ops));
  // The figures of the result report, also where a later test failed the
  // run and the result report holds only the error (0 until measured).
  put(o, ",\"mbps\":%.2f,\"iops\":%.1f,\"mean_lat_us\":%.1f",
      bounded(r.mbps.load(std::memory_order_relaxed)),
      bounded(r.iops.load(std::memory_order_relaxed)),
      bounded(r.lat_us.load(std::memory_order_relaxed)));

  const ks_histogram* h = final ? &d.histogram : nullptr;
  put_latencies(o, h);

  int32_t n = d.intervals.load(std::memory_order_acquire);
  if (n < 0) n = 0;
  if (n > KS_MAX_INTERVALS) n = KS_MAX_INTERVALS;
  // A folded series (a long sequential pass) has longer entries.
  int32_t folds = d.folds.load(std::memory_order_relaxed);
  if (folds < 0 || folds > 20) folds = 0;
  put(o, ",\"interval_ms\":%d", KS_SAMPLE_MS << folds);
  put_series(o, "mbps_over_time", d.interval_mbps, n);
  put_series(o, "interval_lengths_ms", d.interval_ms, n);
  if (plan) put_times(o, d, n, final);

  const int32_t errors = final ? d.worker_errors : 0;
  put(o, ",\"worker_errors\":%d", errors);
  if (errors > 0) {
    char scratch[32];
    // A failure without an errno of its own (a short transfer) is EIO.
    const int32_t e = d.worker_errno != 0 ? d.worker_errno : EIO;
    put(o, ",\"worker_errno\":\"%s\"", errno_name(e, scratch, sizeof scratch));
  }
  put_buckets(o, h);
  int32_t paused = 0;
  const double paused_ms = KS_PAUSED_INTERVAL_MS * static_cast<double>(1 << folds);
  for (int32_t k = 0; k < n; ++k) {
    if (d.interval_ms[k].load(std::memory_order_relaxed) > paused_ms) ++paused;
  }
  put(o, ",\"buffer\":\"%s\"", d.huge_buffers != 0 ? "huge" : "pages");
  put(o, ",\"cpus\":%d,\"shared_device\":%s,\"paused_intervals\":%d", d.cpus,
      d.shared_device.load(std::memory_order_relaxed) != 0 ? "true" : "false", paused);
  // Every counted transfer moved one whole block: a host can set these
  // against the device's own counters.
  const uint64_t moved = ops * static_cast<uint64_t>(spec.block_size);
  const bool mix = is_mix(spec);
  const bool read = spec.is_read != 0;
  uint64_t bytes_read = read ? moved : 0;
  uint64_t bytes_written = read ? 0 : moved;
  if (mix) {
    // Each direction's share is known once the test has ended.
    bytes_read = final ? d.dir_bytes[KS_DIR_READ] : 0;
    bytes_written = final ? d.dir_bytes[KS_DIR_WRITE] : 0;
  }
  put(o, ",\"bytes_read\":%llu,\"bytes_written\":%llu",
      static_cast<unsigned long long>(bytes_read),
      static_cast<unsigned long long>(bytes_written));
  // What a CPU quota left the workers: their CPUs at most, and how often
  // and how long it held them back during the test, once that is known.
  put(o, ",\"effective_cpus\":%.2f", bounded(d.effective_cpus.load(std::memory_order_relaxed)));
  if (d.throttle_known.load(std::memory_order_acquire) != 0) {
    put(o, ",\"quota_periods\":%llu,\"throttled_periods\":%llu,\"throttled_ms\":%.1f",
        static_cast<unsigned long long>(d.quota_periods),
        static_cast<unsigned long long>(d.throttled_periods),
        static_cast<double>(d.throttled_us) / 1000.0);
  }
  if (plan) {
    // Which engine ran the row (and why not io_uring), its depth over time
    // and its threads' CPU time.
    char engine[KS_ENGINE_DETAIL_CAP];
    static_assert(KS_ENGINE_DETAIL_CAP <= KS_DETAIL_TEST_ENGINE, "the buffer holds it");
    if (ks_engine_detail_json(d.engine, phase, ops, engine, sizeof engine) < sizeof engine) {
      put(o, "%s", engine);
    }
  }
  if (plan && mix) {
    put_direction(o, "read", final, d.dir_ops[KS_DIR_READ], r.read,
                  &d.dir_histogram[KS_DIR_READ]);
    put_direction(o, "write", final, d.dir_ops[KS_DIR_WRITE], r.write,
                  &d.dir_histogram[KS_DIR_WRITE]);
  }
  put(o, "}");
}

// Holds the calling thread in the C locale for as long as it lives and
// gives it back its previous locale at the end, whatever locale the host
// set for its process or for this thread: the reports are JSON, whose
// numbers take a full stop, never a decimal comma.
struct c_locale_scope {
  locale_t previous = enter_c_locale();
  ~c_locale_scope() { uselocale(previous); }
};

}  // namespace

const char KS_BAD_ID_TEXT[] = "{\"error\":\"bad id\"}";

void json_escape(const char* src, char* dst, size_t cap) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  size_t w = 0;
  while (*s != 0) {
    const unsigned char c = *s;
    size_t in = 1;
    size_t out = 1;
    const char* from = reinterpret_cast<const char*>(s);
    if (c < 0x20) {
      out = 0;
    } else if (c == '"' || c == '\\') {
      out = 2;
    } else if (c >= 0x80) {
      in = utf8_length(s);
      if (in == 0) {
        in = 1;
        out = 3;
        from = kReplacement;
      } else {
        out = in;
      }
    }
    // Room for the widest piece (at least an escaped pair) and the NUL.
    if (w + (out > 2 ? out : 2) >= cap) break;
    if (out == 2 && in == 1) {
      dst[w++] = '\\';
      dst[w++] = static_cast<char>(c);
    } else if (out != 0) {
      memcpy(dst + w, from, out);
      w += out;
    }
    s += in;
  }
  dst[w] = '\0';
}

const char* ks_report_progress(bench_session* s) {
  const c_locale_scope c_locale;
  const int32_t state = s->state.load(std::memory_order_acquire);
  int32_t total = 0;
  int32_t done = 0;
  for (int32_t i = 0; i < row_total(s); ++i) {
    if (!row_selected(s, i)) continue;
    ++total;
    if (s->results[i].done.load(std::memory_order_acquire) != 0) ++done;
  }
  const int32_t index = s->test_index.load(std::memory_order_relaxed);
  const char* current = "";
  if (state == KESTRUM_STATE_PREPARING) {
    current = kPreparing;
  } else if (index >= 0 && index < row_total(s)) {
    current = row_label(s, index);
  }
  const double prep = s->prep_pct.load(std::memory_order_relaxed);
  double percent;
  if (state == KESTRUM_STATE_PREPARING) {
    percent = prep * 0.1;
  } else if (state == KESTRUM_STATE_DONE) {
    percent = 100.0;
  } else if (total > 0) {
    percent = 10.0 + (static_cast<double>(done) * 90.0) / static_cast<double>(total);
  } else {
    percent = 0.0;
  }
  snprintf(s->progress_json, sizeof s->progress_json,
           "{\"state\":%d,\"current_test\":\"%s\",\"test_index\":%d,"
           "\"tests_total\":%d,\"tests_done\":%d,\"live_mbps\":%.1f,"
           "\"prep_pct\":%.1f,\"percent\":%.1f}",
           state, current, index, total, done,
           s->live_mbps.load(std::memory_order_relaxed), prep, percent);
  return s->progress_json;
}

// The result report of a plan (schema 2): the settings and one object per
// row with its settings and the figures of the directions it transfers.
const char* plan_result(bench_session* s, int32_t state) {
  text_out o = {s->result_json, sizeof s->result_json, 0, false};
  put(&o, "{\"schema\":2,\"state\":%d", state);
  if (state == KESTRUM_STATE_ERROR) {
    char escaped[kErrorScratch];
    json_escape(s->error, escaped, sizeof escaped);
    put(&o, ",\"error\":\"%s\"", escaped);
  }
  put(&o,
      ",\"settings\":{\"size_mb\":%llu,\"data\":\"%s\",\"pause_ms\":%u,"
      "\"engine\":\"%s\"},\"rows\":[",
      static_cast<unsigned long long>(s->size_mb), data_name(s->data), s->pause_ms,
      engine_name(s->engine));
  for (int32_t i = 0; i < s->row_count; ++i) {
    const ks_session_row& row = s->rows[i];
    const test_spec& spec = row.spec;
    const test_result& r = s->results[i];
    const int32_t done = r.done.load(std::memory_order_acquire) != 0 ? 1 : 0;
    const int32_t share = read_share(spec);
    put(&o,
        "%s{\"test\":\"%s\",\"name\":\"%s\",\"random\":%d,\"read_pct\":%d,"
        "\"block_size\":%u,\"in_flight\":%d,\"threads\":%d,\"duration_ms\":%d,"
        "\"done\":%d",
        i == 0 ? "" : ",", row.label, row.name, spec.is_random != 0 ? 1 : 0, share,
        spec.block_size, spec.in_flight, spec.threads, spec.duration_ms, done);
    const test_figures* dirs[2] = {&r.read, &r.write};
    const char* keys[2] = {"read", "write"};
    for (int32_t k = 0; k < 2; ++k) {
      if ((k == KS_DIR_READ && share == 0) || (k == KS_DIR_WRITE && share == 100)) continue;
      put(&o, ",\"%s\":{\"mbps\":%.2f,\"iops\":%.1f,\"lat_us\":%.1f}", keys[k],
          bounded(dirs[k]->mbps.load(std::memory_order_relaxed)),
          bounded(dirs[k]->iops.load(std::memory_order_relaxed)),
          bounded(dirs[k]->lat_us.load(std::memory_order_relaxed)));
    }
    put(&o, "}");
  }
  put(&o, "]}");
  if (o.overflow) {
    // Unreachable with the buffer's size; a cut text would not parse.
    snprintf(s->result_json, sizeof s->result_json,
             "{\"schema\":2,\"state\":%d,\"error\":\"too long\"}", state);
  }
  return s->result_json;
}

const char* ks_report_result(bench_session* s) {
  const c_locale_scope c_locale;
  const int32_t state = s->state.load(std::memory_order_acquire);
  if (s->is_plan != 0) return plan_result(s, state);
  char* out = s->result_json;
  // The 1.0 report's buffer, whose cut-off rule it keeps.
  constexpr size_t kCap = 8192;
  static_assert(sizeof s->result_json >= kCap);
  if (state == KESTRUM_STATE_ERROR) {
    char escaped[kErrorScratch];
    json_escape(s->error, escaped, sizeof escaped);
    snprintf(out, kCap, "{\"state\":%d,\"error\":\"%s\"}", state, escaped);
    return out;
  }
  char escaped[kDirScratch];
  json_escape(s->dir, escaped, sizeof escaped);
  int n = snprintf(out, kCap,
                   "{\"state\":%d,\"version\":\"%s\",\"file_size_mb\":%d,"
                   "\"duration_ms\":%d,\"dir\":\"%s\",\"results\":[",
                   state, KS_VERSION_TEXT, s->file_size_mb,
                   static_cast<int>(s->duration_ms), escaped);
  size_t len = n > 0 ? static_cast<size_t>(n) : 0;
  for (size_t k = 0; k < KS_TESTS / 2 && len < kCap; ++k) {
    const test_result& rd = s->results[2 * k];
    const test_result& wr = s->results[2 * k + 1];
    const int32_t rd_done = rd.done.load(std::memory_order_acquire);
    const int32_t wr_done = wr.done.load(std::memory_order_acquire);
    n = snprintf(out + len, kCap - len,
                 "{\"test\":\"%s\",\"read_done\":%d,\"read_mbps\":%.2f,"
                 "\"read_iops\":%.1f,\"read_lat_us\":%.1f,\"write_done\":%d,"
                 "\"write_mbps\":%.2f,\"write_iops\":%.1f,\"write_lat_us\":%.1f}",
                 KS_PLAN[2 * k].row_name, rd_done, rd.mbps.load(std::memory_order_relaxed),
                 rd.iops.load(std::memory_order_relaxed),
                 rd.lat_us.load(std::memory_order_relaxed), wr_done,
                 wr.mbps.load(std::memory_order_relaxed),
                 wr.iops.load(std::memory_order_relaxed),
                 wr.lat_us.load(std::memory_order_relaxed));
    len += n > 0 ? static_cast<size_t>(n) : 0;
    if (len > kCap - 9 || k == KS_TESTS / 2 - 1) break;
    out[len++] = ',';
    out[len] = '\0';
  }
  if (len < kCap) snprintf(out + len, kCap - len, "]}");
  return out;
}

const char* ks_report_detail(const bench_session* s, char* out, size_t cap) {
  const c_locale_scope c_locale;
  text_out o = {out, cap, 0, false};
  const int32_t state = s->state.load(std::memory_order_acquire);
  const bool plan = s->is_plan != 0;
  const int32_t schema = plan ? KESTRUM_DETAIL_SCHEMA_PLAN : KESTRUM_DETAIL_SCHEMA;
  put(&o, "{\"schema\":%d,\"state\":%d", schema, state);
  const int32_t e = s->error_errno.load(std::memory_order_relaxed);
  if (state == KESTRUM_STATE_ERROR && e != 0) {
    char scratch[32];
    char text[128];
    json_escape(errno_text(e), text, sizeof text);
    put(&o, ",\"errno\":\"%s\",\"errno_text\":\"%s\"",
        errno_name(e, scratch, sizeof scratch), text);
  }
  if (plan) {
    put(&o, ",\"data\":\"%s\",\"engine\":\"%s\"", data_name(s->data),
        engine_name(s->engine));
  }
  put(&o, ",\"tests\":[");
  bool first = true;
  for (int32_t i = 0; i < row_total(s); ++i) {
    if (!row_selected(s, i)) continue;
    const int32_t phase = s->details[i].phase.load(std::memory_order_acquire);
    // A row that a schedule skipped as late is listed with its reason.
    const bool late = s->details[i].late.load(std::memory_order_acquire) != 0;
    if (phase != KS_DETAIL_RUNNING && phase != KS_DETAIL_FINAL && !late) continue;
    if (!first) put(&o, ",");
    put_test(&o, s, i, phase, s->details[i], s->results[i]);
    first = false;
  }
  put(&o, "]}");
  if (o.overflow) {
    // Unreachable with the buffer's size; a cut text would not parse.
    snprintf(out, cap, "{\"schema\":%d,\"state\":%d,\"error\":\"too long\"}", schema,
             state);
  }
  return out;
}
