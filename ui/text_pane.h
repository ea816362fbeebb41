// A pane of the lists and the run log: a plain text editor that never wraps
// its lines. Qt lays a plain text editor's whole document out again whenever
// its width changes, also the first time it is shown, making a layout object
// for every line; for a list of 200,000 lines that is a tenth of a second
// and 60 MB. Lines that never wrap are laid out the same at any width, so
// this pane leaves the layouts as they are when only its width changes.
#pragma once

#include <QPlainTextEdit>

namespace tandra::ui {

class TextPane : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TextPane(QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

}  // namespace tandra::ui
