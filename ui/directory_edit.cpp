/*
 * Joins a text line and a button into one field. A click on the button and the keys caught by the
 * event filter both end in ChooseFolder, which writes the choice back into the line.
 */
#include "directory_edit.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>

namespace tandra::ui {

DirectoryEdit::DirectoryEdit(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  line_ = new QLineEdit(this);
  button_ = new QToolButton(this);
  button_->setText("…");
  button_->setFocusPolicy(Qt::NoFocus);
  layout->addWidget(line_);
  layout->addWidget(button_);
  // Focus given to the whole field goes to the text line.
  setFocusProxy(line_);
  line_->installEventFilter(this);
  connect(button_, &QToolButton::clicked, this, &DirectoryEdit::ChooseFolder);
}

QString DirectoryEdit::text() const { return line_->text(); }

void DirectoryEdit::setText(const QString& text) { line_->setText(text); }

void DirectoryEdit::ChooseFolder() {
  const QString chosen = QFileDialog::getExistingDirectory(this, QString(), line_->text());
  // A cancelled chooser returns an empty string, and the old text stays.
  if (!chosen.isEmpty()) line_->setText(chosen);
}

bool DirectoryEdit::eventFilter(QObject* watched, QEvent* event) {
  if (watched == line_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<const QKeyEvent*>(event);
    // Enter on the number pad carries the keypad flag; without masking it, the exact comparison
    // with Ctrl below would fail for that key.
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    const bool alt_down = key->key() == Qt::Key_Down && mods == Qt::AltModifier;
    const bool ctrl_enter = (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && mods == Qt::ControlModifier;
    if (alt_down || ctrl_enter) {
      ChooseFolder();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tandra::ui
