// The test plan's one table, indexed by mask bit; the labels of plan rows
// and the check of a host's plan. Reads /proc/meminfo through g_ks_sys for
// the memory a row's buffers may take; calls nothing else.
#include "plan.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrum.h"
#include "platform.h"

namespace {

constexpr int32_t kRead = 1;
constexpr int32_t kWrite = 0;
constexpr int32_t kSequential = 0;
constexpr int32_t kRandom = 1;

// The block size as a label writes it: 512, 1K..512K, 1M..64M.
void block_text(uint32_t block, char* out, size_t cap) {
  if (block >= (1u << 20) && block % (1u << 20) == 0) {
    snprintf(out, cap, "%uM", block >> 20);
  } else if (block >= 1024 && block % 1024 == 0) {
    snprintf(out, cap, "%uK", block >> 10);
  } else {
    snprintf(out, cap, "%u", block);
  }
}

bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The fields of struct kestrum_plan through `reserved`: a host built
// against 1.2 passes at least this much.
constexpr size_t kPlanKnown = offsetof(kestrum_plan, reserved) + sizeof(uint32_t);
constexpr size_t kRowKnown = offsetof(kestrum_row, duration_ms) + sizeof(uint32_t);

// The largest size in MiB whose byte count is still a file offset.
constexpr uint64_t kMaxSizeMb = static_cast<uint64_t>(INT64_MAX) >> 20;

// Checks one row and fills `out` from it. 0 or -EINVAL.
int32_t check_row(const kestrum_row& r, uint32_t engine, uint64_t buffer_limit,
                  ks_session_row* out) {
  if (r.random > 1 || r.read_pct > 100) return -EINVAL;
  if (!power_of_two(r.block_size) || r.block_size < KESTRUM_MIN_BLOCK ||
      r.block_size > KESTRUM_MAX_BLOCK) {
    return -EINVAL;
  }
  if (r.in_flight < 1 || r.in_flight > KESTRUM_MAX_IN_FLIGHT) return -EINVAL;
  if (r.threads < 1 || r.threads > KESTRUM_MAX_THREADS) return -EINVAL;
  if (r.duration_ms == 0) {
    // The one sequential write pass.
    if (r.random != 0 || r.read_pct != 0) return -EINVAL;
  } else if (r.duration_ms < KESTRUM_MIN_DURATION_MS ||
             r.duration_ms > KESTRUM_MAX_DURATION_MS) {
    return -EINVAL;
  }
  const uint64_t transfers = uint64_t{r.in_flight} * r.threads;
  if (engine == KESTRUM_ENGINE_THREADS && transfers > KESTRUM_MAX_WORKERS) return -EINVAL;
  // A mix keeps a buffer for its reads beside the one it writes from.
  const bool mix = r.read_pct > 0 && r.read_pct < 100;
  const uint64_t buffers = transfers * r.block_size * (mix ? 2u : 1u);
  if (buffers > (uint64_t{KESTRUM_MAX_BUFFER_MB} << 20)) return -EINVAL;
  if (buffer_limit != 0 && buffers > buffer_limit) return -EINVAL;

  ks_row_texts(r.random, r.read_pct, r.block_size, r.in_flight, r.threads, out->name,
               sizeof out->name, out->label, sizeof out->label);
  out->selected = 1;
  test_spec& s = out->spec;
  s = test_spec{};
  s.is_read = r.read_pct == 100 ? 1 : 0;
  s.is_random = static_cast<int32_t>(r.random);
  s.block_size = r.block_size;
  s.threads = static_cast<int32_t>(r.threads);
  s.duration_ms = static_cast<int32_t>(r.duration_ms);
  s.in_flight = static_cast<int32_t>(r.in_flight);
  s.read_pct = static_cast<int32_t>(r.read_pct);
  s.engine = static_cast<int32_t>(engine);
  s.one_pass = r.duration_ms == 0 ? 1 : 0;
  return 0;
}

}  // namespace

const ks_plan_entry KS_PLAN[KS_TESTS] = {
    {"SEQ1M Q8T1 Read", "SEQ1M Q8T1", {kRead, kSequential, 1048576, 8, 0}},
    {"SEQ1M Q8T1 Write", "SEQ1M Q8T1", {kWrite, kSequential, 1048576, 8, 0}},
    {"SEQ1M Q1T1 Read", "SEQ1M Q1T1", {kRead, kSequential, 1048576, 1, 0}},
    {"SEQ1M Q1T1 Write", "SEQ1M Q1T1", {kWrite, kSequential, 1048576, 1, 0}},
    {"RND4K Q32T1 Read", "RND4K Q32T1", {kRead, kRandom, 4096, 32, 0}},
    {"RND4K Q32T1 Write", "RND4K Q32T1", {kWrite, kRandom, 4096, 32, 0}},
    {"RND4K Q1T1 Read", "RND4K Q1T1", {kRead, kRandom, 4096, 1, 0}},
    {"RND4K Q1T1 Write", "RND4K Q1T1", {kWrite, kRandom, 4096, 1, 0}},
};

static_assert(KESTRUM_RND4K_Q1T1_WRITE == 1u << (KS_TESTS - 1) &&
                  KESTRUM_ALL_TESTS == (1u << KS_TESTS) - 1,
              "one plan row per bit of the mask");

