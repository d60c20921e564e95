// The JSON texts the host reads: the progress and the result report of a
// session, the text for a bad id, and the escaping of texts inside them.
#ifndef KESTRUM_SRC_REPORT_H_
#define KESTRUM_SRC_REPORT_H_

#include <stddef.h>

struct bench_session;

// The constant text both reports return for a bad id.
extern const char KS_BAD_ID_TEXT[];

// Writes the session's progress report into s->progress_json and returns
// it. Reads the figures the driver publishes; never blocks.
const char* ks_report_progress(bench_session* s);

// Writes the session's result report (or, in KESTRUM_STATE_ERROR, its error
// text) into s->result_json and returns it. Never blocks.
const char* ks_report_result(bench_session* s);

// Copies `src` into `dst` (capacity `cap` >= 3, always NUL-terminated) so
// that it can stand inside a JSON string: '"' and '\\' are escaped, control
// characters dropped, valid UTF-8 copied whole and every byte that is not
// part of valid UTF-8 replaced by U+FFFD. A text that does not fit is cut
// between characters, never inside an escape or a UTF-8 sequence.
void json_escape(const char* src, char* dst, size_t cap);

#endif  // KESTRUM_SRC_REPORT_H_
