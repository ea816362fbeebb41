// The modal boxes the window shows, behind a small service so that tests can
// answer them. The default shows QMessageBox owned by the given window.
#pragma once

#include <QString>

class QWidget;

namespace tandra::ui {

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Information icon, one OK button.
  virtual void Information(QWidget* owner, const QString& text, const QString& title);
  // Question icon, Yes and No, Yes the default button (Enter); true only for Yes.
  virtual bool Question(QWidget* owner, const QString& text, const QString& title);
  // Error icon, one OK button (no owner: shown before any window exists).
  virtual void Error(QWidget* owner, const QString& text, const QString& title);
};

}  // namespace tandra::ui
