// Building the result document from what a command measured, and reading
// documents back: the host and device probes, the per-test summary and the
// checks a document from elsewhere has to pass.
#include "model/result_document.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "kestrum.h"
#include "model/cliff.h"
#include "model/plan.h"
#include "model/quantiles.h"
#include "model/read_file.h"
#include "model/text.h"

namespace kcli {

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string trimmed(std::string s) {
  // Spaces, tabs and newlines count as blank here, a carriage return does not. A text of blanks
  // alone gives the empty string, which read_document_text uses to recognise an empty file.
  const size_t first = s.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  const size_t last = s.find_last_not_of(" \t\n");
  return s.substr(first, last - first + 1);
}

// The figures come from aggregate over the runs; the histograms are merged across them, so
// percentiles are taken over the transfers of the runs together and not averaged. `hists` has an
// entry for each run with a detail report and may be shorter than `runs`, so the two must not be
// matched by index.
std::array<TestRecord, kMaxTests> summarize_runs(
    const std::vector<RunReport>& runs, const std::vector<std::array<Histogram, kMaxTests>>& hists) {
  std::array<TestRecord, kMaxTests> out;
  const Stats stats = aggregate(runs);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].mbps = stats[i].mbps;
    out[i].iops = stats[i].iops;
    out[i].lat_us = stats[i].lat_us;
    out[i].read_side = stats[i].read_side;
    out[i].write_side = stats[i].write_side;
    for (const auto& h : hists) out[i].histogram.merge(h[i]);
  }
  return out;
}

ojson summary_json(const std::array<TestRecord, kMaxTests>& tests, const RunPlan& plan) {
  ojson out = ojson::object();
  for (int i = 0; i < test_count(plan); ++i) {
    const TestRecord& t = tests[static_cast<size_t>(i)];
    // A test without a measured run gets no entry at all, and add_cliffs relies on that when it
    // looks for the key.
    if (t.mbps.n == 0) continue;
    ojson s;
    s["test"] = test_label(plan, i);
    s["runs"] = t.mbps.n;
    s["mbps"] = stat_json(t.mbps);
    s["iops"] = stat_json(t.iops);
    s["lat_us"] = stat_json(t.lat_us);
    if (!t.histogram.empty()) s["lat_percentiles_us"] = percentiles_json(t.histogram);
    out[test_key(plan, i)] = s;
  }
  return out;
}

// A sustained write's entry in the summary carries its "cliff", found in
// the series of the last run that measured it, as the text finds it.
void add_cliffs(ojson* summary, const std::vector<RunReport>& reports, const RunPlan& plan) {
  // Only rows that are a write pass and already have a summary entry are considered, so
  // summary_json has to run first. With no series in any run, the entry simply has no "cliff".
  for (int i = 0; i < test_count(plan); ++i) {
    const std::string key = test_key(plan, i);
    if (!plan.rows[static_cast<size_t>(i)].pass || !summary->contains(key)) continue;
    for (auto r = reports.rbegin(); r != reports.rend(); ++r) {
      const TestDetail& t = r->detail.tests[static_cast<size_t>(i)];
      // A run without a detail report, or whose series is empty, is passed over in favour of the
      // one before it.
      if (!r->has_detail || t.mbps_over_time.empty()) continue;
      (*summary)[key]["cliff"] = cliff_json(find_cliff(t.mbps_over_time, t.interval_lengths_ms));
      break;
    }
  }
}

ojson tests_json(const RunPlan& plan) {
  ojson out = ojson::array();
  for (int i = 0; i < test_count(plan); ++i) {
    if (test_selected(plan, i)) out.push_back(test_key(plan, i));
  }
  return out;
}

// The rows of a plan as a /2 document's settings hold them.
ojson rows_json(const RunPlan& plan) {
  ojson out = ojson::array();
  // Rows that the mask leaves out are written too, because the bits of the mask are positions in
  // this list.
  for (const Row& r : plan.rows) {
    ojson j;
    j["test"] = row_label(r);
    j["key"] = row_key(r);
    j["random"] = r.random;
    j["read_pct"] = r.read_pct;
    j["block_size"] = r.block_size;
    j["in_flight"] = r.in_flight;
    j["threads"] = r.threads;
    // This is the time the row really gets, not the 0 that stands for the plan's time: in a plan
    // of 5000 ms a row with duration_ms 0 is written as 5000, and a pass as 0. read_plan turns
    // 5000 back into 0.
    j["duration_ms"] = r.library_ms(plan.duration_ms);
    j["pass"] = r.pass;
    out.push_back(std::move(j));
  }
  return out;
}

// nlohmann's messages begin with "[json.exception.type_error.302] ".
std::string json_reason(const json::exception& e) {
  // Cuts after the first "] " and keeps the whole message when there is none.
  std::string what = e.what();
  const size_t close = what.find("] ");
  return close == std::string::npos ? what : what.substr(close + 2);
}

