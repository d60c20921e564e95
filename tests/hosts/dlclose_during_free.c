/* A host unloads the library (dlclose) while another of its threads is
 * inside kestrum_free of a running session, as a plugin host tearing down
 * might: the unload must wait for that free and return, with the thread
 * of the free back and no test file left. A fork after the unload must not
 * run any of the library's code. The library is loaded by the path given
 * as the only argument. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <sys/wait.h>

#include "host.h"

typedef int32_t (*start_fn)(const char*, int32_t, uint32_t, uint32_t);
typedef int32_t (*status_fn)(int32_t);
typedef void (*free_fn)(int32_t);

static free_fn g_free;
static int32_t g_id;
static atomic_int g_in_free;

static void* free_it(void* arg) {
  (void)arg;
  atomic_store(&g_in_free, 1);
  g_free(g_id);
  return NULL;
}

int main(int argc, char** argv) {
  char dir[256];
  int round;
  if (argc != 2) host_fail("usage: dlclose_during_free LIBRARY");
  host_tempdir(dir, "/dev/shm");
  for (round = 0; round < 6; ++round) {
    pthread_t t;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    start_fn start;
    status_fn status;
    double t0;
    if (lib == NULL) host_fail("dlopen: %s", dlerror());
    start = (start_fn)dlsym(lib, "kestrum_start");
    status = (status_fn)dlsym(lib, "kestrum_status");
    g_free = (free_fn)dlsym(lib, "kestrum_free");
    if (start == NULL || status == NULL || g_free == NULL) host_fail("dlsym");
    host_step = "dlclose during a free";
    host_guard(20);
    g_id = start(dir, 64, round % 2 == 0 ? 0x10 : 0x02, 60000);
    if (g_id < 0) host_fail("start: %d", g_id);
    while (status(g_id) < KESTRUM_STATE_RUNNING) host_sleep_ms(1);
    atomic_store(&g_in_free, 0);
    pthread_create(&t, NULL, free_it, NULL);
    while (!atomic_load(&g_in_free)) host_sleep_ms(0.1);
    /* The free is under way once its cancel has ended the run (or the
     * whole free is over): only then is it the library's to wait for. A
     * free that has not begun when the unload does races with it in any
     * host, and the scheduler may keep this thread from it for long. */
    while (status(g_id) == KESTRUM_STATE_RUNNING) host_sleep_ms(0.1);
    host_sleep_ms((double)(round % 3) * 50.0);
    t0 = host_now_ms();
    if (dlclose(lib) != 0) host_fail("dlclose: %s", dlerror());
    printf("round %d: dlclose during a free took %.0f ms\n", round, host_now_ms() - t0);
    pthread_join(t, NULL);
    if (host_file_left(dir)) host_fail("round %d: the test file is left", round);
    lib = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
    if (lib != NULL) host_fail("round %d: the library is still loaded", round);
  }
  {
    int status = 0;
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      host_fail("a fork after the unload: the child ended with status %#x", status);
    }
  }
  alarm(0);
  rmdir(dir);
  printf("dlclose_during_free passed\n");
  return 0;
}
