// The main window as the runs' RunFeedback host. The runs call ShowStatus and
// PumpAndCheckStop once per entry, far more often than a screen can show, so
// the window puts the latest status on screen at most every 30 ms, lets Qt
// handle its events at most every 10 ms (always answering the stop flag),
// and keeps the lists as lines in memory while a run works on them.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTabWidget>

#include "fm_tandra.h"
#include "message_boxes.h"
#include "pane_text.h"
#include "qt_text.h"

namespace tandra::ui {

namespace {

constexpr auto kPaintEvery = std::chrono::milliseconds(30);

int IndexOf(LineList list) { return static_cast<int>(list); }

}  // namespace

QPlainTextEdit* TFmTandra::PaneOf(LineList list) const {
  switch (list) {
    case LineList::New: return Memo1;
    case LineList::Update: return Memo2;
    case LineList::Delete: return Memo3;
    case LineList::RunLog: return Memo4;
  }
  return Memo4;
}

void TFmTandra::LoadPanes() {
  if (panes_loaded_) return;
  for (LineList list : {LineList::New, LineList::Update, LineList::Delete, LineList::RunLog}) {
    lines_[IndexOf(list)] = PaneLines(*PaneOf(list));
  }
  panes_loaded_ = true;
}

void TFmTandra::FlushPanes() {
  if (!panes_loaded_) return;
  for (LineList list : {LineList::New, LineList::Update, LineList::Delete, LineList::RunLog}) {
    QPlainTextEdit* pane = PaneOf(list);
    SetPaneLines(*pane, lines_[IndexOf(list)]);
    // The log at its newest line, a list at its first (also when it comes
    // into sight later, see eventFilter): a list is read from the top.
    pane->moveCursor(list == LineList::RunLog ? QTextCursor::End : QTextCursor::Start);
    pane->setProperty("scroll_to_end", true);
    if (pane->isVisible()) ScrollToEnd(pane);
    lines_[IndexOf(list)].clear();
  }
  panes_loaded_ = false;
}

// Brings the pane's cursor into sight: the end of the log, the start of a list.
void TFmTandra::ScrollToEnd(QPlainTextEdit* pane) {
  pane->setProperty("scroll_to_end", false);
  pane->ensureCursorVisible();
}

void TFmTandra::PaintStatus() {
  last_paint_ = std::chrono::steady_clock::now();
  if (status_dirty_) {
    Label1->setText(DisplayText(status_));
    status_dirty_ = false;
  }
  if (percent->maximum() != progress_max_) percent->setMaximum(progress_max_);
  percent->setValue(progress_pos_ < progress_max_ ? progress_pos_ : progress_max_);
  Label1->repaint();
  if (pnPercent->isVisible()) percent->repaint();
}

void TFmTandra::ShowStatus(std::string_view text) {
  status_.assign(text);
  status_dirty_ = true;
  if (std::chrono::steady_clock::now() - last_paint_ >= kPaintEvery) PaintStatus();
}

void TFmTandra::BeginProgress(int maximum) {
  progress_max_ = maximum;
  progress_pos_ = 0;
  percent->setRange(0, maximum > 0 ? maximum : 0);
  percent->setValue(0);
  pnPercent->show();
  PaintStatus();
}

void TFmTandra::StepProgress() { ++progress_pos_; }

void TFmTandra::EndProgress() {
  PaintStatus();
  pnPercent->hide();
}

bool TFmTandra::PumpAndCheckStop() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_pump_ >= pump_every_) {
    last_pump_ = now;
    QCoreApplication::processEvents();
    if (now - last_paint_ >= kPaintEvery) PaintStatus();
  }
  return StopProcess->isChecked();
}

void TFmTandra::ClearStopRequested() { StopProcess->setChecked(false); }

void TFmTandra::SetListTitle(ResultList list, std::string_view text) {
  QWidget* sheet = list == ResultList::New ? TabSheet1 : list == ResultList::Update ? TabSheet2 : TabSheet3;
  PageControl1->setTabText(PageControl1->indexOf(sheet), FromUtf8(text));
}

void TFmTandra::ShowResults() {
  FlushPanes();
  resultExecute();
}

bool TFmTandra::AskYesNo(std::string_view text, std::string_view title) {
  PaintStatus();
  return boxes_.Question(this, FromUtf8(text), FromUtf8(title));
}

void TFmTandra::ShowInfo(std::string_view text, std::string_view title) {
  PaintStatus();
  boxes_.Information(this, FromUtf8(text), FromUtf8(title));
}

void TFmTandra::BringAppToFront() {
  raise();
  activateWindow();
}

void TFmTandra::SetPointer(Pointer kind) {
  while (pointer_depth_ > 0) {
    QGuiApplication::restoreOverrideCursor();
    --pointer_depth_;
  }
  if (kind == Pointer::Default) return;
  QGuiApplication::setOverrideCursor(kind == Pointer::HourGlass ? Qt::WaitCursor : Qt::BusyCursor);
  ++pointer_depth_;
}

std::vector<std::string> TFmTandra::ReadList(ResultList list) {
  LoadPanes();
  return lines_[IndexOf(LinesOf(list))];
}

void TFmTandra::ClearList(ResultList list) {
  LoadPanes();
  lines_[IndexOf(LinesOf(list))].clear();
}

void TFmTandra::AppendLine(LineList list, std::string_view line) {
  LoadPanes();
  lines_[IndexOf(list)].emplace_back(line);
}

}  // namespace tandra::ui
