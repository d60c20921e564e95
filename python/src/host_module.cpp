// kestrum._host: the host core (kestrum_host) as the Python binding's
// compiled module. It gives Python what the command line does for a run:
// the directory's prechecks with the errno behind a refusal, the run loop
// with its warnings, notes and outcome, and the result document. The
// package (kestrum/__init__.py) shapes these into its public calls; this
// module words nothing of its own.
//
// Threads: a Run is driven by one Python thread at a time (run() owns its
// Run). The GIL is released while the run loop steps, since a step that
// ends a session blocks while the library joins its thread; the steps of
// all Runs take one lock instead, because the library's calls must come one
// at a time.
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "kestrum.h"
#include "model/plan.h"
#include "model/result_document.h"
#include "model/storage_info.h"
#include "run/run_loop.h"
#include "run/runner.h"
#include "run/storage.h"

namespace py = pybind11;

namespace {

using namespace kcli;

py::object text_or_none(const std::string& s) {
  return s.empty() ? py::object(py::none()) : py::object(py::str(s));
}

// The target as the result document names its fields.
py::dict target_dict(const Storage& s) {
  py::dict d;
  d["dir"] = s.path;
  d["fs_type"] = text_or_none(s.fs_type);
  d["mount_point"] = text_or_none(s.mount_point);
  d["source"] = text_or_none(s.source);
  d["device_description"] = text_or_none(s.device);
  d["memory"] = s.memory;
  return d;
}

py::dict progress_dict(const Progress& p) {
  py::dict d;
  d["state"] = p.state;
  d["current_test"] = p.current_test;
  d["test_index"] = p.test_index;
  d["tests_total"] = p.tests_total;
  d["tests_done"] = p.tests_done;
  d["live_mbps"] = p.live_mbps;
  d["prep_pct"] = p.prep_pct;
  d["percent"] = p.percent;
  return d;
}

// (0, "", target) when `dir` can hold a test file of `size_mb` MiB, else
// (errno, the command line's words, None).
py::tuple precheck(const std::string& dir, int32_t size_mb) {
  RunPlan plan;
  plan.size_mb = size_mb;
  Result<Storage> s = precheck_dir(dir, plan);
  if (!s) return py::make_tuple(s.error().err, s.error().text, py::none());
  return py::make_tuple(0, "", target_dict(*s));
}

// Held around every step of every Run: the library's calls never overlap.
std::mutex g_library_calls;

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Keeps the latest progress report for the package to read between steps.
class LatestProgress final : public ProgressSink {
 public:
  void begin_run(int, double) override {}
  void update(const Progress& p, double) override { latest_ = p; }
  void clear() override {}
  void end_run() override {}
  const std::optional<Progress>& latest() const { return latest_; }

 private:
  std::optional<Progress> latest_;
};

// The runs of one plan on a prechecked directory, stepped from Python.
class Run {
 public:
  Run(const RunPlan& plan, Storage storage, std::string program_version, std::string label)
      : plan_(plan),
        storage_(std::move(storage)),
        program_version_(std::move(program_version)),
        label_(std::move(label)),
        dir_fd_(open_dir_handle(storage_.path)),
        loop_(plan_, storage_, dir_fd_, &view_, &stop_) {
    started_ = std::time(nullptr);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    // A run that Python dropped half-way is cancelled and its session
    // freed here, which joins the library's thread.
    if (!loop_.done()) {
      stop_.request("the program");
      py::gil_scoped_release unlocked;
      for (;;) {
        {
          std::lock_guard<std::mutex> one_at_a_time(g_library_calls);
          if (loop_.step(now_ms())) break;
        }
        sleep_ms(loop_.wait_ms());
      }
    }
    if (dir_fd_ >= 0) close(dir_fd_);
  }

  bool step() {
    bool done = false;
    {
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> one_at_a_time(g_library_calls);
      done = loop_.step(now_ms());
    }
    if (done && finished_ == 0) finished_ = std::time(nullptr);
    return done;
  }

  long wait_ms() const { return loop_.wait_ms(); }

  // Asks the runs to stop: the session under way is cancelled and none
  // other starts. `by` names who asked in the outcome ("cancelled by ...").
  void stop(const std::string& by) { stop_.request(by); }

  py::object progress() const {
    return view_.latest() ? py::object(progress_dict(*view_.latest())) : py::object(py::none());
  }

