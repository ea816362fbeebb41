// The main window as the runs' RunFeedback host. The runs call ShowStatus and
// PumpAndCheckStop once per entry, far more often than a screen can show, so
// the window puts the latest status on screen at most every 30 ms and lets
// Qt handle its events at most every 10 ms (always answering the stop flag).
// The lines a run adds wait in memory and go into their panes at each of
// those moments, a few milliseconds' worth at a time, so that the panes are
// never written whole: a list or log of any length costs the window no more
// at the end of a run than at any other moment of it.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTabWidget>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <span>

#include "fm_tandra.h"
#include "message_boxes.h"
#include "pane_text.h"
#include "qt_text.h"

namespace tandra::ui {

namespace {

// The steps of the bar that follows a whole Sync.
constexpr int kWholeSteps = 1000;
constexpr auto kPaintEvery = std::chrono::milliseconds(30);
// The time that lines waiting for their panes may take at one go.
constexpr auto kFlushSlice = std::chrono::milliseconds(4);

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

bool TFmTandra::FlushPending(std::chrono::steady_clock::time_point until) {
  // Enough lines at a time to make one edit of the document worth its
  // fixed cost, few enough to check the time often.
  constexpr size_t kChunk = 256;
  for (LineList list : {LineList::RunLog, LineList::New, LineList::Update, LineList::Delete}) {
    Pending& pending = pending_[IndexOf(list)];
    if (pending.clear) {
      ClearPane(*PaneOf(list));
      pending.clear = false;
      if (std::chrono::steady_clock::now() >= until) break;
    }
    while (pending.shown < pending.lines.size()) {
      const size_t count = std::min(kChunk, pending.lines.size() - pending.shown);
      AppendPaneLines(*PaneOf(list), std::span<const std::string>(pending.lines).subspan(pending.shown, count));
      pending.shown += count;
      if (std::chrono::steady_clock::now() >= until) break;
    }
    if (pending.shown == pending.lines.size()) {
      pending.lines.clear();
      pending.shown = 0;
    }
    if (std::chrono::steady_clock::now() >= until) break;
  }
  for (const Pending& pending : pending_) {
    if (pending.clear || !pending.lines.empty()) return false;
  }
  return true;
}

void TFmTandra::FlushPending(LineList list) {
  Pending& pending = pending_[IndexOf(list)];
  if (pending.clear) ClearPane(*PaneOf(list));
  pending.clear = false;
  AppendPaneLines(*PaneOf(list), std::span<const std::string>(pending.lines).subspan(pending.shown));
  pending.lines.clear();
  pending.shown = 0;
}

void TFmTandra::FlushPanes() {
  // What is left goes in in slices, with Qt's events between them.
  while (!FlushPending(std::chrono::steady_clock::now() + kFlushSlice)) QCoreApplication::processEvents();
  for (LineList list : {LineList::New, LineList::Update, LineList::Delete, LineList::RunLog}) {
    if (!pending_[IndexOf(list)].changed) continue;
    pending_[IndexOf(list)].changed = false;
    QPlainTextEdit* pane = PaneOf(list);
    // As lines added at the end leave a text pane: the log at its newest line,
    // a list at its first (also when it comes into sight later, see
    // eventFilter), since a list is read from the top.
    pane->moveCursor(list == LineList::RunLog ? QTextCursor::End : QTextCursor::Start);
    pane->setProperty("scroll_to_end", true);
    if (pane->isVisible()) ScrollToEnd(pane);
  }
}

// Brings the pane's cursor into sight: the end of the log, the start of a list.
void TFmTandra::ScrollToEnd(QPlainTextEdit* pane) {
  pane->setProperty("scroll_to_end", false);
  pane->ensureCursorVisible();
}

void TFmTandra::PaintStatus() {
  const auto now = std::chrono::steady_clock::now();
  last_paint_ = now;
  if (status_dirty_) {
    Label1->setText(DisplayText(status_));
    status_dirty_ = false;
  }
  if (progress_.whole()) {
    // In thousandths of the whole Sync.
    if (percent->maximum() != kWholeSteps) percent->setRange(0, kWholeSteps);
    percent->setValue(static_cast<int>(progress_.Share() * kWholeSteps));
  } else {
    if (percent->maximum() != progress_max_) percent->setMaximum(progress_max_);
    percent->setValue(progress_pos_ < progress_max_ ? progress_pos_ : progress_max_);
  }
  Label1->repaint();
  if (pnPercent->isVisible()) {
    lbProgress->setText(QString::fromStdString(progress_.Text(now)));
    percent->repaint();
    lbProgress->repaint();
  }
}

void TFmTandra::ShowStatus(std::string_view text) {
  status_.assign(text);
  status_dirty_ = true;
  if (std::chrono::steady_clock::now() - last_paint_ >= kPaintEvery) PaintStatus();
}

void TFmTandra::BeginProgress(int maximum) {
  if (phase_begun_) {
    phases_done_ += progress_pos_;
    phases_total_ += progress_max_;
  }
  phase_begun_ = true;
  progress_max_ = maximum;
  progress_pos_ = 0;
  progress_.Begin(maximum, std::chrono::steady_clock::now());
  if (!progress_.whole()) {
    // As wide as the phase's widest text: the bar keeps its length while the
    // numbers grow.
    lbProgress->setMinimumWidth(
        lbProgress->fontMetrics().horizontalAdvance(QString("%1/%1  100%  剩余 00:00:00").arg(maximum)) + 4);
    percent->setRange(0, maximum > 0 ? maximum : 0);
    percent->setValue(0);
  }
  pnPercent->show();
  PaintStatus();
}

void TFmTandra::ShowOverallProgress(const OverallProgress& p) {
  if (!progress_.whole()) return;
  const bool first = progress_.total() == 0 && p.entries_total > 0;
  progress_.Whole(p.entries_done, p.entries_total, p.bytes_done, p.bytes_total);
  if (first) {
    // As wide as the run's widest text.
    const QString widest = QString("%1/%1  100%  ").arg(p.entries_total) +
                           (p.bytes_total > 0 ? QString("1023.9 MiB/s  ") : QString()) + "剩余 00:00:00";
    lbProgress->setMinimumWidth(lbProgress->fontMetrics().horizontalAdvance(widest) + 4);
  }
}

void TFmTandra::StepProgress() {
  ++progress_pos_;
  progress_.Step();
}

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
    // After the events: what the run did since the last poll has kept them
    // waiting already.
    FlushPending(std::chrono::steady_clock::now() + kFlushSlice);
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
  if (close_on_signal_) return false;  // closing: nobody may be there to answer
  return boxes_.Question(this, FromUtf8(text), FromUtf8(title));
}

void TFmTandra::ShowInfo(std::string_view text, std::string_view title) {
  PaintStatus();
  if (close_on_signal_) {
    std::fprintf(stderr, "tandra: %s\n", std::string(text).c_str());
    return;
  }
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

std::vector<std::string> TFmTandra::TakeList(ResultList list) {
  Pending& pending = pending_[IndexOf(LinesOf(list))];
  std::vector<std::string> lines;
  if (pending.clear) {
    // A list cleared in this run is what was added since.
    lines.assign(std::make_move_iterator(pending.lines.begin() + static_cast<std::ptrdiff_t>(pending.shown)),
                 std::make_move_iterator(pending.lines.end()));
  } else {
    FlushPending(LinesOf(list));
    lines = PaneLines(*PaneOf(LinesOf(list)));
  }
  ClearList(list);
  return lines;
}

void TFmTandra::ClearList(ResultList list) {
  Pending& pending = pending_[IndexOf(LinesOf(list))];
  pending.lines.clear();
  pending.shown = 0;
  pending.changed = true;
  // Emptied at the next poll: a long list takes a few milliseconds to go,
  // which the run's reading of it has just taken already.
  pending.clear = true;
}

void TFmTandra::AppendLine(LineList list, std::string_view line) {
  Pending& pending = pending_[IndexOf(list)];
  pending.lines.emplace_back(line);
  pending.changed = true;
}

}  // namespace tandra::ui
