// The session table behind the exported kestrum_* calls. Declared
// here for the library's own tests; nothing here is exported.
#ifndef KESTRUM_SRC_EXPORT_H_
#define KESTRUM_SRC_EXPORT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "kestrum.h"
#include "report.h"
#include "session.h"

extern bench_session g_sessions[KESTRUM_MAX_SESSIONS];

// 1 while slot i is taken, from a successful start until its free. Kept
// beside the records, not in them: any host thread may load it (release
// and acquire order) while start value-initialises a free slot's record.
extern std::atomic<int32_t> g_in_use[KESTRUM_MAX_SESSIONS];

// The text of each slot's detail report. Kept apart from the session
// records, which start value-initialises: its pages are touched only by a
// host that asks for the report.
extern char g_detail_json[KESTRUM_MAX_SESSIONS][KS_DETAIL_JSON_CAP];

// Composes the test-file path for `dir` into `out` (1200 bytes): dir, a '/'
// unless dir already ends with one, and the file name.
void compose_path(const char* dir, char* out, size_t cap);

#endif  // KESTRUM_SRC_EXPORT_H_
