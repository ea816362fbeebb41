// TFmVersions: the versions that Syncs kept of the target shown (F7, or 旧版本
// on the toolbar): the dated folders of its folder of versions, newest
// first, and the files of the one chosen. It hands back what to restore: the
// whole dated folder or the files chosen, and whether files of the target
// that are newer than their versions are replaced too. The window restores
// them as a run of its own.
#pragma once

#include <QDialog>

#include <memory>
#include <string>
#include <vector>

#include "engine/versions/versions_place.h"

class QCheckBox;
class QLabel;
class QListView;
class QListWidget;
class QPushButton;

namespace tandra::ui {

struct RestoreChoice {
  std::string name;               // the dated folder
  std::vector<std::string> only;  // relative paths of the files; empty: the whole folder
  bool force = false;             // newer files of the target are replaced too
  int64_t files = 0;              // how many files that is
};

class FileListModel;

class TFmVersions : public QDialog {
  Q_OBJECT

 public:
  // `versions` is where the Syncs into `target_root` (ending in the
  // separator) keep their versions.
  TFmVersions(VersionsPlace versions, std::string target_root, QWidget* owner = nullptr);
  ~TFmVersions() override;

  // Shows a new dialog modally; true and `choice` when the user asked for a
  // restore.
  static bool Execute(const VersionsPlace& versions, const std::string& target_root, RestoreChoice& choice,
                      QWidget* owner = nullptr);

  RestoreChoice Choice() const { return choice_; }

  // The controls, for tests.
  QListWidget* folders() const { return folders_; }
  QListView* files() const { return files_; }
  QLabel* content() const { return content_; }
  QCheckBox* force() const { return force_; }
  QPushButton* restore_chosen() const { return restore_chosen_; }
  QPushButton* restore_all() const { return restore_all_; }
  QPushButton* close_button() const { return close_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ListFolders();
  void ShowFolder();
  void UpdateButtons();
  void Accept(bool chosen_only);

  const VersionsPlace versions_;
  const std::string target_root_;
  QListWidget* folders_;
  QListView* files_;
  std::unique_ptr<FileListModel> model_;
  QLabel* content_;
  QCheckBox* force_;
  QPushButton* restore_chosen_;
  QPushButton* restore_all_;
  QPushButton* close_;
  RestoreChoice choice_;
};

}  // namespace tandra::ui
