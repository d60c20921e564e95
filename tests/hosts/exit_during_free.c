/* A host calls exit() while another of its threads is inside kestrum_free
 * of a running session: the library's unload at exit must wait for that
 * free instead of joining the session's thread a second time. Each round
 * runs in a child process, with the exit at a different moment of the
 * free; the parent sees every child exit 0 and no test file left. */
#include <pthread.h>
#include <stdatomic.h>
#include <sys/wait.h>

#include "host.h"

static int32_t g_id;
static atomic_int g_in_free;

static void* free_it(void* arg) {
  (void)arg;
  atomic_store(&g_in_free, 1);
  kestrum_free(g_id);
  return NULL;
}

static void child(const char* dir, int round) {
  pthread_t t;
  host_step = "exit during a free";
  host_guard(10);
  g_id = kestrum_start(dir, 64, round % 2 == 0 ? 0x10 : 0x02, 60000);
  if (g_id < 0) _exit(2);
  host_wait_state(g_id, KESTRUM_STATE_RUNNING);
  pthread_create(&t, NULL, free_it, NULL);
  pthread_detach(t); /* exit() comes first, as in a host that does not wait */
  while (!atomic_load(&g_in_free)) host_sleep_ms(0.1);
  /* From at once to well inside the join (a sampling pass is 250 ms). */
  host_sleep_ms((double)(round % 4) * 40.0);
  exit(0);
}

int main(void) {
  char dir[256];
  int round;
  host_tempdir(dir, "/dev/shm");
  for (round = 0; round < 8; ++round) {
    int status = 0;
    const double t0 = host_now_ms();
    const pid_t pid = fork();
    if (pid == 0) child(dir, round);
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      host_fail("round %d: the child ended with status %#x (%d = hung)", round, status,
                HOST_HUNG);
    }
    if (host_file_left(dir)) host_fail("round %d: the test file is left", round);
    printf("round %d: exit during a free took %.0f ms from the fork\n", round,
           host_now_ms() - t0);
  }
  rmdir(dir);
  printf("exit_during_free passed\n");
  return 0;
}
