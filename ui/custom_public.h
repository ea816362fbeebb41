// The services the windows share (TFmCustomPublic) and the one service object
// of the process (TPub, global Pub) that owns the configuration component.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <string>

#include "config/morvex_config.h"

class QWidget;
class QKeyEvent;

namespace tandra::ui {

class MessageBoxes;

class TFmCustomPublic {
 public:
  // FormCreate: opens the configuration on `ini_path`; a missing file is
  // reported through `boxes` ("配置文件不存在: " + path, caption "错误").
  TFmCustomPublic(const std::string& ini_path, MessageBoxes& boxes);
  virtual ~TFmCustomPublic();  // FormDestroy

  config::TMorvexConfig& Config() { return *config_; }

  // The program's date and time texts are made by its own helpers
  // (engine/local_time.h), which always use "-" and ":": there is nothing
  // process-wide to fix at start-up.
  static void InitServices() {}
  static void FreeServices();

  // The version lines of `file` ("产品名称: Tandra" ... each ended by CR LF);
  // empty when the file has no version strings.
  virtual QString GetVersionText(const QString& file) const;

  // "~$_temp/" under $TMPDIR (else /tmp), made when missing; ends in "/".
  static QString GetTempFolder();
  // Empties `lines`, then lists every file below `folder` whose type the
  // type list admits (the include half of the type filter).
  static void ListFilesByType(const QString& folder, const QString& types, QStringList& lines, bool recursive);
  // Width := parent's width - control's left - margin.
  static void FitToParentWidth(QWidget* control, int margin);
  // Ctrl+A selects the whole text of a line edit or text pane; true when handled.
  static bool MemoKeyDown(QWidget* sender, QKeyEvent* key);
  // Alt with a key that would type a character (one that no shortcut took):
  // true, so that the control drops it instead of typing the letter.
  static bool AltKeyPress(const QKeyEvent* key);

 protected:
  static QString VersionLines(const QString& file, const char* const (*table)[2], int rows);

 private:
  std::unique_ptr<config::TMorvexConfig> config_;
};

class TPub : public TFmCustomPublic {
 public:
  using TFmCustomPublic::TFmCustomPublic;
  // The base formats, then Pub := a new TPub on the program's INI file.
  static void InitServices(MessageBoxes& boxes, const std::string& ini_path);
  // Destroys Pub (and the configuration with it), then the scratch clean-up.
  static void FreeServices();
  QString GetVersionText(const QString& file) const override;
};

// The one service object, from TPub::InitServices to TPub::FreeServices.
extern TPub* Pub;

}  // namespace tandra::ui
