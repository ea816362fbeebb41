// tandra: the program entry, in its order: the application object, the
// shared services, the main window, the message loop.
#include <QApplication>

#include "config/app_files.h"
#include "custom_public.h"
#include "fm_tandra.h"
#include "message_boxes.h"
#include "ui_fonts.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  tandra::ui::InstallFontSubstitutions();
  app.setFont(tandra::ui::WindowFont());
  tandra::ui::MessageBoxes boxes;
  tandra::ui::TPub::InitServices(boxes, tandra::config::AppIniPath());
  tandra::ui::TFmTandra window(boxes, tandra::config::AppLogPath());
  window.show();
  return app.exec();
}
