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
#include <memory>
#include <mutex>
#include <numeric>
#include <regex>
#include <set>
#include <string>
#include <string_view>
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

// ---------------------------------------------------------------------------
// Rows run what their labels say, seen through the system-call table: one
// plan of several rows, every transfer recorded with the row that ran it
// (the session's test_index while the row runs).

struct Transfer {
  int32_t row;
  long tid;
  bool write;
  uint64_t offset;
  uint64_t len;
  uint64_t content;  // hash of the whole buffer
  std::vector<uint64_t> blocks;  // hash of each 4 KiB block (writes only)
};

std::mutex g_seen_lock;
std::vector<Transfer> g_seen;
std::vector<uint64_t> g_fill_blocks;  // hash of each 4 KiB block of the fill
std::atomic<int32_t> g_watched{-1};   // the session whose rows are recorded

uint64_t hash_of(const void* p, size_t n) {
  return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(p), n));
}

std::vector<uint64_t> block_hashes(const void* p, size_t n) {
  std::vector<uint64_t> out;
  for (size_t at = 0; at + 4096 <= n; at += 4096) {
    out.push_back(hash_of(static_cast<const char*>(p) + at, 4096));
  }
  return out;
}

void record(bool write, const void* buf, size_t n, off_t off) {
  const int32_t id = g_watched.load();
  Transfer t{id >= 0 ? g_sessions[id].test_index.load() : -1,
             static_cast<long>(gettid()),
             write,
             static_cast<uint64_t>(off),
             n,
             hash_of(buf, n),
             write ? block_hashes(buf, n) : std::vector<uint64_t>{}};
  std::lock_guard<std::mutex> l(g_seen_lock);
  g_seen.push_back(std::move(t));
}

ssize_t seen_pread(int fd, void* buf, size_t n, off_t off) {
  const ssize_t r = ::pread(fd, buf, n, off);
  if (r == static_cast<ssize_t>(n)) record(false, buf, n, off);
  return r;
}

ssize_t seen_pwrite(int fd, const void* buf, size_t n, off_t off) {
  const ssize_t r = ::pwrite(fd, buf, n, off);
  if (r == static_cast<ssize_t>(n)) record(true, buf, n, off);
  return r;
}

ssize_t seen_write(int fd, const void* buf, size_t n) {
  const ssize_t r = ::write(fd, buf, n);
  if (r > 0) {
    std::vector<uint64_t> blocks = block_hashes(buf, static_cast<size_t>(r));
    std::lock_guard<std::mutex> l(g_seen_lock);
    g_fill_blocks.insert(g_fill_blocks.end(), blocks.begin(), blocks.end());
  }
  return r;
}

// Worker i's blocks as the threads engine draws them: after its write
// buffer's content (for rows that write seed data), from its own seed.
std::vector<uint64_t> predicted_blocks(int32_t worker, const kestrum_row& r, uint32_t data,
                                       uint64_t block_count, size_t n) {
  uint64_t rng = ks_worker_seed(worker);
  if (r.read_pct != 100 && data != KESTRUM_DATA_ZEROS) {
    for (uint32_t k = 0; k < r.block_size / 8; ++k) ks_xorshift(&rng);
  }
  std::vector<uint64_t> out;
  for (size_t k = 0; k < n; ++k) out.push_back(ks_xorshift(&rng) % block_count);
  return out;
}

struct RowCase {
  const char* label;
  kestrum_row r;
};

