// The window against real runs of the library on a small tmpfs: the
// figures it shows against kestrum_result's, a row alone, a stop and a
// close in the middle, the refused starts, a saved document opened again,
// the event loop during a 32-thread run, and screenshots in light and
// dark. As root the fixtures are mounts in a private mount namespace (a
// 128 MiB tmpfs, a read-only one), entered before Qt starts a thread; as
// another user a directory in /dev/shm and one without write permission.
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <string>

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "kestrum.h"
#include "details.h"
#include "main_window.h"
#include "model/plan.h"
#include "formats/report.h"
#include "model/run_report.h"

namespace {

// The fixtures main() made before the application started.
struct Fixture {
  std::string fs;          // a tmpfs directory where runs happen
  std::string read_only;   // a directory the user cannot write
  std::string out;         // where the test writes documents and pictures
  bool mounted = false;    // fs is a 128 MiB tmpfs of our own
};
Fixture g_fixture;

bool file_left(const std::string& dir) {
  struct stat st;
  return lstat((dir + "/" + KESTRUM_TEST_FILE_NAME).c_str(), &st) == 0;
}

QString strip_marks(QString s) {
  return s.remove(kcli::kCacheMark).remove(kcli::kBufferedMark);
}

struct LibFigures {
  double mbps = 0, iops = 0, lat_us = 0;
  bool done = false;
};

// What kestrum_result said of test `test` (an index into `rows`, the
// plan's rows), read here from its text with a JSON parser of our own,
// not the host core's reader: the seed's report holds a pair per line,
// a plan's report an entry per row that ran, named by its label.
LibFigures library_figures(const std::string& raw, const std::vector<kcli::Row>& rows, int test) {
  const nlohmann::json j = nlohmann::json::parse(raw);
  const kcli::Row& row = rows[static_cast<size_t>(test)];
  const std::string label = kcli::row_label(row);
  LibFigures f;
  if (!j.contains("schema")) {
    const kcli::PlanTest& t = kcli::kPlan[kcli::plan_index(label)];
    const nlohmann::json& pair = j.at("results").at(t.row);
    const std::string side = t.write ? "write_" : "read_";
    f.done = pair.at(side + "done").get<int>() == 1;
    f.mbps = pair.at(side + "mbps").get<double>();
    f.iops = pair.at(side + "iops").get<double>();
    f.lat_us = pair.at(side + "lat_us").get<double>();
    return f;
  }
  for (const nlohmann::json& e : j.at("rows")) {
    if (e.at("test").get<std::string>() != label) continue;
    const nlohmann::json& side = e.at(row.write() ? "write" : "read");
    f.done = e.at("done").get<int>() == 1;
    f.mbps = side.at("mbps").get<double>();
    f.iops = side.at("iops").get<double>();
    f.lat_us = side.at("lat_us").get<double>();
  }
  return f;
}

}  // namespace

class GuiTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<kgui::MainWindow> make_window() {
    auto w = std::make_unique<kgui::MainWindow>(QApplication::palette(), "test");
    w->set_directory(QString::fromStdString(g_fixture.fs));
    w->set_size_mb(64);
    w->set_duration_ms(1000);
    w->set_runs(1);
    w->set_profile("default");
    w->set_data(KESTRUM_DATA_UNIQUE);
    w->set_unit(kgui::Unit::mbps);
    w->resize(900, 520);
    w->show();
    if (!QTest::qWaitForWindowExposed(w.get())) qWarning("window not exposed");
    // The keys reach the window's shortcuts only while it is active.
    w->activateWindow();
    if (!QTest::qWaitForWindowActive(w.get())) qWarning("window not active");
    return w;
  }

  // Waits for the run under way to end; false when it did not in time.
  static bool wait_end(kgui::MainWindow* w, int ms = 120000) {
    QSignalSpy ended(w, &kgui::MainWindow::ended);
    return !w->running() || ended.wait(ms);
  }

  // Waits until the run under way is measuring a test.
  static bool wait_measuring(kgui::MainWindow* w) {
    QSignalSpy spy(w->worker(), &kgui::RunWorker::progressed);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 60000) {
      if (!spy.wait(5000)) continue;
      for (const QList<QVariant>& args : spy) {
        if (args.at(0).value<kgui::LiveStatus>().progress.state == KESTRUM_STATE_RUNNING) return true;
      }
      spy.clear();
    }
    return false;
  }

  // Every figure shown in every unit is the library's for its run, in
  // the window's rounding; tests that did not run show none.
  static void check_figures(kgui::MainWindow* w, uint32_t mask) {
    const std::vector<kcli::Row> rows = w->rows();
    QVERIFY(w->last_result() != nullptr);
    QCOMPARE(w->last_result()->runs.reports.size(), size_t{1});
    const std::string& raw = w->last_result()->runs.reports[0].raw;
    const std::pair<kgui::Unit, const char*> units[] = {
        {kgui::Unit::mbps, "MB/s"}, {kgui::Unit::gbps, "GB/s"}, {kgui::Unit::iops, "IOPS"},
        {kgui::Unit::us, "µs"}};
    for (const auto& [unit, name] : units) {
      w->set_unit(unit);
      for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const QString where =
            QString("%1 in %2").arg(QString::fromStdString(kcli::row_label(rows[static_cast<size_t>(i)])), name);
        const LibFigures f = library_figures(raw, rows, i);
        if ((mask & (1u << i)) == 0) {
          QVERIFY2(!f.done, qPrintable(where));
          QVERIFY2(w->figure(i) == "–", qPrintable(where + ": " + w->figure(i)));
          continue;
        }
        QVERIFY2(f.done, qPrintable(where));
        const double v = unit == kgui::Unit::mbps   ? f.mbps
                         : unit == kgui::Unit::gbps ? f.mbps / 1000
                         : unit == kgui::Unit::iops ? f.iops
                                                    : f.lat_us;
        QCOMPARE(strip_marks(w->figure(i)), QString::fromStdString(kcli::human_number(v)));
      }
    }
    w->set_unit(kgui::Unit::mbps);
  }

  QString saved_json_;

 private slots:
  void allTestsShowTheLibrarysFigures() {
    auto w = make_window();
    QSignalSpy started(w.get(), &kgui::MainWindow::started);
    QTest::mouseClick(w->all_button(), Qt::LeftButton);
    QCOMPARE(started.count(), 1);
    QCOMPARE(w->all_button()->text(), QString("Stop"));
    // On tmpfs the window says first that this measures memory.
    QVERIFY(w->message() != nullptr);
    QCOMPARE(w->message()->windowTitle(), QString("Memory, not storage"));
    w->message()->close();
    QVERIFY(wait_end(w.get()));
    QVERIFY(!file_left(g_fixture.fs));
    QCOMPARE(w->all_button()->text(), QString("All"));
    check_figures(w.get(), KESTRUM_ALL_TESTS);
    // The memory warning stands under the rows in the model's words.
    QVERIFY(w->warnings().contains(kcli::kMemoryFiguresWarning));
    // Each figure's tooltip names its percentiles, verdict, io and engine
    // (io_uring by default, where the kernel allows it).
    for (QWidget* c : w->findChildren<QWidget*>()) {
      if (c->accessibleName() != "SEQ1M Q8T1 Read") continue;
      for (const char* part : {"p50", "p99", "p99.9", "steady state:", "io: direct"}) {
        QVERIFY2(c->toolTip().contains(part), qPrintable(c->toolTip()));
      }
      QVERIFY2(c->toolTip().contains("engine: io_uring") ||
                   c->toolTip().contains("engine: threads"),
               qPrintable(c->toolTip()));
    }

    // The details of a test: its throughput over time and percentiles.
    for (QAction* a : w->findChildren<QAction*>()) {
      if (a->shortcut() == QKeySequence("Ctrl+D")) a->trigger();
    }
    auto* details = w->findChild<kgui::DetailsDialog*>();
    QVERIFY(details != nullptr);
    QCOMPARE(details->chart()->series().size(), size_t{1});
    QVERIFY(details->chart()->series().back().mbps.size() >= 3);
    for (int c = 0; c < details->percentiles()->columnCount(); ++c) {
      QVERIFY(details->percentiles()->item(0, c)->text() != "–");
    }
    details->close();

    // The document, the page and a picture of the window are written.
    const std::pair<QString, QString> files[] = {
        {"json", "result.json"}, {"html", "result.html"}, {"png", "window.png"}};
    for (const auto& [format, name] : files) {
      QSignalSpy saved(w.get(), &kgui::MainWindow::saved);
      const QString path = QString::fromStdString(g_fixture.out) + "/" + name;
      w->save_as(path, format);
      QVERIFY(saved.wait(10000));
      QVERIFY2(saved.at(0).at(1).toBool(), qPrintable(path));
      QVERIFY(QFileInfo(path).size() > 0);
    }
    QVERIFY(QImage(QString::fromStdString(g_fixture.out) + "/window.png").width() > 0);
    saved_json_ = QString::fromStdString(g_fixture.out) + "/result.json";

    // Copy as text is the command line's table.
    QVERIFY(w->result_text(false).contains("SEQ1M Q8T1 Read"));
    QVERIFY(w->result_text(true).contains("|"));
  }

  void aSavedDocumentShowsTheSameFigures() {
    if (saved_json_.isEmpty()) QSKIP("the run before saved no document");
    auto ran = make_window();
    auto w = make_window();
    bool ok = false, done = false;
    ran->open_document(saved_json_, [&](bool r) { ok = r; });
    w->open_document(saved_json_, [&](bool r) { done = r; });
    QTRY_VERIFY_WITH_TIMEOUT(ok && done, 10000);
    for (int i = 0; i < kcli::kTestCount; ++i) QVERIFY(w->figure(i) != "–");
    // And a file that is not a document says why, in a message.
    bool failed = true;
    w->open_document(QString::fromStdString(g_fixture.out) + "/window.png", [&](bool r) { failed = !r; done = false; });
    QTRY_VERIFY_WITH_TIMEOUT(!done, 10000);
    QVERIFY(failed);
    QVERIFY(w->message() != nullptr);
    QCOMPARE(w->message()->windowTitle(), QString("Cannot open"));
  }

  void oneRowRunsAlone() {
    auto w = make_window();
    // The seed's data: the library's session of kestrum_start, whose
    // report holds a pair per line.
    w->set_data(KESTRUM_DATA_SEED);
    QTest::mouseClick(w->row_button(3), Qt::LeftButton);  // RND4K Q1T1
    QVERIFY(w->running());
    for (int r = 0; r < kcli::kRowCount; ++r) QVERIFY(!w->row_button(r)->isEnabled());
    QVERIFY(wait_end(w.get()));
    QVERIFY(!file_left(g_fixture.fs));
    check_figures(w.get(), kcli::kPlanRows[3].mask);  // the default profile's own bits
  }

  void aProfileAndTestDataOfTheUsersChoice() {
    auto w = make_window();
    w->set_profile("real-world");  // SEQ1M Q1T1 and RND4K Q1T1, read and write
    w->set_data(KESTRUM_DATA_ZEROS);
    QCOMPARE(w->rows(), *kcli::profile_rows("real-world"));
    QVERIFY(w->row_button(1) != nullptr && w->cell(3) != nullptr && w->cell(4) == nullptr);
    QVERIFY(w->start(~0u));
    QVERIFY(wait_end(w.get()));
    QVERIFY(!file_left(g_fixture.fs));
    QCOMPARE(w->document()->doc.plan.data, KESTRUM_DATA_ZEROS);
    QCOMPARE(w->document()->doc.plan.profile, std::string("real-world"));
    check_figures(w.get(), 0x0f);
  }

  void stopInTheMiddleLeavesNoFile() {
    auto w = make_window();
    w->set_duration_ms(10000);
    QTest::mouseClick(w->all_button(), Qt::LeftButton);
    QVERIFY(w->running());
    QVERIFY(wait_measuring(w.get()));
    QVERIFY(w->status_text().startsWith("Test "));
    // The memory warning does not hold the run up; once it is closed the
    // keys reach the window again.
    QVERIFY(w->message() != nullptr);
    w->message()->close();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QVERIFY(w->windowTitle().contains("left"));
    QTest::keyClick(w.get(), Qt::Key_Escape);  // Esc stops
    QVERIFY(wait_end(w.get()));
    QVERIFY(!file_left(g_fixture.fs));
    QVERIFY2(w->status_text().contains("cancelled by the user"), qPrintable(w->status_text()));
    QCOMPARE(w->all_button()->text(), QString("All"));
    QVERIFY(w->all_button()->isEnabled());
    for (int r = 0; r < kcli::kRowCount; ++r) QVERIFY(w->row_button(r)->isEnabled());
    // Ready again: Enter starts the next run.
    QTest::keyClick(w.get(), Qt::Key_Return);
    QVERIFY(w->running());
    w->stop();
    QVERIFY(wait_end(w.get()));
    QVERIFY(!file_left(g_fixture.fs));
  }

  void closingDuringARunWaitsForTheFileThenQuits() {
    auto w = make_window();
    w->set_duration_ms(10000);
    QElapsedTimer clock;
    clock.start();
    qint64 ended_at = -1, quit_at = -1;
    bool file_at_quit = true;
    connect(w.get(), &kgui::MainWindow::ended, this, [&] { ended_at = clock.elapsed(); });
    w->set_quit([&] {
      quit_at = clock.elapsed();
      file_at_quit = file_left(g_fixture.fs);
    });
    QVERIFY(w->start(KESTRUM_ALL_TESTS));
    QVERIFY(wait_measuring(w.get()));
    QVERIFY(!w->close());  // refused while the run winds down
    QVERIFY(w->running());
    QTRY_VERIFY_WITH_TIMEOUT(quit_at >= 0, 30000);
    QVERIFY(!file_at_quit);
    QVERIFY(ended_at >= 0 && quit_at - ended_at < 1000);
    QVERIFY(!w->isVisible());
  }

  void refusedStartsSayWhyAndStartNothing() {
    struct Case {
      const char* what;
      std::string dir;
      int size_mb;
      const char* says;
    };
    const Case cases[] = {
        {"unwritable directory", g_fixture.read_only, 64,
         g_fixture.mounted ? "read-only file system" : "is not writable"},
        {"file larger than the room", g_fixture.fs, 32768,
         g_fixture.mounted ? "not enough free space" : "does not fit"},
        {"missing directory", g_fixture.fs + "/none", 64, "no such directory"},
        {"pseudo file system", "/proc", 64, "not a regular file system"},
    };
    auto w = make_window();
    for (const Case& c : cases) {
      const QString where = c.what;
      w->set_directory(QString::fromStdString(c.dir));
      w->set_size_mb(c.size_mb);
      QSignalSpy started(w.get(), &kgui::MainWindow::started);
      QVERIFY2(!w->start(KESTRUM_ALL_TESTS), qPrintable(where));
      QCOMPARE(started.count(), 0);
      QVERIFY(!w->running());
      QVERIFY2(w->message() != nullptr, qPrintable(where));
      QVERIFY2(w->message()->text().contains(c.says), qPrintable(where + ": " + w->message()->text()));
      QVERIFY(!file_left(c.dir));
      w->message()->close();
    }
  }

  void eventLoopServesDuringA32ThreadRun() {
    auto w = make_window();
    int ticks = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, [&] { ++ticks; });
    timer.start(10);
    QVERIFY(w->start(kcli::kPlanRows[2].mask));  // RND4K Q32T1
    QSignalSpy progress(w->worker(), &kgui::RunWorker::progressed);
    QVERIFY(wait_end(w.get()));
    timer.stop();
    QVERIFY(!file_left(g_fixture.fs));
    // Over two tests of a second each the window's loop served its timer
    // and the run's progress all along, not only at the end.
    QVERIFY2(ticks >= 20, qPrintable(QString::number(ticks)));
    QVERIFY(progress.count() >= 5);
  }

  void screenshotsInLightAndDark() {
    const char* scale = getenv("QT_SCALE_FACTOR");
    const double factor = scale != nullptr ? atof(scale) : 1.0;
    auto w = make_window();
    bool ok = false;
    // The run's own document when the first test saved one, else a
    // saved run of one pair.
    const QString doc = saved_json_.isEmpty() ? KESTRUM_DOCUMENTS_DIR "/one-run.json" : saved_json_;
    w->open_document(doc, [&](bool r) { ok = r; });
    QTRY_VERIFY_WITH_TIMEOUT(ok, 10000);
    for (kgui::Scheme s : {kgui::Scheme::light, kgui::Scheme::dark}) {
      w->set_scheme(s);
      QCOMPARE(kgui::dark_now(), s == kgui::Scheme::dark);
      QApplication::processEvents();
      const QImage shot = w->grab().toImage();
      QCOMPARE(shot.width(), static_cast<int>(std::lround(w->width() * factor)));
      QCOMPARE(shot.height(), static_cast<int>(std::lround(w->height() * factor)));
      // Named by the platform too: the suite runs under several at once.
      const QString name = QString("%1/gui-%2-%3x-%4.png")
                               .arg(qEnvironmentVariable("KESTRUM_GUI_SHOTS", QString::fromStdString(g_fixture.out)),
                                    QGuiApplication::platformName())
                               .arg(factor)
                               .arg(kgui::scheme_name(s));
      QVERIFY(shot.save(name));
      // Every row is drawn: each figure cell holds the digits' colour (or
      // the dash's), and each measured one its bar's colour.
      for (int test = 0; test < static_cast<int>(w->rows().size()); ++test) {
        QWidget* c = w->cell(test);
        if (c == nullptr) continue;
        const QRect r(c->mapTo(w.get(), QPoint(0, 0)) * factor, c->size() * factor);
        const QColor bar = w->rows()[static_cast<size_t>(test)].write() ? kgui::write_colour()
                                                                         : kgui::read_colour();
        bool has_bar = false, has_text = false;
        const QColor text = w->palette().color(QPalette::Text);
        for (int y = r.top(); y < r.bottom(); y += 2) {
          for (int x = r.left(); x < r.right(); x += 1) {
            const QColor px = shot.pixelColor(x, y);
            has_bar = has_bar || px == bar;
            has_text = has_text || (std::abs(px.lightness() - text.lightness()) < 40 && px != bar &&
                                    px != w->palette().color(QPalette::Base));
          }
        }
        has_bar = has_bar || w->figure(test) == "–";
        QVERIFY2(has_bar && has_text, qPrintable(QString("%1 in %2: bar %3, digits %4").arg(c->accessibleName(), kgui::scheme_name(s)).arg(has_bar).arg(has_text)));
      }
    }
  }
};

