/*
 * Finds out whether a program claims a kind of file, in two passes over the desktop's folders.
 * MimeTypesOf turns a file name into the types to ask for; HasProgramFor looks for them first in
 * the desktop entries themselves, then in the association lists. Nothing is cached, so each call
 * reads the files again and sees newly installed programs.
 */
#include "desktop_handlers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QTextStream>

namespace tandra::ui {

namespace {

// The fallback serves only an unset or empty variable. Relative folders are dropped, so "/a:b:/c"
// gives /a and /c.
QStringList Folders(const char* variable, const QString& fallback) {
  QStringList out;
  const QString value = qEnvironmentVariable(variable);
  for (const QString& folder : (value.isEmpty() ? fallback : value).split(':', Qt::SkipEmptyParts)) {
    if (QDir::isAbsolutePath(folder)) out << folder;
  }
  return out;
}

QStringList DataFolders() {
  QString home = qEnvironmentVariable("XDG_DATA_HOME");
  // An empty path is not absolute either, so this covers the unset variable as well as a relative
  // one.
  if (!QDir::isAbsolutePath(home)) home = QDir::homePath() + "/.local/share";
  return QStringList{home} + Folders("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
}

QStringList ConfigFolders() {
  QString home = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (!QDir::isAbsolutePath(home)) home = QDir::homePath() + "/.config";
  return QStringList{home} + Folders("XDG_CONFIG_DIRS", "/etc/xdg");
}

// The groups of a desktop entry or mimeapps.list file: group -> key -> value.
using KeyFile = QMap<QString, QMap<QString, QString>>;

// A file that cannot be opened gives an empty map, which callers read as a file without entries.
KeyFile ReadKeyFile(const QString& path) {
  KeyFile groups;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return groups;
  QTextStream in(&file);
  QString group;
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    if (line.startsWith('[') && line.endsWith(']')) {
      group = line.mid(1, line.size() - 2);
      continue;
    }
    const qsizetype eq = line.indexOf('=');
    // The first of several equal keys in a group wins, and a line that starts with "=" is dropped.
    // Only the first "=" splits, so "a=b=c" gives key a with value "b=c".
    if (eq > 0 && !groups[group].contains(line.left(eq).trimmed())) {
      groups[group][line.left(eq).trimmed()] = line.mid(eq + 1).trimmed();
    }
  }
  return groups;
}

bool ListsAny(const QString& list, const QStringList& wanted) {
  for (const QString& item : list.split(';', Qt::SkipEmptyParts)) {
    if (wanted.contains(item.trimmed())) return true;
  }
  return false;
}

bool EntryExists(const QString& id, const QStringList& application_folders) {
  for (const QString& folder : application_folders) {
    if (QFileInfo(folder + '/' + id).isFile()) return true;
  }
  return false;
}

}  // namespace

QStringList MimeTypesOf(const QString& file) {
  // Matches by name alone, so the content is not read. The default type says nothing about the
  // file and gives an empty list, for which HasProgramFor returns false.
  const QMimeType type = QMimeDatabase().mimeTypeForFile(file, QMimeDatabase::MatchExtension);
  if (!type.isValid() || type.isDefault()) return {};
  return QStringList{type.name()} + type.aliases();
}

bool HasProgramFor(const QStringList& mime_types) {
  if (mime_types.isEmpty()) return false;
  QStringList application_folders;
  for (const QString& data : DataFolders()) application_folders << data + "/applications";

  for (const QString& folder : application_folders) {
    QDirIterator it(folder, {"*.desktop"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const auto entry = ReadKeyFile(it.next()).value("Desktop Entry");
      // An entry without a Type key counts as an application.
      if (entry.value("Hidden") == "true" || entry.value("Type", "Application") != "Application") continue;
      if (ListsAny(entry.value("MimeType"), mime_types)) return true;
    }
  }

  QStringList lists;
  for (const QString& config : ConfigFolders()) lists << config + "/mimeapps.list";
  // The association lists beside the desktop entries are read after those in the configuration
  // folders.
  for (const QString& folder : application_folders) lists << folder + "/mimeapps.list" << folder + "/defaults.list";
  for (const QString& path : lists) {
    const KeyFile groups = ReadKeyFile(path);
    for (const char* group : {"Default Applications", "Added Associations"}) {
      const auto keys = groups.value(group);
      for (const QString& type : mime_types) {
        for (const QString& id : keys.value(type).split(';', Qt::SkipEmptyParts)) {
          // An association can outlive its program, so it counts only while the desktop file it
          // names is there.
          if (EntryExists(id.trimmed(), application_folders)) return true;
        }
      }
    }
  }
  return false;
}

}  // namespace tandra::ui
