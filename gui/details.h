// A test's details, from the same model as the page's charts: its
// throughput over time per run (series_of, with the steady verdict's
// judged span) and its latency percentiles.
#ifndef KESTRUM_GUI_DETAILS_H_
#define KESTRUM_GUI_DETAILS_H_

#include <memory>
#include <vector>

#include <QDialog>
#include <QWidget>

#include "formats/html_charts.h"
#include "model/result_document.h"

class QComboBox;
class QLabel;
class QTableWidget;

namespace kgui {

// Throughput over time: one line per run, the last one strongest, the
// span the steady verdict judges shaded.
class ThroughputChart final : public QWidget {
  Q_OBJECT

 public:
  explicit ThroughputChart(QWidget* parent = nullptr);
  void set_series(std::vector<kcli::Series> series);
  const std::vector<kcli::Series>& series() const { return series_; }
  QSize sizeHint() const override { return {520, 220}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<kcli::Series> series_;
};

class DetailsDialog final : public QDialog {
  Q_OBJECT

 public:
  // `test`: the index of the test shown first among the plan's rows.
  DetailsDialog(std::shared_ptr<const kcli::ResultDocument> doc, int test, QWidget* parent);
  void show_test(int test);

  ThroughputChart* chart() const { return chart_; }
  QTableWidget* percentiles() const { return table_; }

 private:
  std::shared_ptr<const kcli::ResultDocument> doc_;
  QComboBox* tests_;
  QLabel* verdict_;
  ThroughputChart* chart_;
  QTableWidget* table_;
};

}  // namespace kgui

#endif  // KESTRUM_GUI_DETAILS_H_
