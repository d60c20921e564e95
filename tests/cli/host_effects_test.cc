// The host's effects on the figures, read from the detail report, and the
// warnings under the table.
#include "model/host_effects.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kcli {
namespace {

// Parses with exceptions off, so malformed text reaches host_effects_of as a discarded json value
// instead of throwing here. The tests can then ask what the reader makes of a report that is not
// JSON.
HostEffects effects_of(const std::string& detail) {
  return host_effects_of(nlohmann::ordered_json::parse(detail, nullptr, false));
}

TEST(HostEffects, ReadsEachTestsCpusAndSharedDevice) {
  const HostEffects e = effects_of(
      R"({"schema":1,"state":3,"tests":[)"
      R"({"test":"SEQ1M Q8T1 Read","done":1,"cpus":2,"shared_device":false},)"
      R"({"test":"RND4K Q32T1 Read","done":1,"cpus":15,"shared_device":true},)"
      R"({"test":"RND4K Q1T1 Write","done":0,"cpus":"x","shared_device":1}]})");
  // The three entries land at 0, 4 and 7, their places in kPlan, not at 0, 1 and 2 as listed: the
  // reader goes by the test's name.
  EXPECT_EQ(e.cpus[0], 2);
  EXPECT_FALSE(e.shared_device[0]);
  EXPECT_EQ(e.cpus[4], 15);
  EXPECT_TRUE(e.shared_device[4]);
  EXPECT_EQ(e.cpus[7], 0) << "a value of the wrong type is ignored";
  // The report gave the number 1 here, which is not a boolean and must not count as true.
  EXPECT_FALSE(e.shared_device[7]);
  // Replies of the wrong shape, such as an error object, a bare array or a "tests" that is a
  // number, must leave the entries at their defaults.
  for (const char* text : {"", "{\"error\":\"bad id\"}", "[1]", "{\"tests\":3}"}) {
    SCOPED_TRACE(text);
    const HostEffects none = effects_of(text);
    for (int i = 0; i < kTestCount; ++i) {
      EXPECT_EQ(none.cpus[i], 0);
      EXPECT_FALSE(none.shared_device[i]);
    }
  }
}

TEST(HostEffects, WarnsWhenTheAffinityHeldTheWorkersAndForASharedDevice) {
  struct Case {
    const char* what;
    int test;  // index into kPlan
    int cpus;
    int online;
    bool shared;
    bool measured;
    std::vector<std::string> want;
  };
  // The affinity warning needs fewer CPUs than workers and fewer than are online. Q32T1 has 32 x 1
  // = 32 workers: on 1 of 16 CPUs it warns, on 15 of 15 it does not, as the machine has no more to
  // give. A count of 0 means unknown and stays silent. Where both effects apply, the affinity line
  // comes first.
  const Case kCases[] = {
      {"32 workers on 1 CPU", 4, 1, 16, false, true,
       {"RND4K Q32T1 Read ran its 32 workers on 1 CPU: the host's CPU affinity limits the "
        "figures"}},
      {"8 workers on 4 CPUs", 1, 4, 16, false, true,
       {"SEQ1M Q8T1 Write ran its 8 workers on 4 CPUs: the host's CPU affinity limits the "
        "figures"}},
      {"as many CPUs as workers", 0, 8, 16, false, true, {}},
      {"one worker on one CPU", 6, 1, 16, false, true, {}},
      {"CPUs unknown", 4, 0, 16, false, true, {}},
      {"the machine has fewer CPUs than workers", 4, 15, 15, false, true, {}},
      {"shared device", 6, 15, 16, true, true,
       {"RND4K Q1T1 Read ran while another session of the library used the same device: its "
        "figures are shared"}},
      {"both", 5, 2, 16, true, true,
       {"RND4K Q32T1 Write ran its 32 workers on 2 CPUs: the host's CPU affinity limits the "
        "figures",
        "RND4K Q32T1 Write ran while another session of the library used the same device: its "
        "figures are shared"}},
      {"not measured", 4, 1, 16, true, false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    HostEffects e;
    e.cpus[c.test] = c.cpus;
    e.shared_device[c.test] = c.shared;
    // A mask of 0 says that no test was measured, and then the effects set in e must give no
    // warning.
    EXPECT_EQ(host_warnings(e, c.measured ? kPlan[c.test].bit : 0u, c.online), c.want);
  }
}

TEST(HostEffects, ReadsAndWarnsOfACpuQuotasThrottling) {
  const HostEffects e = effects_of(
      R"({"schema":1,"state":3,"tests":[)"
      R"({"test":"RND4K Q32T1 Read","done":1,"cpus":15,"effective_cpus":0.1,)"
      R"("quota_periods":37,"throttled_periods":37,"throttled_ms":47993.4},)"
      R"({"test":"RND4K Q1T1 Read","done":1,"cpus":15,"effective_cpus":2.5,)"
      R"("quota_periods":12,"throttled_periods":0,"throttled_ms":0.0},)"
      R"({"test":"RND4K Q1T1 Write","done":1,"effective_cpus":-1,"throttled_periods":-3}]})");
  EXPECT_DOUBLE_EQ(e.effective_cpus[4], 0.1);
  EXPECT_EQ(e.quota_periods[4], 37u);
  EXPECT_EQ(e.throttled_periods[4], 37u);
  EXPECT_DOUBLE_EQ(e.throttled_ms[4], 47993.4);
  EXPECT_DOUBLE_EQ(e.effective_cpus[6], 2.5);
  EXPECT_EQ(e.throttled_periods[6], 0u);
  EXPECT_EQ(e.effective_cpus[7], 0.0) << "a negative figure is ignored";
  EXPECT_EQ(e.throttled_periods[7], 0u);

  struct Case {
    const char* what;
    uint64_t periods, throttled;
    double effective, throttled_ms;
    bool measured;
    std::vector<std::string> want;
  };
  // Throttled periods decide, not the quota itself: 2.5 effective CPUs with 0 of 12 periods
  // throttled gives no line. Milliseconds are shown as seconds with one decimal, so 47993.4
  // becomes 48.0, and 250.0 is 0.25, a tie that prints as 0.2.
  const Case kCases[] = {
      {"throttled in every period", 37, 37, 0.1, 47993.4, true,
       {"RND4K Q32T1 Read was throttled by a CPU quota in 37 of 37 periods (effective CPUs "
        "0.10, 48.0 s held back across CPUs): the quota limits the figures"}},
      {"throttled in some", 12, 3, 2.5, 250.0, true,
       {"RND4K Q32T1 Read was throttled by a CPU quota in 3 of 12 periods (effective CPUs "
        "2.50, 0.2 s held back across CPUs): the quota limits the figures"}},
      {"a quota that never held it back", 12, 0, 2.5, 0.0, true, {}},
      {"no counters", 0, 0, 15.0, 0.0, true, {}},
      {"not measured", 37, 37, 0.1, 47993.4, false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    HostEffects h;
    // 15 CPUs with 15 online keeps the affinity warning out although this test has 32 workers, so
    // the expected list holds the quota's line alone.
    h.cpus[4] = 15;
    h.effective_cpus[4] = c.effective;
    h.quota_periods[4] = c.periods;
    h.throttled_periods[4] = c.throttled;
    h.throttled_ms[4] = c.throttled_ms;
    EXPECT_EQ(host_warnings(h, c.measured ? kPlan[4].bit : 0u, 15), c.want);
  }
}

}  // namespace
}  // namespace kcli
