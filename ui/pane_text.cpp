#include "pane_text.h"

#include <QPlainTextEdit>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <cstring>

#include "config/gb18030.h"

namespace tandra::ui {

namespace {

template <typename... Ts>
struct Overloads : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overloads(Ts...) -> Overloads<Ts...>;

constexpr int kForeignProperty = QTextFormat::UserProperty + 1;
constexpr char16_t kByteBase = 0xDC00;

bool IsSeparator(unsigned char c) { return c < 0x30; }

bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: most of a path is ASCII.
    uint64_t eight;
    if (s.size() - i >= sizeof eight) {
      std::memcpy(&eight, s.data() + i, sizeof eight);
      if ((eight & 0x8080808080808080ULL) == 0) {
        i += sizeof eight;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    char32_t min = 0, cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // cut short
    for (size_t k = 1; k <= n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// UTF-8 to text, keeping a leading U+FEFF (a name may start with one).
QString FromUtf8(std::string_view s) {
  QStringDecoder decode(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom);
  return decode(QByteArrayView(s.data(), static_cast<qsizetype>(s.size())));
}

// GB18030 characters that decode and encode back to the same bytes.
bool RoundTrips(std::string_view gb, std::string& utf8) {
  utf8 = config::Gb18030ToUtf8(gb);
  return config::Utf8ToGb18030(utf8) == gb;
}

QString DecodeForeign(std::string_view token) {
  QString out;
  std::string chunk;  // whole characters not yet decoded
  const auto flush = [&] {
    if (chunk.empty()) return;
    std::string utf8;
    if (RoundTrips(chunk, utf8)) {
      out += FromUtf8(utf8);
    } else {
      // One character at a time, so that only the ones that do not come back
      // the same are kept as bytes.
      for (size_t i = 0; i < chunk.size();) {
        const size_t n = config::Gb18030CharLength(chunk, i);
        const std::string_view one(chunk.data() + i, n);
        if (RoundTrips(one, utf8)) {
          out += FromUtf8(utf8);
        } else {
          for (const char c : one) out += QChar(static_cast<char16_t>(kByteBase + static_cast<unsigned char>(c)));
        }
        i += n;
      }
    }
    chunk.clear();
  };
  for (size_t i = 0; i < token.size();) {
    const size_t n = config::Gb18030CharLength(token, i);
    const auto c = static_cast<unsigned char>(token[i]);
    if (n == 1 && c >= 0x80) {
      flush();
      out += QChar(static_cast<char16_t>(kByteBase + c));
    } else {
      chunk.append(token.substr(i, n));
    }
    i += n;
  }
  flush();
  return out;
}

void Append(std::vector<PaneRun>& runs, const QString& text, bool foreign) {
  if (text.isEmpty()) return;
  if (!runs.empty() && runs.back().foreign == foreign) {
    runs.back().text += text;
  } else {
    runs.push_back(PaneRun{text, foreign});
  }
}

std::string Utf8Of(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QTextCharFormat ForeignFormat() {
  QTextCharFormat format;
  format.setProperty(kForeignProperty, true);
  format.setUnderlineStyle(QTextCharFormat::DotLine);
  return format;
}

// The runs of one block, as the formats of its fragments say.
template <typename Visit>
void ForEachRun(const QTextBlock& block, Visit&& visit) {
  for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
    const QTextFragment fragment = it.fragment();
    if (fragment.isValid()) visit(PaneRun{fragment.text(), fragment.charFormat().boolProperty(kForeignProperty)});
  }
}

// The UTF-8 of text, in a string of its exact length; false where the text
// holds a lone surrogate.
bool ToUtf8(QStringView text, std::string& out) {
  const char16_t* p = text.utf16();
  const qsizetype n = text.size();
  size_t length = 0;
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t c = p[i];
    if (c < 0x80) {
      length += 1;
    } else if (c < 0x800) {
      length += 2;
    } else if (c < 0xD800 || c > 0xDFFF) {
      length += 3;
    } else if (c < 0xDC00 && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      length += 4;
      ++i;
    } else {
      return false;
    }
  }
  out.resize(length);
  char* o = out.data();
  for (qsizetype i = 0; i < n; ++i) {
    char32_t c = p[i];
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF) c = 0x10000 + ((c - 0xD800) << 10) + (p[++i] - 0xDC00);
    if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
    } else {
      if (c < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (c >> 12));
      } else {
        *o++ = static_cast<char>(0xF0 | (c >> 18));
        *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      }
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return true;
}

std::string Utf8OfView(QStringView text) {
  std::string out;
  if (ToUtf8(text, out)) return out;
  const QByteArray bytes = text.toUtf8();  // lone surrogates, as Qt encodes them
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Gives each line of the pane to `visit`, encoded by `encode` (which takes
// a whole line of text, or one run of a pane with foreign names).
template <typename Encode, typename Visit>
void ForEachLine(const QPlainTextEdit& pane, Encode&& encode, Visit&& visit) {
  const QTextDocument* doc = pane.document();
  if (doc->isEmpty()) return;
  if (!pane.property("foreign_runs").toBool()) {
    // Text alone: the whole text at once, cut at the blocks' separators,
    // which costs far less than asking each block for its text.
    const QString raw = doc->toRawText();
    const QStringView all(raw);
    qsizetype from = 0;
    for (;;) {
      const qsizetype at = all.indexOf(QChar::ParagraphSeparator, from);
      visit(encode(all.mid(from, at < 0 ? all.size() - from : at - from)));
      if (at < 0) break;
      from = at + 1;
    }
    return;
  }
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    std::string line;
    ForEachRun(block, [&](const PaneRun& run) { line += encode(run); });
    visit(std::move(line));
  }
}

template <typename Encode>
std::vector<std::string> Lines(const QPlainTextEdit& pane, Encode&& encode) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(pane.document()->isEmpty() ? 0 : pane.document()->blockCount()));
  ForEachLine(pane, encode, [&lines](std::string&& line) { lines.push_back(std::move(line)); });
  return lines;
}

const auto kUtf8Lines = Overloads{[](QStringView text) { return Utf8OfView(text); },
                                  [](const PaneRun& run) { return EncodeRun(run); }};
const auto kGb18030Lines =
    Overloads{[](QStringView text) { return config::Utf8ToGb18030(Utf8OfView(text)); },
              [](const PaneRun& run) { return run.foreign ? EncodeRun(run) : config::Utf8ToGb18030(Utf8Of(run.text)); }};

// The document's edit, not the user's: no undo step, and the steps that
// could be undone before are forgotten (their positions would not hold).
class ProgramEdit {
 public:
  explicit ProgramEdit(QTextDocument* doc) : doc_(doc), undo_(doc->isUndoRedoEnabled()) {
    doc_->setUndoRedoEnabled(false);
  }
  ~ProgramEdit() { doc_->setUndoRedoEnabled(undo_); }
  ProgramEdit(const ProgramEdit&) = delete;
  ProgramEdit& operator=(const ProgramEdit&) = delete;

