// The session interface: the session table, the test plan, the driver
// thread and the two reports behind the seven exported kestrum_* calls.
// Declared here for the library's own tests; nothing here is exported.
#ifndef KESTRUM_SRC_EXPORT_H_
#define KESTRUM_SRC_EXPORT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "io_posix.h"
#include "kestrum.h"
#include "plan.h"
#include "platform.h"

// All state of one session. The controlling thread writes the settings
// (dir .. duration_ms, thread) before the driver starts and `cancel` while
// it runs; the driver writes state, test_index, live_mbps, prep_pct,
// results, error and error_errno. `state` is stored with release order
// after the error text, its errno or the results it announces; readers load
// it with acquire order.
struct bench_session {
  std::atomic<int32_t> in_use;
  std::atomic<int32_t> state;
  std::atomic<int32_t> cancel;
  char dir[1024];
  char path[1200];
  uint64_t file_size;
  int32_t file_size_mb;
  uint32_t test_mask;
  uint32_t duration_ms;
  std::atomic<int32_t> test_index;
  std::atomic<double> live_mbps;
  std::atomic<double> prep_pct;
  test_result results[KS_TESTS];
  char error[256];
  // The errno of the failure that ended the run in KESTRUM_STATE_ERROR (ENOMEM
  // when the test file's handle could not be allocated), 0 otherwise.
  std::atomic<int32_t> error_errno;
  char progress_json[8192];
  char result_json[8192];
  ks_thread* thread;
  // 1 from start until the driver has deleted the test file: while it is
  // set, no other session may start on the same directory, named by the
  // same path text or by the same dir_id.
  std::atomic<int32_t> active;
  // 1 while a test file that this session created may exist at `path`.
  // Written by the driver; read by free after the join. The library never
  // deletes what it did not create (a symlink or another's file there).
  int32_t file_owned;
  ks_dir_id dir_id;
  // The process that started the session: in a child forked from it, the
  // session is only a copy without its threads, and belongs to the parent.
  int32_t owner_pid;
};

static_assert(sizeof(bench_session::dir) > KESTRUM_MAX_DIR_LEN,
              "the longest directory start accepts fits with its NUL");

extern bench_session g_sessions[KESTRUM_MAX_SESSIONS];

// The driver: the body of a session's thread; `arg` is its bench_session.
void bench_thread(void* arg);

// Copies `src` into `dst` (capacity `cap` >= 3, always NUL-terminated) so
// that it can stand inside a JSON string: '"' and '\\' are escaped, control
// characters dropped, valid UTF-8 copied whole and every byte that is not
// part of valid UTF-8 replaced by U+FFFD. A text that does not fit is cut
// between characters, never inside an escape or a UTF-8 sequence.
void json_escape(const char* src, char* dst, size_t cap);

// Composes the test-file path for `dir` into `out` (1200 bytes): dir, a '/'
// unless dir already ends with one, and the file name.
void compose_path(const char* dir, char* out, size_t cap);

#endif  // KESTRUM_SRC_EXPORT_H_