// The deepest nesting of arrays and objects in `text`, counted up to
// `limit` + 1 (the scan stops there). Brackets inside strings do not count;
// the text need not be valid JSON, the parser judges that afterwards.
int nesting_depth(std::string_view text, int limit) {
  // The scan tracks strings and their escapes so that a quote after a backslash does not end the
  // string: {"a":[1]} gives 2, and {"a":"[["} gives 1.
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// A setting as a whole number within [lo, hi]; the reason names `what`.
// Read as a double first, so that no conversion of a huge or fractional
// number can wrap.
Result<int64_t> whole_in(const json& v, const std::string& what, int64_t lo, int64_t hi) {
  if (!v.is_number()) {
    return Error{"malformed result document: type must be number, but is " +
                 std::string(v.type_name()) + " (" + what + ")"};
  }
  const double d = v.get<double>();
  // The comparison is negated so that a NaN, which compares false with everything, is refused too.
  // 5000.0 passes and 0.5 does not. The bounds must be numbers a double holds exactly, that is up
  // to 2^53; JSON true and false are not numbers and fail above.
  if (!(d >= static_cast<double>(lo) && d <= static_cast<double>(hi)) || d != std::floor(d)) {
    return Error{what + " " + v.dump() + " is outside what a run can have (" +
                 std::to_string(lo) + " to " + std::to_string(hi) + ")"};
  }
  return static_cast<int64_t>(d);
}

// The figures of one run's result report: the numbers parse_result then
// converts, each within what the library can have printed.
Result<> check_result_report(const json& result) {
  // A report without a state passes here and is left to the converter that runs next, so this
  // function must not be the only check on it.
  if (!result.is_object() || !result.contains("state")) return {};  // parse_result says why
  const Result<int64_t> state = whole_in(result["state"], "state", 0, KESTRUM_STATE_ERROR);
  if (!state) return state.error();
  // A failed run's report is let through without looking at its figures; document_of takes the
  // error text from it instead.
  if (*state == KESTRUM_STATE_ERROR) return {};
  for (const auto& [key, lo, hi] : {std::tuple{"file_size_mb", KESTRUM_MIN_SIZE_MB, KESTRUM_MAX_SIZE_MB},
                                    std::tuple{"duration_ms", KESTRUM_MIN_DURATION_MS,
                                               KESTRUM_MAX_DURATION_MS}}) {
    if (!result.contains(key)) continue;
    if (Result<int64_t> r = whole_in(result[key], key, lo, hi); !r) return r.error();
  }
  // A plan session's report: each row's read and write figures.
  if (result.contains("rows") && result["rows"].is_array()) {
    const std::pair<const char*, double> kFigures[] = {
        {"mbps", kMaxFigureMbps}, {"iops", kMaxFigureIops}, {"lat_us", kMaxFigureLatencyUs}};
    for (const json& row : result["rows"]) {
      if (!row.is_object()) continue;
      const std::string name = row.contains("test") && row["test"].is_string()
                                   ? row["test"].get<std::string>()
                                   : std::string("a row");
      if (row.contains("done")) {
        if (Result<int64_t> r = whole_in(row["done"], "done of " + name, 0, 1); !r) return r.error();
      }
      for (const char* side : {"read", "write"}) {
        if (!row.contains(side) || !row[side].is_object()) continue;
        for (const auto& [figure, max] : kFigures) {
          const json& f = row[side];
          // An absent figure, or one that is not a number, is passed over here; the range is
          // checked for numbers alone.
          if (!f.contains(figure) || !f[figure].is_number()) continue;
          if (Result<> r = check_figure(std::string(side) + " " + figure + " of " + name,
                                        f[figure].get<double>(), max);
              !r) {
            return r.error();
          }
        }
      }
    }
  }
  // From here on the figures have flat keys: the prefix "read_" and "mbps" make "read_mbps".
  if (!result.contains("results") || !result["results"].is_array()) return {};
  for (const json& row : result["results"]) {
    if (!row.is_object()) continue;
    const std::string name = row.contains("test") && row["test"].is_string()
                                 ? row["test"].get<std::string>()
                                 : std::string("a row");
    for (const char* side : {"read_", "write_"}) {
      const std::string p = side;
      // "done" has to be the number 0 or 1; whole_in refuses a boolean.
      if (row.contains(p + "done")) {
        if (Result<int64_t> r = whole_in(row[p + "done"], p + "done of " + name, 0, 1); !r) {
          return r.error();
        }
      }
      const std::pair<const char*, double> kFigures[] = {
          {"mbps", kMaxFigureMbps}, {"iops", kMaxFigureIops}, {"lat_us", kMaxFigureLatencyUs}};
      for (const auto& [figure, max] : kFigures) {
        const std::string key = p + figure;
        if (!row.contains(key) || !row[key].is_number()) continue;
        if (Result<> r = check_figure(key + " of " + name, row[key].get<double>(), max); !r) {
          return r.error();
        }
      }
    }
  }
  return {};
}

// Reads a /2 document's plan: its rows, data, pause, engine and profile,
// each within what a plan can have. A row's time that is the plan's time
// per test reads back as that (0), as the plan had it.
Result<> read_plan(const json& s, RunPlan* plan) {
  // The at() calls throw on an absent key and get() on a wrong type, so the caller needs a handler
  // for json::exception, as document_of has. An error can leave `*plan` half filled, and the
  // caller has to drop it then.
  const json& rows = s.at("rows");
  if (!rows.is_array() || rows.empty() || rows.size() > static_cast<size_t>(kMaxTests)) {
    return Error{"settings: rows is not a list of 1 to " + std::to_string(kMaxTests) + " tests"};
  }
  const json& per_test = s.at("duration_ms");
  // When the plan's time is not a number, -1 matches no row's time, and document_of refuses the
  // setting itself afterwards.
  const double plan_ms = per_test.is_number() ? per_test.get<double>() : -1;
  plan->rows.clear();
  for (size_t k = 0; k < rows.size(); ++k) {
    const json& e = rows[k];
    const std::string what = "settings: row " + std::to_string(k + 1) + ": ";
    Row r;
    r.random = e.at("random").get<bool>();
    // "pass" may be absent and then counts as false; the other fields of a row, its label aside,
    // are required.
    r.pass = e.value("pass", false);
    const Result<int64_t> read_pct = whole_in(e.at("read_pct"), what + "read_pct", 0, 100);
    const Result<int64_t> block = whole_in(e.at("block_size"), what + "block_size",
                                           KESTRUM_MIN_BLOCK, KESTRUM_MAX_BLOCK);
    const Result<int64_t> in_flight =
        whole_in(e.at("in_flight"), what + "in_flight", 1, KESTRUM_MAX_IN_FLIGHT);
    const Result<int64_t> threads = whole_in(e.at("threads"), what + "threads", 1, KESTRUM_MAX_THREADS);
    // A pass has no time of its own, so both bounds are 0 for it and any other value is refused.
    const Result<int64_t> ms = whole_in(e.at("duration_ms"), what + "duration_ms", r.pass ? 0 : KESTRUM_MIN_DURATION_MS,
                                        r.pass ? 0 : KESTRUM_MAX_DURATION_MS);
    // The values must not be dereferenced before this loop has found each of them to be a success.
    for (const Result<int64_t>* v : {&read_pct, &block, &in_flight, &threads, &ms}) {
      if (!*v) return v->error();
    }
    if ((*block & (*block - 1)) != 0) {
      return Error{what + "block_size " + std::to_string(*block) + " is not a power of two"};
    }
    r.read_pct = static_cast<int>(*read_pct);
    r.block_size = static_cast<uint32_t>(*block);
    r.in_flight = static_cast<int>(*in_flight);
    r.threads = static_cast<int>(*threads);
    // In a plan of 5000 ms a row of 5000 reads back as 0 and a row of 10000 stays 10000. Without
    // this, seed rows read back would differ from seed_rows() in duration_ms, and is_seed would
    // not recognise them.
    r.duration_ms = r.pass || static_cast<double>(*ms) == plan_ms ? 0 : static_cast<uint32_t>(*ms);
    // The label is derived from the fields just read, so a label that disagrees with them shows
    // that the entry was altered or misread. An entry without a label is accepted.
    if (e.contains("test") && e["test"] != row_label(r)) {
      return Error{what + "test " + e["test"].dump() + " is not what its settings run (" +
                   row_label(r) + ")"};
    }
    plan->rows.push_back(r);
  }
  const Result<int64_t> pause = whole_in(s.at("pause_ms"), "settings: pause_ms", 0, KESTRUM_MAX_PAUSE_MS);
  if (!pause) return pause.error();
  const Result<int64_t> engine =
      whole_in(s.at("engine"), "settings: engine", KESTRUM_ENGINE_AUTO, KESTRUM_ENGINE_IO_URING);
  if (!engine) return engine.error();
  const std::optional<int> data = parse_data(s.at("data").get<std::string>());
  if (!data) return Error{"settings: data " + s["data"].dump() + " is not seed, unique or zeros"};
  const std::string profile = s.at("profile").get<std::string>();
  if (profile.size() > 64) return Error{"settings: profile is longer than 64 bytes"};
  plan->pause_ms = static_cast<uint32_t>(*pause);
  plan->engine = static_cast<int>(*engine);
  plan->data = *data;
  plan->profile = profile;
  // This comes last because the limit on workers depends on the engine, and because check_rows
  // expects fields that are already within their ranges.
  if (std::optional<Error> e = check_rows(plan->rows, plan->engine)) {
    return Error{"settings: " + e->text};
  }
  return {};
}

}  // namespace

