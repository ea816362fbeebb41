// TFmTandra: the main window. It shows one SyncSetting in its option
// controls and its options dialog (F4), the three lists and the run log in
// four panes, starts the Check (F5), the Sync (F6) and the restore of
// versions (F7), and is the runs' RunFeedback host.
#pragma once

#include <QMainWindow>
#include <QPointer>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/fs/fs_result.h"
#include "engine/plan_facts.h"
#include "engine/run_feedback.h"
#include "engine/run_memory.h"
#include "engine/run_options.h"
#include "engine/run_summary.h"
#include "engine/sync_setting.h"
#include "fm_options.h"
#include "fm_versions.h"
#include "run_progress.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QScrollArea;
class QTabWidget;
class QToolBar;
class QToolButton;

namespace tandra::ui {

class DirectoryEdit;
class MessageBoxes;

// The application-wide mouse pointer: during a Check, during a Sync, and at
// the end of every run.
enum class Pointer { HourGlass, AppStart, Default };

class TFmTandra : public QMainWindow, public RunFeedback {
  Q_OBJECT

 public:
  // Asks for a line of text (the input dialog by default).
  using InputFunction =
      std::function<bool(const QString& caption, const QString& prompt, const QString& initial, QString& value)>;

  // FormCreate. Pub must exist (TPub::InitServices).
  TFmTandra(MessageBoxes& boxes, std::string log_path);
  ~TFmTandra() override;

  void SetInput(InputFunction input) { input_ = std::move(input); }
  // Edits the options of the options dialog (TFmOptions by default).
  using OptionsFunction = std::function<bool(MoreOptions& value)>;
  void SetOptionsDialog(OptionsFunction dialog) { options_dialog_ = std::move(dialog); }
  // Picks what to restore from the versions of a target (TFmVersions by default).
  using VersionsFunction =
      std::function<bool(const VersionsPlace& versions, const std::string& target_root, RestoreChoice& choice)>;
  void SetVersionsDialog(VersionsFunction dialog) { versions_dialog_ = std::move(dialog); }
  // How often PumpAndCheckStop hands events to Qt (tests use 0: every poll).
  void SetPumpInterval(std::chrono::milliseconds every) { pump_every_ = every; }
  // Test seams for the runs the window starts (none by default).
  void SetRunSeams(const RunSeams& seams) { seams_ = seams; }

  // The options as the controls hold them, and the reverse.
  SyncSetting ReadOptions() const;
  void ShowOptions(const SyncSetting& setting);

  // The design's minimum width (less where the screen is narrower).
  static constexpr int kDesignMinWidth = 530;

  // Actions.
  void FileCheckExecute();
  void FileUpdateExecute();
  void StopProcessExecute();
  void showAboutExecute();
  // F4: the options dialog; what it holds then belongs to the setting shown.
  void moreOptionsExecute();
  // F7: the versions of the target shown; restores what the user picks
  // there, as a run in the running layout.
  void versionsExecute();
  void settingExecute();
  void resultExecute();
  void PageControl2Change();
  // Alt+S, Alt+T, Alt+O: the settings page, and the focus in that field.
  void FocusOption(QWidget* field);

  // Option handlers.
  void cbStayOnTopClick();
  void cbCheckEditTimeClick();
  void cbUpdateToOtherClick();
  void Panel3Resize();
  // The minimum width within the screen's; a window larger than the screen
  // (a large scale factor on a small screen) is made to fit.
  void FitOnScreen();

  // Named settings.
  void LoadSetting(const QString& name);
  void cbChooseSettingClick();
  void btnSaveSettingClick();
  void btnDeleteSettingClick();

  // SIGTERM and SIGHUP (close_signals.h): the window closes as its close box
  // closes it, without asking: the boxes and dialogs open are closed as
  // their close boxes would, a run is stopped and the window closes once it
  // has cleaned up.
  void CloseOnSignal();

  // The running layout.
  bool IsBusy() const;
  void ShowCollapsible(QWidget* control, bool show);
  bool RunInProgress() const { return running_; }

