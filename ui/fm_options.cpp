/*
 * Moves a group of sync settings between SyncSetting and a modal dialog, with MoreOptions as the
 * carrier. The dialog's constructor builds the fields, connects them and fills them through Show;
 * Value reads them back, and Execute hands the result to the caller only after OK. UpdateEnabled
 * keeps dependent fields in step with the choices they hang on. Show and Value work as a pair:
 * Show remembers the version folder it displayed, and Value needs that to tell whether the user
 * changed it.
 */
#include "fm_options.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QVBoxLayout>

#include <vector>

#include "config/setting_values.h"
#include "custom_public.h"
#include "directory_edit.h"
#include "pane_text.h"
#include "ui_fonts.h"

namespace tandra::ui {

namespace {

// The rules of the folders of versions kept, in the order of their entries.
enum KeepIndex { kKeepAll = 0, kKeepNewest = 1, kKeepDays = 2 };
// The positions of the entries in window_rule_; a new order there needs the same order here.
enum WindowIndex { kWindowAuto = 0, kWindowSeconds = 1 };
// The largest N of a bound: seven digits (config/setting_values.h).
constexpr int kMostKept = 9'999'999;

// The buddy makes the letter after "&" in the text move the focus to the field: "(&J)" answers to
// Alt+J. The label belongs to `parent`, which deletes it.
QLabel* Caption(const QString& text, QWidget* buddy, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setBuddy(buddy);
  return label;
}

}  // namespace

// The values are matched by position, so their order has to follow the members of MoreOptions. A
// new setting has to be added here and in Into, or it is lost on the way through the dialog.
MoreOptions MoreOptions::Of(const SyncSetting& s) {
  return MoreOptions{s.Jobs,         s.Backup,   s.BackupDir, s.KeepVersions, s.Durable,
                     s.ModifyWindow, s.MaxDelete, s.HardLinks, s.DetectMoves};
}

void MoreOptions::Into(SyncSetting& s) const {
  s.Jobs = jobs;
  s.Backup = backup;
  s.BackupDir = backup_dir;
  s.KeepVersions = keep_versions;
  s.Durable = durable;
  s.ModifyWindow = modify_window;
  s.MaxDelete = max_delete;
  s.HardLinks = hard_links;
  s.DetectMoves = detect_moves;
}

// A setting adds a part only when it is switched on or departs from its automatic or default
// value, so the result can be empty. Backup with the newest 5 kept plus hard links, all else at
// default, gives "保留旧版本(最新 5 个)，保持硬链接".
std::string MoreOptionsSummary(const MoreOptions& o) {
  std::vector<std::string> parts;
  if (o.backup) {
    std::string kept = "保留旧版本";
    if (o.keep_versions.count > 0) kept += "(最新 " + std::to_string(o.keep_versions.count) + " 个)";
    // A count goes before a number of days, the same precedence as in Show; with neither above
    // zero there is no bracket.
    if (o.keep_versions.count <= 0 && o.keep_versions.days > 0) {
      kept += "(最近 " + std::to_string(o.keep_versions.days) + " 天)";
    }
    parts.push_back(kept);
  }
  if (o.jobs != kDefaultJobs) parts.push_back("同时处理 " + std::to_string(o.jobs) + " 个");
  if (o.durable == DurableMode::On) parts.push_back("总是写入磁盘");
  if (o.durable == DurableMode::Off) parts.push_back("从不写入磁盘");
  // A negative number means that this kind of limit is not set, so 0 is still shown as a limit.
  // The percentage is looked at first.
  if (o.max_delete.percent >= 0) {
    parts.push_back("最多删除 " + std::to_string(o.max_delete.percent) + "%");
  } else if (o.max_delete.count >= 0) {
    parts.push_back("最多删除 " + std::to_string(o.max_delete.count) + " 个");
  }
  if (o.hard_links) parts.push_back("保持硬链接");
  if (o.modify_window != kModifyWindowAuto) parts.push_back("时间误差 " + std::to_string(o.modify_window) + " 秒");
  if (o.detect_moves) parts.push_back("查找移动");
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "，") + part;
  return text;
}

