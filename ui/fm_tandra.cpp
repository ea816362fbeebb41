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
#include <QScreen>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <variant>

#include "custom_public.h"
#include "directory_edit.h"
#include "engine/check/check_run.h"
#include "engine/fs/file_system.h"
#include "engine/sync/plan_overview.h"
#include "engine/sync/sync_run.h"
#include "fm_input.h"
#include "message_boxes.h"
#include "pane_text.h"
#include "qt_text.h"
#include "user_manual.h"
#include "window_placement.h"

namespace tandra::ui {

namespace {

// The boxes of the runs show their text followed by 22 blanks.
constexpr std::string_view kBoxPadding = "                      ";

}  // namespace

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
  // Each page gets the focus back where the user left it.
  focus_tracking_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now == nullptr) return;
    if (TabSheet5->isAncestorOf(now)) page_focus_[0] = now;
    if (TabSheet6->isAncestorOf(now)) page_focus_[1] = now;
  });
  DirectoryEdit1->setFocus();
}

TFmTandra::~TFmTandra() {
  // Destroying the controls moves the focus: nothing is to be noted then.
  disconnect(focus_tracking_);
}

void TFmTandra::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (shown_once_) return;
  shown_once_ = true;
  // FormShow.
  ShowCollapsible(pnProcess, false);
  if (Pub != nullptr) RestorePlacement(*this, Pub->Config());
  FitOnScreen();
  Panel3Resize();
  if (QWindow* handle = windowHandle()) connect(handle, &QWindow::screenChanged, this, &TFmTandra::FitOnScreen);
  // The window manager's frame is known once the window is mapped: the
  // window is fitted again then.
  fit_frame_pending_ = true;
}

void TFmTandra::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && fit_frame_pending_) {
    fit_frame_pending_ = false;
    FitOnScreen();
  }
}

void TFmTandra::FitOnScreen() {
  // The design's minimum width, where the screen has the room for it: with
  // a large scale factor a small screen is narrower than 530 pixels.
  const QScreen* shown_on = screen();
  if (shown_on == nullptr) return;
  const QRect room = shown_on->availableGeometry();
  const QMargins frame = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
  const int widest = room.width() - frame.left() - frame.right();
  const int highest = room.height() - frame.top() - frame.bottom();
  setMinimumWidth(std::max(1, std::min(kDesignMinWidth, widest)));
  if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) return;
  // A window larger than the screen is made to fit. Resizing places the
  // client area: the frame is put back where it was.
  if (width() > widest || height() > highest) {
    const QPoint corner = frameGeometry().topLeft();
    resize(std::min(width(), std::max(minimumWidth(), widest)), std::min(height(), std::max(1, highest)));
    if (QWindow* handle = windowHandle()) handle->setFramePosition(corner);
  }
  // A frame that sticks out of the screen is put on it.
  const QRect outer = frameGeometry();
  if (!room.contains(outer)) {
    const auto inside = [](int at, int size, int low, int room_size) {
      return size >= room_size ? low : std::clamp(at, low, low + room_size - size);
    };
    const QPoint corner(inside(outer.left(), outer.width(), room.left(), room.width()),
                        inside(outer.top(), outer.height(), room.top(), room.height()));
    if (corner != outer.topLeft()) {
      if (QWindow* handle = windowHandle()) handle->setFramePosition(corner);
    }
  }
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
  s.MaxDelete = max_delete_;
  s.HardLinks = hard_links_;
  s.DetectMoves = detect_moves_;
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
  max_delete_ = s.MaxDelete;
  hard_links_ = s.HardLinks;
  detect_moves_ = s.DetectMoves;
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

RunOptions TFmTandra::OwnFiles() const {
  // The scans pass over the INI and log files where they lie in a tree.
  RunOptions options;
  options.own_paths = {log_path_};
  if (Pub != nullptr) options.own_paths.push_back(Pub->Config().ConfigFileName());
  return options;
}

void TFmTandra::ShowRefusal(const Refusal& refusal) {
  std::string text = std::string(RefusalText(refusal.kind)) + std::string(kBoxPadding);
  if (refusal.deletions) text += "\n" + DeletionRefusalDetail(*refusal.deletions);
  ShowInfo(text, "Tandra");
}

std::vector<std::string> TFmTandra::CountLines(const RunSummary& summary, bool sync) {
  std::string line = sync ? "【完成数据】" : "【检查数据】";
  for (ResultList list : kResultLists) {
    const ListCounts& counts = summary.Of(list);
    if (list != ResultList::New) line += "，";
    line += std::string(BaseTitle(list)) + " ";
    line += sync ? std::to_string(counts.done) + "/" + std::to_string(counts.listed) + " 个 " +
                       FormatBytes(counts.bytes_done) + "/" + FormatBytes(counts.bytes)
                 : std::to_string(counts.listed) + " 个 " + FormatBytes(counts.bytes);
  }
  return {line, ""};
}

void TFmTandra::RunInWindow(Pointer pointer, std::string_view done_text, const std::function<RunSummary()>& run) {
  SetPointer(pointer);
  SetBusy(true);
  const auto end = [this] {
    SetBusy(false);
    ShowResults();
    SetPointer(Pointer::Default);
  };
  RunSummary summary;
  try {
    summary = run();
  } catch (...) {
    end();
    throw;
  }
  if (summary.outcome == RunOutcome::Completed) {
    SetBusy(false);
    BringAppToFront();
    ShowInfo(std::string(done_text) + std::string(kBoxPadding), "Tandra");
  }
  end();
}

