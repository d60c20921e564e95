// The window's widgets, its menus and how it follows a run.
#include "main_window.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>
#include <QThread>
#include <QThreadPool>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "details.h"
#include "formats/render.h"
#include "formats/report.h"
#include "model/detail.h"
#include "model/read_file.h"
#include "model/run_report.h"
#include "model/steady.h"
#include "model/text.h"
#include "run/estimate.h"
#include "run/output.h"

namespace kgui {

// A figure in large digits over a bar whose length is the figure's share
// of the largest figure shown in the same unit.
class FigureCell final : public QWidget {
 public:
  // Builds the window, turns its settings into a run plan, carries the plan out on a worker thread
  // and shows the result as figures, tooltips and warnings. start checks the plan and the
  // directory before it creates the thread; progress and the end come back as queued signals to
  // on_progress and on_ended. doc_ is the result that the figures, copying, saving and the details
  // share, whether a run or open_document supplied it. Reading and writing documents happens on
  // pool threads, which post their outcome back to the GUI thread. Closing during a run requests a
  // stop, and on_ended completes the close.
  FigureCell(const QString& name, bool write, QWidget* parent) : QWidget(parent), write_(write) {
    setAccessibleName(name);
    setMinimumSize(150, 44);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    set("–", 0, false);
  }
  // A live figure is drawn in italics and a settled one in bold. Callers pass a share of 0 for
  // text that has no bar, such as a dash or a live rate.
  void set(const QString& text, double share, bool live) {
    text_ = text;
    share_ = std::clamp(share, 0.0, 1.0);
    live_ = live;
    setAccessibleDescription(text);
    update();
  }
  const QString& text() const { return text_; }
  QSize sizeHint() const override { return {200, 52}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    p.fillRect(r, palette().color(QPalette::Base));
    QRectF bar = r;
    bar.setWidth(r.width() * share_);
    p.fillRect(bar, write_ ? write_colour() : read_colour());
    p.setPen(palette().color(QPalette::Mid));
    p.drawRect(r);
    QFont f = font();
    // The digits grow with the cell: at the hinted height of 52 the frame is 48 high and the font
    // 26 pixels, and it does not go below 14.
    f.setPixelSize(std::max(14, static_cast<int>(r.height() * 0.55)));
    f.setBold(!live_);
    f.setItalic(live_);
    p.setFont(f);
    p.setPen(palette().color(QPalette::Text));
    p.drawText(r.adjusted(8, 0, -10, 0), Qt::AlignRight | Qt::AlignVCenter, text_);
  }

 private:
  bool write_;
  QString text_;
  double share_ = 0;
  bool live_ = false;
};

namespace {

// Choices offered at the start, not limits: set_size_mb and set_duration_ms append a value that is
// not listed.
constexpr int kSizesMb[] = {64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768};
constexpr int kDurationsS[] = {1, 2, 3, 5, 10, 20, 30, 60};
// The combo box's index is cast straight to Unit, so this order has to follow that enum.
constexpr const char* kUnitNames[] = {"MB/s", "GB/s", "IOPS", "µs"};

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Binary units: 10^12 bytes read as "931.3 GiB".
QString size_text(uint64_t bytes) {
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  if (gib >= 1024) return QString("%1 TiB").arg(gib / 1024, 0, 'f', 1);
  if (gib >= 1) return QString("%1 GiB").arg(gib, 0, 'f', 1);
  return QString("%1 MiB").arg(static_cast<double>(bytes) / (1ull << 20), 0, 'f', 0);
}

// Whole GiB are shortened, others stay exact: 2048 gives "2 GiB", 1536 gives "1536 MiB".
QString mib_text(int mb) {
  return mb >= 1024 && mb % 1024 == 0 ? QString("%1 GiB").arg(mb / 1024) : QString("%1 MiB").arg(mb);
}

const char* engine_text(int engine) {
  switch (engine) {
    case KESTRUM_ENGINE_THREADS: return "threads (one worker per transfer in flight)";
    case KESTRUM_ENGINE_IO_URING: return "io_uring";
    default: return "the library's choice";
  }
}

// The number behind a bar's length, in the same unit as figure_text prints. For latency a longer
// bar therefore means a slower test.
double value_in(const kcli::TestStat& t, Unit u) {
  switch (u) {
    case Unit::mbps: return t.mbps.median;
    case Unit::gbps: return t.mbps.median / 1000.0;
    case Unit::iops: return t.iops.median;
    case Unit::us: return t.lat_us.median;
  }
  return 0;
}

// An unknown key falls back to the first percentile, so the result can be used as an index without
// a check.
int latency_index(const char* key) {
  for (int i = 0; i < kcli::kLatencyCount; ++i) {
    if (std::string_view(kcli::kLatencyKeys[i]) == key) return i;
  }
  return 0;
}

}  // namespace

QString figure_text(double mbps, double iops, double lat_us, Unit u) {
  switch (u) {
    case Unit::mbps: return qs(kcli::human_number(mbps));
    case Unit::gbps: return qs(kcli::human_number(mbps / 1000.0));
    case Unit::iops: return qs(kcli::human_number(iops));
    case Unit::us: return qs(kcli::human_number(lat_us));
  }
  return {};
}

MainWindow::MainWindow(const QPalette& platform, QString version, QWidget* parent)
    : QMainWindow(parent), platform_(platform), version_(std::move(version)),
      quit_([] { QCoreApplication::quit(); }) {
  setWindowTitle("kestrum");
  setAccessibleName("kestrum");
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);

