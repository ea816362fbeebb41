// Qt's own texts (the buttons of the boxes, the folder chooser, the panes'
// context menu, the calendar) in Simplified Chinese whatever the locale, as
// the rest of the window is.
#pragma once

class QCoreApplication;

namespace tandra::ui {

// Installs Qt's Simplified Chinese translations (qtbase_zh_CN, from Qt's
// translations folder) on `app` and makes Chinese (China) the default locale.
// Returns false, and leaves Qt's English texts, when the translation file is
// missing (Debian: qt6-translations-l10n).
bool InstallChineseQtTexts(QCoreApplication& app);

}  // namespace tandra::ui