void ks_rows_from_mask(uint32_t mask, ks_session_row* rows, int32_t* count) {
  for (int32_t i = 0; i < KS_TESTS; ++i) {
    ks_session_row& row = rows[i];
    snprintf(row.label, sizeof row.label, "%s", KS_PLAN[i].label);
    snprintf(row.name, sizeof row.name, "%s", KS_PLAN[i].row_name);
    row.spec = KS_PLAN[i].spec;
    row.selected = (mask & (1u << i)) != 0 ? 1 : 0;
  }
  *count = KS_TESTS;
}

void ks_row_texts(uint32_t random, uint32_t read_pct, uint32_t block_size, uint32_t in_flight,
                  uint32_t threads, char* name, size_t name_cap, char* label,
                  size_t label_cap) {
  char block[16];
  block_text(block_size, block, sizeof block);
  snprintf(name, name_cap, "%s%s Q%uT%u", random != 0 ? "RND" : "SEQ", block, in_flight,
           threads);
  if (read_pct == 100) {
    snprintf(label, label_cap, "%s Read", name);
  } else if (read_pct == 0) {
    snprintf(label, label_cap, "%s Write", name);
  } else {
    snprintf(label, label_cap, "%s Mix%u", name, read_pct);
  }
}

uint64_t ks_buffer_limit_bytes() {
  const int fd = g_ks_sys.open("/proc/meminfo", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  char text[4096];
  size_t len = 0;
  for (;;) {
    const ssize_t n = g_ks_sys.read(fd, text + len, sizeof text - 1 - len);
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    if (len == sizeof text - 1) break;
  }
  g_ks_sys.close(fd);
  text[len] = '\0';
  const char* at = strstr(text, "MemAvailable:");
  if (at == nullptr) return 0;
  char* end = nullptr;
  const unsigned long long kib = strtoull(at + strlen("MemAvailable:"), &end, 10);
  if (end == at + strlen("MemAvailable:") || kib == 0) return 0;
  // Half of it: the page cache and the host need the rest.
  return static_cast<uint64_t>(kib) * 1024u / 2u;
}

int32_t ks_plan_check(const kestrum_plan* plan, uint64_t buffer_limit, ks_plan_copy* out) {
  if (plan == nullptr || plan->size < kPlanKnown) return -EINVAL;
  // A larger plan is a later host's: its tail is not read.
  kestrum_plan p;
  memset(&p, 0, sizeof p);
  memcpy(&p, plan, plan->size < sizeof p ? plan->size : sizeof p);
  if (p.row_count < 1 || p.row_count > KS_MAX_ROWS || p.rows == nullptr) return -EINVAL;
  if (p.file_size_mb < KESTRUM_MIN_SIZE_MB || p.file_size_mb > kMaxSizeMb) return -EINVAL;
  if (p.pause_ms > KESTRUM_MAX_PAUSE_MS) return -EINVAL;
  if (p.data > KESTRUM_DATA_ZEROS) return -EINVAL;
  if (p.engine > KESTRUM_ENGINE_IO_URING) return -EINVAL;
  if (p.reserved != 0) return -EINVAL;
  // AUTO asks for io_uring; where the kernel refuses it, each row runs on
  // the threads engine and its detail says why.
  const uint32_t engine =
      p.engine == KESTRUM_ENGINE_THREADS ? KESTRUM_ENGINE_THREADS : KESTRUM_ENGINE_IO_URING;

  const uint32_t stride = p.rows[0].size;
  if (stride < kRowKnown) return -EINVAL;
  const unsigned char* base = reinterpret_cast<const unsigned char*>(p.rows);
  out->row_count = static_cast<int32_t>(p.row_count);
  for (uint32_t i = 0; i < p.row_count; ++i) {
    kestrum_row r;
    memset(&r, 0, sizeof r);
    memcpy(&r, base + size_t{i} * stride, stride < sizeof r ? stride : sizeof r);
    if (r.size != stride) return -EINVAL;
    const int32_t checked = check_row(r, engine, buffer_limit, &out->rows[i]);
    if (checked != 0) return checked;
  }
  // A schedule: a start on the real-time clock and a slot that holds each
  // row's run and the pause before it; a single pass has no length to fit.
  if (p.start_at_ns < 0) return -EINVAL;
  if (p.start_at_ns == 0 && p.slot_ns != 0) return -EINVAL;
  if (p.start_at_ns > 0) {
    if (p.slot_ns < KESTRUM_MIN_SLOT_NS || p.slot_ns > KESTRUM_MAX_SLOT_NS) return -EINVAL;
    for (int32_t i = 0; i < out->row_count; ++i) {
      const test_spec& spec = out->rows[i].spec;
      if (spec.one_pass != 0) return -EINVAL;
      const uint64_t need =
          (static_cast<uint64_t>(spec.duration_ms) + p.pause_ms) * 1000000ull;
      if (need > p.slot_ns) return -EINVAL;
    }
    // The last row's slot ends within 64 bits of ns.
    const uint64_t span = p.slot_ns * static_cast<uint64_t>(out->row_count);
    if (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(p.start_at_ns) < span) {
      return -EINVAL;
    }
  }
  out->size_mb = p.file_size_mb;
  out->pause_ms = p.pause_ms;
  out->data = p.data;
  out->engine = engine;
  out->start_at_ns = p.start_at_ns;
  out->slot_ns = p.slot_ns;
  return 0;
}
