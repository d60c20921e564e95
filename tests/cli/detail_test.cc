// The detail report as the CLI reads it, and the words it prints for the
// errno names and I/O modes in it.
#include "model/detail.h"

#include "model/run_report.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kcli {
namespace {

// A failed run's detail report in the library's layout: the first test
// measured on direct I/O with two workers failed, the second under way
// when the run failed, buffered.
const char kDetail[] =
    "{\"schema\":1,\"state\":5,\"errno\":\"ENOSPC\",\"errno_text\":\"No space left on device\","
    "\"tests\":[{\"test\":\"SEQ1M Q8T1 Read\",\"done\":1,\"io\":\"direct\",\"io_checked\":true,"
    "\"ops\":4000,\"lat_us\":{\"min\":100.00,\"p50\":800.50,\"p90\":900.00,\"p99\":1500.25,"
    "\"p99_9\":2000.00,\"p99_99\":2500.00,\"max\":3000.00},\"interval_ms\":250,"
    "\"mbps_over_time\":[812.3,900.0,905.5],\"interval_lengths_ms\":[250.1,250.0,249.9],"
    "\"worker_errors\":2,\"worker_errno\":\"EIO\",\"histogram_ns\":[[99328,10],[794624,3990]]},"
    "{\"test\":\"SEQ1M Q8T1 Write\",\"done\":0,\"io\":\"buffered\",\"io_reason\":\"EINVAL\","
    "\"io_checked\":false,\"ops\":0,\"lat_us\":{\"min\":0.00,\"p50\":0.00,\"p90\":0.00,"
    "\"p99\":0.00,\"p99_9\":0.00,\"p99_99\":0.00,\"max\":0.00},\"interval_ms\":250,"
    "\"mbps_over_time\":[],\"interval_lengths_ms\":[],\"worker_errors\":0,\"histogram_ns\":[]}]}";

TEST(ParseDetail, ReadsEveryFieldTheCliShows) {
  const Result<RunDetail> r = parse_detail(kDetail);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->state, 5);
  EXPECT_EQ(r->errno_name, "ENOSPC");
  EXPECT_EQ(r->errno_text, "No space left on device");
  const TestDetail& read = r->tests[0];
  EXPECT_TRUE(read.present && read.done && !read.buffered);
  EXPECT_EQ(read.ops, 4000u);
  EXPECT_DOUBLE_EQ(read.lat_us[0], 100.0);
  EXPECT_DOUBLE_EQ(read.lat_us[kP99], 1500.25);
  EXPECT_DOUBLE_EQ(read.lat_us[6], 3000.0);
  EXPECT_EQ(read.mbps_over_time, (std::vector<double>{812.3, 900.0, 905.5}));
  EXPECT_EQ(read.worker_errors, 2);
  EXPECT_EQ(read.worker_errno, "EIO");
  const TestDetail& write = r->tests[1];
  EXPECT_TRUE(write.present && !write.done && write.buffered);
  EXPECT_EQ(write.io_reason, "EINVAL");
  for (size_t i = 2; i < r->tests.size(); ++i) EXPECT_FALSE(r->tests[i].present) << i;
}

TEST(ParseDetail, RefusesWhatItCannotRead) {
  const char* const kBad[] = {
      "{\"error\":\"bad id\"}",
      "{\"schema\":3,\"state\":3,\"tests\":[]}",
      "{\"schema\":1,\"state\":3,\"tests\":[{\"test\":\"SEQ2M Q8T1 Read\"}]}",
      "{\"schema\":1,\"state\":3,\"tests\":[{\"test\":\"SEQ1M Q8T1 Read\",\"done\":1}]}",
      "{\"schema\":1,",
  };
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_detail(text).ok());
  }
  EXPECT_TRUE(parse_detail("{\"schema\":1,\"state\":0,\"tests\":[]}").ok());
}

TEST(Causes, NamesAndWords) {
  struct Case {
    const char* name;
    const char* text;  // the library's errno_text
    int errno_value;
    const char* cause;
  };
  const Case kCases[] = {
      {"EAGAIN", "Resource temporarily unavailable", EAGAIN,
       "cannot create threads (resource limit)"},
      {"ENOMEM", "Cannot allocate memory", ENOMEM, "out of memory"},
      {"EMFILE", "Too many open files", EMFILE, "too many open files"},
      {"ENOSPC", "No space left on device", ENOSPC, "disk full"},
      {"EROFS", "Read-only file system", EROFS, "read-only file system"},
      {"EFBIG", "File too large", EFBIG, "file too large for the limit (ulimit -f)"},
      {"EPERM", "Operation not permitted", EPERM, "permission denied"},
      // No words of the CLI's own: the untranslated description.
      {"EXDEV", "", EXDEV, "Invalid cross-device link"},
      // A name this C library does not know: the library's text, else the name.
      {"EFUTURE", "A failure of the future", 0, "A failure of the future"},
      {"EFUTURE", "", 0, "EFUTURE"},
      {"", "", 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errno_of_name(c.name), c.errno_value);
    EXPECT_EQ(cause_of(c.name, c.text), c.cause);
  }
}