ojson stat_json(const Stat& s) {
  ojson j;
  j["median"] = s.median;
  j["min"] = s.min;
  j["max"] = s.max;
  return j;
}

ojson percentiles_json(const Histogram& h) {
  ojson p;
  p["transfers"] = h.total;
  p["min"] = h.min_us;
  // Writes each quantile of kQuantiles, the ones not marked `shown` as well. summary_json calls
  // this for a histogram that is not empty.
  for (const Quantile& q : kQuantiles) p[q.key] = percentile_us(h, q.q);
  p["max"] = h.max_us;
  return p;
}

std::string parse_cpu_model(std::string_view cpuinfo) {
  // The outer loop is over the keys, so an earlier key wins wherever its line stands. The
  // comparison is exact and minds case: the "model" line of an x86 cpuinfo, which holds a number,
  // is not taken for "Model".
  for (const char* key : {"model name", "Model", "Hardware", "cpu model"}) {
    size_t pos = 0;
    while (pos < cpuinfo.size()) {
      size_t end = cpuinfo.find('\n', pos);
      // The last line may lack its newline; pos then moves past the end and stops the loop.
      if (end == std::string_view::npos) end = cpuinfo.size();
      const std::string_view line = cpuinfo.substr(pos, end - pos);
      pos = end + 1;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (trimmed(std::string(line.substr(0, colon))) != key) continue;
      const std::string value = trimmed(std::string(line.substr(colon + 1)));
      // A key with an empty value does not end the search; later lines and later keys still get
      // their turn.
      if (!value.empty()) return value;
    }
  }
  return "";
}