// The order matters: the fields have to exist before the fonts, filters and connections are set,
// and Show comes after all of them.
TFmOptions::TFmOptions(const MoreOptions& initial, QWidget* owner) : QDialog(owner) {
  setWindowTitle("选项");
  setObjectName("FmOptions");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFont(WindowFont());
  setMinimumWidth(460);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(6);

  auto* sync = new QGroupBox("同步", this);
  auto* sync_grid = new QGridLayout(sync);
  jobs_ = new QSpinBox(sync);
  jobs_->setObjectName("spJobs");
  jobs_->setRange(config::kMinJobs, config::kMaxJobs);
  jobs_->setToolTip(QString("同时复制几个文件可以掩盖磁盘和网络共享的等待; 1 表示逐个处理 (%1 到 %2, 默认 %3)")
                        .arg(config::kMinJobs)
                        .arg(config::kMaxJobs)
                        .arg(kDefaultJobs));
  sync_grid->addWidget(Caption("同时处理的条目数(&J)", jobs_, sync), 0, 0);
  sync_grid->addWidget(jobs_, 0, 1);
  sync_grid->addWidget(new QLabel("1 表示逐个处理", sync), 0, 2);
  durable_ = new QComboBox(sync);
  durable_->setObjectName("cbDurable");
  // The item data is the text form that Value parses, so a label can be reworded freely. Show
  // selects by position, so the order automatic, on, off has to stay.
  durable_->addItem("自动: 写入 FAT、exFAT (U 盘) 时", QString::fromStdString(config::DurableText(DurableMode::Auto)));
  durable_->addItem("总是: 同步结束前全部写入磁盘", QString::fromStdString(config::DurableText(DurableMode::On)));
  durable_->addItem("从不", QString::fromStdString(config::DurableText(DurableMode::Off)));
  sync_grid->addWidget(Caption("写入磁盘(&D)", durable_, sync), 1, 0);
  sync_grid->addWidget(durable_, 1, 1, 1, 2);
  // The validator stops a wrong text while it is typed: "101" passes as a count, but a "%" after
  // it is refused, since a share ends at 100%. An empty field is allowed to stay.
  max_delete_ = new QLineEdit(sync);
  max_delete_->setObjectName("edMaxDelete");
  // A count of files or a share of the target's files ("50", "10%").
  max_delete_->setValidator(
      new QRegularExpressionValidator(QRegularExpression("\\d{1,12}|(\\d{1,2}|100)%"), max_delete_));
  max_delete_->setPlaceholderText("空白: 不限 (但不删除全部文件)");
  max_delete_->setToolTip("删除的文件多于此数 (或目标文件的此百分比) 时, 同步不进行");
  sync_grid->addWidget(Caption("最多删除(&L)", max_delete_, sync), 2, 0);
  sync_grid->addWidget(max_delete_, 2, 1);
  sync_grid->addWidget(new QLabel("个文件, 或 10% 这样的比例", sync), 2, 2);
  hard_links_ = new QCheckBox("源文件夹中互为硬链接的新文件在目标中也互为硬链接(&H)", sync);
  hard_links_->setObjectName("cbHardLinks");
  sync_grid->addWidget(hard_links_, 3, 0, 1, 3);
  sync_grid->setColumnStretch(2, 1);
  layout->addWidget(sync);

  auto* versions = new QGroupBox("旧版本", this);
  auto* versions_grid = new QGridLayout(versions);
  backup_ = new QCheckBox("保留被覆盖和删除的文件(&B)", versions);
  backup_->setObjectName("cbBackup");
  versions_grid->addWidget(backup_, 0, 0, 1, 3);
  backup_dir_ = new DirectoryEdit(versions);
  backup_dir_->setObjectName("deBackupDir");
  backup_dir_->setMinimumHeight(21);
  backup_dir_->line()->setPlaceholderText("空白: 目标文件夹下的 .tandra-versions");
  versions_grid->addWidget(Caption("版本目录(&F)", backup_dir_->line(), versions), 1, 0);
  versions_grid->addWidget(backup_dir_, 1, 1, 1, 2);
  keep_ = new QComboBox(versions);
  keep_->setObjectName("cbKeep");
  // The order has to match KeepIndex.
  keep_->addItems({"全部", "最新的", "最近的"});
  keep_count_ = new QSpinBox(versions);
  keep_count_->setObjectName("spKeep");
  // Starts at 1 because Show takes a rule without a positive number as "全部", which has its own
  // entry.
  keep_count_->setRange(1, kMostKept);
  versions_grid->addWidget(Caption("保留(&K)", keep_, versions), 2, 0);
  versions_grid->addWidget(keep_, 2, 1);
  versions_grid->addWidget(keep_count_, 2, 2, Qt::AlignLeft);
  versions_grid->setColumnStretch(2, 1);
  layout->addWidget(versions);

  auto* check = new QGroupBox("检查", this);
  auto* check_grid = new QGridLayout(check);
  window_rule_ = new QComboBox(check);
  window_rule_->setObjectName("cbModifyWindow");
  window_rule_->addItems({"自动: 按目标文件系统的精度", "指定"});
  window_rule_->setToolTip("修改时间相差多少仍算相同");
  window_seconds_ = new QSpinBox(check);
  window_seconds_->setObjectName("spModifyWindow");
  // The automatic window is chosen in the box beside this field, not by a special number here.
  window_seconds_->setRange(0, config::kMaxModifyWindow);
  window_seconds_->setSuffix(" 秒");
  check_grid->addWidget(Caption("修改时间误差(&M)", window_rule_, check), 0, 0);
  check_grid->addWidget(window_rule_, 0, 1);
  check_grid->addWidget(window_seconds_, 0, 2, Qt::AlignLeft);
  detect_moves_ = new QCheckBox("查找移动和改名的文件, 同步时在目标中移动而不复制(&V)", check);
  detect_moves_->setObjectName("cbDetectMoves");
  check_grid->addWidget(detect_moves_, 1, 0, 1, 3);
  check_grid->setColumnStretch(2, 1);
  layout->addWidget(check);

  auto* buttons = new QHBoxLayout;
  defaults_ = new QPushButton("默认值(&R)", this);
  defaults_->setObjectName("btnDefaults");
  // Buttons in a QDialog are auto-default unless told otherwise, and one with the focus would then
  // take Enter away from OK.
  defaults_->setAutoDefault(false);
  ok_ = new QPushButton("确 定", this);
  ok_->setObjectName("BtnOk");
  ok_->setDefault(true);
  cancel_ = new QPushButton("取 消", this);
  cancel_->setObjectName("BtnCancel");
  cancel_->setAutoDefault(false);
  buttons->addWidget(defaults_);
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);

  // Runs once all children exist; a widget added after this loop would not get the font here.
  for (QWidget* w : findChildren<QWidget*>()) w->setFont(WindowFont());
  // The casts give the list one element type. The check boxes and buttons are left out, as nothing
  // is typed into them.
  for (QWidget* typed : {static_cast<QWidget*>(jobs_), static_cast<QWidget*>(durable_),
                         static_cast<QWidget*>(backup_dir_->line()), static_cast<QWidget*>(keep_),
                         static_cast<QWidget*>(keep_count_), static_cast<QWidget*>(window_rule_),
                         static_cast<QWidget*>(window_seconds_), static_cast<QWidget*>(max_delete_)}) {
    typed->installEventFilter(this);
  }
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  // Only refills the fields; the caller's value stays as it is until OK, so Cancel still discards
  // the defaults.
  connect(defaults_, &QPushButton::clicked, this, [this] { Show(MoreOptions{}); });
  connect(backup_, &QCheckBox::toggled, this, &TFmOptions::UpdateEnabled);
  connect(keep_, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &TFmOptions::UpdateEnabled);
  connect(window_rule_, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &TFmOptions::UpdateEnabled);
  Show(initial);
  jobs_->setFocus();
}

