// Micro-benchmarks of the calls a host makes while it polls a run
// (kestrum_progress) and once at its end (kestrum_result), and of the JSON
// escaping of the caller's directory that the result report performs. The
// session slot is filled directly, so no run and no I/O is involved.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>

#include "export.h"
#include "report.h"
#include "kestrum.h"

namespace {

// Puts slot 0 into `state` with a long directory and every test measured
// except the last, as a host sees it near the end of a full run.
void fill_session(int32_t state, const char* dir) {
  bench_session* s = &g_sessions[0];
  g_in_use[0].store(1, std::memory_order_relaxed);
  s->state.store(state, std::memory_order_release);
  snprintf(s->dir, sizeof s->dir, "%s", dir);
  compose_path(dir, s->path, sizeof s->path);
  s->file_size_mb = 1024;
  s->file_size = 1024ull << 20;
  s->test_mask = KESTRUM_ALL_TESTS;
  s->duration_ms = 5000;
  s->test_index.store(KS_TESTS - 1, std::memory_order_relaxed);
  s->live_mbps.store(1234.5, std::memory_order_relaxed);
  s->prep_pct.store(100.0, std::memory_order_relaxed);
  for (int32_t i = 0; i < KS_TESTS; ++i) {
    test_result& r = s->results[i];
    r.mbps.store(1900.0 + i * 13.37, std::memory_order_relaxed);
    r.iops.store(470000.0 + i * 77.1, std::memory_order_relaxed);
    r.lat_us.store(1.9 + i * 0.31, std::memory_order_relaxed);
    r.done.store(i < KS_TESTS - 1 ? 1 : 0, std::memory_order_release);
  }
  snprintf(s->error, sizeof s->error, "I/O error during %s", KS_PLAN[3].label);
}

void clear_session() {
  g_in_use[0].store(0, std::memory_order_relaxed);
}

// The directory texts the reports meet: a usual path, the longest one the
// start accepts, one of multi-byte UTF-8, and one full of characters that
// are escaped, dropped or replaced.
std::string dir_case(int which) {
  switch (which) {
    case 0:
      return "/var/tmp/kestrum";
    case 1:
      return "/" + std::string(KESTRUM_MAX_DIR_LEN - 1, 'd');
    case 2: {
      std::string s = "/";
      while (s.size() + 3 <= KESTRUM_MAX_DIR_LEN) s += "\xE2\x82\xAC";  // U+20AC
      return s;
    }
    default: {
      std::string s = "/";
      const char piece[] = "\"\\\x01\xFF";
      while (s.size() + 4 <= KESTRUM_MAX_DIR_LEN) s += piece;
      return s;
    }
  }
}

const char* const kDirNames[] = {"short", "ascii_max", "utf8_max", "escapes_max"};

void BM_Progress(benchmark::State& st) {
  fill_session(KESTRUM_STATE_RUNNING, "/var/tmp/kestrum");
  for (auto _ : st) benchmark::DoNotOptimize(kestrum_progress(0));
  clear_session();
}
BENCHMARK(BM_Progress);

void BM_Result(benchmark::State& st) {
  const std::string dir = dir_case(static_cast<int>(st.range(0)));
  fill_session(KESTRUM_STATE_DONE, dir.c_str());
  st.SetLabel(kDirNames[st.range(0)]);
  for (auto _ : st) benchmark::DoNotOptimize(kestrum_result(0));
  clear_session();
}
BENCHMARK(BM_Result)->DenseRange(0, 3);

void BM_ResultError(benchmark::State& st) {
  fill_session(KESTRUM_STATE_ERROR, "/var/tmp/kestrum");
  for (auto _ : st) benchmark::DoNotOptimize(kestrum_result(0));
  clear_session();
}
BENCHMARK(BM_ResultError);

void BM_JsonEscape(benchmark::State& st) {
  const std::string dir = dir_case(static_cast<int>(st.range(0)));
  static char out[4096];
  st.SetLabel(kDirNames[st.range(0)]);
  for (auto _ : st) {
    json_escape(dir.c_str(), out, sizeof out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                       static_cast<int64_t>(dir.size()));
}
BENCHMARK(BM_JsonEscape)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
