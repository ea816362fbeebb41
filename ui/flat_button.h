// The flat picture button of the named settings (save, delete): a tool
// button without a raised edge that still shows a focus mark, so that the
// keyboard user sees where Tab has put the focus.
#pragma once

#include <QToolButton>

namespace tandra::ui {

class FlatButton : public QToolButton {
  Q_OBJECT

 public:
  explicit FlatButton(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace tandra::ui