// Values that fail their check are replaced by a default, so the fields start from something Value
// can read back.
void TFmOptions::Show(const MoreOptions& o) {
  jobs_->setValue(config::ValidJobs(o.jobs) ? o.jobs : kDefaultJobs);
  durable_->setCurrentIndex(o.durable == DurableMode::On ? 1 : o.durable == DurableMode::Off ? 2 : 0);
  backup_->setChecked(o.backup);
  // The folder is kept as its original bytes and as the text shown. The two can differ when the
  // bytes do not convert cleanly to text.
  backup_dir_bytes_ = o.backup_dir;
  backup_dir_shown_ = DisplayText(o.backup_dir);
  backup_dir_->setText(backup_dir_shown_);
  const KeepVersionsRule rule = config::ValidKeepVersions(o.keep_versions) ? o.keep_versions : KeepVersionsRule{};
  if (rule.count > 0) {
    keep_->setCurrentIndex(kKeepNewest);
    keep_count_->setValue(rule.count);
  } else if (rule.days > 0) {
    keep_->setCurrentIndex(kKeepDays);
    keep_count_->setValue(rule.days);
  } else {
    keep_->setCurrentIndex(kKeepAll);
    // Only a starting number for when the user picks another rule; the field is disabled now and
    // Value leaves it out.
    keep_count_->setValue(10);
  }
  if (o.modify_window != kModifyWindowAuto && config::ValidModifyWindow(o.modify_window)) {
    window_rule_->setCurrentIndex(kWindowSeconds);
    window_seconds_->setValue(o.modify_window);
  } else {
    window_rule_->setCurrentIndex(kWindowAuto);
    // Likewise a starting number, which has no effect while the automatic rule is chosen.
    window_seconds_->setValue(2);
  }
  // A limit that fails its check leaves the field blank.
  max_delete_->setText(QString::fromStdString(
      config::ValidMaxDelete(o.max_delete) ? config::MaxDeleteText(o.max_delete) : std::string()));
  hard_links_->setChecked(o.hard_links);
  detect_moves_->setChecked(o.detect_moves);
  // The setters above signal only a change. On a first Show with backup off nothing changes, and
  // without this call the version fields would stay enabled.
  UpdateEnabled();
}

