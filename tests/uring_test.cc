// The io_uring engine on real file systems: rows of every kind on tmpfs,
// the depth it keeps on a file system slow enough to hold it (the FUSE
// fixture counts the requests it holds at once), a cancel with transfers in
// flight, and the fallback to threads where io_uring is forbidden (a
// seccomp filter in a child, the kernel's switch under the machine lock).
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <seccomp.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "engine_uring.h"
#include "fuse_fs.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "kestrum.h"
#include "platform.h"
#include "test_file.h"
#include "testutil.h"
#include "timed_run.h"

namespace {

constexpr uint64_t kMiB = 1048576;

test_spec row(int32_t random, int32_t read_pct, uint32_t block, int32_t in_flight,
              int32_t threads, int32_t duration_ms = 1000) {
  test_spec s{};
  s.is_read = read_pct == 100 ? 1 : 0;
  s.is_random = random;
  s.block_size = block;
  s.threads = threads;
  s.duration_ms = duration_ms;
  s.in_flight = in_flight;
  s.read_pct = read_pct;
  s.data = KESTRUM_DATA_SEED;
  s.engine = KESTRUM_ENGINE_IO_URING;
  return s;
}

struct EngineRun {
  int32_t r = 0;
  test_result result;
  test_detail detail;
};

// Fills a test file of `size` in `dir`, opens it as the driver would for
// `spec` (direct I/O asked) and runs the test on it.
void run_test(const std::string& dir, uint64_t size, const test_spec& spec, EngineRun* out,
              const std::atomic<int32_t>* cancel = nullptr) {
  kt::HeldFile held(dir);
  ASSERT_EQ(ks_file_fill(&held.f, size, nullptr, nullptr), 0);
  int32_t os_error = 0;
  ks_file* f = ks_file_open(&held.f, spec.read_pct == 100 ? 0 : 1, 1, &os_error,
                            spec.block_size);
  ASSERT_NE(f, nullptr) << os_error;
  out->r = ks_run_test(f, size, &spec, cancel, nullptr, &out->result, &out->detail);
  ks_file_close(f);
  ks_file_delete(&held.f);
}

double depth_pct_sum(const ks_engine_figures& e) {
  double sum = 0.0;
  for (double p : e.depth_pct) sum += p;
  return sum;
}

// Every kind of row runs on its rings and is measured whole: each counted
// transfer is in the histogram, nothing failed, the depth's shares cover
// the test, and one pass over the file moves every block exactly once.
TEST(UringEngine, RowsOfEveryKindRunOnRings) {
  struct Case {
    const char* what;
    test_spec spec;
  };
  const Case kCases[] = {
      {"SEQ1M Q8T1 read", row(0, 100, 1048576, 8, 1)},
      {"RND4K Q32T1 read", row(1, 100, 4096, 32, 1)},
      {"RND4K Q4T4 write", row(1, 0, 4096, 4, 4)},
      {"RND4K Q16T1 mix 70% read", row(1, 70, 4096, 16, 1)},
      {"SEQ64K Q4T2 one write pass", row(0, 0, 65536, 4, 2, 0)},
      {"SEQ4K Q3T1 unique write", [] {
         test_spec s = row(0, 0, 4096, 3, 1);
         s.data = KESTRUM_DATA_UNIQUE;
         return s;
       }()},
  };
  kt::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EngineRun run;
    run_test(dir.path, 16 * kMiB, c.spec, &run);
    ASSERT_EQ(run.r, 0);
    const test_detail& d = run.detail;
    const ks_engine_figures& e = d.engine;
    EXPECT_EQ(run.result.done.load(), 1);
    EXPECT_EQ(e.engine, KESTRUM_ENGINE_IO_URING);
    EXPECT_EQ(e.fallback_errno, 0);
    EXPECT_EQ(e.in_flight, c.spec.in_flight);
    EXPECT_EQ(e.buffers_registered, 1);
    EXPECT_EQ(e.file_registered, 1);
    EXPECT_EQ(d.worker_errors, 0);
    EXPECT_EQ(d.phase.load(), KS_DETAIL_FINAL);
    const uint64_t ops = d.ops.load();
    ASSERT_GT(ops, 0u);
    EXPECT_EQ(d.histogram.count, ops);
    EXPECT_NEAR(depth_pct_sum(e), 100.0, 0.01);
    EXPECT_GT(e.depth_mean, 0.0);
    EXPECT_LE(e.depth_mean, c.spec.in_flight + 1e-9);
    EXPECT_GT(e.cpu_user_us + e.cpu_system_us, 0u);
    if (c.spec.duration_ms == 0) {
      EXPECT_EQ(ops, 16 * kMiB / c.spec.block_size);
    }
  }
}

