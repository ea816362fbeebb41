// The main window's form events, actions and running layout.
#include "fm_tandra.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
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
#include <QThread>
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
#include "engine/fs/root_paths.h"
#include "engine/fs/text.h"
#include "engine/run_frame.h"
#include "engine/sync/plan_overview.h"
#include "engine/sync/sync_run.h"
#include "engine/versions/version_restore.h"
#include "engine/versions/versions_place.h"
#include "fm_input.h"
#include "fm_versions.h"
#include "message_boxes.h"
#include "pane_text.h"
#include "qt_text.h"
#include "user_manual.h"
#include "window_placement.h"

namespace tandra::ui {

namespace {

// The boxes of the runs show their text followed by 22 blanks.
constexpr std::string_view kBoxPadding = "                      ";

// The run log's line after a run that a stop ended, before how far it came.
constexpr std::string_view kStoppedLine = "■ 已停止";

// The Sync's question, and below it what the Sync is about to do: the
// folder written to, the entries and bytes of each list, whether it deletes,
// where the versions go, whether it writes everything to the disk before it
// ends.
std::string SyncQuestion(const SyncJob& job, const PlanOverview& overview) {
  std::string text(QuestionText(job.question));
  text += "\n";
  for (const std::string& line : OverviewLines(overview)) text += "\n" + line;
  if (job.durable) text += "\n同步结束前全部写入磁盘";
  return text;
}

}  // namespace

TFmTandra::TFmTandra(MessageBoxes& boxes, std::string log_path) : boxes_(boxes), log_path_(std::move(log_path)) {
  input_ = [this](const QString& caption, const QString& prompt, const QString& initial, QString& value) {
    return TFmInput::Execute(caption, prompt, initial, value, this);
  };
  options_dialog_ = [this](MoreOptions& value) { return TFmOptions::Execute(value, this); };
  versions_dialog_ = [this](const VersionsPlace& versions, const std::string& target_root, RestoreChoice& choice) {
    return TFmVersions::Execute(versions, target_root, choice, this);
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
    // Closing during a run asks first; Yes stops it, and the window closes
    // once the run has cleaned up, so nothing touches the configuration
    // after FreeServices. No lets it go on.
    event->ignore();
    if (close_after_run_ || asking_close_) return;  // closing already, or the question is up
    asking_close_ = true;
    const bool stop = boxes_.Question(this, FromUtf8(CloseQuestion()), "确认");
    asking_close_ = false;
    if (stop || close_on_signal_) {
      close_after_run_ = true;
      StopProcessExecute();
    }
    return;
  }
  // FormClose.
  if (Pub != nullptr) {
    try {
      FsStatus stored = CloseStepSettings();
      if (stored) stored = StorePlacement(*this, Pub->Config());
      if (!stored) ShowError(FromUtf8(config::FailureText(stored.error())));
    } catch (const std::exception& e) {
      ShowError(QString::fromUtf8(e.what()));
    }
  }
  TPub::FreeServices();
  WriteLogFile();
  closed_ = true;
  event->accept();
}

std::string_view TFmTandra::CloseQuestion() const {
  switch (run_kind_) {
    case RunKind::Check: return "检查尚未完成，是否停止并退出?";
    case RunKind::Sync: return "同步尚未完成，是否停止并退出?";
    case RunKind::Restore: return "恢复尚未完成，是否停止并退出?";
    case RunKind::None: break;
  }
  return "是否停止并退出?";
}

void TFmTandra::CloseOnSignal() {
  if (closed_) return;
  close_on_signal_ = true;
  // What is open is closed as its close box would: a question says No.
  // Nothing asks anything any more (see ShowInfo and AskYesNo).
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top != this && top->isVisible() && qobject_cast<QDialog*>(top) != nullptr) top->close();
  }
  if (running_) {
    close_after_run_ = true;
    StopProcessExecute();
    return;
  }
  QTimer::singleShot(0, this, &TFmTandra::CloseWhenUnwound);
}

void TFmTandra::CloseWhenUnwound() {
  if (closed_) return;
  if (running_) {
    close_after_run_ = true;  // RunGuarded closes the window at the run's end
    return;
  }
  // Only from the outermost event loop: a dialog's handler may still be
  // returning through its own.
  if (QThread::currentThread()->loopLevel() > 1 || QApplication::activeModalWidget() != nullptr) {
    QTimer::singleShot(10, this, &TFmTandra::CloseWhenUnwound);
    return;
  }
  close();
}

