/* A host thread pinned to fewer CPUs than a test has workers calls
 * kestrum_start: the workers inherit its CPU affinity, which the library
 * leaves alone, and the detail report must say how many CPUs they had
 * ("cpus"), so that the figures are not taken for the device's. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>

#include "host.h"

struct pinned_start {
  cpu_set_t set;
  char dir[256];
  int32_t id;
};

/* Starts the session from a thread of its own, pinned as a host's GUI or
 * worker thread may be. */
static void* start_pinned(void* arg) {
  struct pinned_start* p = (struct pinned_start*)arg;
  if (pthread_setaffinity_np(pthread_self(), sizeof p->set, &p->set) != 0) {
    host_fail("pthread_setaffinity_np");
  }
  p->id = kestrum_start(p->dir, 64, KESTRUM_RND4K_Q32T1_READ, 1000);
  return NULL;
}

int main(void) {
  cpu_set_t all;
  int n;
  int c;
  struct {
    const char* what;
    int cpus; /* the first `cpus` CPUs the process may use; 0: all of them */
  } cases[] = {{"pinned to one CPU", 1}, {"two CPUs", 2}, {"as inherited", 0}};
  if (sched_getaffinity(0, sizeof all, &all) != 0) host_fail("sched_getaffinity");
  n = CPU_COUNT(&all);
  host_guard(60);
  for (c = 0; c < 3; ++c) {
    struct pinned_start p;
    pthread_t t;
    char value[32] = "";
    char mbps[32] = "";
    const char* r;
    const int want = cases[c].cpus == 0 ? n : cases[c].cpus;
    int cpu;
    int taken = 0;
    if (want > n) {
      printf("%s: only %d CPU here, skipped\n", cases[c].what, n);
      continue;
    }
    host_step = cases[c].what;
    CPU_ZERO(&p.set);
    for (cpu = 0; cpu < CPU_SETSIZE && taken < want; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &p.set);
        ++taken;
      }
    }
    host_tempdir(p.dir, "/dev/shm");
    pthread_create(&t, NULL, start_pinned, &p);
    pthread_join(t, NULL);
    if (p.id < 0) host_fail("start: %d", p.id);
    if (host_wait_state(p.id, KESTRUM_STATE_DONE) != KESTRUM_STATE_DONE) {
      host_fail("%s: %s", cases[c].what, kestrum_result(p.id));
    }
    if (!host_detail_value(kestrum_detail(p.id), "RND4K Q32T1 Read", "cpus", value,
                           sizeof value)) {
      host_fail("%s: no \"cpus\" in %s", cases[c].what, kestrum_detail(p.id));
    }
    r = strstr(kestrum_result(p.id), "\"test\":\"RND4K Q32T1\"");
    if (r != NULL) r = strstr(r, "\"read_mbps\":");
    if (r != NULL) snprintf(mbps, sizeof mbps, "%.*s", (int)strcspn(r + 12, ","), r + 12);
    printf("%s: \"cpus\":%s (want %d), RND4K Q32T1 Read %s MB/s\n", cases[c].what, value, want,
           mbps);
    if (atoi(value) != want) host_fail("%s: \"cpus\":%s, want %d", cases[c].what, value, want);
    kestrum_free(p.id);
    rmdir(p.dir);
  }
  alarm(0);
  printf("affinity passed\n");
  return 0;
}