  // The settings above the rows.
  auto* settings = new QHBoxLayout;
  // The buddy makes the label's mnemonic move the focus to the widget. The accessible name drops
  // the marks: "D&ata:" is read as "Data".
  auto label = [&](const QString& text, QWidget* w) {
    auto* l = new QLabel(text, central);
    l->setBuddy(w);
    w->setAccessibleName(QString(text).remove('&').remove(':'));
    settings->addWidget(l);
    settings->addWidget(w);
  };
  runs_ = new QSpinBox(central);
  runs_->setRange(1, 9);
  runs_->setToolTip("Runs back to back: the figures are their median");
  label("&Runs:", runs_);
  size_ = new QComboBox(central);
  for (int mb : kSizesMb) size_->addItem(mib_text(mb), mb);
  size_->setToolTip("The test file's size");
  label("&Size:", size_);
  duration_ = new QComboBox(central);
  // The item shows seconds and carries milliseconds, 5 s as 5000. plan_of and the settings read
  // the carried value, not the text.
  for (int s : kDurationsS) duration_->addItem(QString("%1 s").arg(s), s * 1000);
  duration_->setToolTip("The time of each test");
  label("&Time:", duration_);
  profile_ = new QComboBox(central);
  for (const kcli::Profile& p : kcli::kProfiles) {
    profile_->addItem(p.name, QString(p.name));
    profile_->setItemData(profile_->count() - 1, QString(p.summary), Qt::ToolTipRole);
  }
  profile_->setToolTip("The tests to choose from");
  label("&Profile:", profile_);
  data_ = new QComboBox(central);
  for (int d : {KESTRUM_DATA_UNIQUE, KESTRUM_DATA_SEED, KESTRUM_DATA_ZEROS}) {
    data_->addItem(kcli::data_name(d), d);
  }
  // The indexes 0 to 2 follow the order of the loop above, so a change there has to be made here
  // too.
  data_->setItemData(0, "No two 4 KiB blocks alike: no device can deduplicate or compress them",
                     Qt::ToolTipRole);
  data_->setItemData(1, "The library's repeating pattern", Qt::ToolTipRole);
  data_->setItemData(2, "Every byte zero", Qt::ToolTipRole);
  data_->setToolTip("What the test file and every write carry");
  label("D&ata:", data_);
  units_ = new QComboBox(central);
  for (const char* u : kUnitNames) units_->addItem(u);
  units_->setToolTip("The unit of the figures");
  label("&Unit:", units_);
  settings->addStretch(1);
  layout->addLayout(settings);

  auto* where = new QHBoxLayout;
  target_ = new QComboBox(central);
  target_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  target_->setMinimumContentsLength(40);
  target_->setToolTip("The directory whose storage is measured: the test file is made there");
  auto* where_label = new QLabel("&Directory:", central);
  where_label->setBuddy(target_);
  target_->setAccessibleName("Directory");
  browse_ = new QPushButton("&Browse…", central);
  browse_->setAccessibleName("Browse for a directory");
  where->addWidget(where_label);
  where->addWidget(target_, 1);
  where->addWidget(browse_);
  layout->addLayout(where);

  layout->addLayout(build_rows(central));
  // Has to follow build_rows, which creates the grid and sets the parent that the row widgets are
  // put under.
  set_rows(kcli::seed_rows());

  warnings_ = new QLabel(central);
  warnings_->setWordWrap(true);
  // Warnings can quote an opened document, and Qt would otherwise guess whether the text is
  // markup.
  warnings_->setTextFormat(Qt::PlainText);
  warnings_->setAccessibleName("Warnings");
  warnings_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(warnings_);
  layout->addStretch(1);
  setCentralWidget(central);

  status_ = new QLabel("Ready", this);
  status_->setAccessibleName("Status");
  progress_ = new QProgressBar(this);
  // Progress is counted in thousandths: an overall share of 0.257 sets the bar to 257.
  progress_->setRange(0, 1000);
  progress_->setTextVisible(false);
  progress_->setMaximumWidth(180);
  progress_->setAccessibleName("Progress");
  progress_->setVisible(false);
  statusBar()->addWidget(status_, 1);
  statusBar()->addPermanentWidget(progress_);

  build_menus();
  fill_targets();
  connect(browse_, &QPushButton::clicked, this, &MainWindow::browse);
  connect(profile_, &QComboBox::currentIndexChanged, this, [this](int) {
    const std::optional<std::vector<kcli::Row>> rows =
        kcli::profile_rows(profile_->currentData().toString().toStdString());
    if (!rows || running()) return;
    // A result for other rows has to go before the rows change, because refresh_figures would put
    // the document's own rows back. A profile with the same rows keeps the result on show.
    if (doc_ && doc_->replay.ctx.plan.rows != *rows) {
      doc_.reset();
      last_.reset();
      refresh_warnings({});
    }
    set_rows(*rows);
    refresh_figures();
  });
  connect(units_, &QComboBox::currentIndexChanged, this, [this](int i) {
    unit_ = static_cast<Unit>(i);
    refresh_figures();
  });
  // Comes after the connections and the menus: set_profile and set_unit just move their combo
  // boxes and leave the rows and unit_ to the handlers above, and set_scheme checks a menu action.
  load_settings();
  refresh_figures();
}

MainWindow::~MainWindow() {
  // A window destroyed during a run (never by closing it, which waits):
  // the worker's thread is stopped and waited for; the worker, deleted as
  // its thread finishes, frees the session and its test file. A thread
  // whose runs have ended may still be finishing: it is waited for too.
  if (worker_ != nullptr) worker_->request_stop("the window's end");
  for (QThread* t : {thread_, finishing_.data()}) {
    if (t == nullptr) continue;
    // quit() takes effect once the thread is back in its event loop, and a running QThread must
    // not be destroyed, so wait() stands before the delete. A deleteLater already posted to the
    // thread object is dropped with it.
    t->quit();
    t->wait();
    delete t;
  }
}