// A call that fails leaves its fields at their defaults and the probe goes on, so the result can
// be partly filled.
HostInfo probe_host() {
  HostInfo h;
  struct utsname u;
  if (uname(&u) == 0) {
    h.hostname = u.nodename;
    h.kernel = u.release;
  }
  h.cpu_model = parse_cpu_model(read_file("/proc/cpuinfo"));
  // sysconf returns -1 when it cannot tell, which is stored as 0 cores.
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  h.cores = cores > 0 ? static_cast<int>(cores) : 0;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  // Widened before multiplying, so that a large memory fits where long has 32 bits: 4194304 pages
  // of 4096 bytes are 16 GiB.
  if (pages > 0 && page > 0) h.memory_bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  return h;
}

std::string rfc3339_utc(std::time_t t) {
  struct tm tm;
  char text[32];
  // gmtime_r gives a null pointer for a time whose year does not fit, and strftime 0 when the text
  // does not fit. The epoch then stands in, so the result still has the form of a timestamp.
  if (gmtime_r(&t, &tm) == nullptr || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
    return "1970-01-01T00:00:00Z";
  }
  return text;
}

namespace {

// `s` as the document's text has it: each byte that is not part of valid
// UTF-8 replaced by U+FFFD, by the JSON library's own rule, so that the
// tree in memory says what its serialisation says.
std::string utf8_text(const std::string& s) {
  // Writes the string out as JSON with the replacing error handler and reads it back. The plain
  // dump() throws on bytes that are not UTF-8, and so would get no further.
  const std::string quoted = ojson(s).dump(-1, ' ', false, ojson::error_handler_t::replace);
  const ojson back = ojson::parse(quoted, nullptr, false);
  return back.is_string() ? back.get<std::string>() : std::string();
}

// An empty string means "not known" and becomes null, so that a reader of the document can tell it
// from a value.
ojson text_or_null(const std::string& s) { return s.empty() ? ojson(nullptr) : ojson(utf8_text(s)); }

// A name from the file system that is not UTF-8 loses bytes in the
// document; its printable form (\xNN for each such byte) is kept beside it
// as `key`_printable, so that the reports of the document show it as the
// run's did.
void keep_printable(ojson* o, const char* key, const std::string& s) {
  // The extra key appears only when the conversion changed the text, so an ordinary name adds
  // nothing to the document. replay_of looks for the same suffix.
  if (utf8_text(s) != s) (*o)[std::string(key) + "_printable"] = printable(s);
}

ojson device_json(const std::optional<DeviceInfo>& d) {
  if (!d) return nullptr;
  ojson j;
  j["name"] = utf8_text(d->name);
  j["disk"] = utf8_text(d->disk);
  j["model"] = text_or_null(d->model);
  j["size_bytes"] = d->size_bytes;
  // Three states are kept apart: true, false and, when it is not known, null. read_described turns
  // null back into an unset value.
  j["rotational"] = d->rotational ? ojson(*d->rotational) : ojson(nullptr);
  return j;
}

std::vector<std::string> utf8_texts(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  for (const std::string& s : v) out.push_back(utf8_text(s));
  return out;
}

// The views of `tree`, by the readers that a saved document goes through.
Result<ResultDocument> views_of(std::shared_ptr<const json> tree, std::string text,
                                const std::string& file) {
  ResultDocument out;
  Result<Document> d = document_of(*tree, file);
  if (!d) return d.error();
  Result<Replay> r = replay_of(*tree, *d);
  if (r) out.replay = std::move(*r);
  else out.replay_error = r.error();
  out.tree = std::move(tree);
  out.text = std::move(text);
  out.doc = std::move(*d);
  return out;
}

}  // namespace

