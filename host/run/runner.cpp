// The signal handlers and the step-by-step poll of one session.
#include "run/runner.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "model/detail.h"
#include "model/buffers.h"
#include "kestrum.h"

namespace kcli {

namespace {

// The poll period, and the gap between polls that counts as a pause: far
// beyond the period and the library's 250 ms sampling pass.
constexpr double kPollMs = 50;
constexpr double kPauseMs = 1000;

// A stopping signal may be taken on any thread, the library's among them,
// and is read by the poll loop on the main thread: so the flags are lock-free
// atomics (async-signal-safe, and ordered across threads), not volatile.
std::atomic<int> g_signal{0};
std::atomic<int> g_stderr_terminal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: only write(2) and the flags; errno is kept for the
// thread that the signal interrupted.
void on_signal(int sig) {
  const int saved_errno = errno;
  int none = 0;
  if (g_signal.compare_exchange_strong(none, sig, std::memory_order_relaxed)) {
    errno = saved_errno;
    return;
  }
  static const char kTty[] = "\r\x1b[Kkestrum: still stopping; the test file is removed before exit\n";
  static const char kPlain[] = "kestrum: still stopping; the test file is removed before exit\n";
  if (g_stderr_terminal.load(std::memory_order_relaxed) != 0) {
    (void)!write(STDERR_FILENO, kTty, sizeof kTty - 1);
  } else {
    (void)!write(STDERR_FILENO, kPlain, sizeof kPlain - 1);
  }
  errno = saved_errno;
}

// ThreadSanitizer builds. Its runtime creates a thread's signal state at the
// thread's first blocking call, and a signal that arrives while that state is
// being created is dropped (the runtime of GCC 12 has this race): the first
// poll's sleep, right after the first progress line, was such a window.
#if defined(__SANITIZE_THREAD__)
#define KCLI_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KCLI_TSAN 1
#endif
#endif

// One blocking call before any handler exists, so that the main thread's
// signal state under ThreadSanitizer is complete before a signal can come.
void settle_signal_state() {
#ifdef KCLI_TSAN
  timespec none{0, 0};
  nanosleep(&none, nullptr);
#endif
}

bool final_state(int state) {
  return state == KESTRUM_STATE_DONE || state == KESTRUM_STATE_CANCELLED ||
         state == KESTRUM_STATE_ERROR;
}

std::string where_of(const Progress& p) {
  if (p.state <= KESTRUM_STATE_PREPARING) return "while preparing the test file";
  if (p.state == KESTRUM_STATE_RUNNING && !p.current_test.empty()) {
    return "during " + p.current_test;
  }
  return "between tests";
}

}  // namespace

std::vector<int> stopping_signals() {
  std::vector<int> sigs = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,   SIGALRM,
                           SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigs.push_back(sig);
  return sigs;
}

void install_signal_handlers(bool stderr_is_terminal) {
  settle_signal_state();
  g_stderr_terminal.store(stderr_is_terminal ? 1 : 0, std::memory_order_relaxed);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  // The CLI's own reads and writes go on after the handler; the poll's
  // nanosleep still ends early, which is what wakes the loop.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : stopping_signals()) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int pending_signal() { return g_signal.load(std::memory_order_relaxed); }

std::string signal_name(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
    return sig == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  }
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

int signal_exit_code(int sig) {
  // SIGHUP and SIGINT both mean "the user went away or gave up".
  return sig == SIGHUP ? 128 + SIGINT : 128 + sig;
}

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Result<Progress> parse_progress(const std::string& text) {
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    Progress p;
    p.state = j.at("state").get<int>();
    p.current_test = j.at("current_test").get<std::string>();
    p.test_index = j.at("test_index").get<int>();
    p.tests_total = j.at("tests_total").get<int>();
    p.tests_done = j.at("tests_done").get<int>();
    p.live_mbps = j.at("live_mbps").get<double>();
    p.prep_pct = j.at("prep_pct").get<double>();
    p.percent = j.at("percent").get<double>();
    return p;
  } catch (const nlohmann::json::exception& e) {
    // The JSON library reports by exception; it stops here.
    return Error{std::string("malformed progress report: ") + e.what()};
  }
}

std::string SignalStop::stop_requested_by() {
  const int sig = pending_signal();
  return sig != 0 ? signal_name(sig) : std::string();
}

Session::~Session() {
  if (id_ >= 0) kestrum_free(id_);
}

Result<> Session::start(const RunPlan& plan, const std::string& dir, ProgressSink* view,
                        DeviceWitness* witness) {
  if (id_ >= 0) {  // one that was never finished
    kestrum_free(id_);
    id_ = -1;
  }
  // The seed's eight tests with the seed's data start as kestrum_start
  // does, so that their reports stay those of the seven calls; any other
  // plan hands the library its selected rows.
  slots_.clear();
  int32_t id = 0;
  if (plan.is_seed() && plan.start_at_ns == 0) {
    id = kestrum_start(dir.c_str(), plan.size_mb, plan.mask, plan.duration_ms);
  } else {
    std::vector<kestrum_row> rows;
    for (int i = 0; i < test_count(plan); ++i) {
      if (!test_selected(plan, i)) continue;
      const Row& r = plan.rows[static_cast<size_t>(i)];
      kestrum_row k{};
      k.size = sizeof k;
      k.random = r.random ? 1 : 0;
      k.read_pct = static_cast<uint32_t>(r.read_pct);
      k.block_size = r.block_size;
      k.in_flight = static_cast<uint32_t>(r.in_flight);
      k.threads = static_cast<uint32_t>(r.threads);
      k.duration_ms = r.library_ms(plan.duration_ms);
      rows.push_back(k);
      slots_.push_back(i);
    }
    kestrum_plan p{};
    p.size = sizeof p;
    p.row_count = static_cast<uint32_t>(rows.size());
    p.rows = rows.data();
    p.file_size_mb = static_cast<uint64_t>(plan.size_mb);
    p.pause_ms = plan.pause_ms;
    p.data = static_cast<uint32_t>(plan.data);
    p.engine = static_cast<uint32_t>(plan.engine);
    p.start_at_ns = plan.start_at_ns;
    p.slot_ns = plan.slot_ns;
    id = kestrum_start_plan(dir.c_str(), &p);
  }
  if (id < 0) {
    return Error{id == KESTRUM_E_ARG    ? "the library refused the settings or the directory"
                 : id == KESTRUM_E_FULL ? "the library has no free session"
                                        : "the library could not start the run's thread"};
  }
  id_ = id;
  last_ = Progress{};
  at_cancel_ = Progress{};
  cancelled_ = false;
  unreadable_.reset();
  paused_ms_ = {};
  polled_ = -1;
  plan_ = plan;
  view_ = view;
  witness_ = witness;
  state_ = KESTRUM_STATE_PENDING;
  return {};
}

Progress Session::plan_indexed(Progress p) const {
  // A plan session counts its rows from 0; the host indexes the plan's.
  if (!slots_.empty() && p.test_index >= 0) {
    p.test_index = p.test_index < static_cast<int>(slots_.size())
                       ? slots_[static_cast<size_t>(p.test_index)]
                       : -1;
  }
  return p;
}

bool Session::poll(double now, bool stop) {
  if (!cancelled_ && stop) {
    kestrum_cancel(id_);
    cancelled_ = true;
    at_cancel_ = last_;
    view_->clear();
  }
  state_ = kestrum_status(id_);
  // A poll far later than its period means this process (and the
  // library's threads in it) was stopped or starved meanwhile: the test
  // under way at the last poll lost that time from its figures.
  if (polled_ >= 0 && now - polled_ > kPauseMs && last_.state == KESTRUM_STATE_RUNNING &&
      last_.test_index >= 0 && last_.test_index < kMaxTests) {
    paused_ms_[static_cast<size_t>(last_.test_index)] += now - polled_ - kPollMs;
  }
  polled_ = now;
  Result<Progress> p = parse_progress(kestrum_progress(id_));
  // The run can end between the two reads: then the progress's state is
  // the session's.
  if (p && final_state(p->state)) state_ = p->state;
  if (final_state(state_)) {
    if (witness_ != nullptr) witness_->observe(-1, now);
    // The view sees the final progress once, here: a run that ended
    // between two polls (or before the first) still shows the phases it
    // went through, so that every run prints the same lines in the same
    // order.
    if (!cancelled_ && p) view_->update(plan_indexed(*p), now);
    return true;
  }
  if (!p) {
    unreadable_ = p.error();
    return true;
  }
  last_ = plan_indexed(*p);
  if (witness_ != nullptr) {
    witness_->observe(last_.state == KESTRUM_STATE_RUNNING ? last_.test_index : -1, now);
  }
  if (!cancelled_) view_->update(last_, now);
  return false;
}

long Session::wait_ms() const { return cancelled_ ? 10 : static_cast<long>(kPollMs); }

Result<RunOutcome> Session::finish(bool stopped) {
  // The detail report adds to the figures, parsed once; a run is reported
  // without it when the library has none.
  const std::string result = unreadable_ ? "" : kestrum_result(id_);
  const char* detail = unreadable_ ? nullptr : fetch_detail(id_);
  std::string detail_text = detail != nullptr ? detail : "";
  Result<RunReport> report = unreadable_ ? Result<RunReport>(*unreadable_)
                                         : read_run(result, detail_text.c_str(), &plan_);
  // Joins the run's thread and makes sure that no test file is left.
  kestrum_free(id_);
  id_ = -1;
  if (!report) return report.error();
  RunOutcome out;
  out.report = std::move(*report);
  out.detail = std::move(detail_text);
  out.effects = out.report.detail.effects;
  out.scattered_buffers = out.report.detail.scattered;
  for (size_t i = 0; i < paused_ms_.size(); ++i) {
    if (paused_ms_[i] > 0 && out.report.tests[i].done) out.paused_ms[i] = paused_ms_[i];
  }
  if (witness_ != nullptr) {
    out.served = witness_->verdicts(bytes_moved(out.report, plan_.duration_ms),
                                    plan_.duration_ms, &plan_.rows);
  }
  if (state_ == KESTRUM_STATE_ERROR) {
    out.kind = RunOutcome::failed;
  } else if (cancelled_ || stopped) {
    out.kind = RunOutcome::cancelled;
    out.where = state_ == KESTRUM_STATE_DONE ? "after the last test"
                                             : where_of(cancelled_ ? at_cancel_ : last_);
  }
  return out;
}

}  // namespace kcli