// A ring that cannot take the whole depth's buffers pinned (RLIMIT_MEMLOCK
// of an ordinary user: root is exempt, so the limit is shown with a user
// without the capability) transfers from the same buffers unregistered.
TEST(UringEngine, MemlockTooSmallRunsWithUnregisteredBuffers) {
  if (!kt::is_root()) GTEST_SKIP() << "needs root to become another user";
  kt::TempDir dir;
  ASSERT_EQ(chown(dir.path.c_str(), 65534, 65534), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit lock = {65536, 65536};
    if (setrlimit(RLIMIT_MEMLOCK, &lock) != 0) _exit(11);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(12);
    EngineRun run;
    run_test(dir.path, 8 * kMiB, row(1, 100, 65536, 16, 1), &run);
    if (run.r != 0) _exit(13);
    if (run.detail.engine.engine != KESTRUM_ENGINE_IO_URING) _exit(14);
    if (run.detail.engine.buffers_registered != 0) _exit(15);
    if (run.detail.ops.load() == 0) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11 rlimit, 12 user, 13 run failed, "
                                       "14 not io_uring, 15 registered, 16 no transfer";
}

// The FUSE fixture answers every request after a fixed delay and counts the
// requests it holds at once: a ring of N in flight keeps exactly N there
// (the kernel's workers carry them, since the fixture's file system cannot
// take a transfer without waiting), and the ring saw its own depth held.
TEST(UringEngine, DepthAskedIsTheDepthTheFileSystemSees) {
  struct Case {
    const char* what;
    int32_t in_flight;
    int32_t threads;
  };
  const Case kCases[] = {
      {"Q1T1", 1, 1},
      {"Q8T1", 8, 1},
      {"Q32T1", 32, 1},
      {"Q4T2", 4, 2},
  };
  if (!kt::is_root()) GTEST_SKIP() << "needs root for a FUSE mount";
  kt::TempDir dir("/tmp");
  kt::FuseFs fs(5000, 4096);
  if (!fs.mount(dir.path)) GTEST_SKIP() << "no FUSE mount here";
  kt::HeldFile held(dir.path);
  ASSERT_EQ(ks_file_fill(&held.f, 4 * kMiB, nullptr, nullptr), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    test_spec spec = row(1, 100, 4096, c.in_flight, c.threads);
    int32_t os_error = 0;
    ks_file* f = ks_file_open(&held.f, 0, 1, &os_error, spec.block_size);
    ASSERT_NE(f, nullptr) << os_error;
    fs.reset_max_in_flight();
    EngineRun run;
    run.r = ks_run_test(f, 4 * kMiB, &spec, nullptr, nullptr, &run.result, &run.detail);
    ks_file_close(f);
    ASSERT_EQ(run.r, 0);
    EXPECT_EQ(fs.max_in_flight(), c.in_flight * c.threads);
    EXPECT_EQ(run.detail.engine.engine, KESTRUM_ENGINE_IO_URING);
    EXPECT_GE(run.detail.engine.depth_mean, 0.9 * c.in_flight);
    EXPECT_EQ(run.detail.worker_errors, 0);
  }
  ks_file_delete(&held.f);
}

// A cancel while every transfer is held by the file system ends the test
// within a sampling pass (250 ms) of the flag and the fixture's answer to
// what was in flight (20 ms); no descriptor, ring or thread stays behind.
TEST(UringEngine, CancelWithTransfersInFlightEndsWithinAPassAndLeavesNothing) {
  if (!kt::is_root()) GTEST_SKIP() << "needs root for a FUSE mount";
  kt::TempDir dir("/tmp");
  kt::FuseFs fs(20000, 4096);
  if (!fs.mount(dir.path)) GTEST_SKIP() << "no FUSE mount here";
  kt::HeldFile held(dir.path);
  ASSERT_EQ(ks_file_fill(&held.f, 4 * kMiB, nullptr, nullptr), 0);
  const int fds = kt::open_fd_count();
  const int threads = kt::baseline_threads();
  test_spec spec = row(1, 100, 4096, 32, 2, 60000);
  int32_t os_error = 0;
  ks_file* f = ks_file_open(&held.f, 0, 1, &os_error, spec.block_size);
  ASSERT_NE(f, nullptr) << os_error;
  fs.reset_max_in_flight();
  std::atomic<int32_t> cancel{0};
  std::atomic<double> cancelled_at{0.0};
  std::thread canceller([&] {
    // Once the file system holds every transfer of both rings.
    while (fs.max_in_flight() < 64) usleep(1000);
    cancelled_at.store(ks_now_ms());
    cancel.store(1);
  });
  EngineRun run;
  run.r = ks_run_test(f, 4 * kMiB, &spec, &cancel, nullptr, &run.result, &run.detail);
  const double returned_at = ks_now_ms();
  canceller.join();
  ks_file_close(f);
  EXPECT_EQ(run.r, KS_CANCELLED);
  EXPECT_EQ(run.result.done.load(), 0);
  // With room for a loaded machine, which delays the threads' wake-ups
  // (283 ms was seen beside three suites and a repeated run): a cancel that
  // waited for the test's 60 s would still fail by far.
  EXPECT_LT(returned_at - cancelled_at.load(), 250.0 + 20.0 + 2000.0);
  EXPECT_EQ(kt::open_fd_count(), fds) << "the rings and the threads' descriptors closed";
  EXPECT_EQ(kt::settled_threads(threads), threads);
  ks_file_delete(&held.f);
}

// What a forbidden io_uring leaves: the threads engine ran, with the
// refusal's errno in the detail. Runs in a child, which reports through its
// exit status: 0 as expected; 20+ what differed.
int run_expecting_fallback(const std::string& dir, int32_t want_errno) {
  EngineRun run;
  test_spec spec = row(1, 100, 4096, 4, 2);
  run_test(dir, 8 * kMiB, spec, &run);
  if (::testing::Test::HasFatalFailure()) return 20;
  if (run.r != 0) return 21;
  if (run.detail.engine.engine != KESTRUM_ENGINE_THREADS) return 22;
  if (run.detail.engine.fallback_errno != want_errno) return 23;
  if (run.detail.ops.load() == 0) return 24;
  char text[1024];
  ks_engine_detail_json(run.detail.engine, KS_DETAIL_FINAL, run.detail.ops.load(), text,
                        sizeof text);
  const std::string want = std::string("\"engine_reason\":\"io_uring refused: ") +
                           (want_errno == EPERM ? "EPERM" : "ENOSYS") + "\"";
  if (strstr(text, "\"engine\":\"threads\"") == nullptr) return 25;
  if (strstr(text, want.c_str()) == nullptr) return 26;
  // A row deeper than the threads engine's 256 workers still runs, on 256
  // of them, and its depth says it fell short of the 256 per thread asked.
  EngineRun deep;
  run_test(dir, 8 * kMiB, row(1, 100, 4096, 256, 2), &deep);
  if (::testing::Test::HasFatalFailure()) return 20;
  if (deep.r != 0 || deep.detail.ops.load() == 0) return 27;
  if (!(deep.detail.engine.depth_mean <= 128.0)) return 28;
  return 0;
}

// A container's seccomp profile that denies io_uring_setup, with either
// answer such profiles give.
TEST(UringFallback, SeccompDeniedSetupRunsTheThreadsEngineAndSaysWhy) {
  const int kErrnos[] = {EPERM, ENOSYS};
  kt::TempDir dir;
  for (int err : kErrnos) {
    SCOPED_TRACE(err);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
      if (ctx == nullptr) _exit(10);
      if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(err), SCMP_SYS(io_uring_setup), 0) != 0) {
        _exit(11);
      }
      if (seccomp_load(ctx) != 0) _exit(12);
      seccomp_release(ctx);
      _exit(run_expecting_fallback(dir.path, err));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10-12 filter not installed; 21 failed, 22 not threads, 23 errno, 24 no "
           "transfer, 25-26 detail text, 27 deep row failed, 28 deep row's depth";
  }
}

