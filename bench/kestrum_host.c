/* A minimal host of libkestrum for the benchmarks, built on the public
 * header alone: starts one session, waits for it to end, prints the result.
 *
 *   kestrum_host DIR SIZE_MB TEST_MASK DURATION_MS [DATA]
 *
 * With DATA (seed, unique or zeros) the tests of the mask run as the rows
 * of a plan (kestrum_start_plan) with that test data; without it,
 * kestrum_start runs them with the seed's pattern.
 * Prints two JSON lines on stdout: the library's result report, then the
 * host's own figures {"cpu_prep_s":...,"wall_tests_s":...,"buffers":"..."}:
 * the CPU time the process had used when the run left preparation (the file
 * fill), the wall time from then to the end of the run, and the detail
 * report's "buffer" of each test in run order, comma-separated ("huge" or
 * "pages"; empty from a library that does not tell). A parent that takes the whole
 * process's CPU time from wait4 subtracts cpu_prep_s to get the CPU time of
 * the tests alone. Exit status 0 when every selected test was measured.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "kestrum.h"

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double cpu_s(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

/* Writes the values of every "buffer" key of the detail report `detail`
 * into `out`, comma-separated. */
static void buffers_of(const char* detail, char* out, size_t cap) {
  static const char kKey[] = "\"buffer\":\"";
  size_t len = 0;
  out[0] = '\0';
  for (const char* p = strstr(detail, kKey); p != NULL; p = strstr(p, kKey)) {
    p += sizeof kKey - 1;
    const char* end = strchr(p, '"');
    if (end == NULL) break;
    const int n = snprintf(out + len, cap - len, "%s%.*s", len > 0 ? "," : "",
                           (int)(end - p), p);
    if (n < 0 || (size_t)n >= cap - len) break;
    len += (size_t)n;
  }
}

/* The test data named `name`, or -1. */
static int data_of(const char* name) {
  if (strcmp(name, "seed") == 0) return KESTRUM_DATA_SEED;
  if (strcmp(name, "unique") == 0) return KESTRUM_DATA_UNIQUE;
  if (strcmp(name, "zeros") == 0) return KESTRUM_DATA_ZEROS;
  return -1;
}

/* Starts the tests of `mask` (bit 0 first) as the rows of a plan: the
 * pairs SEQ1M Q8T1, SEQ1M Q1T1, RND4K Q32T1, RND4K Q1T1, read then write. */
static int32_t start_plan(const char* dir, int32_t size_mb, uint32_t mask,
                          uint32_t duration_ms, uint32_t data) {
  static const uint32_t kBlock[4] = {1u << 20, 1u << 20, 4096, 4096};
  static const uint32_t kThreads[4] = {8, 1, 32, 1};
  struct kestrum_row rows[8];
  uint32_t n = 0;
  for (uint32_t bit = 0; bit < 8; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    struct kestrum_row* r = &rows[n++];
    memset(r, 0, sizeof *r);
    r->size = sizeof *r;
    r->random = bit >= 4;
    r->read_pct = bit % 2 == 0 ? 100 : 0;
    r->block_size = kBlock[bit / 2];
    r->in_flight = 1;
    r->threads = kThreads[bit / 2];
    r->duration_ms = duration_ms;
  }
  struct kestrum_plan plan;
  memset(&plan, 0, sizeof plan);
  plan.size = sizeof plan;
  plan.row_count = n;
  plan.rows = rows;
  plan.file_size_mb = (uint64_t)size_mb;
  plan.data = data;
  plan.engine = KESTRUM_ENGINE_THREADS;
  return kestrum_start_plan(dir, &plan);
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: kestrum_host DIR SIZE_MB TEST_MASK DURATION_MS [DATA]\n");
    return 2;
  }
  const int32_t size_mb = (int32_t)strtol(argv[2], NULL, 10);
  const uint32_t mask = (uint32_t)strtoul(argv[3], NULL, 0);
  const uint32_t duration_ms = (uint32_t)strtoul(argv[4], NULL, 10);
  const int data = argc == 6 ? data_of(argv[5]) : -1;
  if (argc == 6 && data < 0) {
    fprintf(stderr, "kestrum_host: DATA is seed, unique or zeros, not %s\n", argv[5]);
    return 2;
  }
  const int32_t id = data < 0 ? kestrum_start(argv[1], size_mb, mask, duration_ms)
                              : start_plan(argv[1], size_mb, mask, duration_ms, (uint32_t)data);
  if (id < 0) {
    fprintf(stderr, "kestrum_host: %s failed (%d)\n",
            data < 0 ? "kestrum_start" : "kestrum_start_plan", (int)id);
    return 2;
  }
  /* Poll finely while the file is filled, so that the CPU reading taken at
   * the end of preparation holds little of the first test; then coarsely,
   * so that the host's own wake-ups cost the tests nothing measurable. */
  int32_t state;
  while ((state = kestrum_status(id)) < KESTRUM_STATE_RUNNING) usleep(1000);
  const double cpu_prep = cpu_s();
  const double t_run = now_s();
  while ((state = kestrum_status(id)) == KESTRUM_STATE_RUNNING) usleep(20000);
  const double wall_tests = now_s() - t_run;
  char buffers[128];
  buffers_of(kestrum_detail(id), buffers, sizeof buffers);
  printf("%s\n", kestrum_result(id));
  printf("{\"cpu_prep_s\":%.6f,\"wall_tests_s\":%.6f,\"buffers\":\"%s\"}\n", cpu_prep,
         wall_tests, buffers);
  kestrum_free(id);
  return state == KESTRUM_STATE_DONE ? 0 : 1;
}
