// The runs of a plan on a thread of their own: a timer there steps the
// host core's run loop (run/run_loop.h) about every 100 ms, and every
// call that may block (the library's free as a session ends, the result
// document's probes of the machine) happens there, never on the window's
// thread. The window hears of the runs only through the queued signals
// below, and asks for a stop with request_stop, from any thread.
#ifndef KESTRUM_GUI_RUN_WORKER_H_
#define KESTRUM_GUI_RUN_WORKER_H_

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "model/plan.h"
#include "model/result_document.h"
#include "model/storage_info.h"
#include "run/estimate.h"
#include "run/run_loop.h"
#include "run/runner.h"

class QTimer;

namespace kgui {

// Where the runs stand after one poll.
struct LiveStatus {
  kcli::Progress progress;
  int run = 0;   // 0-based
  int runs = 1;  // of the plan
  double elapsed_ms = 0;
  double left_ms = 0;
  double overall = 0;  // share of all runs done, 0..1
  std::string phase;   // "Preparing test file", or the test's label
  double rate_mbps = 0;
};

// What the runs gave once they are over: the run loop's runs, and the
// result document built from them (or why it could not be).
struct RunResult {
  kcli::RunPlan plan;
  kcli::Storage storage;
  kcli::Runs runs;
  std::optional<kcli::ResultDocument> doc;
  std::string doc_error;
};

class RunWorker final : public QObject {
  Q_OBJECT

 public:
  // `dir_fd`: open_dir_handle of the storage's path (or -1), closed by the
  // worker once the runs are over. `version`: the window's version, for
  // the document.
  RunWorker(kcli::RunPlan plan, kcli::Storage storage, int dir_fd, std::string version);
  ~RunWorker() override;

  // Asks the runs to stop; `by` names who asked ("the user"). Safe from
  // any thread; the stop is taken at the worker's next poll.
  void request_stop(const std::string& by);

  // Polls served so far (for the window's tests and the benchmark).
  long polls() const { return polls_.load(std::memory_order_relaxed); }

 public slots:
  // Starts the runs; call it on the worker's thread (queued from started()).
  void begin();

 signals:
  void progressed(const kgui::LiveStatus& status);
  // An event of the run loop, in its words.
  void said(const QString& text);
  // The runs are over, every session freed and its test file removed.
  void ended(std::shared_ptr<const kgui::RunResult> result);

 private:
  class Sink;
  class Stop;
  void tick();

  kcli::RunPlan plan_;
  kcli::Storage storage_;
  int dir_fd_;
  std::string version_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<Stop> stop_;
  std::unique_ptr<kcli::RunLoop> loop_;
  QTimer* timer_ = nullptr;
  std::time_t started_ = 0;
  std::atomic<long> polls_{0};
};

}  // namespace kgui

Q_DECLARE_METATYPE(kgui::LiveStatus)
Q_DECLARE_METATYPE(std::shared_ptr<const kgui::RunResult>)

#endif  // KESTRUM_GUI_RUN_WORKER_H_
