/* The public header must compile as plain C and the library must be usable
 * from a C program through it alone. */
#include <stdio.h>
#include <string.h>

#include "kestrum.h"

/* Calls the library's C functions with arguments they must refuse and compares the answers. A
   CHECK that does not hold prints its condition and adds to one counter, which main turns into the
   exit status. */
static int failures = 0;
#define CHECK(cond)                                           \
  do {                                                        \
    if (!(cond)) {                                            \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                             \
    }                                                         \
  } while (0)

int main(void) {
  CHECK(strcmp(kestrum_version(), "1.0.0") == 0);
  CHECK(kestrum_start(NULL, 64, KESTRUM_ALL_TESTS, 1000) == KESTRUM_E_ARG);
  CHECK(kestrum_start("/tmp", KESTRUM_MIN_SIZE_MB - 1, 1, 1000) == KESTRUM_E_ARG);
  CHECK(kestrum_status(-1) == -1);
  CHECK(strcmp(kestrum_progress(KESTRUM_MAX_SESSIONS), "{\"error\":\"bad id\"}") == 0);
  /* Compares the pointers, not the text: for a bad id, these calls must hand back the very same
     string. */
  CHECK(kestrum_result(-1) == kestrum_progress(-1));
  CHECK(kestrum_detail(-1) == kestrum_progress(-1));
  CHECK(KESTRUM_DETAIL_SCHEMA == 1);
  /* Nothing is returned to compare; both calls just have to come back. */
  kestrum_cancel(-1);
  kestrum_free(-1);
  if (failures == 0) printf("c header test passed\n");
  return failures == 0 ? 0 : 1;
}
