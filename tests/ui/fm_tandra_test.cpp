#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QHelpEvent>
#include <QToolButton>
#include <QToolTip>
#include <QToolBar>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCalendarWidget>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QSpinBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include "config/gb18030.h"
#include "config/morvex_config.h"
#include "config/setting_values.h"
#include "engine/sync/sync_entry.h"
#include "tests/support/temp_tree.h"
#include "ui/chinese_qt.h"
#include "ui/close_signals.h"
#include "ui/custom_public.h"
#include "ui/directory_edit.h"
#include "ui/fm_input.h"
#include "ui/fm_options.h"
#include "ui/fm_versions.h"
#include "ui/fm_tandra.h"
#include "ui/message_boxes.h"
#include "ui/ui_fonts.h"
#include "contrast.h"

using tandra::test::TempTree;
using namespace tandra::ui;

namespace {

// Answers the boxes from a script and records them.
class ScriptedBoxes : public MessageBoxes {
 public:
  QStringList shown;
  std::deque<bool> answers;  // for questions; Yes when empty
  std::function<void()> on_box;
  void Information(QWidget*, const QString& text, const QString& title) override {
    shown << "info " + title + " " + text;
    if (on_box) on_box();
  }
  bool Question(QWidget*, const QString& text, const QString& title) override {
    shown << "ask " + title + " " + text;
    if (on_box) on_box();
    if (answers.empty()) return true;
    const bool a = answers.front();
    answers.pop_front();
    return a;
  }
  void Error(QWidget*, const QString& text, const QString& title) override { shown << "error " + title + " " + text; }
};

const QString kPad(22, ' ');

// The tooltip a widget shows, as the user would get it by resting the mouse on it.
QString TipOf(QWidget* widget) {
  QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), widget->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(widget, &help);
  const QString tip = QToolTip::isVisible() ? QToolTip::text() : QString();
  QToolTip::hideText();
  return tip;
}

// The colour that a widget's background is painted in: that of the nearest
// widget (itself or an ancestor) that fills its background.
QColor PaperOf(const QWidget* widget) {
  const QWidget* w = widget;
  while (w->parentWidget() != nullptr && !w->autoFillBackground() && !w->isWindow()) w = w->parentWidget();
  return w->palette().color(w->backgroundRole());
}

QColor InkOf(const QWidget* widget) { return widget->palette().color(widget->foregroundRole()); }

// Palettes a desktop may give: the style's own (light), a dark one that keeps
// the light tooltip colours of a palette made from one colour, and one whose
// tooltips are dark too.
QPalette DarkPalette(bool dark_tooltips) {
  QPalette p(QColor(53, 53, 53));  // window and button colours; tooltips stay light yellow, text black
  p.setColor(QPalette::WindowText, QColor(239, 240, 241));
  p.setColor(QPalette::Text, QColor(239, 240, 241));
  p.setColor(QPalette::ButtonText, QColor(239, 240, 241));
  p.setColor(QPalette::Base, QColor(35, 38, 41));
  p.setColor(QPalette::AlternateBase, QColor(49, 54, 59));
  if (dark_tooltips) {
    p.setColor(QPalette::ToolTipBase, QColor(49, 54, 59));
    p.setColor(QPalette::ToolTipText, QColor(239, 240, 241));
  }
  return p;
}

}  // namespace

class FmTandraTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TempTree> tree_;
  ScriptedBoxes boxes_;
  std::unique_ptr<TFmTandra> window_;

  QString P(const QString& rel) const { return QString::fromStdString(tree_->Path(rel.toStdString())); }
  std::string Ini() const { return tree_->Path("tandra.ini"); }
  std::string Log() const { return tree_->Path("tandra.log"); }

  void Open() {
    TPub::InitServices(boxes_, Ini());
    window_ = std::make_unique<TFmTandra>(boxes_, Log());
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  }
  void CloseWindow() {
    window_->close();
    window_.reset();
  }

 private slots:
  void initTestCase() { InstallFontSubstitutions(); }  // as the program's entry does
  void init() {
    tree_ = std::make_unique<TempTree>();
    boxes_ = ScriptedBoxes{};
  }
  void cleanup() {
    if (window_ && window_->isVisible()) CloseWindow();
    window_.reset();
    if (Pub != nullptr) TPub::FreeServices();
    tree_.reset();
  }

  void StartsOnTheSettingsPageWithDefaults() {
    Open();
    QCOMPARE(boxes_.shown, QStringList{"error 错误 配置文件不存在: " + QString::fromStdString(Ini())});
    TFmTandra& w = *window_;
    QCOMPARE(w.windowTitle(), QString("Tandra 1.3"));
    QCOMPARE(w.PageControl2->currentWidget(), w.TabSheet5);
    QVERIFY(!w.PageControl2->tabBar()->isVisible());
    QVERIFY(w.setting->isChecked());
    QVERIFY(!w.result->isChecked());
    QCOMPARE(w.Time1->date(), QDate::currentDate());
    QVERIFY(!w.Time1->isEnabled());
    QVERIFY(!w.DirectoryEdit3->isEnabled());
    QVERIFY(w.cbUpdateReadOnly->isChecked());
    QCOMPARE(w.cbEditTime->currentIndex(), 0);
    QCOMPARE(w.cbChooseSetting->count(), 0);
    QVERIFY(!w.IsBusy());
    QCOMPARE(w.minimumWidth(), 530);
    QCOMPARE(w.FileCheck->shortcut(), QKeySequence(Qt::Key_F5));
    QCOMPARE(w.FileCheck->text(), QString(" 检查 "));
    QCOMPARE(w.FileUpdate->property("hint").toString(), QString("执行同步操作"));
    QCOMPARE(w.FileUpdate->toolTip(), QString("执行同步操作 (F6)"));
    // The keyboard starts in the source field.
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.DirectoryEdit1->line()));
  }

  void StartsWithADamagedIniFile() {
    tree_->Add({{"tandra.ini", std::string("[setting-a]\r\nsource=/a\r\nsource=/dup\r\n\x00\xFF\xFE junk\r\n"
                                           "[system]\r\nsetting=a\r\n[_FmTandra]\r\nwidth=abc\r\n[setting-b]\r\nx=y",
                                           108)}});
    Open();
    QVERIFY(boxes_.shown.isEmpty());
    QCOMPARE(window_->cbChooseSetting->count(), 2);
    QCOMPARE(window_->cbChooseSetting->currentText(), QString("a"));
    QCOMPARE(window_->DirectoryEdit1->text(), QString("/a"));
  }

  void BusyRoundTripKeepsTheHeights() {
    Open();
    TFmTandra& w = *window_;
    const int height = w.height();
    w.SetBusy(false);  // idle already: nothing
    QCOMPARE(w.height(), height);
    w.SetBusy(true);
    QVERIFY(w.IsBusy());
    const int busy_height = w.height();
    w.SetBusy(true);
    QCOMPARE(w.height(), busy_height);
    w.SetBusy(false);
    QVERIFY(!w.IsBusy());
    QCOMPARE(w.height(), height);
  }

  void EscWhileIdleIsClearedByTheNextRun() {
    Open();
    TFmTandra& w = *window_;
    QTest::keyClick(&w, Qt::Key_Escape);
    QVERIFY(w.StopProcess->isChecked());
    QCOMPARE(w.Label9->text(), QString("取消中......"));
    tree_->Add({{"src/a.txt", "a"}, {"dst/"}});
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    QTest::keyClick(&w, Qt::Key_F5);
    QCOMPARE(w.Memo1->toPlainText(), QString("a.txt"));
    QVERIFY(!w.StopProcess->isChecked());
    QCOMPARE(w.Label9->text(), QString("Tandra处理中......   (按 ESC 停止)"));
  }

  void CheckAndSyncThroughTheWindow() {
    tree_->Add({{"src/a.txt", "a"}, {"src/sub/b.txt", "b"}, {"dst/old.txt", "o"}});
    Open();
    TFmTandra& w = *window_;
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    w.cbFileDelete->setChecked(true);
    QTest::keyClick(w.Edit1, Qt::Key_F5);  // live whatever control has the focus
    QCOMPARE(boxes_.shown.last(), "info Tandra 检查完成!" + kPad);
    QCOMPARE(w.PageControl2->currentWidget(), w.TabSheet6);
    QCOMPARE(w.PageControl1->tabText(0), QString("新建 数量:3"));
    QCOMPARE(w.PageControl1->tabText(2), QString("删除 数量:1"));
    QCOMPARE(w.Memo3->toPlainText(), QString("old.txt"));
    QVERIFY(w.Memo4->toPlainText().startsWith("■ 检查...\n【开始时间】"));
    // The user edits a list before the Sync.
    w.Memo1->setPlainText("a.txt\nsub/\nsub/b.txt\nnot-there.txt");
    QTest::keyClick(&w, Qt::Key_F6);
    // The question as it is, and below it what the Sync is about to do.
    QVERIFY(boxes_.shown.contains("ask 确认 将删除所有多余目标文件，是否确认要进行同步?\n\n目标文件夹: " + P("dst/") +
                                  "\n新建: 4 个, 2 B (另有 1 个文件大小未知)\n更新: 0 个, 0 B\n删除: 1 个, 1 B"));
    QCOMPARE(boxes_.shown.last(), "info Tandra 同步完成!" + kPad);
    // The log tells the entries and bytes of the Check and of the Sync.
    QVERIFY(w.Memo4->toPlainText().contains("【检查数据】新建 3 个 2 B，更新 0 个 0 B，删除 1 个 1 B\n"));
    QVERIFY(w.Memo4->toPlainText().contains("【完成数据】新建 3/4 个 2 B/2 B，更新 0/0 个 0 B/0 B，删除 1/1 个 1 B/1 B\n"));
    QCOMPARE(w.PageControl1->tabText(0), QString("新建 完成:3/4 失败:1"));
    QCOMPARE(w.Memo1->toPlainText(), QString("not-there.txt"));
    QCOMPARE(QString::fromStdString(tree_->Read("dst/sub/b.txt")), QString("b"));
    QVERIFY(!tree_->Exists("dst/old.txt"));
    QVERIFY(!w.IsBusy());
  }

  void AnEmptySourceIsRefusedWithTheCountsAndAChangedTargetFileIsLeft() {
    tree_->Add({{"src/"}, {"dst/a.txt", "a"}, {"dst/b.txt", "b"}});
    Open();
    TFmTandra& w = *window_;
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    w.cbFileDelete->setChecked(true);
    QTest::keyClick(&w, Qt::Key_F5);
    QCOMPARE(w.Memo3->toPlainText(), QString("a.txt\nb.txt"));
    const QString log = w.Memo4->toPlainText();
    boxes_.shown.clear();
    QTest::keyClick(&w, Qt::Key_F6);
    // Refused before the question: nothing asked, nothing deleted or logged.
    QCOMPARE(boxes_.shown, QStringList{"info Tandra 要删除的文件超过删除上限，未进行同步!" + kPad +
                                       "\n将删除目标文件夹的全部 2 个文件 (源文件夹是否为空?)。确需如此时，请将删除上限设为 100%。"});
    QVERIFY(tree_->Exists("dst/a.txt"));
    QCOMPARE(w.Memo4->toPlainText(), log);
    // A file of the source now: b.txt is replaced after the Check; the
    // window's records of the Check leave it.
    tree_->Add({{"src/c.txt", "c"}});
    QTest::keyClick(&w, Qt::Key_F5);
    tree_->Add({{"dst/b.txt", "bigger now"}});
    QTest::keyClick(&w, Qt::Key_F6);
    QCOMPARE(boxes_.shown.last(), "info Tandra 同步完成!" + kPad);
    QVERIFY(!tree_->Exists("dst/a.txt"));
    QCOMPARE(QString::fromStdString(tree_->Read("dst/b.txt")), QString("bigger now"));
    QCOMPARE(w.Memo3->toPlainText(), QString("b.txt"));
    QCOMPARE(w.PageControl1->tabText(2), QString("删除 完成:1/2 失败:1"));
  }

  void TheEndBoxStandsOverTheNormalLayoutBeforeTheResultsAndARefusalChangesNothing() {
    tree_->Add({{"src/a.txt", "a"}, {"dst/"}});
    Open();
    TFmTandra& w = *window_;
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    struct AtBox {
      bool busy;
      bool on_results;
      Qt::CursorShape pointer;
      QString log;
    };
    QList<AtBox> seen;
    boxes_.on_box = [&] {
      const QCursor* pointer = QGuiApplication::overrideCursor();
      seen << AtBox{w.IsBusy(), w.PageControl2->currentWidget() == w.TabSheet6,
                    pointer != nullptr ? pointer->shape() : Qt::ArrowCursor, w.Memo4->toPlainText()};
    };
    QTest::keyClick(&w, Qt::Key_F5);
    QCOMPARE(seen.size(), 1);
    QVERIFY(!seen[0].busy);
    QVERIFY(!seen[0].on_results);  // the results come once the box is closed
    QCOMPARE(seen[0].pointer, Qt::WaitCursor);
    QCOMPARE(w.PageControl2->currentWidget(), w.TabSheet6);
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    // The run's own time: its timing lines are written before its box stands.
    QVERIFY(w.Memo4->toPlainText().contains("【操作耗时】"));

    seen.clear();
    const QString lists = w.Memo1->toPlainText();
    const QString log = w.Memo4->toPlainText();
    w.DirectoryEdit1->setText(P("missing"));
    QTest::keyClick(&w, Qt::Key_F5);
    QCOMPARE(boxes_.shown.last(), "info Tandra 源文件夹不存在或无法读取!" + kPad);
    QCOMPARE(seen.size(), 1);
    QVERIFY(!seen[0].busy);
    QCOMPARE(seen[0].pointer, Qt::ArrowCursor);  // a refusal never shows the busy pointer
    QCOMPARE(w.Memo1->toPlainText(), lists);
    QCOMPARE(w.Memo4->toPlainText(), log);
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);

    // A No at the Sync's question changes nothing either.
    w.DirectoryEdit1->setText(P("src"));
    boxes_.answers = {false};
    seen.clear();
    QTest::keyClick(&w, Qt::Key_F6);
    QVERIFY(boxes_.shown.last().startsWith("ask 确认 是否确认要进行更新?\n\n"));
    QCOMPARE(w.Memo1->toPlainText(), lists);
    QCOMPARE(w.Memo4->toPlainText(), log);
    QVERIFY(!tree_->Exists("dst/a.txt"));
  }

  // The Sync's question keeps its own text and says below it what the Sync
  // is to do: entries of each list, whether it deletes, where versions go,
  // whether it writes all to the disk first.
  void TheSyncsQuestionSaysWhatItIsToDo_data() {
    QTest::addColumn<bool>("deletes");
    QTest::addColumn<bool>("deploy");
    QTest::addColumn<bool>("backup");
    QTest::addColumn<QString>("backup_dir");
    QTest::addColumn<bool>("durable");
    QTest::addColumn<QString>("expected");  // DST, DEPLOY, VERS: the folders
    QTest::newRow("update") << false << false << false << "" << false
                            << "是否确认要进行更新?\n\n目标文件夹: DST\n新建: 2 个, 1 B\n更新: 1 个, 2 B\n删除: 1 个, 不删除";
    QTest::newRow("deletes, versions at the target")
        << true << false << true << "" << false
        << "将删除所有多余目标文件，是否确认要进行同步?\n\n目标文件夹: DST\n新建: 2 个, 1 B\n更新: 1 个, 2 B\n"
           "删除: 1 个, 1 B\n旧版本保存在: DST.tandra-versions/";
    QTest::newRow("versions of its own, durable")
        << false << false << true << "VERS" << true
        << "是否确认要进行更新?\n\n目标文件夹: DST\n新建: 2 个, 1 B\n更新: 1 个, 2 B\n删除: 1 个, 不删除\n"
           "旧版本保存在: VERS/\n同步结束前全部写入磁盘";
    QTest::newRow("deploy never deletes")
        << true << true << false << "" << false
        << "是否确认要在发布目录中生成更新文件?\n\n发布目录: DEPLOY\n新建: 2 个, 1 B\n更新: 1 个, 2 B\n删除: 1 个, 不删除";
  }
  void TheSyncsQuestionSaysWhatItIsToDo() {
    QFETCH(bool, deletes);
    QFETCH(bool, deploy);
    QFETCH(bool, backup);
    QFETCH(QString, backup_dir);
    QFETCH(bool, durable);
    QFETCH(QString, expected);
    tree_->Add({{"src/a.txt", "a2"}, {"src/new/b.txt", "b"}, {"dst/a.txt", "a1", tandra::test::UtcNs(2000, 1, 1, 0, 0, 0)},
                {"dst/old.txt", "o"}, {"vers/"}, {"deploy/"}});
    Open();
    TFmTandra& w = *window_;
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    QTest::keyClick(&w, Qt::Key_F5);
    w.Memo1->setPlainText(w.Memo1->toPlainText() + "\n\n");  // empty lines are no entries
    tandra::SyncSetting s = w.ReadOptions();
    s.FileDelete = deletes;
    s.UpdateToOther = deploy;
    s.deploy = tree_->Path("deploy");
    s.Backup = backup;
    s.BackupDir = backup_dir.isEmpty() ? "" : tree_->Path("vers");
    s.Durable = durable ? tandra::DurableMode::On : tandra::DurableMode::Off;
    w.ShowOptions(s);
    boxes_.answers = {false};
    QTest::keyClick(&w, Qt::Key_F6);
    expected.replace("DST", P("dst/")).replace("DEPLOY", P("deploy/")).replace("VERS", P("vers"));
    QCOMPARE(boxes_.shown.last(), "ask 确认 " + expected);
    QCOMPARE(w.Memo1->toPlainText().count('\n'), 3);  // No: the lists stay
  }

  // Moves, where the setting looks for them, stand in a tab of their own
  // while there are some: found by the Check, done by the Sync, gone with a
  // Check that finds none.
  void TheMovesHaveATabOfTheirOwnWhileThereAreSome() {
    const int64_t t = tandra::test::UtcNs(2024, 3, 1, 0, 0, 0);
    tree_->Add({{"src/new name.txt", "moved data", t}, {"dst/old name.txt", "moved data", t}});
    Open();
    TFmTandra& w = *window_;
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    const int tab = w.PageControl1->indexOf(w.TabSheet7);
    QVERIFY(!w.PageControl1->isTabVisible(tab));
    tandra::SyncSetting s = w.ReadOptions();
    s.DetectMoves = true;
    s.FileDelete = true;
    w.ShowOptions(s);
    QTest::keyClick(&w, Qt::Key_F5);
    QVERIFY(w.PageControl1->isTabVisible(tab));
    QCOMPARE(w.PageControl1->tabText(tab), QString("移动 数量:1"));
    QCOMPARE(w.Memo5->toPlainText(), QString("old name.txt 到 new name.txt"));
    QVERIFY(w.Memo5->isReadOnly());
    QCOMPARE(w.Memo1->toPlainText(), QString());
    QCOMPARE(w.Memo3->toPlainText(), QString());
    boxes_.answers = {true};
    QTest::keyClick(&w, Qt::Key_F6);
    QCOMPARE(boxes_.shown.last(), "info Tandra 同步完成!" + kPad);
    QCOMPARE(w.PageControl1->tabText(tab), QString("移动 完成:1/1 失败:0"));
    QCOMPARE(w.Memo5->toPlainText(), QString());
    QCOMPARE(tree_->Read("dst/new name.txt"), std::string("moved data"));
    QVERIFY(!tree_->Exists("dst/old name.txt"));
    QTest::keyClick(&w, Qt::Key_F5);  // nothing moves any more
    QVERIFY(!w.PageControl1->isTabVisible(tab));
  }

  void UnreadSourceFolderGetsItsOwnLogLine() {
    tree_->Add({{"src/locked/a.txt", "a"}, {"src/b.txt", "b"}, {"dst/locked/a.txt", "a"}, {"dst/locked/stale.txt", "s"}});
    QCOMPARE(chmod(tree_->Path("src/locked").c_str(), 0), 0);
    Open();
    TFmTandra& w = *window_;
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    {
      // Permission bits bind root only when it acts as another user.
      const bool root = geteuid() == 0;
      if (root) QCOMPARE(seteuid(65534), 0);
      QTest::keyClick(&w, Qt::Key_F5);
      if (root) QCOMPARE(seteuid(0), 0);
    }
    QCOMPARE(boxes_.shown.last(), "info Tandra 检查完成!" + kPad);
    const QStringList log = w.Memo4->toPlainText().split('\n');
    QCOMPARE(log.filter("失败  读取 "), QStringList{"失败  读取 " + P("src/locked/")});
    QCOMPARE(w.Memo3->toPlainText(), QString());  // nothing below the unread folder goes
    QCOMPARE(w.Memo1->toPlainText(), QString("b.txt"));
  }

  void NameWithALineBreakGetsItsOwnLogLine() {
    tree_->Add({{"src/b.txt", "b"}, {std::string("src/two\nlines.txt"), "n"}, {std::string("dst/two\nlines.txt"), "o"}});
    Open();
    TFmTandra& w = *window_;
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    QTest::keyClick(&w, Qt::Key_F5);
    QCOMPARE(boxes_.shown.last(), "info Tandra 检查完成!" + kPad);
    const QStringList log = w.Memo4->toPlainText().split('\n');
    QCOMPARE(log.filter("失败  名称 "), (QStringList{"失败  名称 " + P("src/two\\nlines.txt"),
                                                   "失败  名称 " + P("dst/two\\nlines.txt")}));
    QCOMPARE(w.Memo1->toPlainText(), QString("b.txt"));
    QCOMPARE(w.Memo3->toPlainText(), QString());
  }

  void ListsOpenAtTheirFirstLineAndTheLogAtItsNewestAfterARun() {
    std::vector<tandra::test::Node> entries;
    for (int i = 0; i < 80; ++i) {
      entries.push_back({"src/f" + std::to_string(i) + ".txt", "x"});
      entries.push_back({"dst/g" + std::to_string(i) + ".txt", "x"});
    }
    tree_->Add(entries);
    Open();
    TFmTandra& w = *window_;
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    QTest::keyClick(&w, Qt::Key_F5);
    QTest::qWait(20);
    QScrollBar* bar = w.Memo1->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(w.Memo1->textCursor().blockNumber(), 0);
    w.PageControl1->setCurrentWidget(w.TabSheet3);  // a list out of sight comes into it at its top too
    QTest::qWait(20);
    QVERIFY(w.Memo3->verticalScrollBar()->maximum() > 0);
    QCOMPARE(w.Memo3->verticalScrollBar()->value(), 0);
    w.PageControl1->setCurrentWidget(w.TabSheet4);  // the log comes into sight at its end
    QTest::qWait(20);
    QCOMPARE(w.Memo4->verticalScrollBar()->value(), w.Memo4->verticalScrollBar()->maximum());
  }

  // A run adds its lines after those the log holds: the log is never
  // written whole again, nor are lists the run does not change.
  void ARunAddsToTheLogWithoutWritingItAgain() {
    tree_->Add({{"src/a.txt", "a"}, {"src/b.txt", "b"}, {"dst/"}});
    Open();
    TFmTandra& w = *window_;
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    QStringList earlier;
    for (int i = 0; i < 500; ++i) earlier << QString("earlier line %1").arg(i);
    w.Memo4->setPlainText(earlier.join('\n'));
    QTest::keyClick(&w, Qt::Key_F5);
    QCOMPARE(w.Memo1->document()->blockCount(), 2);
    w.Memo3->setPlainText("kept.txt");  // the delete list, which a Sync without deletions leaves alone
    struct Change {
      int from, removed, added;
    };
    QList<Change> log_changes, delete_changes;
    const int log_length = w.Memo4->document()->characterCount();
    connect(w.Memo4->document(), &QTextDocument::contentsChange, &w,
            [&](int from, int removed, int added) { log_changes << Change{from, removed, added}; });
    connect(w.Memo3->document(), &QTextDocument::contentsChange, &w,
            [&](int from, int removed, int added) { delete_changes << Change{from, removed, added}; });
    QTest::keyClick(&w, Qt::Key_F6);
    QCOMPARE(boxes_.shown.last(), "info Tandra 同步完成!" + kPad);
    QVERIFY(!log_changes.isEmpty());
    for (const Change& c : log_changes) {
      QCOMPARE(c.removed, 0);
      QVERIFY2(c.from >= log_length - 1, qPrintable(QString("a change at %1 of %2").arg(c.from).arg(log_length)));
    }
    QVERIFY(delete_changes.isEmpty());
    QVERIFY(w.Memo4->toPlainText().startsWith(earlier.join('\n') + "\n■ 检查...\n"));
    QVERIFY(w.Memo4->toPlainText().contains("\n----  新建 " + P("dst/b.txt") + "\n"));
    QCOMPARE(w.Memo3->toPlainText(), QString("kept.txt"));
  }

  void ButtonsLabelsAndFieldsAsDesigned() {
    Open();
    TFmTandra& w = *window_;
    const auto button_of = [&](QAction* action) { return qobject_cast<QToolButton*>(w.ToolBar1->widgetForAction(action)); };
    QCOMPARE(button_of(w.FileCheck)->text(), QString(" 检查 "));
    // The hints as designed, each followed by its key; the picture buttons
    // say what they do; the help button has no hint.
    const std::pair<QWidget*, QString> tips[] = {
        {button_of(w.setting), "查看和修改设置 (F2)"},
        {button_of(w.FileCheck), "检查需要同步的内容 (F5)"},
        {button_of(w.FileUpdate), "执行同步操作 (F6)"},
        {button_of(w.result), "查看检查和同步的结果 (F3)"},
        {button_of(w.showAbout), ""},
        {w.btnSaveSetting, "保存当前设置"},
        {w.btnDeleteSetting, "删除所选设置"},
    };
    for (const auto& [widget, tip] : tips) {
      QCOMPARE(TipOf(widget), tip);
      QTRY_VERIFY(!QToolTip::isVisible());
    }
    // "设  置(O)" is shown as it is; Alt+O takes the focus to the chooser.
    auto* label10 = w.findChild<QLabel*>("Label10");
    QCOMPARE(label10->text(), QString("设  置(O)"));
    w.Edit1->setFocus();
    QTest::keyClick(&w, Qt::Key_O, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.cbChooseSetting));
    QCOMPARE(w.Edit1->text(), QString());
    // The rule list shows its longest entry whole and overlaps nothing.
    QVERIFY(w.cbEditTime->width() >= w.cbEditTime->sizeHint().width());
    QVERIFY(w.cbCheckEditTime->x() > w.cbEditTime->geometry().right());
    QVERIFY(w.Time1->x() > w.cbCheckEditTime->geometry().right());
    // The setting buttons show where the keyboard has put the focus.
    const QImage plain = w.btnSaveSetting->grab().toImage();
    w.cbChooseSetting->setFocus();
    QTest::keyClick(w.cbChooseSetting, Qt::Key_Tab);
    QVERIFY(w.btnSaveSetting->hasFocus());
    QVERIFY(w.btnSaveSetting->grab().toImage() != plain);
    // The folder chooser from the keyboard.
    for (const auto& [key, mods] : {std::pair{Qt::Key_Down, Qt::AltModifier}, std::pair{Qt::Key_Return, Qt::ControlModifier}}) {
      bool opened = false;
      QTimer::singleShot(0, [&opened] {
        QWidget* modal = QApplication::activeModalWidget();
        opened = qobject_cast<QFileDialog*>(modal) != nullptr;
        if (modal != nullptr) static_cast<QDialog*>(modal)->reject();
      });
      QTest::keyClick(w.DirectoryEdit1->line(), key, mods);
      QVERIFY(opened);
    }
    // 宋体 as a face whose ASCII is half as wide as its Chinese: the log's columns line up.
    const QFontMetrics metrics(w.Memo4->font());
    QCOMPARE(metrics.horizontalAdvance("----"), metrics.horizontalAdvance("失败"));
    QCOMPARE(metrics.horizontalAdvance("  "), metrics.horizontalAdvance("新"));
  }

  void KeysSwitchThePagesAndTakeTheFocusIntoThem() {
    tree_->Add({{"src/a.txt", "a"}, {"dst/"}});
    Open();
    TFmTandra& w = *window_;
    QVERIFY(QTest::qWaitForWindowActive(&w));
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    w.Edit3->setFocus();
    const struct Step {
      const char* what;
      QKeyCombination key;
      QWidget* page;
      QWidget* focus;
    } steps[] = {
        {"F3 shows the results, in the list shown", Qt::Key_F3, w.TabSheet6, w.Memo1},
        {"Ctrl+Tab goes on to the next list", Qt::CTRL | Qt::Key_Tab, w.TabSheet6, w.Memo2},
        {"F2 shows the settings, focus where it was", Qt::Key_F2, w.TabSheet5, w.Edit3},
        {"F2 again changes nothing", Qt::Key_F2, w.TabSheet5, w.Edit3},
        {"F3 comes back to that list", Qt::Key_F3, w.TabSheet6, w.Memo2},
        {"Alt+S from the results: the source field", Qt::ALT | Qt::Key_S, w.TabSheet5, w.DirectoryEdit1->line()},
        {"Alt+T on the settings page", Qt::ALT | Qt::Key_T, w.TabSheet5, w.DirectoryEdit2->line()},
        {"F5: the Check ends on the results, in the list shown", Qt::Key_F5, w.TabSheet6, w.Memo2},
        {"Alt+T from the results: the target field", Qt::ALT | Qt::Key_T, w.TabSheet5, w.DirectoryEdit2->line()},
        {"F3", Qt::Key_F3, w.TabSheet6, w.Memo2},
        {"Alt+O from the results: the chooser", Qt::ALT | Qt::Key_O, w.TabSheet5, w.cbChooseSetting},
        {"Alt+S on the settings page", Qt::ALT | Qt::Key_S, w.TabSheet5, w.DirectoryEdit1->line()},
    };
    for (const Step& step : steps) {
      QTest::keyClick(QApplication::focusWidget(), step.key.key(), step.key.keyboardModifiers());
      QVERIFY2(w.PageControl2->currentWidget() == step.page, step.what);
      QVERIFY2(w.setting->isChecked() == (step.page == w.TabSheet5), step.what);
      QVERIFY2(w.result->isChecked() == (step.page == w.TabSheet6), step.what);
      QVERIFY2(QApplication::focusWidget() == step.focus, step.what);
    }
    // A field reached by its key has its text selected, as with Tab.
    QCOMPARE(w.DirectoryEdit1->line()->selectedText(), P("src"));
    QCOMPARE(w.Memo1->toPlainText(), QString("a.txt"));
  }

  void AltLettersNeverTypeAnything_data() {
    QTest::addColumn<QString>("control");
    QTest::newRow("source field") << "DirectoryEdit1";
    QTest::newRow("type filter") << "Edit1";
    QTest::newRow("new list, all selected") << "Memo1";
    QTest::newRow("run log, all selected") << "Memo4";
    QTest::newRow("settings chooser") << "cbChooseSetting";
  }
  void AltLettersNeverTypeAnything() {
    QFETCH(QString, control);
    tree_->Add({{"tandra.ini", "[system]\r\nsetting=b\r\n[setting-a]\r\nsource=/a\r\n[setting-b]\r\nsource=/b\r\n"
                               "[setting-s]\r\nsource=/s\r\n[setting-t]\r\nsource=/t\r\n"}});
    Open();
    TFmTandra& w = *window_;
    QVERIFY(QTest::qWaitForWindowActive(&w));
    w.DirectoryEdit2->setText("/target");
    w.Edit1->setText("txt;");
    const QString list = "a.txt\nsub/\nsub/b.txt";
    for (QPlainTextEdit* pane : {w.Memo1, w.Memo2, w.Memo3, w.Memo4}) pane->setPlainText(list);
    QWidget* target = w.findChild<QWidget*>(control);
    QVERIFY(target != nullptr);
    // Everything the user could have typed or chosen.
    const auto state = [&w] {
      QStringList all;
      for (QLineEdit* edit : w.findChildren<QLineEdit*>()) all << edit->text();
      for (QPlainTextEdit* pane : {w.Memo1, w.Memo2, w.Memo3, w.Memo4}) all << pane->toPlainText();
      for (QComboBox* box : w.findChildren<QComboBox*>()) all << box->currentText();
      return all;
    };
    const QStringList before = state();
    const bool pane = qobject_cast<QPlainTextEdit*>(target) != nullptr;
    const Qt::KeyboardModifiers alt = Qt::AltModifier;
    for (const Qt::KeyboardModifiers mods : {alt, alt | Qt::ShiftModifier}) {
      for (int key = Qt::Key_A; key <= Qt::Key_Z; ++key) {
        if (pane) {
          w.resultExecute();
          w.PageControl1->setCurrentWidget(target->parentWidget());
          static_cast<QPlainTextEdit*>(target)->selectAll();
        } else {
          w.settingExecute();
        }
        target->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), mods);
        QCOMPARE(state(), before);
      }
    }
    QCOMPARE(w.cbChooseSetting->currentText(), QString("b"));
    QCOMPARE(w.DirectoryEdit1->text(), QString("/b"));  // no other setting was loaded
    // Without Alt the same keys type as ever.
    if (qobject_cast<QComboBox*>(target) == nullptr) {
      if (pane) {
        w.resultExecute();
        w.PageControl1->setCurrentWidget(target->parentWidget());
      } else {
        w.settingExecute();
      }
      target->setFocus();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_End, pane ? Qt::ControlModifier : Qt::NoModifier);
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Q);
      QVERIFY(state() != before);
    }
  }

  void TabLeavesAPaneAndCtrlTabGoesOnToTheNextList() {
    Open();
    TFmTandra& w = *window_;
    QVERIFY(QTest::qWaitForWindowActive(&w));
    w.resultExecute();
    QPlainTextEdit* panes[] = {w.Memo1, w.Memo2, w.Memo3, w.Memo4};
    for (int i = 0; i < 4; ++i) {
      w.PageControl1->setCurrentIndex(i);
      QPlainTextEdit* pane = panes[i];
      pane->setPlainText("one\ntwo");
      for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
        pane->setFocus();
        pane->moveCursor(QTextCursor::End);
        QTest::keyClick(pane, key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        QCOMPARE(pane->toPlainText(), QString("one\ntwo"));
        QVERIFY(QApplication::focusWidget() != pane);
        QVERIFY(QApplication::focusWidget()->isVisible());
      }
      pane->setFocus();
      QTest::keyClick(pane, Qt::Key_Tab, Qt::ControlModifier);
      QCOMPARE(w.PageControl1->currentIndex(), (i + 1) % 4);
      QCOMPARE(pane->toPlainText(), QString("one\ntwo"));
    }
  }

  void TabWalksRoundEachPageThroughItsControls() {
    Open();
    TFmTandra& w = *window_;
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // Time1 and the deploy folder are disabled, the chooser's buttons take the focus.
    const QList<QWidget*> settings{w.DirectoryEdit1->line(), w.DirectoryEdit2->line(), w.cbEditTime,
                                   w.cbCheckEditTime,        w.Edit1,                  w.Edit2,
                                   w.Edit3,                  w.Edit4,                  w.cbFileDelete,
                                   w.cbStayOnTop,            w.cbUpdateReadOnly,       w.cbUpdateToOther,
                                   w.cbChooseSetting,        w.btnSaveSetting,         w.btnDeleteSetting};
    const QList<QWidget*> results{w.PageControl1->tabBar(), w.Memo1};
    for (const QList<QWidget*>& ring : {settings, results}) {
      if (ring == results) w.resultExecute();
      for (const bool forward : {true, false}) {
        ring.last()->setFocus();
        QList<QWidget*> walked;
        for (qsizetype i = 0; i < ring.size(); ++i) {
          QTest::keyClick(QApplication::focusWidget(), forward ? Qt::Key_Tab : Qt::Key_Backtab,
                          forward ? Qt::NoModifier : Qt::ShiftModifier);
          walked << QApplication::focusWidget();
        }
        QList<QWidget*> expected = ring;
        if (!forward) {
          std::reverse(expected.begin(), expected.end());
          expected.append(expected.takeFirst());
        }
        QCOMPARE(walked, expected);
      }
    }
  }

  void TextsKeepTheirContrastInLightAndDarkPalettes_data() {
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<bool>("set_after");  // the desktop changes its colours while the window is open
    const QPalette light = QApplication::style()->standardPalette();
    QTest::newRow("light") << light << false;
    QTest::newRow("dark, light tooltips") << DarkPalette(false) << false;
    QTest::newRow("dark, dark tooltips") << DarkPalette(true) << false;
    QTest::newRow("dark, light tooltips, changed while open") << DarkPalette(false) << true;
    QTest::newRow("dark, changed while open") << DarkPalette(true) << true;
  }
  void TextsKeepTheirContrastInLightAndDarkPalettes() {
    QFETCH(QPalette, palette);
    QFETCH(bool, set_after);
    struct Restore {
      QPalette kept = QApplication::palette();
      ~Restore() { QApplication::setPalette(kept); }
    } restore;
    if (!set_after) QApplication::setPalette(palette);
    Open();
    TFmTandra& w = *window_;
    TFmInput dialog(&w);
    dialog.SetInfoText("请输入设置名称");
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    if (set_after) QApplication::setPalette(palette);
    w.SetBusy(true);  // the banner in sight
    w.ShowStatus("正在检查 /src/文档");
    w.PumpAndCheckStop();
    QTest::qWait(50);
    auto* prompt = dialog.findChild<QPlainTextEdit*>("Memo1");
    auto* info_area = dialog.findChild<QFrame*>("Panel2");
    QVERIFY(prompt != nullptr && info_area != nullptr);
    // Each text in the colour that its background is paired with.
    for (const QWidget* text : {static_cast<const QWidget*>(w.Label9), static_cast<const QWidget*>(w.Label1),
                                static_cast<const QWidget*>(prompt)}) {
      const QWidget* paper = text == prompt ? prompt->viewport() : text;
      const double ratio = tandra::test::ContrastRatio(InkOf(text), PaperOf(paper));
      QVERIFY2(ratio >= 4.5, qPrintable(text->objectName() + QString(": contrast %1").arg(ratio)));
    }
    for (QLabel* label : w.findChildren<QLabel*>()) {
      const double ratio = tandra::test::ContrastRatio(InkOf(label), PaperOf(label));
      QVERIFY2(ratio >= 4.5, qPrintable(label->objectName() + QString(": contrast %1").arg(ratio)));
    }
    // And as drawn: the banner on its panel, the prompt on the info area.
    const struct {
      const char* what;
      QImage picture;
    } drawn[] = {
        {"banner", w.pnProcess->grab(w.Label9->geometry()).toImage()},
        {"status line", w.pnProcess->grab(w.Label1->geometry()).toImage()},
        {"prompt", info_area->grab().toImage()},
    };
    for (const auto& [what, picture] : drawn) {
      const tandra::test::InkOnPaper colours = tandra::test::TextColours(picture);
      QVERIFY2(colours.ink_pixels > 0, what);  // there is text in the picture
      QVERIFY2(colours.ratio >= 4.5, qPrintable(QString("%1: %2 on %3, contrast %4")
                                                    .arg(what, colours.ink.name(), colours.paper.name())
                                                    .arg(colours.ratio)));
    }
    w.SetBusy(false);
  }

  void GroupsStayCompactInAHighWindowAndALowOneScrolls() {
    Open();
    TFmTandra& w = *window_;
    QVERIFY(QTest::qWaitForWindowActive(&w));
    const int heights[] = {w.GroupBox1->height(), w.GroupBox2->height(), w.GroupBox3->height()};
    // The chooser's group is as high as its row, like the others.
    QVERIFY(w.GroupBox3->height() <= w.cbChooseSetting->geometry().bottom() + 12);
    w.resize(w.width() + 300, 1200);
    QTRY_COMPARE(w.Panel3->height(), w.ScrollBox1->viewport()->height());
    QCOMPARE(w.GroupBox1->height(), heights[0]);
    QCOMPARE(w.GroupBox2->height(), heights[1]);
    QCOMPARE(w.GroupBox3->height(), heights[2]);
    QVERIFY(w.Panel3->height() - w.GroupBox3->geometry().bottom() > 500);  // the room lies below the groups
    QVERIFY(!w.ScrollBox1->verticalScrollBar()->isVisible());
    // Too low for the options: the page scrolls, and Alt+O brings the chooser into sight.
    w.resize(w.width(), 180);
    QTRY_VERIFY(w.ScrollBox1->verticalScrollBar()->isVisible());
    QCOMPARE(w.GroupBox3->height(), heights[2]);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_O, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.cbChooseSetting));
    const QRect chooser(w.cbChooseSetting->mapTo(w.ScrollBox1->viewport(), QPoint(0, 0)), w.cbChooseSetting->size());
    QVERIFY(w.ScrollBox1->viewport()->rect().contains(chooser));
    // At the design's minimum width the options need no sideways scrolling.
    w.resize(530, 700);
    QTRY_COMPARE(w.width(), 530);
    QVERIFY(!w.ScrollBox1->horizontalScrollBar()->isVisible());
    QVERIFY(w.Time1->geometry().right() < w.GroupBox1->width());
  }

  void F5DuringARunAndEscStopIt() {
    tree_->Add({{"src/a/1.txt", "1"}, {"src/b/2.txt", "2"}, {"dst/"}});
    Open();
    TFmTandra& w = *window_;
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    int nested = 0;
    w.SetPumpInterval(std::chrono::milliseconds(0));
    // While the first run pumps events in its first pass, F5 again does
    // nothing and Esc stops it.
    std::function<void()> poke = [&] {
      if (!w.RunInProgress()) return;
      if (w.percent->maximum() == 0) {  // still scanning: wait for the pass
        QTimer::singleShot(0, &w, poke);
        return;
      }
      ++nested;
      w.FileCheck->trigger();
      w.StopProcess->trigger();
      QCOMPARE(w.Label9->text(), QString("取消中......"));
    };
    QTimer::singleShot(0, &w, poke);
    w.FileCheckExecute();
    QCOMPARE(nested, 1);
    QCOMPARE(boxes_.shown.filter("检查完成").size(), 0);  // stopped: no completion box
    QVERIFY(w.Memo4->toPlainText().contains("【操作耗时】"));
    QVERIFY(!w.IsBusy());
  }

  void EscDuringASyncKeepsTheEntriesNotReachedForTheNextSync() {
    std::vector<tandra::test::Node> nodes = {{"dst/u.txt", "old", tandra::test::UtcNs(2000, 1, 1, 0, 0, 0)},
                                             {"src/u.txt", "new"}};
    for (int i = 0; i < 20; ++i) nodes.push_back({"src/" + std::to_string(10 + i) + ".txt", "x"});
    tree_->Add(nodes);
    Open();
    TFmTandra& w = *window_;
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    w.FileCheckExecute();
    // A first entry that fails, then the twenty the Check listed.
    const QStringList planned = w.Memo1->toPlainText().split('\n');
    QCOMPARE(planned.size(), 20);
    w.Memo1->setPlainText("missing.txt\n" + planned.join('\n'));
    QCOMPARE(w.Memo2->toPlainText(), QString("u.txt"));
    w.SetPumpInterval(std::chrono::milliseconds(0));
    // The fifth file waits to start until Esc has been pressed, once the
    // first files have been copied; the run then stops before it.
    struct WaitForEsc final : tandra::EntrySeam {
      std::string line;
      std::atomic<bool> pressed{false};
      void BeforeEntry(tandra::ResultList, std::string_view) override {}
      bool StopAt(Moment moment, tandra::ResultList, std::string_view at) override {
        if (moment != Moment::Start || at != line) return false;
        while (!pressed.load()) std::this_thread::yield();
        return true;  // as the stop Esc asked for, seen at this entry
      }
    } seam;
    seam.line = planned[4].toStdString();
    tandra::RunSeams seams;
    seams.entry = &seam;
    w.SetRunSeams(seams);
    std::function<void()> poke = [&] {
      if (!w.RunInProgress()) return;
      if (tree_->List("dst").size() > 1) {
        QTest::keyClick(&w, Qt::Key_Escape);
        seam.pressed = true;
        return;
      }
      QTimer::singleShot(0, &w, poke);
    };
    QTimer::singleShot(0, &w, poke);
    w.FileUpdateExecute();
    QCOMPARE(boxes_.shown.filter("同步完成").size(), 0);  // stopped
    QStringList left{"missing.txt"};
    for (const QString& line : planned) {
      if (!tree_->Exists("dst/" + line.toStdString())) left << line;
    }
    QVERIFY(left.size() > 1);                    // the stop came before the end
    QVERIFY(left.size() < planned.size() + 1);   // and after a copy
    QCOMPARE(w.Memo1->toPlainText(), left.join('\n'));
    QCOMPARE(w.PageControl1->tabText(0), QString("新建 完成:%1/21 失败:1").arg(planned.size() + 1 - left.size()));
    // The update phase did not run: its list and title stay as the Check left them.
    QCOMPARE(w.Memo2->toPlainText(), QString("u.txt"));
    QCOMPARE(w.PageControl1->tabText(1), QString("更新 数量:1"));
    QCOMPARE(QString::fromStdString(tree_->Read("dst/u.txt")), QString("old"));
    // The next Sync takes up exactly what was left.
    w.SetRunSeams({});
    w.FileUpdateExecute();
    QCOMPARE(boxes_.shown.last(), "info Tandra 同步完成!" + kPad);
    QCOMPARE(w.Memo1->toPlainText(), QString("missing.txt"));
    QCOMPARE(w.PageControl1->tabText(0), QString("新建 完成:%1/%2 失败:1").arg(left.size() - 1).arg(left.size()));
    QCOMPARE(QString::fromStdString(tree_->Read("dst/u.txt")), QString("new"));
    QCOMPARE(tree_->List("dst").size(), size_t{21});
  }

  // The stop button does what Esc does, for the mouse; the running panel
  // counts the entries; after the stop the log says how far the run came.
  void TheStopButtonStopsARunAndTheLogSaysHowFarItCame() {
    std::vector<tandra::test::Node> nodes = {{"dst/"}};
    for (int i = 0; i < 20; ++i) nodes.push_back({"src/" + std::to_string(10 + i) + ".txt", "x"});
    tree_->Add(nodes);
    Open();
    TFmTandra& w = *window_;
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    tandra::SyncSetting one_job = w.ReadOptions();
    one_job.Jobs = 1;  // the entries one after the other: the stop comes after the fifth
    w.ShowOptions(one_job);
    w.FileCheckExecute();
    const QStringList planned = w.Memo1->toPlainText().split('\n');
    QCOMPARE(planned.size(), 20);
    w.SetPumpInterval(std::chrono::milliseconds(0));
    // The sixth entry waits to start until the button has been clicked.
    struct WaitForTheButton final : tandra::EntrySeam {
      std::string line;
      std::atomic<bool> clicked{false};
      void BeforeEntry(tandra::ResultList, std::string_view) override {}
      bool StopAt(Moment moment, tandra::ResultList, std::string_view at) override {
        if (moment != Moment::Start || at != line) return false;
        while (!clicked.load()) std::this_thread::yield();
        return true;  // the stop, seen at this entry
      }
    } seam;
    seam.line = planned[5].toStdString();
    tandra::RunSeams seams;
    seams.entry = &seam;
    w.SetRunSeams(seams);
    QString counted;
    int bar_percent = -1;
    bool button_shown = false;
    std::function<void()> poke = [&] {
      if (!w.RunInProgress()) return;
      if (tree_->List("dst").size() < 5) {
        QTimer::singleShot(0, &w, poke);
        return;
      }
      counted = w.lbProgress->text();
      // The bar and the text say the same share of the whole Sync.
      bar_percent = w.percent->value() * 100 / w.percent->maximum();
      button_shown = w.btnStop->isVisible() && w.pnProcess->geometry().contains(w.btnStop->geometry().translated(w.pnProcess->pos()));
      QTest::mouseClick(w.btnStop, Qt::LeftButton);
      QCOMPARE(w.Label9->text(), QString("取消中......"));
      QVERIFY(w.StopProcess->isChecked());
      QVERIFY(w.btnStop->isChecked());  // shown pressed until the next run
      seam.clicked = true;
    };
    QTimer::singleShot(0, &w, poke);
    w.FileUpdateExecute();
    QVERIFY(button_shown);
    const QRegularExpressionMatch shown =
        QRegularExpression("^\\d+/20  (\\d+)%  (\\S+ \\S+/s  )?剩余 (--:--:--|\\d\\d:\\d\\d:\\d\\d)$").match(counted);
    QVERIFY2(shown.hasMatch(), qPrintable(counted));
    QCOMPARE(shown.captured(1).toInt(), bar_percent);
    QCOMPARE(boxes_.shown.filter("同步完成").size(), 0);  // stopped
    const int copied = static_cast<int>(tree_->List("dst").size());
    QCOMPARE(copied, 5);  // the entries before the one that saw the stop
    const QStringList log = w.Memo4->toPlainText().split('\n');
    // The run's own lines end with it, before the empty line after them.
    QCOMPARE(log.mid(log.size() - 4),
             (QStringList{log[log.size() - 4], log[log.size() - 3], "■ 已停止 完成:5/20 失败:0", ""}));
    QVERIFY(log[log.size() - 4].startsWith("【操作耗时】"));
    QVERIFY(log[log.size() - 3].startsWith("【完成数据】新建 5/20 个 "));
    QCOMPARE(w.PageControl1->tabText(0), QString("新建 完成:5/20 失败:0"));
    // A Check stopped by the button in its pass over the source says how far
    // it came through the trees.
    w.SetRunSeams({});
    std::function<void()> press = [&] {
      if (!w.RunInProgress()) return;
      if (!w.pnPercent->isVisible()) {  // still reading the trees
        QTimer::singleShot(0, &w, press);
        return;
      }
      QTest::mouseClick(w.btnStop, Qt::LeftButton);
    };
    QTimer::singleShot(0, &w, press);
    w.FileCheckExecute();
    QVERIFY2(QRegularExpression("\n■ 已停止 检查:\\d+/\\d+\n\n?$").match(w.Memo4->toPlainText()).hasMatch(),
             qPrintable(w.Memo4->toPlainText().right(200)));
  }

  void ASyncWithSeveralJobsTellsTheListInItsOrder() {
    std::vector<tandra::test::Node> nodes;
    for (int i = 0; i < 6; ++i) nodes.push_back({"src/" + std::to_string(i) + ".txt", "x"});
    tree_->Add(nodes);
    tree_->Add({{"tandra.ini", "[system]\r\nsetting=pool\r\n[setting-pool]\r\nsource=" + tree_->Path("src") +
                                   "\r\ntarget=" + tree_->Path("dst") + "\r\nJobs=3\r\n"}});
    Open();
    TFmTandra& w = *window_;
    QCOMPARE(w.ReadOptions().Jobs, 3);
    for (const int jobs : {3, 1}) {
      tandra::SyncSetting s = w.ReadOptions();
      s.Jobs = jobs;
      w.ShowOptions(s);
      tree_->Add({{"dst/"}});
      w.FileCheckExecute();
      const QStringList planned = w.Memo1->toPlainText().split('\n');
      QCOMPARE(planned.size(), 6);
      w.FileUpdateExecute();
      QCOMPARE(boxes_.shown.last(), "info Tandra 同步完成!" + kPad);
      QCOMPARE(tree_->List("dst").size(), size_t{6});
      // The log tells the entries in the order of the list, whatever the jobs.
      QStringList told = w.Memo4->toPlainText().split('\n').filter("----  新建 ");
      QStringList expected;
      for (const QString& line : planned) expected << "----  新建 " + P("dst/" + line);
      QCOMPARE(told.mid(told.size() - 6), expected);
      std::string rm = "rm -rf '" + tree_->Path("dst") + "'";
      QCOMPARE(std::system(rm.c_str()), 0);
    }
  }

  void NamedSettingsFlows() {
    Open();
    TFmTandra& w = *window_;
    QString typed;
    w.SetInput([&typed](const QString& caption, const QString& prompt, const QString&, QString& value) {
      if (caption != "保存设置" || prompt != "请输入设置名称") return false;
      value = typed;
      return !typed.isNull();
    });
    w.DirectoryEdit1->setText("/one");
    typed = "   ";
    w.btnSaveSettingClick();
    QCOMPARE(boxes_.shown.last(), "info Tandra 设置名称不能为空白!" + kPad);
    typed = "a]b";
    w.btnSaveSettingClick();
    QCOMPARE(boxes_.shown.last(), "info Tandra 设置名称不能包含“[”、“]”或换行!" + kPad);
    QCOMPARE(w.cbChooseSetting->count(), 0);
    typed = "site";
    w.btnSaveSettingClick();
    QCOMPARE(w.cbChooseSetting->count(), 1);
    QCOMPARE(w.cbChooseSetting->currentText(), QString("site"));
    w.DirectoryEdit1->setText("/two");
    typed = "SITE";  // exists, letter case aside
    boxes_.answers = {false};
    w.btnSaveSettingClick();
    QCOMPARE(boxes_.shown.last(), QString("ask 确认 \"SITE\" 已存在，是否覆盖?"));
    QCOMPARE(Pub->Config().ReadString("setting-site", "source", ""), std::string("/one"));
    boxes_.answers = {true};
    w.btnSaveSettingClick();
    QCOMPARE(Pub->Config().ReadString("setting-site", "source", ""), std::string("/two"));
    QCOMPARE(w.cbChooseSetting->count(), 1);
    // Closing with "site" chosen remembers it and saves nothing else.
    w.DirectoryEdit1->setText("/three");
    CloseWindow();
    QCOMPARE(Pub, nullptr);
    {
      tandra::config::TMorvexConfig ini(Ini(), nullptr);
      QCOMPARE(ini.ReadString("setting", ""), std::string("site"));
      QCOMPARE(ini.ReadString("setting-site", "source", ""), std::string("/two"));
    }
    // The next start restores it; deleting it resets the options.
    Open();
    QCOMPARE(window_->cbChooseSetting->currentText(), QString("site"));
    QCOMPARE(window_->DirectoryEdit1->text(), QString("/two"));
    boxes_.answers = {true};
    window_->btnDeleteSettingClick();
    QCOMPARE(boxes_.shown.last(), QString("ask 确认 是否删除设置 \"site\" ?"));
    QCOMPARE(window_->cbChooseSetting->count(), 0);
    QCOMPARE(window_->DirectoryEdit1->text(), QString());
    // With nothing chosen the close keeps the options under "默认".
    window_->DirectoryEdit1->setText("/default");
    CloseWindow();
    tandra::config::TMorvexConfig ini(Ini(), nullptr);
    QCOMPARE(ini.ReadString("setting", ""), std::string("默认"));
    QCOMPARE(ini.ReadString("setting-默认", "source", ""), std::string("/default"));
  }

  void AFolderThatWouldComeBackAsAnotherIsRefusedNamingItsField() {
    Open();
    TFmTandra& w = *window_;
    w.SetInput([](const QString&, const QString&, const QString&, QString& value) {
      value = "site";
      return true;
    });
    // The folder of versions has no control: the window keeps it byte for
    // byte as it was handed over.
    tandra::SyncSetting s = w.ReadOptions();
    s.BackupDir = "/v\xFF\xFE";
    w.ShowOptions(s);
    w.btnSaveSettingClick();
    QCOMPARE(boxes_.shown.last(), "info Tandra 版本目录名称无法保存到设置中!" + kPad);
    QCOMPARE(w.cbChooseSetting->count(), 0);
    QVERIFY(!tree_->Exists("tandra.ini"));
    s.BackupDir.clear();
    w.ShowOptions(s);
    // A character that the INI file's GB18030 has no form for, in a folder
    // field (U+E78D, one of the private-use characters left out of it).
    const std::string pua = "/data/\xEE\x9E\x8D";
    if (!tandra::config::TextComesBack(pua)) {
      w.DirectoryEdit2->setText(QString::fromStdString(pua));
      w.btnSaveSettingClick();
      QCOMPARE(boxes_.shown.last(), "info Tandra 目标文件夹名称无法保存到设置中!" + kPad);
      QCOMPARE(w.cbChooseSetting->count(), 0);
      QVERIFY(!tree_->Exists("tandra.ini"));
    }
    // A folder that comes back is saved, its trailing blank included.
    w.DirectoryEdit2->setText("/data/目标 ");
    w.btnSaveSettingClick();
    QCOMPARE(w.cbChooseSetting->count(), 1);
    QCOMPARE(Pub->Config().ReadString("setting-site", "target", ""), std::string("/data/目标 "));
  }

  void SavingFindsNamesAsTheIniFileDoes() {
    Open();
    TFmTandra& w = *window_;
    QString typed;
    w.SetInput([&typed](const QString&, const QString&, const QString&, QString& value) {
      value = typed;
      return true;
    });
    for (const QString& name : {QString("Дом"), QString("ＡＢ"), QString("site")}) {
      typed = name;
      w.btnSaveSettingClick();
    }
    boxes_.shown.clear();
    // Other letters than A-Z are names of their own: no question, a new entry.
    for (const QString& name : {QString("дом"), QString("ａｂ")}) {
      typed = name;
      w.btnSaveSettingClick();
    }
    QVERIFY(boxes_.shown.isEmpty());
    typed = "SITE";
    w.btnSaveSettingClick();
    QCOMPARE(boxes_.shown, QStringList{"ask 确认 \"SITE\" 已存在，是否覆盖?"});
    CloseWindow();
    Open();
    QStringList listed;
    for (int i = 0; i < window_->cbChooseSetting->count(); ++i) listed << window_->cbChooseSetting->itemText(i);
    QCOMPARE(listed, (QStringList{"Дом", "ＡＢ", "site", "дом", "ａｂ"}));
  }

  void ASettingWithVersionsKeepsThemAndTheLogSaysWhere() {
    // A setting saved by tandra-cli with versions on and a bound of one; the
    // window has no controls for them and still honours them.
    const std::string section = "[setting-v]\r\nsource=" + tree_->Path("src") + "\r\ntarget=" + tree_->Path("dst") +
                                "\r\nFileDelete=True\r\nEditTime=3\r\nBackup=True\r\nKeepVersions=1\r\n";
    tree_->Add({{"tandra.ini", section + "[system]\r\nsetting=v\r\n"},
                {"src/a.txt", "a2"},
                {"dst/a.txt", "a1"},
                {"dst/old.txt", "o"},
                {"dst/.tandra-versions/2020-01-01 000000/x.txt", "an old version"}});
    Open();
    TFmTandra& w = *window_;
    QCOMPARE(w.cbChooseSetting->currentText(), QString("v"));
    QTest::keyClick(&w, Qt::Key_F5);
    QCOMPARE(w.Memo3->toPlainText(), QString("old.txt"));  // the folder of versions is passed over
    QTest::keyClick(&w, Qt::Key_F6);
    QCOMPARE(boxes_.shown.last(), "info Tandra 同步完成!" + kPad);
    const QStringList folders = QDir(P("dst/.tandra-versions")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(folders.size(), 1);  // the bound took the old one
    const QString dated = P("dst/.tandra-versions/") + folders.front() + "/";
    QCOMPARE(QString::fromStdString(tree_->Read("dst/.tandra-versions/" + folders.front().toStdString() + "/a.txt")),
             QString("a1"));
    QVERIFY(!tree_->Exists("dst/old.txt"));
    QVERIFY(w.Memo4->toPlainText().contains("\n【旧版本】" + dated + "\n"));
    QVERIFY(w.Memo4->toPlainText().contains("\n----  清理旧版本 " + P("dst/.tandra-versions/2020-01-01 000000/") + "\n"));
    // Saving the setting again from the window keeps the keys.
    w.SetInput([](const QString&, const QString&, const QString&, QString& value) {
      value = "v";
      return true;
    });
    w.btnSaveSettingClick();
    QCOMPARE(Pub->Config().ReadString("setting-v", "Backup", ""), std::string("True"));
    QCOMPARE(Pub->Config().ReadString("setting-v", "KeepVersions", ""), std::string("1"));
    QCOMPARE(Pub->Config().ReadString("setting-v", "Durable", ""), std::string("auto"));
  }

  // The options that the settings page has no room for: a setting saved
  // with them shows them beside its name and in the dialog (F4), the dialog
  // changes them, and saving the setting keeps what it holds.
  void TheOptionsDialogShowsAndSetsTheOptionsOfTheSetting() {
    tree_->Add({{"tandra.ini", "[system]\r\nsetting=cli\r\n[setting-cli]\r\nsource=/s\r\ntarget=/t\r\nBackup=True\r\n"
                               "BackupDir=/v\r\nKeepVersions=30d\r\nDurable=True\r\nJobs=4\r\nModifyWindow=2\r\n"}});
    Open();
    TFmTandra& w = *window_;
    QCOMPARE(w.lbMoreOptions->property("summary").toString(),
             QString("保留旧版本(最近 30 天)，同时处理 4 个，总是写入磁盘，时间误差 2 秒"));
    QCOMPARE(TipOf(w.lbMoreOptions), QString("选项 (F4): 保留旧版本(最近 30 天)，同时处理 4 个，总是写入磁盘，时间误差 2 秒"));
    QCOMPARE(TipOf(w.ToolBar1->widgetForAction(w.moreOptions)),
             QString("同时处理的条目数、旧版本、写入磁盘、删除上限、硬链接、修改时间误差和移动 (F4)"));
    // In the dialog: the values of the setting; changed there, then OK (Enter).
    bool shown = false;
    QTimer::singleShot(0, [&] {
      auto* d = qobject_cast<TFmOptions*>(QApplication::activeModalWidget());
      QVERIFY(d != nullptr);
      QCOMPARE(d->windowTitle(), QString("选项"));
      QCOMPARE(d->jobs()->value(), 4);
      QCOMPARE(d->durable()->currentText(), QString("总是: 同步结束前全部写入磁盘"));
      QVERIFY(d->backup()->isChecked());
      QCOMPARE(d->backup_dir()->text(), QString("/v"));
      QCOMPARE(d->keep()->currentText(), QString("最近的"));
      QCOMPARE(d->keep_count()->text(), QString("30 天"));
      QCOMPARE(d->window_rule()->currentText(), QString("指定"));
      QCOMPARE(d->window_seconds()->text(), QString("2 秒"));
      d->jobs()->setValue(2);
      d->durable()->setCurrentIndex(2);  // 从不
      d->keep()->setCurrentIndex(1);     // 最新的
      d->keep_count()->setValue(5);
      QCOMPARE(d->keep_count()->text(), QString("5 个"));
      d->window_rule()->setCurrentIndex(0);
      QVERIFY(!d->window_seconds()->isEnabled());
      QCOMPARE(d->max_delete()->text(), QString());
      QTest::keyClicks(d->max_delete(), "1x0%%");  // what is no count or share is not typed
      QCOMPARE(d->max_delete()->text(), QString("10%"));
      d->hard_links()->setChecked(true);
      d->detect_moves()->setChecked(true);
      shown = true;
      QTest::keyClick(d->jobs(), Qt::Key_Return);
    });
    QTest::keyClick(&w, Qt::Key_F4);
    QVERIFY(shown);
    tandra::SyncSetting s = w.ReadOptions();
    QCOMPARE(s.Jobs, 2);
    QCOMPARE(s.Durable, tandra::DurableMode::Off);
    QCOMPARE(s.KeepVersions, (tandra::KeepVersionsRule{5, 0}));
    QCOMPARE(s.ModifyWindow, tandra::kModifyWindowAuto);
    QVERIFY(s.Backup);
    QCOMPARE(s.BackupDir, std::string("/v"));
    QCOMPARE(s.MaxDelete, (tandra::DeleteLimit{-1, 10}));
    QVERIFY(s.HardLinks);
    QVERIFY(s.DetectMoves);
    QCOMPARE(w.lbMoreOptions->property("summary").toString(),
             QString("保留旧版本(最新 5 个)，同时处理 2 个，从不写入磁盘，最多删除 10%，保持硬链接，查找移动"));
    // Saved again under its name: the INI file holds what the dialog held.
    w.SetInput([](const QString&, const QString&, const QString&, QString& value) {
      value = "cli";
      return true;
    });
    w.btnSaveSettingClick();
    const auto stored = [](const char* key) { return Pub->Config().ReadString("setting-cli", key, "(missing)"); };
    QCOMPARE(stored("Jobs"), std::string("2"));
    QCOMPARE(stored("Durable"), std::string("False"));
    QCOMPARE(stored("MaxDelete"), std::string("10%"));
    QCOMPARE(stored("HardLinks"), std::string("True"));
    QCOMPARE(stored("DetectMoves"), std::string("True"));
    QCOMPARE(stored("KeepVersions"), std::string("5"));
    QCOMPARE(stored("ModifyWindow"), std::string("auto"));
    QCOMPARE(stored("Backup"), std::string("True"));
    QCOMPARE(stored("BackupDir"), std::string("/v"));
    // Esc leaves everything as it was; the defaults button puts back the defaults.
    QTimer::singleShot(0, [] {
      auto* d = qobject_cast<TFmOptions*>(QApplication::activeModalWidget());
      d->jobs()->setValue(7);
      QTest::keyClick(d->jobs(), Qt::Key_Escape);
    });
    w.moreOptions->trigger();
    QCOMPARE(w.ReadOptions().Jobs, 2);
    QTimer::singleShot(0, [] {
      auto* d = qobject_cast<TFmOptions*>(QApplication::activeModalWidget());
      QTest::mouseClick(d->defaults(), Qt::LeftButton);
      QTest::mouseClick(d->ok(), Qt::LeftButton);
    });
    w.moreOptions->trigger();
    QCOMPARE(MoreOptions::Of(w.ReadOptions()), MoreOptions{});
    QCOMPARE(w.lbMoreOptions->text(), QString());
    // The options do not change during a run.
    int asked = 0;
    w.SetOptionsDialog([&asked](MoreOptions&) { return ++asked, false; });
    tree_->Add({{"src/a.txt", "a"}, {"dst/"}});
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    w.SetPumpInterval(std::chrono::milliseconds(0));
    QTimer::singleShot(0, &w, [&] { w.moreOptions->trigger(); });
    w.FileCheckExecute();
    QCOMPARE(asked, 0);
    w.moreOptions->trigger();
    QCOMPARE(asked, 1);
  }

  // The dialog gives back every value as the setting holds it: shown and
  // taken back without a change, each comes back the same, a folder of
  // versions that is not UTF-8 byte for byte; a value that the settings'
  // rules refuse shows as its default.
  void TheOptionsDialogKeepsEveryValueAsTheSettingHoldsIt() {
    const auto with = [](auto change) {
      MoreOptions o;
      change(o);
      return o;
    };
    const MoreOptions kept[] = {
        MoreOptions{},
        with([](MoreOptions& o) { o.jobs = 1; }),
        with([](MoreOptions& o) { o.jobs = tandra::kMaxJobs; }),
        with([](MoreOptions& o) { o.backup = true, o.keep_versions = {9'999'999, 0}; }),
        with([](MoreOptions& o) { o.keep_versions = {0, 30}; }),  // kept, though versions are off
        with([](MoreOptions& o) { o.backup = true, o.backup_dir = "/media/\xBE\xC9\xB0\xE6 \xFF"; }),
        with([](MoreOptions& o) { o.modify_window = 0; }),
        with([](MoreOptions& o) { o.modify_window = tandra::config::kMaxModifyWindow; }),
        with([](MoreOptions& o) { o.durable = tandra::DurableMode::On; }),
        with([](MoreOptions& o) { o.durable = tandra::DurableMode::Off; }),
        with([](MoreOptions& o) { o.max_delete = {0, -1}; }),
        with([](MoreOptions& o) { o.max_delete = {tandra::config::kMaxDeleteCount, -1}; }),
        with([](MoreOptions& o) { o.max_delete = {-1, 0}; }),
        with([](MoreOptions& o) { o.max_delete = {-1, 100}; }),
        with([](MoreOptions& o) { o.hard_links = true; }),
        with([](MoreOptions& o) { o.detect_moves = true; }),
    };
    for (const MoreOptions& o : kept) {
      TFmOptions dialog(o);
      QCOMPARE(dialog.Value(), o);
    }
    const MoreOptions refused[] = {
        with([](MoreOptions& o) { o.jobs = 0; }),
        with([](MoreOptions& o) { o.jobs = tandra::kMaxJobs + 1; }),
        with([](MoreOptions& o) { o.keep_versions = {10'000'000, 0}; }),
        with([](MoreOptions& o) { o.modify_window = tandra::config::kMaxModifyWindow + 1; }),
        with([](MoreOptions& o) { o.max_delete = {-1, 101}; }),
    };
    for (const MoreOptions& o : refused) {
      TFmOptions dialog(o);
      QCOMPARE(dialog.Value(), MoreOptions{});
    }
    // A folder typed in place of one that is not UTF-8 is taken as typed;
    // an Alt key that no shortcut takes types nothing into it.
    TFmOptions dialog(kept[5]);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    dialog.backup_dir()->setText("/media/新");
    QTest::keyClick(dialog.backup_dir()->line(), Qt::Key_X, Qt::AltModifier);
    QTest::keyClick(dialog.jobs(), Qt::Key_7, Qt::AltModifier);
    QCOMPARE(dialog.Value().backup_dir, std::string("/media/新"));
    QCOMPARE(dialog.Value().jobs, kept[5].jobs);
  }

  // The versions of the target shown (F7): its dated folders, newest first,
  // and their files; a chosen file or a whole folder restored as a run of
  // its own, newer files of the target kept unless forced, and the box and
  // the log say what was restored, kept and failed.
  void TheVersionsDialogRestoresChosenFilesOrAWholeFolder() {
    const int64_t old_time = tandra::test::UtcNs(2020, 1, 1, 0, 0, 0);
    tree_->Add({{"src/"},
                {"dst/a.txt", "now"},
                {"dst/.tandra-versions/2026-01-01 000000/a.txt", "v1 a", old_time},
                {"dst/.tandra-versions/2026-01-01 000000/sub/b.txt", "v1 b", old_time},
                {"dst/.tandra-versions/2026-02-01 101500/a.txt", "v2 a", old_time},
                {"dst/.tandra-versions/not a dated folder/a.txt", "x"}});
    Open();
    TFmTandra& w = *window_;
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    const QString versions = P("dst/.tandra-versions/");
    // The dated folders as the dialog is to list them: newest first, only those.
    const auto dated_folders = [&] {
      QStringList names = QDir(versions).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
      names.removeAll("not a dated folder");
      return names;
    };
    // Each restore: the folder "2026-01-01 000000" chosen, then what `pick` does.
    const auto restore = [&](std::function<void(TFmVersions*)> pick) {
      bool picked = false;
      QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<TFmVersions*>(QApplication::activeModalWidget());
        QVERIFY(d != nullptr);
        // A check that fails leaves no dialog open.
        const auto closes = qScopeGuard([d] {
          if (d->isVisible()) d->reject();
        });
        QStringList folders;
        for (int i = 0; i < d->folders()->count(); ++i) folders << d->folders()->item(i)->text();
        QCOMPARE(folders, dated_folders());
        d->folders()->setCurrentRow(static_cast<int>(folders.indexOf("2026-01-01 000000")));
        QCOMPARE(d->files()->model()->rowCount(), 2);
        QCOMPARE(d->files()->model()->index(1, 0).data().toString(), QString("sub/b.txt"));
        QCOMPARE(d->content()->text(), QString("2 个文件，共 8 字节"));
        QVERIFY(!d->restore_chosen()->isEnabled());
        picked = true;
        pick(d);
      });
      w.versions->trigger();
      QVERIFY(picked);
    };
    QCOMPARE(dated_folders(), (QStringList{"2026-02-01 101500", "2026-01-01 000000"}));
    restore([](TFmVersions* d) {
      d->files()->selectionModel()->select(d->files()->model()->index(1, 0), QItemSelectionModel::Select);
      QTest::mouseClick(d->restore_chosen(), Qt::LeftButton);
    });
    const QString from = versions + "2026-01-01 000000/";
    QCOMPARE(boxes_.shown.mid(boxes_.shown.size() - 2),
             (QStringList{"ask 确认 是否确认要恢复旧版本?\n\n从: " + from + "\n到: " + P("dst/") +
                              "\n文件: 1 个\n比旧版本新的文件保持不变\n被覆盖的文件保存为新的旧版本",
                          "info Tandra 恢复完成!\n\n已恢复: 1\n保留较新的文件: 0\n失败: 0" + kPad}));
    QCOMPARE(QString::fromStdString(tree_->Read("dst/sub/b.txt")), QString("v1 b"));
    QCOMPARE(QString::fromStdString(tree_->Read("dst/a.txt")), QString("now"));
    QVERIFY(w.Memo4->toPlainText().contains("■ 恢复 2026-01-01 000000...\n----  恢复 " + P("dst/sub/b.txt") +
                                            "\n【开始时间】"));
    // The whole folder: the target's newer a.txt stays, b.txt is there already.
    restore([](TFmVersions* d) { QTest::mouseClick(d->restore_all(), Qt::LeftButton); });
    QCOMPARE(boxes_.shown.last(), "info Tandra 恢复完成!\n\n已恢复: 1\n保留较新的文件: 1\n失败: 0" + kPad);
    QCOMPARE(QString::fromStdString(tree_->Read("dst/a.txt")), QString("now"));
    QVERIFY(w.Memo4->toPlainText().contains("\n跳过  恢复 " + P("dst/a.txt") + "\n"));
    // Forced: replaced, and the file it replaced kept as a version in turn.
    restore([](TFmVersions* d) {
      d->force()->setChecked(true);
      QTest::mouseClick(d->restore_all(), Qt::LeftButton);
    });
    QCOMPARE(QString::fromStdString(tree_->Read("dst/a.txt")), QString("v1 a"));
    QVERIFY(boxes_.shown.last().startsWith("info Tandra 恢复完成!\n\n已恢复: 2\n保留较新的文件: 0\n失败: 0\n被覆盖的文件保存到: " +
                                           versions));
    QCOMPARE(dated_folders().size(), 3);  // a new one, with the replaced file
    QVERIFY(boxes_.shown.filter("也被覆盖").size() == 1);
    // No at the question restores nothing; a target without versions shows none.
    tree_->Add({{"dst/sub/b.txt", "edited"}});
    boxes_.answers = {false};
    restore([](TFmVersions* d) { QTest::mouseClick(d->restore_all(), Qt::LeftButton); });
    QCOMPARE(QString::fromStdString(tree_->Read("dst/sub/b.txt")), QString("edited"));
    tree_->Add({{"empty/"}});
    w.DirectoryEdit2->setText(P("empty"));
    bool empty_shown = false;
    QTimer::singleShot(0, [&] {
      auto* d = qobject_cast<TFmVersions*>(QApplication::activeModalWidget());
      QVERIFY(d != nullptr);
      const auto closes = qScopeGuard([d] { d->reject(); });
      QCOMPARE(d->folders()->count(), 0);
      QCOMPARE(d->content()->text(), QString("没有旧版本"));
      QVERIFY(!d->restore_all()->isEnabled());
      empty_shown = true;
      QTest::mouseClick(d->close_button(), Qt::LeftButton);
      QVERIFY(!d->isVisible());
    });
    w.versions->trigger();
    QVERIFY(empty_shown);
    w.DirectoryEdit2->setText("");
    w.versions->trigger();
    QCOMPARE(boxes_.shown.last(), "info Tandra 请选择目标文件夹!" + kPad);
  }

  void LogFileIsWrittenInGb18030WithCrLf() {
    Open();
    window_->Memo4->setPlainText("■ 检查...\n中文");
    CloseWindow();
    QCOMPARE(QByteArray::fromStdString(tree_->Read("tandra.log")),
             QByteArray("\xA1\xF6 \xBC\xEC\xB2\xE9...\r\n\xD6\xD0\xCE\xC4\r\n"));
    Open();
    CloseWindow();
    QCOMPARE(tree_->Read("tandra.log"), std::string());  // a start without runs: empty
  }

  void LogFileIsNeverWrittenThroughALink() {
    tree_->Add({{"outside.txt", "keep"}, {"tandra.log", "outside.txt", std::nullopt, true}});
    Open();
    window_->Memo4->setPlainText("■ 检查...");
    CloseWindow();
    QCOMPARE(tree_->Read("outside.txt"), std::string("keep"));
    struct stat st {};
    QCOMPARE(lstat(tree_->Path("tandra.log").c_str(), &st), 0);
    QVERIFY(S_ISLNK(st.st_mode));
  }

  // Closing during a run asks; Yes stops the run and the window closes once
  // it has cleaned up, No lets it go on to its end.
  void ClosingDuringARunAsksThenStopsItAndClosesAfterTheCleanUp_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("Yes") << true;
    QTest::newRow("No") << false;
  }
  void ClosingDuringARunAsksThenStopsItAndClosesAfterTheCleanUp() {
    QFETCH(bool, yes);
    tree_->Add({{"src/a/1.txt", "1"}, {"src/b/2.txt", "2"}, {"dst/"}});
    Open();
    TFmTandra& w = *window_;
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    w.SetPumpInterval(std::chrono::milliseconds(0));
    boxes_.answers = {yes};
    bool closed_inside = true;
    // From inside the run's pumping, in its pass over the source.
    std::function<void()> close = [&] {
      if (!w.pnPercent->isVisible()) {
        QTimer::singleShot(0, &w, close);
        return;
      }
      w.close();
      closed_inside = !w.isVisible();
    };
    QTimer::singleShot(0, &w, close);
    w.FileCheckExecute();
    QVERIFY(boxes_.shown.contains("ask 确认 检查尚未完成，是否停止并退出?"));
    QVERIFY(!closed_inside);  // the close waited for the run
    if (!yes) {
      QVERIFY(w.isVisible());  // the run went on to its end, and the window stays
      QCOMPARE(boxes_.shown.last(), "info Tandra 检查完成!" + kPad);
      QCOMPARE(w.Memo1->toPlainText().count('\n'), 3);
      return;
    }
    QVERIFY(!w.isVisible());  // and happened once the run had cleaned up
    QCOMPARE(Pub, nullptr);   // FormClose ran: services freed
    QCOMPARE(boxes_.shown.filter("检查完成").size(), 0);
    const QString log = QString::fromStdString(tandra::config::Gb18030ToUtf8(tree_->Read("tandra.log")));
    QVERIFY(log.contains("【操作耗时】"));
    QVERIFY(log.contains("\r\n■ 已停止"));
    window_.reset();
  }

  // SIGTERM and SIGHUP close the window as its close box does, the log and
  // the settings written, without a question: when idle, during a run (which
  // stops first), and while the close's own question is up.
  void ASignalClosesTheWindowAsItsCloseDoes_data() {
    QTest::addColumn<int>("signo");
    QTest::addColumn<QString>("when");
    QTest::newRow("SIGTERM, idle") << SIGTERM << "idle";
    QTest::newRow("SIGHUP, idle") << SIGHUP << "idle";
    QTest::newRow("SIGTERM during a Check") << SIGTERM << "run";
    QTest::newRow("SIGTERM while the close asks") << SIGTERM << "asking";
  }
  void ASignalClosesTheWindowAsItsCloseDoes() {
    QFETCH(int, signo);
    QFETCH(QString, when);
    tree_->Add({{"src/a/1.txt", "1"}, {"src/b/2.txt", "2"}, {"dst/"}});
    Open();
    TFmTandra& w = *window_;
    CloseSignals handlers;
    QVERIFY(handlers.installed());
    connect(&handlers, &CloseSignals::received, &w, &TFmTandra::CloseOnSignal);
    w.DirectoryEdit1->setText(P("src"));
    w.DirectoryEdit2->setText(P("dst"));
    w.Memo4->setPlainText("kept");
    if (when == "idle") {
      raise(signo);
      QTRY_VERIFY(!w.isVisible());
    } else {
      w.SetPumpInterval(std::chrono::milliseconds(0));
      if (when == "asking") {
        // The user closes, and the signal comes while the question is up: its
        // No does not keep the window.
        boxes_.answers = {false};
        boxes_.on_box = [&] { raise(signo); };
      }
      // In the run's pass over the source.
      std::function<void()> poke = [&] {
        if (!w.pnPercent->isVisible()) {
          QTimer::singleShot(0, &w, poke);
          return;
        }
        if (when == "asking") {
          w.close();
        } else {
          raise(signo);
        }
      };
      QTimer::singleShot(0, &w, poke);
      w.FileCheckExecute();
      QVERIFY(!w.isVisible());
    }
    QCOMPARE(Pub, nullptr);
    QCOMPARE(boxes_.shown.filter("检查完成").size(), 0);
    QCOMPARE(boxes_.shown.filter("是否停止并退出").size(), when == "asking" ? 1 : 0);
    const QString log = QString::fromStdString(tandra::config::Gb18030ToUtf8(tree_->Read("tandra.log")));
    QVERIFY(log.startsWith("kept\r\n"));
    if (when != "idle") QVERIFY(log.contains("\r\n■ 已停止"));
    tandra::config::TMorvexConfig ini(Ini(), nullptr);
    QCOMPARE(ini.ReadString("setting-默认", "source", ""), P("src").toStdString());
    QCOMPARE(ini.ReadString("setting", ""), std::string("默认"));
    QVERIFY(ini.ReadString("_FmTandra", "width", "") != "");
    window_.reset();
  }

  void PanesSelectAllWithCtrlAAndFieldsFollowTheWidth() {
    Open();
    TFmTandra& w = *window_;
    w.resultExecute();
    w.Memo2->setPlainText("one\ntwo");
    QTest::keyClick(w.Memo2, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(w.Memo2->textCursor().selectedText(), QString("one\u2029two"));
    w.settingExecute();
    const int before = w.Edit1->width();
    w.resize(w.width() + 100, w.height());
    QTest::qWait(50);
    QCOMPARE(w.Edit1->width(), before + 100);
    QCOMPARE(w.DirectoryEdit3->width(), w.DirectoryEdit3->parentWidget()->width() - 100 - 20);
    w.resize(400, w.height());
    QCOMPARE(w.width(), 530);
  }

  void VersionTextComesFromTheProgramsOwnSection() {
    TPub pub(Ini(), boxes_);
    const QString text = pub.GetVersionText(TANDRA_WINDOW_PATH);
    QCOMPARE(text, QString("【产品名称】Tandra\r\n【产品版本】%1\r\n【合法版权】Copyright (C) 2026 Tandra "
                           "developers\r\n【软件说明】Tandra 文件同步工具\r\n")
                       .arg(TANDRA_VERSION));
    const QString base = static_cast<const TFmCustomPublic&>(pub).TFmCustomPublic::GetVersionText(TANDRA_WINDOW_PATH);
    QVERIFY(base.startsWith("产品名称: Tandra\r\n产品版本: "));
    QVERIFY(base.contains("文件版本: "));
    QCOMPARE(pub.GetVersionText(QString::fromStdString(Ini())), QString());  // no such file
    QCOMPARE(pub.GetVersionText(QCoreApplication::applicationFilePath()), QString());  // no section
  }

  void ListFilesByTypeTakesTheIncludeHalfOfTheTypeFilter() {
    tree_->Add({{"l/a.txt", ""}, {"l/B.TXT", ""}, {"l/a.txt.bak", ""}, {"l/readme", ""}, {"l/sub/c.txt", ""}});
    QStringList lines{"stale"};
    TFmCustomPublic::ListFilesByType(P("l"), "txt", lines, false);
    lines.sort();
    QCOMPARE(lines, (QStringList{P("l/B.TXT"), P("l/a.txt")}));
    TFmCustomPublic::ListFilesByType(P("l"), "", lines, true);
    QCOMPARE(lines.size(), 5);
    TFmCustomPublic::ListFilesByType(P("missing"), "*", lines, true);
    QVERIFY(lines.isEmpty());
  }

  void InputDialogEnterEscAndHeight() {
    TFmInput dialog;
    dialog.SetInfoText("one");
    QCOMPARE(dialog.height(), 155);
    TFmInput tall;
    tall.SetInfoText("a\nb\nc");
    QCOMPARE(tall.height(), 155 + 38);
    QString value = "kept";
    QTimer::singleShot(0, [] {
      auto* d = qobject_cast<TFmInput*>(QApplication::activeModalWidget());
      QVERIFY(d != nullptr);
      QCOMPARE(d->edit()->text(), QString("init"));
      QCOMPARE(d->focusWidget(), static_cast<QWidget*>(d->edit()));
      QTest::keyClicks(d->edit(), " 2");
      QTest::keyClick(d->edit(), Qt::Key_Return);  // confirms
    });
    QVERIFY(TFmInput::Execute("保存设置", "请输入设置名称", "init", value));
    QCOMPARE(value, QString(" 2"));  // typed over the selected text, as typed
    // Tab runs edit box, OK, Cancel and round again; Enter on Cancel cancels.
    QTimer::singleShot(0, [] {
      auto* d = qobject_cast<TFmInput*>(QApplication::activeModalWidget());
      QVERIFY(QTest::qWaitForWindowActive(d));
      const QWidget* expected[] = {d->ok(), d->cancel(), d->edit(), d->ok(), d->cancel()};
      for (const QWidget* next : expected) {
        QTest::keyClick(d->focusWidget(), Qt::Key_Tab);
        QCOMPARE(d->focusWidget(), next);
      }
      QTest::keyClick(d->cancel(), Qt::Key_Return);
    });
    value = "kept";
    QVERIFY(!TFmInput::Execute("保存设置", "请输入设置名称", "init", value));
    QCOMPARE(value, QString("kept"));
    QTimer::singleShot(0, [] {
      auto* d = qobject_cast<TFmInput*>(QApplication::activeModalWidget());
      QTest::keyClick(d->edit(), Qt::Key_Escape);
    });
    value = "kept";
    QVERIFY(!TFmInput::Execute("x", "y", "z", value));
    QCOMPARE(value, QString("kept"));
  }

  void QtsOwnTextsAndTheCalendarAreChineseWhateverTheLocale() {
    QLocale::setDefault(QLocale::c());
    QVERIFY(InstallChineseQtTexts(*QCoreApplication::instance()));
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "OK"), QString("确定"));
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "&Yes"), QString("是(&Y)"));
    QDateEdit date;
    date.setCalendarPopup(true);
    QCOMPARE(date.locale().language(), QLocale::Chinese);
    QCOMPARE(date.calendarWidget()->locale().territory(), QLocale::China);
  }

  void ScratchFolderCleanUpTakesOnlyItsOwnFiles() {
    qputenv("TMPDIR", P("tmp").toUtf8());
    tree_->Add({{"tmp/~$_temp/a.txt", "a"}, {"tmp/~$_temp/keep/inner.txt", "k"}, {"tmp/other.txt", "o"}});
    TFmCustomPublic::FreeServices();
    QVERIFY(!tree_->Exists("tmp/~$_temp/a.txt"));
    QVERIFY(tree_->Exists("tmp/~$_temp/keep/inner.txt"));
    QVERIFY(tree_->Exists("tmp/other.txt"));
    tree_->Add({{"tmp2/"}});
    qputenv("TMPDIR", P("tmp2").toUtf8());
    TFmCustomPublic::FreeServices();  // made, then removed again
    QVERIFY(!tree_->Exists("tmp2/~$_temp"));
    qunsetenv("TMPDIR");
  }
};

QTEST_MAIN(FmTandraTest)
#include "fm_tandra_test.moc"
