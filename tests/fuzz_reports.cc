// libFuzzer target for the texts that reach the reports from outside: the
// caller's directory and the error text, both through json_escape, and the
// escaper itself with any capacity. Built with clang's
// -fsanitize=fuzzer,address,undefined. For every input:
//  - json_escape writes only inside its capacity (the buffer is exactly that
//    large on the heap) and ends with a NUL there; its output is a valid
//    JSON string body whose decoded text is a prefix of what the reference
//    keeps of the input, and all of it when there is room;
//  - both reports of a session holding arbitrary texts, any state and any
//    reachable figures parse as JSON objects with their fields, decode the
//    texts to exactly what the reference keeps, end with a NUL inside their
//    buffers and leave the neighbouring fields of the session untouched.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "export.h"
#include "report.h"
#include "json_ref.h"
#include "kestrum.h"
#include "nlohmann/json.hpp"

namespace {

using nlohmann::json;

// The input as a C text: everything up to the first NUL.
std::string c_text(const std::string& s) { return std::string(s.c_str()); }

void check_escape(const std::string& text, size_t cap) {
  char* dst = static_cast<char*>(malloc(cap));
  memset(dst, 'X', cap);
  json_escape(text.c_str(), dst, cap);
  const void* nul = memchr(dst, '\0', cap);
  if (nul == nullptr) abort();
  const std::string out(dst);
  free(dst);
  const json decoded = json::parse("\"" + out + "\"");  // throws: not JSON
  const std::string got = decoded.get<std::string>();
  const std::string want = kt::json_sanitized(text);
  if (want.compare(0, got.size(), got) != 0) abort();  // not a prefix
  // Room for the whole escaped text, its NUL and the widest piece's slack.
  const std::string want_escaped = json(want).dump(-1, ' ', false,
                                                   json::error_handler_t::strict);
  if (want_escaped.size() + 1 <= cap && got != want) abort();
}

template <size_t N>
bool terminated(const char (&buf)[N]) {
  return memchr(buf, '\0', N) != nullptr;
}

void check_reports(FuzzedDataProvider& in) {
  bench_session* s = &g_sessions[0];
  const std::string dir = c_text(in.ConsumeRandomLengthString(sizeof s->dir - 1));
  const std::string error = c_text(in.ConsumeRandomLengthString(sizeof s->error - 1));
  const int32_t state = in.ConsumeIntegralInRange<int32_t>(0, 5);
  g_in_use[0].store(1);
  s->state.store(state);
  snprintf(s->dir, sizeof s->dir, "%s", dir.c_str());
  snprintf(s->error, sizeof s->error, "%s", error.c_str());
  s->file_size_mb = in.ConsumeIntegralInRange<int32_t>(KESTRUM_MIN_SIZE_MB,
                                                      KESTRUM_MAX_SIZE_MB);
  s->test_mask = in.ConsumeIntegralInRange<uint32_t>(1, KESTRUM_ALL_TESTS);
  s->duration_ms = in.ConsumeIntegralInRange<uint32_t>(KESTRUM_MIN_DURATION_MS,
                                                       KESTRUM_MAX_DURATION_MS);
  s->test_index.store(in.ConsumeIntegralInRange<int32_t>(-1, KS_TESTS - 1));
  // Figures as large as a run can make them: 2^64 bytes over 1 ms.
  constexpr double kMax = 2e16;
  s->live_mbps.store(in.ConsumeFloatingPointInRange<double>(0.0, kMax));
  s->prep_pct.store(in.ConsumeFloatingPointInRange<double>(0.0, 100.0));
  for (test_result& r : s->results) {
    r.done.store(in.ConsumeBool() ? 1 : 0);
    r.mbps.store(in.ConsumeFloatingPointInRange<double>(0.0, kMax));
    r.iops.store(in.ConsumeFloatingPointInRange<double>(0.0, kMax));
    r.lat_us.store(in.ConsumeFloatingPointInRange<double>(0.0, kMax));
  }
  s->thread = nullptr;

  const json progress = json::parse(kestrum_progress(0));
  const json result = json::parse(kestrum_result(0));
  if (!terminated(s->progress_json) || !terminated(s->result_json)) abort();
  if (s->thread != nullptr || dir != s->dir || error != s->error) abort();
  if (!progress.is_object() || progress.size() != 8 || progress.at("state") != state) abort();
  if (!result.is_object() || result.at("state") != state) abort();
  if (state == KESTRUM_STATE_ERROR) {
    if (result.size() != 2 || result.at("error") != kt::json_sanitized(error)) abort();
  } else {
    if (result.size() != 6 || result.at("dir") != kt::json_sanitized(dir)) abort();
    if (result.at("results").size() != 4) abort();
  }
  g_in_use[0].store(0);  // nothing for the unload to end
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t cap = in.ConsumeIntegralInRange<size_t>(3, 4096);
  check_escape(c_text(in.ConsumeRandomLengthString(4096)), cap);
  check_reports(in);
  return 0;
}
