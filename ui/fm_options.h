// TFmOptions: the options that the settings page has no room for, in a
// dialog of their own (F4, or 选项 on the toolbar): how many entries a Sync
// works on at once, whether it keeps the files it replaces and deletes (and
// where, and how many), whether it writes everything to the disk before it
// ends, and how far apart two modification times may be and still count as
// the same. They belong to the setting shown, are saved with it and loaded
// with it like the others. Enter confirms, Esc cancels.
#pragma once

#include <QDialog>

#include <string>

#include "engine/sync_setting.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QLineEdit;
class QSpinBox;

namespace tandra::ui {

class DirectoryEdit;

struct MoreOptions {
  int jobs = kDefaultJobs;
  bool backup = false;
  std::string backup_dir;  // bytes as the setting holds them
  KeepVersionsRule keep_versions;
  DurableMode durable = DurableMode::Auto;
  int modify_window = kModifyWindowAuto;
  DeleteLimit max_delete;     // none: a Sync only refuses to delete every file and copy none
  bool hard_links = false;    // new files linked together in the source stay linked
  bool detect_moves = false;  // the Check pairs moved files and folders

  static MoreOptions Of(const SyncSetting& setting);
  void Into(SyncSetting& setting) const;
  friend bool operator==(const MoreOptions&, const MoreOptions&) = default;
};

// What differs from the defaults, in a few words ("保留旧版本，总是写入磁盘");
// empty when nothing does.
std::string MoreOptionsSummary(const MoreOptions& options);

class TFmOptions : public QDialog {
  Q_OBJECT

 public:
  explicit TFmOptions(const MoreOptions& initial, QWidget* owner = nullptr);

  // Shows a new dialog modally; on OK puts what it holds into `value` and
  // returns true; otherwise leaves `value` and returns false.
  static bool Execute(MoreOptions& value, QWidget* owner = nullptr);

  // What the controls hold.
  MoreOptions Value() const;
  void Show(const MoreOptions& options);

  // The controls, for tests.
  QSpinBox* jobs() const { return jobs_; }
  QComboBox* durable() const { return durable_; }
  QCheckBox* backup() const { return backup_; }
  DirectoryEdit* backup_dir() const { return backup_dir_; }
  QComboBox* keep() const { return keep_; }
  QSpinBox* keep_count() const { return keep_count_; }
  QComboBox* window_rule() const { return window_rule_; }
  QSpinBox* window_seconds() const { return window_seconds_; }
  QLineEdit* max_delete() const { return max_delete_; }
  QCheckBox* hard_links() const { return hard_links_; }
  QCheckBox* detect_moves() const { return detect_moves_; }
  QPushButton* defaults() const { return defaults_; }
  QPushButton* ok() const { return ok_; }
  QPushButton* cancel() const { return cancel_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void UpdateEnabled();

  QSpinBox* jobs_;
  QComboBox* durable_;
  QCheckBox* backup_;
  DirectoryEdit* backup_dir_;
  QComboBox* keep_;
  QSpinBox* keep_count_;
  QComboBox* window_rule_;
  QSpinBox* window_seconds_;
  QLineEdit* max_delete_;
  QCheckBox* hard_links_;
  QCheckBox* detect_moves_;
  QPushButton* defaults_;
  QPushButton* ok_;
  QPushButton* cancel_;
  // The folder of versions as given, and as the field showed it: a folder
  // that is not UTF-8 comes back byte for byte unless the user changed it.
  std::string backup_dir_bytes_;
  QString backup_dir_shown_;
};

}  // namespace tandra::ui
