// Whether the desktop has a program for a kind of file: the freedesktop.org
// desktop entries and MIME associations that xdg-open and the desktops use.
#pragma once

#include <QString>
#include <QStringList>

namespace tandra::ui {

// The MIME type of `file` by its name, and its aliases
// ("application/vnd.ms-htmlhelp", "application/x-chm" for a .chm file).
QStringList MimeTypesOf(const QString& file);

// True when a desktop entry that is not hidden lists one of the types in its
// MimeType key, or a mimeapps.list associates one with an existing entry.
// Looks in $XDG_DATA_HOME and $XDG_DATA_DIRS (applications/) and in
// $XDG_CONFIG_HOME and $XDG_CONFIG_DIRS, with the usual defaults.
bool HasProgramFor(const QStringList& mime_types);

}  // namespace tandra::ui
