/* The fill on a slow device: ext4 on a loop device whose writes the block
 * I/O cgroup throttles to 16 MiB/s, in a private mount namespace. Cancel
 * while the fill writes, and cancel just after the last chunk is written
 * (while the data still goes to the device), must reach state 4 within a
 * quarter of a completed fill's time (one piece's write-back, not the rest
 * of the fill), and free must not wait for the device either; a fill that
 * completes must still be on the device before the first test begins.
 * Needs root, loop devices, mkfs.ext4 and a block I/O cgroup with write
 * throttling (version 1 blkio or version 2 io); skipped otherwise. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "host.h"

static const long kBytesPerSecond = 16L << 20;
static char g_top[256];
static char g_mnt[300];
static char g_cgroup[300];
static unsigned g_major, g_minor;

static int write_text(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  int ok;
  if (f == NULL) return 0;
  ok = fputs(text, f) >= 0;
  ok = fclose(f) == 0 && ok;
  return ok;
}

static int file_has(const char* path, const char* word) {
  char line[512] = "";
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  if (fgets(line, sizeof line, f) == NULL) line[0] = '\0';
  fclose(f);
  return strstr(line, word) != NULL;
}

static void cleanup(void) {
  char path[400];
  if (g_cgroup[0] != '\0') {
    /* Back to the hierarchy's root, so that the group can go. */
    snprintf(path, sizeof path, "%s/../cgroup.procs", g_cgroup);
    snprintf(path + 300, 100, "%d", (int)getpid());
    write_text(path, path + 300);
    rmdir(g_cgroup);
  }
  if (g_mnt[0] != '\0') umount2(g_mnt, MNT_DETACH);
  if (g_top[0] != '\0') {
    snprintf(path, sizeof path, "rm -rf '%s'", g_top);
    (void)!system(path);
  }
}

/* Moves this process into a new group that throttles writes to the loop
 * device; 0 when no such controller can be had. */
static int throttle_writes(void) {
  char path[400];
  char rule[96];
  char pid[32];
  snprintf(pid, sizeof pid, "%d", (int)getpid());
  if (access("/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device", F_OK) == 0) {
    snprintf(g_cgroup, sizeof g_cgroup, "/sys/fs/cgroup/blkio/kestrum-host-%s", pid);
    snprintf(rule, sizeof rule, "%u:%u %ld", g_major, g_minor, kBytesPerSecond);
    if (mkdir(g_cgroup, 0755) != 0) return g_cgroup[0] = '\0', 0;
    snprintf(path, sizeof path, "%s/blkio.throttle.write_bps_device", g_cgroup);
    if (!write_text(path, rule)) return 0;
  } else if (file_has("/sys/fs/cgroup/cgroup.controllers", "io")) {
    if (!write_text("/sys/fs/cgroup/cgroup.subtree_control", "+io")) return 0;
    snprintf(g_cgroup, sizeof g_cgroup, "/sys/fs/cgroup/kestrum-host-%s", pid);
    snprintf(rule, sizeof rule, "%u:%u wbps=%ld", g_major, g_minor, kBytesPerSecond);
    if (mkdir(g_cgroup, 0755) != 0) return g_cgroup[0] = '\0', 0;
    snprintf(path, sizeof path, "%s/io.max", g_cgroup);
    if (!write_text(path, rule)) return 0;
  } else {
    return 0;
  }
  snprintf(path, sizeof path, "%s/cgroup.procs", g_cgroup);
  return write_text(path, pid);
}

/* Bytes the loop device has written since it was attached. */
static double device_written(void) {
  char path[96];
  unsigned long long f[7] = {0};
  FILE* s;
  snprintf(path, sizeof path, "/sys/dev/block/%u:%u/stat", g_major, g_minor);
  s = fopen(path, "r");
  if (s == NULL) host_fail("cannot read %s", path);
  if (fscanf(s, "%llu %llu %llu %llu %llu %llu %llu", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5],
             &f[6]) != 7) {
    host_fail("cannot parse %s", path);
  }
  fclose(s);
  return (double)f[6] * 512.0;
}

static double prep_pct(int32_t id) {
  const char* p = strstr(kestrum_progress(id), "\"prep_pct\":");
  return p == NULL ? -1.0 : atof(p + strlen("\"prep_pct\":"));
}

