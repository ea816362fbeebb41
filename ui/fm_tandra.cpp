// The main window's form events, actions and running layout.
#include "fm_tandra.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QWindow>

#include <algorithm>
#include <cstdio>

#include "custom_public.h"
#include "directory_edit.h"
#include "engine/check/check_run.h"
#include "engine/fs/file_system.h"
#include "engine/sync/sync_run.h"
#include "fm_input.h"
#include "message_boxes.h"
#include "pane_text.h"
#include "qt_text.h"
#include "user_manual.h"
#include "window_placement.h"

namespace tandra::ui {

TFmTandra::TFmTandra(MessageBoxes& boxes, std::string log_path) : boxes_(boxes), log_path_(std::move(log_path)) {
  input_ = [this](const QString& caption, const QString& prompt, const QString& initial, QString& value) {
    return TFmInput::Execute(caption, prompt, initial, value, this);
  };
  BuildLayout();
  BuildActions();
  // FormCreate. The taskbar shows the window's own title here; no display
  // name is set for the application, since Qt would append it to the title
  // of every box and dialog.
  for (QWidget* sheet : {TabSheet1, TabSheet2, TabSheet3}) {
    sheet->setProperty("hint", PageControl1->tabText(PageControl1->indexOf(sheet)));
  }
  PageControl2->tabBar()->hide();
  PageControl2->setCurrentWidget(TabSheet5);
  PageControl2Change();
  Time1->setDate(QDate::currentDate());
  Label9->setProperty("hint", Label9->text());
  for (QWidget* w : {static_cast<QWidget*>(pnProcess), static_cast<QWidget*>(CoolBar1),
                     static_cast<QWidget*>(PageControl2)}) {
    w->setProperty("tag", 0);
  }
  StartUpSettings();
}

TFmTandra::~TFmTandra() = default;

void TFmTandra::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (shown_once_) return;
  shown_once_ = true;
  // FormShow.
  ShowCollapsible(pnProcess, false);
  if (Pub != nullptr) RestorePlacement(*this, Pub->Config());
  Panel3Resize();
}

void TFmTandra::closeEvent(QCloseEvent* event) {
  if (closed_) {
    event->accept();
    return;
  }
  if (running_) {
    // Closing during a run asks it to stop; the window closes once the run
    // has cleaned up, so nothing touches the configuration after FreeServices.
    close_after_run_ = true;
    StopProcessExecute();
    event->ignore();
    return;
  }
  // FormClose.
  if (Pub != nullptr) {
    try {
      FsStatus stored = CloseStepSettings();
      if (stored) stored = StorePlacement(*this, Pub->Config());
      if (!stored) boxes_.Error(this, FromUtf8(config::FailureText(stored.error())), "错误");
    } catch (const std::exception& e) {
      boxes_.Error(this, QString::fromUtf8(e.what()), "错误");
    }
  }
  TPub::FreeServices();
  WriteLogFile();
  closed_ = true;
  event->accept();
}

void TFmTandra::WriteLogFile() {
  // Every line ended by CR LF, in GB18030; an empty log gives an empty file.
  std::string bytes;
  for (const std::string& line : PaneLinesGb18030(*Memo4)) {
    bytes += line;
    bytes += "\r\n";
  }
  // Written whole through a temporary file, never through a link at its name.
  const FsStatus written = ReplaceFileContents(log_path_, bytes);
  if (!written) std::fprintf(stderr, "tandra: cannot write the log file (%s)\n", written.error().Message().c_str());
}

SyncSetting TFmTandra::ReadOptions() const {
  SyncSetting s;
  s.source = DirectoryEdit1->text().toStdString();
  s.target = DirectoryEdit2->text().toStdString();
  s.deploy = DirectoryEdit3->text().toStdString();
  s.EditTime = cbEditTime->currentIndex();
  s.CheckEditTime = cbCheckEditTime->isChecked();
  const QDate d = Time1->date();
  s.EditTimeFrom = LocalTime::FromDate(d.year(), d.month(), d.day());
  s.FileTypeInclude = Edit1->text().toStdString();
  s.FileTypeExcept = Edit2->text().toStdString();
  s.dirInclude = Edit3->text().toStdString();
  s.dirExcept = Edit4->text().toStdString();
  s.FileDelete = cbFileDelete->isChecked();
  s.UpdateReadOnly = cbUpdateReadOnly->isChecked();
  s.UpdateToOther = cbUpdateToOther->isChecked();
  s.StayOnTop = cbStayOnTop->isChecked();
  s.ModifyWindow = modify_window_;
  s.Jobs = jobs_;
  s.Backup = backup_;
  s.BackupDir = backup_dir_;
  s.KeepVersions = keep_versions_;
  s.Durable = durable_;
  return s;
}