void TFmTandra::ShowError(const QString& text) {
  // Nobody may be there to answer a box once a signal closes the window.
  if (close_on_signal_) {
    std::fprintf(stderr, "tandra: %s\n", text.toUtf8().constData());
    return;
  }
  boxes_.Error(this, text, "错误");
}

void TFmTandra::WriteLogFile() {
  // Every line ended by CR LF, in GB18030; an empty log gives an empty file.
  FlushPending(LineList::RunLog);
  const std::string bytes = PaneFileBytes(*Memo4);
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
  MoreOptions{jobs_,           backup_,     backup_dir_, keep_versions_, durable_,
              modify_window_, max_delete_, hard_links_, detect_moves_}
      .Into(s);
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
  ShowMoreOptions(MoreOptions::Of(s));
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
    ShowError(QString::fromUtf8(e.what()));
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

std::string TFmTandra::CountLine(const RunSummary& summary, bool sync) {
  std::string line = sync ? "【完成数据】" : "【检查数据】";
  for (ResultList list : kResultLists) {
    const ListCounts& counts = summary.Of(list);
    if (list != ResultList::New) line += "，";
    line += std::string(BaseTitle(list)) + " ";
    line += sync ? std::to_string(counts.done) + "/" + std::to_string(counts.listed) + " 个 " +
                       FormatBytes(counts.bytes_done) + "/" + FormatBytes(counts.bytes)
                 : std::to_string(counts.listed) + " 个 " + FormatBytes(counts.bytes);
  }
  return line;
}

void TFmTandra::ShowMoves(const RunSummary* summary) {
  QStringList lines;
  for (const PlanMove& move : moves_) lines << FromUtf8(move.from + " 到 " + move.to);
  Memo5->setPlainText(lines.join('\n'));
  const int tab = PageControl1->indexOf(TabSheet7);
  const bool moved = summary != nullptr && summary->moves.listed > 0;
  PageControl1->setTabText(tab, moved ? QString("移动 完成:%1/%2 失败:%3")
                                            .arg(summary->moves.done)
                                            .arg(summary->moves.listed)
                                            .arg(summary->moves.failed)
                                      : QString("移动 数量:%1").arg(moves_.size()));
  const bool shown = !moves_.empty() || moved;
  PageControl1->setTabEnabled(tab, shown);
  PageControl1->setTabVisible(tab, shown);
}

void TFmTandra::RunInWindow(RunKind kind, const std::string& done_text, const std::function<RunSummary()>& run,
                            const std::function<std::string(const RunSummary&)>& stopped_line) {
  run_kind_ = kind;
  const Pointer pointer = kind == RunKind::Check ? Pointer::HourGlass : Pointer::AppStart;
  phase_begun_ = false;
  phases_done_ = phases_total_ = 0;
  progress_pos_ = progress_max_ = 0;
  // A Sync's panel follows it as a whole (ShowOverallProgress); the other
  // runs', each phase.
  progress_ = RunProgress();
  if (kind == RunKind::Sync) progress_.BeginWhole(std::chrono::steady_clock::now());
  // Nothing of the run before stays in the panel.
  status_.clear();
  status_dirty_ = false;
  Label1->clear();
  lbProgress->clear();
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
  if (summary.outcome == RunOutcome::Stopped) CloseRunBlock(stopped_line(summary));
  // A window about to close shows no box for a run that ended anyway.
  if (summary.outcome == RunOutcome::Completed && !close_after_run_) {
    SetBusy(false);
    BringAppToFront();
    ShowInfo(done_text + std::string(kBoxPadding), "Tandra");
  }
  end();
  run_kind_ = RunKind::None;
}

void TFmTandra::CloseRunBlock(const std::string& line) {
  // A run's lines end with an empty one, which sets it off from the next.
  Pending& log = pending_[static_cast<int>(LineList::RunLog)];
  if (log.lines.size() > log.shown && log.lines.back().empty()) {
    log.lines.insert(log.lines.end() - 1, line);
  } else {
    log.lines.push_back(line);
    log.lines.emplace_back();
  }
  log.changed = true;
}

void TFmTandra::FileCheckExecute() {
  RunGuarded([this] {
    const SyncSetting options = ReadOptions();
    std::variant<CheckJob, Refusal> prepared = PrepareCheck(options);
    if (const Refusal* refusal = std::get_if<Refusal>(&prepared)) return ShowRefusal(*refusal);
    const CheckJob& job = std::get<CheckJob>(prepared);
    memory_.SourceRoot = job.source_root;
    memory_.TargetRoot = job.target_root;
    RunInWindow(
        RunKind::Check, "检查完成!",
        [&] {
          RunOptions run_options = OwnFiles();
          run_options.facts = &facts_;
          run_options.moves = &moves_;
          RunSummary summary = RunCheck(options, job, *this, run_options, SystemClock(), seams_);
          ShowMoves(nullptr);
          // The moves stand in the log (each old line, then its new one).
          // The moves and the counts close the run's lines.
          for (const PlanMove& move : moves_) CloseRunBlock("【移动】" + move.from + " 到 " + move.to);
          memory_.RunStarted = summary.started;
          memory_.TargetFiles = summary.outcome == RunOutcome::Completed ? summary.target_files : -1;
          CloseRunBlock(CountLine(summary, false));
          return summary;
        },
        [this](const RunSummary&) {
          // How far the passes over the two trees had come.
          if (!phase_begun_) return std::string(kStoppedLine);
          return std::string(kStoppedLine) + " 检查:" + std::to_string(phases_done_ + progress_pos_) + "/" +
                 std::to_string(phases_total_ + progress_max_);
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
    // The panes' lines are read for it alone: gone before the run takes them.
    const PlanOverview overview = [&] {
      const std::vector<std::string> lists[3] = {PaneLines(*Memo1), PaneLines(*Memo2), PaneLines(*Memo3)};
      return DescribePlan(options, job, lists, &facts_, &moves_);
    }();
    if (const std::optional<Refusal> refused = DeletionRefusal(options, overview)) return ShowRefusal(*refused);
    if (!AskYesNo(SyncQuestion(job, overview), "确认")) return;
    const int64_t total = overview.entries();
    if (options.UpdateToOther) {
      memory_.DeployRoot = job.deploy_root;
      DirectoryEdit3->setText(FromUtf8(job.deploy_root));  // the deploy folder with its separator
    }
    RunInWindow(
        RunKind::Sync, "同步完成!",
        [&] {
          RunOptions run_options = OwnFiles();
          run_options.facts = &facts_;
          run_options.moves = &moves_;
          RunSummary summary = RunSync(options, job, *this, run_options, SystemClock(), seams_);
          if (summary.outcome == RunOutcome::Refused) {
            if (summary.refusal) ShowRefusal(*summary.refusal);
            return summary;
          }
          memory_.RunStarted = summary.started;
          ShowMoves(&summary);
          CloseRunBlock(CountLine(summary, true));
          return summary;
        },
        [total](const RunSummary& summary) {
          return std::string(kStoppedLine) + " 完成:" + std::to_string(summary.done()) + "/" + std::to_string(total) +
                 " 失败:" + std::to_string(summary.failed());
        });
  });
}

std::string_view TFmTandra::RestoreRefusalText(RefusalKind kind) {
  // The restore's own refusals: the dated folder went away, or its name or a
  // path of it is not what a dated folder holds.
  switch (kind) {
    case RefusalKind::NotDatedFolder:
    case RefusalKind::NoSuchDatedFolder: return "旧版本文件夹不存在!";
    case RefusalKind::PathOutsideTarget: return "要恢复的文件不在目标文件夹中!";
    default: return RefusalText(kind);
  }
}

void TFmTandra::versionsExecute() {
  RunGuarded([this] {
    if (IsBusy()) return;
    const SyncSetting options = ReadOptions();
    // The versions of the target shown, where its Syncs keep them.
    const std::string target = Trim(options.target);
    if (target.empty()) return ShowRefusal(Refusal{RefusalKind::NoTarget, {}});
    const FsResult<std::string> root = ResolveFolder(target);
    if (!root) return ShowRefusal(Refusal{RefusalKind::TargetInvalid, {target}});
    const FsResult<VersionsPlace> place = VersionsPlaceOf(options, root.value());
    if (!place) return ShowRefusal(Refusal{RefusalKind::NoVersionsFolder, {options.BackupDir}});
    RestoreChoice choice;
    if (!versions_dialog_(place.value(), root.value(), choice)) return;
    std::string question = "是否确认要恢复旧版本?\n\n从: " + DisplayText(place->folder + choice.name + "/").toStdString() +
                           "\n到: " + DisplayText(root.value()).toStdString() + "\n文件: " + std::to_string(choice.files) +
                           " 个" + (choice.force ? "\n比旧版本新的文件也被覆盖" : "\n比旧版本新的文件保持不变") +
                           "\n被覆盖的文件保存为新的旧版本";
    if (!AskYesNo(question, "确认")) return;
    RestoreSummary restore;
    std::string done = "恢复完成!";
    int64_t told = 0, restored = 0, kept_newer = 0, failed = 0;
    RunInWindow(
        RunKind::Restore, done,
        [&] {
          AppendLine(LineList::RunLog, "■ 恢复 " + choice.name + "...");
          const LocalTime started = SystemClock().Now();
          BeginProgress(static_cast<int>(std::min<int64_t>(choice.files, INT32_MAX)));
          restore = RunRestore(
              options, choice.name, choice.only, choice.force, *this,
              [&](const RestoreOutcome& outcome) {
                ++told;
                StepProgress();
                switch (outcome.kind) {
                  case RestoreOutcome::Kind::Restored:
                  case RestoreOutcome::Kind::Unchanged:
                    ++restored;
                    AppendLine(LineList::RunLog, "----  恢复 " + outcome.path);
                    break;
                  case RestoreOutcome::Kind::KeptNewer:
                    ++kept_newer;
                    AppendLine(LineList::RunLog, "跳过  恢复 " + outcome.path);
                    break;
                  case RestoreOutcome::Kind::Failed:
                    ++failed;
                    AppendLine(LineList::RunLog, "失败  恢复 " + outcome.path);
                    break;
                }
              },
              SystemClock(), seams_);
          for (const std::string& missing : restore.not_found) {
            ++failed;
            AppendLine(LineList::RunLog, "失败  恢复 " + restore.target_root + missing);
          }
          if (!restore.kept.empty()) AppendLine(LineList::RunLog, "【旧版本】" + restore.kept);
          if (restore.flush_failure) {
            ++failed;
            AppendLine(LineList::RunLog, "失败  写入磁盘 " + restore.flush_failure->path);
          }
          AppendTimingLines(*this, started, SystemClock().Now());
          EndProgress();
          done = "恢复完成!\n\n已恢复: " + std::to_string(restored) + "\n保留较新的文件: " + std::to_string(kept_newer) +
                 "\n失败: " + std::to_string(failed);
          if (!restore.kept.empty()) done += "\n被覆盖的文件保存到: " + DisplayText(restore.kept).toStdString();
          RunSummary summary;
          summary.outcome = restore.outcome;
          return summary;
        },
        [&](const RunSummary&) {
          return std::string(kStoppedLine) + " 恢复:" + std::to_string(told) + "/" + std::to_string(choice.files) +
                 " 失败:" + std::to_string(failed);
        });
    if (restore.outcome == RunOutcome::Refused && restore.refusal) {
      ShowInfo(std::string(RestoreRefusalText(restore.refusal->kind)) + std::string(kBoxPadding), "Tandra");
    } else if (restore.outcome == RunOutcome::Failed) {
      ShowError(FromUtf8("无法读取旧版本: " + (restore.error ? restore.error->Message() : std::string())));
    }
  });
}

void TFmTandra::StopProcessExecute() {
  StopProcess->setChecked(true);
  Label9->setText("取消中......");
  Label9->repaint();
}

void TFmTandra::ShowMoreOptions(const MoreOptions& value) {
  jobs_ = value.jobs;
  backup_ = value.backup;
  backup_dir_ = value.backup_dir;
  keep_versions_ = value.keep_versions;
  durable_ = value.durable;
  modify_window_ = value.modify_window;
  max_delete_ = value.max_delete;
  hard_links_ = value.hard_links;
  detect_moves_ = value.detect_moves;
  const QString summary = QString::fromStdString(MoreOptionsSummary(value));
  lbMoreOptions->setToolTip(summary.isEmpty() ? QString() : "选项 (F4): " + summary);
  lbMoreOptions->setText(lbMoreOptions->fontMetrics().elidedText(summary, Qt::ElideRight, lbMoreOptions->width()));
  lbMoreOptions->setProperty("summary", summary);
}

void TFmTandra::moreOptionsExecute() {
  // The options cannot change during a run.
  if (IsBusy()) return;
  MoreOptions value = MoreOptions::Of(ReadOptions());
  if (options_dialog_(value)) ShowMoreOptions(value);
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
  TFmCustomPublic::FitToParentWidth(lbMoreOptions, 8);
  const QString summary = lbMoreOptions->property("summary").toString();
  lbMoreOptions->setText(lbMoreOptions->fontMetrics().elidedText(summary, Qt::ElideRight, lbMoreOptions->width()));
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
