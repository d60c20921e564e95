// The 1 MiB tests that the detail report says ran on scattered buffers.
#include "model/buffers.h"

#include <string>

#include <nlohmann/json.hpp>

#include "gtest/gtest.h"
#include "kestrum.h"

namespace kcli {
namespace {

// A test object of the library's detail report, cut to the keys read here.
std::string test_object(const char* label, int done, const char* buffer) {
  // done and buffer are the values the cases vary; the other keys stay fixed.
  std::string t = std::string("{\"test\":\"") + label + "\",\"done\":" + std::to_string(done) +
                  ",\"io\":\"direct\",\"io_checked\":true,\"ops\":10,\"histogram_ns\":[]";
  // A null buffer leaves the key out altogether, which stands for a library that does not report
  // it.
  if (buffer != nullptr) t += std::string(",\"buffer\":\"") + buffer + "\"";
  return t + "}";
}

std::string report(const std::string& tests) {
  return "{\"schema\":1,\"state\":3,\"tests\":[" + tests + "]}";
}

// The answer is a bit mask with one KESTRUM_ flag per test. In the case with two tests on pages,
// the 1 MiB read between them is on huge pages, so just the two write flags are set.
TEST(ScatteredBuffers, OnlyMeasuredSequentialTestsOnOrdinaryPagesCount) {
  struct Case {
    const char* what;
    std::string json;
    uint32_t want;
  };
  const Case kCases[] = {
      {"all on huge pages",
       report(test_object("SEQ1M Q8T1 Read", 1, "huge") + "," +
              test_object("SEQ1M Q1T1 Write", 1, "huge")),
       0},
      {"two 1 MiB tests on pages",
       report(test_object("SEQ1M Q8T1 Write", 1, "pages") + "," +
              test_object("SEQ1M Q1T1 Read", 1, "huge") + "," +
              test_object("SEQ1M Q1T1 Write", 1, "pages")),
       KESTRUM_SEQ1M_Q8T1_WRITE | KESTRUM_SEQ1M_Q1T1_WRITE},
      {"4 KiB tests are always on pages and never count",
       report(test_object("RND4K Q32T1 Read", 1, "pages") + "," +
              test_object("RND4K Q1T1 Write", 1, "pages")),
       0},
      {"a test that was not measured does not count",
       report(test_object("SEQ1M Q1T1 Read", 0, "pages")), 0},
      {"a library that does not tell", report(test_object("SEQ1M Q1T1 Read", 1, nullptr)), 0},
      {"the bad-id text", "{\"error\":\"bad id\"}", 0},
      {"not JSON", "{\"tests\":[", 0},
      {"no tests", report(""), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // With false as its last argument, parse does not throw on broken text but returns a discarded
    // value. The cut-off JSON case therefore reaches scattered_buffers_of, which must answer 0 for
    // it.
    EXPECT_EQ(scattered_buffers_of(nlohmann::ordered_json::parse(c.json, nullptr, false)), c.want);
  }
}

}  // namespace
}  // namespace kcli