void TFmTandra::ShowOptions(const SyncSetting& s) {
  DirectoryEdit1->setText(FromUtf8(s.source));
  DirectoryEdit2->setText(FromUtf8(s.target));
  DirectoryEdit3->setText(FromUtf8(s.deploy));
  Edit1->setText(FromUtf8(s.FileTypeInclude));
  Edit2->setText(FromUtf8(s.FileTypeExcept));
  Edit3->setText(FromUtf8(s.dirInclude));
  Edit4->setText(FromUtf8(s.dirExcept));
  cbStayOnTop->setChecked(s.StayOnTop);
  cbFileDelete->setChecked(s.FileDelete);
  cbUpdateReadOnly->setChecked(s.UpdateReadOnly);
  cbUpdateToOther->setChecked(s.UpdateToOther);
  cbEditTime->setCurrentIndex(s.EditTime >= 0 && s.EditTime <= 3 ? s.EditTime : -1);
  cbCheckEditTime->setChecked(s.CheckEditTime);
  modify_window_ = s.ModifyWindow;
  jobs_ = s.Jobs;
  backup_ = s.Backup;
  backup_dir_ = s.BackupDir;
  keep_versions_ = s.KeepVersions;
  durable_ = s.Durable;
  cbStayOnTopClick();
  cbCheckEditTimeClick();
  cbUpdateToOtherClick();
}

void TFmTandra::RunGuarded(const std::function<void()>& run) {
  // F5 and F6 while a run is busy do nothing.
  if (running_) return;
  running_ = true;
  try {
    run();
  } catch (const std::exception& e) {
    running_ = false;
    boxes_.Error(this, QString::fromUtf8(e.what()), "错误");
  }
  running_ = false;
  if (close_after_run_) close();
}

RunExtras TFmTandra::OwnFiles() const {
  // The scans pass over the INI and log files where they lie in a tree.
  RunExtras extras;
  extras.own_paths = {log_path_};
  if (Pub != nullptr) extras.own_paths.push_back(Pub->Config().ConfigFileName());
  return extras;
}

void TFmTandra::FileCheckExecute() {
  RunGuarded([this] {
    const SyncSetting options = ReadOptions();
    RunCheck(options, *this, memory_, SystemClock(), OwnFiles());
  });
}

void TFmTandra::FileUpdateExecute() {
  RunGuarded([this] {
    SyncSetting options = ReadOptions();
    RunSync(options, *this, memory_, SystemClock(), nullptr, OwnFiles());
    DirectoryEdit3->setText(FromUtf8(options.deploy));  // the deploy folder with its separator
  });
}

void TFmTandra::StopProcessExecute() {
  StopProcess->setChecked(true);
  Label9->setText("取消中......");
  Label9->repaint();
}

void TFmTandra::showAboutExecute() {
  const ManualResult result = OpenManual(DefaultManualPlaces(), DesktopManualServices());
  if (result.kind == ManualResult::Failed) boxes_.Error(this, result.message, "错误");
}

void TFmTandra::settingExecute() {
  PageControl2->setCurrentWidget(TabSheet5);
  PageControl2Change();
}

void TFmTandra::resultExecute() {
  PageControl2->setCurrentWidget(TabSheet6);
  PageControl2Change();
}

void TFmTandra::PageControl2Change() {
  setting->setChecked(PageControl2->currentWidget() == TabSheet5);
  result->setChecked(PageControl2->currentWidget() == TabSheet6);
}

