// The main window's controls and actions, as designed.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "directory_edit.h"
#include "flat_button.h"
#include "fm_tandra.h"
#include "text_pane.h"
#include "ui_fonts.h"

namespace tandra::ui {

namespace {

QFrame* Frame(QWidget* parent, const char* name, int border) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(name);
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(border, border, border, border);
  layout->setSpacing(0);
  return frame;
}

QLabel* RowLabel(QWidget* parent, const char* name, const QString& text, int y) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setGeometry(8, y + 3, 92, 14);
  return label;
}

// Eats the tooltip events of a button whose action has no hint (Qt would
// show the caption as its tooltip).
class NoTooltip final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::ToolTip; }
};

QIcon Picture(const char* theme, QStyle::StandardPixmap fallback) {
  return QIcon::fromTheme(theme, QApplication::style()->standardIcon(fallback));
}

}  // namespace

void TFmTandra::BuildLayout() {
  setWindowTitle("Tandra 1.3");
  setObjectName("FmTandra");
  setFont(WindowFont());
  setMinimumWidth(kDesignMinWidth);
  resize(530, 573);
  setWindowIcon(QIcon(":/tandra/tandra.svg"));

  Panel1 = Frame(this, "Panel1", 2);
  setCentralWidget(Panel1);
  auto* main_layout = static_cast<QVBoxLayout*>(Panel1->layout());

  CoolBar1 = Frame(Panel1, "CoolBar1", 0);
  CoolBar1->setFixedHeight(39);
  ToolBar1 = new QToolBar(CoolBar1);
  ToolBar1->setObjectName("ToolBar1");
  ToolBar1->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  ToolBar1->setIconSize(QSize(16, 16));
  ToolBar1->setMovable(false);
  CoolBar1->layout()->addWidget(ToolBar1);
  main_layout->addWidget(CoolBar1);

  pnProcess = Frame(Panel1, "pnProcess", 2);
  pnProcess->setFrameShape(QFrame::Panel);
  pnProcess->setFrameShadow(QFrame::Sunken);
  // The tooltip's colours, as a pair: its children inherit the background
  // role and so draw their text in the tooltip's text colour.
  pnProcess->setAutoFillBackground(true);
  pnProcess->setBackgroundRole(QPalette::ToolTipBase);
  pnProcess->setForegroundRole(QPalette::ToolTipText);
  pnProcess->setFixedHeight(58);
  Label9 = new QLabel("Tandra处理中......   (按 ESC 停止)", pnProcess);
  Label9->setObjectName("Label9");
  Label9->setFixedHeight(16);
  Label1 = new QLabel(pnProcess);
  Label1->setObjectName("Label1");
  Label1->setFixedHeight(18);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  Label1->setWordWrap(false);
  Label1->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);  // clipped, never wrapped
  // The stop button beside the banner and the status line: the mouse's way
  // to what Esc does (its action, StopProcess, is set in BuildActions).
  btnStop = new QToolButton(pnProcess);
  btnStop->setObjectName("btnStop");
  btnStop->setToolButtonStyle(Qt::ToolButtonTextOnly);
  btnStop->setFocusPolicy(Qt::NoFocus);  // no Space or Enter meant for another control stops a run
  btnStop->setFixedSize(60, 28);
  btnStop->setAccessibleName("停止");
  auto* top = new QHBoxLayout;
  top->setSpacing(4);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  texts->addWidget(Label9);
  texts->addWidget(Label1);
  top->addLayout(texts, 1);
  top->addWidget(btnStop, 0, Qt::AlignVCenter);
  pnPercent = Frame(pnProcess, "pnPercent", 0);
  pnPercent->setFixedHeight(18);
  pnPercent->setAutoFillBackground(true);
  pnPercent->setBackgroundRole(QPalette::Window);
  pnPercent->setForegroundRole(QPalette::WindowText);
  static_cast<QBoxLayout*>(pnPercent->layout())->setDirection(QBoxLayout::LeftToRight);
  pnPercent->layout()->setSpacing(6);
  percent = new QProgressBar(pnPercent);
  percent->setObjectName("percent");
  percent->setTextVisible(false);
  // Beside the bar: entries done of the phase's, the percent, the time left.
  lbProgress = new QLabel(pnPercent);
  lbProgress->setObjectName("lbProgress");
  lbProgress->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  pnPercent->layout()->addWidget(percent);
  pnPercent->layout()->addWidget(lbProgress);
  pnPercent->hide();
  static_cast<QVBoxLayout*>(pnProcess->layout())->addLayout(top);
  pnProcess->layout()->addWidget(pnPercent);
  main_layout->addWidget(pnProcess);

  Panel2 = Frame(Panel1, "Panel2", 1);
  Panel2->setFrameShape(QFrame::Panel);
  Panel2->setFrameShadow(QFrame::Sunken);
  PageControl2 = new QTabWidget(Panel2);
  PageControl2->setObjectName("PageControl2");
  PageControl2->setDocumentMode(true);
  // Its tab headers are hidden: neither it nor its tab bar takes the focus,
  // or Tab would hand the focus to the hidden bar and no control would have it.
  PageControl2->setFocusPolicy(Qt::NoFocus);
  PageControl2->tabBar()->setFocusPolicy(Qt::NoFocus);
  Panel2->layout()->addWidget(PageControl2);
  // The pages do not hold the window up: it has no minimum height.
  Panel2->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
  main_layout->addWidget(Panel2, 1);
  // Takes the room that the collapsed pages leave in a maximised window.
  main_layout->addStretch(0);

  // The settings page. The window has no minimum height and may be narrower
  // than the options on a small screen: the page then scrolls.
  TabSheet5 = new QWidget;
  TabSheet5->setObjectName("TabSheet5");
  auto* page_layout = new QVBoxLayout(TabSheet5);
  page_layout->setContentsMargins(0, 0, 0, 0);
  ScrollBox1 = new QScrollArea(TabSheet5);
  ScrollBox1->setObjectName("ScrollBox1");
  ScrollBox1->setFrameShape(QFrame::NoFrame);
  ScrollBox1->setWidgetResizable(true);
  ScrollBox1->setFocusPolicy(Qt::NoFocus);
  page_layout->addWidget(ScrollBox1);
  Panel3 = Frame(ScrollBox1, "Panel3", 6);
  auto* options = static_cast<QVBoxLayout*>(Panel3->layout());

  GroupBox1 = new QGroupBox("文件检查选项", Panel3);
  GroupBox1->setObjectName("GroupBox1");
  GroupBox1->setFixedHeight(203);
  const int row[] = {20, 46, 72, 98, 124, 150, 176};
  QLabel* label3 = RowLabel(GroupBox1, "Label3", "源文件夹(&S)", row[0]);
  DirectoryEdit1 = new DirectoryEdit(GroupBox1);
  DirectoryEdit1->setObjectName("DirectoryEdit1");
  DirectoryEdit1->setGeometry(100, row[0], 300, 21);
  label3->setBuddy(DirectoryEdit1->line());
  QLabel* label4 = RowLabel(GroupBox1, "Label4", "目标文件夹(&T)", row[1]);
  DirectoryEdit2 = new DirectoryEdit(GroupBox1);
  DirectoryEdit2->setObjectName("DirectoryEdit2");
  DirectoryEdit2->setGeometry(100, row[1], 300, 21);
  label4->setBuddy(DirectoryEdit2->line());
  RowLabel(GroupBox1, "Label5", "目标文件最后修改时间", row[2])->setFixedWidth(122);
  cbEditTime = new QComboBox(GroupBox1);
  cbEditTime->setObjectName("cbEditTime");
  cbEditTime->addItems({"小于源文件", "大于源文件", "不等于源文件", "全部"});
  cbEditTime->setFont(WindowFont());
  // 90 wide, or as wide as the style needs to show "不等于源文件" whole; the
  // two controls after it move right by what it grew beyond its gap.
  const int rule_width = std::max(90, cbEditTime->sizeHint().width());
  const int shift = std::max(0, 130 + rule_width + 4 - 232);
  cbEditTime->setGeometry(130, row[2], rule_width, 20);
  cbCheckEditTime = new QCheckBox("源文件最后修改时间大于", GroupBox1);
  cbCheckEditTime->setObjectName("cbCheckEditTime");
  cbCheckEditTime->setGeometry(232 + shift, row[2], 152, 20);
  Time1 = new QDateEdit(GroupBox1);
  Time1->setObjectName("Time1");
  Time1->setDisplayFormat("yyyy-MM-dd");
  Time1->setCalendarPopup(true);
  Time1->setGeometry(386 + shift, row[2], 90, 20);
  const struct {
    const char* label_name;
    const char* label;
    QLineEdit** edit;
    const char* edit_name;
    const char* tip;
  } edits[] = {
      {"Label2", "包括文件类型", &Edit1, "Edit1", "例:jpg;gif; (*或空白表示全部)"},
      {"Label6", "排除文件类型", &Edit2, "Edit2", "例:html;htm;"},
      {"Label7", "包括文件路径", &Edit3, "Edit3", "例:/plan;"},
      {"Label8", "排除文件路径", &Edit4, "Edit4", "例:/test/;useless;"},
  };
  for (int i = 0; i < 4; ++i) {
    RowLabel(GroupBox1, edits[i].label_name, edits[i].label, row[3 + i]);
    *edits[i].edit = new QLineEdit(GroupBox1);
    (*edits[i].edit)->setObjectName(edits[i].edit_name);
    (*edits[i].edit)->setToolTip(edits[i].tip);
    (*edits[i].edit)->setGeometry(100, row[3 + i], 300, 20);
  }
  options->addWidget(GroupBox1);
  options->addSpacing(6);  // Bevel1

  GroupBox2 = new QGroupBox("文件同步选项", Panel3);
  GroupBox2->setObjectName("GroupBox2");
  GroupBox2->setFixedHeight(76);
  cbFileDelete = new QCheckBox("删除多余目标文件", GroupBox2);
  cbFileDelete->setObjectName("cbFileDelete");
  cbFileDelete->setGeometry(8, 20, 140, 20);
  cbStayOnTop = new QCheckBox("总在最前面", GroupBox2);
  cbStayOnTop->setObjectName("cbStayOnTop");
  cbStayOnTop->setGeometry(152, 20, 108, 20);
  cbUpdateReadOnly = new QCheckBox("更新只读目标文件", GroupBox2);
  cbUpdateReadOnly->setObjectName("cbUpdateReadOnly");
  cbUpdateReadOnly->setGeometry(264, 20, 140, 20);
  cbUpdateReadOnly->setChecked(true);
  cbUpdateToOther = new QCheckBox("指定发布目录", GroupBox2);
  cbUpdateToOther->setObjectName("cbUpdateToOther");
  cbUpdateToOther->setGeometry(8, 46, 90, 20);
  DirectoryEdit3 = new DirectoryEdit(GroupBox2);
  DirectoryEdit3->setObjectName("DirectoryEdit3");
  DirectoryEdit3->setGeometry(100, 46, 300, 21);
  options->addWidget(GroupBox2);
  options->addSpacing(6);  // Bevel2

  GroupBox3 = new QGroupBox("选择设置", Panel3);
  GroupBox3->setObjectName("GroupBox3");
  // As high as its one row, like the other two: a window made higher (or
  // maximised) leaves the room below the groups.
  GroupBox3->setFixedHeight(50);
  // "(O)" is part of the caption: the label has no accelerator, Alt+O is
  // the window's (FocusChooser).
  QLabel* label10 = new QLabel("设  置(O)", GroupBox3);
  label10->setObjectName("Label10");
  label10->setTextFormat(Qt::PlainText);
  label10->setGeometry(8, 23, 60, 14);
  cbChooseSetting = new QComboBox(GroupBox3);
  cbChooseSetting->setObjectName("cbChooseSetting");
  cbChooseSetting->setEditable(false);
  cbChooseSetting->setGeometry(100, 20, 181, 21);
  // Picture buttons: the tooltip says what they do, screen readers get their names.
  btnSaveSetting = new FlatButton(GroupBox3);
  btnSaveSetting->setObjectName("btnSaveSetting");
  btnSaveSetting->setIcon(Picture("document-save", QStyle::SP_DialogSaveButton));
  btnSaveSetting->setAccessibleName("保存设置");
  btnSaveSetting->setToolTip("保存当前设置");
  btnSaveSetting->setGeometry(286, 20, 22, 21);
  btnDeleteSetting = new FlatButton(GroupBox3);
  btnDeleteSetting->setObjectName("btnDeleteSetting");
  btnDeleteSetting->setIcon(Picture("edit-delete", QStyle::SP_TrashIcon));
  btnDeleteSetting->setAccessibleName("删除设置");
  btnDeleteSetting->setToolTip("删除所选设置");
  btnDeleteSetting->setGeometry(310, 20, 22, 21);
  // What the options dialog (F4) holds besides the defaults, so that a
  // setting that keeps versions or flushes shows it when it is chosen.
  lbMoreOptions = new QLabel(GroupBox3);
  lbMoreOptions->setObjectName("lbMoreOptions");
  lbMoreOptions->setTextFormat(Qt::PlainText);
  lbMoreOptions->setGeometry(340, 23, 148, 14);
  options->addWidget(GroupBox3);
  options->addStretch(1);
  // The options need the room of their right-most fixed control; narrower,
  // the page scrolls sideways.
  int content_right = 0;
  for (const QWidget* fixed : {static_cast<QWidget*>(Time1), static_cast<QWidget*>(cbUpdateReadOnly),
                               static_cast<QWidget*>(btnDeleteSetting)}) {
    content_right = std::max(content_right, fixed->geometry().right() + 1);
  }
  Panel3->setMinimumWidth(content_right + 8 + 2 * 6);
  ScrollBox1->setWidget(Panel3);
  PageControl2->addTab(TabSheet5, "设置");

  // The results page.
  TabSheet6 = new QWidget;
  TabSheet6->setObjectName("TabSheet6");
  auto* results_layout = new QVBoxLayout(TabSheet6);
  results_layout->setContentsMargins(0, 0, 0, 0);
  PageControl1 = new QTabWidget(TabSheet6);
  PageControl1->setObjectName("PageControl1");
  results_layout->addWidget(PageControl1);
  QWidget** sheets[] = {&TabSheet1, &TabSheet2, &TabSheet3, &TabSheet4};
  QPlainTextEdit** memos[] = {&Memo1, &Memo2, &Memo3, &Memo4};
  const char* captions[] = {"新建", "更新", "删除", "记录"};
  for (int i = 0; i < 4; ++i) {
    *sheets[i] = new QWidget;
    (*sheets[i])->setObjectName(QString("TabSheet%1").arg(i + 1));
    auto* layout = new QVBoxLayout(*sheets[i]);
    layout->setContentsMargins(0, 0, 0, 0);
    *memos[i] = new TextPane(*sheets[i]);  // both scroll bars, no wrapping
    (*memos[i])->setObjectName(QString("Memo%1").arg(i + 1));
    // Tab moves the focus on, as in every other field; Ctrl+Tab goes on to
    // the next list.
    (*memos[i])->setTabChangesFocus(true);
    layout->addWidget(*memos[i]);
    PageControl1->addTab(*sheets[i], captions[i]);
  }
  TabSheet7 = new QWidget;
  TabSheet7->setObjectName("TabSheet7");
  auto* moves_layout = new QVBoxLayout(TabSheet7);
  moves_layout->setContentsMargins(0, 0, 0, 0);
  Memo5 = new TextPane(TabSheet7);
  Memo5->setObjectName("Memo5");
  Memo5->setTabChangesFocus(true);
  // What move.txt holds on the command line; here the Check's moves are
  // shown as found and done, not edited.
  Memo5->setReadOnly(true);
  moves_layout->addWidget(Memo5);
  const int moves_tab = PageControl1->addTab(TabSheet7, "移动");
  PageControl1->setTabVisible(moves_tab, false);
  PageControl1->setTabEnabled(moves_tab, false);
  PageControl2->addTab(TabSheet6, "结果");
  Panel3->installEventFilter(this);

  for (QWidget* w : findChildren<QWidget*>()) w->setFont(WindowFont());
  // Every control that takes typed text: Alt+letter never types into it, and
  // the panes select all with Ctrl+A (see eventFilter).
  for (QWidget* w : findChildren<QWidget*>()) {
    if (qobject_cast<QLineEdit*>(w) != nullptr || qobject_cast<QPlainTextEdit*>(w) != nullptr ||
        qobject_cast<QComboBox*>(w) != nullptr || qobject_cast<QAbstractSpinBox*>(w) != nullptr) {
      w->installEventFilter(this);
    }
  }
}

