/* A host in a control group with a CPU quota: 32 workers on 0.1 CPU run
 * at a twentieth of their speed or less, and the detail report must say
 * so ("effective_cpus", "throttled_periods", "throttled_ms") instead of
 * passing the figures off as the device's. The groups are real: one of
 * the cpu hierarchy (or of the unified one where the cpu controller is
 * there), made for this process, with the process moved into it and back
 * out before it is removed. Machine-wide, so a lock file keeps two copies
 * of the suite apart. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>

#include "host.h"

/* The hierarchy's mount point, the process's group in it as it was at the
 * start (relative to the mount), and the groups this host made. */
static char g_mount[256];
static char g_home[512];
static int g_unified;
static char g_made[2][1024];
static int g_nmade;

static int write_text(const char* dir, const char* file, const char* text) {
  char path[768];
  int fd;
  ssize_t n;
  snprintf(path, sizeof path, "%s/%s", dir, file);
  fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  n = write(fd, text, strlen(text));
  close(fd);
  return n == (ssize_t)strlen(text) ? 0 : -1;
}

static int read_text(const char* path, char* out, size_t cap) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  ssize_t n;
  if (fd < 0) return -1;
  n = read(fd, out, cap - 1);
  close(fd);
  if (n < 0) return -1;
  out[n] = '\0';
  return 0;
}

/* Moves the whole process into the group at `dir`. */
static int move_to(const char* dir) {
  char pid[32];
  snprintf(pid, sizeof pid, "%d\n", (int)getpid());
  return write_text(dir, "cgroup.procs", pid);
}

/* Back into the group the process came from, then the groups made here,
 * innermost first. Also on the way out of a failure. */
static void leave_groups(void) {
  char home[1024];
  int i;
  if (g_nmade == 0) return;
  snprintf(home, sizeof home, "%s%s", g_mount, g_home);
  (void)move_to(home);
  for (i = g_nmade - 1; i >= 0; --i) rmdir(g_made[i]);
  g_nmade = 0;
}

/* Makes the group `dir` (recorded for leave_groups). */
static void make_group(const char* dir) {
  if (mkdir(dir, 0755) != 0) host_fail("mkdir %s: %s", dir, strerror(errno));
  snprintf(g_made[g_nmade++], sizeof g_made[0], "%s", dir);
}

/* Sets a quota of `quota_us` per 100 ms on the group `dir`. */
static void set_quota(const char* dir, int quota_us) {
  char text[64];
  int r;
  if (g_unified) {
    snprintf(text, sizeof text, "%d 100000\n", quota_us);
    r = write_text(dir, "cpu.max", text);
  } else {
    r = write_text(dir, "cpu.cfs_period_us", "100000\n");
    snprintf(text, sizeof text, "%d\n", quota_us);
    if (r == 0) r = write_text(dir, "cpu.cfs_quota_us", text);
  }
  if (r != 0) host_fail("quota on %s: %s", dir, strerror(errno));
}

/* Whether `item` is one of the comma-separated items of `list`. */
static int has_item(const char* list, const char* item) {
  const size_t want = strlen(item);
  const char* p = list;
  for (;;) {
    const char* end = strchr(p, ',');
    const size_t n = end != NULL ? (size_t)(end - p) : strlen(p);
    if (n == want && strncmp(p, item, n) == 0) return 1;
    if (end == NULL) return 0;
    p = end + 1;
  }
}

/* The process's group in the hierarchy: the "0::" line for the unified
 * one, the line whose controllers include cpu otherwise. */
static int find_home(void) {
  char text[4096];
  char* line;
  char* save = NULL;
  if (read_text("/proc/self/cgroup", text, sizeof text) != 0) return -1;
  for (line = strtok_r(text, "\n", &save); line != NULL; line = strtok_r(NULL, "\n", &save)) {
    char* a = strchr(line, ':');
    char* b = a != NULL ? strchr(a + 1, ':') : NULL;
    if (b == NULL) continue;
    *b = '\0';
    if (g_unified ? strcmp(line, "0:") == 0 : has_item(a + 1, "cpu")) {
      snprintf(g_home, sizeof g_home, "%s", strcmp(b + 1, "/") == 0 ? "" : b + 1);
      return 0;
    }
  }
  return -1;
}

/* Picks the hierarchy: the cpu one where it is mounted, else the unified
 * one with the cpu controller handed down from its root. */
