// The session table behind the seven exported kestrum_* calls. Declared
// here for the library's own tests; nothing here is exported.
#ifndef KESTRUM_SRC_EXPORT_H_
#define KESTRUM_SRC_EXPORT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "kestrum.h"
#include "session.h"

extern bench_session g_sessions[KESTRUM_MAX_SESSIONS];

// 1 while slot i is taken, from a successful start until its free. Kept
// beside the records, not in them: any host thread may load it (release
// and acquire order) while start value-initialises a free slot's record.
extern std::atomic<int32_t> g_in_use[KESTRUM_MAX_SESSIONS];

// Composes the test-file path for `dir` into `out` (1200 bytes): dir, a '/'
// unless dir already ends with one, and the file name.
void compose_path(const char* dir, char* out, size_t cap);

#endif  // KESTRUM_SRC_EXPORT_H_
