// The main window as the configuration's placement operations see it. Left
// and top are the frame's (the title bar's corner), as the desktop shows the
// window and as it is stored; width and height are the client area's, which
// is what the window's own minimum size applies to.
#pragma once

#include <QPoint>

#include <optional>

#include "config/morvex_config.h"

class QWidget;

namespace tandra::ui {

class WindowPlacement final : public config::PlacedWindow {
 public:
  explicit WindowPlacement(QWidget& window) : w_(window) {}

  std::string Name() const override;
  int Left() const override;
  int Top() const override;
  int Width() const override;
  int Height() const override;
  // The position is kept until Place(): a window that is about to be mapped
  // cannot be moved through its widget alone (Qt would drop a move to 0,0 and
  // take any other for the client area's).
  void SetLeft(int v) override;
  void SetTop(int v) override;
  void SetWidth(int v) override;
  void SetHeight(int v) override;
  State GetState() const override;
  void SetState(State s) override;
  int ScreenWidth() const override;
  int ScreenHeight() const override;

  // Puts the frame's corner where SetLeft and SetTop said, 0,0 included.
  void Place();

 private:
  QPoint Frame() const;

  QWidget& w_;
  std::optional<QPoint> pending_;
};

// FormShow's and FormClose's steps: the stored placement applied, and the
// window's placement stored (failing as the configuration's writes fail).
void RestorePlacement(QWidget& window, const config::TMorvexConfig& config);
FsStatus StorePlacement(QWidget& window, config::TMorvexConfig& config);

}  // namespace tandra::ui