// Makes the fixed heading line: the button in column 0, Read in 1 and Write in 2. set_rows fills
// the lines from 1 on.
QGridLayout* MainWindow::build_rows(QWidget* central) {
  rows_parent_ = central;
  grid_ = new QGridLayout;
  all_ = new QPushButton("All", central);
  all_->setAccessibleName("Run all tests");
  all_->setToolTip("Run every test (Enter); during a run, stop it (Esc)");
  all_->setMinimumHeight(36);
  grid_->addWidget(all_, 0, 0);
  auto* read = new QLabel("Read", central);
  auto* write = new QLabel("Write", central);
  for (QLabel* l : {read, write}) {
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    l->setAlignment(Qt::AlignCenter);
  }
  grid_->addWidget(read, 0, 1);
  grid_->addWidget(write, 0, 2);
  grid_->setColumnStretch(1, 1);
  grid_->setColumnStretch(2, 1);
  // One button does both jobs, and the state at the click decides, not its caption. The full mask
  // ~0u is cut to the existing rows by plan_of.
  connect(all_, &QPushButton::clicked, this, [this] {
    if (running()) {
      stop();
    } else {
      start(~0u);
    }
  });
  return grid_;
}

// Replaces the widgets below the heading, but returns early when the rows are unchanged, so
// refresh_figures can call it each time without losing the cells. Deleting a widget also takes it
// out of the grid. cells_ is indexed like the rows, and an entry stays null if no group places
// that row.
void MainWindow::set_rows(const std::vector<kcli::Row>& rows) {
  if (rows == rows_ && !cells_.empty()) return;
  for (QWidget* w : row_widgets_) delete w;
  row_widgets_.clear();
  row_buttons_.clear();
  rows_ = rows;
  cells_.assign(rows_.size(), nullptr);
  const std::vector<kcli::RowGroup> groups = kcli::row_groups(rows_);
  for (size_t g = 0; g < groups.size(); ++g) {
    const kcli::RowGroup& group = groups[g];
    const int line = static_cast<int>(g) + 1;
    uint32_t mask = 0;
    for (int i : {group.read, group.write, group.mix}) {
      // One bit per row of the group: a read at index 2 and a write at index 3 give 4 + 8 = 12. A
      // negative index means the group lacks that side, and a shift by 32 or more would be
      // undefined.
      if (i >= 0 && i < 32) mask |= 1u << i;
    }
    auto* b = new QPushButton(qs(group.name), rows_parent_);
    b->setAccessibleName(QString("Run %1 alone").arg(qs(group.name)));
    b->setToolTip(QString("Run %1 alone").arg(qs(group.name)));
    b->setMinimumHeight(44);
    // Opening a document during a run can rebuild the rows, so a new button takes the present
    // state instead of starting enabled.
    b->setEnabled(!running());
    grid_->addWidget(b, line, 0);
    row_buttons_.push_back(b);
    row_widgets_.push_back(b);
    // The mask is copied into the handler. It stays right because the buttons are made anew
    // whenever the rows change.
    connect(b, &QPushButton::clicked, this, [this, mask] { start(mask); });
    const std::pair<int, int> sides[] = {{group.read, 1}, {group.write, 2}, {group.mix, 1}};
    for (const auto& [i, column] : sides) {
      if (i < 0) continue;
      const kcli::Row& r = rows_[static_cast<size_t>(i)];
      auto* cell = new FigureCell(qs(kcli::row_label(r)), r.write(), rows_parent_);
      cells_[static_cast<size_t>(i)] = cell;
      row_widgets_.push_back(cell);
      // A mix's one figure spans both columns.
      grid_->addWidget(cell, line, column, 1, i == group.mix ? 2 : 1);
    }
  }
}

