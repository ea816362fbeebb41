#include "message_boxes.h"

#include <QMessageBox>

namespace tandra::ui {

namespace {

// A box with a title bar and a close box only, as the system's message boxes
// have (a window manager would add minimise and maximise buttons otherwise).
QMessageBox::StandardButton Show(QWidget* owner, QMessageBox::Icon icon, const QString& title, const QString& text,
                                 QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
  QMessageBox box(icon, title, text, buttons, owner);
  // The texts name folders and files: a "<" in one is no markup.
  box.setTextFormat(Qt::PlainText);
  box.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  box.setDefaultButton(default_button);
  if (box.exec() == -1) return QMessageBox::Cancel;
  return box.standardButton(box.clickedButton());
}

}  // namespace

void MessageBoxes::Information(QWidget* owner, const QString& text, const QString& title) {
  Show(owner, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool MessageBoxes::Question(QWidget* owner, const QString& text, const QString& title) {
  return Show(owner, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
         QMessageBox::Yes;
}

void MessageBoxes::Error(QWidget* owner, const QString& text, const QString& title) {
  Show(owner, QMessageBox::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

}  // namespace tandra::ui
