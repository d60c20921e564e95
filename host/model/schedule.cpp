/*
 * Turns the timed results of hosts that ran one schedule into figures for the span in which they
 * overlapped. schedule_document_of reads one host's JSON into a ScheduleDocument, passing its test
 * entries through scheduled_test; aggregate_schedule then takes the hosts and calls aggregate_test
 * row by row, which intersects the run times and integrates each series over the result. Alongside
 * stand the parser and printer for start times, the clock check and the directory naming. The
 * functions share no mutable state, and bad input comes back as an Error or nullopt.
 */
#include "model/schedule.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "model/result_document.h"

namespace kcli {
namespace {

// Takes its own copy because it sorts. An even count averages the middle two: 100, 200, 300 and
// 400 give 250. An empty list gives 0, which aggregate_test treats as no spread.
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

// Clips each interval to the window and counts its rate only for the part inside. An interval of
// 1000 ms at 200 MB/s that ends 0.75 s after w0 adds 150e6 bytes and 0.75 s. The caller divides
// the two sums, so gaps in the series lower neither figure against the other.
InWindow integrate(const std::vector<SeriesInterval>& series, int64_t w0, int64_t w1) {
  InWindow out;
  for (const SeriesInterval& s : series) {
    // Written as a negated test so that a NaN length is skipped too; one NaN would otherwise spoil
    // both sums.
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

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end of its year, where it shifts no later month.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is moved down by 399 first to get the
  // floor; yoe then stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5 =
  // 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. For that date era is 4 and doe 135080, so the result is 584388 + 135080 - 719468 =
  // 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads exactly n digits at text[*at] on.
bool digits(std::string_view text, size_t* at, size_t n, int64_t* out) {
  // On failure neither *at nor *out is changed, so a caller may read *out only after true.
  if (*at + n > text.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[*at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *at += n;
  *out = v;
  return true;
}

// Consumes one character if it is among those in any_of; at the end of the text it fails without
// moving.
bool expect(std::string_view text, size_t* at, std::string_view any_of) {
  if (*at >= text.size() || any_of.find(text[*at]) == std::string_view::npos) return false;
  ++*at;
  return true;
}

constexpr int64_t kNsPerS = 1000000000;

std::optional<int64_t> parse_relative(std::string_view text, int64_t now_ns) {
  size_t at = 0;
  uint64_t n = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    // Checked before the multiplication, so n never passes 10^13 + 9 and cannot wrap, however many
    // digits follow.
    if (n > 1000000000000ull) return std::nullopt;  // far beyond any use
    n = n * 10 + static_cast<uint64_t>(text[at] - '0');
    ++at;
  }
  if (at == 0) return std::nullopt;
  // Whatever follows the digits must be a unit as a whole, so "90", "90s" and "1500ms" pass while
  // "90 s" and "1h30m" do not. A bare number counts seconds.
  const std::string_view unit = text.substr(at);
  int64_t per;
  if (unit.empty() || unit == "s") {
    per = kNsPerS;
  } else if (unit == "ms") {
    per = 1000000;
  } else if (unit == "m") {
    per = 60 * kNsPerS;
  } else if (unit == "h") {
    per = 3600 * kNsPerS;
  } else {
    return std::nullopt;
  }
  // The product can exceed 64 bits, for instance 10^12 hours in ns, so the sum is formed in 128
  // bits and compared with the limit before it is narrowed.
  __int128 at_ns = static_cast<__int128>(now_ns) + static_cast<__int128>(n) * per;
  if (at_ns > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(at_ns);
}

}  // namespace

std::optional<int64_t> parse_start_at(std::string_view text, int64_t now_ns) {
  if (!text.empty() && text[0] == '+') return parse_relative(text.substr(1), now_ns);
  size_t at = 0;
  int64_t y, mo, d, h, mi, sec;
  // The chain stops at the first mismatch and each reader advances `at` only on success, so the
  // order here is the grammar. The fields are uninitialised until the whole chain has passed.
  if (!digits(text, &at, 4, &y) || !expect(text, &at, "-") || !digits(text, &at, 2, &mo) ||
      !expect(text, &at, "-") || !digits(text, &at, 2, &d) || !expect(text, &at, "Tt ") ||
      !digits(text, &at, 2, &h) || !expect(text, &at, ":") || !digits(text, &at, 2, &mi) ||
      !expect(text, &at, ":") || !digits(text, &at, 2, &sec)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  // The month was checked just above, which keeps this index inside the table. 29 February passes
  // in 2028 but not in 2027.
  if (d > kDays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0)) return std::nullopt;
  // 60: a leap second, which the clock shows as the next second's start.
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  int64_t frac_ns = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    // Each digit is worth a tenth of the one before: ".25" adds 2 * 10^8 and 5 * 10^7, which is
    // 250000000 ns.
    int64_t scale = kNsPerS;
    size_t n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      scale /= 10;
      frac_ns += (text[at] - '0') * scale;  // digits past the 9th add 0
      ++at;
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  int64_t offset_s = 0;
  // The zone is mandatory: without 'Z' a signed hh:mm must follow, so a local time with no offset
  // is refused instead of being taken as UTC.
  if (!expect(text, &at, "Zz")) {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const int64_t sign = text[at] == '-' ? -1 : 1;
    ++at;
    int64_t oh, om;
    if (!digits(text, &at, 2, &oh) || !expect(text, &at, ":") || !digits(text, &at, 2, &om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_s = sign * (oh * 3600 + om * 60);
  }
  // Trailing characters make the whole text invalid, even after a complete time.
  if (at != text.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 11:00:00+01:00 becomes 10:00:00Z. A second of 60 simply
  // carries into the next minute, and across midnight if need be.
  const int64_t secs =
      days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
      h * 3600 + mi * 60 + sec - offset_s;
  // 64-bit ns reach from 1677 to 2262; before 1970 no schedule can be.
  if (secs < 0 || secs > std::numeric_limits<int64_t>::max() / kNsPerS - 1) return std::nullopt;
  // Cannot overflow: the check above keeps secs one whole second below the limit, which leaves
  // room for the fraction.
  return secs * kNsPerS + frac_ns;
}

std::string rfc3339_ns(int64_t ns) {
  int64_t secs = ns / kNsPerS, rem = ns % kNsPerS;
  // Division rounds toward zero, so an instant before 1970 needs a borrow to keep the remainder
  // positive. For -1 ns, rem becomes 999999999 and secs -1, and the day below borrows likewise,
  // giving 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += kNsPerS;
    --secs;
  }
  int64_t days = secs / 86400, sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  // civil_from_days
  const int64_t z = days + 719468;
  // The inverse of days_from_civil, again with floor division for negative values. Day 0 gives era
  // 4, doe 135080, yoe 369 and doy 306, hence mp 10, which is 1 January 1970.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, which the next line
  // moves into the following calendar year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(y), m, d, static_cast<long long>(sod / 3600),
                static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60),
                static_cast<long long>(rem / 1000000));
  return buf;
}

std::string host_dir_name(std::string_view label) {
  std::string safe;
  for (char c : label) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    safe += ok ? c : '_';
  }
  // Runs before the comparison with the label, so "." and ".." count as changed and get a hash
  // suffix as well.
  if (!safe.empty() && safe[0] == '.') safe[0] = '_';
  if (safe.size() > 64) safe.resize(64);
  // Equality means that nothing was replaced or cut. "a_b" therefore keeps its plain name, while
  // "a/b" also turns into "a_b" and needs the suffix to stay apart.
  if (safe == label && !safe.empty()) return safe;
  // FNV-1a over the whole label: only to keep apart what the replacement
  // made alike, not a defence against a chosen collision.
  uint64_t h = 1469598103934665603ull;
  for (char c : label) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  // Keeps the first 12 of the 16 digits. With the dash that makes at most 77 bytes, since the
  // 64-byte cut applies only to the part before it.
  return (safe.empty() ? std::string("_") : safe) + "-" + std::string(hex, 12);
}

namespace {

using J = nlohmann::json;

// A whole number of ns from 0 to 2^63-1, or the reason.
Result<int64_t> ns_of(const J& v, const std::string& what) {
  // Must be tested first, because is_number_integer is also true for unsigned values; a value
  // above 2^63-1 then falls through to the error instead of turning negative in the signed branch.
  // Floating-point numbers are refused even when whole.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(v.get<uint64_t>());
    }
  } else if (v.is_number_integer()) {
    if (v.get<int64_t>() >= 0) return v.get<int64_t>();
  }
  return Error{what + " is not a whole number of ns from 0 to 2^63-1 (" + v.dump() + ")"};
}

// Sorts one test entry into late, failed or ran, in that order, and demands times only of one that
// ran. The at() and get() calls may throw; schedule_document_of catches that and turns it into an
// Error.
Result<HostTest> scheduled_test(const J& t, const std::string& label, const std::string& error) {
  HostTest out;
  const int64_t ops = t.contains("ops") && t["ops"].is_number() ? t["ops"].get<int64_t>() : 0;
  uint64_t bytes = 0;
  for (const char* key : {"bytes_read", "bytes_written"}) {
    if (t.contains(key) && t[key].is_number_unsigned()) bytes += t[key].get<uint64_t>();
  }
  // The mean transfer size: 40960000 bytes in 10000 operations give 4096. Without usable counts
  // the next line falls back on the plan's size, provided the label is in the plan.
  if (ops > 0) out.block = static_cast<uint32_t>(bytes / static_cast<uint64_t>(ops));
  if (out.block == 0 && plan_index(label) >= 0) out.block = block_bytes(plan_index(label));
  // Comes before the check of "done", so a late test is reported with its own reason and not as a
  // failure.
  if (t.contains("late")) {
    if (!t["late"].is_string()) return Error{"\"late\" of " + label + " is not a text"};
    out.outcome = HostTestOutcome::kLate;
    out.reason = t["late"].get<std::string>();
    return out;
  }
  const bool done = t.contains("done") && t["done"].is_number() && t["done"].get<double>() != 0;
  if (!done) {
    out.outcome = HostTestOutcome::kFailed;
    out.reason = error.empty() ? "the run ended before the test was measured" : error;
    return out;
  }
  out.outcome = HostTestOutcome::kRan;
  for (const char* key : {"start_ns", "end_ns", "interval_end_ns"}) {
    if (!t.contains(key)) return Error{label + " was measured on a schedule but has no " + key};
  }
  Result<int64_t> start = ns_of(t["start_ns"], "start_ns of " + label);
  if (!start) return start.error();
  Result<int64_t> end = ns_of(t["end_ns"], "end_ns of " + label);
  if (!end) return end.error();
  if (*end < *start) return Error{"end_ns of " + label + " is before its start_ns"};
  out.start_ns = *start;
  out.end_ns = *end;
  const J& ends = t["interval_end_ns"];
  const J& mbps = t.at("mbps_over_time");
  const J& lengths = t.at("interval_lengths_ms");
  if (!ends.is_array() || !mbps.is_array() || !lengths.is_array() ||
      ends.size() != mbps.size() || ends.size() != lengths.size()) {
    return Error{"interval_end_ns of " + label + " does not match its series"};
  }
  // Interval ends may repeat but not go back, and must lie from the test's start to its end.
  // Starting from the test's start applies the lower bound to the first interval too.
  int64_t last = *start;
  for (size_t k = 0; k < ends.size(); ++k) {
    Result<int64_t> e = ns_of(ends[k], "interval_end_ns of " + label);
    if (!e) return e.error();
    if (*e < last || *e > *end) {
      return Error{"interval_end_ns of " + label + " is out of order or outside its test"};
    }
    last = *e;
    out.series.push_back({*e, lengths[k].get<double>(), mbps[k].get<double>()});
  }
  if (t.contains("mbps") && t["mbps"].is_number()) out.mbps = t["mbps"].get<double>();
  if (t.contains("iops") && t["iops"].is_number()) out.iops = t["iops"].get<double>();
  return out;
}

}  // namespace

Result<ScheduleDocument> schedule_document_of(const nlohmann::json& doc, const std::string& name,
                                              const std::string& file) {
  ScheduleDocument out;
  out.host.name = name;
  const std::string bad = file + ": malformed result document: ";
  // Covers the unchecked at() and get() calls here and in scheduled_test, so a missing key or a
  // wrong type ends as an Error that names the file.
  try {
    if (!doc.contains("schedule")) return out;
    const J& s = doc["schedule"];
    if (!s.is_object()) return Error{bad + "\"schedule\" is not an object"};
    Result<int64_t> start = ns_of(s.at("start_at_ns"), "the schedule's start_at_ns");
    if (!start) return Error{bad + start.error().text};
    Result<int64_t> slot = ns_of(s.at("slot_ns"), "the schedule's slot_ns");
    if (!slot) return Error{bad + slot.error().text};
    // Zero is in range for ns_of but stands for "no schedule" in Schedule, so a document that has
    // one may not carry it.
    if (*start == 0) return Error{bad + "the schedule's start_at_ns is 0"};
    // The casts keep the value, as ns_of has already refused negative numbers.
    if (static_cast<uint64_t>(*slot) < kMinSlotNs || static_cast<uint64_t>(*slot) > kMaxSlotNs) {
      return Error{bad + "the schedule's slot_ns is not from 1 ms to a day (" +
                   std::to_string(*slot) + ")"};
    }
    out.scheduled = true;
    out.schedule = {*start, static_cast<uint64_t>(*slot)};
    if (doc.contains("clock")) {
      const J& c = doc["clock"];
      if (!c.is_object() || !c.at("synchronised").is_boolean() ||
          !c.at("offset_ns").is_number_integer() || !c.at("max_error_ns").is_number_integer()) {
        return Error{bad + "\"clock\" is not synchronised, offset_ns and max_error_ns"};
      }
      Result<int64_t> err = ns_of(c["max_error_ns"], "the clock's max_error_ns");
      if (!err) return Error{bad + err.error().text};
      out.clock = {true, c["synchronised"].get<bool>(), c["offset_ns"].get<int64_t>(), *err};
    }
    const J& runs = doc.at("runs");
    if (!runs.is_array() || runs.size() != 1) {
      return Error{bad + "a document of a schedule holds one run, not " +
                   std::to_string(runs.is_array() ? runs.size() : 0)};
    }
    const J& run = runs[0];
    std::string error;  // the failed run's text, for the tests it never measured
    if (run.contains("result") && run["result"].is_object() && run["result"].contains("error") &&
        run["result"]["error"].is_string()) {
      error = run["result"]["error"].get<std::string>();
    }
    // Returns a scheduled host with an empty test list, which aggregate_test passes over because
    // its index lies beyond the end.
    if (!run.contains("detail")) return out;  // no figures over time: takes no part
    for (const J& t : run["detail"].at("tests")) {
      const std::string label = t.at("test").get<std::string>();
      Result<HostTest> ht = scheduled_test(t, label, error);
      if (!ht) return Error{bad + ht.error().text};
      // Labels and tests are appended together, so index i means the same test in both.
      out.labels.push_back(label);
      out.host.tests.push_back(std::move(*ht));
    }
    return out;
  } catch (const J::exception& e) {
    return Error{bad + "its schedule: " + e.what()};
  }
}

Result<ScheduleDocument> schedule_document_of_text(std::string_view text, const std::string& name,
                                                   const std::string& file) {
  Result<nlohmann::json> j = parse_document_json(text, file);
  if (!j) return j.error();
  return schedule_document_of(*j, name, file);
}

// `test` must be a valid index into kPlan; scheduled_test makes sure of that through plan_index
// before it calls.
uint32_t block_bytes(int test) { return kPlan[test].random ? 4096u : 1048576u; }

std::optional<std::string> clock_warning(const std::string& host, const ClockSync& clock,
                                         uint64_t slot_ns) {
  if (!clock.known) return std::nullopt;
  if (!clock.synchronised) {
    return host + "'s clock is not synchronised: its tests may start apart from the other hosts'";
  }
  // For a 30 s slot the bound is 3 s, and an error of exactly 3 s gives no warning. The message
  // below says "a tenth" in words, so it has to change along with the constant.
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
  // Points into `hosts`, which stays unchanged during the call.
  std::vector<const ScheduleHost*> ran;
  const size_t at = static_cast<size_t>(test);
  for (const ScheduleHost& h : hosts) {
    if (at >= h.tests.size()) continue;
    const HostTest& t = h.tests[at];
    switch (t.outcome) {
      case HostTestOutcome::kRan:
        ran.push_back(&h);
        // Whole-test sums are built before any window is known, so they are filled in even when
        // the function returns early with no_window set.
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
  // The latest start and the earliest end: runs of 0 to 10 s and 2 to 12 s share 2 to 10 s. One
  // host that overlaps none of the others leaves no window for the whole test.
  int64_t w0 = ran.front()->tests[at].start_ns, w1 = ran.front()->tests[at].end_ns;
  for (const ScheduleHost* h : ran) {
    w0 = std::max(w0, h->tests[at].start_ns);
    w1 = std::min(w1, h->tests[at].end_ns);
  }
  if (w1 <= w0) {
    a.no_window = "the hosts never ran the test at the same time";
    return a;
  }
  a.has_window = true;
  a.window_start_ns = w0;
  a.window_end_ns = w1;
  a.window_ms = static_cast<double>(w1 - w0) / 1e6;
  std::vector<double> mbps;
  for (const ScheduleHost* h : ran) {
    const HostTest& t = h->tests[at];
    const InWindow in = integrate(t.series, w0, w1);
    HostShare s;
    s.name = h->name;
    // A host whose series has nothing inside the window keeps 0 but stays in the list, so it still
    // pulls down the median and spread_min.
    if (in.seconds > 0) {
      s.mbps = in.bytes / in.seconds / 1e6;
      // Bytes per second over the transfer size: 409.6 MB/s in blocks of 4096 bytes is 100000
      // IOPS. An unknown block size gives 0 instead of a division by zero.
      s.iops = t.block > 0 ? in.bytes / in.seconds / t.block : 0;
    }
    a.mbps += s.mbps;
    a.iops += s.iops;
    mbps.push_back(s.mbps);
    a.hosts.push_back(std::move(s));
  }
  // Needs a second pass because the total is complete only after the loop above.
  for (HostShare& s : a.hosts) s.share = a.mbps > 0 ? s.mbps / a.mbps : 0;
  const double med = median_of(mbps);
  // With half or more of the hosts at 0 the median can be 0; the spread then stays 0 too.
  if (med > 0) {
    a.spread_min = *std::min_element(mbps.begin(), mbps.end()) / med;
    a.spread_max = *std::max_element(mbps.begin(), mbps.end()) / med;
  }
  return a;
}

std::vector<TestAggregate> aggregate_schedule(const std::vector<ScheduleHost>& hosts) {
  std::vector<TestAggregate> out;
  size_t rows = 0;
  // Hosts may hold lists of different lengths, so the longest one sets the number of rows.
  for (const ScheduleHost& h : hosts) rows = std::max(rows, h.tests.size());
  for (size_t i = 0; i < rows; ++i) {
    const bool any = std::any_of(hosts.begin(), hosts.end(), [i](const ScheduleHost& h) {
      return i < h.tests.size() && h.tests[i].outcome != HostTestOutcome::kNotRun;
    });
    // Rows that no host took part in are left out, so a position in the result need not equal the
    // test index; use TestAggregate::test for that.
    if (any) out.push_back(aggregate_test(static_cast<int>(i), hosts));
  }
  return out;
}

}  // namespace kcli
