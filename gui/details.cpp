// The details view.
#include "details.h"

#include <algorithm>

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTableWidget>
#include <QVBoxLayout>

#include "model/detail.h"
#include "model/run_report.h"
#include "model/steady.h"
#include "scheme.h"

namespace kgui {

// Draws one test's throughput as a line per run and lists its latency percentiles in a one-row
// table. The dialog shares the result document read-only; its combo box carries test indexes as
// item data, and a new choice calls show_test. That rebuilds the series from the runs, hands them
// to the chart, and takes the percentiles from a fresh aggregate. The chart stores the series and
// works out its scales again at each paint.
ThroughputChart::ThroughputChart(QWidget* parent) : QWidget(parent) {
  setAccessibleName("Throughput over time");
  setMinimumSize(360, 160);
}

// Describes the last run for assistive tools as well as scheduling a repaint. A series with values
// in mbps must have at least one end_s entry too, since its back() is read here.
void ThroughputChart::set_series(std::vector<kcli::Series> series) {
  series_ = std::move(series);
  QString desc;
  if (!series_.empty() && !series_.back().mbps.empty()) {
    const auto [lo, hi] = std::minmax_element(series_.back().mbps.begin(), series_.back().mbps.end());
    desc = QString("MB/s from %1 to %2 over %3 s")
               .arg(QString::fromStdString(kcli::human_number(*lo)),
                    QString::fromStdString(kcli::human_number(*hi)),
                    QString::number(series_.back().end_s.back(), 'f', 1));
  }
  setAccessibleDescription(desc);
  update();
}

void ThroughputChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPalette pal = palette();
  p.fillRect(rect(), pal.color(QPalette::Base));
  // The margins hold the labels: 48 pixels wide on the left, 16 high below the axis.
  const QRectF area = QRectF(rect()).adjusted(52, 12, -12, -28);
  double max_y = 0, max_x = 0;
  for (const kcli::Series& s : series_) {
    for (double v : s.mbps) max_y = std::max(max_y, v);
    if (!s.end_s.empty()) max_x = std::max(max_x, s.end_s.back());
  }
  p.setPen(pal.color(QPalette::Text));
  // Returning here also keeps at() from dividing by a zero maximum.
  if (max_y <= 0 || max_x <= 0) {
    p.drawText(rect(), Qt::AlignCenter, "no throughput series");
    return;
  }
  // Headroom above the peak: 1000 MB/s gives an axis that ends at 1100, and the label shows 1100.
  max_y *= 1.1;
  // Maps seconds and MB/s to pixels. Qt's y grows downwards, so the value is subtracted from the
  // bottom edge.
  auto at = [&](double x, double y) {
    return QPointF(area.left() + x / max_x * area.width(), area.bottom() - y / max_y * area.height());
  };
  // The last five seconds, which the steady verdict judges.
  const double judged_s = kcli::kSteadyWindows * kcli::kIntervalsPerWindow * kcli::kIntervalMs / 1000.0;
  QColor band = pal.color(QPalette::Highlight);
  band.setAlpha(40);
  // A run shorter than the judged span is shaded from 0 on.
  p.fillRect(QRectF(at(std::max(0.0, max_x - judged_s), max_y), at(max_x, 0)), band);
  p.drawLine(area.bottomLeft(), area.bottomRight());
  p.drawLine(area.bottomLeft(), area.topLeft());
  p.drawText(QRectF(0, area.top() - 6, 48, 14), Qt::AlignRight,
             QString::fromStdString(kcli::human_number(max_y)));
  p.drawText(QRectF(0, area.bottom() - 8, 48, 14), Qt::AlignRight, "0");
  p.drawText(QRectF(area.left(), area.bottom() + 4, area.width(), 16), Qt::AlignRight,
             QString("%1 s").arg(max_x, 0, 'f', 1));
  p.drawText(QRectF(area.left(), area.bottom() + 4, area.width(), 16), Qt::AlignLeft, "MB/s over time");
  for (size_t r = 0; r < series_.size(); ++r) {
    const kcli::Series& s = series_[r];
    QPainterPath path;
    for (size_t i = 0; i < s.mbps.size() && i < s.end_s.size(); ++i) {
      // The first value is drawn level from time 0 to the end of its interval, so the line starts
      // at the axis.
      if (i == 0) path.moveTo(at(0, s.mbps[0]));
      path.lineTo(at(s.end_s[i], s.mbps[i]));
    }
    const bool last = r + 1 == series_.size();
    QPen pen(last ? pal.color(QPalette::Highlight) : pal.color(QPalette::PlaceholderText),
             last ? 2.0 : 1.2, last ? Qt::SolidLine : Qt::DashLine);
    p.setPen(pen);
    p.drawPath(path);
  }
}