MoreOptions TFmOptions::Value() const {
  // Through the values' text forms, read as the INI file and the command
  // line read them: one rule for every place a value comes from.
  MoreOptions o;
  // Here and below, a text its parser refuses falls back to a default, so Value has a result for
  // whatever the fields hold.
  o.jobs = config::ParseJobs(std::to_string(jobs_->value())).value_or(kDefaultJobs);
  o.durable = config::ParseDurable(durable_->currentData().toString().toStdString()).value_or(DurableMode::Auto);
  o.backup = backup_->isChecked();
  // An untouched field gives back the original bytes, so opening the dialog and pressing OK does
  // not alter a folder name that the display could not show exactly.
  o.backup_dir = backup_dir_->text() == backup_dir_shown_ ? backup_dir_bytes_ : backup_dir_->text().toStdString();
  const std::string n = std::to_string(keep_count_->value());
  // A count is written plainly and days with a "d": 30 gives "30" under the newest rule and "30d"
  // under the days rule.
  const std::string keep = keep_->currentIndex() == kKeepNewest ? n : keep_->currentIndex() == kKeepDays ? n + "d" : "";
  o.keep_versions = config::ParseKeepVersions(keep).value_or(KeepVersionsRule{});
  const std::string window = window_rule_->currentIndex() == kWindowSeconds ? std::to_string(window_seconds_->value())
                                                                             : std::string(config::kModifyWindowAutoText);
  o.modify_window = config::ParseModifyWindow(window).value_or(kModifyWindowAuto);
  o.max_delete = config::ParseMaxDelete(max_delete_->text().toStdString()).value_or(DeleteLimit{});
  o.hard_links = hard_links_->isChecked();
  o.detect_moves = detect_moves_->isChecked();
  return o;
}

// Works out each state from the fields alone, so it can be called at any time and in any order.
// The signals connected to it carry an argument that it does not need.
void TFmOptions::UpdateEnabled() {
  const bool kept = backup_->isChecked();
  backup_dir_->setEnabled(kept);
  keep_->setEnabled(kept);
  // The number needs both conditions: old versions are kept, and the rule has a number.
  keep_count_->setEnabled(kept && keep_->currentIndex() != kKeepAll);
  // The suffix is display only; value() still gives the bare number.
  keep_count_->setSuffix(keep_->currentIndex() == kKeepDays ? " 天" : " 个");
  window_seconds_->setEnabled(window_rule_->currentIndex() == kWindowSeconds);
}

// `value` fills the dialog and takes the result; after Cancel or a closed window it is unchanged.
bool TFmOptions::Execute(MoreOptions& value, QWidget* owner) {
  TFmOptions dialog(value, owner);
  if (dialog.exec() != QDialog::Accepted) return false;
  value = dialog.Value();
  return true;
}

bool TFmOptions::eventFilter(QObject* watched, QEvent* event) {
  // An Alt key that no shortcut took types nothing into a field.
  if (event->type() == QEvent::KeyPress && TFmCustomPublic::AltKeyPress(static_cast<QKeyEvent*>(event))) return true;
  return QDialog::eventFilter(watched, event);
}

}  // namespace tandra::ui
