/*
 * Looks for the manual and tries one way of showing it after another until one succeeds.
 * OpenManual takes its folders and desktop calls as arguments; DefaultManualPlaces and
 * DesktopManualServices supply the real ones. The result names the file handed on or carries the
 * text for an error box.
 */
#include "user_manual.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include "desktop_handlers.h"

namespace tandra::ui {

namespace {

QString FileIn(const QString& folder, const QString& name) {
  // An empty folder has to stop here: QDir would take it as the current directory.
  if (folder.isEmpty()) return {};
  const QString path = QDir(folder).absoluteFilePath(name);
  return QFileInfo(path).isFile() ? path : QString();
}

}  // namespace

QString InstalledManualFolder() { return QStringLiteral(TANDRA_INSTALLED_MANUAL_DIR); }

ManualPlaces DefaultManualPlaces() { return ManualPlaces{QDir::currentPath(), InstalledManualFolder()}; }

ManualServices DesktopManualServices() {
  return ManualServices{[](const QString& file) { return HasProgramFor(MimeTypesOf(file)); },
                        [](const QUrl& url) { return QDesktopServices::openUrl(url); }};
}

ManualResult OpenManual(const ManualPlaces& places, const ManualServices& services) {
  QString chm = FileIn(places.current_folder, kManualName);
  if (chm.isEmpty()) chm = FileIn(places.installed_folder, kManualName);
  // Asks for a program first, so that a file without one is not handed over; a no from either call
  // falls through to the HTML manual.
  if (!chm.isEmpty() && services.has_program(chm) && services.open(QUrl::fromLocalFile(chm))) {
    return {ManualResult::Chm, chm, {}};
  }
  // The HTML manual: beside the CHM file (an unpacked program keeps both in
  // its folder), else in the installed manual folder.
  QStringList folders;
  if (!chm.isEmpty()) folders << QFileInfo(chm).absolutePath();
  // With the CHM file in /a and /b installed, both are searched in that order; with it in /b, /b
  // is listed once.
  if (!places.installed_folder.isEmpty() && !folders.contains(QDir(places.installed_folder).absolutePath())) {
    folders << QDir(places.installed_folder).absolutePath();
  }
  QString html;
  for (const QString& folder : folders) {
    html = FileIn(folder, kHtmlManualName);
    if (!html.isEmpty()) break;
  }
  if (!html.isEmpty() && services.open(QUrl::fromLocalFile(html))) return {ManualResult::Html, html, {}};
  if (chm.isEmpty() && html.isEmpty()) return {};
  QString message = QString("无法打开使用说明：没有可以打开 CHM 文件的程序（例如 xchm 或 kchmviewer）");
  if (!html.isEmpty()) {
    message += QString("，浏览器也无法打开 HTML 版使用说明 \"%1\"").arg(html);
  } else {
    QStringList places_looked;
    // With no HTML file, a CHM file must have been found to get here, so folders has at least one
    // entry.
    for (const QString& folder : folders) places_looked << "\"" + QDir(folder).absoluteFilePath(kHtmlManualName) + "\"";
    message += QString("，也没有 HTML 版使用说明 %1 可以在浏览器中打开").arg(places_looked.join(" 或 "));
  }
  if (!chm.isEmpty()) message += QString("。\n使用说明：\"%1\"").arg(chm);
  return {ManualResult::Failed, {}, message + "。"};
}

}  // namespace tandra::ui
