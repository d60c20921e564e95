/* Two host threads free the same running session at once, as a GUI's
 * close button and its window's teardown might. Exactly one of them may
 * join the session's thread; the other waits for that free to end. Both
 * must return, with the id bad and the test file gone, in every round and
 * whichever phase the session is in (filling, inside a test, ended). */
#include <pthread.h>

#include "host.h"

static int32_t g_id;
static pthread_barrier_t g_go;
static double g_returned_ms[2];

static void* free_it(void* arg) {
  const int me = (int)(long)arg;
  pthread_barrier_wait(&g_go);
  kestrum_free(g_id);
  g_returned_ms[me] = host_now_ms();
  if (kestrum_status(g_id) != -1) host_fail("a free returned before the id was released");
  return NULL;
}

struct phase {
  const char* what;
  int32_t size_mb;
  uint32_t mask;
  int32_t wait_for; /* the state to reach before the frees */
};

int main(void) {
  static const struct phase kPhases[] = {
      {"filling", 4096, 0x40, KESTRUM_STATE_PREPARING},
      {"in a 32-worker test", 64, 0x10, KESTRUM_STATE_RUNNING},
      {"ended", 64, 0x40, KESTRUM_STATE_DONE},
  };
  char dir[256];
  int round;
  size_t p;
  host_tempdir(dir, "/dev/shm");
  pthread_barrier_init(&g_go, NULL, 2);
  for (p = 0; p < sizeof kPhases / sizeof kPhases[0]; ++p) {
    for (round = 0; round < 10; ++round) {
      pthread_t a;
      pthread_t b;
      const struct phase* ph = &kPhases[p];
      host_step = ph->what;
      host_guard(30);
      g_id = kestrum_start(dir, ph->size_mb, ph->mask, 60000);
      if (g_id < 0) host_fail("start: %d", g_id);
      if (ph->wait_for == KESTRUM_STATE_DONE) kestrum_cancel(g_id);
      host_wait_state(g_id, ph->wait_for);
      pthread_create(&a, NULL, free_it, (void*)0L);
      pthread_create(&b, NULL, free_it, (void*)1L);
      pthread_join(a, NULL);
      pthread_join(b, NULL);
      if (host_file_left(dir)) host_fail("%s, round %d: the test file is left", ph->what, round);
      /* The slot is free again: the next start gets the same id. */
      if (round == 9) {
        printf("%s: both frees returned, %.1f ms apart\n", ph->what,
               g_returned_ms[0] > g_returned_ms[1] ? g_returned_ms[0] - g_returned_ms[1]
                                                   : g_returned_ms[1] - g_returned_ms[0]);
      }
    }
  }
  alarm(0);
  rmdir(dir);
  printf("free_race passed\n");
  return 0;
}