// Also sets the action pointers that set_running and set_scheme use without a check, so it has to
// run before either is called.
void MainWindow::build_menus() {
  QMenu* file = menuBar()->addMenu("&File");
  QAction* open = file->addAction("&Open result…", this, [this] {
    const QString path = QFileDialog::getOpenFileName(this, "Open a result document", QString(),
                                                      "Result documents (*.json);;All files (*)");
    if (!path.isEmpty()) open_document(path);
  });
  open->setShortcut(QKeySequence::Open);
  QAction* save_json = file->addAction("&Save as JSON…", this, [this] { save("json"); });
  save_json->setShortcut(QKeySequence::Save);
  QAction* save_html = file->addAction("Save as &HTML…", this, [this] { save("html"); });
  save_html->setShortcut(QKeySequence("Ctrl+Shift+S"));
  QAction* png = file->addAction("Save as &PNG…", this, [this] { save_png(); });
  png->setShortcut(QKeySequence("Ctrl+P"));
  file->addSeparator();
  QAction* quit = file->addAction("&Quit", this, [this] { close(); });
  quit->setShortcut(QKeySequence::Quit);

  QMenu* edit = menuBar()->addMenu("&Edit");
  QAction* copy_text = edit->addAction("&Copy as text", this, [this] { copy(false); });
  copy_text->setShortcut(QKeySequence::Copy);
  QAction* copy_md = edit->addAction("Copy as &markdown", this, [this] { copy(true); });
  copy_md->setShortcut(QKeySequence("Ctrl+Shift+C"));

  QMenu* run = menuBar()->addMenu("&Run");
  start_action_ = run->addAction("&Start all tests", this, [this] {
    if (!running()) start(~0u);
  });
  // Return is the main key and Enter the one on the keypad; Qt treats them as different keys.
  start_action_->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
  stop_action_ = run->addAction("S&top", this, [this] { stop(); });
  stop_action_->setShortcut(QKeySequence(Qt::Key_Escape));
  stop_action_->setEnabled(false);

  QMenu* view = menuBar()->addMenu("&View");
  QAction* details = view->addAction("&Details…", this, [this] { show_details(); });
  details->setShortcut(QKeySequence("Ctrl+D"));
  QMenu* schemes = view->addMenu("&Colours");
  const std::pair<Scheme, const char*> names[] = {
      {Scheme::system, "&System"}, {Scheme::light, "&Light"}, {Scheme::dark, "D&ark"}};
  // An action group is exclusive by default: checking one scheme unchecks the others.
  auto* group = new QActionGroup(this);
  for (size_t i = 0; i < 3; ++i) {
    QAction* a = schemes->addAction(names[i].second, this,
                                    [this, s = names[i].first] { set_scheme(s); });
    a->setCheckable(true);
    group->addAction(a);
    scheme_actions_[i] = a;
  }

  QMenu* help = menuBar()->addMenu("&Help");
  help->addAction("&Keyboard shortcuts", this, [this] {
    QString text;
    // The list is gathered from the menus when it is asked for, so a new action with a shortcut
    // appears by itself. The walk goes one level deep: actions inside a submenu such as the
    // colours are not listed.
    for (QAction* menu : menuBar()->actions()) {
      for (QAction* a : menu->menu()->actions()) {
        if (a->shortcut().isEmpty()) continue;
        text += QString(a->text()).remove('&') + "\t" +
                a->shortcut().toString(QKeySequence::NativeText) + "\n";
      }
    }
    show_message("Keyboard shortcuts", text, false);
  });
  help->addAction("&About kestrum", this, [this] {
    show_message("About kestrum",
                 QString("kestrum %1 (library %2)\nMeasures the storage behind a directory.")
                     .arg(version_, kestrum_version()),
                 false);
  });
}

// Refills the list from the kernel's mount table. The selection is restored by path, since clear()
// drops it and the positions may differ afterwards; a chosen directory that is no mount point is
// put back by set_directory.
void MainWindow::fill_targets() {
  const QString current = target_->currentData().toString();
  target_->clear();
  for (const kcli::MountTarget& m : kcli::mounted_targets(kcli::read_file("/proc/self/mountinfo"))) {
    QString text = qs(m.mount_point) + " — " + qs(m.fs_type);
    if (m.device) {
      text += ", " + qs(m.device->name);
      if (!m.device->model.empty()) text += " " + qs(m.device->model);
      if (m.device->size_bytes != 0) text += " (" + size_text(m.device->size_bytes) + ")";
    } else if (!m.source.empty() && m.source != m.fs_type) {
      text += ", " + qs(m.source);
    }
    if (m.size_bytes != 0) {
      text += QString(", %1 free of %2").arg(size_text(m.free_bytes), size_text(m.size_bytes));
    }
    if (m.memory) text += ", memory";
    if (m.read_only) text += ", read-only";
    else if (!m.writable) text += ", not writable by you";
    target_->addItem(text, qs(m.mount_point));
  }
  if (!current.isEmpty()) set_directory(current);
}

// Selects the entry whose path equals dir as text, or inserts one at the top. Paths are not
// normalised here: "/data" and "/data/" would be two entries.
void MainWindow::set_directory(const QString& dir) {
  int i = target_->findData(dir);
  if (i < 0) {
    target_->insertItem(0, dir, dir);
    i = 0;
  }
  target_->setCurrentIndex(i);
}

QString MainWindow::directory() const { return target_->currentData().toString(); }

void MainWindow::browse() {
  const QString dir = QFileDialog::getExistingDirectory(this, "The directory to measure", directory());
  if (!dir.isEmpty()) set_directory(dir);
}

// A size outside the offered list, for instance from stored settings, is appended rather than
// rounded to a neighbour.
void MainWindow::set_size_mb(int mb) {
  int i = size_->findData(mb);
  if (i < 0) {
    size_->addItem(mib_text(mb), mb);
    i = size_->count() - 1;
  }
  size_->setCurrentIndex(i);
}

void MainWindow::set_duration_ms(int ms) {
  int i = duration_->findData(ms);
  if (i < 0) {
    duration_->addItem(qs(kcli::seconds_text(static_cast<uint32_t>(ms))) + " s", ms);
    i = duration_->count() - 1;
  }
  duration_->setCurrentIndex(i);
}

void MainWindow::set_runs(int runs) { runs_->setValue(runs); }

// An unknown name leaves the present choice, so a stored profile that no longer exists does no
// more than keep the default selection.
void MainWindow::set_profile(const QString& name) {
  const int i = profile_->findData(name);
  if (i >= 0) profile_->setCurrentIndex(i);
}

void MainWindow::set_data(int data) {
  const int i = data_->findData(data);
  if (i >= 0) data_->setCurrentIndex(i);
}

void MainWindow::set_unit(Unit u) { units_->setCurrentIndex(static_cast<int>(u)); }

// The action array is indexed by the enum's value, so the order in build_menus has to match
// Scheme. The choice reaches the settings file when the window closes.
void MainWindow::set_scheme(Scheme s) {
  scheme_ = s;
  apply_scheme(s, platform_);
  scheme_actions_[static_cast<size_t>(s)]->setChecked(true);
  update();
}

