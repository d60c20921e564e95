// The JSON texts of the reports and json_escape. Reads the session record
// and formats with the C library, in its C locale; calls nothing else and
// never blocks.
#include "report.h"

#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kestrum.h"
#include "kestrum_version.h"
#include "plan.h"
#include "session.h"

namespace {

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

// Switches the calling thread to the C locale for as long as it lives,
// whatever locale the host set for its process or for this thread: the
// reports are JSON, whose numbers take a full stop, never a decimal comma.
// glibc hands out its static C locale object for "C" (nothing allocated,
// and freeing it does nothing); should newlocale fail, the texts are
// formatted in the locale in force.
class c_numbers {
 public:
  c_numbers() : c_(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr))) {
    if (c_ != static_cast<locale_t>(nullptr)) host_ = uselocale(c_);
  }
  ~c_numbers() {
    if (c_ == static_cast<locale_t>(nullptr)) return;
    uselocale(host_);
    freelocale(c_);
  }
  c_numbers(const c_numbers&) = delete;
  c_numbers& operator=(const c_numbers&) = delete;

 private:
  locale_t c_;
  locale_t host_ = static_cast<locale_t>(nullptr);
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
  const c_numbers c_locale;
  const int32_t state = s->state.load(std::memory_order_acquire);
  int32_t total = 0;
  int32_t done = 0;
  for (int32_t i = 0; i < KS_TESTS; ++i) {
    if ((s->test_mask & (1u << i)) == 0) continue;
    ++total;
    if (s->results[i].done.load(std::memory_order_acquire) != 0) ++done;
  }
  const int32_t index = s->test_index.load(std::memory_order_relaxed);
  const char* current = "";
  if (state == KESTRUM_STATE_PREPARING) {
    current = kPreparing;
  } else if (index >= 0 && index < KS_TESTS) {
    current = KS_PLAN[index].label;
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

const char* ks_report_result(bench_session* s) {
  const c_numbers c_locale;
  char* out = s->result_json;
  constexpr size_t kCap = sizeof s->result_json;
  const int32_t state = s->state.load(std::memory_order_acquire);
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
                   state, KESTRUM_VERSION_TEXT, s->file_size_mb,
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