// Runs `rows` as one plan with `data` on a 64 MiB file in /dev/shm and
// checks every row's transfers against what its label says.
void check_rows_run_their_labels(const std::vector<RowCase>& cases, uint32_t data) {
  constexpr uint64_t kSize = 64ull << 20;
  FreeAll cleanup;
  kt::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::vector<kestrum_row> rows;
  for (const RowCase& c : cases) rows.push_back(c.r);
  const kestrum_plan p = plan_of(rows, kSize >> 20, data);
  {
    std::lock_guard<std::mutex> l(g_seen_lock);
    g_seen.clear();
    g_fill_blocks.clear();
  }
  kt::SysGuard guard;
  g_ks_sys.pread = seen_pread;
  g_ks_sys.pwrite = seen_pwrite;
  g_ks_sys.write = seen_write;
  const int32_t id = kestrum_start_plan(dir.path.c_str(), &p);
  ASSERT_GE(id, 0);
  g_watched.store(id);
  ASSERT_EQ(wait_end(id), KESTRUM_STATE_DONE) << kestrum_result(id);
  g_watched.store(-1);
  const json result = json::parse(kestrum_result(id));
  const json detail = json::parse(kestrum_detail(id));
  kestrum_free(id);
  ks_sys_reset();

  // The fill: every 4 KiB block distinct with unique data, all zero with
  // zeros, and the seed's pattern (which repeats every 4 MiB) otherwise.
  const std::set<uint64_t> fill_distinct(g_fill_blocks.begin(), g_fill_blocks.end());
  ASSERT_EQ(g_fill_blocks.size(), kSize / 4096);
  if (data == KESTRUM_DATA_UNIQUE) {
    EXPECT_EQ(fill_distinct.size(), g_fill_blocks.size());
  }
  if (data == KESTRUM_DATA_ZEROS) {
    EXPECT_EQ(fill_distinct.size(), 1u);
  }
  if (data == KESTRUM_DATA_SEED) {
    EXPECT_LT(fill_distinct.size(), g_fill_blocks.size() / 8);
  }

  std::set<uint64_t> written_blocks;
  uint64_t written_count = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const RowCase& c = cases[i];
    const kestrum_row& r = c.r;
    SCOPED_TRACE(c.label);
    EXPECT_EQ(result["rows"][i]["test"], c.label);
    EXPECT_EQ(detail["tests"][i]["test"], c.label);
    const uint64_t block_count = kSize / r.block_size;
    std::map<long, std::vector<const Transfer*>> by_worker;
    std::map<uint64_t, uint64_t> per_block;
    uint64_t reads = 0;
    for (const Transfer& t : g_seen) {
      if (t.row != static_cast<int32_t>(i)) continue;
      by_worker[t.tid].push_back(&t);
      EXPECT_EQ(t.len, r.block_size);
      EXPECT_EQ(t.offset % r.block_size, 0u);
      ASSERT_LT(t.offset / r.block_size, block_count);
      ++per_block[t.offset / r.block_size];
      if (!t.write) ++reads;
      if (t.write) {
        ++written_count;
        written_blocks.insert(t.blocks.begin(), t.blocks.end());
      }
    }
    // One thread per worker: in_flight x threads on the threads engine.
    EXPECT_EQ(by_worker.size(), size_t{r.in_flight} * r.threads);
    uint64_t ops = 0;
    for (const auto& [tid, ts] : by_worker) ops += ts.size();
    EXPECT_EQ(detail["tests"][i]["ops"].get<uint64_t>(), ops);
    if (r.read_pct == 100) {
      EXPECT_EQ(reads, ops);
    }
    if (r.read_pct == 0) {
      EXPECT_EQ(reads, 0u);
    }
    if (r.random == 0) {
      // One cursor per row: block b was taken once more than block b+1 or
      // as often, from block 0 on.
      if (r.duration_ms == 0) {
        // The pass: every block once, none twice.
        EXPECT_EQ(per_block.size(), block_count);
        for (const auto& [b, n] : per_block) {
          EXPECT_EQ(n, 1u) << b;
        }
      } else {
        uint64_t prev = per_block.begin()->second;
        EXPECT_EQ(per_block.begin()->first, 0u);
        uint64_t lowest = prev;
        for (const auto& [b, n] : per_block) {
          EXPECT_LE(n, prev) << b;
          prev = n;
          lowest = n < lowest ? n : lowest;
        }
        EXPECT_LE(per_block.begin()->second - lowest, 1u);
      }
    } else {
      // Random: each worker's blocks and, in a mix, its reads and writes,
      // exactly as its generators draw them.
      for (const auto& [tid, ts] : by_worker) {
        int32_t matched = -1;
        for (int32_t w = 0; w < static_cast<int32_t>(r.in_flight * r.threads); ++w) {
          if (predicted_blocks(w, r, data, block_count, 1)[0] == ts[0]->offset / r.block_size) {
            matched = w;
          }
        }
        ASSERT_GE(matched, 0) << "worker thread " << tid;
        const std::vector<uint64_t> want =
            predicted_blocks(matched, r, data, block_count, ts.size());
        uint64_t mix_rng = ks_mix_seed(matched);
        for (size_t k = 0; k < ts.size(); ++k) {
          ASSERT_EQ(ts[k]->offset / r.block_size, want[k]) << "transfer " << k;
          if (r.read_pct != 0 && r.read_pct != 100) {
            ASSERT_EQ(!ts[k]->write, ks_mix_draw(&mix_rng, static_cast<int32_t>(r.read_pct)))
                << "transfer " << k;
          }
        }
      }
    }
    if (r.read_pct != 0 && r.read_pct != 100) {
      // The share of reads that the generators drew, reported apart.
      ASSERT_GT(ops, 100u);
      const json& d = detail["tests"][i];
      EXPECT_EQ(d["read"]["ops"].get<uint64_t>(), reads);
      EXPECT_EQ(d["write"]["ops"].get<uint64_t>(), ops - reads);
      EXPECT_EQ(d["bytes_read"].get<uint64_t>(), reads * r.block_size);
      EXPECT_TRUE(result["rows"][i].contains("read"));
      EXPECT_TRUE(result["rows"][i].contains("write"));
      EXPECT_GT(result["rows"][i]["read"]["iops"].get<double>(), 0.0);
      EXPECT_GT(result["rows"][i]["write"]["iops"].get<double>(), 0.0);
    }
    // The content of every write.
    for (const auto& [tid, ts] : by_worker) {
      std::set<uint64_t> contents;
      for (const Transfer* t : ts) {
        if (t->write) contents.insert(t->content);
      }
      if (contents.empty()) continue;
      if (data == KESTRUM_DATA_SEED) {
        // One buffer per worker, written again and again.
        EXPECT_EQ(contents.size(), 1u);
      } else if (data == KESTRUM_DATA_ZEROS) {
        const std::string zero(r.block_size, '\0');
        EXPECT_EQ(contents, std::set<uint64_t>{hash_of(zero.data(), zero.size())});
      }
    }
  }
  if (data == KESTRUM_DATA_UNIQUE) {
    // No block written twice alike, nor alike one of the fill.
    const uint64_t blocks_written =
        std::accumulate(g_seen.begin(), g_seen.end(), uint64_t{0},
                        [](uint64_t n, const Transfer& t) { return n + t.blocks.size(); });
    EXPECT_EQ(written_blocks.size(), blocks_written);
    for (uint64_t h : written_blocks) ASSERT_EQ(fill_distinct.count(h), 0u);
  }
  EXPECT_GT(written_count, 0u);
}

