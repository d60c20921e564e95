// How late the window's event loop serves a 10 ms timer while a run goes
// on, against the same loop idle for as long, side by side in one process:
// the lateness of each tick (its gap minus 10 ms) as p50, p99 and max.
// The target is a p99 under 50 ms during a 32-thread run.
//
//   gui_loop_latency [--dir DIR] [--mask N] [--size-mb N] [--time-ms N] [--reps N]
//
// Runs under the offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "main_window.h"

namespace {

struct Lateness {
  double p50 = 0, p99 = 0, max = 0;
  size_t ticks = 0;
};

Lateness summarize(std::vector<double> v) {
  Lateness l;
  if (v.empty()) return l;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  l.p50 = at(0.50);
  l.p99 = at(0.99);
  l.max = v.back();
  l.ticks = v.size();
  return l;
}

// Serves a 10 ms timer until `done` says stop, and gives each tick's
// lateness in ms.
template <typename Done>
std::vector<double> serve(Done done) {
  std::vector<double> late;
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QEventLoop loop;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    late.push_back(std::max(0.0, (now - last) / 1e6 - 10.0));
    last = now;
    if (done()) loop.quit();
  });
  timer.start(10);
  loop.exec();
  return late;
}

}  // namespace

int main(int argc, char** argv) {
  if (getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::string dir = "/dev/shm";
  uint32_t mask = 0x30;  // RND4K Q32T1 read and write: 32 worker threads
  int size_mb = 64, time_ms = 1000, reps = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    else if (a == "--mask") mask = static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 0));
    else if (a == "--size-mb") size_mb = atoi(argv[i + 1]);
    else if (a == "--time-ms") time_ms = atoi(argv[i + 1]);
    else if (a == "--reps") reps = atoi(argv[i + 1]);
  }
  QApplication app(argc, argv);
  kgui::MainWindow w(QApplication::palette(), "bench");
  w.set_directory(QString::fromStdString(dir));
  w.set_size_mb(size_mb);
  w.set_duration_ms(time_ms);
  w.set_runs(1);
  w.show();
  printf("event-loop lateness of a 10 ms timer, ms (mask 0x%02x, %d MiB, %d ms per test, %s)\n",
         mask, size_mb, time_ms, dir.c_str());
  printf("%-6s %-8s %8s %8s %8s %8s\n", "rep", "loop", "ticks", "p50", "p99", "max");
  for (int r = 0; r < reps; ++r) {
    if (!w.start(mask)) {
      fprintf(stderr, "gui_loop_latency: the run did not start: %s\n",
              w.message() ? qPrintable(w.message()->text()) : "");
      return 1;
    }
    QElapsedTimer span;
    span.start();
    const Lateness run = summarize(serve([&] { return !w.running(); }));
    const qint64 ran_ms = span.elapsed();
    span.restart();
    const Lateness idle = summarize(serve([&] { return span.elapsed() >= ran_ms; }));
    printf("%-6d %-8s %8zu %8.2f %8.2f %8.2f\n", r + 1, "run", run.ticks, run.p50, run.p99, run.max);
    printf("%-6d %-8s %8zu %8.2f %8.2f %8.2f\n", r + 1, "idle", idle.ticks, idle.p50, idle.p99, idle.max);
  }
  return 0;
}
