/*
 * Lets the user pick a dated folder, or some of its files, and turns that selection into a
 * RestoreChoice; the restore itself is not done here. The constructor builds and connects the
 * controls, then ListFolders fills the folder list and selects its first row. That selection runs
 * ShowFolder, which reads the folder into the FileListModel behind the file list. UpdateButtons
 * runs after each change of content or selection, so the restore buttons follow both. Names travel
 * as raw bytes and pass through DisplayText only for the screen. Accept fills choice_, and Execute
 * copies it to the caller.
 */
#include "fm_versions.h"

#include <QAbstractListModel>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "custom_public.h"
#include "engine/versions/versions.h"
#include "pane_text.h"
#include "ui_fonts.h"

namespace tandra::ui {

// The files of a dated folder as bytes, shown as the panes show names; a
// folder of versions may hold many thousands.
class FileListModel final : public QAbstractListModel {
 public:
  // The swap has to sit between the two reset calls, which tell the attached view to drop its old
  // indexes. The reset also clears the selection, but without a selectionChanged signal, so the
  // caller must run UpdateButtons itself.
  void Set(std::vector<std::string> files) {
    beginResetModel();
    files_ = std::move(files);
    endResetModel();
  }
  // No range check: row must be from 0 to rowCount - 1.
  const std::string& At(int row) const { return files_[static_cast<size_t>(row)]; }
  int rowCount(const QModelIndex& parent) const override {
    // A flat list: only the invalid root index has rows.
    return parent.isValid() ? 0 : static_cast<int>(files_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    // Converted when the view asks for a row, so a long list costs no conversion up front.
    return DisplayText(files_[static_cast<size_t>(index.row())]);
  }

 private:
  std::vector<std::string> files_;
};

namespace {

QString SizeText(uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return QString("%1 字节").arg(bytes);
  double value = static_cast<double>(bytes);
  int unit = -1;
  // Only sizes from 1024 up get here, so the loop runs at least once and unit ends between 0 and
  // 3. For example, 1536 becomes 1.5 with unit 0, "1.5 KiB"; 1048576 is divided twice and gives
  // "1.0 MiB". The limit on unit keeps larger sizes in TiB: 2048 TiB shows as "2048.0 TiB".
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return QString("%1 %2").arg(value, 0, 'f', 1).arg(units[unit]);
}

}  // namespace

TFmVersions::TFmVersions(VersionsPlace versions, std::string target_root, QWidget* owner)
    : QDialog(owner), versions_(std::move(versions)), target_root_(std::move(target_root)),
      model_(std::make_unique<FileListModel>()) {
  setWindowTitle("旧版本");
  setObjectName("FmVersions");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::WindowMaximizeButtonHint);
  setFont(WindowFont());
  resize(620, 420);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  auto* places = new QLabel(QString("目标文件夹: %1\n版本目录: %2").arg(DisplayText(target_root_), DisplayText(versions_.folder)),
                            this);
  places->setObjectName("lbPlaces");
  places->setTextFormat(Qt::PlainText);
  places->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(places);

  auto* lists = new QGridLayout;
  folders_ = new QListWidget(this);
  folders_->setObjectName("lbFolders");
  folders_->setSelectionMode(QAbstractItemView::SingleSelection);
  files_ = new QListView(this);
  files_->setObjectName("lbFiles");
  // The view does not take ownership; model_ keeps the model alive. This call also creates the
  // selection model that is connected further down, so it must come first.
  files_->setModel(model_.get());
  // Lets the view measure one row and use that size for the rest, which matters with thousands of
  // files.
  files_->setUniformItemSizes(true);
  files_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  auto* folders_label = new QLabel("日期文件夹(&D)", this);
  folders_label->setBuddy(folders_);
  auto* files_label = new QLabel("其中的文件(&L)", this);
  files_label->setBuddy(files_);
  lists->addWidget(folders_label, 0, 0);
  lists->addWidget(files_label, 0, 1);
  lists->addWidget(folders_, 1, 0);
  lists->addWidget(files_, 1, 1);
  lists->setColumnStretch(0, 2);
  lists->setColumnStretch(1, 5);
  layout->addLayout(lists, 1);
  content_ = new QLabel(this);
  content_->setObjectName("lbContent");
  content_->setTextFormat(Qt::PlainText);
  layout->addWidget(content_);
  force_ = new QCheckBox("也覆盖比旧版本新的文件(&F)", this);
  force_->setObjectName("cbForce");
  force_->setToolTip("不勾选时，目标中比旧版本新的文件保持不变");
  layout->addWidget(force_);

  auto* buttons = new QHBoxLayout;
  restore_chosen_ = new QPushButton("恢复所选文件(&R)", this);
  restore_chosen_->setObjectName("btnRestoreChosen");
  restore_all_ = new QPushButton("恢复整个文件夹(&A)", this);
  restore_all_->setObjectName("btnRestoreAll");
  close_ = new QPushButton("关 闭", this);
  close_->setObjectName("btnClose");
  // Buttons in a QDialog are auto-default otherwise, and Enter pressed in a list could then start
  // a restore.
  for (QPushButton* b : {restore_chosen_, restore_all_, close_}) b->setAutoDefault(false);
  buttons->addStretch(1);
  buttons->addWidget(restore_chosen_);
  buttons->addWidget(restore_all_);
  buttons->addWidget(close_);
  layout->addLayout(buttons);
  // Finds only the children that exist by now, so a control added later in the constructor would
  // miss the font.
  for (QWidget* w : findChildren<QWidget*>()) w->setFont(WindowFont());

