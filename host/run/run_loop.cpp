// The runs of a plan, one poll per step.
#include "run/run_loop.h"

#include <time.h>
#include <unistd.h>

#include <utility>

namespace kcli {

RunLoop::RunLoop(const RunPlan& plan, const Storage& storage, int dir_fd, ProgressSink* view,
                 StopSource* stop)
    : plan_(plan), storage_(storage), dir_fd_(dir_fd), view_(view), stop_(stop) {}

void RunLoop::event(RunEvent::Kind kind, std::string text) {
  events_.push_back(RunEvent{kind, std::move(text)});
}

std::vector<RunEvent> RunLoop::take_events() { return std::exchange(events_, {}); }

bool RunLoop::begin_run(double now) {
  view_->begin_run(next_run_, now);
  witness_.emplace(devices_);
  before_ = test_name_id(dir_fd_);
  if (Result<> s = session_.start(plan_, storage_.path, view_, &*witness_); !s) {
    view_->end_run();
    // A refused start creates no file; one at the name is still not ours
    // to leave unreported.
    if (const std::optional<std::string> left = test_file_left(dir_fd_, before_)) {
      runs_.file_left = true;
      event(RunEvent::file_left, left_file_text(*left));
    }
    event(RunEvent::run_failed, run_failed_text(s.error().text));
    runs_.failed = true;
    return false;
  }
  active_ = true;
  return true;
}

bool RunLoop::end_run() {
  active_ = false;
  const int run = next_run_++;
  // A stop that came after the last poll still makes the run a cancelled one.
  const std::string by = stop_->stop_requested_by();
  Result<RunOutcome> o = session_.finish(!by.empty());
  view_->end_run();
  // After a session is freed its test file must be gone; when it is not (a
  // directory turned read-only, moved away), the user has to hear where.
  const std::optional<std::string> left = test_file_left(dir_fd_, before_);
  runs_.file_left = left.has_value();
  if (left) event(RunEvent::file_left, left_file_text(*left));
  if (!o) {
    event(RunEvent::run_failed, run_failed_text(o.error().text));
    runs_.failed = true;
    return false;
  }
  runs_.reports.push_back(o->report);
  runs_.details.push_back(o->detail);
  runs_.served.push_back(o->served);
  RunFindings* f = &runs_.findings;
  const int online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  add_run_findings(*o, run, plan_.runs, !devices_.empty(), online, f);
  if (o->kind == RunOutcome::failed) {
    // The library refused a test file that another run holds: name it.
    const std::string holder =
        held_by_another_run(o->report) ? test_file_holder(dir_fd_) : std::string();
    event(RunEvent::run_failed, run_failed_text(failure_reason(o->report, holder)));
    runs_.failed = true;
    add_failure(*o, run, plan_.runs, f);
    return false;
  }
  if (o->kind == RunOutcome::cancelled) {
    f->outcome = cancel_text(by, *o, run, plan_);
    event(RunEvent::cancelled, f->outcome + (runs_.file_left ? "" : kTestFileRemoved));
    return false;
  }
  return !runs_.file_left;
}

void RunLoop::finish() {
  done_ = true;
  close_findings(&runs_.findings);
  runs_.stopped_by = stop_->stop_requested_by();
  if (!runs_.stopped_by.empty() && runs_.findings.outcome.empty()) {
    runs_.findings.outcome =
        stopped_text(runs_.stopped_by, static_cast<int>(runs_.reports.size()), plan_.runs);
    event(RunEvent::stopped, runs_.findings.outcome);
  }
}

bool RunLoop::step(double now) {
  if (done_) return true;
  if (first_) {
    first_ = false;
    if (storage_.dev_major != 0) {
      devices_ = witness_devices(storage_.dev_major, storage_.dev_minor, "/sys");
    }
    if (devices_.empty()) runs_.findings.notes.push_back(no_witness_note(storage_));
  }
  if (!active_) {
    if (next_run_ >= plan_.runs || !stop_->stop_requested_by().empty() || !begin_run(now)) {
      finish();
      return true;
    }
  }
  if (!session_.poll(now, !stop_->stop_requested_by().empty())) return false;
  // The next run, if any, starts at the next step, which wait_ms() says
  // may come at once: freeing this session took time that `now` lacks.
  // After the last one the loop is done at this step, so that no step
  // returns false once the final progress has been shown.
  if (!end_run() || next_run_ >= plan_.runs) finish();
  return done_;
}

void run_to_end(RunLoop* loop, const std::function<void(const RunEvent&)>& on_event) {
  for (;;) {
    const bool done = loop->step(now_ms());
    for (const RunEvent& e : loop->take_events()) on_event(e);
    if (done) return;
    const long ms = loop->wait_ms();
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);  // a signal ends it early, which is what we want
  }
}

}  // namespace kcli
