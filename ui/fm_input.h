// TFmInput: the one-line input dialog (a prompt above, an edit box, OK and
// Cancel). Enter in the edit box confirms; Esc cancels.
#pragma once

#include <QDialog>
#include <QString>

class QFrame;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tandra::ui {

class TFmInput : public QDialog {
  Q_OBJECT

 public:
  explicit TFmInput(QWidget* owner = nullptr);

  // Shows a new dialog modally; on OK puts the text, exactly as typed, into
  // `value` and returns true; otherwise leaves `value` and returns false.
  static bool Execute(const QString& caption, const QString& prompt, const QString& initial, QString& value,
                      QWidget* owner = nullptr);

  // Puts `text` into the info area; a prompt of n > 1 lines makes the dialog
  // (n - 1) * 19 pixels taller.
  void SetInfoText(const QString& text);

  QLineEdit* edit() const { return edit_; }
  QPushButton* ok() const { return ok_; }
  QPushButton* cancel() const { return cancel_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void PlaceButtonBar();

  QPlainTextEdit* info_;
  QFrame* bevel_ = nullptr;
  QLineEdit* edit_;
  QPushButton* ok_;
  QPushButton* cancel_;
};

}  // namespace tandra::ui
