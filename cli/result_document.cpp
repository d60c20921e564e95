// Building the result document from what a command measured, and reading
// documents back: the host and device probes, the per-test summary and the
// checks a document from elsewhere has to pass.
#include "result_document.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace kcli {

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// The percentiles a summary gives, with the detail report's key names.
struct Quantile {
  const char* key;
  double q;
};
// The order here is the order of the keys in the document, since percentiles_json writes them into
// an ordered object.
constexpr Quantile kQuantiles[] = {
    {"p50", 0.5}, {"p90", 0.9}, {"p99", 0.99}, {"p99_9", 0.999}, {"p99_99", 0.9999}};

// Strips spaces, tabs and newlines only; a carriage return stays. Text made up of nothing else
// becomes empty, which read_document_text uses to recognise a blank file.
std::string trimmed(std::string s) {
  const size_t first = s.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  const size_t last = s.find_last_not_of(" \t\n");
  return s.substr(first, last - first + 1);
}

// A file that cannot be opened gives an empty string and no error. The stream is read to its end
// without asking for a size, because files under /proc report a size of zero.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The histograms of the measured tests of one detail report, indexed like
// kPlan; tests that did not finish (or are absent) stay empty.
Result<std::array<Histogram, kTestCount>> histograms_of(const json& detail) {
  std::array<Histogram, kTestCount> out;
  // at() and get() throw json::exception for a missing key or a wrong type, and both callers catch
  // it. Only a bad bucket comes back as an Error.
  for (const json& t : detail.at("tests")) {
    const int i = plan_index(t.at("test").get<std::string>());
    if (i < 0 || t.at("done").get<int>() == 0) continue;
    Histogram& h = out[static_cast<size_t>(i)];
    h.min_us = t.at("lat_us").at("min").get<double>();
    h.max_us = t.at("lat_us").at("max").get<double>();
    for (const json& bucket : t.at("histogram_ns")) {
      // A bucket is a pair: its lower bound in nanoseconds, then the number of transfers in it.
      const auto lower = bucket.at(0).get<uint64_t>();
      // The counts are later merged over runs and read as percentiles, which has a meaning only
      // when all histograms share the same bucket bounds.
      if (!is_bucket_lower(lower)) {
        return Error{"histogram bucket " + std::to_string(lower) + " ns of " + kPlan[i].label +
                     " is not a bucket of the library's layout"};
      }
      h.add(lower, bucket.at(1).get<uint64_t>());
    }
  }
  return out;
}

// A detail report the CLI reads: the layout it knows.
bool known_detail(const json& detail) {
  // is_object() has to come first because value() throws on anything else. A missing schema reads
  // as 0 and so counts as unknown.
  return detail.is_object() && detail.value("schema", 0) == 1;
}

// Transfers of all runs are pooled into one histogram per test, so the percentiles are those of
// the pool and not a median over runs. `hists` may be shorter than `runs`, as a run without a
// usable detail report adds none; its entries do not pair up with the runs by index.
std::array<TestRecord, kTestCount> summarize_runs(
    const std::vector<RunReport>& runs, const std::vector<std::array<Histogram, kTestCount>>& hists) {
  std::array<TestRecord, kTestCount> out;
  const Stats stats = aggregate(runs);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].mbps = stats[i].mbps;
    out[i].iops = stats[i].iops;
    out[i].lat_us = stats[i].lat_us;
    for (const auto& h : hists) out[i].histogram.merge(h[i]);
  }
  return out;
}

// An object keyed by test that holds only measured tests, so a reader has to expect absent keys.
// The run count is taken from mbps because the three figures are always counted together.
ojson summary_json(const std::array<TestRecord, kTestCount>& tests) {
  ojson out = ojson::object();
  for (int i = 0; i < kTestCount; ++i) {
    const TestRecord& t = tests[static_cast<size_t>(i)];
    if (t.mbps.n == 0) continue;
    ojson s;
    s["test"] = kPlan[i].label;
    s["runs"] = t.mbps.n;
    s["mbps"] = stat_json(t.mbps);
    s["iops"] = stat_json(t.iops);
    s["lat_us"] = stat_json(t.lat_us);
    // Left out when no run supplied a histogram for the test.
    if (!t.histogram.empty()) s["lat_percentiles_us"] = percentiles_json(t.histogram);
    out[kPlan[i].key] = s;
  }
  return out;
}