// The kinds of row, each checked as its label says: block size and
// alignment of every transfer, the cursor or the generators behind its
// offsets, its threads, its read share, and the seed data's one buffer
// per worker.
TEST(PlanRows, RunWhatTheirLabelsSay) {
  check_rows_run_their_labels(
      {
          {"SEQ128K Q4T1 Read", row(0, 100, 128 << 10, 4, 1)},
          {"SEQ1M Q2T2 Write", row(0, 0, 1 << 20, 2, 2)},
          {"RND4K Q1T3 Read", row(1, 100, 4096, 1, 3)},
          {"RND16K Q2T1 Write", row(1, 0, 16384, 2, 1)},
          {"RND4K Q1T2 Mix70", row(1, 70, 4096, 1, 2)},
          {"SEQ64K Q2T1 Mix30", row(0, 30, 65536, 2, 1)},
          {"RND512 Q1T1 Write", row(1, 0, 512, 1, 1)},
          {"SEQ1M Q1T2 Write", row(0, 0, 1 << 20, 1, 2, 0)},
      },
      KESTRUM_DATA_SEED);
}

// Test data: zeros writes nothing but zero bytes, unique no 4 KiB block
// twice (in the fill and in any write), for each kind of writing row.
TEST(PlanData, ZerosAndUniqueAsTheirNamesSay) {
  const std::vector<RowCase> rows = {
      {"RND4K Q2T1 Write", row(1, 0, 4096, 2, 1)},
      {"SEQ1M Q1T1 Write", row(0, 0, 1 << 20, 1, 1)},
      {"RND8K Q1T1 Mix50", row(1, 50, 8192, 1, 1)},
      {"SEQ1M Q1T1 Write", row(0, 0, 1 << 20, 1, 1, 0)},
  };
  for (const uint32_t data : {KESTRUM_DATA_ZEROS, KESTRUM_DATA_UNIQUE}) {
    SCOPED_TRACE(data == KESTRUM_DATA_ZEROS ? "zeros" : "unique");
    check_rows_run_their_labels(rows, data);
  }
}

