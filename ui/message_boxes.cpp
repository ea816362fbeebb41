#include "message_boxes.h"

#include <QMessageBox>

namespace tandra::ui {

void MessageBoxes::Information(QWidget* owner, const QString& text, const QString& title) {
  QMessageBox::information(owner, title, text, QMessageBox::Ok);
}

bool MessageBoxes::Question(QWidget* owner, const QString& text, const QString& title) {
  return QMessageBox::question(owner, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
         QMessageBox::Yes;
}

void MessageBoxes::Error(QWidget* owner, const QString& text, const QString& title) {
  QMessageBox::critical(owner, title, text, QMessageBox::Ok);
}

}  // namespace tandra::ui