// The readable twin of the mask, in plan order. parse_document takes the selection from the mask
// and does not read this list.
ojson tests_json(uint32_t mask) {
  ojson out = ojson::array();
  for (const PlanTest& t : kPlan) {
    if ((mask & t.bit) != 0) out.push_back(t.key);
  }
  return out;
}

// Null stands for unknown at two levels: the whole device, or just its model or rotational flag.
// The flag thus has three states, and a missing answer is not written as false.
ojson device_json(const std::optional<DeviceInfo>& d) {
  if (!d) return nullptr;
  ojson j;
  j["name"] = d->name;
  j["disk"] = d->disk;
  j["model"] = d->model.empty() ? ojson(nullptr) : ojson(d->model);
  j["size_bytes"] = d->size_bytes;
  j["rotational"] = d->rotational ? ojson(*d->rotational) : ojson(nullptr);
  return j;
}

// nlohmann's messages begin with "[json.exception.type_error.302] ".
std::string json_reason(const json::exception& e) {
  std::string what = e.what();
  const size_t close = what.find("] ");
  // Cuts just behind the first "] ", so "[json.exception.type_error.302] type must be string"
  // leaves "type must be string". A message without that mark is kept whole.
  return close == std::string::npos ? what : what.substr(close + 2);
}

}  // namespace

// The run count `n` is not written here; summary_json states it once for all three figures.
ojson stat_json(const Stat& s) {
  ojson j;
  j["median"] = s.median;
  j["min"] = s.min;
  j["max"] = s.max;
  return j;
}

// Minimum and maximum are the recorded values, while the percentiles are worked out from the
// buckets. summary_json calls this only for a histogram that has data.
ojson percentiles_json(const Histogram& h) {
  ojson p;
  p["transfers"] = h.total;
  p["min"] = h.min_us;
  for (const Quantile& q : kQuantiles) p[q.key] = percentile_us(h, q.q);
  p["max"] = h.max_us;
  return p;
}

// The outer loop runs over the keys, so an earlier key wins wherever it stands in the text. Names
// have to match exactly, including case: the numeric "model" line of an x86 system is not taken
// for "Model". A key with an empty value is passed over and the search goes on.
std::string parse_cpu_model(std::string_view cpuinfo) {
  for (const char* key : {"model name", "Model", "Hardware", "cpu model"}) {
    size_t pos = 0;
    while (pos < cpuinfo.size()) {
      size_t end = cpuinfo.find('\n', pos);
      // The last line may lack a newline. `pos` then ends up beyond the text, which stops the
      // loop.
      if (end == std::string_view::npos) end = cpuinfo.size();
      const std::string_view line = cpuinfo.substr(pos, end - pos);
      pos = end + 1;
      // Splits at the first colon, so a value that itself contains colons stays whole.
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (trimmed(std::string(line.substr(0, colon))) != key) continue;
      const std::string value = trimmed(std::string(line.substr(colon + 1)));
      if (!value.empty()) return value;
    }
  }
  return "";
}

// The probes are independent: one that fails leaves its own fields without a value and does not
// stop the others.
HostInfo probe_host() {
  HostInfo h;
  struct utsname u;
  if (uname(&u) == 0) {
    h.hostname = u.nodename;
    h.kernel = u.release;
  }
  h.cpu_model = parse_cpu_model(read_text("/proc/cpuinfo"));
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, so 0 cores stands for an unknown number.
  h.cores = cores > 0 ? static_cast<int>(cores) : 0;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  // Both factors are widened before the multiplication, because the product can exceed a 32-bit
  // long.
  if (pages > 0 && page > 0) h.memory_bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  return h;
}

// gmtime_r fills a local structure, so no static buffer is shared between threads. If the time
// cannot be converted, the start of the epoch keeps the field a well-formed timestamp.
std::string rfc3339_utc(std::time_t t) {
  struct tm tm;
  char text[32];
  if (gmtime_r(&t, &tm) == nullptr || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
    return "1970-01-01T00:00:00Z";
  }
  return text;
}

