// Parsing and checking of the command line's settings against the
// library's limits, and the names of test selections.
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "kestrum.h"
#include "model/plan.h"
#include "model/schedule.h"
#include "run/clock.h"

namespace kcli {

namespace {

// Turns the raw strings of Options into a Settings, or into an Error whose text quotes what was
// typed. Small parsers read numbers, sizes, durations and test lists without printing anything;
// they return nullopt or an Error and leave the range checks to their callers. check_options calls
// them field by field, stops at the first failure and fills its result only after the field checks
// have passed. The tests follow a fixed path: rows are chosen first, then the mask over those
// rows, then the engine for the rows the mask selects. A start time is handled last, on the
// finished plan, by check_schedule.
Error not_a_number(const char* option, const std::string& text) {
  return Error{std::string(option) + " '" + text + "' is not a number (decimal, or hex with 0x)"};
}

// Gives the one spelling that all name lookups compare: lower case, with dashes for blanks and
// underscores. " SEQ1M Q8T1_Read" becomes "-seq1m-q8t1-read" and then loses its outer dash. Inner
// runs of dashes stay, so two blanks between words do not match one.
std::string normalise(std::string_view item) {
  std::string out;
  for (char c : item) {
    if (c == ' ' || c == '_') c = '-';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Surrounding blanks (now dashes) around a comma-separated item.
  const size_t first = out.find_first_not_of('-');
  // An item of nothing but blanks or dashes has no first character to keep; the empty result tells
  // the list parsers to skip it.
  if (first == std::string::npos) return "";
  const size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// Expects a key that normalise has already passed over, as the comparisons are exact. The group
// words are tried first, then single tests, then the rows of kPlanRows, whose mask is returned
// whole.
std::optional<uint32_t> mask_of(const std::string& key) {
  if (key == "all") return KESTRUM_ALL_TESTS;
  if (key == "read") return plan_mask(false);
  if (key == "write") return plan_mask(true);
  for (const PlanTest& t : kPlan) {
    if (key == t.key) return t.bit;
  }
  for (const PlanRow& r : kPlanRows) {
    if (key == r.key) return r.mask;
  }
  return std::nullopt;
}

// Decimal digits with an optional fraction ("10", "1.5"), read digit by
// digit so that no locale's comma can change the value; nullopt for
// anything else: a sign, an exponent, a blank, a dot without digits on
// both sides.
std::optional<double> parse_decimal(std::string_view number) {
  const size_t dot = number.find('.');
  // Without a dot, `dot` is npos and substr takes the whole text. A second dot lands in
  // `fraction`, where digits_only refuses it.
  const std::string_view whole = number.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : number.substr(dot + 1);
  const auto digits_only = [](std::string_view d) {
    return d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // digits_only holds for an empty string, so emptiness is tested apart: ".5" fails on the whole
  // part and "5." on the fraction, while "5" passes because it has no dot.
  if (whole.empty() || !digits_only(whole) || !digits_only(fraction) ||
      (dot != std::string_view::npos && fraction.empty())) {
    return std::nullopt;
  }
  double v = 0;
  for (const char c : whole) v = v * 10 + (c - '0');
  double scale = 1;
  // The scale shrinks before each digit is used: "1.25" goes from 1 to 1.2 with scale 0.1, then to
  // 1.25 with scale 0.01.
  for (const char c : fraction) v += (c - '0') * (scale /= 10);
  return v;
}

// The names --tests takes, for the refusal of one it does not.
std::string valid_tests() {
  std::string out;
  for (const PlanRow& r : kPlanRows) out += (out.empty() ? "the tests are " : ", ") + std::string(r.key);
  return out + ", each alone for both or with -read or -write; or read, write, all";
}

}  // namespace

Result<uint32_t> parse_test_list(std::string_view list) {
  uint32_t mask = 0;
  size_t pos = 0;
  // The bound is inclusive so that the item after the last comma is visited, even an empty one;
  // substr accepts a position equal to the size. When no comma is left, `comma` is the size and
  // pos ends one past it, which stops the loop.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view raw = list.substr(pos, comma - pos);
    const std::string key = normalise(raw);
    if (!key.empty()) {
      const std::optional<uint32_t> m = mask_of(key);
      // One unknown name fails the whole list, whatever the other items matched. The message
      // quotes the raw item, so the user sees their own spelling and not the normalised key.
      if (!m) return Error{"unknown test '" + std::string(raw) + "' (" + valid_tests() + ")"};
      mask |= *m;
    }
    pos = comma + 1;
  }
  // Reached with zero when the items were all empty, as in "" or ", ,".
  if (mask == 0) return Error{"--tests names no test"};
  return mask;
}

Result<uint32_t> parse_test_list(std::string_view list, const std::vector<Row>& rows) {
  uint32_t all = 0;
  // One bit for each row, so three rows give binary 111. The limit of 32 keeps the shift within
  // the width of uint32_t, past which it would be undefined.
  for (size_t i = 0; i < rows.size() && i < 32; ++i) all |= 1u << i;
  uint32_t mask = 0;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view raw = list.substr(pos, comma - pos);
    const std::string key = normalise(raw);
    // The position moves on before the `continue` below; otherwise an empty item would be read
    // again without end.
    pos = comma + 1;
    if (key.empty()) continue;
    uint32_t m = 0;
    for (size_t i = 0; i < rows.size() && i < 32; ++i) {
      const Row& r = rows[i];
      std::string label = normalise(row_label(r));
      // A row can answer to several names. One with read_pct 70 is hit by both "read" and "write",
      // one with 100 only by "read" and one with 0 only by "write". A pattern key skips mixes, so
      // it selects the plain rows of that pattern.
      const bool hit = key == "all" || (key == "read" && r.read_pct > 0) ||
                       (key == "write" && r.read_pct < 100) || key == row_key(r) || key == label ||
                       (!r.mix() && key == row_pattern_key(r));
      if (hit) m |= 1u << i;
    }
    // A name is judged against this plan's rows, so even "read" is refused when none of them
    // reads.
    if (m == 0) {
      std::string known;
      for (const RowGroup& g : row_groups(rows)) known += (known.empty() ? "" : ", ") + g.key;
      return Error{"unknown test '" + std::string(raw) + "' (the tests are " + known +
                   ", a pair alone for both or with -read or -write; or read, write, all)"};
    }
    mask |= m;
  }
  if ((mask & all) == 0) return Error{"--tests names no test"};
  return mask & all;
}

std::optional<uint64_t> parse_number(std::string_view text) {
  // Needs at least one character after the prefix. A bare "0x" is therefore taken as decimal and
  // fails at the 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = hex ? text.substr(2) : text;
  if (digits.empty()) return std::nullopt;
  const uint64_t base = hex ? 16 : 10;
  uint64_t v = 0;
  bool overflow = false;
  for (const char ch : digits) {
    const auto c = static_cast<unsigned char>(ch);
    uint64_t d = 0;
    if (std::isdigit(c)) {
      d = c - '0';
    } else if (hex && std::isxdigit(c)) {
      d = static_cast<uint64_t>(std::tolower(c)) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // Tests whether v * base + d would pass 64 bits, without computing it. For
    // 18446744073709551616 the last step has v = 1844674407370955161 and d = 6, and the limit is
    // 1844674407370955160, so it overflows; with a last digit of 5 it just fits.
    if (v > (UINT64_MAX - d) / base) overflow = true;
    // Once set, overflow holds the value at UINT64_MAX, but the loop goes on so that a bad
    // character further along still gives nullopt.
    v = overflow ? UINT64_MAX : v * base + d;
  }
  return v;
}

std::optional<SizeArg> parse_size(std::string_view text) {
  struct UnitOf {
    const char* suffix;
    const char* unit;
    double bytes;
  };
  // The longer suffix first: "mib" before "m", "gb" before "b" has no unit.
  constexpr UnitOf kUnits[] = {{"mib", "M", 0x1p20}, {"gib", "G", 0x1p30}, {"mb", "MB", 1e6},
                               {"gb", "GB", 1e9},    {"m", "M", 0x1p20},    {"g", "G", 0x1p30}};
  std::string lower;
  for (const char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const UnitOf* unit = nullptr;
  for (const UnitOf& u : kUnits) {
    const std::string_view suffix = u.suffix;
    // Strictly longer, so that a number must stand before the unit: "M" alone matches none and
    // then fails in parse_number.
    if (lower.size() > suffix.size() &&
        lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
      unit = &u;
      break;
    }
  }
  const std::string_view number =
      unit == nullptr ? text : text.substr(0, text.size() - std::string_view(unit->suffix).size());
  // A bare number is whole MiB in parse_number's forms (0x400); only a
  // unit takes a fraction.
  if (unit == nullptr) {
    const std::optional<uint64_t> v = parse_number(number);
    if (!v) return std::nullopt;
    return SizeArg{*v, "", false};
  }
  const std::optional<double> value = parse_decimal(number);
  if (!value) return std::nullopt;
  // "1.5G" gives 1536 exactly, while "4GB" gives 3814.697..., which rounds to 3815 and sets
  // `rounded`.
  const double mib = *value * unit->bytes / 0x1p20;
  const char* name = unit->unit;
  // Converting a double too large for uint64_t is undefined, so huge values, infinity from a very
  // long number included, are turned into UINT64_MAX before the cast.
  if (mib >= 0x1p63) return SizeArg{UINT64_MAX, name, false};
  const double whole_mib = std::round(mib);
  return SizeArg{static_cast<uint64_t>(whole_mib), name, whole_mib != mib};
}

std::optional<DurationArg> parse_duration(std::string_view text) {
  DurationArg out;
  std::string_view number = text;
  // "ms" has to be tried before "s": "1500ms" also ends in 's', and cutting only that would leave
  // "1500m", which is no number. Unlike the size units, these suffixes match in lower case only.
  if (number.size() > 2 && number.substr(number.size() - 2) == "ms") {
    out.in_ms = true;
    number.remove_suffix(2);
  } else if (number.size() > 1 && number.back() == 's') {
    number.remove_suffix(1);
  }
  if (out.in_ms && number.find('.') != std::string_view::npos) return std::nullopt;
  const std::optional<double> v = parse_decimal(number);
  if (!v) return std::nullopt;
  out.ms = out.in_ms ? *v : *v * 1000.0;
  return out;
}

std::optional<uint32_t> parse_mask(std::string_view text) {
  const std::optional<uint64_t> v = parse_number(text);
  // A number too large for 64 bits arrives as UINT64_MAX and falls to the upper bound; the cast
  // below then loses nothing.
  if (!v || *v < 1 || *v > KESTRUM_ALL_TESTS) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<Format> parse_format(std::string_view typed) {
  // In any case, as the test names are: "JSON" is json.
  std::string text;
  for (const char c : typed) text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "text") return Format::text;
  if (text == "json") return Format::json;
  if (text == "csv") return Format::csv;
  if (text == "markdown" || text == "md") return Format::markdown;
  if (text == "report") return Format::report;
  if (text == "openmetrics") return Format::openmetrics;
  if (text == "html") return Format::html;
  return std::nullopt;
}

namespace {

// The schedule of --start-at and --slot into `plan`: one instant for every
// host, a slot that holds each test and the pause before it, one run.
Result<> check_schedule(const Options& in, uint32_t duration_ms, uint64_t runs, RunPlan* plan) {
  // The current time is passed in because a wait such as +90s is counted from it.
  const std::optional<int64_t> at = parse_start_at(in.start_at, realtime_ns());
  if (!at) {
    return Error{"--start-at '" + in.start_at + "' is not a time: give RFC 3339 with a zone " +
                 "(2027-01-05T10:00:00Z) or a wait from now (+90s)"};
  }
  if (runs > 1) {
    return Error{"--start-at takes one run: each run would fill its file again and miss its "
                 "slots"};
  }
  uint32_t longest = 0;
  for (const Row& r : plan->selected_rows()) {
    if (r.library_ms(duration_ms) == 0) {
      return Error{"--start-at cannot schedule " + row_label(r) +
                   ": a single pass has no length to fit in a slot"};
    }
    // Every test gets a slot of the same length, so the longest selected one sets the minimum.
    longest = std::max(longest, r.library_ms(duration_ms));
  }
  const double need_ms = static_cast<double>(longest) + plan->pause_ms;
  // With a longest test of 5000 ms and no pause, the default slot is 7000 ms.
  double slot_ms = need_ms + 2000;  // room for the join and the next open
  if (!in.slot.empty()) {
    const std::optional<DurationArg> slot = parse_duration(in.slot);
    if (!slot) {
      return Error{"--slot '" + in.slot + "' is not a duration: give seconds (7, 7s) or " +
                   "milliseconds (7500ms)"};
    }
    slot_ms = std::round(slot->ms);
    // The comparison with the limit in nanoseconds is made in double, so a huge slot is refused
    // here before any conversion to an integer.
    if (slot_ms < need_ms || slot_ms * 1e6 > static_cast<double>(KESTRUM_MAX_SLOT_NS)) {
      return Error{"--slot " + in.slot + " does not hold a test and the pause before it (" +
                   seconds_text(static_cast<uint32_t>(need_ms)) + " s) or is above a day"};
    }
  }
  // The plan is written only once all checks have passed; a refusal leaves it as it was.
  plan->start_at_ns = *at;
  // The cast to 64 bits comes before the multiplication: 7000 ms is 7000000000 ns, more than 32
  // bits hold.
  plan->slot_ns = static_cast<uint64_t>(slot_ms) * 1000000u;
  return {};
}

}  // namespace

Result<Settings> check_options(const Options& in) {
  const std::optional<SizeArg> size = parse_size(in.size);
  if (!size) {
    return Error{"size '" + in.size + "' is not a size: give MiB (1024), or a unit after the " +
                 "number (512M, 4GiB, 4GB, 1.5G)"};
  }
  // Plans take any file the file system has room for (the precheck asks
  // it); the bound here only keeps the number within what a plan can hold.
  if (size->mib < KESTRUM_MIN_SIZE_MB || size->mib > static_cast<uint64_t>(kPlanMaxSizeMb)) {
    const std::string min = std::to_string(KESTRUM_MIN_SIZE_MB);
    const std::string max = std::to_string(kPlanMaxSizeMb);
    const std::string unit = size->unit;
    if (unit.empty()) {
      return Error{"size " + in.size + " MiB is out of range (" + min + " to " + max + " MiB)"};
    }
    // A size that is not a whole number of MiB as typed shows what it came to.
    const std::string typed = in.size + (size->rounded && size->mib != UINT64_MAX
                                             ? " (" + std::to_string(size->mib) + " MiB)"
                                             : "");
    if (unit == "M") return Error{"size " + typed + " is out of range (" + min + "M to " + max + "M)"};
    if (unit == "G") {
      return Error{"size " + typed + " is out of range (" + min + "M to " +
                   std::to_string(kPlanMaxSizeMb / 1024) + "G)"};
    }
    return Error{"size " + typed + " is out of range (" + min + " to " + max + " MiB)"};
  }
  const std::optional<DurationArg> time = parse_duration(in.time);
  if (!time) {
    return Error{"time '" + in.time + "' is not a duration: give seconds (10, 1.5, 10s) or " +
                 "milliseconds (1500ms)"};
  }
  // Rounded before the range check, so the value that is checked is the one stored in the plan.
  const double ms = std::round(time->ms);
  if (ms < KESTRUM_MIN_DURATION_MS || ms > KESTRUM_MAX_DURATION_MS) {
    std::string typed = in.time;
    while (!typed.empty() && std::isalpha(static_cast<unsigned char>(typed.back()))) typed.pop_back();
    if (time->in_ms) {
      return Error{"time " + typed + " ms per test is out of range (" +
                   std::to_string(KESTRUM_MIN_DURATION_MS) + " to " +
                   std::to_string(KESTRUM_MAX_DURATION_MS) + " ms)"};
    }
    return Error{"time " + typed + " s per test is out of range (" +
                 std::to_string(KESTRUM_MIN_DURATION_MS / 1000) + " to " +
                 std::to_string(KESTRUM_MAX_DURATION_MS / 1000) + " s)"};
  }
  if (!in.tests.empty() && !in.mask.empty()) return Error{"--tests and --mask exclude each other"};
  RunPlan plan;
  std::string profile;
  for (const char c : in.profile) profile += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::optional<std::vector<Row>> profile_set = profile_rows(profile);
  if (!profile_set) {
    return Error{"profile '" + in.profile + "' is unknown (" + profile_names() + ")"};
  }
  // The profile name is checked even when --test replaces its rows just below.
  plan.rows = *profile_set;
  plan.profile = profile;
  if (!in.test_rows.empty()) {
    plan.rows.clear();
    for (const std::string& t : in.test_rows) {
      Result<std::vector<Row>> rows = parse_row_key(t);
      if (!rows) return rows.error();
      plan.rows.insert(plan.rows.end(), rows->begin(), rows->end());
    }
    // Counted in rows and not in --test options, since one key can expand to several rows.
    if (plan.rows.size() > static_cast<size_t>(kMaxTests)) {
      return Error{"--test gives " + std::to_string(plan.rows.size()) + " tests; at most " +
                   std::to_string(kMaxTests) + " run at once"};
    }
    plan.profile = "custom";
  }
  // The default profile's tests keep their names and bits of kestrum_start.
  const bool seed_names = plan.rows == seed_rows();
  uint32_t mask = plan.all_mask();
  if (!in.tests.empty()) {
    const Result<uint32_t> m = seed_names ? parse_test_list(in.tests) : parse_test_list(in.tests, plan.rows);
    if (!m) return m.error();
    mask = *m;
  } else if (!in.mask.empty()) {
    const std::optional<uint64_t> m = parse_number(in.mask);
    if (!m || *m < 1 || *m > plan.all_mask()) {
      char hex[16];
      snprintf(hex, sizeof hex, "0x%02x", plan.all_mask());
      return Error{"mask '" + in.mask + "' is out of range (1 to " + std::to_string(plan.all_mask()) +
                   ", or 0x01 to " + hex + ")"};
    }
    mask = static_cast<uint32_t>(*m);
  }
  // Must be set before selected_rows is called below, as the engine's default and check_rows look
  // at the selected tests only.
  plan.mask = mask;
  const std::optional<int> data = parse_data(in.data);
  if (!data) return Error{"--data '" + in.data + "' is unknown (unique, seed or zeros)"};
  plan.data = *data;
  const std::optional<DurationArg> pause = parse_duration(in.pause);
  if (!pause) {
    return Error{"pause '" + in.pause + "' is not a duration: give seconds (5, 1.5, 5s) or " +
                 "milliseconds (1500ms)"};
  }
  const double pause_ms = std::round(pause->ms);
  // No lower bound is needed: parse_duration accepts no sign, so a pause is zero or more.
  if (pause_ms > KESTRUM_MAX_PAUSE_MS) {
    return Error{"pause " + in.pause + " is out of range (0 to " +
                 std::to_string(KESTRUM_MAX_PAUSE_MS / 1000) + " s)"};
  }
  plan.pause_ms = static_cast<uint32_t>(pause_ms);
  if (in.engine.empty()) {
    plan.engine = default_engine(plan.selected_rows());
  } else if (in.engine == "io_uring") {
    plan.engine = KESTRUM_ENGINE_IO_URING;
  } else if (in.engine == "threads") {
    plan.engine = KESTRUM_ENGINE_THREADS;
  } else {
    return Error{"--engine '" + in.engine + "' is unknown (io_uring or threads)"};
  }
  if (std::optional<Error> e = check_rows(plan.selected_rows(), plan.engine)) return *e;
  const std::optional<uint64_t> runs = parse_number(in.runs);
  if (!runs) return not_a_number("--runs", in.runs);
  if (*runs < 1 || *runs > static_cast<uint64_t>(kMaxRuns)) {
    return Error{"runs " + in.runs + " is out of range (1 to " + std::to_string(kMaxRuns) + ")"};
  }
  const std::optional<Format> format = parse_format(in.format);
  if (!format) {
    return Error{"format '" + in.format +
                 "' is unknown (text, json, csv, markdown, report, openmetrics or html)"};
  }
  if (in.dir.empty()) return Error{"the directory is empty"};
  std::optional<FioForm> print_fio;
  if (!in.print_fio.empty()) {
    print_fio = parse_fio_form(in.print_fio);
    if (!print_fio) {
      return Error{"--print-fio=" + in.print_fio + " is unknown (--print-fio or --print-fio=jobfile)"};
    }
  }

  Settings out;
  out.dir = in.dir;
  out.plan = plan;
  // The narrowing casts here rely on the range checks above, which have already refused the
  // saturated UINT64_MAX.
  out.plan.size_mb = static_cast<int32_t>(size->mib);
  out.plan.duration_ms = static_cast<uint32_t>(ms);
  out.plan.mask = mask;
  out.plan.runs = static_cast<int>(*runs);
  out.format = *format;
  out.output = in.output;
  out.export_json = in.export_json;
  out.export_html = in.export_html;
  out.export_markdown = in.export_markdown;
  out.label = in.label;
  out.latency = in.latency;
  out.print_fio = print_fio;
  out.quiet = in.quiet;
  out.no_color = in.no_color;
  out.dry_run = in.dry_run;
  out.dir_given = in.dir_given;
  out.size_given = in.size_given;
  out.yes = in.yes;
  if (!in.start_at.empty()) {
    // Works on out.plan, which by now holds the rows, mask and pause that the slot is computed
    // from.
    if (Result<> s = check_schedule(in, static_cast<uint32_t>(ms), *runs, &out.plan); !s) {
      return s.error();
    }
  } else if (!in.slot.empty()) {
    return Error{"--slot needs --start-at: a slot is the time each test has on a schedule"};
  }
  return out;
}

}  // namespace kcli