  // What the window shows around a run: the running layout (on: the options
  // cannot change, the banner shows its design text, the progress area is
  // visible; asking for the state in force does nothing), the results page,
  // its boxes, its front place, its pointer.
  void SetBusy(bool on);
  void ShowResults();
  bool AskYesNo(std::string_view text, std::string_view title);
  void ShowInfo(std::string_view text, std::string_view title);
  void BringAppToFront();
  void SetPointer(Pointer kind);

  // RunFeedback.
  void ShowStatus(std::string_view text) override;
  void BeginProgress(int maximum) override;
  void StepProgress() override;
  void EndProgress() override;
  // The progress bar counts entries, not bytes.
  void ShowCopiedBytes(uint64_t, uint64_t) override {}
  void ShowOverallProgress(const OverallProgress& progress) override;
  bool PumpAndCheckStop() override;
  void ClearStopRequested() override;
  void SetListTitle(ResultList list, std::string_view text) override;
  std::vector<std::string> TakeList(ResultList list) override;
  void ClearList(ResultList list) override;
  void AppendLine(LineList list, std::string_view line) override;

  const RunMemory& memory() const { return memory_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildLayout();
  void BuildActions();
  void ShowMoreOptions(const MoreOptions& value);
  bool HasFocusIn(const QWidget* page) const;
  void FocusPage(QWidget* last, QWidget* first);
  void StartUpSettings();
  FsStatus CloseStepSettings();
  void WriteLogFile();
  void PaintStatus();
  // Puts lines waiting for their panes into them until `until` (at least
  // one slice); true when none wait any more.
  bool FlushPending(std::chrono::steady_clock::time_point until);
  // Puts every line waiting for that pane into it.
  void FlushPending(LineList list);
  // Every waiting line into its pane, and each pane a run changed at its end.
  void FlushPanes();
  void RunGuarded(const std::function<void()>& run);
  // A run that passed validation, in the window's frame: `pointer` and the
  // running layout while `run` works; then, when it completed, the box with
  // `done_text`; the results page and the default pointer always, also when
  // `run` throws.
  // A stop that ended it adds `stopped_line` of its summary to the log, as
  // the last line of the run's lines.
  enum class RunKind { None, Check, Sync, Restore };
  void RunInWindow(RunKind kind, const std::string& done_text, const std::function<RunSummary()>& run,
                   const std::function<std::string(const RunSummary&)>& stopped_line);
  static std::string_view RestoreRefusalText(RefusalKind kind);
  // What a close during the run asks.
  std::string_view CloseQuestion() const;
  void CloseWhenUnwound();
  // The error box; standard error once a signal closes the window.
  void ShowError(const QString& text);
  void CloseRunBlock(const std::string& line);
  // A refusal of a run, in its box.
  void ShowRefusal(const Refusal& refusal);
  RunOptions OwnFiles() const;
  // The entries and bytes of `summary`'s lists, as lines of the log.
  static std::string CountLine(const RunSummary& summary, bool sync);
  // The moves tab after a Check (`summary` null) or a Sync.
  void ShowMoves(const RunSummary* summary);
  QPlainTextEdit* PaneOf(LineList list) const;
  static void ScrollToEnd(QPlainTextEdit* pane);

  MessageBoxes& boxes_;
  std::string log_path_;
  InputFunction input_;
  OptionsFunction options_dialog_;
  VersionsFunction versions_dialog_;
  RunMemory memory_;
  PlanFacts facts_;  // what the last Check saw of the entries it listed
  RunSeams seams_;
  // The options of the options dialog (fm_options.h): kept with the
  // setting shown, used by the Check and the Sync.
  int modify_window_ = kModifyWindowAuto;
  int jobs_ = kDefaultJobs;  // entries a Sync works on at once (named settings' "Jobs")
  bool backup_ = false;
  std::string backup_dir_;
  KeepVersionsRule keep_versions_;
  DurableMode durable_ = DurableMode::Auto;
  DeleteLimit max_delete_;
  bool hard_links_ = false;
  bool detect_moves_ = false;
  std::vector<PlanMove> moves_;  // the last Check's moves, as the last Sync left them
  bool shown_once_ = false;
  bool fit_frame_pending_ = false;
  // The control of each page (settings, results) that had the focus last.
  QPointer<QWidget> page_focus_[2];
  QMetaObject::Connection focus_tracking_;
  bool running_ = false;
  RunKind run_kind_ = RunKind::None;
  bool close_after_run_ = false;
  bool asking_close_ = false;    // the close's question is up
  bool close_on_signal_ = false;
  bool closed_ = false;
  int pointer_depth_ = 0;

  // What the run has said since the last paint, and when Qt last ran.
  std::string status_;
  bool status_dirty_ = false;
  std::chrono::steady_clock::time_point last_paint_{};
  std::chrono::steady_clock::time_point last_pump_{};
  std::chrono::milliseconds pump_every_{10};
  int progress_max_ = 0;
  int progress_pos_ = 0;
  RunProgress progress_;
  // The entries of the run's phases before the one at hand, done and all.
  bool phase_begun_ = false;
  int64_t phases_done_ = 0;
  int64_t phases_total_ = 0;
  // The lines a run added that their panes do not show yet (from `shown`
  // on), whether the pane is to be emptied before they go in, and whether the
  // run changed the pane.
  struct Pending {
    std::vector<std::string> lines;
    size_t shown = 0;
    bool clear = false;
    bool changed = false;
  };
  Pending pending_[4];

 public:
  // Controls, named as in the design.
  QFrame* Panel1 = nullptr;
  QFrame* CoolBar1 = nullptr;
  QToolBar* ToolBar1 = nullptr;
  QFrame* pnProcess = nullptr;
  QLabel* Label9 = nullptr;
  QLabel* Label1 = nullptr;
  QToolButton* btnStop = nullptr;   // beside the banner: StopProcess for the mouse
  QFrame* pnPercent = nullptr;
  QProgressBar* percent = nullptr;
  QLabel* lbProgress = nullptr;     // beside the bar: done/total, percent, time left
  QFrame* Panel2 = nullptr;
  QTabWidget* PageControl2 = nullptr;
  QWidget* TabSheet5 = nullptr;
  QWidget* TabSheet6 = nullptr;
  QScrollArea* ScrollBox1 = nullptr;  // the settings page's content, scrolled where the window is too small
  QFrame* Panel3 = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QGroupBox* GroupBox2 = nullptr;
  QGroupBox* GroupBox3 = nullptr;
  DirectoryEdit* DirectoryEdit1 = nullptr;
  DirectoryEdit* DirectoryEdit2 = nullptr;
  DirectoryEdit* DirectoryEdit3 = nullptr;
  QComboBox* cbEditTime = nullptr;
  QCheckBox* cbCheckEditTime = nullptr;
  QDateEdit* Time1 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QLineEdit* Edit3 = nullptr;
  QLineEdit* Edit4 = nullptr;
  QCheckBox* cbFileDelete = nullptr;
  QCheckBox* cbStayOnTop = nullptr;
  QCheckBox* cbUpdateReadOnly = nullptr;
  QCheckBox* cbUpdateToOther = nullptr;
  QComboBox* cbChooseSetting = nullptr;
  QToolButton* btnSaveSetting = nullptr;
  QToolButton* btnDeleteSetting = nullptr;
  QLabel* lbMoreOptions = nullptr;  // beside the setting buttons: the options of the dialog that are not the defaults
  QTabWidget* PageControl1 = nullptr;
  QWidget* TabSheet1 = nullptr;
  QWidget* TabSheet2 = nullptr;
  QWidget* TabSheet3 = nullptr;
  QWidget* TabSheet4 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QPlainTextEdit* Memo2 = nullptr;
  QPlainTextEdit* Memo3 = nullptr;
  QPlainTextEdit* Memo4 = nullptr;
  // The Check's moves, one a line ("old 到 new"), in a tab of their own
  // shown only while there are moves or a Sync made some.
  QWidget* TabSheet7 = nullptr;
  QPlainTextEdit* Memo5 = nullptr;
  QAction* FileCheck = nullptr;
  QAction* FileUpdate = nullptr;
  QAction* StopProcess = nullptr;
  QAction* showAbout = nullptr;
  QAction* moreOptions = nullptr;   // F4
  QAction* versions = nullptr;      // F7
  QAction* setting = nullptr;
  QAction* result = nullptr;
  QAction* FocusSource = nullptr;   // Alt+S
  QAction* FocusTarget = nullptr;   // Alt+T
  QAction* FocusChooser = nullptr;  // Alt+O
};

}  // namespace tandra::ui