// ---------------------------------------------------------------------------
// Pauses, sixteen rows, long passes and large files.

// The pause between rows is waited (a run takes its rows' time and the
// pause), reported as the next row with the state RUNNING, and a cancel
// ends it within a sampling pass.
TEST(PlanPause, IsWaitedBetweenRowsAndEndsOnACancelWhileItWaits) {
  FreeAll cleanup;
  kt::TempDir dir;
  const std::vector<kestrum_row> rows = {row(1, 100, 4096, 1, 1), row(1, 0, 4096, 1, 1)};
  kestrum_plan p = plan_of(rows);
  p.pause_ms = 2000;
  const double t0 = ks_now_ms();
  int32_t id = kestrum_start_plan(dir.path.c_str(), &p);
  ASSERT_GE(id, 0);
  // Within the pause: row 0 measured, row 1 named and not begun.
  json during;
  for (;;) {
    const json progress = json::parse(kestrum_progress(id));
    if (progress["test_index"] == 1 &&
        g_sessions[id].details[1].phase.load() == KS_DETAIL_IDLE) {
      during = progress;
      break;
    }
    ASSERT_LT(kestrum_status(id), KESTRUM_STATE_DONE);
    usleep(1000);
  }
  EXPECT_EQ(during["state"], KESTRUM_STATE_RUNNING);
  EXPECT_EQ(during["current_test"], "RND4K Q1T1 Write");
  EXPECT_EQ(during["tests_total"], 2);
  EXPECT_EQ(during["tests_done"], 1);
  EXPECT_EQ(during["percent"], 55.0);
  ASSERT_EQ(wait_end(id), KESTRUM_STATE_DONE);
  // Two rows of at least 1000 ms each and the pause of 2000 ms between.
  EXPECT_GE(ks_now_ms() - t0, 4000.0);
  EXPECT_EQ(json::parse(kestrum_result(id))["settings"]["pause_ms"], 2000);
  kestrum_free(id);

  // The longest pause, cancelled while it waits.
  p.pause_ms = KESTRUM_MAX_PAUSE_MS;
  id = kestrum_start_plan(dir.path.c_str(), &p);
  ASSERT_GE(id, 0);
  while (g_sessions[id].test_index.load() != 1) {
    ASSERT_LT(kestrum_status(id), KESTRUM_STATE_DONE);
    usleep(1000);
  }
  const double asked = ks_now_ms();
  kestrum_cancel(id);
  EXPECT_EQ(wait_end(id), KESTRUM_STATE_CANCELLED);
  // One sampling pass of the wait, with room for a loaded machine.
  EXPECT_LT(ks_now_ms() - asked, 250.0 + 2000.0);
  EXPECT_EQ(g_sessions[id].details[1].phase.load(), KS_DETAIL_IDLE);
  const json result = json::parse(kestrum_result(id));
  EXPECT_EQ(result["rows"][0]["done"], 1);
  EXPECT_EQ(result["rows"][1]["done"], 0);
  kestrum_free(id);
  EXPECT_FALSE(kt::exists(dir.file(KESTRUM_TEST_FILE_NAME)));
}

