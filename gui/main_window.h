// The window: one row per test pair with a button that runs it alone, the
// read and write figures in large digits over a bar, the settings above,
// the warnings below, and the status of a run. It is a door onto the host
// core like the command line: the prechecks, the runs, the warnings, the
// result document and every format it saves or copies are the host core's.
#ifndef KESTRUM_GUI_MAIN_WINDOW_H_
#define KESTRUM_GUI_MAIN_WINDOW_H_

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QMainWindow>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QString>
#include <QThread>

#include "model/plan.h"
#include "model/result_document.h"
#include "run/storage.h"
#include "run_worker.h"
#include "scheme.h"

class QAction;
class QComboBox;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace kgui {

class FigureCell;

// What the figures show.
enum class Unit { mbps, gbps, iops, us };

// `v` (a test's MB/s, IOPS and mean latency) in `u` as the window shows
// it: the figure in the host's rounding (human_number), GB/s as MB/s / 1000.
QString figure_text(double mbps, double iops, double lat_us, Unit u);

class MainWindow final : public QMainWindow {
  Q_OBJECT

 public:
  // `platform`: the palette the application started with, for the system
  // scheme. `version`: the window's version, written into documents.
  MainWindow(const QPalette& platform, QString version, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Starts the tests of `mask` (bit i: row i of the rows shown) with the settings
  // shown; false, with a message box that says why, when a precheck
  // refuses them or a run is already under way. Nothing starts then.
  bool start(uint32_t mask);
  // Asks the run under way to stop; its end is ended().
  void stop();
  bool running() const { return worker_ != nullptr; }

  // The settings above the rows.
  void set_directory(const QString& dir);
  QString directory() const;
  void set_size_mb(int mb);
  void set_duration_ms(int ms);
  void set_runs(int runs);
  // The profile by name ("default", "peak", ...), whose rows the window
  // shows, and the test data (KESTRUM_DATA_*).
  void set_profile(const QString& name);
  void set_data(int data);
  void set_unit(Unit u);
  void set_scheme(Scheme s);
  Scheme scheme() const { return scheme_; }

  // Shows a saved result document; false (and a message) when it cannot be
  // read. Reads on a pool thread; `on_done` runs on the window's thread.
  void open_document(const QString& path, std::function<void(bool)> on_done = {});
  // Saves the result shown to `path` as "json" (the result document),
  // "html" (the page) or "png" (a grab of the window); the write happens
  // on a pool thread and ends in saved().
  void save_as(const QString& path, const QString& format);

  // Shows `doc` as if its runs had just ended.
  void show_document(std::shared_ptr<const kcli::ResultDocument> doc);

  // What the last runs gave; null before any ended.
  std::shared_ptr<const RunResult> last_result() const { return last_; }
  std::shared_ptr<const kcli::ResultDocument> document() const { return doc_; }

  // The figure shown for test `test` (an index into the rows shown, the
  // plan's rows); "–" when none. cell() is its widget, or null.
  QString figure(int test) const;
  QWidget* cell(int test) const;
  // The rows shown: the chosen profile's, or those of the document shown.
  const std::vector<kcli::Row>& rows() const { return rows_; }
  // The words under the rows, one per line.
  QStringList warnings() const;
  QString status_text() const;
  // The message box last shown for a refused start or a failed file, if
  // it is still open.
  QMessageBox* message() const { return message_; }
  RunWorker* worker() const { return worker_; }
  // A row group's own run button (null past the last) and the All/Stop button.
  QPushButton* row_button(int row) const {
    return row >= 0 && static_cast<size_t>(row) < row_buttons_.size() ? row_buttons_[static_cast<size_t>(row)]
                                                                       : nullptr;
  }
  QPushButton* all_button() const { return all_; }

  // What closing the window during a run does once the run has ended:
  // quit the application. Tests replace it.
  void set_quit(std::function<void()> quit) { quit_ = std::move(quit); }

  // The text and markdown of the result, as the command line prints them.
  QString result_text(bool markdown) const;

 signals:
  // A run was started (its worker exists) or has ended (every session
  // freed, its test files removed).
  void started();
  void ended();
  // A file was written (or failed: `ok` false with the message shown).
  void saved(const QString& path, bool ok);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void build_menus();
  QGridLayout* build_rows(QWidget* central);
  // Shows a line per row group of `rows`: its button and its cells.
  void set_rows(const std::vector<kcli::Row>& rows);
  void fill_targets();
  void browse();
  void on_progress(const LiveStatus& s);
  void on_ended(std::shared_ptr<const RunResult> r);
  void refresh_figures();
  void refresh_warnings(const std::vector<std::string>& words);
  void set_running(bool on);
  void show_message(const QString& title, const QString& text, bool error);
  void save(const QString& format);
  void save_png();
  void copy(bool markdown);
  void show_details();
  void write_file(const QString& path, std::string bytes);
  void load_settings();
  // Remembers the settings shown (on a pool thread).
  void store_settings() const;
  kcli::RunPlan plan_of(uint32_t mask) const;

  QPalette platform_;
  QString version_;
  Scheme scheme_ = Scheme::system;
  Unit unit_ = Unit::mbps;
  QSpinBox* runs_;
  QComboBox* size_;
  QComboBox* duration_;
  QComboBox* target_;
  QComboBox* units_;
  QPushButton* browse_;
  QPushButton* all_;
  QComboBox* profile_;
  QComboBox* data_;
  QWidget* rows_parent_ = nullptr;
  QGridLayout* grid_ = nullptr;
  std::vector<kcli::Row> rows_;
  std::vector<QWidget*> row_widgets_;  // the rows' buttons and cells
  std::vector<QPushButton*> row_buttons_;
  std::vector<FigureCell*> cells_;  // per row; null for none
  QLabel* warnings_;
  QLabel* status_;
  QProgressBar* progress_;
  QAction* start_action_;
  QAction* stop_action_;
  std::array<QAction*, 3> scheme_actions_{};
  QPointer<QMessageBox> message_;

  QThread* thread_ = nullptr;
  QPointer<QThread> finishing_;  // the last run's thread, until it is gone
  RunWorker* worker_ = nullptr;
  std::optional<LiveStatus> live_;
  std::shared_ptr<const RunResult> last_;
  std::shared_ptr<const kcli::ResultDocument> doc_;
  bool close_after_run_ = false;
  std::function<void()> quit_;
};

}  // namespace kgui

#endif  // KESTRUM_GUI_MAIN_WINDOW_H_