// Fills an ordered tree, so the text has its keys in the order written here, then reads it back
// through views_of. The checks for a saved document therefore apply to a new one as well, and what
// document_of would refuse is an error here.
Result<ResultDocument> build_document(const DocumentInput& in) {
  ojson doc;
  const bool seed = in.plan.is_seed();
  // A plan that is_seed accepts gets the seed schema number and none of the plan's own settings.
  // document_of relies on this and supplies the seed's rows for that number, so the two conditions
  // on `seed` must stay in agreement.
  doc["schema"] = std::string(kDocumentSchemaPrefix) +
                  std::to_string(seed ? kSeedDocumentSchemaNumber : kDocumentSchemaNumber);
  doc["kestrum"]["cli"] = utf8_text(in.cli_version);
  doc["kestrum"]["library"] = utf8_text(in.lib_version);
  ojson& host = doc["host"];
  // The name given for the host wins; its hostname stands in when there is none, and is also
  // recorded separately.
  host["name"] = utf8_text(in.name.empty() ? in.host.hostname : in.name);
  host["hostname"] = utf8_text(in.host.hostname);
  host["kernel"] = utf8_text(in.host.kernel);
  host["cpu_model"] = text_or_null(in.host.cpu_model);
  host["cores"] = in.host.cores;
  host["memory_bytes"] = in.host.memory_bytes;
  ojson& target = doc["target"];
  target["dir"] = utf8_text(in.storage.path);
  target["fs_type"] = text_or_null(in.storage.fs_type);
  target["mount_point"] = text_or_null(in.storage.mount_point);
  target["source"] = text_or_null(in.storage.source);
  target["memory"] = in.storage.memory;
  target["device"] = device_json(in.device);
  target["device_description"] = text_or_null(in.storage.device);
  keep_printable(&target, "dir", in.storage.path);
  keep_printable(&target, "fs_type", in.storage.fs_type);
  keep_printable(&target, "device_description", in.storage.device);
  ojson& settings = doc["settings"];
  settings["size_mb"] = in.plan.size_mb;
  settings["duration_ms"] = in.plan.duration_ms;
  settings["mask"] = in.plan.mask;
  settings["tests"] = tests_json(in.plan);
  settings["runs"] = in.plan.runs;
  settings["latency"] = in.latency;
  if (!seed) {
    settings["profile"] = utf8_text(in.plan.profile);
    settings["data"] = data_name(in.plan.data);
    settings["pause_ms"] = in.plan.pause_ms;
    settings["engine"] = in.plan.engine;
    settings["rows"] = rows_json(in.plan);
  }
  // A start of 0 means there is no schedule. The clock's state is written only beside one, and
  // only when it is known.
  if (in.plan.start_at_ns > 0) {
    // Hosts of one schedule ran test k in the same slot; merge adds them up
    // when every document names the same start and slot.
    doc["schedule"] = {{"start_at_ns", in.plan.start_at_ns},
                       {"start_at", rfc3339_ns(in.plan.start_at_ns)},
                       {"slot_ns", in.plan.slot_ns}};
    if (in.clock.known) {
      doc["clock"] = {{"synchronised", in.clock.synchronised},
                      {"offset_ns", in.clock.offset_ns},
                      {"max_error_ns", in.clock.max_error_ns}};
    }
  }
  doc["started_at"] = utf8_text(in.started_at);
  doc["finished_at"] = utf8_text(in.finished_at);

  // A copy, because the loop below adds a warning for each detail report that it leaves out; the
  // list is therefore written after the loop.
  std::vector<std::string> warnings = in.warnings;
  std::vector<RunReport> reports;
  std::vector<std::array<Histogram, kMaxTests>> hists;
  ojson runs = ojson::array();
  for (size_t r = 0; r < in.records.size(); ++r) {
    const RunReport& report = in.records[r].report;
    ojson run;
    // The last argument turns exceptions off, so malformed text comes back as a discarded value,
    // which the next line tests.
    run["result"] = ojson::parse(report.raw, nullptr, false);
    if (run["result"].is_discarded()) {
      return Error{"malformed result report of run " + std::to_string(r + 1)};
    }
    if (report.has_detail && report.detail.tree) {
      run["detail"] = *report.detail.tree;
      // Pushed only together with the detail, so the percentiles in the summary rest on the same
      // histograms as the document's detail reports.
      hists.push_back(report.detail.histograms);
    } else if (!report.detail_error.empty()) {
      warnings.push_back("the library's detail report of run " + std::to_string(r + 1) +
                         " is left out: " + report.detail_error);
    }
    // The measured tests, a failed run's too (keep_measured): the witness
    // judges what a test moved.
    ojson served = ojson::object();
    for (int i = 0; i < test_count(in.plan); ++i) {
      // A test that did not finish gets no verdict, and replay_of asks for none.
      if (!report.tests[i].done) continue;
      const ServedFrom& w = in.records[r].served[static_cast<size_t>(i)];
      ojson t;
      t["verdict"] = served_name(w.verdict);
      t["test_bytes"] = w.test_bytes;
      t["device_bytes"] = w.device_bytes;
      served[test_key(in.plan, i)] = std::move(t);
    }
    run["served_from"] = std::move(served);
    runs.push_back(std::move(run));
    // The summary holds the figures of the result reports; a failed run's
    // has none.
    RunReport summed = report;
    // Works on a copy, so the verdicts above still used the tests of a failed run while the
    // summary leaves them out. Reading the document back with document_of summarises the result
    // reports as well, and the two summaries have to agree.
    if (summed.state == KESTRUM_STATE_ERROR) summed.tests = {};
    reports.push_back(std::move(summed));
  }
  doc["runs"] = std::move(runs);
  // The order matters: the summary's entries have to exist before add_cliffs adds to them.
  doc["summary"] = summary_json(summarize_runs(reports, hists), in.plan);
  add_cliffs(&doc["summary"], reports, in.plan);
  doc["warnings"] = utf8_texts(warnings);
  doc["outcome"] = text_or_null(in.outcome);
  doc["notes"] = utf8_texts(in.notes);
  // The text is made before the tree is moved into the views. They hold a plain json, which sorts
  // its keys, so the order written above survives in the text alone.
  std::string text = doc.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
  return views_of(std::make_shared<const json>(std::move(doc)), std::move(text),
                  "the result document");
}