// Sixteen rows, each one sequential write pass of its own block size: all
// run, every report holds them, and each pass wrote the whole file.
TEST(PlanRows, SixteenPassesRunAndAreReported) {
  FreeAll cleanup;
  kt::TempDir dir;
  std::vector<kestrum_row> rows;
  for (uint32_t k = 0; k < 16; ++k) {
    // 512 B .. 16 MiB, then 64 MiB: the file's size as one block.
    const uint32_t block = k < 15 ? 512u << k : 64u << 20;
    rows.push_back(row(0, 0, block, 1, 1 + k % 2, 0));
  }
  const kestrum_plan p = plan_of(rows);
  const int32_t id = kestrum_start_plan(dir.path.c_str(), &p);
  ASSERT_GE(id, 0);
  ASSERT_EQ(wait_end(id), KESTRUM_STATE_DONE) << kestrum_result(id);
  const json result = json::parse(kestrum_result(id));
  const json detail = json::parse(kestrum_detail(id));
  const json progress = json::parse(kestrum_progress(id));
  EXPECT_EQ(progress["tests_total"], 16);
  EXPECT_EQ(progress["tests_done"], 16);
  ASSERT_EQ(result["rows"].size(), 16u);
  ASSERT_EQ(detail["tests"].size(), 16u);
  for (size_t k = 0; k < 16; ++k) {
    SCOPED_TRACE(k);
    const json& r = result["rows"][k];
    const json& d = detail["tests"][k];
    EXPECT_EQ(r["done"], 1);
    EXPECT_EQ(r["duration_ms"], 0);
    EXPECT_EQ(r["block_size"], rows[k].block_size);
    EXPECT_GT(r["write"]["mbps"].get<double>(), 0.0);
    EXPECT_EQ(d["bytes_written"].get<uint64_t>(), 64ull << 20);
    EXPECT_EQ(d["ops"].get<uint64_t>(), (64ull << 20) / rows[k].block_size);
    // The series holds the whole pass: its intervals add up to the bytes.
    double bytes = 0.0;
    for (size_t i = 0; i < d["mbps_over_time"].size(); ++i) {
      bytes += d["mbps_over_time"][i].get<double>() * d["interval_lengths_ms"][i].get<double>() *
               1e3;
    }
    EXPECT_NEAR(bytes, 64.0 * 1048576.0, 64.0 * 1048576.0 * 0.01);
  }
  EXPECT_EQ(result["rows"][0]["test"], "SEQ512 Q1T1 Write");
  EXPECT_EQ(result["rows"][15]["test"], "SEQ64M Q1T2 Write");
  kestrum_free(id);
}

