// The lines of the lists and of the run log as the panes hold them. A line is
// bytes, and a name need not be UTF-8: names copied from Windows disks are
// often GBK. Such a name is shown decoded as GB18030 and marked with a
// character format of its own, so that it reads as the user knows it; its
// bytes come back unchanged when the lines are read, also after the user has
// edited other lines. A byte that starts no GB18030 character shows as
// U+DC00 + the byte (a lone surrogate, which no UTF-8 text holds).
#pragma once

#include <QString>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class QPlainTextEdit;

namespace tandra::ui {

// A piece of a line: UTF-8 text, or bytes that are not UTF-8 (`foreign`).
struct PaneRun {
  QString text;
  bool foreign = false;
  bool operator==(const PaneRun&) const = default;
};

// Splits a line into tokens at the bytes below 0x30 (blanks, "/", ".", "-",
// which no multi-byte GB18030 character holds); a token that is not UTF-8 is
// one foreign run. Neighbouring runs of one kind are joined.
std::vector<PaneRun> DecodeLine(std::string_view line);
// The bytes of a run: UTF-8 for text, GB18030 (lone surrogates as their byte)
// for a foreign run.
std::string EncodeRun(const PaneRun& run);
// The line as one text, for a label.
QString DisplayText(std::string_view line);

// Replaces the pane's text by `lines`, one block each.
void SetPaneLines(QPlainTextEdit& pane, const std::vector<std::string>& lines);
// Adds `lines` after the pane's last line, one block each, in one edit of its
// document: the blocks already there are neither read nor laid out again, so
// that a pane of any length takes a few more lines in the time they need.
// Neither this nor SetPaneLines nor ClearPane is an edit the user can undo;
// each forgets the edits that could be undone.
void AppendPaneLines(QPlainTextEdit& pane, std::span<const std::string> lines);
// Empties the pane.
void ClearPane(QPlainTextEdit& pane);
// The pane's lines as bytes; an empty pane has none.
std::vector<std::string> PaneLines(const QPlainTextEdit& pane);
// The number of lines that are not empty: the entries of a list.
int64_t PaneEntryCount(const QPlainTextEdit& pane);
// The same for the log file, in GB18030: text converted, foreign runs as
// they came.
std::vector<std::string> PaneLinesGb18030(const QPlainTextEdit& pane);
// Those lines as the log file holds them: each followed by CR LF.
std::string PaneFileBytes(const QPlainTextEdit& pane);

}  // namespace tandra::ui
