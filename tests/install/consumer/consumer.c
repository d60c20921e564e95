/* A host in plain C, built against an installed kestrum: runs one short
 * session in the directory given and checks what the reports say. */
#define _POSIX_C_SOURCE 200809L

#include <kestrum.h>

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Returns 1 so that main can report a failed check and end with a failing exit status in one
   statement. */
static int fail(const char* what, const char* detail) {
  fprintf(stderr, "consumer_c: %s: %s\n", what, detail);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage", "consumer_c DIR");
  if (strcmp(kestrum_version(), "1.0.0") != 0) return fail("version", kestrum_version());

  const int32_t id = kestrum_start(argv[1], KESTRUM_MIN_SIZE_MB, KESTRUM_RND4K_Q1T1_READ,
                                   KESTRUM_MIN_DURATION_MS);
  if (id < 0) return fail("start", "refused");
  int32_t state;
  const struct timespec poll = {0, 20 * 1000 * 1000};
  /* Ends at the done state or at a later one, so a run that ended otherwise leaves the loop too
     and is told apart below. */
  while ((state = kestrum_status(id)) < KESTRUM_STATE_DONE) {
    /* One test bit was passed to the start, so the total must read 1 at every poll, even before
       the test itself begins. */
    if (strstr(kestrum_progress(id), "\"tests_total\":1") == NULL) {
      return fail("progress", kestrum_progress(id));
    }
    nanosleep(&poll, NULL);
  }
  const char* result = kestrum_result(id);
  if (state != KESTRUM_STATE_DONE) return fail("run", result);
  /* The comma after the 1 closes the number: a value such as 10 would not match. */
  if (strstr(result, "{\"test\":\"RND4K Q1T1\",\"read_done\":1,") == NULL) {
    return fail("result", result);
  }
  kestrum_free(id);

  char path[2048];
  snprintf(path, sizeof path, "%s/vokestrum.tmp", argv[1]);
  if (access(path, F_OK) == 0) return fail("test file left", path);
  /* Status answers -1 for an id that no longer names a session. */
  if (kestrum_status(id) != -1) return fail("freed id", "still answers");
  printf("%s\n", result);
  return 0;
}