void TFmTandra::cbStayOnTopClick() {
  const bool on = cbStayOnTop->isChecked();
  if (on == windowFlags().testFlag(Qt::WindowStaysOnTopHint)) return;
  QWindow* handle = windowHandle();
  if (handle == nullptr) {
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    return;
  }
  // Tell the window system about the flag alone: setting it on the widget
  // would make a new native window, which the window manager places anew.
  overrideWindowFlags(windowFlags().setFlag(Qt::WindowStaysOnTopHint, on));
  handle->setFlags(windowFlags());
}

void TFmTandra::cbCheckEditTimeClick() { Time1->setEnabled(cbCheckEditTime->isChecked()); }

void TFmTandra::cbUpdateToOtherClick() { DirectoryEdit3->setEnabled(cbUpdateToOther->isChecked()); }

void TFmTandra::Panel3Resize() {
  for (QWidget* field : {static_cast<QWidget*>(DirectoryEdit1), static_cast<QWidget*>(DirectoryEdit2),
                         static_cast<QWidget*>(DirectoryEdit3), static_cast<QWidget*>(Edit1),
                         static_cast<QWidget*>(Edit2), static_cast<QWidget*>(Edit3), static_cast<QWidget*>(Edit4)}) {
    TFmCustomPublic::FitToParentWidth(field, 20);
  }
}

bool TFmTandra::IsBusy() const { return pnProcess->maximumHeight() > 0; }

void TFmTandra::ShowCollapsible(QWidget* control, bool show) {
  const bool expanded = control->maximumHeight() > 0;
  if (show == expanded) return;
  // PageControl2 fills its panel: it collapses together with it.
  QWidget* box = control == PageControl2 ? static_cast<QWidget*>(Panel2) : control;
  // A maximised (or full-screen) window keeps its size and state: only its
  // controls collapse and expand.
  const bool sized = !(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen));
  if (show) {
    const int kept = control->property("tag").toInt();
    if (sized) resize(width(), height() + kept);
    box->setMaximumHeight(control == PageControl2 ? QWIDGETSIZE_MAX : kept);
    box->setMinimumHeight(control == PageControl2 ? 0 : kept);
    control->setMaximumHeight(control == PageControl2 ? QWIDGETSIZE_MAX : kept);
    box->show();
    Panel1->layout()->activate();
    layout()->activate();
  } else {
    const int kept = box->height();
    control->setProperty("tag", kept);
    box->setMinimumHeight(0);
    box->setMaximumHeight(0);
    control->setMaximumHeight(0);
    box->hide();
    // Let the layouts take in the new minimum before the window shrinks.
    Panel1->layout()->activate();
    layout()->activate();
    if (sized) resize(width(), height() - kept);
  }
}

void TFmTandra::SetBusy(bool on) {
  if (on == IsBusy()) return;
  if (on) {
    ShowCollapsible(PageControl2, false);
    ShowCollapsible(CoolBar1, false);
    Label9->setText(Label9->property("hint").toString());
    ShowCollapsible(pnProcess, true);
  } else {
    ShowCollapsible(pnProcess, false);
    ShowCollapsible(PageControl2, true);
    ShowCollapsible(CoolBar1, true);
  }
}

bool TFmTandra::eventFilter(QObject* watched, QEvent* event) {
  if (watched == TabSheet5 && event->type() == QEvent::Resize) {
    Panel3->setGeometry(0, 0, TabSheet5->width(), std::max(TabSheet5->height(), Panel3->minimumSizeHint().height()));
  } else if (watched == Panel3 && event->type() == QEvent::Resize) {
    Panel3Resize();
  } else if (event->type() == QEvent::Show && watched->property("scroll_to_end").toBool()) {
    // Once the pane has its size in sight.
    auto* pane = static_cast<QPlainTextEdit*>(watched);
    QTimer::singleShot(0, pane, [pane] { ScrollToEnd(pane); });
  } else if (event->type() == QEvent::KeyPress && qobject_cast<QPlainTextEdit*>(watched) != nullptr) {
    if (TFmCustomPublic::MemoKeyDown(static_cast<QWidget*>(watched), static_cast<QKeyEvent*>(event))) return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace tandra::ui