TEST(Causes, WhyATestRanBuffered) {
  EXPECT_EQ(buffered_reason("EINVAL"),
            "direct I/O refused by the file system: figures include the page cache");
  EXPECT_EQ(buffered_reason("page cache"),
            "the file system does not do direct I/O on this file: figures include the page "
            "cache");
  EXPECT_EQ(buffered_reason("EOPNOTSUPP"),
            "direct I/O refused (EOPNOTSUPP): figures include the page cache");
}

// A plan's detail says which engine ran each test and the depth it kept;
// the warnings name a fallback to threads and a depth below 90% of the
// asked one, and stay quiet otherwise.
TEST(EngineWarnings, NameTheFallbackAndADepthNotHeld) {
  struct Case {
    const char* what;
    const char* engine_keys;  // the engine's part of the test object
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"io_uring, depth held", R"("engine":"io_uring","depth_mean":31.20,"cpu_us_per_op":1.5)",
       {}},
      {"io_uring, depth 20 of 32",
       R"("engine":"io_uring","depth_mean":20.04,"cpu_us_per_op":1.5)",
       {"test RND4K Q32T1 Read kept 20.0 of 32 transfers in flight per thread on average; "
        "its figures are for a lower depth"}},
      {"refused, threads ran",
       R"("engine":"threads","engine_reason":"io_uring refused: EPERM","depth_mean":31.9,)"
       R"("cpu_us_per_op":20.1)",
       {"test RND4K Q32T1 Read ran on the threads engine (io_uring refused: EPERM): 64 "
        "workers of one transfer each"}},
      {"a 1.0 report has no engine", "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string keys = c.engine_keys[0] != '\0' ? std::string(",") + c.engine_keys : "";
    const std::string text =
        std::string("{\"schema\":2,\"state\":3,\"tests\":[{\"test\":\"RND4K Q32T2 Read\","
                    "\"done\":1,\"io\":\"direct\",\"io_checked\":true,\"ops\":4000,"
                    "\"lat_us\":{\"min\":1,\"p50\":1,\"p90\":1,\"p99\":1,\"p99_9\":1,"
                    "\"p99_99\":1,\"max\":1},\"interval_ms\":250,\"mbps_over_time\":[],"
                    "\"interval_lengths_ms\":[],\"worker_errors\":0,\"histogram_ns\":[]") +
        keys + "}]}";
    Row q32t2;
    q32t2.random = true;
    q32t2.block_size = 4096;
    q32t2.in_flight = 32;
    q32t2.threads = 2;
    const std::vector<Row> rows = {q32t2};
    RunReport report;
    report.rows = rows;
    const Result<RunDetail> d = parse_detail(text, &rows);
    ASSERT_TRUE(d.ok()) << d.error().text;
    report.has_detail = true;
    report.detail = *d;
    std::vector<std::string> want = c.want;
    for (std::string& w : want) {
      const size_t at = w.find("Q32T1");
      if (at != std::string::npos) w.replace(at, 5, "Q32T2");
    }
    EXPECT_EQ(engine_warnings(report, 0, 1), want);
  }
}

// The CPU per transfer of a test is the median over the runs that report
// it, with the engine of the last run that names one.
TEST(EngineWarnings, AggregateKeepsTheCpuPerTransferAndTheEngine) {
  Row q32t2;
  q32t2.random = true;
  q32t2.block_size = 4096;
  q32t2.in_flight = 32;
  q32t2.threads = 2;
  std::vector<RunReport> runs(3);
  const double cpu[] = {2.0, 9.0, 3.0};
  for (size_t k = 0; k < runs.size(); ++k) {
    RunReport& r = runs[k];
    r.rows = {q32t2};
    r.tests[0].done = true;
    r.has_detail = true;
    TestDetail& d = r.detail.tests[0];
    d.present = d.done = true;
    d.engine = k == 2 ? "threads" : "io_uring";
    d.has_engine_figures = k != 1;  // the second run's report had none
    d.cpu_us_per_op = cpu[k];
  }
  const Stats s = aggregate(runs);
  EXPECT_EQ(s[0].cpu_us_per_op.n, 2);
  EXPECT_DOUBLE_EQ(s[0].cpu_us_per_op.median, 2.5);
  EXPECT_EQ(s[0].engine, "threads");
}

}  // namespace
}  // namespace kcli
