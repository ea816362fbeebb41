#include "window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace tandra::ui {

namespace {

QRect ScreenGeometry() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->geometry() : QRect(0, 0, 1024, 768);
}

}  // namespace

std::string WindowPlacement::Name() const { return w_.objectName().toStdString(); }

QPoint WindowPlacement::Frame() const { return pending_ ? *pending_ : w_.frameGeometry().topLeft(); }

int WindowPlacement::Left() const { return Frame().x(); }
int WindowPlacement::Top() const { return Frame().y(); }
int WindowPlacement::Width() const { return w_.width(); }
int WindowPlacement::Height() const { return w_.height(); }

void WindowPlacement::SetLeft(int v) { pending_ = QPoint(v, Top()); }
void WindowPlacement::SetTop(int v) { pending_ = QPoint(Left(), v); }
void WindowPlacement::SetWidth(int v) { w_.resize(v, w_.height()); }
void WindowPlacement::SetHeight(int v) { w_.resize(w_.width(), v); }

config::PlacedWindow::State WindowPlacement::GetState() const {
  if (w_.isMinimized()) return Minimized;
  if (w_.isMaximized()) return Maximized;
  return Normal;
}

void WindowPlacement::SetState(State s) {
  w_.setWindowState(s == Minimized ? Qt::WindowMinimized : s == Maximized ? Qt::WindowMaximized : Qt::WindowNoState);
}

int WindowPlacement::ScreenWidth() const { return ScreenGeometry().width(); }
int WindowPlacement::ScreenHeight() const { return ScreenGeometry().height(); }

void WindowPlacement::Place() {
  if (!pending_) return;
  const QPoint corner = *pending_;
  pending_.reset();
  // The widget's own position first, so that showing it does not send its
  // old one to the window system; then the frame's corner (which also tells
  // Qt that the position is no longer the window manager's to choose).
  w_.move(corner);
  if (QWindow* handle = w_.windowHandle()) handle->setFramePosition(corner);
}

void RestorePlacement(QWidget& window, const config::TMorvexConfig& config) {
  WindowPlacement placement(window);
  config.LoadWindowPlacement(placement);
  placement.Place();
}

FsStatus StorePlacement(QWidget& window, config::TMorvexConfig& config) {
  WindowPlacement placement(window);
  return config.SaveWindowPlacement(placement);
}

}  // namespace tandra::ui