// Reads the widgets as they stand now; later changes do not affect the returned plan. The engine
// is chosen last because it depends on the selected rows, which need the rows and the mask in
// place.
kcli::RunPlan MainWindow::plan_of(uint32_t mask) const {
  kcli::RunPlan plan;
  plan.size_mb = size_->currentData().toInt();
  plan.duration_ms = static_cast<uint32_t>(duration_->currentData().toInt());
  plan.rows = rows_;
  plan.profile = profile_->currentData().toString().toStdString();
  plan.mask = mask & plan.all_mask();
  plan.runs = runs_->value();
  plan.data = data_->currentData().toInt();
  plan.engine = kcli::default_engine(plan.selected_rows());
  return plan;
}

// Returns true once the thread has been started, not when the run is done. The checks come before
// doc_ is dropped and before a thread exists, so a refused start leaves the shown result and the
// controls as they were.
bool MainWindow::start(uint32_t mask) {
  if (running()) return false;
  const kcli::RunPlan plan = plan_of(mask);
  const QString dir = directory();
  if (dir.isEmpty()) {
    show_message("No directory", "Choose the directory to measure first.", true);
    return false;
  }
  if (std::optional<kcli::Error> e = kcli::check_rows(plan.selected_rows(), plan.engine)) {
    show_message("Cannot run these tests", qs(e->text), true);
    return false;
  }
  kcli::Result<kcli::Storage> storage = kcli::precheck_dir(dir.toStdString(), plan);
  if (!storage) {
    show_message("Cannot run here", qs(kcli::printable(storage.error().text)), true);
    return false;
  }
  // A directory in memory is a warning, not a refusal: the run goes on while the message is up.
  if (storage->memory) {
    show_message("Memory, not storage", qs(kcli::memory_warning(*storage)), false);
  }
  const int dir_fd = kcli::open_dir_handle(storage->path);
  // Not a child of the window: it may outlive a run's end by a moment,
  // and deletes itself once finished.
  thread_ = new QThread;
  worker_ = new RunWorker(plan, *storage, dir_fd, version_.toStdString());
  // The worker has no parent, as moveToThread requires. From here on begin runs in the worker's
  // thread, while request_stop is called directly from the GUI thread and so has to work across
  // threads.
  worker_->moveToThread(thread_);
  connect(thread_, &QThread::started, worker_, &RunWorker::begin);
  connect(worker_, &RunWorker::progressed, this, &MainWindow::on_progress, Qt::QueuedConnection);
  connect(worker_, &RunWorker::said, this, [this](const QString& t) { status_->setText(t); },
          Qt::QueuedConnection);
  connect(worker_, &RunWorker::ended, this, &MainWindow::on_ended, Qt::QueuedConnection);
  // The worker is deleted as its thread finishes, so this side must not use the pointer after
  // quit(); on_ended clears it.
  connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
  connect(thread_, &QThread::finished, thread_, &QObject::deleteLater);
  // The old result goes before the run starts, so its figures cannot be taken for those of the new
  // run.
  live_.reset();
  last_.reset();
  doc_.reset();
  refresh_figures();
  refresh_warnings({});
  set_running(true);
  status_->setText("Starting " + qs(kcli::describe_tests(plan)));
  thread_->start();
  emit started();
  return true;
}

// This just asks: the run ends later, through on_ended. The button stays disabled until
// set_running enables it again there.
void MainWindow::stop() {
  if (worker_ == nullptr) return;
  worker_->request_stop("the user");
  status_->setText("Stopping: the test file is being removed");
  all_->setEnabled(false);
}

// Locks what feeds the plan while a run is under way. The unit stays selectable, since it changes
// how figures are shown and not what is measured.
void MainWindow::set_running(bool on) {
  all_->setText(on ? "Stop" : "All");
  all_->setAccessibleName(on ? "Stop the run" : "Run all tests");
  all_->setEnabled(true);
  for (QPushButton* b : row_buttons_) b->setEnabled(!on);
  for (QWidget* w :
       std::initializer_list<QWidget*>{runs_, size_, duration_, target_, browse_, profile_, data_}) {
    w->setEnabled(!on);
  }
  start_action_->setEnabled(!on);
  stop_action_->setEnabled(on);
  progress_->setVisible(on);
  progress_->setValue(0);
  if (!on) setWindowTitle("kestrum");
}

// A status that arrives when no worker is set is dropped, so it cannot overwrite the outcome that
// on_ended has shown.
void MainWindow::on_progress(const LiveStatus& s) {
  if (worker_ == nullptr) return;
  live_ = s;
  const kcli::Progress& p = s.progress;
  QString where;
  QString title;
  if (p.state >= KESTRUM_STATE_RUNNING && p.test_index >= 0 && p.tests_total > 0) {
    // tests_done counts finished tests, so the current one is the next: 2 done of 6 reads "Test 3
    // of 6". The limit keeps the end from reading "7 of 6".
    const int i = std::min(p.tests_done + 1, p.tests_total);
    where = QString("Test %1 of %2: %3").arg(i).arg(p.tests_total).arg(qs(s.phase));
    title = QString("%1/%2 %3").arg(i).arg(p.tests_total).arg(qs(s.phase));
  } else {
    where = qs(s.phase);
    title = qs(s.phase);
  }
  if (s.rate_mbps > 0) where += " · " + qs(kcli::human_number(s.rate_mbps)) + " MB/s";
  if (s.runs > 1) where += QString(" · run %1 of %2").arg(s.run + 1).arg(s.runs);
  const QString clock = qs(kcli::clock_text(s.elapsed_ms / 1000.0)) + " elapsed, ~" +
                        qs(kcli::clock_text(s.left_ms / 1000.0)) + " left";
  status_->setText(where + " · " + clock);
  setWindowTitle("kestrum – " + title + ", ~" + qs(kcli::clock_text(s.left_ms / 1000.0)) + " left");
  progress_->setValue(static_cast<int>(std::lround(s.overall * 1000)));
  // The test under way shows its live rate; the others keep what they show.
  for (size_t i = 0; i < cells_.size(); ++i) {
    if (cells_[i] == nullptr) continue;
    if (static_cast<int>(i) == p.test_index && p.state == KESTRUM_STATE_RUNNING) {
      cells_[i]->set(qs(kcli::human_number(p.live_mbps)) + " MB/s", 0, true);
    } else if (cells_[i]->text().endsWith(" MB/s")) {
      cells_[i]->set("…", 0, false);
    }
  }
}

