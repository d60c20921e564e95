#include "model/schedule.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kcli {
namespace {

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Milliseconds of [a, b] as a readable figure: "3.2 ms", "1.25 s".
std::string duration_words(int64_t ns) {
  char buf[48];
  const double ms = static_cast<double>(ns) / 1e6;
  if (ms < 1000) {
    std::snprintf(buf, sizeof buf, "%.1f ms", ms);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f s", ms / 1000);
  }
  return buf;
}

// The bytes a host moved inside [w0, w1] and the time its series covers
// there, in seconds.
struct InWindow {
  double bytes = 0, seconds = 0;
};

InWindow integrate(const std::vector<SeriesInterval>& series, int64_t w0, int64_t w1) {
  InWindow out;
  for (const SeriesInterval& s : series) {
    if (!(s.length_ms > 0) || !std::isfinite(s.mbps)) continue;
    // Whole nanoseconds: a wall-clock instant as a double keeps only
    // about a quarter of a microsecond.
    const int64_t begin = s.end_ns - std::llround(s.length_ms * 1e6);
    const int64_t lo = std::max(begin, w0);
    const int64_t hi = std::min(s.end_ns, w1);
    if (hi <= lo) continue;
    const double seconds = static_cast<double>(hi - lo) / 1e9;
    out.bytes += s.mbps * 1e6 * seconds;
    out.seconds += seconds;
  }
  return out;
}

}  // namespace

uint32_t block_bytes(int test) { return kPlan[test].random ? 4096u : 1048576u; }

std::optional<std::string> clock_warning(const std::string& host, const ClockSync& clock,
                                         uint64_t slot_ns) {
  if (!clock.known) return std::nullopt;
  if (!clock.synchronised) {
    return host + "'s clock is not synchronised: its tests may start apart from the other hosts'";
  }
  const double bound = kClockErrorShareOfSlot * static_cast<double>(slot_ns);
  if (static_cast<double>(clock.max_error_ns) > bound) {
    return host + "'s clock may be off by up to " + duration_words(clock.max_error_ns) +
           ", more than a tenth of the " + duration_words(static_cast<int64_t>(slot_ns)) +
           " slot: its tests may start apart from the other hosts'";
  }
  return std::nullopt;
}

TestAggregate aggregate_test(int test, const std::vector<ScheduleHost>& hosts) {
  TestAggregate a;
  a.test = test;
  std::vector<const ScheduleHost*> ran;
  for (const ScheduleHost& h : hosts) {
    const HostTest& t = h.tests[test];
    switch (t.outcome) {
      case HostTestOutcome::kRan:
        ran.push_back(&h);
        a.sum_mbps += t.mbps;
        a.sum_iops += t.iops;
        break;
      case HostTestOutcome::kLate:
        a.late.push_back(t.reason.empty() ? h.name : h.name + ": " + t.reason);
        break;
      case HostTestOutcome::kFailed:
        a.failed.push_back(t.reason.empty() ? h.name : h.name + ": " + t.reason);
        break;
      case HostTestOutcome::kNotRun:
        break;
    }
  }
  if (ran.empty()) {
    a.no_window = "no host ran the test";
    return a;
  }
  int64_t w0 = ran.front()->tests[test].start_ns, w1 = ran.front()->tests[test].end_ns;
  for (const ScheduleHost* h : ran) {
    w0 = std::max(w0, h->tests[test].start_ns);
    w1 = std::min(w1, h->tests[test].end_ns);
  }
  if (w1 <= w0) {
    a.no_window = "the hosts never ran the test at the same time";
    return a;
  }
  a.has_window = true;
  a.window_start_ns = w0;
  a.window_end_ns = w1;
  a.window_ms = static_cast<double>(w1 - w0) / 1e6;
  const double block = block_bytes(test);
  std::vector<double> mbps;
  for (const ScheduleHost* h : ran) {
    const InWindow in = integrate(h->tests[test].series, w0, w1);
    HostShare s;
    s.name = h->name;
    if (in.seconds > 0) {
      s.mbps = in.bytes / in.seconds / 1e6;
      s.iops = in.bytes / in.seconds / block;
    }
    a.mbps += s.mbps;
    a.iops += s.iops;
    mbps.push_back(s.mbps);
    a.hosts.push_back(std::move(s));
  }
  for (HostShare& s : a.hosts) s.share = a.mbps > 0 ? s.mbps / a.mbps : 0;
  const double med = median_of(mbps);
  if (med > 0) {
    a.spread_min = *std::min_element(mbps.begin(), mbps.end()) / med;
    a.spread_max = *std::max_element(mbps.begin(), mbps.end()) / med;
  }
  return a;
}

std::vector<TestAggregate> aggregate_schedule(const std::vector<ScheduleHost>& hosts) {
  std::vector<TestAggregate> out;
  for (int i = 0; i < kTestCount; ++i) {
    const bool any = std::any_of(hosts.begin(), hosts.end(), [i](const ScheduleHost& h) {
      return h.tests[i].outcome != HostTestOutcome::kNotRun;
    });
    if (any) out.push_back(aggregate_test(i, hosts));
  }
  return out;
}

}  // namespace kcli
