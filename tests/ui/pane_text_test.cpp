/*
 * Checks that lines of arbitrary bytes can be shown in a text pane and read back with the same
 * bytes. DecodeLine splits a line into runs, some marked foreign because they are not UTF-8, and
 * EncodeRun turns a run back into bytes. The first tests exercise that pair directly; the later
 * ones go through a QPlainTextEdit, filling it with SetPaneLines or AppendPaneLines and reading it
 * with PaneLines or PaneLinesGb18030. One test covers the layout and scroll bars of TextPane
 * instead. The tests share no state: those that need a pane build their own.
 */
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextLayout>
#include <QWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

#include <string>
#include <vector>

#include "config/gb18030.h"
#include "ui/pane_text.h"
#include "ui/text_pane.h"

using namespace tandra::ui;

namespace {

// Passes the size along, so the copy does not depend on a terminating zero.
std::string Bytes(const QByteArray& b) { return std::string(b.constData(), static_cast<size_t>(b.size())); }

// Joins the encoded runs in the order they were decoded. The result equals the input if the runs
// cover the whole line and the foreign ones go back to their own encoding.
std::string RoundTrip(std::string_view line) {
  std::string back;
  for (const PaneRun& run : DecodeLine(line)) back += EncodeRun(run);
  return back;
}

}  // namespace

class PaneTextTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this slot first and then runs the slot of the same name without _data once per
  // row. An empty "shown" means that the row does not fix the display text; the bytes and the
  // foreign flag are still compared.
  void LinesShowReadablyAndComeBackByteForByte_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("foreign");
    QTest::newRow("utf-8") << QByteArray("文档/计划.txt") << QString("文档/计划.txt") << false;
    QTest::newRow("gbk name") << QByteArray("\xBC\xC6\xBB\xAE.txt") << QString("计划.txt") << true;
    // Neither encoding fits the whole line, so it has to be decoded in pieces: the folder as
    // UTF-8, the name as GBK.
    QTest::newRow("utf-8 folder, gbk name") << QByteArray("文档/\xBC\xC6\xBB\xAE.txt") << QString("文档/计划.txt")
                                             << true;
    QTest::newRow("log line") << QByteArray("----  新建 \xD6\xD0\xCE\xC4/a.txt") << QString("----  新建 中文/a.txt")
                              << true;
    // The second byte of both characters, 0x41 and 0x61, is also the ASCII letter A or a. A
    // decoder that took bytes below 0x80 for ASCII wherever they stand would show those letters.
    QTest::newRow("ascii trail byte") << QByteArray("\xB0\x41\xB0\x61") << QString("癆癮") << true;
    QTest::newRow("four-byte gb18030") << QByteArray("\x81\x30\x81\x30x") << QString(QChar(0x80)) + "x" << true;
    // 0xE9 followed by a dot is neither UTF-8 nor a GB18030 character. Such a byte is shown as the
    // lone surrogate 0xDC00 plus its value, here 0xDCE9, from which the byte can be recovered.
    QTest::newRow("latin-1") << QByteArray("caf\xE9.txt") << QString("caf") + QChar(0xDCE9) + ".txt" << true;
    QTest::newRow("lone bytes") << QByteArray("\x80 \xFF") << QString(QChar(0xDC80)) + " " + QChar(0xDCFF) << true;
    QTest::newRow("cut utf-8") << QByteArray("\xE8\xAE") << QString() << true;
    QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80") << QString() << true;
    // The literal is split because a hex escape takes in as many hex digits as follow: without the
    // break, the "a" of the name would become part of \xBF.
    QTest::newRow("leading byte order mark") << QByteArray("\xEF\xBB\xBF" "a.txt") << QString(QChar(0xFEFF)) + "a.txt" << false;
    // Long runs of ASCII before, between and after the other bytes.
    QTest::newRow("long ascii, utf-8 across eight bytes") << QByteArray("1234567文档/abcdefgh计划.txt")
                                                          << QString("1234567文档/abcdefgh计划.txt") << false;
    QTest::newRow("long ascii, then gbk") << QByteArray("/dst/folder0001/\xBC\xC6\xBB\xAE.txt")
                                          << QString("/dst/folder0001/计划.txt") << true;
    // The sixteen letters fill two groups of eight bytes, so the incomplete character is all that
    // remains after them.
    QTest::newRow("long ascii, cut utf-8 at the end") << QByteArray("abcdefghijklmnop\xE8\xAE") << QString() << true;
    QTest::newRow("long ascii, latin-1 after eight") << QByteArray("abcdefgh\xE9") << QString("abcdefgh") + QChar(0xDCE9)
                                                     << true;
    QTest::newRow("no-break space, line separator") << QByteArray("a\xC2\xA0" "b\xE2\x80\xA8" "c")
                                                    << QString("a\u00A0b\u2028c") << false;
  }
  void LinesShowReadablyAndComeBackByteForByte() {
    QFETCH(QByteArray, line);
    QFETCH(QString, shown);
    QFETCH(bool, foreign);
    const std::string bytes = Bytes(line);
    QCOMPARE(QByteArray::fromStdString(RoundTrip(bytes)), line);
    // The flag belongs to a run, so a line counts as foreign as soon as one of its runs is.
    bool any_foreign = false;
    for (const PaneRun& run : DecodeLine(bytes)) any_foreign = any_foreign || run.foreign;
    QCOMPARE(any_foreign, foreign);
    if (!shown.isEmpty()) QCOMPARE(DisplayText(bytes), shown);
    // Through a pane, next to an ordinary line.
    QPlainTextEdit pane;
    SetPaneLines(pane, {"plain", bytes});
    // The extra parentheses are needed: the preprocessor would otherwise take the comma inside the
    // braces as one between macro arguments.
    QCOMPARE(PaneLines(pane), (std::vector<std::string>{"plain", bytes}));
  }

  void EveryOneAndTwoByteSequenceComesBack() {
    for (int b = 0x80; b <= 0xFF; ++b) {
      const std::string line = std::string("x") + static_cast<char>(b);
      QCOMPARE(QByteArray::fromStdString(RoundTrip(line)), QByteArray::fromStdString(line));
    }
    // Failures are counted and logged rather than compared on the spot, since QCOMPARE leaves the
    // test at the first mismatch. This way one run lists every failing sequence.
    int failures = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
      // The range starts at 0x30 to take in the digits, which are second bytes of four-byte
      // GB18030 characters. Here "z" follows, so such a pair is the start of a character that is
      // never completed.
      for (int trail = 0x30; trail <= 0xFF; ++trail) {
        const std::string line = {'/', static_cast<char>(lead), static_cast<char>(trail), 'z'};
        if (RoundTrip(line) != line) {
          ++failures;
          qWarning("%02X %02X -> %s", lead, trail, QByteArray::fromStdString(RoundTrip(line)).toHex(' ').constData());
        }
      }
    }
    // Four-byte characters: the BMP and supplementary ranges, and beyond them.
    for (const int first : {0x81, 0x84, 0x85, 0x90, 0x95, 0xE3, 0xFE}) {
      for (int second = 0x30; second <= 0x39; ++second) {
        for (int third = 0x81; third <= 0xFE; ++third) {
          for (int fourth = 0x30; fourth <= 0x39; ++fourth) {
            const std::string line = {static_cast<char>(first), static_cast<char>(second), static_cast<char>(third),
                                      static_cast<char>(fourth)};
            if (RoundTrip(line) != line) {
              ++failures;
              qWarning("%02X %02X %02X %02X", first, second, third, fourth);
            }
          }
        }
      }
    }
    QCOMPARE(failures, 0);
  }

  void EditsOfOtherLinesKeepTheBytesOfAForeignName() {
    const std::string gbk = "\xBC\xC6\xBB\xAE.txt";
    QPlainTextEdit pane;
    SetPaneLines(pane, {"a.txt", gbk, "b.txt"});
    // The cursor edits the document as a user would: a line is added at the end, then the first
    // line is selected and replaced. The undo must take back just the second edit, so "new.txt"
    // stays.
    QTextCursor cursor(pane.document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText("\nnew.txt");
    cursor.setPosition(0);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.insertText("renamed.txt");
    pane.undo();  // undoes the rename only: the marks are not the user's edit
    QCOMPARE(PaneLines(pane), (std::vector<std::string>{"a.txt", gbk, "b.txt", "new.txt"}));
    // Typing inside the name keeps it in its encoding.
    QTextCursor inside(pane.document()->findBlockByNumber(1));
    // One step to the right puts the cursor between the two Chinese characters. The typed one must
    // come out as D6 D0, its GBK bytes, between BC C6 and BB AE, and not as three bytes of UTF-8.
    inside.movePosition(QTextCursor::Right);
    pane.setTextCursor(inside);
    pane.insertPlainText("中");
    QCOMPARE(PaneLines(pane)[1], std::string("\xBC\xC6\xD6\xD0\xBB\xAE.txt"));
  }

  void LogLinesAreWrittenInGb18030WithForeignNamesUnchanged() {
    QPlainTextEdit pane;
    const std::string gbk_line = "----  新建 \xBC\xC6\xBB\xAE.txt";
    SetPaneLines(pane, {"■ 同步...", gbk_line});
    const std::vector<std::string> lines = PaneLinesGb18030(pane);
    QCOMPARE(lines.size(), size_t{2});
    QCOMPARE(lines[0], tandra::config::Utf8ToGb18030("■ 同步..."));
    // The line holds two encodings: its UTF-8 start is converted, while the name is already in GBK
    // and must be passed through. Converting the finished line as a whole would not keep the
    // name's bytes.
    QCOMPARE(lines[1], tandra::config::Utf8ToGb18030("----  新建 ") + "\xBC\xC6\xBB\xAE.txt");
  }

  // Lines added in several steps, as a run adds them while it goes: each
  // comes back as it was given, whatever came before it, and a plain line
  // after a foreign name does not take on its encoding.
  void LinesAddedInStepsComeBackAsGiven() {
    const std::string gbk = "\xBC\xC6\xBB\xAE.txt";
    // The empty step must add nothing, while the step after it starts with an empty line that must
    // be kept.
    const std::vector<std::vector<std::string>> steps = {
        {"a.txt", ""}, {gbk}, {"中文.txt", "----  新建 " + gbk, "b\xC2\xA0" "c"}, {}, {"", "\xF0\x9F\x98\x80.txt"}};
    QPlainTextEdit pane;
    std::vector<std::string> expected;
    for (const std::vector<std::string>& step : steps) {
      AppendPaneLines(pane, step);
      expected.insert(expected.end(), step.begin(), step.end());
      QCOMPARE(PaneLines(pane), expected);
    }
    // Eight lines were added and two of them are empty, which leaves six.
    QCOMPARE(PaneEntryCount(pane), int64_t{6});
    // The same lines in one step, and read as the log file gets them.
    QPlainTextEdit whole;
    SetPaneLines(whole, expected);
    QCOMPARE(PaneLinesGb18030(whole), PaneLinesGb18030(pane));
    QCOMPARE(PaneLinesGb18030(pane)[3], tandra::config::Utf8ToGb18030("中文.txt"));
    // No step is an edit to undo.
    pane.undo();
    QCOMPARE(PaneLines(pane), expected);
    ClearPane(pane);
    QVERIFY(PaneLines(pane).empty());
    // A cleared document still has one empty block. The first line added has to use that block, or
    // an empty line would come before it.
    AppendPaneLines(pane, std::vector<std::string>{"中文.txt"});
    QCOMPARE(PaneLines(pane), std::vector<std::string>{"中文.txt"});
  }

  // Text read at once (a pane without foreign names) and read block by
  // block give the same bytes.
  void TextReadAtOnceKeepsEveryCharacter_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << QString("a.txt\nb/c.txt");
    // QTextDocument::toPlainText() gives a plain space for a no-break space and a newline for a
    // line separator. Reading the pane that way would change the first and split the line at the
    // second.
    QTest::newRow("no-break space and line separator") << QString("a\u00A0b\u2028c\nd");
    QTest::newRow("byte order mark") << QString(QChar(0xFEFF)) + "a.txt";
    QTest::newRow("beyond the basic plane") << QString::fromUtf8("\xF0\x9F\x98\x80\n\xF0\xA0\x80\x80.txt");
    QTest::newRow("a lone surrogate typed in") << QString("x") + QChar(0xDC41) + "y\nz";
    QTest::newRow("empty lines") << QString("\n\na\n");
  }
  void TextReadAtOnceKeepsEveryCharacter() {
    QFETCH(QString, text);
    QPlainTextEdit pane;
    pane.setPlainText(text);
    std::vector<std::string> blocks;
    // The expected lines are taken block by block, so a row needs no expected value of its own.
    // For example, "\n\na\n" makes four blocks: two empty ones, "a" and another empty one.
    for (QTextBlock b = pane.document()->begin(); b.isValid(); b = b.next()) blocks.push_back(Bytes(b.text().toUtf8()));
    QCOMPARE(PaneLines(pane), blocks);
  }

  // A pane lays its lines out once: a new width leaves the layouts of its
  // lines as they are (a plain text editor would lay out every line of its
  // document again), while its scroll bars follow the width.
  void APaneKeepsItsLayoutsAndItsScrollBarsFollowItsWidth() {
    QWidget window;
    window.resize(700, 300);
    auto* pane = new TextPane(&window);
    // The long line has to be wider than the widest pane below, 600 pixels. Otherwise the bar's
    // maximum would stop at 0 and the sums would not hold.
    std::vector<std::string> lines{std::string(300, 'x')};
    for (int i = 1; i < 200; ++i) lines.push_back("line " + std::to_string(i));
    SetPaneLines(*pane, lines);
    pane->setGeometry(0, 0, 300, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QTextBlock shown = pane->document()->findBlockByNumber(2);  // on screen, laid out when painted
    // Painting happens in the event loop, so this waits until the block has its one line.
    QTRY_COMPARE(shown.layout()->lineCount(), 1);
    QScrollBar* bar = pane->horizontalScrollBar();
    const int narrow = bar->maximum();
    QVERIFY(narrow > 0);
    pane->setGeometry(0, 0, 600, 200);  // the resize event comes at once
    // No events are processed since the resize, so a repaint cannot have rebuilt a dropped layout,
    // which would have no lines.
    QCOMPARE(shown.layout()->lineCount(), 1);
    // The maximum is the text width less the visible width, so 300 pixels more of pane take 300
    // off it. At a width of 200 it is 100 above the first value.
    QCOMPARE(bar->maximum(), narrow - 300);
    pane->setGeometry(0, 0, 200, 200);
    QCOMPARE(shown.layout()->lineCount(), 1);
    QCOMPARE(bar->maximum(), narrow + 100);
    QCOMPARE(PaneLines(*pane), lines);
  }

  void EmptyPaneHasNoLinesAndATrailingBreakGivesAnEmptyOne() {
    QPlainTextEdit pane;
    // An empty document still has one block, yet it must read as no lines rather than one empty
    // line.
    QVERIFY(PaneLines(pane).empty());
    pane.setPlainText("a\n");
    QCOMPARE(PaneLines(pane), (std::vector<std::string>{"a", ""}));
    SetPaneLines(pane, {});
    QVERIFY(PaneLines(pane).empty());
  }
};

// Widgets need the application object that this main creates. The .moc include after it is
// required because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(PaneTextTest)
#include "pane_text_test.moc"
