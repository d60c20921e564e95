// Micro-benchmark of unique test data's cost per write: the stamp that a
// worker puts into every 512-byte sector of its buffer before each write,
// beside a copy of the same buffer, which is what a memory file system's
// write of it costs at least. bench/data_cost measures the same cost end
// to end, where a loaded machine's noise is larger than the cost.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>

#include "io_shared.h"
#include "platform.h"
#include "timed_run.h"

namespace {

// A worker's buffer as the run has it: 4096-aligned, filled with the
// generator's words.
struct Buffer {
  explicit Buffer(size_t n) : size(n), p(static_cast<char*>(ks_aligned_alloc(n))) {
    uint64_t state = ks_worker_seed(0);
    ks_store_words(reinterpret_cast<uint64_t*>(p), n / 8, &state);
  }
  ~Buffer() { ks_aligned_free(p); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  size_t size;
  char* p;
};

void BM_StampSectors(benchmark::State& st) {
  Buffer buf(static_cast<size_t>(st.range(0)));
  const uint64_t blocks = (64ull << 20) / buf.size;
  uint64_t n = 0;
  for (auto _ : st) {
    ks_stamp_sectors(buf.p, buf.size, (n % blocks) * buf.size, ks_write_sequence(0, n),
                     0x1234567890abcdefull);
    benchmark::ClobberMemory();
    ++n;
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_StampSectors)->Arg(4096)->Arg(131072)->Arg(1 << 20);

// The copy of one write's bytes into a page of its own, as tmpfs makes it.
void BM_CopyBlock(benchmark::State& st) {
  Buffer src(static_cast<size_t>(st.range(0)));
  Buffer dst(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    memcpy(dst.p, src.p, src.size);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_CopyBlock)->Arg(4096)->Arg(131072)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