Result<ResultDocument> result_document_of(json&& tree, std::string text,
                                          const std::string& file) {
  // `text` is kept as given and not made again from the tree, so the caller has to pass the text
  // that the tree was parsed from.
  return views_of(std::make_shared<const json>(std::move(tree)), std::move(text), file);
}

Result<> check_figure(const std::string& what, double v, double max) {
  // Both ends count as valid, so 0 and `max` pass. A negative value, one above `max`, an infinity
  // and a NaN fail.
  if (std::isfinite(v) && v >= 0 && v <= max) return {};
  char text[128];
  snprintf(text, sizeof text, " is %.6g, not a figure a run can give (0 to %.6g)", v, max);
  return Error{what + text};
}

Result<json> parse_document_json(std::string_view text, const std::string& file) {
  // Done on the raw text, so that a document nested too deeply is refused before a tree is built
  // from it. The scan stops one level past the limit.
  if (nesting_depth(text, kDocumentMaxDepth) > kDocumentMaxDepth) {
    return Error{file + ": nested deeper than " + std::to_string(kDocumentMaxDepth) +
                 " levels, not a result document"};
  }
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // The JSON library reports by exception; it stops here.
    return Error{file + ": not valid JSON (malformed or cut short at byte " +
                 std::to_string(e.byte) + ")"};
  } catch (const json::exception& e) {
    // A number beyond a double's range, and whatever else the parser finds.
    return Error{file + ": not valid JSON (" + json_reason(e) + ")"};
  }
}

Result<Document> parse_document(std::string_view text, const std::string& file) {
  Result<json> j = parse_document_json(text, file);
  if (!j) return j.error();
  return document_of(*j, file);
}

namespace {

// The optional fields of a document that no figure depends on: the
// machine's description and the target's mount, device and end time.
void read_described(const json& j, Document* d) {
  auto object = [](const json& o, const char* key) -> const json& {
    // Static, because the lambda returns a reference that has to outlive the call.
    static const json kNone = json::object();
    return o.contains(key) && o[key].is_object() ? o[key] : kNone;
  };
  auto text = [](const json& o, const char* key) {
    return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
  };
  auto number = [](const json& o, const char* key) {
    return o.contains(key) && o[key].is_number() ? o[key].get<double>() : 0.0;
  };
  const json& host = object(j, "host");
  // Taken from the document already read, so document_of must have set d->hostname before the
  // call.
  d->host.hostname = d->hostname;
  d->host.kernel = text(host, "kernel");
  d->host.cpu_model = text(host, "cpu_model");
  // Clamped before the cast, since converting a double that does not fit the integer type is
  // undefined: -4 becomes 0 and 1e300 becomes 1000000000, which an int holds.
  d->host.cores = static_cast<int>(std::clamp(number(host, "cores"), 0.0, 1e9));
  d->host.memory_bytes = static_cast<uint64_t>(std::clamp(number(host, "memory_bytes"), 0.0, 1e18));
  const json& target = object(j, "target");
  d->mount_point = text(target, "mount_point");
  d->source = text(target, "source");
  if (target.contains("device") && target["device"].is_object()) {
    const json& dev = target["device"];
    DeviceInfo info;
    info.name = text(dev, "name");
    info.disk = text(dev, "disk");
    info.model = text(dev, "model");
    info.size_bytes = static_cast<uint64_t>(std::clamp(number(dev, "size_bytes"), 0.0, 1e18));
    if (dev.contains("rotational") && dev["rotational"].is_boolean()) {
      info.rotational = dev["rotational"].get<bool>();
    }
    d->device = std::move(info);
  }
  d->finished_at = text(j, "finished_at");
}

}  // namespace

