// The worker thread's side of a run: its timer, its progress sink and its
// stop.
#include "run_worker.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include <QTimer>

#include "run/runs_document.h"

namespace kgui {

// The poll period the window asks for; the run loop may ask for a shorter
// one once a cancel is under way.
constexpr int kPollMs = 100;

// Turns the run loop's progress calls into LiveStatus values and emits each through the owner's
// progressed signal, so the receiver needs no access to the clock.
class RunWorker::Sink final : public kcli::ProgressSink {
 public:
  Sink(RunWorker* owner, const kcli::RunPlan& plan) : owner_(owner), clock_(plan), runs_(plan.runs) {}

  void begin_run(int run, double now_ms) override { clock_.begin_run(run, now_ms); }
  void update(const kcli::Progress& p, double now_ms) override {
    clock_.update(p, now_ms);
    LiveStatus s;
    s.progress = p;
    s.run = clock_.run();
    s.runs = runs_;
    s.elapsed_ms = clock_.elapsed_ms(now_ms);
    s.left_ms = clock_.remaining_ms(p, now_ms);
    s.overall = clock_.overall(p, now_ms);
    auto [phase, rate] = clock_.phase_and_rate(p, now_ms);
    s.phase = std::move(phase);
    s.rate_mbps = rate;
    emit owner_->progressed(s);
  }
  void clear() override {}
  void end_run() override {}

 private:
  // Not owned: the worker holds this sink in sink_, so it outlives it.
  RunWorker* owner_;
  kcli::RunClock clock_;
  int runs_;
};

// Written from any thread, read on the worker's: who asked is stored
// before the flag that publishes it.
class RunWorker::Stop final : public kcli::StopSource {
 public:
  void request(const std::string& by) {
    std::lock_guard<std::mutex> lock(mu_);
    // The first request wins; a non-empty by_ marks that one was made.
    if (!by_.empty()) return;
    // An empty name must be replaced, since stop_requested_by returns an empty string for "no stop
    // asked".
    by_ = by.empty() ? "the user" : by;
    asked_.store(true, std::memory_order_release);
  }
  std::string stop_requested_by() override {
    // Without a request, a poll costs one atomic load and no lock.
    if (!asked_.load(std::memory_order_acquire)) return {};
    std::lock_guard<std::mutex> lock(mu_);
    return by_;
  }

 private:
  std::mutex mu_;
  std::string by_;
  std::atomic<bool> asked_{false};
};

// The sink reads the member plan_, not the moved-from parameter, so plan_ must stay declared
// before sink_.
RunWorker::RunWorker(kcli::RunPlan plan, kcli::Storage storage, int dir_fd, std::string version)
    : plan_(std::move(plan)),
      storage_(std::move(storage)),
      dir_fd_(dir_fd),
      version_(std::move(version)),
      sink_(std::make_unique<Sink>(this, plan_)),
      stop_(std::make_unique<Stop>()) {}

RunWorker::~RunWorker() {
  if (dir_fd_ >= 0) close(dir_fd_);
}

void RunWorker::request_stop(const std::string& by) { stop_->request(by); }

void RunWorker::begin() {
  started_ = std::time(nullptr);
  loop_ = std::make_unique<kcli::RunLoop>(plan_, storage_, dir_fd_, sink_.get(), stop_.get());
  // Made here rather than in the constructor, so that the timer is created and started on the
  // worker's thread.
  timer_ = new QTimer(this);
  // Each tick re-arms the timer after its step, so a slow step cannot pile up timeouts.
  timer_->setSingleShot(true);
  timer_->setTimerType(Qt::PreciseTimer);
  connect(timer_, &QTimer::timeout, this, &RunWorker::tick);
  timer_->start(0);
}

void RunWorker::tick() {
  polls_.fetch_add(1, std::memory_order_relaxed);
  const bool done = loop_->step(kcli::now_ms());
  // Drained before the done check, so the last step's events go out ahead of ended.
  for (const kcli::RunEvent& e : loop_->take_events()) emit said(QString::fromStdString(e.text));
  if (!done) {
    // A wait of 250 becomes 100, 30 stays 30, and a negative one becomes 0.
    timer_->start(static_cast<int>(std::clamp<long>(loop_->wait_ms(), 0, kPollMs)));
    return;
  }
  auto result = std::make_shared<RunResult>();
  result->plan = plan_;
  result->storage = storage_;
  result->runs = loop_->runs();
  // With no reports, both doc and doc_error stay empty.
  if (!result->runs.reports.empty()) {
    kcli::DocumentMeta meta;
    meta.host_version = version_;
    meta.started = started_;
    meta.finished = std::time(nullptr);
    kcli::Result<kcli::ResultDocument> d = kcli::runs_document(plan_, storage_, result->runs, meta);
    if (d) {
      result->doc = std::move(*d);
    } else {
      result->doc_error = d.error().text;
    }
  }
  // The loop was given dir_fd_, so it goes before the descriptor is closed.
  loop_.reset();
  if (dir_fd_ >= 0) close(dir_fd_);
  // Keeps the destructor from closing the same number again.
  dir_fd_ = -1;
  emit ended(result);
}

}  // namespace kgui
