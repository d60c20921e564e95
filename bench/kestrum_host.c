/* A minimal host of libkestrum for the benchmarks, built on the public
 * header alone: starts one session, waits for it to end, prints the result.
 *
 *   kestrum_host DIR SIZE_MB TEST_MASK DURATION_MS
 *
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

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: kestrum_host DIR SIZE_MB TEST_MASK DURATION_MS\n");
    return 2;
  }
  const int32_t size_mb = (int32_t)strtol(argv[2], NULL, 10);
  const uint32_t mask = (uint32_t)strtoul(argv[3], NULL, 0);
  const uint32_t duration_ms = (uint32_t)strtoul(argv[4], NULL, 10);
  const int32_t id = kestrum_start(argv[1], size_mb, mask, duration_ms);
  if (id < 0) {
    fprintf(stderr, "kestrum_host: kestrum_start failed (%d)\n", (int)id);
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