Result<Document> document_of(const json& j, const std::string& file) {
  if (!j.is_object() || !j.contains("schema") || !j["schema"].is_string()) {
    return Error{file + ": not a kestrum result document (it has no \"schema\")"};
  }
  const std::string schema = j["schema"].get<std::string>();
  const std::string prefix = kDocumentSchemaPrefix;
  // rfind with position 0 tests whether the schema starts with the prefix; what follows has to be
  // digits alone.
  const std::string number = schema.rfind(prefix, 0) == 0 ? schema.substr(prefix.size()) : "";
  // Eight digits at most, so atoi cannot overflow an int.
  const bool digits = !number.empty() && number.size() < 9 &&
                      number.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) return Error{file + ": not a kestrum result document (schema \"" + schema + "\")"};
  const int n = std::atoi(number.c_str());
  // A higher number is reported apart from an unknown one, because the user can act on it by
  // getting a newer program.
  if (n > kDocumentSchemaNumber) {
    return Error{file + ": schema " + schema + " is newer than this kestrum reads (" + prefix +
                 std::to_string(kDocumentSchemaNumber) + "); use a newer kestrum"};
  }
  if (n != kDocumentSchemaNumber && n != kSeedDocumentSchemaNumber) {
    return Error{file + ": unknown schema " + schema};
  }

  Document d;
  d.file = file;
  d.schema = n;
  std::vector<std::array<Histogram, kMaxTests>> hists;
  try {
    d.name = j.at("host").at("name").get<std::string>();
    d.hostname = j.at("host").at("hostname").get<std::string>();
    d.cli_version = j.at("kestrum").at("cli").get<std::string>();
    d.lib_version = j.at("kestrum").at("library").get<std::string>();
    d.dir = j.at("target").at("dir").get<std::string>();
    // The key is required but may be null, which is how build_document writes an unknown file
    // system.
    const json& fs = j.at("target").at("fs_type");
    d.fs_type = fs.is_null() ? "" : fs.get<std::string>();
    d.memory = j.at("target").at("memory").get<bool>();
    const json& s = j.at("settings");
    // A /2 document's rows, data, pause and profile, each within what a
    // plan can have; a /1 document ran the seed's eight with its data.
    if (n == kDocumentSchemaNumber) {
      // The rows have to be in place before the mask is checked, since its upper bound is the
      // plan's all_mask: 255 for eight rows.
      if (Result<> ok = read_plan(s, &d.plan); !ok) return Error{file + ": " + ok.error().text};
    } else {
      d.plan.rows = seed_rows();
    }
    // The settings within the library's limits, as every run had them: a
    // /1 document's within kestrum_start's.
    const Result<int64_t> size_mb =
        whole_in(s.at("size_mb"), "settings: size_mb", KESTRUM_MIN_SIZE_MB,
                 n == kDocumentSchemaNumber ? kPlanMaxSizeMb : KESTRUM_MAX_SIZE_MB);
    const Result<int64_t> duration_ms = whole_in(s.at("duration_ms"), "settings: duration_ms",
                                                 KESTRUM_MIN_DURATION_MS, KESTRUM_MAX_DURATION_MS);
    const Result<int64_t> mask =
        whole_in(s.at("mask"), "settings: mask", 1, static_cast<int64_t>(d.plan.all_mask()));
    const Result<int64_t> runs_asked = whole_in(s.at("runs"), "settings: runs", 1, kMaxRuns);
    for (const Result<int64_t>* r : {&size_mb, &duration_ms, &mask, &runs_asked}) {
      if (!*r) return Error{file + ": " + r->error().text};
    }
    d.plan.size_mb = static_cast<int32_t>(*size_mb);
    d.plan.duration_ms = static_cast<uint32_t>(*duration_ms);
    d.plan.mask = static_cast<uint32_t>(*mask);
    d.plan.runs = static_cast<int>(*runs_asked);
    d.started_at = j.at("started_at").get<std::string>();
    const json& runs = j.at("runs");
    if (!runs.is_array()) return Error{file + ": malformed result document: \"runs\" is not a list"};
    if (runs.size() > static_cast<size_t>(kMaxRuns)) {
      return Error{file + ": " + std::to_string(runs.size()) + " runs, more than a document holds (" +
                   std::to_string(kMaxRuns) + ")"};
    }
    for (size_t r = 0; r < runs.size(); ++r) {
      const std::string where = file + ": run " + std::to_string(r + 1) + ": ";
      const json& result = runs[r].at("result");
      // The figures are checked before result_of converts them, so a number out of range is
      // refused before the conversion.
      if (Result<> ok = check_result_report(result); !ok) return Error{where + ok.error().text};
      Result<RunReport> report = result_of(result, &d.plan);
      if (!report) return Error{where + report.error().text};
      // The document keeps the error of the first run that failed; later ones stay in their own
      // reports.
      if (report->state == KESTRUM_STATE_ERROR && d.error.empty()) d.error = report->error;
      d.runs.push_back(std::move(*report));
      // A detail report that known_detail does not accept is skipped and the run still counts. One
      // that it accepts and check_detail refuses makes the whole document fail.
      if (runs[r].contains("detail") && known_detail(runs[r]["detail"])) {
        Result<std::array<Histogram, kMaxTests>> h = check_detail(runs[r]["detail"], &d.plan.rows);
        if (!h) return Error{where + h.error().text};
        hists.push_back(std::move(*h));
      }
    }
  } catch (const json::exception& e) {
    // The JSON library reports by exception; it stops here.
    return Error{file + ": malformed result document: " + json_reason(e)};
  }
  // The summary is worked out afresh from the runs; the "summary" stored in the document is not
  // read.
  d.tests = summarize_runs(d.runs, hists);
  read_described(j, &d);
  return d;
}