void TFmTandra::BuildActions() {
  struct ActionDesign {
    QAction** action;
    const char* name;
    const char* caption;
    const char* tip;
    QKeySequence key;
    QIcon icon;
  };
  const ActionDesign designs[] = {
      {&setting, "setting", "设置", "查看和修改设置", QKeySequence(Qt::Key_F2),
       Picture("preferences-system", QStyle::SP_FileDialogDetailedView)},
      {&FileCheck, "FileCheck", " 检查 ", "检查需要同步的内容", QKeySequence(Qt::Key_F5),
       Picture("edit-find", QStyle::SP_FileDialogContentsView)},
      {&FileUpdate, "FileUpdate", "同步", "执行同步操作", QKeySequence(Qt::Key_F6),
       Picture("view-refresh", QStyle::SP_BrowserReload)},
      {&result, "result", "结果", "查看检查和同步的结果", QKeySequence(Qt::Key_F3),
       Picture("text-x-generic", QStyle::SP_FileIcon)},
      {&versions, "versions", "旧版本", "查看和恢复同步保留的旧版本", QKeySequence(Qt::Key_F7),
       Picture("document-open-recent", QStyle::SP_FileDialogBack)},
      {&moreOptions, "moreOptions", "选项", "同时处理的条目数、旧版本、写入磁盘、删除上限、硬链接、修改时间误差和移动", QKeySequence(Qt::Key_F4),
       Picture("document-properties", QStyle::SP_FileDialogInfoView)},
      {&showAbout, "showAbout", "关于", "", QKeySequence(Qt::Key_F1), Picture("help-about", QStyle::SP_DialogHelpButton)},
      {&StopProcess, "StopProcess", "停止", "", QKeySequence(Qt::Key_Escape), QIcon()},
      // The fields' own keys: Alt+S and Alt+T of the labels reach their
      // fields from the results page too, and Alt+O the chooser, whose
      // caption "设  置(O)" is text, not an accelerator.
      {&FocusSource, "FocusSource", "源文件夹", "", QKeySequence(Qt::ALT | Qt::Key_S), QIcon()},
      {&FocusTarget, "FocusTarget", "目标文件夹", "", QKeySequence(Qt::ALT | Qt::Key_T), QIcon()},
      {&FocusChooser, "FocusChooser", "设置", "", QKeySequence(Qt::ALT | Qt::Key_O), QIcon()},
  };
  for (const ActionDesign& s : designs) {
    *s.action = new QAction(s.icon, s.caption, this);
    (*s.action)->setObjectName(s.name);
    // The hint as designed; the tooltip adds the key, as the banner says "(按 ESC 停止)".
    (*s.action)->setProperty("hint", QString(s.tip));
    if (*s.tip != 0) {
      const QString key = s.key.toString(QKeySequence::NativeText);
      (*s.action)->setToolTip(s.key.isEmpty() ? QString(s.tip) : QString("%1 (%2)").arg(s.tip, key));
    }
    if (!s.key.isEmpty()) (*s.action)->setShortcut(s.key);
    (*s.action)->setShortcutContext(Qt::WindowShortcut);
    addAction(*s.action);  // live whatever has the focus, toolbar shown or not
  }
  setting->setCheckable(true);
  result->setCheckable(true);
  StopProcess->setCheckable(true);
  // Pressed from the first stop request until the next run clears it.
  StopProcess->setToolTip("停止运行 (Esc)");
  btnStop->setDefaultAction(StopProcess);
  ToolBar1->addAction(setting);
  ToolBar1->addAction(moreOptions);
  ToolBar1->addAction(FileCheck);
  ToolBar1->addAction(FileUpdate);
  ToolBar1->addSeparator();
  ToolBar1->addAction(result);
  ToolBar1->addAction(versions);
  ToolBar1->addSeparator();
  ToolBar1->addAction(showAbout);
  // A toolbar button shows its action's caption as it is (Qt would trim the
  // blanks of " 检查 ") and only the hints the actions have.
  FileCheck->setIconText(FileCheck->text());
  for (QToolButton* button : ToolBar1->findChildren<QToolButton*>()) {
    button->setFixedSize(43, 35);
    const QAction* action = button->defaultAction();
    if (action != nullptr && action->property("hint").toString().isEmpty()) button->installEventFilter(new NoTooltip(button));
  }

  connect(FileCheck, &QAction::triggered, this, &TFmTandra::FileCheckExecute);
  connect(FileUpdate, &QAction::triggered, this, &TFmTandra::FileUpdateExecute);
  connect(StopProcess, &QAction::triggered, this, &TFmTandra::StopProcessExecute);
  connect(showAbout, &QAction::triggered, this, &TFmTandra::showAboutExecute);
  connect(moreOptions, &QAction::triggered, this, &TFmTandra::moreOptionsExecute);
  connect(versions, &QAction::triggered, this, &TFmTandra::versionsExecute);
  connect(setting, &QAction::triggered, this, &TFmTandra::settingExecute);
  connect(result, &QAction::triggered, this, &TFmTandra::resultExecute);
  connect(FocusSource, &QAction::triggered, this, [this] { FocusOption(DirectoryEdit1); });
  connect(FocusTarget, &QAction::triggered, this, [this] { FocusOption(DirectoryEdit2); });
  connect(FocusChooser, &QAction::triggered, this, [this] { FocusOption(cbChooseSetting); });
  connect(cbStayOnTop, &QCheckBox::clicked, this, &TFmTandra::cbStayOnTopClick);
  connect(cbCheckEditTime, &QCheckBox::clicked, this, &TFmTandra::cbCheckEditTimeClick);
  connect(cbUpdateToOther, &QCheckBox::clicked, this, &TFmTandra::cbUpdateToOtherClick);
  connect(cbChooseSetting, QOverload<int>::of(&QComboBox::activated), this, &TFmTandra::cbChooseSettingClick);
  connect(btnSaveSetting, &QToolButton::clicked, this, &TFmTandra::btnSaveSettingClick);
  connect(btnDeleteSetting, &QToolButton::clicked, this, &TFmTandra::btnDeleteSettingClick);
}

}  // namespace tandra::ui