int main(int argc, char** argv) {
  setenv("XDG_CONFIG_HOME", "/tmp", 0);
  char base[] = "/tmp/kestrum-gui-test-XXXXXX";
  if (mkdtemp(base) == nullptr) return 1;
  g_fixture.out = base;
  // Fresh settings for every run of the test.
  setenv("XDG_CONFIG_HOME", base, 1);
  const std::string fs = std::string(base) + "/fs";
  const std::string ro = std::string(base) + "/ro";
  mkdir(fs.c_str(), 0755);
  mkdir(ro.c_str(), 0755);
  // Before any thread exists: a mount namespace of our own, whose mounts
  // go with the process however it ends.
  if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=128m") == 0 &&
      mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=1m") == 0 &&
      mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
    g_fixture.fs = fs;
    g_fixture.read_only = ro;
    g_fixture.mounted = true;
  } else if (geteuid() != 0) {
    char shm[] = "/dev/shm/kestrum-gui-test-XXXXXX";
    if (mkdtemp(shm) == nullptr) return 1;
    g_fixture.fs = shm;
    chmod(ro.c_str(), 0555);
    g_fixture.read_only = ro;
  } else {
    fprintf(stderr, "cannot mount the fixtures\n");
    return 77;
  }
  QApplication app(argc, argv);
  QApplication::setOrganizationName("kestrum");
  QApplication::setApplicationName("kestrum-gui-test");
  GuiTest test;
  const int rc = QTest::qExec(&test, argc, argv);
  if (g_fixture.mounted) {
    umount2(fs.c_str(), MNT_DETACH);
    umount2(ro.c_str(), MNT_DETACH);
  } else {
    rmdir(g_fixture.fs.c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return rc;
}

#include "gui_test.moc"
