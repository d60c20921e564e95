/* A host forks again and again (a worker pool, multiprocessing) while one
 * of its threads starts and frees sessions, so that some forks land while
 * that thread holds the library's slot lock, and another polls a long run.
 * In each child the parent's sessions are not the child's: every id is
 * bad there, cancel and free of them change nothing in the parent, and the
 * child's own session starts, ends and is freed, within a guard of 10 s.
 * The parent's long run goes on undisturbed throughout. */
#include <pthread.h>
#include <stdatomic.h>
#include <sys/wait.h>

#include "host.h"

static atomic_int g_stop;
static int32_t g_long_id;
static char g_cycler_dir[256];
static atomic_long g_cycles;

/* Start and free in a loop: kestrum_start holds the slot lock while it
 * claims a slot and creates the session's thread. */
static void* cycler(void* arg) {
  (void)arg;
  while (!atomic_load(&g_stop)) {
    const int32_t id = kestrum_start(g_cycler_dir, 64, 0x40, 1000);
    if (id >= 0) {
      kestrum_cancel(id);
      kestrum_free(id);
      atomic_fetch_add(&g_cycles, 1);
    }
  }
  return NULL;
}

static void* poller(void* arg) {
  (void)arg;
  while (!atomic_load(&g_stop)) {
    (void)kestrum_status(g_long_id);
    (void)kestrum_progress(g_long_id);
  }
  return NULL;
}

static void child(void) {
  char dir[256];
  int32_t id;
  int32_t state;
  host_step = "the child's calls";
  host_guard(10);
  for (id = 0; id < KESTRUM_MAX_SESSIONS; ++id) {
    if (kestrum_status(id) != -1) _exit(10 + id);
    if (strcmp(kestrum_progress(id), "{\"error\":\"bad id\"}") != 0) _exit(20 + id);
    if (strcmp(kestrum_detail(id), "{\"error\":\"bad id\"}") != 0) _exit(30 + id);
    kestrum_cancel(id);
    kestrum_free(id);
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  /* Neither sanitizer lets the child of a threaded process start threads:
   * AddressSanitizer's allocator lock may be held by a thread left behind,
   * ThreadSanitizer takes the parent's threads for its own. */
  _exit(0);
#endif
  host_step = "the child's own session";
  host_tempdir(dir, "/dev/shm");
  id = kestrum_start(dir, 64, 0x40, 1000);
  if (id < 0) _exit(40);
  kestrum_cancel(id);
  state = host_wait_state(id, KESTRUM_STATE_DONE);
  kestrum_free(id);
  if (state != KESTRUM_STATE_CANCELLED) _exit(41);
  if (host_file_left(dir)) _exit(42);
  rmdir(dir);
  _exit(0);
}

int main(void) {
  char long_dir[256];
  pthread_t threads[2];
  int forks = 0;
  const double t0 = host_now_ms();
  host_tempdir(long_dir, "/dev/shm");
  host_tempdir(g_cycler_dir, "/dev/shm");
  g_long_id = kestrum_start(long_dir, 64, 0x40, 60000);
  if (g_long_id < 0) host_fail("start of the long run: %d", g_long_id);
  if (host_wait_state(g_long_id, KESTRUM_STATE_RUNNING) != KESTRUM_STATE_RUNNING) {
    host_fail("the long run did not reach its test");
  }
  pthread_create(&threads[0], NULL, cycler, NULL);
  pthread_create(&threads[1], NULL, poller, NULL);
  host_step = "the parent's fork loop";
  host_guard(100);
  while (forks < 400 && host_now_ms() - t0 < 20000) {
    int status = 0;
    const pid_t pid = fork();
    if (pid < 0) host_fail("fork");
    if (pid == 0) child();
    waitpid(pid, &status, 0);
    ++forks;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      host_fail("fork %d: the child ended with status %#x (exit %d; %d = hung)", forks, status,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1, HOST_HUNG);
    }
    if (kestrum_status(g_long_id) != KESTRUM_STATE_RUNNING || !host_file_left(long_dir)) {
      host_fail("fork %d: the child disturbed the parent's run (state %d)", forks,
                kestrum_status(g_long_id));
    }
  }
  atomic_store(&g_stop, 1);
  pthread_join(threads[0], NULL);
  pthread_join(threads[1], NULL);
  kestrum_free(g_long_id);
  if (host_file_left(long_dir)) host_fail("the long run's file is left");
  alarm(0);
  rmdir(long_dir);
  rmdir(g_cycler_dir);
  printf("fork_loop passed: %d forks beside %ld start/free cycles\n", forks, atomic_load(&g_cycles));
  return 0;
}
