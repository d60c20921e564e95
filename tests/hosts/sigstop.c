/* A host process stopped (SIGSTOP, a debugger, a frozen cgroup) for 2 s
 * of a 3 s test reports a third of the transfers: the detail report must
 * mark the interval that the stop stretched ("paused_intervals"), and an
 * undisturbed run none. */
#include <sys/wait.h>

#include "host.h"

static const char kLabel[] = "RND4K Q1T1 Read";

int main(void) {
  char dir[256];
  int stopped;
  host_tempdir(dir, "/dev/shm");
  host_guard(60);
  for (stopped = 0; stopped <= 1; ++stopped) {
    char paused[16] = "";
    char lengths[256] = "";
    pid_t stopper = -1;
    const int32_t id = kestrum_start(dir, 64, KESTRUM_RND4K_Q1T1_READ, 3000);
    host_step = stopped ? "stopped for 2 s" : "undisturbed";
    if (id < 0) host_fail("start: %d", id);
    host_wait_state(id, KESTRUM_STATE_RUNNING);
    host_sleep_ms(500);
    if (stopped) {
      const pid_t host = getpid();
      stopper = fork();
      if (stopper == 0) {
        kill(host, SIGSTOP);
        host_sleep_ms(2000);
        kill(host, SIGCONT);
        _exit(0);
      }
    }
    if (host_wait_state(id, KESTRUM_STATE_DONE) != KESTRUM_STATE_DONE) {
      host_fail("%s", kestrum_result(id));
    }
    if (stopper > 0) waitpid(stopper, NULL, 0);
    if (!host_detail_value(kestrum_detail(id), kLabel, "paused_intervals", paused,
                           sizeof paused)) {
      host_fail("no \"paused_intervals\" in %s", kestrum_detail(id));
    }
    {
      const char* l = strstr(kestrum_detail(id), "\"interval_lengths_ms\":[");
      if (l != NULL) snprintf(lengths, sizeof lengths, "%.*s", (int)strcspn(l, "]") + 1, l);
    }
    printf("%s: \"paused_intervals\":%s %s\n", host_step, paused, lengths);
    if (atoi(paused) != stopped) host_fail("%s: %s paused intervals", host_step, paused);
    kestrum_free(id);
  }
  alarm(0);
  rmdir(dir);
  printf("sigstop passed\n");
  return 0;
}