// kernel.io_uring_disabled = 1 refuses io_uring to every process without
// CAP_SYS_ADMIN (and outside kernel.io_uring_group): a child that gave up
// the capability is refused, while the machine's other processes, which
// run as root, keep their rings. The switch is the machine's: this test
// runs under its lock and puts the value back.
TEST(UringSysctl, KernelSwitchRunsTheThreadsEngine) {
  const char kPath[] = "/proc/sys/kernel/io_uring_disabled";
  std::string before;
  {
    std::ifstream in(kPath);
    if (!(in >> before)) GTEST_SKIP() << "no kernel.io_uring_disabled on this kernel";
  }
  if (!kt::is_root()) GTEST_SKIP() << "needs root to set the switch";
  auto set = [&](const std::string& v) {
    std::ofstream out(kPath);
    out << v << "\n";
    return static_cast<bool>(out.flush());
  };
  kt::TempDir dir;
  if (before != "0") GTEST_SKIP() << "io_uring is already restricted here (" << before << ")";
  ASSERT_TRUE(set("1"));
  const pid_t child = fork();
  if (child == 0) {
    __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &head, caps) != 0) _exit(10);
    caps[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
    caps[CAP_SYS_ADMIN / 32].permitted &= ~(1u << (CAP_SYS_ADMIN % 32));
    caps[CAP_SYS_ADMIN / 32].inheritable &= ~(1u << (CAP_SYS_ADMIN % 32));
    if (syscall(SYS_capset, &head, caps) != 0) _exit(11);
    _exit(run_expecting_fallback(dir.path, EPERM));
  }
  int status = 0;
  const bool waited = child > 0 && waitpid(child, &status, 0) == child;
  EXPECT_TRUE(set(before)) << "restore " << kPath << " to " << before << " by hand";
  ASSERT_TRUE(waited);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-11 capability not dropped; 21 failed, 22 not "
                                       "threads, 23 errno, 24 no transfer, 25-26 text";
}

