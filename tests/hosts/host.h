/* What the host programs share: a guard that turns a hang into a failure
 * that names the step, temporary directories, the clock, waits on a
 * session's state and a look into the detail report. Each host is one
 * small C program that does what a real host would, against the shared
 * library, and exits 0 when the library behaved, 1 when it did not, 77
 * when the fixture cannot be had here, and 99 when it hung. */
#ifndef KESTRUM_TESTS_HOSTS_HOST_H_
#define KESTRUM_TESTS_HOSTS_HOST_H_

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kestrum.h"

#define HOST_SKIP 77
#define HOST_HUNG 99

/* The step the host is at, for the guard's message. */
static const char* volatile host_step = "start";

/* The directories host_tempdir made, with the test file's path in each,
 * so that a host that fails or hangs leaves nothing behind. Only the
 * process that made them removes them: a forked child's exit must not
 * hide a file the library left. */
#define HOST_MAX_DIRS 8
static char host_dirs[HOST_MAX_DIRS][256];
static char host_files[HOST_MAX_DIRS][512];
static int host_ndirs;
static pid_t host_dirs_owner;

/* Removes the test file in each directory host_tempdir made, then the
 * directory; async-signal-safe. */
static inline void host_remove_dirs(void) {
  int i;
  if (host_ndirs == 0 || getpid() != host_dirs_owner) return;
  for (i = 0; i < host_ndirs; ++i) {
    unlink(host_files[i]);
    rmdir(host_dirs[i]);
  }
}

static inline void host_on_alarm(int sig) {
  static const char kHead[] = "host hung at: ";
  (void)sig;
  (void)!write(STDERR_FILENO, kHead, sizeof kHead - 1);
  (void)!write(STDERR_FILENO, host_step, strlen(host_step));
  (void)!write(STDERR_FILENO, "\n", 1);
  host_remove_dirs();
  _exit(HOST_HUNG);
}

/* Ends the process with HOST_HUNG, naming host_step, if it still runs
 * `seconds` from now. A later call moves the deadline. */
static inline void host_guard(unsigned seconds) {
  signal(SIGALRM, host_on_alarm);
  alarm(seconds);
}

static inline void host_fail(const char* fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
static inline void host_fail(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  fprintf(stderr, "FAILED: ");
  vfprintf(stderr, fmt, args);
  fprintf(stderr, "\n");
  va_end(args);
  host_remove_dirs();
  exit(1);
}

static inline void host_skip(const char* why) __attribute__((noreturn));
static inline void host_skip(const char* why) {
  printf("skipped: %s\n", why);
  host_remove_dirs();
  exit(HOST_SKIP);
}

static inline double host_now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

static inline void host_sleep_ms(double ms) {
  struct timespec ts;
  ts.tv_sec = (time_t)(ms / 1000.0);
  ts.tv_nsec = (long)((ms - (double)ts.tv_sec * 1000.0) * 1e6);
  while (nanosleep(&ts, &ts) != 0) {
  }
}

/* A fresh directory below `parent` in `out` (256 bytes); fails the host
 * when it cannot be made. A host that fails, skips or hangs removes it
 * (and the test file in it) on its way out. */
static inline void host_tempdir(char* out, const char* parent) {
  snprintf(out, 256, "%s/kestrum-host-XXXXXX", parent);
  if (mkdtemp(out) == NULL) host_fail("mkdtemp below %s", parent);
  if (host_ndirs < HOST_MAX_DIRS) {
    host_dirs_owner = getpid();
    snprintf(host_dirs[host_ndirs], sizeof host_dirs[0], "%s", out);
    snprintf(host_files[host_ndirs], sizeof host_files[0], "%s/%s", out,
             KESTRUM_TEST_FILE_NAME);
    ++host_ndirs;
  }
}

/* Whether the directory still holds a test file. */
static inline int host_file_left(const char* dir) {
  char path[512];
  struct stat st;
  snprintf(path, sizeof path, "%s/%s", dir, KESTRUM_TEST_FILE_NAME);
  return lstat(path, &st) == 0;
}

/* Polls the state every millisecond until it is at least `at_least` (or
 * the id is bad) and returns the last state read. */
static inline int32_t host_wait_state(int32_t id, int32_t at_least) {
  int32_t state = kestrum_status(id);
  while (state >= 0 && state < at_least) {
    host_sleep_ms(1);
    state = kestrum_status(id);
  }
  return state;
}

/* The text of `key` in the detail object of test `label` (up to the next
 * ',', ']' or '}'), copied into `out`; 0 when the test or key is missing.
 * The keys looked up hold a number or a literal. */
static inline int host_detail_value(const char* detail, const char* label, const char* key, char* out,
                             size_t cap) {
  char needle[96];
  const char* t;
  const char* end;
  const char* k;
  size_t n;
  snprintf(needle, sizeof needle, "{\"test\":\"%s\"", label);
  t = strstr(detail, needle);
  if (t == NULL) return 0;
  end = strstr(t + 1, "{\"test\":");
  snprintf(needle, sizeof needle, "\"%s\":", key);
  k = strstr(t, needle);
  if (k == NULL || (end != NULL && k > end)) return 0;
  k += strlen(needle);
  n = strcspn(k, ",]}");
  if (n >= cap) n = cap - 1;
  memcpy(out, k, n);
  out[n] = '\0';
  return 1;
}

#endif /* KESTRUM_TESTS_HOSTS_HOST_H_ */
