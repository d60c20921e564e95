// The signal handlers and the poll loop of one session.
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

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);  // a signal ends it early, which is what we want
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

Result<RunOutcome> run_session(const RunPlan& plan, const std::string& dir,
                               ProgressSink* view, DeviceWitness* witness) {
  const int32_t id = kestrum_start(dir.c_str(), plan.size_mb, plan.mask, plan.duration_ms);
  if (id < 0) {
    return Error{id == KESTRUM_E_ARG    ? "the library refused the settings or the directory"
                 : id == KESTRUM_E_FULL ? "the library has no free session"
                                        : "the library could not start the run's thread"};
  }
  Progress last;
  // What was under way when the signal was taken: the polls after the
  // cancel see the run winding down (a test already stopped reads as
  // between tests), so they cannot say where it was stopped.
  Progress at_cancel;
  bool cancelled = false;
  int state = KESTRUM_STATE_PENDING;
  std::optional<Error> unreadable;
  std::array<double, kTestCount> paused_ms{};
  double polled = -1;
  for (;;) {
    if (!cancelled && pending_signal() != 0) {
      kestrum_cancel(id);
      cancelled = true;
      at_cancel = last;
      view->clear();
    }
    state = kestrum_status(id);
    // A poll far later than its period means this process (and the
    // library's threads in it) was stopped or starved meanwhile: the test
    // under way at the last poll lost that time from its figures.
    const double now = now_ms();
    if (polled >= 0 && now - polled > kPauseMs && last.state == KESTRUM_STATE_RUNNING &&
        last.test_index >= 0 && last.test_index < kTestCount) {
      paused_ms[static_cast<size_t>(last.test_index)] += now - polled - kPollMs;
    }
    polled = now;
    if (final_state(state)) {
      if (witness != nullptr) witness->observe(-1, now);
      break;
    }
    Result<Progress> p = parse_progress(kestrum_progress(id));
    if (!p) {
      unreadable = p.error();
      break;
    }
    last = *p;
    if (witness != nullptr) {
      witness->observe(last.state == KESTRUM_STATE_RUNNING ? last.test_index : -1, now);
    }
    if (!cancelled) view->update(last, now_ms());
    sleep_ms(cancelled ? 10 : static_cast<long>(kPollMs));
  }
  Result<RunReport> report = unreadable ? Result<RunReport>(*unreadable)
                                        : parse_result(kestrum_result(id));
  // The detail report adds to the figures; a run is reported without it
  // when the library has none. The result document keeps its text as is.
  std::string detail_text;
  if (const char* detail = report ? fetch_detail(id) : nullptr; detail != nullptr) {
    detail_text = detail;
    if (Result<RunDetail> d = parse_detail(detail); d) {
      report->detail = std::move(*d);
      report->has_detail = true;
      keep_measured(&*report);
    }
  }
  const HostEffects effects = parse_host_effects(detail_text);
  const uint32_t scattered = scattered_buffer_tests(detail_text);
  // Joins the run's thread and makes sure that no test file is left.
  kestrum_free(id);
  if (!report) return report.error();
  RunOutcome out;
  out.scattered_buffers = scattered;
  out.report = std::move(*report);
  out.detail = std::move(detail_text);
  out.effects = effects;
  for (size_t i = 0; i < paused_ms.size(); ++i) {
    if (paused_ms[i] > 0 && out.report.tests[i].done) out.paused_ms[i] = paused_ms[i];
  }
  if (witness != nullptr) {
    out.served = witness->verdicts(bytes_moved(out.report, plan.duration_ms),
                                   plan.duration_ms);
  }
  if (state == KESTRUM_STATE_ERROR) {
    out.kind = RunOutcome::failed;
  } else if (cancelled || pending_signal() != 0) {
    out.kind = RunOutcome::cancelled;
    out.where = state == KESTRUM_STATE_DONE ? "after the last test"
                                            : where_of(cancelled ? at_cancel : last);
  }
  return out;
}

}  // namespace kcli