// The pointers are cleared first, so that the calls below and a new start find no run. The thread
// may still be winding down and is kept in finishing_, where the destructor can wait for it.
void MainWindow::on_ended(std::shared_ptr<const RunResult> r) {
  thread_->quit();
  finishing_ = thread_;
  thread_ = nullptr;
  worker_ = nullptr;
  live_.reset();
  last_ = r;
  if (r->doc) doc_ = std::make_shared<const kcli::ResultDocument>(*r->doc);
  set_running(false);
  refresh_figures();
  std::vector<std::string> words;
  // With a document on show, refresh_warnings takes the messages from it. Without one, the
  // findings and the reason why no document was made are the explanation left to give.
  if (!doc_) {
    words = r->runs.findings.warnings;
    if (!r->runs.findings.outcome.empty()) words.push_back(r->runs.findings.outcome);
    if (!r->doc_error.empty()) words.push_back(r->doc_error);
  }
  refresh_warnings(words);
  const std::string& outcome = r->runs.findings.outcome;
  status_->setText(outcome.empty() ? "Done" : qs(outcome));
  emit ended();
  // A close put off by closeEvent is repeated now that no run stands in its way; this time it
  // stores the settings and is accepted.
  if (close_after_run_) {
    close();
    quit_();
  }
}

// Clears last_ as well, because the document does not come from this window's last run; write_file
// then passes an empty directory.
void MainWindow::show_document(std::shared_ptr<const kcli::ResultDocument> doc) {
  doc_ = std::move(doc);
  last_.reset();
  refresh_figures();
  refresh_warnings({});
  status_->setText("Showing " + qs(kcli::printable(doc_->doc.file.empty() ? "a saved result"
                                                                           : doc_->doc.file)));
}

void MainWindow::refresh_figures() {
  // The rows have to match the document before its statistics are read, since cells and statistics
  // share one index. A document that could not be replayed keeps the present rows and gets dashes.
  if (doc_ && !doc_->replay_error) set_rows(doc_->replay.ctx.plan.rows);
  for (FigureCell* c : cells_) {
    if (c == nullptr) continue;
    c->set("–", 0, false);
    c->setToolTip({});
  }
  if (!doc_ || doc_->replay_error) return;
  const kcli::Replay& replay = doc_->replay;
  const kcli::Stats stats = kcli::aggregate(replay.runs);
  const int tests = std::min<int>(static_cast<int>(cells_.size()), kcli::kMaxTests);
  // Bars need the largest value first, hence two passes: with medians of 3500 and 700 MB/s the
  // shares are 1.0 and 0.2. Tests without a measurement do not count.
  double max = 0;
  for (int i = 0; i < tests; ++i) {
    if (stats[i].mbps.n > 0) max = std::max(max, value_in(stats[i], unit_));
  }
  const uint32_t duration = replay.ctx.plan.duration_ms;
  for (int i = 0; i < tests; ++i) {
    if (cells_[i] == nullptr) continue;
    const kcli::TestStat& t = stats[i];
    // No measurement: the cell says "failed" if the replay marks the test so, and otherwise keeps
    // its dash.
    if (t.mbps.n == 0) {
      if (replay.ctx.failed[i]) cells_[i]->set("failed", 0, false);
      continue;
    }
    QString text = figure_text(t.mbps.median, t.iops.median, t.lat_us.median, unit_);
    if (replay.ctx.cached[i]) text += kcli::kCacheMark;
    if (t.buffered) text += kcli::kBufferedMark;
    cells_[i]->set(text, max > 0 ? value_in(t, unit_) / max : 0, false);
    QString tip = QString("%1: %2 MB/s, %3 IOPS, %4 µs mean")
                      .arg(qs(kcli::row_label(rows_[static_cast<size_t>(i)])),
                           qs(kcli::human_number(t.mbps.median)),
                           qs(kcli::human_number(t.iops.median)),
                           qs(kcli::human_number(t.lat_us.median)));
    // One run has no spread, so the range is added from two runs on.
    if (t.mbps.n > 1) {
      tip += QString("\nmedian of %1 runs, MB/s %2–%3")
                 .arg(t.mbps.n)
                 .arg(qs(kcli::human_number(t.mbps.min)), qs(kcli::human_number(t.mbps.max)));
    }
    // The median stands in for the whole set: if it has no values, the percentile line is left
    // out.
    const kcli::Stat& p50 = t.lat_pct[latency_index("p50")];
    if (p50.n > 0) {
      tip += "\n";
      for (const char* key : {"p50", "p99", "p99_9"}) {
        const int k = latency_index(key);
        tip += QString("%1 %2 µs  ").arg(kcli::kLatencyHeads[k], qs(kcli::human_number(t.lat_pct[k].median)));
      }
      // Each percentile ends in two blanks, and the last pair is cut off here.
      tip = tip.trimmed();
    }
    if (!t.series.empty()) {
      tip += "\nsteady state: " + qs(kcli::verdict_text(kcli::judge_test(t.series, duration).verdict));
    }
    tip += "\nio: " + QString(t.buffered ? "buffered (" + qs(kcli::buffered_reason(t.io_reason)) + ")"
                                        : "direct");
    // The engine that ran the test where the library says, else the plan's.
    tip += "\nengine: " + (t.engine.empty() ? QString(engine_text(replay.ctx.plan.engine)) : qs(t.engine));
    cells_[i]->setToolTip(tip);
  }
}

