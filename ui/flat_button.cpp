/*
 * Lets the tool button paint itself first, then draws the focus frame on top, one pixel inside the
 * edge, while the button has the focus.
 */
#include "flat_button.h"

#include <QStyleOptionFocusRect>
#include <QStylePainter>

namespace tandra::ui {

FlatButton::FlatButton(QWidget* parent) : QToolButton(parent) {
  setAutoRaise(true);
  // Takes the focus by Tab and by click.
  setFocusPolicy(Qt::StrongFocus);
}

void FlatButton::paintEvent(QPaintEvent* event) {
  QToolButton::paintEvent(event);
  if (!hasFocus()) return;
  QStylePainter painter(this);
  QStyleOptionFocusRect focus;
  focus.initFrom(this);
  focus.rect = rect().adjusted(1, 1, -1, -1);
  focus.backgroundColor = palette().color(QPalette::Button);
  painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
}

}  // namespace tandra::ui