static void find_hierarchy(void) {
  char text[512];
  if (access("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", W_OK) == 0) {
    snprintf(g_mount, sizeof g_mount, "/sys/fs/cgroup/cpu");
    g_unified = 0;
  } else if (read_text("/sys/fs/cgroup/cgroup.subtree_control", text, sizeof text) == 0 &&
             strstr(text, "cpu") != NULL) {
    snprintf(g_mount, sizeof g_mount, "/sys/fs/cgroup");
    g_unified = 1;
  } else {
    host_skip("no writable cpu controller in /sys/fs/cgroup");
  }
  if (find_home() != 0) host_skip("the process's group cannot be read");
}

/* Removes groups that a host killed before its cleanup left behind. */
static void remove_stale(void) {
  DIR* d = opendir(g_mount);
  struct dirent* e;
  if (d == NULL) return;
  while ((e = readdir(d)) != NULL) {
    int pid;
    char path[800];
    if (sscanf(e->d_name, "kestrum-test-%d", &pid) != 1 || pid == (int)getpid()) continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    snprintf(path, sizeof path, "%s/%s/inner", g_mount, e->d_name);
    rmdir(path);
    snprintf(path, sizeof path, "%s/%s", g_mount, e->d_name);
    rmdir(path);
  }
  closedir(d);
}

static void on_term(int sig) {
  (void)sig;
  leave_groups();
  host_remove_dirs();
  _exit(1);
}

int main(void) {
  struct {
    const char* what;
    int quota_us;    /* per 100 ms, on the group made for the process */
    int inner;       /* 1: the process in a group below it, without a quota */
    int throttled;   /* 1: the test must have been held back */
  } cases[] = {{"0.1 CPU on the process's group", 10000, 0, 1},
               {"0.1 CPU on the group above the process's", 10000, 1, 1},
               {"2.5 CPUs", 250000, 0, 0}};
  cpu_set_t all;
  int lock;
  int c;
  if (geteuid() != 0) host_skip("needs root to make a control group");
  if (sched_getaffinity(0, sizeof all, &all) != 0) host_fail("sched_getaffinity");
  find_hierarchy();
  lock = open("/run/lock/kestrum-cgroup.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) host_skip("no lock file in /run/lock");
  remove_stale();
  atexit(leave_groups);
  signal(SIGTERM, on_term);
  signal(SIGINT, on_term);
  for (c = 0; c < 3; ++c) {
    char group[1024];
    char dir[256];
    char value[32] = "";
    char want[32];
    const char* detail;
    int32_t id;
    int n = CPU_COUNT(&all);
    double cpus = cases[c].quota_us / 100000.0;
    host_step = cases[c].what;
    host_guard(60);
    snprintf(group, sizeof group, "%s%s/kestrum-test-%d", g_mount, g_home, (int)getpid());
    make_group(group);
    set_quota(group, cases[c].quota_us);
    if (cases[c].inner) {
      strcat(group, "/inner");
      make_group(group);
    }
    if (move_to(group) != 0) host_fail("%s: into %s: %s", cases[c].what, group, strerror(errno));
    host_tempdir(dir, "/dev/shm");
    id = kestrum_start(dir, 64, KESTRUM_RND4K_Q32T1_READ, 1000);
    if (id < 0) host_fail("start: %d", id);
    if (host_wait_state(id, KESTRUM_STATE_DONE) != KESTRUM_STATE_DONE) {
      host_fail("%s: %s", cases[c].what, kestrum_result(id));
    }
    detail = kestrum_detail(id);
    printf("%s: %s\n", cases[c].what, strstr(detail, "\"effective_cpus\"") != NULL
                                          ? strstr(detail, "\"effective_cpus\"")
                                          : detail);
    snprintf(want, sizeof want, "%.2f", n < cpus ? (double)n : cpus);
    if (!host_detail_value(detail, "RND4K Q32T1 Read", "effective_cpus", value, sizeof value) ||
        strcmp(value, want) != 0) {
      host_fail("%s: \"effective_cpus\":%s, want %s in %s", cases[c].what, value, want, detail);
    }
    if (cases[c].throttled) {
      if (!host_detail_value(detail, "RND4K Q32T1 Read", "throttled_periods", value,
                             sizeof value) ||
          atoll(value) <= 0) {
        host_fail("%s: no throttled period in %s", cases[c].what, detail);
      }
      if (!host_detail_value(detail, "RND4K Q32T1 Read", "throttled_ms", value, sizeof value) ||
          atof(value) <= 0.0) {
        host_fail("%s: no throttled time in %s", cases[c].what, detail);
      }
    }
    kestrum_free(id);
    rmdir(dir);
    leave_groups();
  }
  alarm(0);
  close(lock);
  return 0;
}