static void setup(void) {
  char cmd[2048];
  struct stat st;
  if (geteuid() != 0) host_skip("needs root");
  if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
    host_skip("no private mount namespace");
  }
  atexit(cleanup);
  host_tempdir(g_top, "/tmp");
  snprintf(g_mnt, sizeof g_mnt, "%s/mnt", g_top);
  mkdir(g_mnt, 0755);
  snprintf(cmd, sizeof cmd,
           "truncate -s 256M '%s/ext4.img' && mkfs.ext4 -q -F '%s/ext4.img' >/dev/null 2>&1 && "
           "mount -o loop '%s/ext4.img' '%s'",
           g_top, g_top, g_top, g_mnt);
  if (system(cmd) != 0) {
    g_mnt[0] = '\0';
    host_skip("cannot make or loop-mount an ext4 image");
  }
  if (stat(g_mnt, &st) != 0) host_fail("stat %s", g_mnt);
  g_major = major(st.st_dev);
  g_minor = minor(st.st_dev);
  if (!throttle_writes()) host_skip("no block I/O cgroup that throttles writes");
}

int main(void) {
  int32_t id;
  double t0, to_cancelled, to_freed, before, written, fill_ms, limit_ms;
  setup();
  host_guard(100);
  printf("ext4 on loop %u:%u, writes throttled to %.0f MiB/s\n", g_major, g_minor,
         (double)kBytesPerSecond / 1048576.0);

  /* A completed fill is on the device before the tests. */
  host_step = "a completed fill";
  before = device_written();
  t0 = host_now_ms();
  id = kestrum_start(g_mnt, 64, 0x40, 1000);
  if (id < 0) host_fail("start: %d", id);
  if (host_wait_state(id, KESTRUM_STATE_RUNNING) != KESTRUM_STATE_RUNNING) {
    host_fail("the fill did not complete: %s", kestrum_result(id));
  }
  fill_ms = host_now_ms() - t0;
  written = device_written() - before;
  printf("fill of 64 MiB: %.0f ms, %.1f MiB on the device at the first test\n", fill_ms,
         written / 1048576.0);
  if (written < 64.0 * 1048576.0) {
    host_fail("the first test began with %.1f MiB of 64 on the device", written / 1048576.0);
  }
  kestrum_free(id);

  /* Cancel during the writes, then at the end of the fill. A cancel may
   * wait for the piece being written back (a 2 MiB folio takes 125 ms at
   * the throttle), never for the rest of the fill: at 25 % that is three
   * quarters of a completed fill's time. The bound is a quarter of it
   * (about 1 s here), so a loaded machine, whose root disk holds the
   * image, does not fail a library that behaves. */
  limit_ms = fill_ms / 4.0 > 300.0 ? fill_ms / 4.0 : 300.0;
  {
    static const struct {
      const char* what;
      double at_pct;
      double after_ms;
    } kCases[] = {
        {"cancel while the fill writes (at 25 %)", 25.0, 0.0},
        {"cancel 95 ms after the last chunk was written", 100.0, 95.0},
    };
    size_t c;
    int failed = 0;
    for (c = 0; c < sizeof kCases / sizeof kCases[0]; ++c) {
      int32_t state;
      host_step = kCases[c].what;
      id = kestrum_start(g_mnt, 64, 0x40, 1000);
      if (id < 0) host_fail("start: %d", id);
      while (prep_pct(id) < kCases[c].at_pct && kestrum_status(id) <= KESTRUM_STATE_PREPARING) {
        host_sleep_ms(1);
      }
      host_sleep_ms(kCases[c].after_ms);
      state = kestrum_status(id);
      t0 = host_now_ms();
      kestrum_cancel(id);
      if (host_wait_state(id, KESTRUM_STATE_DONE) != KESTRUM_STATE_CANCELLED) {
        host_fail("%s: not cancelled: %s", kCases[c].what, kestrum_result(id));
      }
      to_cancelled = host_now_ms() - t0;
      t0 = host_now_ms();
      kestrum_free(id);
      to_freed = host_now_ms() - t0;
      printf("%s (state %d): state 4 after %.0f ms, free %.0f ms\n", kCases[c].what, state,
             to_cancelled, to_freed);
      if (to_cancelled > limit_ms || to_freed > 500.0) {
        fprintf(stderr, "FAILED: %s: %.0f ms to state 4 (%.0f at most), free %.0f ms (500)\n",
                kCases[c].what, to_cancelled, limit_ms, to_freed);
        failed = 1;
      }
      if (host_file_left(g_mnt)) host_fail("%s: the test file is left", kCases[c].what);
    }
    if (failed) return 1;
  }
  alarm(0);
  printf("slow_flush passed\n");
  return 0;
}