  // What the user has to hear, as the command line prints it: (kind, text).
  std::vector<std::pair<std::string, std::string>> take_events() {
    static const char* const kKinds[] = {"file_left", "run_failed", "cancelled", "stopped"};
    std::vector<std::pair<std::string, std::string>> out;
    for (const RunEvent& e : loop_.take_events()) out.emplace_back(kKinds[e.kind], e.text);
    return out;
  }

  py::dict target() const { return target_dict(storage_); }

  // What the runs gave: the library's reports, the warnings and notes, how
  // they ended, and the result document (None when no run gave a report).
  py::dict outcome() const {
    const Runs& r = loop_.runs();
    py::dict d;
    std::vector<std::string> results;
    for (const RunReport& report : r.reports) results.push_back(report.raw);
    d["results"] = results;
    d["details"] = r.details;
    d["warnings"] = warnings();
    d["notes"] = r.findings.notes;
    d["outcome"] = r.findings.outcome;
    d["failed"] = r.failed;
    d["file_left"] = r.file_left;
    d["stopped_by"] = r.stopped_by;
    d["document"] = py::none();
    d["document_error"] = py::none();
    if (!r.reports.empty()) {
      Result<std::string> doc = document();
      if (doc) d["document"] = *doc;
      else d["document_error"] = doc.error().text;
    }
    return d;
  }

 private:
  // The warnings as the command line shows them under the table: the
  // memory file system first, then what the runs found, then how they
  // ended.
  std::vector<std::string> warnings() const {
    const Runs& r = loop_.runs();
    std::vector<std::string> out;
    if (storage_.memory) out.push_back(memory_warning(storage_));
    out.insert(out.end(), r.findings.warnings.begin(), r.findings.warnings.end());
    if (!r.findings.outcome.empty()) out.push_back(r.findings.outcome);
    return out;
  }

  Result<std::string> document() const {
    const Runs& r = loop_.runs();
    DocumentInput in;
    in.cli_version = "python " + program_version_;
    in.lib_version = kestrum_version();
    in.name = label_;
    in.host = probe_host();
    in.storage = storage_;
    if (storage_.dev_major != 0) {
      in.device = block_device_info(storage_.dev_major, storage_.dev_minor, "/sys");
    }
    in.plan = plan_;
    in.started_at = rfc3339_utc(started_);
    in.finished_at = rfc3339_utc(finished_ != 0 ? finished_ : std::time(nullptr));
    for (size_t i = 0; i < r.reports.size(); ++i) {
      in.records.push_back({r.reports[i], r.served[i]});
    }
    in.warnings = r.findings.warnings;
    if (!r.findings.outcome.empty()) in.warnings.push_back(r.findings.outcome);
    in.outcome = r.findings.outcome;
    in.notes = r.findings.notes;
    Result<ResultDocument> d = build_document(in);
    if (!d) return d.error();
    return d->text;
  }

