// SIGTERM (what a logout or a shutdown sends) and SIGHUP (the terminal that
// started the program gone) close the window as its own close does, so that
// the run log and the INI file are written. The handler only writes the
// signal's number into a pipe; the event loop reads it and tells it on, so
// that everything else happens on the window's thread between two events.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace tandra::ui {

class CloseSignals final : public QObject {
  Q_OBJECT

 public:
  // Installs the handlers; only one object at a time.
  explicit CloseSignals(QObject* parent = nullptr);
  // Puts the default handlers back.
  ~CloseSignals() override;

  // Whether the handlers are in place (false when the pipe could not be made).
  bool installed() const { return notifier_ != nullptr; }

 signals:
  void received(int signo);

 private:
  void Read();

  int pipe_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tandra::ui