void TFmTandra::FileCheckExecute() {
  RunGuarded([this] {
    const SyncSetting options = ReadOptions();
    std::variant<CheckJob, Refusal> prepared = PrepareCheck(options);
    if (const Refusal* refusal = std::get_if<Refusal>(&prepared)) return ShowRefusal(*refusal);
    const CheckJob& job = std::get<CheckJob>(prepared);
    memory_.SourceRoot = job.source_root;
    memory_.TargetRoot = job.target_root;
    RunInWindow(Pointer::HourGlass, "检查完成!", [&] {
      RunOptions run_options = OwnFiles();
      run_options.facts = &facts_;
      run_options.moves = &moves_;
      RunSummary summary = RunCheck(options, job, *this, run_options, SystemClock(), seams_);
      // The moves stand in the log (each old line, then its new one).
      for (const PlanMove& move : moves_) AppendLine(LineList::RunLog, "【移动】" + move.from + " 到 " + move.to);
      memory_.RunStarted = summary.started;
      memory_.TargetFiles = summary.outcome == RunOutcome::Completed ? summary.target_files : -1;
      for (const std::string& line : CountLines(summary, false)) AppendLine(LineList::RunLog, line);
      return summary;
    });
  });
}

void TFmTandra::FileUpdateExecute() {
  RunGuarded([this] {
    const SyncSetting options = ReadOptions();
    std::variant<SyncJob, Refusal> prepared = PrepareSync(options, memory_);
    if (const Refusal* refusal = std::get_if<Refusal>(&prepared)) return ShowRefusal(*refusal);
    const SyncJob& job = std::get<SyncJob>(prepared);
    // The question, and below it what the Sync is about to do.
    const std::vector<std::string> lists[3] = {ReadList(ResultList::New), ReadList(ResultList::Update),
                                               ReadList(ResultList::Delete)};
    const PlanOverview overview = DescribePlan(options, job, lists, &facts_, &moves_);
    if (const std::optional<Refusal> refused = DeletionRefusal(options, overview)) return ShowRefusal(*refused);
    std::string question(QuestionText(job.question));
    question += "\n";
    for (const std::string& line : OverviewLines(overview)) question += "\n" + line;
    if (!AskYesNo(question, "确认")) return;
    if (options.UpdateToOther) {
      memory_.DeployRoot = job.deploy_root;
      DirectoryEdit3->setText(FromUtf8(job.deploy_root));  // the deploy folder with its separator
    }
    RunInWindow(Pointer::AppStart, "同步完成!", [&] {
      RunOptions run_options = OwnFiles();
      run_options.facts = &facts_;
      run_options.moves = &moves_;
      RunSummary summary = RunSync(options, job, *this, run_options, SystemClock(), seams_);
      if (summary.outcome == RunOutcome::Refused) {
        if (summary.refusal) ShowRefusal(*summary.refusal);
        return summary;
      }
      memory_.RunStarted = summary.started;
      for (const std::string& line : CountLines(summary, true)) AppendLine(LineList::RunLog, line);
      return summary;
    });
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
  // Taken before the page changes: Qt moves the focus into the page shown.
  const bool focus_there = HasFocusIn(TabSheet5);
  const QPointer<QWidget> last = page_focus_[0];
  PageControl2->setCurrentWidget(TabSheet5);
  PageControl2Change();
  if (!focus_there) FocusPage(last, DirectoryEdit1);
}

void TFmTandra::resultExecute() {
  const bool focus_there = HasFocusIn(TabSheet6);
  const QPointer<QWidget> last = page_focus_[1];
  PageControl2->setCurrentWidget(TabSheet6);
  PageControl2Change();
  const QList<QPlainTextEdit*> panes = PageControl1->currentWidget()->findChildren<QPlainTextEdit*>();
  if (!focus_there) FocusPage(last, panes.isEmpty() ? static_cast<QWidget*>(PageControl1) : panes.front());
}

void TFmTandra::PageControl2Change() {
  setting->setChecked(PageControl2->currentWidget() == TabSheet5);
  result->setChecked(PageControl2->currentWidget() == TabSheet6);
  // On the settings page the labels' own Alt+S and Alt+T reach the fields.
  FocusSource->setEnabled(PageControl2->currentWidget() != TabSheet5);
  FocusTarget->setEnabled(PageControl2->currentWidget() != TabSheet5);
}

bool TFmTandra::HasFocusIn(const QWidget* page) const {
  const QWidget* focus = focusWidget();
  return focus != nullptr && page->isAncestorOf(focus);
}

void TFmTandra::FocusPage(QWidget* last, QWidget* first) {
  // The page that comes into sight gets the focus (unless it had it): at
  // the control that had it there last, else at its first one.
  if (IsBusy()) return;  // out of sight until the run ends
  QWidget* target = last != nullptr && last->isVisible() && last->isEnabled() ? last : first;
  target->setFocus(Qt::OtherFocusReason);
}

void TFmTandra::FocusOption(QWidget* field) {
  // The pages are out of reach during a run.
  if (IsBusy()) return;
  if (PageControl2->currentWidget() != TabSheet5) settingExecute();
  field->setFocus(Qt::ShortcutFocusReason);
  ScrollBox1->ensureWidgetVisible(field);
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
  if (watched == Panel3 && event->type() == QEvent::Resize) {
    Panel3Resize();
  } else if (event->type() == QEvent::Show && watched->property("scroll_to_end").toBool()) {
    // Once the pane has its size in sight.
    auto* pane = static_cast<QPlainTextEdit*>(watched);
    QTimer::singleShot(0, pane, [pane] { ScrollToEnd(pane); });
  } else if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // An Alt key that no shortcut took types nothing: one slip must not
    // replace a selected list by a letter.
    if (TFmCustomPublic::AltKeyPress(key)) return true;
    if (qobject_cast<QPlainTextEdit*>(watched) != nullptr &&
        TFmCustomPublic::MemoKeyDown(static_cast<QWidget*>(watched), key)) {
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace tandra::ui
