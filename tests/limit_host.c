/* A host at a limit of memory or threads: starts SESSIONS sessions of
 * RND4K Q32T1 Read at once, each on a directory of its own below a fresh
 * one in PARENT, waits for all of them and prints each one's final state
 * and the errno its detail report names.
 *
 *   limit_host PARENT SESSIONS EXPECT [HEADROOM_KIB]
 *
 * HEADROOM_KIB: first limits its own address space (RLIMIT_AS) to what it
 * maps now plus this much. The caller may instead run it under ulimit -v
 * or in a cgroup that limits its threads.
 * EXPECT "done": exits 0 when every session ended in state 3.
 * EXPECT "refused": exits 0 when every session that did not end in state 3
 * ended in state 5 naming EAGAIN or ENOMEM (a limit of threads or memory,
 * never an I/O error), and at least one did. Exit 1 otherwise, 2 on a
 * usage or setup error. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kestrum.h"

enum { kMaxSessions = 4 };

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

/* The detail report's failure errno ("EAGAIN"), or "-" for none. */
static void errno_of(const char* detail, char* out, size_t cap) {
  const char* key = strstr(detail, "\"errno\":\"");
  snprintf(out, cap, "-");
  if (key == NULL) return;
  key += strlen("\"errno\":\"");
  const char* end = strchr(key, '"');
  if (end == NULL || (size_t)(end - key) >= cap) return;
  memcpy(out, key, (size_t)(end - key));
  out[end - key] = '\0';
}

/* The size of this process's address space in KiB (VmSize), or -1. */
static long mapped_kib(void) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == NULL) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmSize:", 7) == 0) kib = atol(line + 7);
  }
  fclose(f);
  return kib;
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: %s PARENT SESSIONS done|refused [HEADROOM_KIB]\n", argv[0]);
    return 2;
  }
  const int n = atoi(argv[2]);
  const int want_done = strcmp(argv[3], "done") == 0;
  if (n < 1 || n > kMaxSessions || (!want_done && strcmp(argv[3], "refused") != 0)) return 2;
  char base[512];
  snprintf(base, sizeof base, "%s/kestrum-limit-XXXXXX", argv[1]);
  if (mkdtemp(base) == NULL) return 2;
  char dirs[kMaxSessions][600];
  int ids[kMaxSessions];
  for (int i = 0; i < n; ++i) {
    snprintf(dirs[i], sizeof dirs[i], "%s/%d", base, i);
    if (mkdir(dirs[i], 0700) != 0) return 2;
  }
  if (argc == 5) {
    const long now = mapped_kib();
    if (now < 0) return 2;
    const rlim_t limit = (rlim_t)(now + atol(argv[4])) * 1024;
    const struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) return 2;
  }
  for (int i = 0; i < n; ++i) {
    ids[i] = kestrum_start(dirs[i], 64, 0x10, 1000);
    if (ids[i] < 0) fprintf(stderr, "session %d: start refused (%d)\n", i, ids[i]);
  }
  int done = 0, refused = 0, other = 0;
  for (int i = 0; i < n; ++i) {
    if (ids[i] < 0) {
      ++other;
      continue;
    }
    while (kestrum_status(ids[i]) < KESTRUM_STATE_DONE) sleep_ms(20);
    const int state = kestrum_status(ids[i]);
    char err[32];
    errno_of(kestrum_detail(ids[i]), err, sizeof err);
    printf("session %d: state %d errno %s: %s\n", i, state, err, kestrum_result(ids[i]));
    if (state == KESTRUM_STATE_DONE) {
      ++done;
    } else if (state == KESTRUM_STATE_ERROR &&
               (strcmp(err, "EAGAIN") == 0 || strcmp(err, "ENOMEM") == 0)) {
      ++refused;
    } else {
      ++other;
    }
    kestrum_free(ids[i]);
  }
  for (int i = 0; i < n; ++i) rmdir(dirs[i]);
  rmdir(base);
  printf("%d done, %d refused by a limit, %d otherwise\n", done, refused, other);
  if (want_done) return done == n ? 0 : 1;
  return other == 0 && refused > 0 ? 0 : 1;
}