// A plan's detail names the engine that ran each row, with what its rings
// obtained, the depth over time and the CPU per transfer; the detail of a
// session of kestrum_start keeps its text without them.
TEST(UringPlan, DetailNamesTheEngineOfEachRowAndItsFigures) {
  using nlohmann::json;
  const kestrum_row rows[] = {
      {sizeof(kestrum_row), 1, 100, 4096, 32, 1, 1000},
      {sizeof(kestrum_row), 0, 0, 1048576, 8, 1, 1000},
      {sizeof(kestrum_row), 1, 70, 4096, 4, 1, 1000},
  };
  struct Case {
    const char* what;
    uint32_t engine;
    const char* want;
  };
  const Case kCases[] = {
      {"auto", KESTRUM_ENGINE_AUTO, "io_uring"},
      {"io_uring", KESTRUM_ENGINE_IO_URING, "io_uring"},
      {"threads", KESTRUM_ENGINE_THREADS, "threads"},
  };
  kt::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    kestrum_plan plan = {};
    plan.size = sizeof plan;
    plan.row_count = 3;
    plan.rows = rows;
    plan.file_size_mb = 64;
    plan.engine = c.engine;
    const int32_t id = kestrum_start_plan(dir.path.c_str(), &plan);
    ASSERT_GE(id, 0);
    ASSERT_EQ(kt::wait_for_state(id, KESTRUM_STATE_DONE), KESTRUM_STATE_DONE)
        << kestrum_result(id);
    const json detail = json::parse(kestrum_detail(id));
    const json result = json::parse(kestrum_result(id));
    kestrum_free(id);
    // Each engine gives the result report the figures of every direction a
    // row has, and a mix's two directions add up to all its transfers.
    ASSERT_EQ(result["rows"].size(), 3u);
    for (const json& r : result["rows"]) {
      SCOPED_TRACE(r["test"].get<std::string>());
      const int share = r["read_pct"].get<int>();
      EXPECT_EQ(r.contains("read"), share > 0);
      EXPECT_EQ(r.contains("write"), share < 100);
      for (const char* side : {"read", "write"}) {
        if (!r.contains(side)) continue;
        EXPECT_GT(r[side]["mbps"].get<double>(), 0.0) << side;
        EXPECT_GT(r[side]["iops"].get<double>(), 0.0) << side;
        EXPECT_GT(r[side]["lat_us"].get<double>(), 0.0) << side;
      }
    }
    const json& mix = detail["tests"][2];
    ASSERT_TRUE(mix.contains("read") && mix.contains("write")) << mix.dump();
    EXPECT_EQ(mix["read"]["ops"].get<uint64_t>() + mix["write"]["ops"].get<uint64_t>(),
              mix["ops"].get<uint64_t>());
    EXPECT_GT(mix["read"]["ops"].get<uint64_t>(), 0u);
    EXPECT_GT(mix["write"]["ops"].get<uint64_t>(), 0u);
    ASSERT_EQ(detail["tests"].size(), 3u);
    for (const json& t : detail["tests"]) {
      SCOPED_TRACE(t["test"].get<std::string>());
      EXPECT_EQ(t["engine"], c.want);
      EXPECT_FALSE(t.contains("engine_reason"));
      const bool uring = std::string(c.want) == "io_uring";
      EXPECT_EQ(t.contains("buffers_registered"), uring);
      EXPECT_EQ(t.contains("depth_pct"), uring);
      if (uring) {
        EXPECT_EQ(t["buffers_registered"], true);
        double share = 0.0;
        for (const auto& [depth, pct] : t["depth_pct"].items()) share += pct.get<double>();
        EXPECT_NEAR(share, 100.0, 0.5);
      }
      EXPECT_GT(t["depth_mean"].get<double>(), 0.0);
      EXPECT_LE(t["depth_mean"].get<double>(), t["in_flight"].get<double>() + 0.01);
      EXPECT_GT(t["cpu_us_per_op"].get<double>(), 0.0);
      EXPECT_GE(t["cpu_user_ms"].get<double>() + t["cpu_system_ms"].get<double>(), 0.0);
    }
  }
  const int32_t id = kestrum_start(dir.path.c_str(), 64, 1u << 6, 1000);
  ASSERT_GE(id, 0);
  ASSERT_EQ(kt::wait_for_state(id, KESTRUM_STATE_DONE), KESTRUM_STATE_DONE);
  const std::string text = kestrum_detail(id);
  kestrum_free(id);
  EXPECT_EQ(text.find("\"engine\""), std::string::npos) << text;
  EXPECT_EQ(text.find("depth_mean"), std::string::npos) << text;
}

}  // namespace