// The series of a long sequential pass folds adjacent pairs when it is
// full, so its entries keep the whole course, each with its true length.
TEST(PlanSeries, FoldsToKeepAWholePass) {
  struct Case {
    const char* what;
    int32_t passes;
    int32_t want_entries;
    int32_t want_folds;
  };
  const Case cases[] = {
      {"a short pass", 10, 10, 0},
      {"a full series", KS_MAX_INTERVALS, KS_MAX_INTERVALS, 0},
      {"one pass more", KS_MAX_INTERVALS + 1, 121, 1},
      {"four times as long", 4 * KS_MAX_INTERVALS, 241, 2},
      {"an hour", 14400, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = std::make_unique<test_detail>();
    ks_series st;
    double bytes = 0.0;
    double ms = 0.0;
    for (int32_t k = 0; k < c.passes; ++k) {
      // A pass of 250 ms at 100 MB/s, then 50 MB/s from half-way on; the
      // last pass is shorter.
      const double len = k + 1 == c.passes ? 100.0 : 250.0;
      const double b = (k < c.passes / 2 ? 100e6 : 50e6) * len / 1000.0;
      ks_series_add(d.get(), &st, b, len, k + 1 == c.passes);
      bytes += b;
      ms += len;
    }
    const int32_t n = d->intervals.load();
    ASSERT_LE(n, KS_MAX_INTERVALS);
    if (c.want_entries != 0) {
      EXPECT_EQ(n, c.want_entries);
    }
    EXPECT_EQ(d->folds.load(), c.want_folds);
    double got_bytes = 0.0;
    double got_ms = 0.0;
    for (int32_t k = 0; k < n; ++k) {
      got_ms += d->interval_ms[k].load();
      got_bytes += d->interval_mbps[k].load() * 1e6 * d->interval_ms[k].load() / 1000.0;
      // Every entry but the last covers 2^folds whole passes.
      if (k + 1 < n) {
        EXPECT_DOUBLE_EQ(d->interval_ms[k].load(), 250.0 * (1 << c.want_folds));
      }
    }
    EXPECT_DOUBLE_EQ(got_ms, ms);
    EXPECT_NEAR(got_bytes, bytes, bytes * 1e-9);
    // The step down is still where it was: the first entry at 100 MB/s,
    // the last at 50.
    EXPECT_NEAR(d->interval_mbps[0].load(), 100.0, 1e-6);
    EXPECT_NEAR(d->interval_mbps[n - 1].load(), 50.0, 1e-6);
  }
}

// A file larger than the 1.0 calls' 32 GiB is taken; where the file
// system has no room for it, the fill fails the run with ENOSPC, deletes
// what it wrote, and the reports say so.
TEST(PlanSize, AFileBeyond32GiBWithoutRoomFailsTheFillWithENOSPC) {
  KT_REQUIRE_MOUNTS();
  FreeAll cleanup;
  kt::TempDir dir;
  ASSERT_TRUE(kt::mount_fs("tmpfs", dir.path, "size=8m"));
  const std::vector<kestrum_row> rows = {row(1, 100, 4096, 1, 1)};
  const kestrum_plan p = plan_of(rows, 40000);
  const int32_t id = kestrum_start_plan(dir.path.c_str(), &p);
  ASSERT_GE(id, 0);
  EXPECT_EQ(wait_end(id), KESTRUM_STATE_ERROR);
  const json result = json::parse(kestrum_result(id));
  EXPECT_EQ(result["schema"], 2);
  EXPECT_EQ(result["error"], "failed to create test file (disk full or access denied)");
  EXPECT_EQ(result["settings"]["size_mb"], 40000);
  EXPECT_EQ(result["rows"][0]["done"], 0);
  EXPECT_EQ(json::parse(kestrum_detail(id))["errno"], "ENOSPC");
  kestrum_free(id);
  EXPECT_FALSE(kt::exists(dir.file(KESTRUM_TEST_FILE_NAME)));
}

// The detail buffer holds the largest plan: sixteen mixes, each with a
// full series and every bucket of its three histograms counted.
TEST(PlanReports, TheDetailHoldsSixteenFullMixes) {
  bench_session& s = g_sessions[3];
  std::construct_at(&s);
  s.is_plan = 1;
  s.row_count = KS_MAX_ROWS;
  s.state.store(KESTRUM_STATE_DONE);
  for (int32_t i = 0; i < KS_MAX_ROWS; ++i) {
    ks_session_row& r = s.rows[i];
    const kestrum_row k = row(1, 99, 64u << 20, 256, 64, 60000);
    ks_row_texts(k.random, k.read_pct, k.block_size, k.in_flight, k.threads, r.name,
                 sizeof r.name, r.label, sizeof r.label);
    r.spec = test_spec{0, 1, k.block_size, 64, 60000, 256, 99};
    r.selected = 1;
    test_detail& d = s.details[i];
    for (ks_histogram* h : {&d.histogram, &d.dir_histogram[0], &d.dir_histogram[1]}) {
      for (int32_t b = 0; b < KS_HIST_BUCKETS; ++b) h->counts[b] = UINT64_MAX / 4;
      h->count = UINT64_MAX;
      h->min_ns = 1;
      h->max_ns = UINT64_MAX;
    }
    d.dir_ops[0] = d.dir_ops[1] = UINT64_MAX;
    d.dir_bytes[0] = d.dir_bytes[1] = UINT64_MAX;
    d.ops.store(UINT64_MAX);
    for (int32_t k2 = 0; k2 < KS_MAX_INTERVALS; ++k2) {
      d.interval_mbps[k2].store(1e300);
      d.interval_ms[k2].store(1e300);
    }
    d.intervals.store(KS_MAX_INTERVALS);
    d.phase.store(KS_DETAIL_FINAL);
    s.results[i].done.store(1);
  }
  g_in_use[3].store(1);
  const char* text = kestrum_detail(3);
  const json detail = json::parse(text);
  g_in_use[3].store(0);
  ASSERT_FALSE(detail.contains("error")) << "the report was cut";
  ASSERT_EQ(detail["tests"].size(), 16u);
  EXPECT_EQ(detail["tests"][15]["read"]["histogram_ns"].size(), size_t{KS_HIST_BUCKETS});
  EXPECT_EQ(detail["tests"][15]["write"]["histogram_ns"].size(), size_t{KS_HIST_BUCKETS});
  EXPECT_EQ(detail["tests"][15]["test"], "RND64M Q256T64 Mix99");
}

// A block below the file's direct-I/O alignment runs buffered with the
// reason, as the seed's tests do; the blocks that meet it stay direct.
// The kernel's answer is served through the table: 4 KiB units.
int statx_4k(int fd, const char* path, int flags, unsigned int mask, struct statx* out) {
  const int r = ::statx(fd, path, flags, mask, out);
  if (r != 0) return r;
  out->stx_mask |= STATX_DIOALIGN;
  out->stx_dio_offset_align = 4096;
  out->stx_dio_mem_align = 512;
  return 0;
}

TEST(PlanRows, BlocksBelowTheDirectIoAlignmentRunBuffered) {
  FreeAll cleanup;
  kt::TempDir dir;
  kt::SysGuard guard;
  g_ks_sys.statx = statx_4k;
  const std::vector<kestrum_row> rows = {row(1, 100, 512, 1, 1), row(1, 0, 2048, 2, 1),
                                         row(1, 50, 4096, 1, 1), row(0, 100, 1 << 20, 1, 1)};
  const kestrum_plan p = plan_of(rows);
  const int32_t id = kestrum_start_plan(dir.path.c_str(), &p);
  ASSERT_GE(id, 0);
  ASSERT_EQ(wait_end(id), KESTRUM_STATE_DONE) << kestrum_result(id);
  const json detail = json::parse(kestrum_detail(id));
  kestrum_free(id);
  ASSERT_EQ(detail["tests"].size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const json& t = detail["tests"][i];
    SCOPED_TRACE(t["test"].get<std::string>());
    EXPECT_EQ(t["done"], 1);
    EXPECT_GT(t["ops"].get<uint64_t>(), 0u);
    if (rows[i].block_size < 4096) {
      EXPECT_EQ(t["io"], "buffered");
      EXPECT_EQ(t["io_reason"], "alignment");
    } else {
      EXPECT_EQ(t["io"], "direct");
      EXPECT_FALSE(t.contains("io_reason"));
    }
  }
}

// A sequential pass stops within a sampling pass of a cancel, with its
// transfers under way: every write here takes a millisecond, so the pass
// of 16384 blocks would take seconds.
ssize_t slow_pwrite(int fd, const void* buf, size_t n, off_t off) {
  usleep(1000);
  return ::pwrite(fd, buf, n, off);
}

TEST(PlanPass, StopsWithinASamplingPassOfACancel) {
  FreeAll cleanup;
  kt::TempDir dir;
  kt::SysGuard guard;
  g_ks_sys.pwrite = slow_pwrite;
  const int fds = kt::open_fd_count();
  const std::vector<kestrum_row> rows = {row(0, 0, 4096, 2, 2, 0)};
  const kestrum_plan p = plan_of(rows);
  const int32_t id = kestrum_start_plan(dir.path.c_str(), &p);
  ASSERT_GE(id, 0);
  // Once the pass has moved data, cancel it.
  while (g_sessions[id].details[0].ops.load() == 0) {
    ASSERT_LT(kestrum_status(id), KESTRUM_STATE_DONE);
    usleep(1000);
  }
  const double asked = ks_now_ms();
  kestrum_cancel(id);
  EXPECT_EQ(wait_end(id), KESTRUM_STATE_CANCELLED);
  // 250 ms and the writes in flight, with room for a loaded machine.
  EXPECT_LT(ks_now_ms() - asked, 250.0 + 2000.0);
  const json result = json::parse(kestrum_result(id));
  EXPECT_EQ(result["rows"][0]["done"], 0);
  EXPECT_LT(json::parse(kestrum_detail(id))["tests"][0]["ops"].get<uint64_t>(), 16384u);
  kestrum_free(id);
  EXPECT_EQ(kt::open_fd_count(), fds);
  EXPECT_FALSE(kt::exists(dir.file(KESTRUM_TEST_FILE_NAME)));
}

// A plan of write passes alone is not filled first: its pass writes the
// file from empty, so that a device's write cache meets the pass. Any
// other row needs the file's content, and the fill writes it.
TEST(PlanPass, OnlyAPlanOfPassesSkipsTheFill) {
  struct Case {
    const char* what;
    std::vector<kestrum_row> rows;
    uint64_t filled;
  };
  const kestrum_row pass = row(0, 0, 1 << 20, 1, 1, 0);
  const Case kCases[] = {
      {"passes alone", {pass, pass}, 0},
      {"a timed read before the pass", {row(1, 100, 4096, 1, 1, 1000), pass}, 64ull << 20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FreeAll cleanup;
    kt::TempDir dir;
    kt::SysGuard guard;
    g_ks_sys.write = seen_write;
    {
      std::lock_guard<std::mutex> l(g_seen_lock);
      g_fill_blocks.clear();
    }
    const kestrum_plan p = plan_of(c.rows);
    const int32_t id = kestrum_start_plan(dir.path.c_str(), &p);
    ASSERT_GE(id, 0);
    ASSERT_EQ(wait_end(id), KESTRUM_STATE_DONE) << kestrum_result(id);
    {
      std::lock_guard<std::mutex> l(g_seen_lock);
      EXPECT_EQ(g_fill_blocks.size() * 4096, c.filled);
    }
    const json detail = json::parse(kestrum_detail(id));
    const json& last = detail["tests"][c.rows.size() - 1];
    EXPECT_EQ(last["bytes_written"].get<uint64_t>(), 64ull << 20);
    kestrum_free(id);
  }
}

// The timed run refuses what no plan can ask for: more workers than the
// threads engine takes, a mix share past 100, a pass that is not a
// sequential write; it takes the limits themselves.
TEST(PlanRun, RefusesSpecsOutsideTheThreadsEngine) {
  kt::TempDir dir;
  kt::HeldFile held(dir.path);
  ASSERT_EQ(ks_file_fill(&held.f, 1 << 20, nullptr, nullptr), 0);
  struct Case {
    const char* what;
    int32_t threads, in_flight, read_pct, is_random, one_pass;
    int32_t want;
  };
  const Case cases[] = {
      {"in flight 0", 1, 0, 100, 1, 0, -EINVAL},
      {"256 workers", 64, 4, 100, 1, 0, 0},
      {"257 workers and more", 64, 5, 100, 1, 0, -EINVAL},
      {"256 in flight on one thread", 1, 256, 0, 1, 0, 0},
      {"read share 101", 1, 1, 101, 1, 0, -EINVAL},
      {"a mix", 2, 2, 50, 1, 0, 0},
      {"a random pass", 1, 1, 0, 1, 1, -EINVAL},
      {"a reading pass", 1, 1, 100, 0, 1, -EINVAL},
      {"a sequential write pass", 2, 2, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t access = c.read_pct == 100 ? KS_OPEN_READ
                           : c.read_pct == 0 ? KS_OPEN_WRITE
                                             : KS_OPEN_READ_WRITE;
    int32_t err = 0;
    ks_file* f = ks_file_open(&held.f, access, 1, &err, 4096);
    ASSERT_NE(f, nullptr) << err;
    test_spec spec{c.read_pct == 100 ? 1 : 0, c.is_random, 4096, c.threads, 0, c.in_flight,
                   c.read_pct};
    spec.one_pass = c.one_pass;
    test_result r;
    EXPECT_EQ(ks_run_test(f, 1 << 20, &spec, nullptr, nullptr, &r), c.want);
    EXPECT_EQ(r.done.load(), c.want == 0 ? 1 : 0);
    ks_file_close(f);
  }
  EXPECT_EQ(ks_file_delete(&held.f), 0);
}

}  // namespace
