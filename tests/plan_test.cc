// Plans of the host's choosing (kestrum_start_plan): the checks of a plan
// at its limits, the seed's eight tests as a plan, rows that run what
// their labels say (seen through the system-call table), test data,
// pauses, sixteen rows and files beyond the 1.0 calls' 32 GiB.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "export.h"
#include "gtest/gtest.h"
#include "kestrum.h"
#include "nlohmann/json.hpp"
#include "plan.h"
#include "testutil.h"
#include "timed_run.h"

namespace {

using nlohmann::json;

constexpr const char* kMissingDir = "/nonexistent-kestrum-dir";

// A session must never leave its test file behind once freed.
struct FreeAll {
  ~FreeAll() {
    for (int32_t id = 0; id < KESTRUM_MAX_SESSIONS; ++id) kestrum_free(id);
  }
};

kestrum_row row(uint32_t random, uint32_t read_pct, uint32_t block, uint32_t in_flight,
                uint32_t threads, uint32_t duration_ms = 1000) {
  return kestrum_row{sizeof(kestrum_row), random,  read_pct,   block,
                     in_flight,           threads, duration_ms};
}

kestrum_plan plan_of(const std::vector<kestrum_row>& rows, uint64_t size_mb = 64,
                     uint32_t data = KESTRUM_DATA_SEED) {
  kestrum_plan p = {};
  p.size = sizeof p;
  p.row_count = static_cast<uint32_t>(rows.size());
  p.rows = rows.data();
  p.file_size_mb = size_mb;
  p.data = data;
  p.engine = KESTRUM_ENGINE_THREADS;
  return p;
}

int32_t wait_end(int32_t id) { return kt::wait_for_state(id, KESTRUM_STATE_DONE); }

// ---------------------------------------------------------------------------
// The checks of a plan.

TEST(PlanStart, RefusesPlansOutsideTheLimits) {
  FreeAll cleanup;
  struct Case {
    const char* what;
    kestrum_row r;
    uint64_t size_mb = 64;
    uint32_t pause_ms = 0;
    uint32_t data = KESTRUM_DATA_SEED;
    uint32_t engine = KESTRUM_ENGINE_THREADS;
    bool ok;
  };
  const Case cases[] = {
      {"a plain row", row(1, 100, 4096, 1, 1), 64, 0, 0, 1, true},
      {"block 512", row(1, 0, 512, 1, 1), 64, 0, 0, 1, true},
      {"block 256", row(1, 0, 256, 1, 1), 64, 0, 0, 1, false},
      {"block 64 MiB", row(0, 100, 64u << 20, 1, 1), 64, 0, 0, 1, true},
      {"block 128 MiB", row(0, 100, 128u << 20, 1, 1), 256, 0, 0, 1, false},
      {"block not a power of two", row(1, 100, 12288, 1, 1), 64, 0, 0, 1, false},
      {"in flight 0", row(1, 100, 4096, 0, 1), 64, 0, 0, 1, false},
      {"in flight 256", row(1, 100, 4096, 256, 1), 64, 0, 0, 1, true},
      {"in flight 257", row(1, 100, 4096, 257, 1), 64, 0, 0, 1, false},
      {"threads 0", row(1, 100, 4096, 1, 0), 64, 0, 0, 1, false},
      {"threads 64", row(1, 100, 4096, 1, 64), 64, 0, 0, 1, true},
      {"threads 65", row(1, 100, 4096, 1, 65), 64, 0, 0, 1, false},
      {"256 workers", row(1, 100, 4096, 4, 64), 64, 0, 0, 1, true},
      {"257 workers and more", row(1, 100, 4096, 5, 64), 64, 0, 0, 1, false},
      {"read share 0", row(1, 0, 4096, 1, 1), 64, 0, 0, 1, true},
      {"read share 1", row(1, 1, 4096, 1, 1), 64, 0, 0, 1, true},
      {"read share 99", row(1, 99, 4096, 1, 1), 64, 0, 0, 1, true},
      {"read share 101", row(1, 101, 4096, 1, 1), 64, 0, 0, 1, false},
      {"random 2", row(2, 100, 4096, 1, 1), 64, 0, 0, 1, false},
      {"duration 999", row(1, 100, 4096, 1, 1, 999), 64, 0, 0, 1, false},
      {"duration 60000", row(1, 100, 4096, 1, 1, 60000), 64, 0, 0, 1, true},
      {"duration 60001", row(1, 100, 4096, 1, 1, 60001), 64, 0, 0, 1, false},
      {"a sequential write pass", row(0, 0, 1 << 20, 1, 1, 0), 64, 0, 0, 1, true},
      {"a random pass", row(1, 0, 1 << 20, 1, 1, 0), 64, 0, 0, 1, false},
      {"a reading pass", row(0, 100, 1 << 20, 1, 1, 0), 64, 0, 0, 1, false},
      {"size 63 MiB", row(1, 100, 4096, 1, 1), 63, 0, 0, 1, false},
      {"size 64 TiB", row(1, 100, 4096, 1, 1), 64ull << 20, 0, 0, 1, true},
      {"size past a file offset", row(1, 100, 4096, 1, 1), 1ull << 44, 0, 0, 1, false},
      {"pause 600 s", row(1, 100, 4096, 1, 1), 64, 600000, 0, 1, true},
      {"pause above 600 s", row(1, 100, 4096, 1, 1), 64, 600001, 0, 1, false},
      {"data zeros", row(1, 100, 4096, 1, 1), 64, 0, KESTRUM_DATA_ZEROS, 1, true},
      {"data 3", row(1, 100, 4096, 1, 1), 64, 0, 3, 1, false},
      {"engine auto", row(1, 100, 4096, 1, 1), 64, 0, 0, KESTRUM_ENGINE_AUTO, true},
      {"engine 3", row(1, 100, 4096, 1, 1), 64, 0, 0, 3, false},
      // Buffers: block x in flight x threads within 1 GiB.
      {"1 GiB of buffers", row(0, 100, 64u << 20, 16, 1), 1024, 0, 0, 1, true},
      {"2 GiB of buffers", row(0, 100, 64u << 20, 32, 1), 1024, 0, 0, 1, false},
      // A mix holds a read and a write buffer per transfer.
      {"a mix of 1 GiB", row(0, 50, 64u << 20, 8, 1), 1024, 0, 0, 1, true},
      {"a mix of 2 GiB", row(0, 50, 64u << 20, 16, 1), 1024, 0, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<kestrum_row> rows = {c.r};
    kestrum_plan p = plan_of(rows, c.size_mb);
    p.pause_ms = c.pause_ms;
    p.data = c.data;
    p.engine = c.engine;
    // A plan that passes on a directory that does not exist starts, and
    // its run fails at the fill.
    const int32_t id = kestrum_start_plan(kMissingDir, &p);
    // A machine with less memory available refuses the largest buffers.
    const uint64_t buffers = uint64_t{c.r.block_size} * c.r.in_flight * c.r.threads *
                             (c.r.read_pct % 100 != 0 ? 2 : 1);
    const uint64_t limit = ks_buffer_limit_bytes();
    if (!c.ok || (limit != 0 && buffers > limit)) {
      EXPECT_EQ(id, KESTRUM_E_ARG);
      continue;
    }
    ASSERT_GE(id, 0);
    EXPECT_EQ(wait_end(id), KESTRUM_STATE_ERROR);
    kestrum_free(id);
  }
}

// The record sizes grow both ways: a smaller plan or row than the fields
// through `reserved` (or `duration_ms`) is refused, a larger one is a later
// host's and its tail is not read.
TEST(PlanStart, SizeFirstRecordsGrowBothWays) {
  FreeAll cleanup;
  // A later host's row: ours, then a field this library does not know.
  struct wide_row {
    kestrum_row known;
    uint32_t later;
  };
  struct wide_plan {
    kestrum_plan known;
    uint64_t later[2];
  };
  const wide_row wide[2] = {{row(1, 100, 4096, 1, 1), 0xFFFFFFFFu},
                            {row(0, 0, 1 << 20, 1, 1), 0xFFFFFFFFu}};
  wide_row wide_sized[2] = {wide[0], wide[1]};
  for (wide_row& w : wide_sized) w.known.size = sizeof(wide_row);
  std::vector<kestrum_row> sixteen(16, row(1, 100, 4096, 1, 1));
  std::vector<kestrum_row> seventeen(17, row(1, 100, 4096, 1, 1));
  std::vector<kestrum_row> one = {row(1, 100, 4096, 1, 1)};
  std::vector<kestrum_row> short_row = one;
  short_row[0].size = sizeof(kestrum_row) - 4;
  std::vector<kestrum_row> mixed_sizes = {row(1, 100, 4096, 1, 1), row(1, 0, 4096, 1, 1)};
  mixed_sizes[1].size = sizeof(kestrum_row) + 4;

  struct Case {
    const char* what;
    kestrum_plan p;
    bool ok;
  };
  auto with = [](kestrum_plan p, auto&& change) {
    change(p);
    return p;
  };
  const kestrum_plan base = plan_of(one);
  const Case cases[] = {
      {"the plan as this library knows it", base, true},
      {"a plan size one field short",
       with(base, [](kestrum_plan& p) { p.size = offsetof(kestrum_plan, reserved); }), false},
      {"a plan size of 0", with(base, [](kestrum_plan& p) { p.size = 0; }), false},
      {"reserved not 0", with(base, [](kestrum_plan& p) { p.reserved = 1; }), false},
      {"no rows", with(base, [](kestrum_plan& p) { p.row_count = 0; }), false},
      {"a null row array", with(base, [](kestrum_plan& p) { p.rows = nullptr; }), false},
      {"16 rows",
       with(base,
            [&](kestrum_plan& p) {
              p.rows = sixteen.data();
              p.row_count = 16;
            }),
       true},
      {"17 rows",
       with(base,
            [&](kestrum_plan& p) {
              p.rows = seventeen.data();
              p.row_count = 17;
            }),
       false},
      {"a row size one field short",
       with(base, [&](kestrum_plan& p) { p.rows = short_row.data(); }), false},
      {"rows of two sizes",
       with(base,
            [&](kestrum_plan& p) {
              p.rows = mixed_sizes.data();
              p.row_count = 2;
            }),
       false},
      {"rows of a later host, their size the stride",
       with(base,
            [&](kestrum_plan& p) {
              p.rows = &wide_sized[0].known;
              p.row_count = 2;
            }),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t id = kestrum_start_plan(kMissingDir, &c.p);
    if (!c.ok) {
      EXPECT_EQ(id, KESTRUM_E_ARG);
      continue;
    }
    ASSERT_GE(id, 0);
    wait_end(id);
    kestrum_free(id);
  }
  // A later host's plan, larger than ours: its tail is never read, even
  // where it would be refused as a field of ours.
  wide_plan later = {};
  later.known = base;
  later.known.size = sizeof later;
  later.later[0] = ~0ull;
  later.later[1] = ~0ull;
  const int32_t id = kestrum_start_plan(kMissingDir, &later.known);
  EXPECT_GE(id, 0);
  kestrum_free(id);
  // The stride of a later host's rows: the second row is read at its
  // place, not at ours.
  kestrum_plan wide_plan_rows = base;
  wide_plan_rows.rows = &wide_sized[0].known;
  wide_plan_rows.row_count = 2;
  ks_plan_copy copy;
  ASSERT_EQ(ks_plan_check(&wide_plan_rows, 0, &copy), 0);
  EXPECT_STREQ(copy.rows[1].label, "SEQ1M Q1T1 Write");
  // The directory's checks are those of kestrum_start.
  const std::string dir960 = "/" + std::string(959, 'd');
  EXPECT_EQ(kestrum_start_plan(nullptr, &base), KESTRUM_E_ARG);
  EXPECT_EQ(kestrum_start_plan("", &base), KESTRUM_E_ARG);
  EXPECT_EQ(kestrum_start_plan(dir960.c_str(), &base), KESTRUM_E_ARG);
  EXPECT_EQ(kestrum_start_plan(kMissingDir, nullptr), KESTRUM_E_ARG);
}

// Labels as the host's plan names them: the block in 512, K or M, the
// transfers in flight per thread, the threads, and the direction or mix.
TEST(PlanLabels, NameEachRowByWhatItRuns) {
  struct Case {
    kestrum_row r;
    const char* name;
    const char* label;
  };
  const Case cases[] = {
      {row(0, 100, 128 << 10, 32, 1), "SEQ128K Q32T1", "SEQ128K Q32T1 Read"},
      {row(1, 0, 4096, 32, 16), "RND4K Q32T16", "RND4K Q32T16 Write"},
      {row(1, 70, 4096, 1, 1), "RND4K Q1T1", "RND4K Q1T1 Mix70"},
      {row(1, 100, 512, 1, 1), "RND512 Q1T1", "RND512 Q1T1 Read"},
      {row(0, 0, 64u << 20, 1, 1), "SEQ64M Q1T1", "SEQ64M Q1T1 Write"},
      {row(0, 99, 1 << 20, 256, 64), "SEQ1M Q256T64", "SEQ1M Q256T64 Mix99"},
      {row(0, 1, 2048, 2, 3), "SEQ2K Q2T3", "SEQ2K Q2T3 Mix1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    char name[KS_ROW_NAME_CAP];
    char label[KS_LABEL_CAP];
    ks_row_texts(c.r.random, c.r.read_pct, c.r.block_size, c.r.in_flight, c.r.threads, name,
                 sizeof name, label, sizeof label);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(label, c.label);
  }
}

// The memory of a row's buffers: within a share of what the kernel has
// available, read from /proc/meminfo through the system-call table.
int g_meminfo_fd = -1;
std::string g_meminfo;
size_t g_meminfo_at = 0;

int fake_open(const char* path, int flags, mode_t mode) {
  if (strcmp(path, "/proc/meminfo") != 0) return ::open(path, flags, mode);
  g_meminfo_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  g_meminfo_at = 0;
  return g_meminfo_fd;
}

ssize_t fake_read(int fd, void* buf, size_t n) {
  if (fd != g_meminfo_fd) return ::read(fd, buf, n);
  const size_t left = g_meminfo.size() - g_meminfo_at;
  const size_t k = n < left ? n : left;
  memcpy(buf, g_meminfo.data() + g_meminfo_at, k);
  g_meminfo_at += k;
  return static_cast<ssize_t>(k);
}

TEST(PlanMemory, RowsWhoseBuffersExceedTheMemoryLeftAreRefused) {
  FreeAll cleanup;
  kt::SysGuard guard;
  g_ks_sys.open = fake_open;
  g_ks_sys.read = fake_read;
  struct Case {
    const char* what;
    const char* meminfo;
    kestrum_row r;
    bool ok;
  };
  // 64 MiB available: half of it, 32 MiB, for one row's buffers.
  const char* k64 = "MemTotal:  1048576 kB\nMemFree: 1000 kB\nMemAvailable:   65536 kB\n";
  const Case cases[] = {
      {"32 MiB of buffers in 64 MiB available", k64, row(0, 100, 1 << 20, 32, 1), true},
      {"33 MiB of buffers in 64 MiB available", k64, row(0, 100, 1 << 20, 33, 1), false},
      {"a mix takes twice its buffers", k64, row(0, 50, 1 << 20, 17, 1), false},
      {"no MemAvailable: 1 GiB binds alone", "MemTotal: 1048576 kB\n",
       row(0, 100, 64u << 20, 16, 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_meminfo = c.meminfo;
    const std::vector<kestrum_row> rows = {c.r};
    const kestrum_plan p = plan_of(rows, 1024);
    const int32_t id = kestrum_start_plan(kMissingDir, &p);
    if (!c.ok) {
      EXPECT_EQ(id, KESTRUM_E_ARG);
      continue;
    }
    ASSERT_GE(id, 0);
    wait_end(id);
    kestrum_free(id);
  }
}

// ---------------------------------------------------------------------------
// The seed's eight tests as a plan.

// The seed's tests as plan rows: QnT1 is n transfers in flight on one
// thread, which the threads engine runs as n workers, as kestrum_start does.
std::vector<kestrum_row> seed_rows() {
  std::vector<kestrum_row> rows;
  const uint32_t kinds[4][3] = {{0, 1 << 20, 8}, {0, 1 << 20, 1}, {1, 4096, 32}, {1, 4096, 1}};
  for (const auto& k : kinds) {
    rows.push_back(row(k[0], 100, k[1], k[2], 1));
    rows.push_back(row(k[0], 0, k[1], k[2], 1));
  }
  return rows;
}

TEST(PlanSeed, TheSeedsEightTestsAsAPlanReportWhatKestrumStartReports) {
  FreeAll cleanup;
  kt::TempDir a;
  kt::TempDir b;
  const std::vector<kestrum_row> rows = seed_rows();
  const kestrum_plan p = plan_of(rows, 64, KESTRUM_DATA_SEED);
  const int32_t old_id = kestrum_start(a.path.c_str(), 64, KESTRUM_ALL_TESTS, 1000);
  const int32_t plan_id = kestrum_start_plan(b.path.c_str(), &p);
  ASSERT_GE(old_id, 0);
  ASSERT_GE(plan_id, 0);
  ASSERT_EQ(wait_end(old_id), KESTRUM_STATE_DONE) << kestrum_result(old_id);
  ASSERT_EQ(wait_end(plan_id), KESTRUM_STATE_DONE) << kestrum_result(plan_id);

  // The result reports: the 1.0 pairs against the plan's rows.
  const json old_result = json::parse(kestrum_result(old_id));
  const json plan_result = json::parse(kestrum_result(plan_id));
  EXPECT_EQ(plan_result["schema"], 2);
  EXPECT_EQ(plan_result["state"], old_result["state"]);
  EXPECT_EQ(plan_result["settings"],
            json::parse(R"({"size_mb":64,"data":"seed","pause_ms":0,"engine":"threads"})"));
  ASSERT_EQ(plan_result["rows"].size(), 8u);
  for (int i = 0; i < KS_TESTS; ++i) {
    SCOPED_TRACE(KS_PLAN[i].label);
    const json& pair = old_result["results"][i / 2];
    const json& r = plan_result["rows"][i];
    const char* dir = i % 2 == 0 ? "read" : "write";
    const char* other = i % 2 == 0 ? "write" : "read";
    EXPECT_EQ(r["test"], KS_PLAN[i].label);
    EXPECT_EQ(r["name"], pair["test"]);
    EXPECT_EQ(r["done"], pair[std::string(dir) + "_done"]);
    EXPECT_FALSE(r.contains(other));
    EXPECT_EQ(r["read_pct"], i % 2 == 0 ? 100 : 0);
    EXPECT_EQ(r["duration_ms"], 1000);
    // Figures of the same kind, in the same form.
    for (const char* f : {"mbps", "iops", "lat_us"}) {
      ASSERT_TRUE(r[dir][f].is_number()) << f;
      EXPECT_GT(r[dir][f].get<double>(), 0.0) << f;
      EXPECT_GT(pair[std::string(dir) + "_" + f].get<double>(), 0.0) << f;
    }
  }
  // The detail reports: every field of a 1.0 test, with the same value
  // where it is not a measured figure.
  const json old_detail = json::parse(kestrum_detail(old_id));
  const json plan_detail = json::parse(kestrum_detail(plan_id));
  EXPECT_EQ(old_detail["schema"], 1);
  EXPECT_EQ(plan_detail["schema"], 2);
  EXPECT_EQ(plan_detail["data"], "seed");
  EXPECT_EQ(plan_detail["engine"], "threads");
  ASSERT_EQ(plan_detail["tests"].size(), 8u);
  const std::set<std::string> figures = {
      "ops",          "mbps",          "iops",          "mean_lat_us",   "lat_us",
      "histogram_ns", "mbps_over_time", "interval_lengths_ms", "bytes_read", "bytes_written",
      "paused_intervals", "shared_device", "effective_cpus", "cpu_user_us", "cpu_system_us",
      "depth_mean"};
  for (int i = 0; i < KS_TESTS; ++i) {
    SCOPED_TRACE(KS_PLAN[i].label);
    const json& o = old_detail["tests"][i];
    const json& n = plan_detail["tests"][i];
    for (const auto& [key, value] : o.items()) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(n.contains(key));
      if (figures.count(key) == 0) {
        EXPECT_EQ(n[key], value);
      }
    }
    EXPECT_EQ(n["in_flight"], KS_PLAN[i].spec.threads);
    EXPECT_EQ(n["threads"], 1);
    EXPECT_EQ(n["block_size"], KS_PLAN[i].spec.block_size);
    EXPECT_EQ(n["random"], KS_PLAN[i].spec.is_random);
    EXPECT_GT(n["ops"].get<uint64_t>(), 0u);
    EXPECT_EQ(n["bytes_read"].get<uint64_t>() != 0, i % 2 == 0);
    EXPECT_EQ(n["bytes_written"].get<uint64_t>() != 0, i % 2 == 1);
  }
  // The progress report keeps its shape and counts the plan's rows.
  const json old_progress = json::parse(kestrum_progress(old_id));
  const json plan_progress = json::parse(kestrum_progress(plan_id));
  json want = old_progress;
  want["live_mbps"] = plan_progress["live_mbps"];
  EXPECT_EQ(plan_progress, want);
}

}  // namespace
