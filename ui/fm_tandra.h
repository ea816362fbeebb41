// TFmTandra: the main window. It shows one SyncSetting in its option
// controls and the three lists and the run log in four panes, starts the
// Check (F5) and the Sync (F6), and is the runs' RunFeedback host.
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
  bool PumpAndCheckStop() override;
  void ClearStopRequested() override;
  void SetListTitle(ResultList list, std::string_view text) override;
  std::vector<std::string> ReadList(ResultList list) override;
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
  bool HasFocusIn(const QWidget* page) const;
  void FocusPage(QWidget* last, QWidget* first);
  void StartUpSettings();
  FsStatus CloseStepSettings();
  void WriteLogFile();
  void PaintStatus();
  void LoadPanes();
  void FlushPanes();
  void RunGuarded(const std::function<void()>& run);
  // A run that passed validation, in the window's frame: `pointer` and the
  // running layout while `run` works; then, when it completed, the box with
  // `done_text`; the results page and the default pointer always, also when
  // `run` throws.
  void RunInWindow(Pointer pointer, std::string_view done_text, const std::function<RunSummary()>& run);
  // A refusal of a run, in its box.
  void ShowRefusal(const Refusal& refusal);
  RunOptions OwnFiles() const;
  // The entries and bytes of `summary`'s lists, as lines of the log.
  static std::vector<std::string> CountLines(const RunSummary& summary, bool sync);
  QPlainTextEdit* PaneOf(LineList list) const;
  static void ScrollToEnd(QPlainTextEdit* pane);

  MessageBoxes& boxes_;
  std::string log_path_;
  InputFunction input_;
  RunMemory memory_;
  PlanFacts facts_;  // what the last Check saw of the entries it listed
  RunSeams seams_;
  // The loaded setting's time window, versions and durable mode, which have
  // no controls of their own: kept so that saving the setting again keeps
  // them, and used by the Check and the Sync.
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
  bool close_after_run_ = false;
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
  // The panes' lines while a run works on them (the panes are out of sight).
  bool panes_loaded_ = false;
  std::vector<std::string> lines_[4];

 public:
  // Controls, named as in the design.
  QFrame* Panel1 = nullptr;
  QFrame* CoolBar1 = nullptr;
  QToolBar* ToolBar1 = nullptr;
  QFrame* pnProcess = nullptr;
  QLabel* Label9 = nullptr;
  QLabel* Label1 = nullptr;
  QFrame* pnPercent = nullptr;
  QProgressBar* percent = nullptr;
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
  QTabWidget* PageControl1 = nullptr;
  QWidget* TabSheet1 = nullptr;
  QWidget* TabSheet2 = nullptr;
  QWidget* TabSheet3 = nullptr;
  QWidget* TabSheet4 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QPlainTextEdit* Memo2 = nullptr;
  QPlainTextEdit* Memo3 = nullptr;
  QPlainTextEdit* Memo4 = nullptr;
  QAction* FileCheck = nullptr;
  QAction* FileUpdate = nullptr;
  QAction* StopProcess = nullptr;
  QAction* showAbout = nullptr;
  QAction* setting = nullptr;
  QAction* result = nullptr;
  QAction* FocusSource = nullptr;   // Alt+S
  QAction* FocusTarget = nullptr;   // Alt+T
  QAction* FocusChooser = nullptr;  // Alt+O
};

}  // namespace tandra::ui