DetailsDialog::DetailsDialog(std::shared_ptr<const kcli::ResultDocument> doc, int test,
                             QWidget* parent)
    : QDialog(parent), doc_(std::move(doc)) {
  setWindowTitle("kestrum – details");
  setAccessibleName("Details");
  auto* layout = new QVBoxLayout(this);
  tests_ = new QComboBox(this);
  tests_->setAccessibleName("Test");
  const kcli::RunPlan& plan = doc_->replay.ctx.plan;
  for (int i = 0; i < kcli::test_count(plan) && i < kcli::kMaxTests; ++i) {
    tests_->addItem(kcli::test_label(plan, i).c_str(), i);
  }
  verdict_ = new QLabel(this);
  verdict_->setAccessibleName("Steady-state verdict");
  chart_ = new ThroughputChart(this);
  table_ = new QTableWidget(this);
  table_->setAccessibleName("Latency percentiles");
  table_->setColumnCount(kcli::kLatencyCount);
  QStringList heads;
  for (const char* h : kcli::kLatencyHeads) heads << QString(h) + " µs";
  table_->setHorizontalHeaderLabels(heads);
  table_->setRowCount(1);
  table_->verticalHeader()->setVisible(false);
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setMaximumHeight(table_->horizontalHeader()->sizeHint().height() * 3);
  layout->addWidget(tests_);
  layout->addWidget(chart_, 1);
  layout->addWidget(verdict_);
  layout->addWidget(table_);
  // Connected after the items are in: adding the first one already changes the current index, and
  // show_test needs the label, chart and table to exist.
  connect(tests_, &QComboBox::currentIndexChanged, this,
          [this](int i) { show_test(tests_->itemData(i).toInt()); });
  tests_->setCurrentIndex(std::clamp(test, 0, std::max(0, tests_->count() - 1)));
  // Needed for test 0, where setCurrentIndex changes nothing and so sends no signal. With an empty
  // list the data reads as 0, and show_test returns at its range check.
  show_test(tests_->currentData().toInt());
  resize(640, 420);
}

// An index out of range leaves the view as it was.
void DetailsDialog::show_test(int test) {
  if (test < 0 || test >= kcli::test_count(doc_->replay.ctx.plan) || test >= kcli::kMaxTests) return;
  const kcli::Replay& replay = doc_->replay;
  std::vector<kcli::Series> series;
  const uint32_t duration = replay.ctx.plan.duration_ms;
  for (size_t r = 0; r < replay.runs.size(); ++r) {
    const kcli::RunReport& run = replay.runs[r];
    if (!run.has_detail || !run.detail.tests[test].present) continue;
    const kcli::TestDetail& t = run.detail.tests[test];
    // The number comes from the run's place in the document, not from the series kept: if the
    // second of three runs has no detail, the others still pass 1 and 3.
    series.push_back(kcli::series_of(static_cast<int>(r) + 1, t.mbps_over_time,
                                     t.interval_lengths_ms, kcli::kIntervalMs, duration));
  }
  // Read before the series are moved into the chart. The verdict is that of the last run with
  // detail, which the chart draws strongest.
  verdict_->setText(series.empty() ? "not measured"
                                   : "Steady state: " + QString::fromStdString(kcli::verdict_text(
                                                            series.back().steady.verdict)));
  chart_->set_series(std::move(series));
  const kcli::Stats stats = kcli::aggregate(replay.runs);
  for (int c = 0; c < kcli::kLatencyCount; ++c) {
    const kcli::Stat& s = stats[test].lat_pct[c];
    // The table takes ownership of the item and deletes the one it replaces.
    table_->setItem(0, c, new QTableWidgetItem(s.n > 0 ? QString::fromStdString(kcli::human_number(s.median))
                                                       : QString("–")));
  }
}

}  // namespace kgui
