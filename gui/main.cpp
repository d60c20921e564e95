// kestrum-gui: the desktop window onto the host core. Every signal that
// would end the process becomes a close of the window, which cancels a
// run and waits for its test file's removal before the process exits.
#include <clocale>
#include <cstdio>
#include <optional>

#include <QApplication>
#include <QCommandLineParser>
#include <QThreadPool>
#include <QTimer>

#include "kestrum.h"
#include "main_window.h"
#include "run/runner.h"
#include "scheme.h"

#ifndef KESTRUM_GUI_VERSION
#error "KESTRUM_GUI_VERSION must be defined by the build"
#endif

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Numbers in the host core's texts keep their full stop in any locale.
  setlocale(LC_NUMERIC, "C");
  QApplication::setOrganizationName("kestrum");
  QApplication::setApplicationName("kestrum-gui");
  QApplication::setApplicationVersion(KESTRUM_GUI_VERSION);
  QApplication::setDesktopFileName("org.example.kestrum.gui");
  const QPalette platform = QApplication::palette();

  QCommandLineParser parser;
  parser.setApplicationDescription("Measures the storage behind a directory, in a window.");
  parser.addHelpOption();
  parser.addVersionOption();
  QCommandLineOption open({"o", "open"}, "Show the saved result document FILE.", "FILE");
  QCommandLineOption scheme("scheme", "Colours: system, light or dark (remembered).", "SCHEME");
  QCommandLineOption shown("exit-when-shown",
                           "Quit as soon as the window has been drawn (a smoke test).");
  parser.addOptions({open, scheme, shown});
  parser.addPositionalArgument("DIR", "The directory to measure (default: the last one).");
  parser.process(app);

  kcli::install_signal_handlers(false);
  kgui::MainWindow window(platform, KESTRUM_GUI_VERSION);
  if (parser.isSet(scheme)) {
    const std::optional<kgui::Scheme> s = kgui::scheme_named(parser.value(scheme));
    if (!s) {
      fprintf(stderr, "kestrum-gui: --scheme takes system, light or dark\n");
      return 2;
    }
    window.set_scheme(*s);
  }
  if (!parser.positionalArguments().isEmpty()) window.set_directory(parser.positionalArguments().first());
  if (parser.isSet(open)) window.open_document(parser.value(open));
  window.show();

  // A stopping signal (SIGTERM, SIGINT, ...) closes the window as the user
  // would; a run under way is cancelled first.
  QTimer stop_signals;
  QObject::connect(&stop_signals, &QTimer::timeout, &window, [&window] {
    if (kcli::pending_signal() != 0) window.close();
  });
  stop_signals.start(100);
  if (parser.isSet(shown)) QTimer::singleShot(0, &window, [&window] { window.close(); });
  const int rc = app.exec();
  // The settings and any save still under way reach their files.
  QThreadPool::globalInstance()->waitForDone();
  return rc;
}