  // An Alt key that no shortcut took picks no entry by its letter.
  folders_->installEventFilter(this);
  files_->installEventFilter(this);
  connect(folders_, &QListWidget::currentRowChanged, this, &TFmVersions::ShowFolder);
  connect(files_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TFmVersions::UpdateButtons);
  connect(restore_chosen_, &QPushButton::clicked, this, [this] { Accept(true); });
  connect(restore_all_, &QPushButton::clicked, this, [this] { Accept(false); });
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);
  // Must follow the connections: selecting the first row emits currentRowChanged, and that signal
  // is what fills the file list.
  ListFolders();
}

// Defined here because the header only declares FileListModel, and unique_ptr needs the complete
// type to delete it.
TFmVersions::~TFmVersions() = default;

void TFmVersions::ListFolders() {
  FsResult<std::vector<std::string>> names = ListDatedFolders(versions_);
  if (!names) {
    // No folder of versions: no Sync kept any yet.
    content_->setText(names.error().code == ENOENT ? QString("没有旧版本")
                                                   : "无法读取版本目录: " + QString::fromStdString(names.error().Message()));
    UpdateButtons();
    return;
  }
  // The newest first: it is the one looked for most.
  const std::vector<std::string>& listed = names.value();
  // Walking backwards puts the last name listed in row 0, so the order shown depends on
  // ListDatedFolders returning the oldest first.
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    auto* item = new QListWidgetItem(DisplayText(*it), folders_);
    // The exact bytes of the name, which ShowFolder and Accept read back; the displayed text is
    // not turned back into a name.
    item->setData(Qt::UserRole, QByteArray::fromStdString(*it));
  }
  if (folders_->count() == 0) content_->setText("没有旧版本");
  if (folders_->count() > 0) folders_->setCurrentRow(0);
  UpdateButtons();
}

void TFmVersions::ShowFolder() {
  // Emptied before the read, so that a failed read does not leave the previous folder's files
  // under the new selection.
  model_->Set({});
  const QListWidgetItem* item = folders_->currentItem();
  if (item == nullptr) {
    UpdateButtons();
    return;
  }
  const std::string name = item->data(Qt::UserRole).toByteArray().toStdString();
  FsResult<DatedFolderContent> read = ReadDatedFolder(versions_, name);
  if (!read) {
    content_->setText("无法读取: " + QString::fromStdString(read.error().Message()));
  } else {
    // The count must be taken before the move below hands the file list to the model.
    content_->setText(QString("%1 个文件，共 %2").arg(read->files.size()).arg(SizeText(read->bytes)));
    model_->Set(std::move(read->files));
  }
  UpdateButtons();
}

void TFmVersions::UpdateButtons() {
  // An empty or unreadable folder leaves the model without rows, which disables both restore
  // buttons even though a folder is selected.
  const bool folder = folders_->currentItem() != nullptr && model_->rowCount(QModelIndex()) > 0;
  restore_all_->setEnabled(folder);
  restore_chosen_->setEnabled(folder && files_->selectionModel()->hasSelection());
}

void TFmVersions::Accept(bool chosen_only) {
  const QListWidgetItem* item = folders_->currentItem();
  if (item == nullptr) return;
  // Starts afresh, so no file names from an earlier call remain; for the whole folder, only must
  // stay empty.
  choice_ = RestoreChoice{};
  choice_.name = item->data(Qt::UserRole).toByteArray().toStdString();
  choice_.force = force_->isChecked();
  if (chosen_only) {
    QModelIndexList rows = files_->selectionModel()->selectedRows();
    // Qt gives the selected rows in no promised order. Sorting makes the result follow the list:
    // rows 7 and 2 are handed over as 2, 7.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& row : rows) choice_.only.push_back(model_->At(row.row()));
    choice_.files = static_cast<int64_t>(choice_.only.size());
  } else {
    choice_.files = model_->rowCount(QModelIndex());
  }
  accept();
}

bool TFmVersions::eventFilter(QObject* watched, QEvent* event) {
  // Returning true stops the key before the list sees it; other events take the normal path.
  if (event->type() == QEvent::KeyPress && TFmCustomPublic::AltKeyPress(static_cast<QKeyEvent*>(event))) return true;
  return QDialog::eventFilter(watched, event);
}

bool TFmVersions::Execute(const VersionsPlace& versions, const std::string& target_root, RestoreChoice& choice,
                          QWidget* owner) {
  TFmVersions dialog(versions, target_root, owner);
  // Closing the dialog without a restore leaves the caller's choice untouched.
  if (dialog.exec() != QDialog::Accepted) return false;
  choice = dialog.Choice();
  return true;
}

}  // namespace tandra::ui