// Rebuilds the whole text each time: first the document's own messages, then the given words.
// Calling it with an empty list thus clears what an earlier run left, and the label is hidden when
// nothing remains.
void MainWindow::refresh_warnings(const std::vector<std::string>& words) {
  QStringList lines;
  if (doc_ && !doc_->replay_error) {
    const kcli::Context& ctx = doc_->replay.ctx;
    if (ctx.memory) lines << kcli::kMemoryFiguresWarning;
    for (const std::string& w : ctx.warnings) lines << qs(w);
    for (const std::string& n : ctx.notes) lines << qs(n);
    for (const std::string& n : kcli::buffered_notes(kcli::aggregate(doc_->replay.runs), ctx.plan)) {
      lines << qs(n);
    }
  } else if (doc_) {
    lines << qs(doc_->replay_error->text);
  }
  for (const std::string& w : words) lines << qs(w);
  warnings_->setText(lines.join("\n"));
  warnings_->setVisible(!lines.isEmpty());
}

// Gives the text as it is shown, marks included, and a dash where there is no cell. The cast holds
// because cells_ is filled with FigureCell objects alone.
QString MainWindow::figure(int test) const {
  const QWidget* c = cell(test);
  return c != nullptr ? static_cast<const FigureCell*>(c)->text() : QString("–");
}

QWidget* MainWindow::cell(int test) const {
  return test >= 0 && static_cast<size_t>(test) < cells_.size() ? cells_[static_cast<size_t>(test)]
                                                                : nullptr;
}

QStringList MainWindow::warnings() const {
  // Splitting an empty text would give a list with one empty line, not an empty list.
  return warnings_->text().isEmpty() ? QStringList() : warnings_->text().split('\n');
}

QString MainWindow::status_text() const { return status_->text(); }

// One message at a time: a new one closes the one before, and the box deletes itself on closing.
// The call returns at once, so callers cannot wait for an answer.
void MainWindow::show_message(const QString& title, const QString& text, bool error) {
  if (message_) message_->close();
  // Never modal to the loop: the run and the window keep going while it is up.
  message_ = new QMessageBox(error ? QMessageBox::Warning : QMessageBox::Information, title, text,
                             QMessageBox::Ok, this);
  message_->setAttribute(Qt::WA_DeleteOnClose);
  message_->setAccessibleName(title);
  message_->setWindowModality(Qt::NonModal);
  // A word beside a run that goes on leaves the keys (Esc) with the window.
  message_->setAttribute(Qt::WA_ShowWithoutActivating, !error);
  message_->show();
}

// An empty string stands both for no document and for one that failed to render; copy treats the
// two alike.
QString MainWindow::result_text(bool markdown) const {
  if (!doc_) return {};
  kcli::Style style;
  style.utf8 = true;
  kcli::Result<std::string> text =
      kcli::render_document(markdown ? kcli::DocFormat::markdown : kcli::DocFormat::text, *doc_, style);
  return text ? qs(*text) : QString();
}

void MainWindow::copy(bool markdown) {
  const QString text = result_text(markdown);
  if (text.isEmpty()) {
    show_message("Nothing to copy", "No result yet: run the tests or open a saved result.", true);
    return;
  }
  QApplication::clipboard()->setText(text);
  status_->setText(markdown ? "Copied as markdown" : "Copied as text");
}

void MainWindow::save(const QString& format) {
  if (!doc_) {
    show_message("Nothing to save", "No result yet: run the tests or open a saved result.", true);
    return;
  }
  const bool json = format == "json";
  const QString path = QFileDialog::getSaveFileName(
      this, json ? "Save the result document" : "Save the page", QString("kestrum.") + format,
      json ? "Result documents (*.json)" : "Pages (*.html)");
  if (path.isEmpty()) return;
  save_as(path, format);
}

// The format decides the content, not the path's ending. With a document present, the outcome is
// reported by the saved signal: from here if rendering fails, otherwise from write_file after the
// write.
void MainWindow::save_as(const QString& path, const QString& format) {
  if (!doc_) return;
  if (format == "png") {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Widgets may be painted in the GUI thread alone, so the picture is taken and encoded here and
    // just the bytes go to the pool.
    grab().toImage().save(&buffer, "PNG");
    write_file(path, bytes.toStdString());
    return;
  }
  kcli::Style style;
  kcli::Result<std::string> text =
      kcli::render_document(format == "json" ? kcli::DocFormat::json : kcli::DocFormat::html, *doc_, style);
  if (!text) {
    show_message("Cannot save", qs(text.error().text), true);
    emit saved(path, false);
    return;
  }
  write_file(path, std::move(*text));
}

void MainWindow::save_png() {
  const QString path =
      QFileDialog::getSaveFileName(this, "Save a picture of the window", "kestrum.png", "PNG (*.png)");
  if (!path.isEmpty()) save_as(path, "png");
}