 private:
  QTextDocument* doc_;
  bool undo_;
};

}  // namespace

std::vector<PaneRun> DecodeLine(std::string_view line) {
  std::vector<PaneRun> runs;
  if (IsUtf8(line)) {
    Append(runs, FromUtf8(line), false);
    return runs;
  }
  for (size_t i = 0; i < line.size();) {
    size_t end = i;
    if (IsSeparator(static_cast<unsigned char>(line[i]))) {
      while (end < line.size() && IsSeparator(static_cast<unsigned char>(line[end]))) ++end;
      Append(runs, FromUtf8(line.substr(i, end - i)), false);
    } else {
      while (end < line.size() && !IsSeparator(static_cast<unsigned char>(line[end]))) ++end;
      const std::string_view token = line.substr(i, end - i);
      if (IsUtf8(token)) {
        Append(runs, FromUtf8(token), false);
      } else {
        Append(runs, DecodeForeign(token), true);
      }
    }
    i = end;
  }
  return runs;
}

std::string EncodeRun(const PaneRun& run) {
  if (!run.foreign) return Utf8Of(run.text);
  std::string bytes;
  QString chunk;
  const auto flush = [&] {
    bytes += config::Utf8ToGb18030(Utf8Of(chunk));
    chunk.clear();
  };
  const QString& text = run.text;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      chunk += c;  // a character beyond U+FFFF: its low half is no byte
      chunk += text[++i];
    } else if (c.unicode() >= kByteBase && c.unicode() <= kByteBase + 0xFF) {
      flush();
      bytes.push_back(static_cast<char>(c.unicode() - kByteBase));
    } else {
      chunk += c;
    }
  }
  flush();
  return bytes;
}

