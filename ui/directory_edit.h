// A folder field: a one-line text with a button that opens the folder chooser.
#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

namespace tandra::ui {

class DirectoryEdit : public QWidget {
  Q_OBJECT

 public:
  explicit DirectoryEdit(QWidget* parent = nullptr);
  QString text() const;
  void setText(const QString& text);
  QLineEdit* line() const { return line_; }
  QToolButton* button() const { return button_; }

 private:
  QLineEdit* line_;
  QToolButton* button_;
};

}  // namespace tandra::ui