void MainWindow::write_file(const QString& path, std::string bytes) {
  // The write, and the rename over a file there, happen on a pool thread.
  const std::string dir = last_ ? last_->storage.path : std::string();
  // The task must not touch the window, which may be gone by the time it runs. What it needs is
  // copied or moved in, and the window itself is held by a guarded pointer that turns null on
  // destruction.
  QPointer<MainWindow> self(this);
  QThreadPool::globalInstance()->start([self, path, dir, bytes = std::move(bytes)] {
    std::string error;
    kcli::Result<kcli::Output> out = kcli::open_output(path.toStdString(), dir);
    if (!out) {
      error = out.error().text;
    } else if (kcli::Result<> w = kcli::write_output(&*out, bytes, true, "the file"); !w) {
      error = w.error().text;
    }
    // Posted to the application object, which outlives the window. self is tested in the GUI
    // thread, where the window is destroyed, so it cannot vanish between the test and its use.
    QMetaObject::invokeMethod(qApp, [self, path, error] {
      if (!self) return;
      if (!error.empty()) {
        self->show_message("Cannot save", qs(kcli::printable(error)), true);
      } else {
        self->status_->setText("Saved " + path);
      }
      emit self->saved(path, error.empty());
    }, Qt::QueuedConnection);
  });
}

// Reads, parses and builds the document on a pool thread, where the first failing step supplies
// the message. A failure leaves the shown document alone. on_done is called in the GUI thread with
// the outcome, but not if the window has gone. Two files opened in quick succession are loaded
// independently, and the one that finishes last stays on show.
void MainWindow::open_document(const QString& path, std::function<void(bool)> on_done) {
  QPointer<MainWindow> self(this);
  QThreadPool::globalInstance()->start([self, path, on_done] {
    const std::string file = path.toStdString();
    std::shared_ptr<const kcli::ResultDocument> doc;
    std::string error;
    kcli::Result<std::string> text = kcli::read_document_text(file);
    if (!text) {
      error = text.error().text;
    } else if (kcli::Result<nlohmann::json> tree = kcli::parse_document_json(*text, file); !tree) {
      error = tree.error().text;
    } else if (kcli::Result<kcli::ResultDocument> d =
                   kcli::result_document_of(std::move(*tree), std::move(*text), file);
               !d) {
      error = d.error().text;
    } else {
      doc = std::make_shared<const kcli::ResultDocument>(std::move(*d));
    }
    QMetaObject::invokeMethod(qApp, [self, doc, error, on_done] {
      if (!self) return;
      if (doc) {
        self->show_document(doc);
      } else {
        self->show_message("Cannot open", qs(kcli::printable(error)), true);
      }
      if (on_done) on_done(doc != nullptr);
    }, Qt::QueuedConnection);
  });
}

void MainWindow::show_details() {
  if (!doc_) {
    show_message("No details", "No result yet: run the tests or open a saved result.", true);
    return;
  }
  // Opens on the test whose cell has the focus or lies under the mouse, and on the first test if
  // there is none. If two cells qualify, the later one wins.
  int test = 0;
  for (size_t i = 0; i < cells_.size(); ++i) {
    if (cells_[i] != nullptr && (cells_[i]->hasFocus() || cells_[i]->underMouse())) {
      test = static_cast<int>(i);
    }
  }
  // The dialog holds its own share of the document, so it keeps showing this result after a new
  // run has dropped doc_.
  auto* d = new DetailsDialog(doc_, test, this);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->show();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (running()) {
    // The run is cancelled; the window goes once the library has removed
    // the test file (on_ended).
    close_after_run_ = true;
    stop();
    event->ignore();
    return;
  }
  // Stored on an accepted close and not on one put off by a run, so the file is written with the
  // final values.
  store_settings();
  event->accept();
}

// Values pass through the setters, so the widgets and their handlers follow. The spin box limits
// the runs to 1 to 9; unknown data or scheme names fall back to their defaults.
void MainWindow::load_settings() {
  QSettings s;
  runs_->setValue(s.value("runs", 1).toInt());
  set_size_mb(s.value("size_mb", 1024).toInt());
  set_duration_ms(s.value("duration_ms", 5000).toInt());
  // The cast would accept any number, so a stored unit is first forced into the four that exist: 7
  // becomes 3.
  set_unit(static_cast<Unit>(std::clamp(s.value("unit", 0).toInt(), 0, 3)));
  set_profile(s.value("profile", "default").toString());
  set_data(kcli::parse_data(s.value("data", "unique").toString().toStdString())
               .value_or(KESTRUM_DATA_UNIQUE));
  const QString dir = s.value("directory").toString();
  if (!dir.isEmpty()) {
    set_directory(dir);
  } else if (target_->findData("/var/tmp") >= 0) {
    set_directory("/var/tmp");
  } else {
    set_directory(QDir::homePath());
  }
  set_scheme(scheme_named(s.value("scheme", "system").toString()).value_or(Scheme::system));
  if (s.contains("geometry")) restoreGeometry(s.value("geometry").toByteArray());
}

// The values are collected here because a pool thread may not read widgets. Keys and forms have to
// match load_settings: the unit is stored as a number, the data and scheme as names.
void MainWindow::store_settings() const {
  QVariantMap values;
  values["runs"] = runs_->value();
  values["size_mb"] = size_->currentData().toInt();
  values["duration_ms"] = duration_->currentData().toInt();
  values["unit"] = static_cast<int>(unit_);
  values["profile"] = profile_->currentData().toString();
  values["data"] = QString(kcli::data_name(data_->currentData().toInt()));
  values["directory"] = directory();
  values["scheme"] = scheme_name(scheme_);
  values["geometry"] = saveGeometry();
  // The settings file is written on a pool thread; main waits for the pool
  // before the process exits.
  QThreadPool::globalInstance()->start([values] {
    QSettings s;
    for (auto it = values.begin(); it != values.end(); ++it) s.setValue(it.key(), it.value());
    // Writes the changes out now and not at some later point, so they are in the file when the
    // task ends.
    s.sync();
  });
}

}  // namespace kgui
