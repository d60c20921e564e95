/* Sessions on different directories of one file system measure each
 * other's load. The detail report must say so for every test during which
 * another session of the library ran on the same device ("shared_device"),
 * and only for those: not for a session alone, not for sessions on two
 * file systems, not for a test that began after the other session ended,
 * but for one during which another came and went. */
#include <sys/stat.h>

#include "host.h"

static const char kLabel[] = "RND4K Q1T1 Read";

static int shared_of(int32_t id) {
  char value[16] = "";
  if (!host_detail_value(kestrum_detail(id), kLabel, "shared_device", value, sizeof value)) {
    host_fail("no \"shared_device\" in %s", kestrum_detail(id));
  }
  return strcmp(value, "true") == 0;
}

static int32_t start(const char* dir, int32_t size_mb, uint32_t duration_ms) {
  const int32_t id = kestrum_start(dir, size_mb, KESTRUM_RND4K_Q1T1_READ, duration_ms);
  if (id < 0) host_fail("start in %s: %d", dir, id);
  return id;
}

static void finish(int32_t id) {
  if (host_wait_state(id, KESTRUM_STATE_DONE) != KESTRUM_STATE_DONE) {
    host_fail("run failed: %s", kestrum_result(id));
  }
}

int main(void) {
  char a[256];
  char b[256];
  char other[256];
  struct stat sa;
  struct stat so;
  int32_t ia;
  int32_t ib;
  int other_fs;
  host_guard(60);
  host_tempdir(a, "/dev/shm");
  host_tempdir(b, "/dev/shm");
  host_tempdir(other, "/tmp");
  other_fs = stat(a, &sa) == 0 && stat(other, &so) == 0 && sa.st_dev != so.st_dev;

  host_step = "alone";
  ia = start(a, 64, 1000);
  finish(ia);
  if (shared_of(ia)) host_fail("alone: shared");
  kestrum_free(ia);

  host_step = "side by side on one tmpfs";
  ia = start(a, 64, 2000);
  host_wait_state(ia, KESTRUM_STATE_RUNNING);
  ib = start(b, 64, 1000);
  finish(ia);
  finish(ib);
  if (!shared_of(ia) || !shared_of(ib)) {
    host_fail("side by side: shared %d and %d", shared_of(ia), shared_of(ib));
  }
  kestrum_free(ia);
  kestrum_free(ib);

  if (other_fs) {
    host_step = "two file systems";
    ia = start(a, 64, 2000);
    host_wait_state(ia, KESTRUM_STATE_RUNNING);
    ib = start(other, 64, 1000);
    finish(ia);
    finish(ib);
    if (shared_of(ia) || shared_of(ib)) host_fail("two file systems: shared");
    kestrum_free(ia);
    kestrum_free(ib);
  } else {
    printf("two file systems: /tmp is on the same one here, skipped\n");
  }

  host_step = "another came and went during the test";
  ia = start(a, 64, 1500);
  host_wait_state(ia, KESTRUM_STATE_RUNNING);
  host_sleep_ms(300);
  ib = start(b, 64, 1000);
  kestrum_cancel(ib);
  kestrum_free(ib);
  finish(ia);
  if (!shared_of(ia)) host_fail("came and went: not shared");
  kestrum_free(ia);

  host_step = "another ran only during the fill";
  ia = start(a, 2048, 1000);
  ib = start(b, 64, 1000);
  kestrum_cancel(ib);
  kestrum_free(ib);
  if (kestrum_status(ia) != KESTRUM_STATE_PREPARING) {
    printf("during the fill: the fill was over too soon, skipped\n");
  } else {
    finish(ia);
    if (shared_of(ia)) host_fail("during the fill: shared");
  }
  kestrum_free(ia);

  alarm(0);
  rmdir(a);
  rmdir(b);
  rmdir(other);
  printf("shared_device passed\n");
  return 0;
}
