// tandra: the program entry, in its order: the application object, the
// shared services, the main window, the message loop.
//
// Test-only entry (used by the window benchmark), built
// only with TANDRA_TEST_HOOKS: with TANDRA_TEST_CHECK_SOURCE and
// TANDRA_TEST_CHECK_TARGET set, the window runs F5 on those folders once it
// is shown (boxes answered at once), saves screenshots to
// TANDRA_TEST_SHOT_SETTINGS / TANDRA_TEST_SHOT_RESULTS when set, and closes.
#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "chinese_qt.h"
#include "config/app_files.h"
#include "config/config_status.h"
#include "config/default_ini.h"
#include "custom_public.h"
#include "directory_edit.h"
#include "fm_tandra.h"
#include "message_boxes.h"
#include "ui_fonts.h"

#if TANDRA_TEST_HOOKS
namespace {

class AnsweredBoxes final : public tandra::ui::MessageBoxes {
 public:
  void Information(QWidget*, const QString& text, const QString&) override {
    std::fprintf(stderr, "%s\n", text.toStdString().c_str());
  }
  bool Question(QWidget*, const QString&, const QString&) override { return true; }
  void Error(QWidget*, const QString& text, const QString&) override {
    std::fprintf(stderr, "%s\n", text.toStdString().c_str());
  }
};

QString Env(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

void Shoot(QWidget& window, const QString& path) {
  if (!path.isEmpty()) window.grab().save(path);
}

}  // namespace
#endif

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
#if TANDRA_TEST_HOOKS
  const bool scripted = !Env("TANDRA_TEST_CHECK_SOURCE").isEmpty();
  AnsweredBoxes answered_boxes;
  tandra::ui::MessageBoxes& boxes = scripted ? answered_boxes : shown_boxes;
#else
  tandra::ui::MessageBoxes& boxes = shown_boxes;
#endif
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
  window.show();
#if TANDRA_TEST_HOOKS
  if (scripted) {
    QTimer::singleShot(200, &window, [&window] {
      window.DirectoryEdit1->setText(Env("TANDRA_TEST_CHECK_SOURCE"));
      window.DirectoryEdit2->setText(Env("TANDRA_TEST_CHECK_TARGET"));
      Shoot(window, Env("TANDRA_TEST_SHOT_SETTINGS"));
      window.FileCheckExecute();
      QTimer::singleShot(200, &window, [&window] {
        Shoot(window, Env("TANDRA_TEST_SHOT_RESULTS"));
        window.close();
      });
    });
  }
#endif
  return app.exec();
}
