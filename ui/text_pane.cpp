#include "text_pane.h"

#include <QResizeEvent>

namespace tandra::ui {

TextPane::TextPane(QWidget* parent) : QPlainTextEdit(parent) {
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void TextPane::resizeEvent(QResizeEvent* event) {
  if (lineWrapMode() != QPlainTextEdit::NoWrap) {
    QPlainTextEdit::resizeEvent(event);
    return;
  }
  // The scroll bars follow the new size; the lines' layouts stay: told that
  // the width is what it was, the editor does not lay its document out again.
  QResizeEvent same_width(event->size(), QSize(event->size().width(), event->oldSize().height()));
  QPlainTextEdit::resizeEvent(&same_width);
}

}  // namespace tandra::ui