  RunPlan plan_;
  Storage storage_;
  std::string program_version_;
  std::string label_;
  int dir_fd_;
  LatestProgress view_;
  StopRequest stop_;
  RunLoop loop_;
  std::time_t started_ = 0;
  std::time_t finished_ = 0;
};

// (0, "", Run) for a directory that passes the prechecks, else (errno, the
// command line's words, None). Starts nothing before the first step.
py::tuple start_run(const std::string& dir, int32_t size_mb, uint32_t mask, uint32_t duration_ms,
                    int runs, const std::string& program_version, const std::string& label) {
  RunPlan plan;
  plan.size_mb = size_mb;
  plan.duration_ms = duration_ms;
  plan.mask = mask;
  plan.runs = runs;
  Result<Storage> s = precheck_dir(dir, plan);
  if (!s) return py::make_tuple(s.error().err, s.error().text, py::none());
  return py::make_tuple(0, "", py::cast(std::make_unique<Run>(plan, std::move(*s),
                                                              program_version, label)));
}

// A row's fields, from which the package makes its kestrum.Row.
py::dict row_dict(const Row& r) {
  py::dict d;
  d["random"] = r.random;
  d["read_pct"] = r.read_pct;
  d["block_size"] = r.block_size;
  d["in_flight"] = r.in_flight;
  d["threads"] = r.threads;
  d["pass"] = r.pass;
  d["label"] = row_label(r);
  d["key"] = row_key(r);
  return d;
}

// The rows of profile `name`, or None for no profile.
py::object profile_rows_of(const std::string& name) {
  const std::optional<std::vector<Row>> rows = profile_rows(name);
  if (!rows) return py::none();
  py::list out;
  for (const Row& r : *rows) out.append(row_dict(r));
  return out;
}

// The rows a command-line key stands for, or (the reason) a ValueError.
py::list rows_of_key(const std::string& key) {
  Result<std::vector<Row>> rows = parse_row_key(key);
  if (!rows) throw py::value_error(rows.error().text);
  py::list out;
  for (const Row& r : *rows) out.append(row_dict(r));
  return out;
}

// As start_run, for a plan of `rows` (kestrum.Row's fields as dicts, each
// of its own duration, or one pass) with its data, pause and profile. A plan
// outside the library's limits gives (EINVAL, the reason, None).
py::tuple start_plan_run(const std::string& dir, int32_t size_mb, const py::list& rows,
                         uint32_t duration_ms, int runs, const std::string& data,
                         uint32_t pause_ms, const std::string& profile,
                         const std::string& program_version, const std::string& label) {
  RunPlan plan;
  plan.size_mb = size_mb;
  plan.duration_ms = duration_ms;
  plan.runs = runs;
  plan.rows.clear();
  for (const py::handle h : rows) {
    const py::dict d = py::reinterpret_borrow<py::dict>(h);
    Row r;
    r.random = d["random"].cast<bool>();
    r.read_pct = d["read_pct"].cast<int>();
    r.block_size = d["block_size"].cast<uint32_t>();
    r.in_flight = d["in_flight"].cast<int>();
    r.threads = d["threads"].cast<int>();
    r.pass = d.contains("pass") && d["pass"].cast<bool>();
    // A row of the plan's time reads back as such; another keeps its own.
    const uint32_t ms = d.contains("duration_ms") ? d["duration_ms"].cast<uint32_t>() : 0;
    r.duration_ms = r.pass || ms == duration_ms ? 0 : ms;
    plan.rows.push_back(r);
  }
  const std::optional<int> kind = parse_data(data);
  if (!kind) return py::make_tuple(EINVAL, "data '" + data + "' is not unique, seed or zeros", py::none());
  plan.data = *kind;
  plan.pause_ms = pause_ms;
  plan.profile = profile;
  plan.mask = plan.all_mask();
  plan.engine = default_engine(plan.rows);
  if (std::optional<Error> e = check_rows(plan.rows, plan.engine)) {
    return py::make_tuple(EINVAL, e->text, py::none());
  }
  Result<Storage> s = precheck_dir(dir, plan);
  if (!s) return py::make_tuple(s.error().err, s.error().text, py::none());
  return py::make_tuple(0, "", py::cast(std::make_unique<Run>(plan, std::move(*s),
                                                              program_version, label)));
}

// The file of the libkestrum this module was loaded with, so that the
// package's ctypes calls reach the same library and session table.
std::string library_path() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&kestrum_version), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "libkestrum.so.1";
  }
  return info.dli_fname;
}

}  // namespace

PYBIND11_MODULE(_host, m) {
  m.doc() = "The host core of kestrum for the Python binding (see the kestrum package).";
  m.def("precheck", &precheck, py::arg("directory"), py::arg("size_mb"));
  m.def("start_run", &start_run, py::arg("directory"), py::arg("size_mb"), py::arg("mask"),
        py::arg("duration_ms"), py::arg("runs"), py::arg("program_version"), py::arg("label"));
  m.def("start_plan_run", &start_plan_run, py::arg("directory"), py::arg("size_mb"),
        py::arg("rows"), py::arg("duration_ms"), py::arg("runs"), py::arg("data"),
        py::arg("pause_ms"), py::arg("profile"), py::arg("program_version"), py::arg("label"));
  m.def("profile_rows", &profile_rows_of, py::arg("name"));
  m.def("profile_names", [] {
    py::list out;
    for (const Profile& p : kProfiles) out.append(p.name);
    return out;
  });
  m.def("rows_of_key", &rows_of_key, py::arg("key"));
  m.def("library_version", [] { return std::string(kestrum_version()); });
  m.def("library_path", &library_path);
  py::class_<Run>(m, "Run")
      .def("step", &Run::step)
      .def("wait_ms", &Run::wait_ms)
      .def("stop", &Run::stop, py::arg("by"))
      .def("progress", &Run::progress)
      .def("take_events", &Run::take_events)
      .def("target", &Run::target)
      .def("outcome", &Run::outcome);
}
