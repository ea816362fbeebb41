// A folder field: a one-line text with a button that opens the folder
// chooser. The button takes no focus; from the keyboard, Alt+Down or
// Ctrl+Enter in the text opens the chooser.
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

  // Opens the folder chooser on the text's folder; a chosen folder becomes the text.
  void ChooseFolder();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLineEdit* line_;
  QToolButton* button_;
};

}  // namespace tandra::ui