QString DisplayText(std::string_view line) {
  QString text;
  for (const PaneRun& run : DecodeLine(line)) text += run.text;
  return text;
}

void SetPaneLines(QPlainTextEdit& pane, const std::vector<std::string>& lines) {
  ClearPane(pane);
  AppendPaneLines(pane, lines);
  pane.document()->setModified(false);
}

void AppendPaneLines(QPlainTextEdit& pane, std::span<const std::string> lines) {
  if (lines.empty()) return;
  QTextDocument* doc = pane.document();
  const ProgramEdit edit(doc);
  QTextCursor cursor(doc);
  // Moved inside the edit block, the cursor does not lay out the last line
  // to find its place in it.
  cursor.beginEditBlock();
  cursor.movePosition(QTextCursor::End);
  // Inserted with a format of their own: text at the end of a foreign run
  // would take on the run's format.
  const QTextCharFormat plain;
  const QTextCharFormat foreign = ForeignFormat();
  bool marked = false;
  bool first = doc->isEmpty();
  // The UTF-8 lines go into `utf8` as they are, and into the text decoded
  // at once: one decoding of many lines costs far less than one a line.
  std::string utf8;
  QString text;
  const auto decoded = [&] {
    if (utf8.empty()) return;
    text += FromUtf8(utf8);
    utf8.clear();
  };
  for (const std::string& line : lines) {
    if (!first) utf8 += '\n';
    first = false;
    if (IsUtf8(line)) {
      utf8 += line;
      continue;
    }
    decoded();
    for (const PaneRun& run : DecodeLine(line)) {
      if (!run.foreign) {
        text += run.text;
        continue;
      }
      cursor.insertText(text, plain);
      text.clear();
      cursor.insertText(run.text, foreign);
      marked = true;
    }
  }
  decoded();
  cursor.insertText(text, plain);
  cursor.endEditBlock();
  if (marked) pane.setProperty("foreign_runs", true);
}

void ClearPane(QPlainTextEdit& pane) {
  QTextDocument* doc = pane.document();
  {
    const ProgramEdit edit(doc);
    doc->clear();
  }
  pane.setProperty("foreign_runs", false);
}

int64_t PaneEntryCount(const QPlainTextEdit& pane) {
  int64_t count = 0;
  const QTextDocument* doc = pane.document();
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    if (block.length() > 1) ++count;  // the length counts the block's separator
  }
  return count;
}

std::vector<std::string> PaneLines(const QPlainTextEdit& pane) { return Lines(pane, kUtf8Lines); }

std::vector<std::string> PaneLinesGb18030(const QPlainTextEdit& pane) { return Lines(pane, kGb18030Lines); }

std::string PaneFileBytes(const QPlainTextEdit& pane) {
  std::string bytes;
  ForEachLine(pane, kGb18030Lines, [&bytes](std::string&& line) {
    bytes += line;
    bytes += "\r\n";
  });
  return bytes;
}

}  // namespace tandra::ui
