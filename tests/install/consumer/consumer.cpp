// A host in C++, built against an installed kestrum: cancels one session
// at once, then runs a short write test in the directory given.
#include <kestrum.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace {

int fail(const std::string& what, const std::string& detail) {
  std::fprintf(stderr, "consumer_cxx: %s: %s\n", what.c_str(), detail.c_str());
  return 1;
}

// Polls every 20 ms until the session reaches the done state or a later one, and returns that
// state. Cancelled also ends the wait, so callers must compare the result themselves.
int32_t wait_for_end(int32_t id) {
  int32_t state;
  while ((state = kestrum_status(id)) < KESTRUM_STATE_DONE) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return state;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage", "consumer_cxx DIR");
  const std::string dir = argv[1];
  const std::filesystem::path file = std::filesystem::path(dir) / "vokestrum.tmp";

  // Asking for all tests leaves far more work than can finish before the cancel that follows, so
  // the session should not end as done.
  int32_t id = kestrum_start(dir.c_str(), KESTRUM_MIN_SIZE_MB, KESTRUM_ALL_TESTS,
                             KESTRUM_MIN_DURATION_MS);
  if (id < 0) return fail("start", std::to_string(id));
  kestrum_cancel(id);
  // The cancel is only a request: the end state has to be waited for before it can be judged.
  if (const int32_t s = wait_for_end(id); s != KESTRUM_STATE_CANCELLED) {
    return fail("cancel", kestrum_result(id));
  }
  kestrum_free(id);
  if (std::filesystem::exists(file)) return fail("test file left", file.string());

  id = kestrum_start(dir.c_str(), KESTRUM_MIN_SIZE_MB, KESTRUM_SEQ1M_Q1T1_WRITE,
                     KESTRUM_MIN_DURATION_MS);
  if (id < 0) return fail("start", std::to_string(id));
  const int32_t state = wait_for_end(id);
  // The string holds its own copy, so the text can still be checked and printed after the session
  // is freed.
  const std::string result = kestrum_result(id);
  kestrum_free(id);
  if (state != KESTRUM_STATE_DONE) return fail("run", result);
  // Only the write half was selected, so the same entry must show the read as not done and the
  // write as done.
  if (result.find("{\"test\":\"SEQ1M Q1T1\",\"read_done\":0,") == std::string::npos ||
      result.find("\"write_done\":1,") == std::string::npos) {
    return fail("result", result);
  }
  if (std::filesystem::exists(file)) return fail("test file left", file.string());
  std::printf("%s\n", result.c_str());
  return 0;
}
