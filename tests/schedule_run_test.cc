// A plan's schedule: its checks, rows that start at their slots on the
// real-time clock, rows skipped as late, the wait ended by a cancel, and
// the times the detail report gives each test and each series entry.
#include <stddef.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "export.h"
#include "gtest/gtest.h"
#include "kestrum.h"
#include "nlohmann/json.hpp"
#include "platform.h"
#include "testutil.h"

namespace {

using nlohmann::json;

constexpr int64_t kMs = 1000000;

struct FreeAll {
  ~FreeAll() {
    for (int32_t id = 0; id < KESTRUM_MAX_SESSIONS; ++id) kestrum_free(id);
  }
};

int64_t now_ns() {
  timespec ts = {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

kestrum_row row(uint32_t read_pct, uint32_t duration_ms = 1000) {
  return kestrum_row{sizeof(kestrum_row), 1, read_pct, 4096, 1, 1, duration_ms};
}

kestrum_plan plan_of(const std::vector<kestrum_row>& rows, int64_t start_at_ns,
                     uint64_t slot_ns) {
  kestrum_plan p = {};
  p.size = sizeof p;
  p.row_count = static_cast<uint32_t>(rows.size());
  p.rows = rows.data();
  p.file_size_mb = 64;
  p.engine = KESTRUM_ENGINE_THREADS;
  p.start_at_ns = start_at_ns;
  p.slot_ns = slot_ns;
  return p;
}

TEST(ScheduleStart, RefusesSchedulesThatCannotHoldTheRows) {
  FreeAll cleanup;
  kt::TempDir dir;
  const std::vector<kestrum_row> two = {row(100), row(0)};
  const std::vector<kestrum_row> pass = {kestrum_row{sizeof(kestrum_row), 0, 0, 1 << 20, 1, 1, 0}};
  const std::vector<kestrum_row> sixteen(16, row(100));
  const int64_t later = now_ns() + 3600 * 1000 * kMs;  // never reached: each start is freed
  struct Case {
    const char* what;
    const std::vector<kestrum_row>* rows;
    int64_t start;
    uint64_t slot;
    uint32_t pause_ms;
    bool ok;
  };
  const Case cases[] = {
      {"no schedule", &two, 0, 0, 0, true},
      {"a slot without a start", &two, 0, 2000 * kMs, 0, false},
      {"a start before 1970", &two, -1, 2000 * kMs, 0, false},
      {"a slot that holds the test", &two, later, 1000 * kMs, 0, true},
      {"a slot 1 ns short of the test", &two, later, 1000 * kMs - 1, 0, false},
      {"a slot that holds test and pause", &two, later, 1500 * kMs, 500, true},
      {"a slot short of test and pause", &two, later, 1500 * kMs, 501, false},
      {"a slot of a day", &two, later, KESTRUM_MAX_SLOT_NS, 0, true},
      {"a slot over a day", &two, later, KESTRUM_MAX_SLOT_NS + 1, 0, false},
      {"a single pass has no length to fit", &pass, later, 60000 * kMs, 0, false},
      {"the last slot past 64 bits", &sixteen, INT64_MAX - 10 * KESTRUM_MAX_SLOT_NS,
       KESTRUM_MAX_SLOT_NS, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kestrum_plan p = plan_of(*c.rows, c.start, c.slot);
    p.pause_ms = c.pause_ms;
    const int32_t id = kestrum_start_plan(dir.path.c_str(), &p);
    if (c.ok) {
      EXPECT_GE(id, 0);
    } else {
      EXPECT_EQ(id, KESTRUM_E_ARG);
    }
    if (id >= 0) kestrum_free(id);
  }
  // A host built before the schedule passes a plan that ends at
  // `reserved`: what lies beyond is not read, and it runs at once.
  struct old_plan {
    kestrum_plan p;
  } old = {plan_of({row(100)}, 0, 0)};
  const std::vector<kestrum_row> one = {row(100)};
  old.p.rows = one.data();
  old.p.row_count = 1;
  old.p.start_at_ns = later;  // garbage past the old size
  old.p.slot_ns = 7;
  old.p.size = offsetof(kestrum_plan, start_at_ns);
  const double t0 = ks_now_ms();
  const int32_t id = kestrum_start_plan(dir.path.c_str(), &old.p);
  ASSERT_GE(id, 0);
  EXPECT_EQ(kt::wait_for_state(id, KESTRUM_STATE_DONE), KESTRUM_STATE_DONE);
  EXPECT_LT(ks_now_ms() - t0, 60000.0);
  kestrum_free(id);
}

// The detail's tests by label.
json detail_test(int32_t id, const std::string& label) {
  const json detail = json::parse(kestrum_detail(id));
  for (const json& t : detail["tests"]) {
    if (t["test"] == label) return t;
  }
  return json();
}

TEST(ScheduleRun, EachRowStartsAtItsSlotAndCarriesItsTimes) {
  // Each engine times its own rows: io_uring (or threads where the kernel
  // refuses rings) and threads.
  for (const uint32_t engine : {KESTRUM_ENGINE_AUTO, KESTRUM_ENGINE_THREADS}) {
  SCOPED_TRACE(engine);
  FreeAll cleanup;
  kt::TempDir dir;
  const std::vector<kestrum_row> rows = {row(100), row(0)};
  const char* labels[] = {"RND4K Q1T1 Read", "RND4K Q1T1 Write"};
  // A row of 1 s runs when the driver is ready for it within the first
  // slot - 1 s of its slot, else it is skipped as late, which the
  // library says. A machine loaded enough (a sanitizer's suite beside
  // others) can hold the fill or the row before past that: the schedule
  // is then tried again with slots twice as long, up to 12 s, which no
  // fill of 64 MiB on memory ever misses.
  for (int64_t slot = 1500 * kMs;; slot *= 2) {
  SCOPED_TRACE(slot);
  const int64_t start = now_ns() + 1000 * kMs;
  kestrum_plan p = plan_of(rows, start, static_cast<uint64_t>(slot));
  p.engine = engine;
  const int32_t id = kestrum_start_plan(dir.path.c_str(), &p);
  ASSERT_GE(id, 0);
  ASSERT_EQ(kt::wait_for_state(id, KESTRUM_STATE_DONE), KESTRUM_STATE_DONE);
  bool late = false;
  for (const char* label : labels) late = late || detail_test(id, label).contains("late");
  if (late && slot < 12000 * kMs) {
    kestrum_free(id);
    continue;
  }
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(labels[k]);
    const json t = detail_test(id, labels[k]);
    ASSERT_TRUE(t.is_object());
    EXPECT_EQ(t["done"], 1);
    ASSERT_FALSE(t.contains("late")) << t["late"];
    const int64_t slot_start = start + k * slot;
    const int64_t t_start = t["start_ns"], t_end = t["end_ns"];
    // Never before its slot; and it ran its second of transfers.
    EXPECT_GE(t_start, slot_start);
    EXPECT_GE(t_end - t_start, 1000 * kMs);
    const std::vector<int64_t> ends = t["interval_end_ns"];
    const std::vector<double> lengths = t["interval_lengths_ms"];
    ASSERT_EQ(ends.size(), lengths.size());
    ASSERT_FALSE(ends.empty());
    // Each entry ends its length after the one before, from the start.
    int64_t before = t_start;
    for (size_t i = 0; i < ends.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(ends[i] - before) / 1e6, lengths[i], 0.1) << i;
      EXPECT_LE(ends[i], t_end);
      before = ends[i];
    }
  }
  kestrum_free(id);
  break;
  }
  }
}

TEST(ScheduleRun, ARowThatNoLongerFitsItsSlotIsSkippedAsLate) {
  FreeAll cleanup;
  kt::TempDir dir;
  const std::vector<kestrum_row> rows = {row(100), row(0)};
  // Row 0's slot ended 1 s ago; row 1's began 1 s ago and has 4 s left:
  // it runs at once, late in its slot but inside it.
  constexpr int64_t kSlot = 5000 * kMs;
  const int64_t start = now_ns() - 6000 * kMs;
  kestrum_plan p = plan_of(rows, start, kSlot);
  const int32_t id = kestrum_start_plan(dir.path.c_str(), &p);
  ASSERT_GE(id, 0);
  ASSERT_EQ(kt::wait_for_state(id, KESTRUM_STATE_DONE), KESTRUM_STATE_DONE);
  const json late = detail_test(id, "RND4K Q1T1 Read");
  ASSERT_TRUE(late.is_object());
  EXPECT_EQ(late["done"], 0);
  ASSERT_TRUE(late.contains("late"));
  EXPECT_EQ(late["late"].get<std::string>().rfind("ready ", 0), 0u) << late["late"];
  EXPECT_NE(late["late"].get<std::string>().find("after its slot began, too late to run "
                                                 "1.00 s in it"),
            std::string::npos)
      << late["late"];
  EXPECT_FALSE(late.contains("start_ns"));
  const json ran = detail_test(id, "RND4K Q1T1 Write");
  EXPECT_EQ(ran["done"], 1);
  EXPECT_GE(ran["start_ns"].get<int64_t>(), start + kSlot);
  const json result = json::parse(kestrum_result(id));
  EXPECT_EQ(result["rows"][0]["done"], 0);
  EXPECT_EQ(result["rows"][1]["done"], 1);
  kestrum_free(id);
}

TEST(ScheduleRun, ACancelEndsTheWaitForASlot) {
  FreeAll cleanup;
  kt::TempDir dir;
  const std::vector<kestrum_row> rows = {row(100)};
  kestrum_plan p = plan_of(rows, now_ns() + 3600 * 1000 * kMs, 1000 * kMs);
  const int32_t id = kestrum_start_plan(dir.path.c_str(), &p);
  ASSERT_GE(id, 0);
  // The fill is done and the driver waits for row 0's slot.
  while (!(kestrum_status(id) == KESTRUM_STATE_RUNNING &&
           g_sessions[id].test_index.load() == 0)) {
    ASSERT_LT(kestrum_status(id), KESTRUM_STATE_DONE);
    usleep(1000);
  }
  const double asked = ks_now_ms();
  kestrum_cancel(id);
  EXPECT_EQ(kt::wait_for_state(id, KESTRUM_STATE_DONE), KESTRUM_STATE_CANCELLED);
  // One pass of the wait, with room for a loaded machine.
  EXPECT_LT(ks_now_ms() - asked, 250.0 + 2000.0);
  EXPECT_EQ(g_sessions[id].details[0].phase.load(), KS_DETAIL_IDLE);
  EXPECT_FALSE(detail_test(id, "RND4K Q1T1 Read").is_object());
  kestrum_free(id);
  EXPECT_FALSE(kt::exists(dir.file(KESTRUM_TEST_FILE_NAME)));
}

}  // namespace
