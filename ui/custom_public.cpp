/*
 * Gives the windows their shared helpers and holds the one configuration object of the process.
 * TPub::InitServices makes the object behind Pub and has to run before Pub is used;
 * TPub::FreeServices destroys it and then empties the scratch folder. Version texts come from one
 * routine that walks a label table, and the virtual GetVersionText picks the table. File lists
 * come from a walk that appends to a list owned by the caller.
 */
#include "custom_public.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QWidget>

#include <cstdlib>

#include "engine/check/filters.h"
#include "message_boxes.h"
#include "version_info.h"

namespace tandra::ui {

TPub* Pub = nullptr;

namespace {

// The row order is the order of the lines in the text, and a key has to match the file's key
// exactly, case included.
const char* const kBaseLabels[][2] = {
    {"ProductName", "产品名称: "},      {"ProductVersion", "产品版本: "}, {"FileDescription", "文件说明: "},
    {"LegalCopyright", "合法版权: "},   {"FileVersion", "文件版本: "},    {"CompanyName", "公司名称: "},
    {"LegalTradeMarks", "合法商标: "},  {"InternalName", "内部名称: "},   {"OriginalFileName", "原文件名: "},
};
const char* const kPubLabels[][2] = {
    {"ProductName", "【产品名称】"},
    {"ProductVersion", "【产品版本】"},
    {"LegalCopyright", "【合法版权】"},
    {"FileDescription", "【软件说明】"},
};

// An unset or empty TMPDIR gives /tmp. The result ends in a slash, so "/var/tmp" becomes
// "/var/tmp/" and callers can append a name directly.
QString TempPath() {
  const char* tmp = std::getenv("TMPDIR");
  QString path = tmp != nullptr && *tmp != 0 ? QString::fromLocal8Bit(tmp) : QString("/tmp");
  if (!path.endsWith('/')) path += '/';
  return path;
}

// Appends without clearing, because the recursive calls fill the same list.
void ListInto(const QString& folder, const std::string& include, QStringList& lines, bool recursive) {
  QDir dir(folder);
  if (!dir.exists()) return;
  QString base = folder.endsWith('/') ? folder : folder + '/';
  const QFileInfoList entries =
      dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
  for (const QFileInfo& entry : entries) {
    const QString path = base + entry.fileName();
    // A link to a folder is not entered, so links that form a loop cannot make the walk endless.
    // It goes through the type filter by its own name, like a file.
    if (entry.isDir() && !entry.isSymLink()) {
      if (recursive) ListInto(path, include, lines, recursive);
      continue;
    }
    if (TypeFilterAdmits(entry.fileName().toStdString(), include, "")) lines << path;
  }
}

}  // namespace

// The lambda holds `boxes` by reference, so `boxes` has to live as long as the configuration may
// report through it.
TFmCustomPublic::TFmCustomPublic(const std::string& ini_path, MessageBoxes& boxes)
    : config_(std::make_unique<config::TMorvexConfig>(ini_path, [&boxes](const std::string& text,
                                                                         const std::string& caption) {
        boxes.Error(nullptr, QString::fromStdString(text), QString::fromStdString(caption));
      })) {}

TFmCustomPublic::~TFmCustomPublic() = default;

void TFmCustomPublic::FreeServices() {
  try {
    const QString folder = GetTempFolder();
    // A temp path this long was never handled; touch nothing then.
    if (TempPath().size() > 254) return;
    QStringList files;
    // Not recursive: files in subfolders stay, and rmdir, which removes only an empty folder, then
    // leaves the scratch folder too.
    ListFilesByType(folder, "*", files, false);
    for (const QString& file : files) QFile::remove(file);
    QDir().rmdir(folder);
  } catch (...) {
    // The clean-up never stops the shut-down.
  }
}

// The table sets the order, not the file. A key the file lacks gives no line, and the first of
// several equal keys wins.
QString TFmCustomPublic::VersionLines(const QString& file, const char* const (*table)[2], int rows) {
  const auto strings = ReadVersionStrings(file.toStdString());
  if (strings.empty()) return {};
  QString text;
  for (int i = 0; i < rows; ++i) {
    for (const auto& [key, value] : strings) {
      if (key == table[i][0]) {
        text += QString::fromUtf8(table[i][1]) + QString::fromStdString(value) + "\r\n";
        break;
      }
    }
  }
  return text;
}

QString TFmCustomPublic::GetVersionText(const QString& file) const {
  return VersionLines(file, kBaseLabels, static_cast<int>(std::size(kBaseLabels)));
}

QString TFmCustomPublic::GetTempFolder() {
  const QString path = TempPath() + "~$_temp/";
  if (TempPath().size() <= 254) QDir().mkpath(path);
  return path;
}

void TFmCustomPublic::ListFilesByType(const QString& folder, const QString& types, QStringList& lines,
                                      bool recursive) {
  lines.clear();
  ListInto(folder, NormalizeTypeFilter(types.toStdString()), lines, recursive);
}

void TFmCustomPublic::FitToParentWidth(QWidget* control, int margin) {
  if (control->parentWidget() == nullptr) return;
  // With a parent 400 wide, a control at x = 100 and a margin of 8, the new width is 400 - 100 - 8
  // = 292.
  control->resize(control->parentWidget()->width() - control->x() - margin, control->height());
}

bool TFmCustomPublic::MemoKeyDown(QWidget* sender, QKeyEvent* key) {
  if (!(key->modifiers() & Qt::ControlModifier) || key->key() != Qt::Key_A) return false;
  if (auto* pane = qobject_cast<QPlainTextEdit*>(sender)) {
    pane->selectAll();
    return true;
  }
  if (auto* line = qobject_cast<QLineEdit*>(sender)) {
    line->selectAll();
    return true;
  }
  return false;
}

bool TFmCustomPublic::AltKeyPress(const QKeyEvent* key) {
  if (!(key->modifiers() & Qt::AltModifier)) return false;
  // Keys such as the arrows give no text, and Alt+Enter gives a control character; neither counts,
  // so they keep their effect.
  const QString text = key->text();
  return !text.isEmpty() && text.at(0).isPrint();
}

void TPub::InitServices(MessageBoxes& boxes, const std::string& ini_path) {
  TFmCustomPublic::InitServices();
  Pub = new TPub(ini_path, boxes);
}

void TPub::FreeServices() {
  // The configuration goes before the scratch clean-up. Deleting a null Pub does nothing, so this
  // also works when InitServices never ran.
  delete Pub;
  Pub = nullptr;
  TFmCustomPublic::FreeServices();
}

QString TPub::GetVersionText(const QString& file) const {
  return VersionLines(file, kPubLabels, static_cast<int>(std::size(kPubLabels)));
}

}  // namespace tandra::ui