// Keys are written in the order they are assigned here. A result text that does not parse ends the
// build with an error, while a detail report with a bad bucket is left out with a warning.
Result<std::string> build_document(const DocumentInput& in) {
  ojson doc;
  doc["schema"] = std::string(kDocumentSchemaPrefix) + std::to_string(kDocumentSchemaNumber);
  doc["kestrum"]["cli"] = in.cli_version;
  doc["kestrum"]["library"] = in.lib_version;
  // ordered_json keeps its members in a vector, so adding a key to `doc` can move the existing
  // ones. Finish with `host`, and likewise `target` and `settings`, before adding the next key to
  // `doc`.
  ojson& host = doc["host"];
  host["name"] = in.name.empty() ? in.host.hostname : in.name;
  host["hostname"] = in.host.hostname;
  host["kernel"] = in.host.kernel;
  host["cpu_model"] = in.host.cpu_model.empty() ? ojson(nullptr) : ojson(in.host.cpu_model);
  host["cores"] = in.host.cores;
  host["memory_bytes"] = in.host.memory_bytes;
  ojson& target = doc["target"];
  target["dir"] = in.storage.path;
  target["fs_type"] = in.storage.fs_type.empty() ? ojson(nullptr) : ojson(in.storage.fs_type);
  target["mount_point"] =
      in.storage.mount_point.empty() ? ojson(nullptr) : ojson(in.storage.mount_point);
  target["source"] = in.storage.source.empty() ? ojson(nullptr) : ojson(in.storage.source);
  target["memory"] = in.storage.memory;
  target["device"] = device_json(in.device);
  ojson& settings = doc["settings"];
  settings["size_mb"] = in.size_mb;
  settings["duration_ms"] = in.duration_ms;
  settings["mask"] = in.mask;
  settings["tests"] = tests_json(in.mask);
  settings["runs"] = in.runs;
  doc["started_at"] = in.started_at;
  doc["finished_at"] = in.finished_at;

  // A copy, because the loop below may add to it; for the same reason the warnings go into the
  // document after the runs.
  std::vector<std::string> warnings = in.warnings;
  std::vector<RunReport> reports;
  std::vector<std::array<Histogram, kTestCount>> hists;
  ojson runs = ojson::array();
  for (size_t r = 0; r < in.run_texts.size(); ++r) {
    const RunTexts& texts = in.run_texts[r];
    Result<RunReport> report = parse_result(texts.result);
    if (!report) return report.error();
    ojson run;
    // Parsed again as ordered JSON to keep the library's key order. parse_result has already
    // accepted this text.
    run["result"] = ojson::parse(texts.result);
    if (!texts.detail.empty()) {
      const json detail = json::parse(texts.detail, nullptr, false);
      // Begins as an error, so that a text which fails the check below takes the same path as one
      // whose histograms cannot be read.
      Result<std::array<Histogram, kTestCount>> h = Error{"not JSON"};
      if (!detail.is_discarded() && known_detail(detail)) {
        try {
          h = histograms_of(detail);
        } catch (const json::exception& e) {
          // The JSON library reports by exception; it stops here.
          h = Error{json_reason(e)};
        }
      }
      if (h) {
        run["detail"] = ojson::parse(texts.detail);
        hists.push_back(*h);
      } else {
        warnings.push_back("the library's detail report of run " + std::to_string(r + 1) +
                           " is left out: " + h.error().text);
      }
    }
    // Only the measured tests: the witness judges what a test moved.
    ojson served = ojson::object();
    for (int i = 0; i < kTestCount; ++i) {
      // The tests of an error report are all undone, so such a run gets an empty object here.
      if (!report->tests[i].done) continue;
      const ServedFrom& w = texts.served[static_cast<size_t>(i)];
      ojson t;
      t["verdict"] = served_name(w.verdict);
      t["test_bytes"] = w.test_bytes;
      t["device_bytes"] = w.device_bytes;
      served[kPlan[i].key] = std::move(t);
    }
    run["served_from"] = std::move(served);
    runs.push_back(std::move(run));
    // The report is moved away last because the loop above still reads it.
    reports.push_back(std::move(*report));
  }
  doc["runs"] = std::move(runs);
  doc["summary"] = summary_json(summarize_runs(reports, hists));
  doc["warnings"] = warnings;
  // Writes a single compact line. Names from the system, such as a directory, need not be valid
  // UTF-8; the replace handler substitutes a replacement character where dump() would otherwise
  // throw.
  return doc.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

// Checks go from the outside in: JSON syntax, then the schema, then the fields, so a foreign file
// is named as such before any missing key is reported. `file` is not opened; it labels messages
// and the returned document.
Result<Document> parse_document(std::string_view text, const std::string& file) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    // Parse again for the place: only the exception carries it.
    try {
      const json again = json::parse(text);
      (void)again;
    } catch (const json::parse_error& e) {
      // The JSON library reports by exception; it stops here.
      return Error{file + ": not valid JSON (malformed or cut short at byte " +
                   std::to_string(e.byte) + ")"};
    }
    return Error{file + ": not valid JSON"};
  }
  if (!j.is_object() || !j.contains("schema") || !j["schema"].is_string()) {
    return Error{file + ": not a kestrum result document (it has no \"schema\")"};
  }
  const std::string schema = j["schema"].get<std::string>();
  const std::string prefix = kDocumentSchemaPrefix;
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  const std::string number = schema.rfind(prefix, 0) == 0 ? schema.substr(prefix.size()) : "";
  // At most eight digits are accepted, so the largest number, 99999999, fits an int and atoi
  // cannot overflow.
  const bool digits = !number.empty() && number.size() < 9 &&
                      number.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) return Error{file + ": not a kestrum result document (schema \"" + schema + "\")"};
  const int n = std::atoi(number.c_str());
  if (n > kDocumentSchemaNumber) {
    return Error{file + ": schema " + schema + " is newer than this kestrum reads (" + prefix +
                 std::to_string(kDocumentSchemaNumber) + "); use a newer kestrum"};
  }
  if (n != kDocumentSchemaNumber) return Error{file + ": unknown schema " + schema};

  Document d;
  d.file = file;
  std::vector<std::array<Histogram, kTestCount>> hists;
  try {
    d.name = j.at("host").at("name").get<std::string>();
    d.hostname = j.at("host").at("hostname").get<std::string>();
    d.cli_version = j.at("kestrum").at("cli").get<std::string>();
    d.lib_version = j.at("kestrum").at("library").get<std::string>();
    d.dir = j.at("target").at("dir").get<std::string>();
    // build_document writes null for an unknown file system, and here that turns back into an
    // empty string. The key itself has to be present.
    const json& fs = j.at("target").at("fs_type");
    d.fs_type = fs.is_null() ? "" : fs.get<std::string>();
    d.memory = j.at("target").at("memory").get<bool>();
    const json& s = j.at("settings");
    d.size_mb = s.at("size_mb").get<int32_t>();
    d.duration_ms = s.at("duration_ms").get<uint32_t>();
    d.mask = s.at("mask").get<uint32_t>();
    d.runs_asked = s.at("runs").get<int>();
    d.started_at = j.at("started_at").get<std::string>();
    const json& runs = j.at("runs");
    if (!runs.is_array()) return Error{file + ": malformed result document: \"runs\" is not a list"};
    for (size_t r = 0; r < runs.size(); ++r) {
      // Turned back into text so that parse_result applies the same checks as to a fresh run. The
      // `raw` of such a report is therefore a compact copy with sorted keys, not the library's own
      // bytes.
      Result<RunReport> report = parse_result(runs[r].at("result").dump());
      if (!report) return Error{file + ": run " + std::to_string(r + 1) + ": " + report.error().text};
      // Only the first error is kept for the document, but the failed run still joins the list and
      // aggregate passes over it.
      if (report->state == KESTRUM_STATE_ERROR && d.error.empty()) d.error = report->error;
      d.runs.push_back(std::move(*report));
      if (runs[r].contains("detail") && known_detail(runs[r]["detail"])) {
        Result<std::array<Histogram, kTestCount>> h = histograms_of(runs[r]["detail"]);
        // Stricter than build_document: a bad bucket refuses the whole document here, whereas a
        // detail report of another numbered layout is skipped.
        if (!h) return Error{file + ": run " + std::to_string(r + 1) + ": " + h.error().text};
        hists.push_back(std::move(*h));
      }
    }
  } catch (const json::exception& e) {
    // The JSON library reports by exception; it stops here.
    return Error{file + ": malformed result document: " + json_reason(e)};
  }
  // The figures are worked out again from the runs; the summary stored in the document is not
  // read.
  d.tests = summarize_runs(d.runs, hists);
  return d;
}

Result<std::string> read_document_text(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{path + ": " + strerror(errno)};
  struct stat st;
  // Opening a directory for reading succeeds, so it has to be recognised here to get a clear
  // message. The error is saved in `err` because close() may change errno.
  int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (err != 0) {
    close(fd);
    return Error{path + ": " + strerror(err)};
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure, so the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      close(fd);
      return Error{path + ": " + strerror(err)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // Catches a blank file early, with a plainer message than the JSON parser would give. The text
  // itself is returned untrimmed.
  if (trimmed(text).empty()) return Error{path + ": empty file, not a result document"};
  return text;
}

Result<Document> read_document(const std::string& path) {
  Result<std::string> text = read_document_text(path);
  if (!text) return text.error();
  return parse_document(*text, path);
}

}  // namespace kcli
