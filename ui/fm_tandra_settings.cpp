// The named settings in the main window: the chooser, its two buttons, and
// the start-up and close steps.
#include <QComboBox>

#include "config/ini_file.h"
#include "config/named_settings.h"
#include "custom_public.h"
#include "engine/fs/text.h"
#include "fm_tandra.h"
#include "message_boxes.h"
#include "qt_text.h"

namespace tandra::ui {

namespace {

// Appended to the texts of the Information boxes here, after the message, so the wording itself
// stays as it is.
const QString kPadding = QString(22, ' ');

// The chooser's current name: the selected entry's text, or empty.
QString CurrentName(const QComboBox* chooser) {
  return chooser->currentIndex() >= 0 ? chooser->currentText() : QString();
}

// Compares through config::SameSettingName instead of by plain string equality, so the chooser and
// the stored settings agree on what counts as one name. The first match wins. The -1 for no match
// can go straight to setCurrentIndex, where it means no selection.
int FindName(const QComboBox* chooser, const QString& name) {
  for (int i = 0; i < chooser->count(); ++i) {
    if (config::SameSettingName(chooser->itemText(i).toStdString(), name.toStdString())) return i;
  }
  return -1;
}

QString Trimmed(const QString& text) {
  return QString::fromStdString(tandra::Trim(text.toStdString()));
}

}  // namespace

void TFmTandra::LoadSetting(const QString& name) {
  // Starts from the options now shown, so a field that the load leaves alone keeps its present
  // value when the options are shown again.
  SyncSetting s = ReadOptions();
  config::LoadSetting(Pub->Config(), name.toStdString(), s);
  ShowOptions(s);
}

void TFmTandra::StartUpSettings() {
  cbChooseSetting->clear();
  for (const std::string& name : config::ListSettings(Pub->Config())) {
    cbChooseSetting->addItem(QString::fromStdString(name));
  }
  const QString last = QString::fromStdString(config::LastChosenSetting(Pub->Config()));
  // Needed even when nothing matches: Qt may select the first entry added to an empty chooser, and
  // -1 undoes that. CurrentName is then empty, and LoadSetting gets an empty name.
  cbChooseSetting->setCurrentIndex(FindName(cbChooseSetting, last));
  LoadSetting(CurrentName(cbChooseSetting));
}

void TFmTandra::cbChooseSettingClick() { LoadSetting(CurrentName(cbChooseSetting)); }

void TFmTandra::btnSaveSettingClick() {
  QString name;
  if (!input_("保存设置", "请输入设置名称", CurrentName(cbChooseSetting), name)) return;
  // The trimmed text serves this test alone; the checks and the save below get the name as typed.
  if (Trimmed(name).isEmpty()) {
    boxes_.Information(this, "设置名称不能为空白!" + kPadding, "Tandra");
    return;
  }
  if (const std::optional<std::string_view> refusal = config::SettingNameRefusal(name.toStdString())) {
    boxes_.Information(this, FromUtf8(*refusal) + kPadding, "Tandra");
    return;
  }
  // Looked up before the save because the result is used twice: to ask before overwriting, and
  // afterwards to select the existing entry instead of adding a second one.
  const int found = FindName(cbChooseSetting, name);
  if (found >= 0 && !boxes_.Question(this, "\"" + name + "\" 已存在，是否覆盖?", "确认")) return;
  const FsStatus saved = config::SaveSetting(Pub->Config(), name.toStdString(), ReadOptions());
  if (!saved) {
    // A folder or filter that would come back as another one is refused
    // like a blank name; a write the file system refused is an error.
    if (config::IsRefusal(saved.error())) {
      boxes_.Information(this, FromUtf8(saved.error().reason) + kPadding, "Tandra");
    } else {
      boxes_.Error(this, FromUtf8(config::FailureText(saved.error())), "错误");
    }
    // The chooser is changed only after a successful save, so a failed one leaves its entries and
    // selection as they were.
    return;
  }
  if (found >= 0) {
    cbChooseSetting->setCurrentIndex(found);
  } else {
    cbChooseSetting->addItem(name);
    // The new entry went to the end: with three entries before, count is now 4 and index 3 is
    // selected.
    cbChooseSetting->setCurrentIndex(cbChooseSetting->count() - 1);
  }
}

void TFmTandra::btnDeleteSettingClick() {
  const QString name = CurrentName(cbChooseSetting);
  if (name.isEmpty()) return;
  const int index = cbChooseSetting->currentIndex();
  if (!boxes_.Question(this, "是否删除设置 \"" + name + "\" ?", "确认")) return;
  const FsStatus deleted = config::DeleteSetting(Pub->Config(), name.toStdString());
  if (!deleted) {
    boxes_.Error(this, FromUtf8(config::FailureText(deleted.error())), "错误");
    return;
  }
  cbChooseSetting->removeItem(index);
  // Removing the current entry can make Qt select a neighbour. Clearing the selection first makes
  // the call below load with an empty name, not with that neighbour's.
  cbChooseSetting->setCurrentIndex(-1);
  cbChooseSettingClick();
}

FsStatus TFmTandra::CloseStepSettings() {
  QString remember = CurrentName(cbChooseSetting);
  // With no entry or 默认 selected, the options shown are written to 默认. With another setting
  // selected, only its name is remembered, and option changes not saved by the button are not
  // written to it here. A failed save returns before the name is remembered.
  if (cbChooseSetting->currentIndex() < 0 || remember == QString::fromUtf8("默认")) {
    const FsStatus saved = config::SaveSetting(Pub->Config(), "默认", ReadOptions());
    if (!saved) return saved;
    remember = QString::fromUtf8("默认");
  }
  return config::RememberChosenSetting(Pub->Config(), remember.toStdString());
}

}  // namespace tandra::ui
