// tandra: the program entry, in its order: the application object, the
// shared services, the main window, the message loop. A build with the test
// hooks takes its test-only entry from the environment (window_test_hooks.h).
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "chinese_qt.h"
#include "close_signals.h"
#include "config/app_files.h"
#include "config/config_status.h"
#include "config/default_ini.h"
#include "custom_public.h"
#include "fm_tandra.h"
#include "message_boxes.h"
#include "ui_fonts.h"
#include "window_test_hooks.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // WM_CLASS "tandra", "Tandra" and the desktop entry's name: what docks and
  // Wayland compositors match the window with its launcher by.
  QCoreApplication::setApplicationName("Tandra");
  QGuiApplication::setDesktopFileName("net.tandra.Tandra");
  if (!tandra::ui::InstallChineseQtTexts(app)) {
    std::fprintf(stderr, "tandra: Qt's Chinese texts (qtbase_zh_CN.qm) are missing; its buttons stay English\n");
  }
  tandra::ui::InstallFontSubstitutions();
  app.setFont(tandra::ui::WindowFont());
  tandra::ui::MessageBoxes shown_boxes;
  tandra::ui::MessageBoxes& boxes = tandra::ui::test_hooks::BoxesFor(shown_boxes);
  const tandra::config::AppIni ini = tandra::config::AppIniFile();
  // An installed program makes its INI file from the defaults at its first
  // start, without a word. A copy unpacked into a folder of the user's own
  // says when its INI file is missing (the box of the configuration
  // component): it was left behind or removed.
  if (!ini.beside_program) {
    const tandra::FsResult<bool> made = tandra::config::MakeDefaultIni(ini.path);
    if (!made) std::fprintf(stderr, "tandra: %s\n", tandra::config::FailureText(made.error()).c_str());
  }
  tandra::ui::TPub::InitServices(boxes, ini.path);
  tandra::ui::TFmTandra window(boxes, tandra::config::AppLogPath());
  const tandra::ui::CloseSignals close_signals;
  QObject::connect(&close_signals, &tandra::ui::CloseSignals::received, &window, &tandra::ui::TFmTandra::CloseOnSignal);
  window.show();
  tandra::ui::test_hooks::Start(window);
  return app.exec();
}
