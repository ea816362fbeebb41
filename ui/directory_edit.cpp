#include "directory_edit.h"

#include <QFileDialog>
#include <QHBoxLayout>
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
  setFocusProxy(line_);
  connect(button_, &QToolButton::clicked, this, [this] {
    const QString chosen = QFileDialog::getExistingDirectory(this, QString(), line_->text());
    if (!chosen.isEmpty()) line_->setText(chosen);
  });
}

QString DirectoryEdit::text() const { return line_->text(); }

void DirectoryEdit::setText(const QString& text) { line_->setText(text); }

}  // namespace tandra::ui