// Builds what the text reports need from the tree and from `d`, which must have been read from the
// same tree: the runs are matched by index and the tests by their position in the plan.
Result<Replay> replay_of(const json& j, const Document& d) {
  Replay out;
  Context& c = out.ctx;
  // Shown to a person, like the run's own header.
  c.cli_version = d.cli_version;
  c.lib_version = d.lib_version;
  c.memory = d.memory;
  c.plan = d.plan;
  auto text_of = [](const json& o, const char* key) {
    return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
  };
  // A name that was not UTF-8 has its printable form beside it.
  auto shown = [&](const json& o, const char* key, const std::string& raw) {
    const std::string kept = text_of(o, (std::string(key) + "_printable").c_str());
    // build_document stores the printable form only when the name lost bytes; otherwise it is made
    // here from the name itself.
    return kept.empty() ? printable(raw) : kept;
  };
  try {
    const json& target = j.at("target");
    c.dir = shown(target, "dir", d.dir);
    c.fs_type = shown(target, "fs_type", d.fs_type);
    c.device = shown(target, "device_description", text_of(target, "device_description"));
    const json& s = j.at("settings");
    c.latency = s.contains("latency") && s["latency"].get<bool>();
    c.outcome = text_of(j, "outcome");
    c.warnings = j.at("warnings").get<std::vector<std::string>>();
    // The outcome follows the run's warnings in the list; the report
    // shows it above the table instead.
    if (!c.outcome.empty()) {
      // Searches from the end, so the last warning equal to the outcome is removed and an earlier
      // one with the same words stays. The base() of a reverse iterator points one element further
      // on, hence the std::next.
      const auto last = std::find(c.warnings.rbegin(), c.warnings.rend(), c.outcome);
      if (last != c.warnings.rend()) c.warnings.erase(std::next(last).base());
    }
    if (j.contains("notes")) c.notes = j["notes"].get<std::vector<std::string>>();
    const json& runs = j.at("runs");
    for (size_t r = 0; r < runs.size() && r < d.runs.size(); ++r) {
      // A copy, as `d` is const and the detail is added to the report.
      RunReport report = d.runs[r];
      if (runs[r].contains("detail") && known_detail(runs[r]["detail"])) {
        // When detail_of fails, the run is shown without its detail instead of ending the replay.
        if (Result<RunDetail> detail = detail_of(runs[r]["detail"], &d.plan.rows); detail) {
          report.detail = std::move(*detail);
          report.has_detail = true;
          // Comes after the detail is in place and before the loops below, which look at the tests
          // of the report.
          keep_measured(&report);
        }
      }
      if (runs[r].contains("served_from")) {
        for (int i = 0; i < test_count(d.plan); ++i) {
          const json& served = runs[r]["served_from"];
          const std::string key = test_key(d.plan, i);
          if (!report.tests[i].done || !served.contains(key)) continue;
          if (text_of(served[key], "verdict") == served_name(Served::cache)) {
            // Set when one run had the cache verdict and not cleared by a later run, so the mark
            // speaks for the test over the whole set of runs.
            c.cached[i] = true;
          }
        }
      }
      if (report.state == KESTRUM_STATE_ERROR) {
        out.failed = true;
        const std::string test = failed_test(report);
        for (int i = 0; i < test_count(d.plan); ++i) {
          // Rows may share a label, so the name alone is not enough: the first one that the detail
          // lists as present and not done is taken to be the test that failed. An empty name marks
          // none.
          if (!test.empty() && test_label(d.plan, i) == test && report.detail.tests[i].present &&
              !report.detail.tests[i].done) {
            c.failed[i] = true;
            break;
          }
        }
      }
      out.runs.push_back(std::move(report));
    }
  } catch (const json::exception& e) {
    // The JSON library reports by exception; it stops here.
    return Error{d.file + ": malformed result document: " + json_reason(e)};
  }
  return out;
}

Result<std::string> read_document_text(const std::string& path) {
  const bool from_stdin = path == "-";
  // O_NONBLOCK: opening a FIFO must not wait for a writer; what is opened
  // is then refused unless it is a regular file.
  const int fd = from_stdin ? STDIN_FILENO
                            : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error{path + ": " + strerror(errno)};
  // Every way out after the open goes through this, so the descriptor is closed, except standard
  // input, which belongs to the caller. The error text is built before the call, so close cannot
  // change the errno it is made from.
  auto done = [&](Result<std::string> r) {
    if (!from_stdin) close(fd);
    return r;
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return done(Error{path + ": " + strerror(errno)});
  // Standard input may be a pipe or a terminal, so the kind of file is judged only for a path.
  if (!from_stdin) {
    if (S_ISDIR(st.st_mode)) return done(Error{path + ": " + strerror(EISDIR)});
    if (!S_ISREG(st.st_mode)) {
      const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                         : S_ISCHR(st.st_mode)  ? "a character device"
                         : S_ISBLK(st.st_mode)  ? "a block device"
                         : S_ISSOCK(st.st_mode) ? "a socket"
                                                : "not a file";
      return done(Error{path + ": " + kind +
                        ", not a regular file; a document is read from a file or from "
                        "standard input (-)"});
    }
  }
  const std::string too_large = path + ": larger than " +
                                std::to_string(kDocumentMaxBytes >> 20) +
                                " MiB, not a result document";
  // Refuses a large file before reading it. The size of a pipe says nothing, so the loop checks
  // the bound as well.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kDocumentMaxBytes) {
    return done(Error{too_large});
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A read that a signal interrupts is tried again; other failures end the reading, and the part
    // already read is dropped.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done(Error{path + ": " + strerror(errno)});
    if (n == 0) break;
    // A file that grows while read, or a pipe, stops at the bound too.
    if (static_cast<size_t>(n) > kDocumentMaxBytes - text.size()) return done(Error{too_large});
    text.append(buf, static_cast<size_t>(n));
  }
  // Blank text counts as empty here, which gives a clearer message than the parser's. The text is
  // returned untrimmed.
  if (trimmed(text).empty()) return done(Error{path + ": empty file, not a result document"});
  return done(std::move(text));
}

Result<Document> read_document(const std::string& path) {
  Result<std::string> text = read_document_text(path);
  if (!text) return text.error();
  // The path goes along as the name that the messages begin with, so for standard input they begin
  // with "-".
  return parse_document(*text, path);
}

}  // namespace kcli
